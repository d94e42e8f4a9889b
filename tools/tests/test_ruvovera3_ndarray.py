"""The array-file tool on files that the library writes: the random-fill
self-test's two records, small records from the library's writer, and bad
records built by hand, which the library's reader must refuse too."""

import math
import struct

import numpy as np
import pytest

import ruvovera3_ndarray as nd
from conftest import SELFTEST_SIDE, TOOL, run_tool

TOOL_LINES = TOOL.read_text(encoding="utf-8").splitlines()

SIDE = SELFTEST_SIDE
COUNT = SIDE * SIDE
RECORD_BYTES = 4 + 8 + 4 * COUNT
THREADS = 256 * 512  # the self-test's launch: korcu_defnblocks x korcu_defnthreads


# ---- An independent model of the self-test's fills ---------------------------

def dpr32_step(s: int) -> int:
    return (25137 * s + 1) % (1 << 29)


def wrap32(v: int) -> int:
    return (v + (1 << 31)) % (1 << 32) - (1 << 31)


def thread_seeds(seed: int, threads: int) -> list[int]:
    """One seed per GPU thread, each derived from the one before."""
    seeds, s = [], seed
    for k in range(threads):
        s = dpr32_step(wrap32(s + k + 1))
        seeds.append(s)
    return seeds


def uniform(state: int) -> tuple[np.float32, int]:
    state = dpr32_step(state)
    return np.float32(state) * np.float32(2.0 ** -29), state


def normal(state: int) -> tuple[np.float32, int]:
    u1, state = uniform(state)
    u2, state = uniform(state)
    r = np.sqrt(np.float32(-2.0) * np.log(u1))
    return np.cos(u2 * (np.float32(2.0) * np.float32(math.pi))) * r, state


def bound(full: float, spread: float) -> float:
    """A statistic's allowance: `full` for the 5000 x 5000 file, or six
    standard errors (spread / sqrt(COUNT)) when a smaller file's exceed it."""
    return max(full, 6 * spread / math.sqrt(COUNT))


def bits(a) -> np.ndarray:
    return np.asarray(a, dtype=np.float32).view(np.uint32)


# ---- The self-test's file ----------------------------------------------------

def test_selftest_file_holds_two_square_records(selftest_file):
    records = list(nd.scan(selftest_file))
    assert [(r.index, r.offset, r.shape, r.count, r.nbytes) for r in records] == [
        (0, 0, (SIDE, SIDE), COUNT, RECORD_BYTES),
        (1, RECORD_BYTES, (SIDE, SIDE), COUNT, RECORD_BYTES),
    ]


def test_first_record_is_uniform_on_0_1(selftest_file):
    data = nd.load(selftest_file, 0)
    assert data.dtype == np.float32 and data.shape == (SIDE, SIDE)
    stats = nd.statistics(data)
    assert stats["nonfinite"] == 0
    assert 0.0 <= stats["min"] and stats["max"] <= 1.0
    # Standard errors on 5000 x 5000: 6e-5 for the mean, 2e-5 for the spread;
    # a smaller file gets six of its own where they exceed the bounds.
    assert stats["mean"] == pytest.approx(0.5, abs=bound(1e-3, 0.29))
    assert stats["std"] == pytest.approx(1 / math.sqrt(12), abs=bound(1e-3, 0.13))
    deciles, _ = np.histogram(data, bins=10, range=(0.0, 1.0))
    assert np.all(np.abs(deciles - COUNT / 10) < COUNT * bound(0.001, 0.3)), deciles


def test_second_record_is_close_to_standard_normal(selftest_file):
    stats = nd.statistics(nd.load(selftest_file, 1))
    # A first draw on state 0 gives +inf, about once in 2^29 draws.
    assert stats["nonfinite"] <= 2
    assert stats["mean"] == pytest.approx(0.0, abs=bound(2e-3, 1.0))
    assert stats["std"] == pytest.approx(1.0, abs=bound(2e-3, 0.71))
    data = nd.load(selftest_file, 1)
    within_one = np.count_nonzero(np.abs(data) <= 1.0) / COUNT
    assert within_one == pytest.approx(math.erf(1 / math.sqrt(2)), abs=bound(1e-3, 0.47))


def test_elements_are_the_generators_draws_in_buffer_order(selftest_file):
    # Element i is thread (i mod P)'s draw number i / P + 1; the normal fill
    # starts from the seed the uniform fill left (the last thread's seed).
    seeds = thread_seeds(15, THREADS)
    assert seeds[-1] == 18022415
    flat = nd.load(selftest_file, 0).reshape(-1)
    want, second = [], []
    for g in range(1000):
        value, state = uniform(seeds[g])
        want.append(value)
        if g < 10:
            second.append(uniform(state)[0])
    np.testing.assert_array_equal(bits(flat[:1000]), bits(want))
    np.testing.assert_array_equal(bits(flat[THREADS:THREADS + 10]), bits(second))

    normal_seeds = thread_seeds(seeds[-1], 200)
    flat = nd.load(selftest_file, 1).reshape(-1)
    want = [normal(s)[0] for s in normal_seeds]
    # The C library's logf and cosf against NumPy's: a few units in the last place.
    np.testing.assert_allclose(flat[:200], want, rtol=1e-6, atol=1e-6)


def test_info_lists_both_records(selftest_file):
    run = run_tool("info", selftest_file)
    assert run.returncode == 0, run.stderr
    rows = [line.split() for line in run.stdout.splitlines()[2:-1]]
    shape = [f"[{SIDE},", f"{SIDE}]", str(COUNT)]
    assert [row[:5] for row in rows] == [["0", "2", *shape], ["1", "2", *shape]]
    lo, hi, mean, std = map(float, rows[0][5:9])
    assert 0.0 <= lo < 1e-4 and 1 - 1e-4 < hi <= 1.0
    assert mean == pytest.approx(0.5, abs=bound(1e-3, 0.29)) and std == pytest.approx(0.2887, abs=bound(1e-3, 0.13))
    mean, std = map(float, rows[1][7:9])
    assert mean == pytest.approx(0.0, abs=bound(2e-3, 1.0)) and std == pytest.approx(1.0, abs=bound(2e-3, 0.71))
    assert run.stdout.splitlines()[-1] == "2 record(s)"


def test_to_npy_gives_numpy_the_record(selftest_file, big_dir):
    out = big_dir / "normal.npy"
    run = run_tool("to-npy", selftest_file, out, "--record", 1)
    assert run.returncode == 0, run.stderr
    saved = np.load(out)
    assert saved.dtype == np.float32 and saved.shape == (SIDE, SIDE)
    np.testing.assert_array_equal(bits(saved), bits(nd.load(selftest_file, 1)))
    out.unlink()


@pytest.mark.parametrize("args", [
    ["--record", "0", "--overlay", "uniform"],
    ["--record", "1", "--overlay", "normal"],
    ["--record", "1", "--bins", "7"],
    ["--image"],
])
def test_plot_draws_a_picture(selftest_file, big_dir, args):
    import matplotlib.image

    out = big_dir / "picture.png"
    run = run_tool("plot", selftest_file, out, *args)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    picture = matplotlib.image.imread(out)
    assert picture.shape[:2] == (600, 800)
    assert picture.std() > 0.05  # not a blank canvas
    out.unlink()


# ---- Small records from the library's writer ---------------------------------

SAMPLES = [
    # (record for the writer, shape, values in C order)
    ("2,3:iota", (2, 3), [0, 1, 2, 3, 4, 5]),
    ("3,0:", (3, 0), []),
    ("0,5,7:", (0, 5, 7), []),
    (":7.5", (), [7.5]),
    ("4:-inf,nan,1.5,-0", (4,), [-math.inf, math.nan, 1.5, -0.0]),
    (",".join(["1"] * 32) + ":42", (1,) * 32, [42]),
]


def test_records_of_the_writer_read_back_exactly(write_records, tmp_path, cpp_read):
    path = write_records(*(s[0] for s in SAMPLES))
    records = list(nd.scan(path))
    assert [r.shape for r in records] == [s[1] for s in SAMPLES]
    arrays = nd.read(path)
    assert isinstance(arrays, list) and len(arrays) == len(SAMPLES)
    for record, data, (_, shape, values) in zip(records, arrays, SAMPLES):
        assert isinstance(data, np.ndarray)
        assert data.shape == shape and data.dtype == np.float32
        np.testing.assert_array_equal(bits(data.reshape(-1)), bits(values))
        out = tmp_path / f"r{record.index}.npy"
        assert run_tool("to-npy", path, out, "--record", record.index).returncode == 0
        np.testing.assert_array_equal(bits(np.load(out)), bits(data))

    # The library's own reader sees the same records.
    status, lines = cpp_read(path)
    assert status == 0
    assert lines[0] == "record 0: shape [2, 3], 6 elements"
    assert lines[1] == "0 1 2 3 4 5"
    assert lines[2:5] == ["record 1: shape [3, 0], 0 elements", "record 2: shape [0, 5, 7], 0 elements",
                          "record 3: shape [], 1 elements"]
    assert lines[5] == "7.5"


def test_info_on_edge_records(write_records):
    path = write_records(*(s[0] for s in SAMPLES))
    run = run_tool("info", path)
    assert run.returncode == 0, run.stderr
    rows = run.stdout.splitlines()[2:-1]
    assert rows[1].split() == ["1", "2", "[3,", "0]", "0", "-", "-", "-", "-"]
    assert rows[3].split() == ["3", "0", "[]", "1", "7.5", "7.5", "7.5", "0"]
    assert rows[4].split()[:8] == ["4", "1", "[4]", "4", "-0", "1.5", "0.75", "0.75"]
    assert "(2 non-finite element(s) left out of the statistics)" in rows[4]


def test_order_f_reads_the_first_extent_fastest(write_records, tmp_path):
    path = write_records("2,3:iota")
    assert nd.load(path, 0, order="F").tolist() == [[0, 2, 4], [1, 3, 5]]
    out = tmp_path / "f.npy"
    assert run_tool("to-npy", path, out, "--order", "F").returncode == 0
    assert np.load(out).tolist() == [[0, 2, 4], [1, 3, 5]]


# ---- Bad records ----------------------------------------------------------------

def i32(*values: int) -> bytes:
    return struct.pack(f"<{len(values)}i", *values)


def f32(n: int) -> bytes:
    return struct.pack(f"<{n}f", *range(n))


GOOD = i32(2, 2, 2) + f32(4)
BAD = [
    # (name, bytes after one good record, words of the tool's message)
    ("count cut short", b"\x02\x00", "truncated: 2 byte(s)"),
    ("negative number of dimensions", i32(-1, 3) + f32(3), "bad number of dimensions -1"),
    ("33 dimensions", i32(33, *[1] * 33) + f32(1), "bad number of dimensions 33"),
    ("extents cut short", i32(3, 2, 2), "3 extents need 12 bytes, 8 remain"),
    ("negative extent", i32(2, 3, -1), "extent 1 is negative (-1)"),
    ("two billion elements, four there", i32(2, 40000, 50000) + f32(4), "needs 2000000000 elements"),
    ("elements cut short", i32(1, 4) + f32(3), "needs 4 elements (16 bytes), 12 bytes remain"),
    ("0 dimensions without the element", i32(0), "needs 1 elements (4 bytes), 0 bytes remain"),
]


@pytest.mark.parametrize("name,tail,message", BAD, ids=[b[0] for b in BAD])
def test_bad_records_are_refused_by_both_readers(tmp_path, cpp_read, name, tail, message):
    path = tmp_path / "bad.bin"
    path.write_bytes(GOOD + tail)
    scanned = []
    with pytest.raises(nd.FormatError, match=r"record 1 at byte 28: .*" + message.replace("(", r"\(").replace(")", r"\)")):
        for record in nd.scan(path):
            scanned.append(record.shape)
    assert scanned == [(2, 2)]
    with pytest.raises(nd.FormatError, match=r"record 1 at byte 28: "):
        nd.read(path)  # no arrays, not even the good record's

    run = run_tool("info", path)
    assert run.returncode == 2
    assert run.stdout == ""  # nothing, not even the good record before the bad one
    assert run.stderr.startswith(f"ruvovera3_ndarray: error: {path}: record 1 at byte 28: ")
    assert message in run.stderr

    status, lines = cpp_read(path)
    assert status == 1
    assert lines[-2].startswith("fread_ndarray:") and lines[-1].startswith("record 1: status -")


def test_a_negative_extent_from_the_writer_is_refused(write_records, cpp_read):
    # The writer takes a negative extent (an empty record); neither reader
    # does, as for any negative extent.
    path = write_records("3,-1:")
    assert path.read_bytes() == i32(2, 3, -1)
    run = run_tool("info", path)
    assert run.returncode == 2 and "extent 1 is negative (-1)" in run.stderr
    status, lines = cpp_read(path)
    assert status == 1 and lines == ["fread_ndarray: extent 1 is negative (-1)", "record 0: status -3"]


# ---- The command line's refusals ---------------------------------------------------

@pytest.mark.parametrize("args,message", [
    (["info", "{missing}"], "{missing}: no such file"),
    (["to-npy", "{missing}", "{out}"], "{missing}: no such file"),
    (["plot", "{missing}", "{png}"], "{missing}: no such file"),
    (["info", "{dir}"], "{dir}: Is a directory"),
    (["to-npy", "{file}", "{out}", "--record", "2"], "record 2 does not exist: the file holds 2 record(s)"),
    (["plot", "{file}", "{png}", "--record", "9"], "record 9 does not exist: the file holds 2 record(s)"),
    (["to-npy", "{file}", "{out}", "--record", "-1"], "must be 0 or more: -1"),
    (["to-npy", "{file}", "{out}", "--record", "one"], "not an integer: 'one'"),
    (["to-npy", "{file}", "{dir}/no/such/folder/x.npy"], "cannot write"),
    (["plot", "{file}", "{png}", "--image"], "--image needs a 2-dimensional record; record 0 has 1 dimension(s)"),
    (["plot", "{file}", "{png}", "--record", "1"], "record 1 holds no finite element to plot"),
    (["plot", "{file}", "{png}", "--image", "--overlay", "normal"], "--overlay applies to the histogram"),
    (["plot", "{file}", "{png}", "--bins", "0"], "must be at least 1"),
    (["plot", "{file}", "{png}", "--overlay", "cauchy"], "invalid choice: 'cauchy'"),
    (["convert", "{file}"], "invalid choice: 'convert'"),
    (["to-npy", "{file}"], "the following arguments are required: OUT.npy"),
    ([], "the following arguments are required: COMMAND"),
])
def test_command_line_refusals_exit_with_status_2(write_records, tmp_path, args, message):
    names = {"missing": tmp_path / "missing.bin", "out": tmp_path / "out.npy", "png": tmp_path / "out.png",
             "dir": tmp_path, "file": write_records("3:1,2,3", "0:")}
    run = run_tool(*(a.format(**names) for a in args))
    assert run.returncode == 2, run.stdout + run.stderr
    assert message.format(**names) in run.stderr
    assert not (tmp_path / "out.npy").exists() and not (tmp_path / "out.png").exists()


# ---- Version, missing requirements, the log axis -------------------------------

def test_version_is_the_projects_as_the_library_reports_it():
    import subprocess

    from conftest import executable

    library = subprocess.run([executable("RUVOVERA3_SELFTEST"), "--version"], capture_output=True, text=True,
                             timeout=60)
    assert library.returncode == 0 and library.stdout.startswith("ruvovera3_selftest ")
    run = run_tool("--version")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ruvovera3_ndarray " + library.stdout.split()[1] + "\n"
    assert nd.__version__ == library.stdout.split()[1]


def test_without_numpy_one_line_says_how_to_install(tmp_path):
    import os
    import subprocess
    import sys

    from conftest import TOOL

    # A NumPy that cannot be imported, ahead of the real one.
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text('raise ImportError("No module named \'numpy\'")\n')
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    run = subprocess.run([sys.executable, str(TOOL), "info", "x.bin"], capture_output=True, text=True, env=env,
                         timeout=60)
    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr
    # Named with the interpreter that ran the tool: an installed command's may
    # not be the python3 on PATH.
    assert "NumPy is missing" in run.stderr and f"{sys.executable} -m pip install numpy matplotlib" in run.stderr
    # What reads no file needs no NumPy.
    for args, out in ((["--version"], "ruvovera3_ndarray "), (["--help"], "usage: ruvovera3_ndarray ")):
        run = subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True, env=env, timeout=60)
        assert run.returncode == 0 and run.stdout.startswith(out) and run.stderr == "", run.stderr


def test_info_on_a_missing_or_bad_file_prints_nothing_to_stdout(write_records, tmp_path):
    good = write_records("3:1,2,3")
    bad = tmp_path / "bad.bin"
    bad.write_bytes(good.read_bytes() + struct.pack("<ii", 1, 5) + b"\0" * 8)  # a record cut short
    for path in (tmp_path / "missing.bin", bad, tmp_path):
        run = run_tool("info", path)
        assert run.returncode == 2, run.stdout + run.stderr
        assert run.stdout == ""
        assert run.stderr.startswith("ruvovera3_ndarray: error: ") and run.stderr.count("\n") == 1


def test_info_says_which_extent_varies_fastest(write_records):
    run = run_tool("info", write_records("2,3:iota"))
    assert run.returncode == 0, run.stderr
    assert "the last extent varying fastest" in run.stdout.splitlines()[0]


def test_log_puts_the_histograms_density_axis_on_a_log_scale(write_records, tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    data = np.array([0.5, 1.5, 1.5, 2.5, 2.5, 2.5], dtype=np.float32)
    for log, scale in ((False, "linear"), (True, "log")):
        fig, ax = plt.subplots()
        nd.figure_histogram(ax, data, 3, None, "t", log=log)
        assert ax.get_yscale() == scale
        plt.close(fig)

    path = write_records("6:0.5,1.5,1.5,2.5,2.5,2.5")
    out = tmp_path / "log.png"
    run = run_tool("plot", path, out, "--log", "--overlay", "normal")
    assert run.returncode == 0, run.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    refused = run_tool("plot", path, tmp_path / "image.png", "--log", "--image")
    assert refused.returncode == 2 and "--log applies to the histogram" in refused.stderr


# ---- The command that the library's install gives ------------------------------

def test_cmake_install_gives_the_command(write_records, tmp_path):
    import os
    import subprocess
    import sys

    cmake = os.environ.get("RUVOVERA3_CMAKE", "")
    if not cmake:
        pytest.skip("this build has no install rules (RUVOVERA3_INSTALL is OFF)")
    prefix = tmp_path / "prefix"
    install = subprocess.run([cmake, "--install", os.environ["RUVOVERA3_BUILD_DIR"], "--prefix", str(prefix)],
                             capture_output=True, text=True, timeout=120)
    assert install.returncode == 0, install.stdout + install.stderr
    command = prefix / "bin" / "ruvovera3-ndarray"
    assert os.access(command, os.X_OK)
    # The interpreter found when the library was configured runs it.
    interpreter = os.environ["RUVOVERA3_TOOL_PYTHON"]
    assert command.read_text(encoding="utf-8").splitlines()[0] == "#!" + interpreter
    assert command.read_text(encoding="utf-8").splitlines()[1:] == TOOL_LINES[1:]

    path = write_records("2,3:iota", ":7.5")
    want = ["0  2  [2, 3]  6  0  5  2.5  1.707825", "1  0  []  1  7.5  7.5  7.5  0"]

    def records(run):
        assert run.returncode == 0, run.stderr
        return [" ".join(line.split()) for line in run.stdout.splitlines()[2:-1]]

    direct = subprocess.run([str(command), "info", str(path)], capture_output=True, text=True, timeout=60)
    has_numpy = subprocess.run([interpreter, "-c", "import numpy; numpy.ndarray"], capture_output=True,
                               timeout=60).returncode == 0
    if has_numpy:
        assert records(direct) == [" ".join(w.split()) for w in want]
    else:
        # A fresh machine's interpreter: one line that says what to install.
        assert direct.returncode == 2 and direct.stdout == ""
        assert direct.stderr.count("\n") == 1
        assert direct.stderr.startswith("ruvovera3_ndarray: error: NumPy is missing; install the tool's requirements "
                                        "with: ")
        assert direct.stderr.endswith(" -m pip install numpy matplotlib\n")
        version = subprocess.run([str(command), "--version"], capture_output=True, text=True, timeout=60)
        assert version.returncode == 0 and version.stdout.startswith("ruvovera3_ndarray "), version.stderr
    # The installed file under the tests' interpreter, which has NumPy.
    run = subprocess.run([sys.executable, str(command), "info", str(path)], capture_output=True, text=True,
                         timeout=60)
    assert records(run) == [" ".join(w.split()) for w in want]
