#!/usr/bin/env python3
"""Device tests of the cuda build, counted per family from the unit tests'
XML report (ruvovera3_unit_tests --gtest_output=xml:FILE).

A device test is one that needs a device: run where there is none (or with
every device hidden), it reports skipped with "no usable CUDA device: " and
the runtime's reason. Prints the count per family and the total, and exits 1
when a test failed, when --no-device is given and a test was skipped for
another reason, or when a family has no device test.

Usage: device_test_report.py REPORT.xml [--no-device]
"""

import argparse
import re
import sys
import xml.etree.ElementTree as ET

DEVICE_SKIP = "no usable CUDA device: "

# (family, its test files, other tests of it by name): the first family
# whose files hold the test, or whose name pattern matches "suite.name",
# wins. Names are tried first, so the cross-unit files (bad input) and the
# fills and the file writer among the buffer operations find their families.
FAMILIES = [
    ("file", r"test_fread_ndarray\.cpp", r"fread_ndarray|fwrite_ndarray|selftest_dbuff_rand_dpr32|\.(writer|reader)_"),
    ("fills", None, r"^dops\..*(fill|setall|seed)|\.random_fills"),
    ("mirrored array", r"test_korcurarray\.cpp", r"\.curarray_"),
    ("device array", r"test_korcuarray\.cpp", r"\.cuarray_"),
    ("buffer operations", r"test_korcuarray_dops\.cpp", r"\.(reductions|minmax|launch_shapes)"),
    ("math", r"test_korcumath\.cpp", None),
    ("generators", r"test_korcu_random\.cpp", r"\.generators_"),
    ("complex", r"test_korcu_comp", r"^cucomp"),
    ("vectors", r"test_cuvec", None),
]
OTHER = "other"


def family_of(file: str, test: str) -> str:
    for name, _, names in FAMILIES:
        if names and re.search(names, test):
            return name
    for name, files, _ in FAMILIES:
        if files and re.search(files, file):
            return name
    return OTHER


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("--no-device", action="store_true",
                        help="no usable device here: every test skipped must be a device test")
    args = parser.parse_args()

    counts = {family[0]: 0 for family in FAMILIES}
    counts[OTHER] = 0
    failed, other_skips, ran = [], [], 0
    for case in ET.parse(args.report).getroot().iter("testcase"):
        test = f"{case.get('classname')}.{case.get('name')}"
        file = case.get("file", "").rsplit("/", 1)[-1]
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(test)
        skipped = case.find("skipped")
        if skipped is None:
            ran += 1
        elif DEVICE_SKIP in (skipped.get("message") or ""):
            counts[family_of(file, test)] += 1
        else:
            other_skips.append(f"{test}: {(skipped.get('message') or '').strip()}")

    total = sum(counts.values())
    print(f"device tests compiled: {total} (other tests run without a device: {ran})")
    problems = []
    for name, _, _ in FAMILIES:
        print(f"  {name:<18} {counts[name]:>4}")
        if counts[name] == 0:
            problems.append(f"no device test in the {name} family")
    print(f"  {OTHER:<18} {counts[OTHER]:>4}")

    for test in failed:
        problems.append(f"failed: {test}")
    if args.no_device:
        for skip in other_skips:
            problems.append(f"skipped for another reason than a missing device: {skip}")
    for problem in problems:
        print(f"device_test_report: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
