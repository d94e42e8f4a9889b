#!/bin/sh
# Runs every self-test (ruvovera3_selftest without arguments) under
# Valgrind's memcheck, in a temporary folder holding the test_scripts folder
# the random-fill self-test writes into. Fails on any memcheck error and on
# memory definitely lost; prints the self-tests' output and memcheck's summary.
#   usage: tools/run_valgrind.sh [path/to/ruvovera3_selftest]
# The default is the host preset's build (build/host). Build it without
# sanitizers: Valgrind cannot run an ASan or TSan executable.
set -eu
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/host/ruvovera3_selftest}")
[ -x "$exe" ] || { echo "run_valgrind.sh: no executable $exe (build the host preset first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "run_valgrind.sh: valgrind is not installed" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/ruvovera3_valgrind.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir "$dir/test_scripts"

status=0
(cd "$dir" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
   --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes \
   --log-file="$dir/memcheck.log" "$exe" > "$dir/stdout.txt") || status=$?
cat "$dir/stdout.txt"
sed -n '/HEAP SUMMARY/,$p' "$dir/memcheck.log"

# Both records of the random-fill self-test, 100,000,012 bytes each.
size=$(stat -c %s "$dir/test_scripts/test_dbuff_rand_dpr32.bin" 2>/dev/null || echo 0)
if [ "$status" -ne 0 ]; then
  echo "run_valgrind.sh: memcheck reported errors or leaks (status $status):" >&2
  grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|.*definitely lost)' "$dir/memcheck.log" | head -n 40 >&2 || true
  exit 1
fi
if [ "$size" -ne 200000024 ]; then
  echo "run_valgrind.sh: the random-fill self-test wrote $size bytes, not 200000024" >&2
  exit 1
fi
echo "run_valgrind.sh: no memcheck error, nothing definitely lost"
