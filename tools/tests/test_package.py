"""The tool as a Python package: what `pip install ./tools` gives, installed
by the build (tests/dependencies.cmake) into the folder that ctest names in
RUVOVERA3_NDARRAY_PACKAGE, tried on the random-fill self-test's file."""

import hashlib
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SELFTEST_SIDE, TOOLS

SIDE = SELFTEST_SIDE
COUNT = SIDE * SIDE
RECORD_BYTES = 4 + 8 + 4 * COUNT


@pytest.fixture(scope="module")
def package() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("RUVOVERA3_NDARRAY_PACKAGE", ""))
    if not (path / "ruvovera3_ndarray.py").is_file():
        pytest.fail(f"RUVOVERA3_NDARRAY_PACKAGE must name the folder pip installed the package into; got {path}")
    return path


def installed(package, *args, **kwargs) -> subprocess.CompletedProcess:
    """Runs ARGS with the installed package importable and the source tree
    not: from another folder, without this test's sys.path."""
    env = dict(os.environ, PYTHONPATH=str(package))
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, cwd=package.parent,
                          timeout=300, **kwargs)


def test_read_gives_the_self_tests_records(package, selftest_file):
    script = (
        "import hashlib, sys\n"
        "import ruvovera3_ndarray as nd\n"
        "print(nd.__file__)\n"
        "arrays = nd.read(sys.argv[1])\n"
        "print(type(arrays).__name__, len(arrays))\n"
        "for a in arrays:\n"
        "    print(type(a).__name__, a.dtype, a.shape, hashlib.sha256(a.tobytes()).hexdigest())\n")
    run = installed(package, sys.executable, "-c", script, selftest_file)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert pathlib.Path(lines[0]).parent == package  # the installed module, not the source tree's
    assert lines[1] == "list 2"
    # Each array holds the record's elements as the file has them, C order.
    with open(selftest_file, "rb") as f:
        for k, line in enumerate(lines[2:]):
            f.seek(k * RECORD_BYTES + 12)
            digest = hashlib.sha256(f.read(4 * COUNT)).hexdigest()
            assert line == f"ndarray float32 ({SIDE}, {SIDE}) {digest}"
    assert len(lines) == 4


def test_the_command_lists_the_records(package, selftest_file):
    command = package / "bin" / "ruvovera3-ndarray"
    run = installed(package, command, "info", selftest_file)
    assert run.returncode == 0, run.stderr
    assert [line.split()[:5] for line in run.stdout.splitlines()[2:-1]] == [
        ["0", "2", f"[{SIDE},", f"{SIDE}]", str(COUNT)], ["1", "2", f"[{SIDE},", f"{SIDE}]", str(COUNT)]]
    version = installed(package, command, "--version")
    assert version.returncode == 0 and version.stdout.startswith("ruvovera3_ndarray ")


def test_metadata_names_the_dependencies_and_the_test_extra(package):
    info = next(package.glob("ruvovera3_ndarray-*.dist-info"))
    fields = [line.split(": ", 1) for line in (info / "METADATA").read_text(encoding="utf-8").splitlines()
              if ": " in line]
    requires = sorted(value.replace(" ", "") for key, value in fields if key == "Requires-Dist")
    assert requires == ['matplotlib>=3.6', 'numpy>=1.24', 'pytest>=7;extra=="test"']
    # requirements.txt, which the test build provisions from, is the same list.
    listed = sorted(line.strip() for line in (TOOLS / "requirements.txt").read_text(encoding="utf-8").splitlines()
                    if line.strip() and not line.startswith("#"))
    assert listed == sorted(r.split(";")[0] for r in requires)
    assert "ruvovera3-ndarray = ruvovera3_ndarray:main" in (info / "entry_points.txt").read_text(encoding="utf-8")
