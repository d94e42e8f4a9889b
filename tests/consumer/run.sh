#!/bin/sh
# Installs ruvovera3 (host backend) into a scratch prefix and builds the
# consumer against it three ways: find_package, add_subdirectory, and plain
# g++ with pkg-config (a .cu program each way too, through
# ruvovera3_add_cuda_sources or the g++ line of docs/linking.md); then builds
# and runs the examples against the prefix.
# Each way also builds the floating-point check with -march=native: with the
# package's switch (ruvovera3::no_fp_contract, or pkg-config's
# no_fp_contract_cflags) the program's own arithmetic is operation by
# operation; without it, where the target has FMA, it is contracted.
# A project at CMake 3.16's policy level builds .cu programs too, both ways.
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
"$work/package/fp_contract_off" exact
"$work/package/fp_contract_default" contracted
[ -z "$(find "$work/prefix/include" -mindepth 1 -maxdepth 1 ! -name ruvovera3)" ] || {
  echo "consumer: the package installs headers outside include/ruvovera3:"; ls "$work/prefix/include"; exit 1; }
# The cuda backend's three kinds of program, here all C++: the device
# kernels (the constants among them) run on the host layer.
for program in consumer_plain consumer_whole consumer_separable; do
  "$work/package/$program"
done
# A project of C++ alone with a .cu program, through ruvovera3_add_cuda_sources:
# without the function CMake would leave the file out and the link fail.
cmake -S "$src/tests/consumer" -B "$work/cxx-only" -G Ninja -DCONSUMER_CXX_ONLY=ON -DCONSUMER_CU_SOURCES=ON \
      -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/cxx-only.log"
cmake --build "$work/cxx-only" -j2 >>"$work/cxx-only.log"
"$work/cxx-only/consumer_cu_in_cxx_project"

# The same at the policy level of CMake 3.16, found and as a subdirectory.
for mode in package subdirectory; do
  cmake -S "$src/tests/consumer/policy_3_16" -B "$work/policy-3.16-$mode" -G Ninja -DCONSUMER_MODE=$mode \
        -DCMAKE_PREFIX_PATH="$work/prefix" -DRUVOVERA3_SOURCE_DIR="$src" >"$work/policy-3.16-$mode.log"
  cmake --build "$work/policy-3.16-$mode" -j2 >>"$work/policy-3.16-$mode.log"
  "$work/policy-3.16-$mode/reduction_3_16"
  "$work/policy-3.16-$mode/separable_3_16"
done

cmake -S "$src/tests/consumer" -B "$work/subdirectory" -G Ninja -DCONSUMER_MODE=subdirectory \
      -DRUVOVERA3_SOURCE_DIR="$src" >"$work/subdirectory.log"
# Configuring at all shows the name run is left to the consumer; its default
# build must not build the library's own executables.
cmake --build "$work/subdirectory" -j2 >>"$work/subdirectory.log"
"$work/subdirectory/consumer"
"$work/subdirectory/consumer_separable"
"$work/subdirectory/fp_contract_off" exact
for exe in ruvovera3_tests ruvovera3_selftest; do
  [ ! -e "$work/subdirectory/ruvovera3/$exe" ] || { echo "consumer: the subproject built $exe by default"; exit 1; }
done
ninja -C "$work/subdirectory" -t targets all | grep -q '^ruvovera3_run:' || {
  echo "consumer: the subproject has no ruvovera3_run target"; exit 1; }

pc=$(find "$work/prefix" -name ruvovera3.pc)
[ -n "$pc" ] || { echo "consumer: no ruvovera3.pc installed"; exit 1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs ruvovera3)
mkdir -p "$work/pkgconfig"
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++17 -O2 "$src/tests/consumer/main.cpp" -o "$work/pkgconfig/consumer" $flags
"$work/pkgconfig/consumer"
fp_flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=no_fp_contract_cflags ruvovera3)
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++17 -O2 -march=native $fp_flags "$src/tests/consumer/fp_contract.cpp" -o "$work/pkgconfig/fp_contract" $flags
"$work/pkgconfig/fp_contract" exact
# The line of docs/linking.md for a .cu program on the host backend.
# shellcheck disable=SC2086
g++ -std=c++17 -O2 -x c++ "$src/tests/consumer/separable.cu" -x none -o "$work/pkgconfig/consumer_separable" $flags
"$work/pkgconfig/consumer_separable"

cmake -S "$src/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/examples.log"
cmake --build "$work/examples" -j2 >>"$work/examples.log"
for example in sum_and_scan random_file own_kernel block_reduction; do
  (cd "$work/examples" && "./$example")
done

echo "consumer: package, subdirectory and pkg-config builds, their floating-point checks and the examples pass"
