#!/bin/sh
# The README's two quick-start commands, read from the README itself, run on
# a fresh clone of this checkout's HEAD as on a fresh machine: in a private
# mount namespace where what a new machine lacks is hidden under empty mounts
# (Debian's Eigen; NumPy, Matplotlib and pytest in every python3 the build
# may find; pip's download cache, so that what is provisioned is downloaded).
# Checks that the first command prints the banner and leaves the random-fill
# file of 200,000,024 bytes, and that the second fails no test and ran, not
# skipped, the tests against Eigen and the Python tool's tests; prints both
# commands' wall times. Needs root (unshare --mount) and PyPI.
# usage: .ci/quickstart_check.sh [work-dir]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/ruvovera3-quickstart.XXXXXX")}
rm -rf "$work/clone"
mkdir -p "$work"
work=$(cd "$work" && pwd)
git clone -q "$src" "$work/clone"

# The commands: the lines of the quick start's sh blocks that are not comments.
commands=$(awk '
  /^## / { in_section = ($0 == "## Quick start") }
  in_section && /^```/ { in_block = !in_block; next }
  in_section && in_block && NF && $1 !~ /^#/ { print }
' "$work/clone/README.md")
count=$(printf '%s\n' "$commands" | grep -c . || true)
if [ "$count" -ne 2 ]; then
  echo "quickstart: expected two commands in the README's quick start, found $count:"
  printf '%s\n' "$commands"
  exit 1
fi
first=$(printf '%s\n' "$commands" | sed -n 1p)
second=$(printf '%s\n' "$commands" | sed -n 2p)

# What a fresh machine does not have.
hide=""
for d in /usr/include/eigen3 /usr/share/eigen3 /usr/lib/cmake/eigen3 /usr/share/pkgconfig/eigen3.pc \
         /usr/lib/x86_64-linux-gnu/pkgconfig/eigen3.pc /usr/local/include/eigen3 /usr/local/share/eigen3; do
  [ -e "$d" ] && hide="$hide $d"
done
for py in $(command -v python3 || true) /usr/bin/python3 /usr/local/bin/python3; do
  [ -x "$py" ] || continue
  for d in $("$py" - <<'EOF' 2>/dev/null
import os, site
dirs = site.getsitepackages() + [site.getusersitepackages()]
for d in dirs:
    for m in ("numpy", "matplotlib", "mpl_toolkits", "pytest", "_pytest"):
        if os.path.isdir(os.path.join(d, m)):
            print(os.path.join(d, m))
EOF
  ); do
    case " $hide " in *" $d "*) ;; *) hide="$hide $d" ;; esac
  done
  cache=$("$py" -m pip cache dir 2>/dev/null || true)
  if [ -n "$cache" ] && [ -d "$cache" ]; then
    case " $hide " in *" $cache "*) ;; *) hide="$hide $cache" ;; esac
  fi
done
echo "quickstart: hidden:$hide"
echo "quickstart: on $(nproc) cores, in $work/clone"

export QS_HIDE="$hide" QS_FIRST="$first" QS_SECOND="$second" QS_WORK="$work"
unshare --mount --propagation private sh -eu -c '
  for d in $QS_HIDE; do
    if [ -d "$d" ]; then mount -t tmpfs none "$d"; else mount --bind /dev/null "$d"; fi
  done
  cd "$QS_WORK/clone"

  echo "quickstart: first command: $QS_FIRST"
  start=$(date +%s)
  sh -c "$QS_FIRST" >"$QS_WORK/first.log" 2>&1 || {
    tail -n 40 "$QS_WORK/first.log"; echo "quickstart: the first command failed"; exit 1; }
  first_seconds=$(( $(date +%s) - start ))
  grep -qx "RUVOVERA3: Cuda Library Tests." "$QS_WORK/first.log" || {
    tail -n 40 "$QS_WORK/first.log"; echo "quickstart: the first command printed no banner"; exit 1; }
  file=$(find build -name test_dbuff_rand_dpr32.bin -path "*/test_scripts/*" | head -n 1)
  size=$( [ -n "$file" ] && wc -c <"$file" || echo none)
  [ "$size" = 200000024 ] || { echo "quickstart: random-fill file ${file:-missing}: size $size"; exit 1; }
  rm -f "$file"

  echo "quickstart: second command: $QS_SECOND"
  start=$(date +%s)
  sh -c "$QS_SECOND" >"$QS_WORK/second.log" 2>&1 || {
    grep -E "Failed|\*\*\*|Error|error:" "$QS_WORK/second.log" | tail -n 40
    tail -n 20 "$QS_WORK/second.log"; echo "quickstart: the second command failed"; exit 1; }
  second_seconds=$(( $(date +%s) - start ))
  grep -q " 0 tests failed out of " "$QS_WORK/second.log" || {
    tail -n 20 "$QS_WORK/second.log"; echo "quickstart: the second command ran no tests, or some failed"; exit 1; }
  # The tests against Eigen and the Python tool and package tests must have run.
  ran=$(grep -E "Test +#[0-9]+: (.*[Ee]igen.*|python_ndarray_tool|python_ndarray_package) " "$QS_WORK/second.log" || true)
  printf "%s\n" "$ran"
  [ "$(printf "%s\n" "$ran" | grep -c " Passed ")" -ge 6 ] && ! printf "%s\n" "$ran" | grep -qv " Passed " || {
    echo "quickstart: the Eigen and Python tests did not all run and pass"
    grep -h . build/*/test-deps/*.status 2>/dev/null || true; exit 1; }

  for venv in build/*/test-venv; do
    [ -x "$venv/bin/python" ] || continue
    echo "quickstart: provisioned into $venv: $("$venv/bin/python" -m pip list --format=freeze 2>/dev/null | tr "\n" " ")"
  done
  echo "quickstart: both commands pass on $(nproc) cores: the first in ${first_seconds} s, the second in ${second_seconds} s"
'
