#!/bin/sh
# Installs ruvovera3 (host backend) into a scratch prefix and builds the
# consumer against it both ways: find_package and add_subdirectory.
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

cmake -S "$src/tests/consumer" -B "$work/subdirectory" -G Ninja -DCONSUMER_MODE=subdirectory \
      -DRUVOVERA3_SOURCE_DIR="$src" >"$work/subdirectory.log"
cmake --build "$work/subdirectory" -j2 --target consumer >>"$work/subdirectory.log"
"$work/subdirectory/consumer"

echo "consumer: package and subdirectory builds pass"
