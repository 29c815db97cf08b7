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
#   KX_LOWEST=1         install every dependency at the lowest version pyproject.toml allows
#                       (its ">=" bounds, through tools/lowest_versions.py), then check that it did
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

step() { echo "[setup $(date +%H:%M:%S)] $*"; }

# System tools a few tests need; each test skips with the reason where its
# tool cannot be installed: strace drives the store's crash tests (real kills
# at chosen system calls), exFAT through FUSE gives the store's name tests a
# file system that does not tell case apart.
need_packages=()
command -v strace >/dev/null 2>&1 || need_packages+=(strace)
command -v mkfs.exfat >/dev/null 2>&1 || need_packages+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null 2>&1 || need_packages+=(exfat-fuse)
if [ "${#need_packages[@]}" -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
    step "installing ${need_packages[*]} for the store's crash and name tests"
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo -n"
    { $as_root apt-get install -y "${need_packages[@]}" \
        || { $as_root apt-get update && $as_root apt-get install -y "${need_packages[@]}"; }; } \
        >/dev/null 2>&1 || echo "could not install ${need_packages[*]}; the tests that need them will skip" >&2
fi

if [ ! -x "$venv/bin/python" ]; then
    py=$(pick_python)
    step "creating $venv with $py ($("$py" --version))"
    "$py" -m venv "$venv"
else
    step "using the existing $venv ($("$venv/bin/python" --version))"
fi

# Both options are always passed: a build directory's CMake cache keeps a
# value from one run to the next.
on_off() { if [ "${1:-0}" = 1 ]; then echo ON; else echo OFF; fi; }
build=(--config-settings=cmake.define.KX_WERROR="$(on_off "${KX_WERROR:-}")"
       --config-settings=cmake.define.KX_SANITIZE="$(on_off "${KX_SANITIZE:-}")")
if [ "${KX_SANITIZE:-0}" = 1 ]; then
    build+=("--config-settings=build-dir=build/asan-{wheel_tag}")
fi

step "upgrading pip"
"$venv/bin/python" -m pip install --quiet --upgrade pip
# The dependencies come at the newest versions that pyproject.toml allows
# (also in an existing environment, one made with KX_LOWEST included), or with
# KX_LOWEST at exactly its lower bounds.
if [ "${KX_LOWEST:-0}" = 1 ]; then
    step "pinning every dependency to the lowest version that pyproject.toml allows"
    "$venv/bin/python" tools/lowest_versions.py constraints > "$venv/lowest-constraints.txt"
    pins=(--constraint "$venv/lowest-constraints.txt")
else
    pins=(--upgrade --upgrade-strategy eager)
fi
# The build requirements of pyproject.toml, plus cmake and ninja.
step "installing the build requirements: scikit-build-core, nanobind, cmake and ninja"
"$venv/bin/python" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' \
    | xargs "$venv/bin/python" -m pip install --quiet "${pins[@]}" cmake ninja
step "compiling the C++ extension modules and installing kestrix with its test extras (about a minute on a fresh build; build/ keeps later builds incremental)"
"$venv/bin/python" -m pip install --quiet --no-build-isolation "${pins[@]}" "${build[@]}" ".[test]"
if [ "${KX_LOWEST:-0}" = 1 ]; then
    step "checking that every dependency is at its lowest declared version"
    "$venv/bin/python" tools/lowest_versions.py check
fi
check=("$venv/bin/python" -c 'import kestrix, sys; print("kestrix", kestrix.__version__, "on Python", sys.version.split()[0])')
if [ "${KX_SANITIZE:-0}" = 1 ]; then
    step "done: $(bash tools/sanitized.sh "${check[@]}")"   # the sanitizer runtime has to be preloaded
else
    step "done: $("${check[@]}")"
fi
