"""Fixtures of the array-file tool's tests: files that the library itself
writes, through its self-test runner and the sample writer built beside these
tests. ctest names both executables in the environment."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[1]
TOOL = TOOLS / "ruvovera3_ndarray.py"
sys.path.insert(0, str(TOOLS))


# The random-fill self-test's records are SIDE x SIDE: 5000 unless the build
# chose a smaller self-test (for a simulator); ctest passes the build's value.
SELFTEST_SIDE = int(os.environ.get("RUVOVERA3_SELFTEST_FILL_SIDE", "5000"))


def executable(variable: str) -> str:
    path = os.environ.get(variable, "")
    if not os.path.isfile(path):
        pytest.fail(f"{variable} must name the built executable (ctest sets it); got {path!r}")
    return path


def on_device(*command: str) -> list[str]:
    """A command that needs a device, under RUVOVERA3_DEVICE_LAUNCHER (a
    simulator's runner, its words separated by '|') when ctest sets it."""
    launcher = os.environ.get("RUVOVERA3_DEVICE_LAUNCHER", "")
    return [*(launcher.split("|") if launcher else []), *command]


@pytest.fixture(scope="session")
def big_dir():
    """A folder for the 200 MB self-test file and what is made from it,
    removed at the end of the session."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="ruvovera3_ndarray_"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def selftest_file(big_dir) -> pathlib.Path:
    """The random-fill self-test's file: a uniform, then a normal 5000 x 5000
    record (or SELFTEST_SIDE x SELFTEST_SIDE).
    Written once per session; skipped, with the runtime's reason, where
    RUVOVERA3_DEVICE_PROBE (the cuda build's probe) finds no device."""
    probe = os.environ.get("RUVOVERA3_DEVICE_PROBE", "")
    if probe:
        found = subprocess.run(on_device(probe), capture_output=True, text=True, timeout=60)
        if found.returncode != 0:
            pytest.skip(f"no usable CUDA device: {found.stdout.strip()}")
    (big_dir / "test_scripts").mkdir()
    run = subprocess.run(on_device(executable("RUVOVERA3_SELFTEST"), "test_dbuff_rand_dpr32"), cwd=big_dir,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    path = big_dir / "test_scripts" / "test_dbuff_rand_dpr32.bin"
    assert path.stat().st_size == 2 * (12 + 4 * SELFTEST_SIDE ** 2), run.stdout
    return path


@pytest.fixture
def write_records(tmp_path):
    """write_records(*records) -> path of a file that the library's writer
    made, one record per "EXTENTS:VALUES" argument (see ndarray_samples.cpp)."""
    def write(*records: str, name: str = "samples.bin") -> pathlib.Path:
        path = tmp_path / name
        run = subprocess.run([executable("RUVOVERA3_NDARRAY_SAMPLES"), "write", str(path), *records],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        return path
    return write


@pytest.fixture
def cpp_read():
    """The library's reader on a file: (exit status, output lines)."""
    def read(path) -> tuple[int, list[str]]:
        run = subprocess.run([executable("RUVOVERA3_NDARRAY_SAMPLES"), "read", str(path)],
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout.splitlines()
    return read


def run_tool(*args) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], capture_output=True, text=True,
                          timeout=300)
