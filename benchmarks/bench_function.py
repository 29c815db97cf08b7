"""Cost of one call of a declared native function against nanobind's own
function of the same shape and the same C++ body.

    .venv/bin/python benchmarks/bench_function.py [blocks]

The two bindings of each shape live in a private module built for this
benchmark only (benchmarks/function_module, built into build/bench_function-cpXY on
first use, never installed), compiled as the package's modules are. Each body
hands an argument back, so a call's cost is the binding's cost. Shapes: a
function with a required and a defaulted parameter called positionally, with
both arguments, and with a keyword; and a method of one parameter called on an
instance. The process is pinned to one core; the two sides run interleaved in
blocks (declared, nanobind, nanobind, declared ...); a block's time per call is
the fastest of a few short runs of its loop minus the same for the loop
without the call, and the figure is the median of the per-block ratios. The goal: no shape costs more than 1.2 times
nanobind's own function.
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

GOAL = 1.2
CALLS = 2_000  # per timed loop
REPEATS = 7  # timed loops per side and block; the fastest counts
ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / f"bench_function-cp{sys.version_info[0]}{sys.version_info[1]}"


def build_module():
    """Configure and build the benchmark's module (incremental after the
    first run) and make it importable."""
    tools = Path(sys.executable).parent
    cmake = tools / "cmake" if (tools / "cmake").exists() else "cmake"
    nanobind_dir = subprocess.check_output([sys.executable, "-m", "nanobind", "--cmake_dir"], text=True).strip()
    configure = [str(cmake), "-S", str(ROOT / "benchmarks" / "function_module"), "-B", str(BUILD),
                 f"-DPython_EXECUTABLE={sys.executable}", f"-Dnanobind_DIR={nanobind_dir}"]
    if (tools / "ninja").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}"]
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(cmake), "--build", str(BUILD)], check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(BUILD))
    import _kx_bench_function

    return _kx_bench_function


def loop_seconds(loop):
    """Seconds of the fastest of REPEATS runs of `loop` (CALLS iterations):
    the least disturbed by the other work on a shared machine."""
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        loop(CALLS)
        best = min(best, (time.perf_counter_ns() - start) * 1e-9)
    return best


def make_loops(f, obj):
    """Per shape: the loop with the call and the same loop without it."""
    x, y = object(), object()

    def positional(n):
        for _ in range(n):
            f(x)

    def both(n):
        for _ in range(n):
            f(x, y)

    def keyword(n):
        for _ in range(n):
            f(x, b=y)

    def method(n):
        for _ in range(n):
            obj.method(x)

    return {"f(a)": positional, "f(a, b)": both, "f(a, b=b)": keyword, "obj.method(a)": method}


def empty(n):
    for _ in range(n):
        pass


def main():
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 61
    cpu = sorted(os.sched_getaffinity(0))[0]
    os.sched_setaffinity(0, {cpu})
    module = build_module()
    declared = make_loops(module.declared, module.Declared())
    native = make_loops(module.native, module.Native())
    for loops in (declared, native):  # warm up
        for loop in loops.values():
            loop(CALLS)

    ratios = {shape: [] for shape in declared}
    per_call = {shape: ([], []) for shape in declared}
    for block in range(blocks):
        for shape in declared:
            order = [(0, declared[shape]), (1, native[shape])]
            if block % 2:
                order.reverse()
            times = [0.0, 0.0]
            for side, loop in order:
                base = loop_seconds(empty)
                times[side] = max(loop_seconds(loop) - base, 1e-12) / CALLS
            ratios[shape].append(times[0] / times[1])
            per_call[shape][0].append(times[0])
            per_call[shape][1].append(times[1])

    print(f"per-call cost, declared function against nanobind's own (pinned to cpu {cpu}, "
          f"{blocks} interleaved blocks of {CALLS} calls)")
    worst = 0.0
    for shape in declared:
        ratio = statistics.median(ratios[shape])
        q = statistics.quantiles(ratios[shape], n=4)
        worst = max(worst, ratio)
        print(f"  {shape:<15} declared {statistics.median(per_call[shape][0]) * 1e9:6.1f} ns  "
              f"nanobind {statistics.median(per_call[shape][1]) * 1e9:6.1f} ns  "
              f"ratio {ratio:.3f} (quartiles {q[0]:.3f}-{q[2]:.3f})")
    print(f"worst ratio {worst:.3f}, goal <= {GOAL}: {'PASS' if worst <= GOAL else 'MISS'}")


if __name__ == "__main__":
    main()
