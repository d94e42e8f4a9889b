#!/usr/bin/env bash
# Checks the device code of the cuda build's library: no kernel or device
# function may use shared memory, barriers or atomics (the library's kernels
# share nothing between threads), and none may spill registers to local
# memory. Prints every function's registers, stack frame, spills, shared and
# local memory, then the verdict; exits 1 on any violation.
#
# Usage: tools/check_device_resources.sh [LIBRARY]
#   LIBRARY defaults to build/cuda/libruvovera3.a (the cuda preset's build).
#
# Tools: cuobjdump and nvdisasm (the toolkit's, or PyPI's nvidia-cuda-cuobjdump
# and nvidia-cuda-nvdisasm), ptxas (the toolkit's, the version that compiled
# the library). Each is looked up in the variables CUOBJDUMP, NVDISASM, PTXAS,
# then PATH, the toolkit's bin folder and the Python packages' nvidia/*/bin.
#
# Sources of the figures: registers, shared and local memory from cuobjdump
# --dump-resource-usage; stack frame and spills from ptxas, recompiling the
# PTX that the library carries (a relocatable object's resource dump shows no
# stack); barriers, atomics and shared-memory accesses from the PTX and from
# the SASS (cuobjdump -sass).
set -euo pipefail

lib=${1:-build/cuda/libruvovera3.a}
if [ ! -f "$lib" ]; then
  echo "check_device_resources: no library at '$lib' (build the cuda preset first)" >&2
  exit 2
fi
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")

source "$(dirname "${BASH_SOURCE[0]}")/cuda_tools.sh"

missing=0
CUOBJDUMP=$(find_tool cuobjdump CUOBJDUMP) || { echo "check_device_resources: cuobjdump not found (pip install nvidia-cuda-cuobjdump)" >&2; missing=1; }
NVDISASM=$(find_tool nvdisasm NVDISASM) || { echo "check_device_resources: nvdisasm not found (pip install nvidia-cuda-nvdisasm)" >&2; missing=1; }
PTXAS=$(find_tool ptxas PTXAS) || { echo "check_device_resources: ptxas not found (the CUDA toolkit's)" >&2; missing=1; }
[ "$missing" = 0 ] || exit 2
# cuobjdump -sass runs nvdisasm through this variable.
export NVDISASM_PATH=$(dirname "$NVDISASM")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ar x "$lib"

demangle() { if command -v c++filt >/dev/null 2>&1; then c++filt; else cat; fi; }

# One line per function: object name kind reg frame spill_st spill_ld shared local
: >table.txt
: >violations.txt
for obj in *.o; do
  # Objects without device code carry no fat binary.
  "$CUOBJDUMP" --dump-resource-usage "$obj" >res.txt 2>/dev/null || continue
  grep -q "Function" res.txt || continue
  rm -f ./*.ptx
  # Each PTX file with the ptxas options it was compiled with.
  "$CUOBJDUMP" -xptx all "$obj" | sed -n 's/^Extracting PTX file and ptxas options *[0-9]*: *//p' >ptxlist.txt
  "$CUOBJDUMP" -sass "$obj" >sass.txt

  : >ptxas.txt
  : >entries.txt
  while read -r ptx options; do
    [ -f "$ptx" ] || continue
    # shellcheck disable=SC2086 # the recorded options, word by word
    "$PTXAS" $options -v "$ptx" -o /dev/null >>ptxas.txt 2>&1
    sed -n 's/^.*\.entry[[:space:]]*\([A-Za-z0-9_$]*\)(.*/\1/p' "$ptx" >>entries.txt
    # The PTX itself: shared state space, atomics, reductions, barriers.
    awk -v obj="$obj" '
      /^[[:space:]]*\/\// { next }
      {
        line = $0
        sub(/^[ \t]*(@!?%p[0-9]+[ \t]+)?/, "", line)
        what = ""
        if (line ~ /\.shared/) what = "shared memory"
        else if (line ~ /^atom\./) what = "an atomic"
        else if (line ~ /^red\./) what = "an atomic reduction"
        else if (line ~ /^(bar|barrier)\./) what = "a barrier"
        if (what != "") printf "%s: PTX uses %s: %s\n", obj, what, line
      }' "$ptx" >>violations.txt
  done <ptxlist.txt

  # SASS: block barriers, atomics and shared-memory accesses by opcode.
  awk -v obj="$obj" '
    /Function : / { fn = $3; next }
    /\/\*[0-9a-f]+\*\// {
      line = $0
      sub(/^[ \t]*\/\*[0-9a-f]+\*\/[ \t]*/, "", line)
      sub(/^@!?U?P[0-9T][ \t]+/, "", line)
      split(line, w, /[ \t;]+/)
      op = w[1]; base = op; sub(/\..*/, "", base)
      if (base == "BAR" || base == "ATOM" || base == "ATOMG" || base == "ATOMS" || base == "RED" ||
          base == "LDS" || base == "STS" || base == "LDSM") {
        printf "%s: %s: SASS instruction %s\n", obj, fn, op
      }
    }' sass.txt >>violations.txt

  # ptxas: frame and spills per function, then the resource dump.
  awk -v obj="$obj" '
    FNR == NR {
      if ($0 ~ /Function properties for /) { fn = $NF; next }
      if ($0 ~ /bytes stack frame/ && fn != "") {
        frame[fn] = $1; st[fn] = $5; ld[fn] = $9; fn = ""
      }
      next
    }
    FILENAME ~ /entries/ { entry[$1] = 1; next }
    /^arch = / { arch = $3; next }
    /Function / { name = $2; sub(/:$/, "", name); next }
    /REG:/ {
      reg = shared = local = "?"
      for (i = 1; i <= NF; ++i) {
        split($i, kv, ":")
        if (kv[1] == "REG") reg = kv[2]
        if (kv[1] == "SHARED") shared = kv[2]
        if (kv[1] == "LOCAL") local = kv[2]
      }
      # The toolkit'"'"'s own helpers (__cuda_sm20_div_u64, ...) are added by
      # ptxas and not reported by it: "-".
      f = (name in frame) ? frame[name] : "-"
      s1 = (name in st) ? st[name] : "-"
      s2 = (name in ld) ? ld[name] : "-"
      printf "%s %s %s %s %s %s %s %s %s %s\n", obj, name, (name in entry) ? "kernel" : "function", reg, f, s1, s2, shared, local, arch
    }' ptxas.txt entries.txt res.txt >>table.txt
done

if [ ! -s table.txt ]; then
  echo "check_device_resources: no device code in $lib" >&2
  exit 2
fi

# Violations from the figures. Spills count for kernels: a device function
# compiled on its own (relocatable device code) saves the callee-saved
# registers it uses around its calls, which ptxas counts as spills too.
awk '{
  if ($8 != "0") printf "%s: %s: %s bytes of shared memory\n", $1, $2, $8
  if ($9 != "0") printf "%s: %s: %s bytes of local memory\n", $1, $2, $9
  if ($3 == "kernel" && ($6 != "0" || $7 != "0")) printf "%s: %s: spills (%s bytes stored, %s loaded)\n", $1, $2, $6, $7
}' table.txt >>violations.txt

echo "Device code of $lib"
printf '%-8s %-7s %4s %6s %6s %6s %6s %6s  %s\n' kind arch REG frame spillS spillL shared local "function (object)"
sort -k3,3r -k2,2 -k10,10V table.txt | while read -r obj name kind reg frame s1 s2 shared local arch; do
  printf '%-8s %-7s %4s %6s %6s %6s %6s %6s  %s (%s)\n' "$kind" "$arch" "$reg" "$frame" "$s1" "$s2" "$shared" \
    "$local" "$(echo "$name" | demangle)" "$obj"
done
echo "(arch: the machine code the row describes; REG: registers per thread; frame: stack frame in bytes, local memory that ptxas reserves, e.g. for"
echo " the device math library's argument reduction; spillS/spillL: bytes of registers spilled to local"
echo " memory and loaded back, for a device function its callee-saved registers kept across calls"
echo " (frame and spills: ptxas on the PTX the library carries, for that PTX's architecture);"
echo " shared, local: bytes from the resource dump; -: a toolkit helper that ptxas does not report)"

if [ -s violations.txt ]; then
  echo
  echo "FAILED: the library's device code must use no shared memory, barriers or atomics and spill nothing:"
  sort -u violations.txt | demangle
  exit 1
fi
echo
echo "OK: $(wc -l <table.txt) device functions use no shared memory, barriers or atomics;" \
     "none of the $(awk '$3 == "kernel"' table.txt | wc -l) kernels spills"
