#!/usr/bin/env bash
# Set up a fresh machine: make .venv with the newest CPython (>= 3.11) that
# runs here, then build and install kestrix with its test extras into it.
# Re-running it after a C++ change rebuilds incrementally (build/ persists).
set -euo pipefail
cd "$(dirname "$0")/.."

pick_python() {
    local best="" best_ver=0 c ver
    for c in "$HOME"/.pyenv/versions/*/bin/python3 /usr/local/bin/python3.* /usr/bin/python3.* \
             "$(command -v python3 || true)"; do
        [ -x "$c" ] || continue
        ver=$("$c" -c 'import sys; v=sys.version_info; print(v[0]*100+v[1] if v >= (3, 11) else 0)' 2>/dev/null) || continue
        if [ "$ver" -gt "$best_ver" ]; then best="$c"; best_ver="$ver"; fi
    done
    [ -n "$best" ] || { echo "no CPython >= 3.11 found" >&2; exit 1; }
    echo "$best"
}

step() { echo "[setup $(date +%H:%M:%S)] $*"; }

# strace drives the store's crash tests (real kills at chosen system calls);
# they skip with a reason where it cannot be installed.
if ! command -v strace >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    step "installing strace for the store's crash tests"
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo -n"
    { $as_root apt-get install -y strace || { $as_root apt-get update && $as_root apt-get install -y strace; }; } \
        >/dev/null 2>&1 || echo "could not install strace; the store's crash tests will skip" >&2
fi

if [ ! -x .venv/bin/python ]; then
    py=$(pick_python)
    step "creating .venv with $py ($("$py" --version))"
    "$py" -m venv .venv
else
    step "using the existing .venv ($(.venv/bin/python --version))"
fi
step "upgrading pip"
.venv/bin/python -m pip install --quiet --upgrade pip
# The build requirements of pyproject.toml (the stub generator imports the
# built modules, so they include the runtime dependencies), plus cmake and ninja.
step "installing the build requirements: scikit-build-core, nanobind, cmake, ninja and the runtime libraries"
.venv/bin/python -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' \
    | xargs .venv/bin/python -m pip install --quiet cmake ninja
step "compiling the C++ extension modules, generating their type stubs and installing kestrix with its test extras (about a minute on a fresh build; build/ keeps later builds incremental)"
.venv/bin/python -m pip install --quiet --no-build-isolation ".[test]"
step "done: $(.venv/bin/python -c 'import kestrix, sys; print("kestrix", kestrix.__version__, "on Python", sys.version.split()[0])')"
