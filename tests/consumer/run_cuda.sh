#!/bin/sh
# The consumer test against an installed cuda-backend package. Installs an
# existing cuda build (CI's, with the default architectures) into a scratch
# prefix and builds every kind of consumer program against it, through
# find_package and through pkg-config with the lines of docs/linking.md:
#   consumer_plain       plain.cpp, the C++ compiler alone
#   consumer_whole       whole.cu, nvcc without separable compilation
#   consumer_separable   separable.cu, nvcc with separable compilation
# and the plain program from a project of C++ alone; then an add_subdirectory
# build (one architecture), the examples, and a host-backend install over the
# prefix, which must be refused.
# Checks that every program holds machine code for each of the package's
# architectures with its own kernels and the library's, that none depends on
# the shared runtime when the package uses the static one, and runs them: 0
# passes, 77 is a skip (no GPU here), anything else fails. Exits 77 itself,
# with the reason, when no cuobjdump can be found.
#
# usage: tests/consumer/run_cuda.sh [cuda-build-dir [work-dir [host-build-dir]]]
#   defaults: build/cuda, build/consumer-cuda, build/host (skipped if absent)
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build/cuda}" && pwd)
work=${2:-$src/build/consumer-cuda}
host_build=${3:-$src/build/host}

# The programs' device code is read with cuobjdump: without one the test
# cannot check them, and says why it is skipped (77).
if ! bash -c '. "$1"; find_tool cuobjdump CUOBJDUMP' sh "$src/tools/cuda_tools.sh" >/dev/null; then
  reason="the toolkit has none (pip install --no-deps --require-hashes -r tools/requirements-cuda-tools.txt)"
  status_file=${RUVOVERA3_CUDA_TOOLS_STATUS:-}
  if [ -n "$status_file" ] && [ -f "$status_file" ] && [ "$(cat "$status_file")" != ok ]; then
    reason="$(cat "$status_file")"
  elif [ -n "$status_file" ] && [ ! -f "$status_file" ]; then
    reason="not provisioned yet: build the default target first"
  fi
  echo "Skipped: consumer-cuda reads the programs' device code with cuobjdump, not found: $reason"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)  # absolute: the consumers' builds run elsewhere

# Runs a step with its output in LOG, shown when the step fails.
logged() {  # LOG COMMAND...
  log=$1
  shift
  "$@" >>"$log" 2>&1 || { cat "$log"; echo "consumer-cuda: failed: $*"; exit 1; }
}

cmake -P "$src/tests/consumer/cuda_architecture_rule.cmake"

logged "$work/install.log" cmake --install "$build" --prefix "$work/prefix"
archs=$(sed -n 's/^CMAKE_CUDA_ARCHITECTURES:[A-Z]*=//p' "$build/CMakeCache.txt")
runtime=$(sed -n 's/^CMAKE_CUDA_RUNTIME_LIBRARY:[A-Z]*=//p' "$build/CMakeCache.txt")
# The library's own nvcc, for the consumers too.
nvcc=$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "consumer-cuda: package built for $archs"

# find_package, for the package's architectures: no warning expected.
logged "$work/package.log" cmake -S "$src/tests/consumer" -B "$work/package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CUDA_ARCHITECTURES="$archs" -DCMAKE_CUDA_COMPILER="$nvcc"
if grep -q "ruvovera3: this package" "$work/package.log"; then
  cat "$work/package.log"
  echo "consumer-cuda: the package warned about the architectures it was built for"
  exit 1
fi
logged "$work/package.log" cmake --build "$work/package" -j2

# A project of C++ alone, which never enables CUDA.
logged "$work/cxx-only.log" cmake -S "$src/tests/consumer" -B "$work/cxx-only" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCONSUMER_CXX_ONLY=ON
logged "$work/cxx-only.log" cmake --build "$work/cxx-only" -j2
# There, ruvovera3_add_cuda_sources refuses a .cu program with a message
# that says how to enable CUDA, before anything is generated.
if cmake -S "$src/tests/consumer" -B "$work/cxx-only-cu" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
         -DCONSUMER_CXX_ONLY=ON -DCONSUMER_CU_SOURCES=ON >"$work/cxx-only-cu.log" 2>&1; then
  echo "consumer-cuda: ruvovera3_add_cuda_sources took a .cu file in a project without CUDA"
  exit 1
fi
tr -s ' \n' '  ' <"$work/cxx-only-cu.log" | grep -q "CUDA is not enabled in this project. Enable it before this call" || {
  cat "$work/cxx-only-cu.log"
  echo "consumer-cuda: ruvovera3_add_cuda_sources refused without its message"
  exit 1
}

# pkg-config, the lines of docs/linking.md.
pc=$(find "$work/prefix" -name ruvovera3.pc)
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
[ "$(pkg-config --variable=cuda_architectures ruvovera3)" = "$(echo "$archs" | tr ';' ' ')" ] || {
  echo "consumer-cuda: ruvovera3.pc records '$(pkg-config --variable=cuda_architectures ruvovera3)', not '$archs'"
  exit 1
}
mkdir -p "$work/pkgconfig"
gencode=$(pkg-config --variable=nvcc_arch_flags ruvovera3)
# nvcc links the static runtime unless told otherwise; the package names its own.
case $(pkg-config --variable=cuda_runtime ruvovera3) in
  Shared) gencode="$gencode --cudart shared" ;;
  None) gencode="$gencode --cudart none" ;;
esac
pclog=$work/pkgconfig.log
# shellcheck disable=SC2046,SC2086 # the flags are words
logged "$pclog" g++ -std=c++17 -O2 "$src/tests/consumer/plain.cpp" -o "$work/pkgconfig/consumer_plain" \
    $(pkg-config --cflags --libs ruvovera3)
# shellcheck disable=SC2046,SC2086
logged "$pclog" "$nvcc" -std=c++17 -O2 $gencode "$src/tests/consumer/whole.cu" -o "$work/pkgconfig/consumer_whole" \
    $(pkg-config --cflags --libs ruvovera3)
# shellcheck disable=SC2046,SC2086
logged "$pclog" "$nvcc" -std=c++17 -O2 -rdc=true $gencode "$src/tests/consumer/separable.cu" \
    -o "$work/pkgconfig/consumer_separable" $(pkg-config --cflags --libs ruvovera3-relocatable)

# Every architecture's machine code holds the library's kernels and the
# program's own.
check=$src/tools/check_cuda_architectures.sh
sum_kf=_ZN7vedariv12dbuff_sum_kfIfEEvPT_iS2_
"$check" -k "$sum_kf" "$archs" "$work/cxx-only/consumer_plain"
for dir in package pkgconfig; do
  "$check" -k "$sum_kf" "$archs" "$work/$dir/consumer_plain"
  "$check" -k "$sum_kf" -k _Z13whole_wrap_kfiPf "$archs" "$work/$dir/consumer_whole"
  "$check" -k "$sum_kf" -k _Z22separable_constants_kfPd -k _Z17separable_hash_kfiPf \
           -k _ZN7vedariv10fhash1d_suERKf "$archs" "$work/$dir/consumer_separable"
done

run() {  # PROGRAM...
  for program in "$@"; do
    # The runtime once: the shared one exactly when the package's is.
    if [ "${runtime:-Static}" = "Shared" ]; then
      if ! ldd "$program" | grep -q libcudart || nm "$program" | grep -q libcudart_static_; then
        echo "consumer-cuda: $program does not take the shared CUDA runtime alone"
        exit 1
      fi
    elif ldd "$program" | grep -q libcudart; then
      echo "consumer-cuda: $program depends on the shared CUDA runtime beside the static one"
      exit 1
    fi
    status=0
    "$program" || status=$?
    case $status in
      0) ;;
      77) ;;  # the program printed why
      *) echo "consumer-cuda: $program failed ($status)"; exit 1 ;;
    esac
  done
}
run "$work/cxx-only/consumer_plain" "$work/package/consumer_plain" "$work/package/consumer_whole" "$work/package/consumer_separable" \
    "$work/pkgconfig/consumer_plain" "$work/pkgconfig/consumer_whole" "$work/pkgconfig/consumer_separable"

# add_subdirectory, one architecture: the point is the link, not the set.
logged "$work/subdirectory.log" cmake -S "$src/tests/consumer" -B "$work/subdirectory" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DCONSUMER_MODE=subdirectory -DRUVOVERA3_SOURCE_DIR="$src" \
      -DRUVOVERA3_BACKEND=cuda -DCMAKE_CUDA_ARCHITECTURES=75-real -DCMAKE_CUDA_COMPILER="$nvcc" \
      ${runtime:+-DCMAKE_CUDA_RUNTIME_LIBRARY="$runtime"}
logged "$work/subdirectory.log" cmake --build "$work/subdirectory" -j2 \
      --target consumer_plain consumer_whole consumer_separable
"$check" -k "$sum_kf" 75-real "$work/subdirectory/consumer_plain" "$work/subdirectory/consumer_whole" \
         "$work/subdirectory/consumer_separable"
run "$work/subdirectory/consumer_plain" "$work/subdirectory/consumer_whole" "$work/subdirectory/consumer_separable"

# The examples, as their README section builds them: without a GPU their
# tests are skipped with the runtime's reason.
logged "$work/examples.log" cmake -S "$src/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CUDA_COMPILER="$nvcc"
logged "$work/examples.log" cmake --build "$work/examples" -j2
"$check" -k "$sum_kf" "$archs" "$work/examples/sum_and_scan" "$work/examples/random_file" "$work/examples/own_kernel"
ctest --test-dir "$work/examples" --output-on-failure
grep -h "^[a-zA-Z_]*: .*\(device\|driver\)" "$work/examples/Testing/Temporary/LastTest.log" | sed 's/^/  reason: /' || true

# One prefix, one backend: a host install over it stops and changes nothing.
if [ -f "$host_build/CMakeCache.txt" ]; then
  if cmake --install "$host_build" --prefix "$work/prefix" >"$work/host-install.log" 2>&1; then
    echo "consumer-cuda: a host-backend install over the cuda package was not refused"
    exit 1
  fi
  # CMake wraps the message: joined, it reads as written.
  tr -s ' \n' '  ' <"$work/host-install.log" | grep -q "already holds the cuda backend's package" || {
    cat "$work/host-install.log"
    exit 1
  }
  grep -q "RUVOVERA3_BACKEND_CUDA 1" "$(find "$work/prefix" -name korcu_config.hpp)" || {
    echo "consumer-cuda: the refused install changed the configuration header"
    exit 1
  }
  echo "consumer-cuda: a host-backend install over the cuda package is refused"
else
  echo "consumer-cuda: no host build at $host_build; the mixed-install refusal is not checked"
fi

echo "consumer-cuda: plain C++, whole-program .cu and separable .cu programs link through find_package," \
     "pkg-config and add_subdirectory; the examples build"
