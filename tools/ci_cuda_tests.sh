#!/bin/sh
# The cuda backend's unit tests in CI: configured with the cuda preset's
# default options (tests on) but one architecture, built, and run with ctest.
# Nothing may fail; without a device every device test must report skipped
# with the runtime's reason; and the device tests compiled are counted per
# family, each family needing at least one (tools/device_test_report.py).
# With a GPU the device tests run, and are counted with the devices hidden.
#   CUDA_TESTS_BUILD_DIR      build folder (default build/cuda-tests)
#   CUDA_TESTS_ARCHITECTURES  CMAKE_CUDA_ARCHITECTURES (default 75: one is
#                             enough to compile every test, and nvcc takes
#                             10-17 s per file and architecture)
#   CUDA_TESTS_JOBS           build and test jobs (default 2)
set -eu
cd "$(dirname "$0")/.."
build=${CUDA_TESTS_BUILD_DIR:-build/cuda-tests}
archs=${CUDA_TESTS_ARCHITECTURES:-75}
jobs=${CUDA_TESTS_JOBS:-2}

cmake --preset cuda -B "$build" -DCMAKE_CUDA_ARCHITECTURES="$archs" >/dev/null
cmake --build "$build" -j "$jobs"
# The consumer test (label consumer) has a CI step of its own.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error -LE consumer

xml="$build/device_tests.xml"
status=0
if reason=$("$build/tests/ruvovera3_device_probe"); then
  echo "a usable CUDA device: the device tests ran; counting them with the devices hidden"
  CUDA_VISIBLE_DEVICES= "$build/tests/ruvovera3_unit_tests" --gtest_output="xml:$xml" >/dev/null || status=$?
  python3 tools/device_test_report.py "$xml" || status=1
else
  echo "no usable CUDA device: $reason"
  "$build/tests/ruvovera3_unit_tests" --gtest_output="xml:$xml" >/dev/null || status=$?
  python3 tools/device_test_report.py "$xml" --no-device || status=1
fi
exit "$status"
