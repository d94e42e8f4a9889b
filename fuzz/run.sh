#!/bin/sh
# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for
# a bounded time, starting from its seed corpus, then prints the executions.
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_BUILD_DIR build folder (default build/fuzz)
#   FUZZ_JOBS      build jobs (default 2)
# New inputs go to a scratch corpus in the build folder, never into the
# repository. A crash stops with its input in <build>/artifacts: add it to
# fuzz/corpus/<target>/ (the fuzz preset's tests replay it) and turn it into a
# regular test with the fix.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}" >/dev/null
mkdir -p "$build/artifacts"

status=0
for target in ndarray_reader ndarray_roundtrip curarray_model; do
  scratch="$build/corpus/$target"
  log="$build/fuzz_$target.log"
  mkdir -p "$scratch"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
       "$scratch" "fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf 'fuzz_%-18s %12s executions in %s s: %s\n' "$target" "${runs:-?}" "$seconds" "$result"
  if [ "$result" != ok ]; then tail -n 40 "$log"; fi
done
exit $status
