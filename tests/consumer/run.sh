#!/bin/sh
# Installs ruvovera3 (host backend) into a scratch prefix and builds the
# consumer against it three ways: find_package, add_subdirectory, and plain
# g++ with pkg-config; then builds and runs the examples against the prefix.
# The cuda backend's consumer test is run_cuda.sh beside this one.
# usage: tests/consumer/run.sh [work-dir]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$src/build/consumer}
rm -rf "$work"
mkdir -p "$work"

cmake -S "$src" -B "$work/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVOVERA3_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$work/prefix" >"$work/lib.log"
cmake --build "$work/lib" -j2 >>"$work/lib.log"
cmake --install "$work/lib" >>"$work/lib.log"

cmake -S "$src/tests/consumer" -B "$work/package" -G Ninja -DCONSUMER_MODE=package \
      -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/package.log"
cmake --build "$work/package" -j2 >>"$work/package.log"
"$work/package/consumer"
# The cuda backend's three kinds of program, here all C++: the device
# kernels (the constants among them) run on the host layer.
for program in consumer_plain consumer_whole consumer_separable; do
  "$work/package/$program"
done

cmake -S "$src/tests/consumer" -B "$work/subdirectory" -G Ninja -DCONSUMER_MODE=subdirectory \
      -DRUVOVERA3_SOURCE_DIR="$src" >"$work/subdirectory.log"
cmake --build "$work/subdirectory" -j2 --target consumer >>"$work/subdirectory.log"
"$work/subdirectory/consumer"

pc=$(find "$work/prefix" -name ruvovera3.pc)
[ -n "$pc" ] || { echo "consumer: no ruvovera3.pc installed"; exit 1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs ruvovera3)
mkdir -p "$work/pkgconfig"
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++17 -O2 "$src/tests/consumer/main.cpp" -o "$work/pkgconfig/consumer" $flags
"$work/pkgconfig/consumer"

cmake -S "$src/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/examples.log"
cmake --build "$work/examples" -j2 >>"$work/examples.log"
for example in sum_and_scan random_file own_kernel; do
  (cd "$work/examples" && "./$example")
done

echo "consumer: package, subdirectory and pkg-config builds and the examples pass"
