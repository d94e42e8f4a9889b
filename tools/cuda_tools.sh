# Sourced by the cuda build's check scripts (bash).
#
# find_tool NAME VARIABLE: prints the path of a CUDA binary tool: $VARIABLE
# when set, else NAME on PATH, in $CUDA_HOME/bin or /usr/local/cuda/bin, or
# from a pip package of NVIDIA's (nvidia/*/bin in site-packages, or in
# $RUVOVERA3_CUDA_TOOLS_SITE, where a test build provisions them), where
# tools/requirements-cuda-tools.txt installs what the toolkit lacks.
find_tool() {  # NAME VARIABLE
  local name=$1 var=$2 dir cand
  if [ -n "${!var:-}" ]; then echo "${!var}"; return 0; fi
  if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
  for dir in "${CUDA_HOME:-/usr/local/cuda}/bin" /usr/local/cuda/bin; do
    if [ -x "$dir/$name" ]; then echo "$dir/$name"; return 0; fi
  done
  if [ -n "${RUVOVERA3_CUDA_TOOLS_SITE:-}" ]; then
    for cand in "$RUVOVERA3_CUDA_TOOLS_SITE"/nvidia/*/bin/"$name"; do
      if [ -x "$cand" ]; then echo "$cand"; return 0; fi
    done
  fi
  if command -v python3 >/dev/null 2>&1; then
    for dir in $(python3 -c 'import site; print(" ".join(site.getsitepackages() + [site.getusersitepackages()]))' 2>/dev/null); do
      for cand in "$dir"/nvidia/*/bin/"$name"; do
        if [ -x "$cand" ]; then echo "$cand"; return 0; fi
      done
    done
  fi
  return 1
}
