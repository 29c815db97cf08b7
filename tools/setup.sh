#!/usr/bin/env bash
# Set up a fresh machine: make .venv with the newest CPython (>= 3.11) that
# runs here, then build and install kestrix with its test extras into it.
# Re-running it after a C++ change rebuilds incrementally (build/ persists).
#
# Environment (all optional; CI uses them):
#   KX_PYTHON=3.11      the newest interpreter of that version (or a path) instead of the newest of all
#   KX_VENV=.venv311    the virtual environment to make and install into (default .venv)
#   KX_SANITIZE=1       build with AddressSanitizer + UBSan, in its own build directory
#   KX_WERROR=1         compiler warnings fail the build
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${KX_VENV:-.venv}

pick_python() {
    local wanted=${KX_PYTHON:-} best="" best_ver=0 c ver
    if [ -n "$wanted" ] && [ -x "$wanted" ]; then echo "$wanted"; return; fi
    for c in "$HOME"/.pyenv/versions/*/bin/python3 /usr/local/bin/python3.* /usr/bin/python3.* \
             "$(command -v python3 || true)"; do
        [ -x "$c" ] || continue
        ver=$("$c" -c 'import sys; v=sys.version_info; print(v[0]*100+v[1] if v >= (3, 11) else 0)' 2>/dev/null) || continue
        if [ -n "$wanted" ] && [ "$ver" != "$(echo "$wanted" | awk -F. '{print $1*100+$2}')" ]; then continue; fi
        if [ "$ver" -gt "$best_ver" ]; then best="$c"; best_ver="$ver"; fi
    done
    [ -n "$best" ] || { echo "no CPython ${wanted:->= 3.11} found" >&2; exit 1; }
    echo "$best"
}

if [ ! -x "$venv/bin/python" ]; then
    py=$(pick_python)
    echo "using $py ($("$py" --version))"
    "$py" -m venv "$venv"
fi

# Both options are always passed: a build directory's CMake cache keeps a
# value from one run to the next.
on_off() { if [ "${1:-0}" = 1 ]; then echo ON; else echo OFF; fi; }
build=(--config-settings=cmake.define.KX_WERROR="$(on_off "${KX_WERROR:-}")"
       --config-settings=cmake.define.KX_SANITIZE="$(on_off "${KX_SANITIZE:-}")")
if [ "${KX_SANITIZE:-0}" = 1 ]; then
    build+=("--config-settings=build-dir=build/asan-{wheel_tag}")
fi

"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "scikit-build-core>=1.1,<2" "nanobind>=3.1,<4" cmake ninja
"$venv/bin/python" -m pip install --quiet --no-build-isolation "${build[@]}" ".[test]"
check=("$venv/bin/python" -c 'import kestrix, sys; print("kestrix", kestrix.__version__, "on Python", sys.version.split()[0])')
if [ "${KX_SANITIZE:-0}" = 1 ]; then
    bash tools/sanitized.sh "${check[@]}"   # the sanitizer runtime has to be preloaded
else
    "${check[@]}"
fi
