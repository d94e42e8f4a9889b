#!/bin/sh
# The cuda backend's device code run, in CI, under the PTX simulator (the
# cuda-sim preset): the simulator built into build/ptxsim (kept there: a
# later run on the same machine finds it built), the preset's build, its
# tests (every device test under the simulator; the cases that cannot pass
# there for a reason of the simulator's are listed in
# tests/ptxsim_known_failures.txt, any other failure fails), the self-test
# runner in full, and the examples against the installed package.
#   ci_cuda_sim_tests.sh [HOST_SELFTEST]
# With HOST_SELFTEST (a host build's ruvovera3_selftest), the self-tests
# whose reports hold no timings must print, simulated, exactly what it prints.
#   PTXSIM         the simulator's folder (default ../shared/tools/ptxsim)
#   CUDA_SIM_JOBS  build and test jobs (default: the usable cores); the
#                  simulator's build takes PTXSIM_JOBS, by default the same
set -eu
cd "$(dirname "$0")/.."
sim=$(cd "${PTXSIM:-../shared/tools/ptxsim}" && pwd)
jobs=${CUDA_SIM_JOBS:-$(nproc)}
export PTXSIM_JOBS="${PTXSIM_JOBS:-$jobs}"
build=build/cuda-sim
host_selftest=${1:-}

cmake --preset cuda-sim -DRUVOVERA3_PTXSIM="$sim" >/dev/null
cmake --build --preset cuda-sim -j "$jobs"
ctest --preset cuda-sim -j "$jobs"
simdir=$(sed -n 's/^RUVOVERA3_PTXSIM_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")

# The runner with every self-test, the random fill's file included, as the
# run target gives it; the simulator's log in $build/ptxsim.log.
cmake --build --preset cuda-sim --target run >"$build/run.txt"
echo "the self-test runner under the simulator: every outcome met ($(wc -l <"$build/run.txt") lines)"
if [ -n "$host_selftest" ]; then
  names=$("$host_selftest" --list | grep -vx test_dbuff_rand_dpr32)
  # shellcheck disable=SC2086
  "$host_selftest" $names >"$build/selftests.host.txt"
  # shellcheck disable=SC2086
  GPGPUSIM_LOG=$(pwd)/$build/selftests.log "$sim/run.sh" "$simdir" "$build/ruvovera3_selftest" $names \
    >"$build/selftests.sim.txt"
  cmp "$build/selftests.host.txt" "$build/selftests.sim.txt" \
    || { diff "$build/selftests.host.txt" "$build/selftests.sim.txt" | head -20; exit 1; }
  echo "the self-tests without timings print, simulated, what the host build prints" \
       "($(wc -l <"$build/selftests.sim.txt") lines)"
fi

# The examples, built as their README section builds them against the
# installed cuda package, and their tests run with the simulator as the
# programs' emulator: each must pass, none may report skipped.
prefix=$build/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S examples -B "$build/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$(pwd)/$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR="$sim/run.sh;$simdir" >/dev/null
cmake --build "$build/examples" -j "$jobs" >/dev/null
status=0
GPGPUSIM_LOG=$(pwd)/$build/examples/ptxsim.log ctest --test-dir "$build/examples" -j "$jobs" --output-on-failure \
  --no-tests=error >"$build/examples/ctest.txt" 2>&1 || status=$?
cat "$build/examples/ctest.txt"
[ "$status" -eq 0 ] || exit "$status"
if grep -q "Skipped" "$build/examples/ctest.txt"; then
  echo "an example was skipped under the simulator"
  exit 1
fi
echo "the examples run under the simulator"
