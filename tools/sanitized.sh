#!/usr/bin/env bash
# Run a command against the AddressSanitizer + UBSan build, normally
#     bash tools/sanitized.sh .venv-asan/bin/python -m pytest
# The interpreter itself is not instrumented, so libasan is preloaded (with
# libstdc++ after it: without it ASan fails inside matplotlib) and Python
# allocates with plain malloc for ASan to watch. Any report stops the process
# that hit it and is written to $KX_SANITIZER_LOGS/{asan,ubsan}.<pid>
# (default .ci/logs/sanitizer), child processes included; the command's exit
# status is passed on, and 1 when it succeeded but a report was written.
set -uo pipefail
logs=$(realpath -m "${KX_SANITIZER_LOGS:-.ci/logs/sanitizer}")
mkdir -p "$logs"
before=$(find "$logs" -type f | wc -l)

LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$logs/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
PYTHONMALLOC=malloc \
    "$@"
status=$?

if [ "$(find "$logs" -type f | wc -l)" -gt "$before" ]; then
    echo "sanitizer reports in $logs:" >&2
    find "$logs" -type f -print -exec head -40 {} \; >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
