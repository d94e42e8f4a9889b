#!/usr/bin/env bash
# Lists the architectures of the device code in linked programs (machine code
# from cuobjdump --list-elf, PTX from --list-ptx) and fails when a program
# lacks machine code for one of the architectures it must run on, or when one
# of the named kernels is missing from the machine code of an architecture.
#
# Usage: tools/check_cuda_architectures.sh [-k KERNEL]... ARCHITECTURES PROGRAM...
#   ARCHITECTURES: a CMAKE_CUDA_ARCHITECTURES value, e.g. "75-real;80-real;120"
#     (or the build directory's CMakeCache.txt, which holds it). Each entry
#     that asks for machine code (NN or NN-real) must be in every program.
#     PTX is listed but not required: a device link keeps machine code only.
#   -k KERNEL: a (mangled) function name that every architecture's machine
#     code must hold, e.g. _ZN7vedariv12dbuff_sum_kfIfEEvPT_iS2_; repeatable.
#
# cuobjdump is the toolkit's or PyPI's nvidia-cuda-cuobjdump (pinned in
# tools/requirements-cuda-tools.txt), looked up in CUOBJDUMP, PATH, the
# toolkit's bin folder and the Python packages' nvidia/*/bin.
set -euo pipefail

kernels=()
while [ $# -gt 0 ] && [ "$1" = "-k" ]; do
  kernels+=("$2")
  shift 2
done
if [ $# -lt 2 ]; then
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
archs=$1
shift
if [ -f "$archs" ]; then
  archs=$(sed -n 's/^CMAKE_CUDA_ARCHITECTURES:[A-Z]*=//p' "$archs")
fi

source "$(dirname "${BASH_SOURCE[0]}")/cuda_tools.sh"
CUOBJDUMP=$(find_tool cuobjdump CUOBJDUMP) || {
  echo "check_cuda_architectures: cuobjdump not found (pip install nvidia-cuda-cuobjdump)" >&2
  exit 2
}

# The machine code every program must hold: sm_NN for NN and NN-real.
required=()
IFS=';' read -r -a entries <<<"$archs"
for entry in "${entries[@]}"; do
  case $entry in
    *-virtual) ;;
    [0-9]*) required+=("sm_${entry%-real}") ;;
    *) echo "check_cuda_architectures: cannot check '$entry' (give the architectures as numbers)" >&2; exit 2 ;;
  esac
done
if [ ${#required[@]} -eq 0 ]; then
  echo "check_cuda_architectures: no machine-code architecture in '$archs'" >&2
  exit 2
fi

failed=0
echo "Required machine code: ${required[*]}"
for program in "$@"; do
  if [ ! -f "$program" ]; then
    echo "$program: missing"
    failed=1
    continue
  fi
  elf=$("$CUOBJDUMP" --list-elf "$program" 2>/dev/null | sed -n 's/.*\.\(sm_[0-9]*[af]\{0,1\}\)\.cubin$/\1/p' | sort -u -V)
  ptx=$("$CUOBJDUMP" --list-ptx "$program" 2>/dev/null | sed -n 's/.*\.\(sm_[0-9]*[af]\{0,1\}\)\.ptx$/\1/p' | sort -u -V)
  printf '%s\n  machine code: %s\n  PTX: %s\n' "$program" "$(tr '\n' ' ' <<<"$elf")" "$(tr '\n' ' ' <<<"${ptx:-none}")"
  for sm in "${required[@]}"; do
    if ! grep -qx "$sm" <<<"$elf"; then
      echo "  MISSING: machine code for $sm"
      failed=1
    fi
  done
  if [ ${#kernels[@]} -gt 0 ]; then
    # arch<TAB>function for every function of every machine-code image.
    functions=$("$CUOBJDUMP" --dump-resource-usage "$program" 2>/dev/null | awk '
      /^Fatbin elf code/ { elf = 1; next }
      /^Fatbin ptx code/ { elf = 0; next }
      /^arch = / { arch = $3; next }
      elf && /Function / { name = $2; sub(/:$/, "", name); print arch "\t" name }')
    for sm in $elf; do
      for kernel in "${kernels[@]}"; do
        if ! grep -qxF "$sm	$kernel" <<<"$functions"; then
          echo "  MISSING: $kernel in the $sm machine code"
          failed=1
        fi
      done
    done
  fi
done

if [ "$failed" != 0 ]; then
  echo "FAILED: a program lacks machine code or kernels it must hold"
  exit 1
fi
echo "OK: $# programs hold machine code for ${required[*]}"
