"""Child processes for the store's fault tests, forked from one interpreter
that has imported pandas and the store once (the zygote), instead of a new
interpreter per run: starting one and importing pandas and kestrix costs
about a second and a half of CPU, the store operation itself a few
milliseconds.

A child is a real process of its own. It runs one function of a test helper
module (``main(args)`` unless told otherwise), with the stdout and stderr it
is given; its exit code reads as subprocess's (negative: killed by that
signal).

For a traced run the child waits for a go-ahead before it starts: strace
attaches to it (``strace -p PID -f``), and only then the child goes on. strace
counts the calls it injects into from the attach, so the calls a counting run
numbers and the calls a later run acts on are numbered the same way as long
as both go through `traced`. Where strace cannot attach (ptrace not allowed
here), `traced` starts a new interpreter under strace as a command instead;
the numbers count from that process's start then, again in both runs alike.

The zygote serves one test process: it ends when that process closes its
stdin (or dies). Each request is a connection of its own on a unix socket:
the zygote forks a runner for it, the runner forks the child, reports its
pid, waits for it and reports its exit code.
"""

import atexit
import ctypes
import importlib
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import traceback
import warnings
from pathlib import Path

STRACE = "/usr/bin/strace"
TESTS = Path(__file__).resolve().parent
# What every child uses: imported once, in the zygote.
PRELOAD = ["numpy", "pandas", "kestrix.backtest", "store_faults", "store_readers"]
GO = b"g"
PR_SET_PTRACER, PR_SET_PTRACER_ANY = 0x59616D61, -1  # the latter as an unsigned long


# -- the zygote -----------------------------------------------------------------

def _child(request, fds):
    """In the forked child: take the given stdio, wait for the go-ahead, run
    the module's entry function, exit with its code (1 when it raised)."""
    code = 1
    try:
        stdin, stdout, stderr, go = fds
        for fd, target in ((stdin, 0), (stdout, 1), (stderr, 2)):
            os.dup2(fd, target)
        for fd in {stdin, stdout, stderr}:
            if fd > 2:
                os.close(fd)
        os.chdir(request["cwd"])
        # Where Yama lets a process trace only its own descendants, strace
        # (not an ancestor of this child) may attach all the same. Without
        # Yama the call fails and changes nothing.
        ctypes.CDLL(None).prctl(PR_SET_PTRACER, ctypes.c_ulong(PR_SET_PTRACER_ANY), 0, 0, 0)
        if os.read(go, 1) != GO:
            os._exit(75)  # the test went away before it let this child start
        os.close(go)
        sys.argv = [request["module"], *request["args"]]
        getattr(importlib.import_module(request["module"]), request["entry"])(request["args"])
        code = 0
    except SystemExit as stop:
        if stop.code is None or isinstance(stop.code, int):
            code = stop.code or 0
        else:
            print(stop.code, file=sys.stderr)
    except BaseException:
        traceback.print_exc()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            code = code or 1
    os._exit(code)


def _runner(conn):
    """In a fork of the zygote, one per request: fork the child, report its
    pid, then its exit code."""
    message, fds, _, _ = socket.recv_fds(conn, 1 << 16, 4)
    request = json.loads(message)
    pid = os.fork()
    if pid == 0:
        conn.close()
        _child(request, fds)
    for fd in fds:
        os.close(fd)
    conn.sendall(b"%d\n" % pid)
    _, status = os.waitpid(pid, 0)
    conn.sendall(b"%d\n" % os.waitstatus_to_exitcode(status))


def serve(path):
    for name in PRELOAD:
        importlib.import_module(name)
    # pandas loads pyarrow, whose allocator keeps a background thread; the
    # allocator takes its own locks around a fork, so forking is safe here.
    # (OpenBLAS's idle threads are not started: OPENBLAS_NUM_THREADS=1.)
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    # Each runner waits for its own child; the zygote waits for the runners,
    # so that their CPU time counts in the test process's own accounting.
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [], 1.0)
        _reap(os.WNOHANG)
        if sys.stdin in ready:
            _reap(0)
            return  # the test process closed the pipe or ended
        if listener in ready:
            conn, _ = listener.accept()
            if os.fork() == 0:
                listener.close()
                try:
                    _runner(conn)
                finally:
                    os._exit(0)
            conn.close()


def _reap(options):
    """Wait for the runners that have ended (options=0: for all of them)."""
    try:
        while os.waitpid(-1, options)[0]:
            pass
    except ChildProcessError:
        pass


# -- the test process -----------------------------------------------------------

class Child:
    """A forked child: `pid`, `stdout` and `stderr` (binary files, where a
    pipe was asked for), `go()` for a held one, `wait()` for its exit code."""

    def __init__(self, conn, pid, go, stdout, stderr):
        self.conn, self.pid, self._go = conn, pid, go
        self.stdout, self.stderr = stdout, stderr
        self.returncode = None
        self._reply = conn.makefile("rb")

    def go(self):
        os.write(self._go, GO)
        os.close(self._go)
        self._go = None

    def wait(self, timeout=None):
        if self.returncode is None:
            self.conn.settimeout(timeout)
            try:
                line = self._reply.readline()
            except TimeoutError:
                self.kill()
                raise subprocess.TimeoutExpired(f"forked child {self.pid}", timeout) from None
            if not line:
                raise RuntimeError(f"the zygote lost child {self.pid}")
            self.returncode = int(line)
            self._close()
        return self.returncode

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _close(self):
        if self._go is not None:
            os.close(self._go)
            self._go = None
        self._reply.close()
        self.conn.close()

    def communicate(self, timeout=None):
        """What the child wrote to its stdout and stderr pipes, at its end."""
        out = self.stdout.read() if self.stdout else None
        err = self.stderr.read() if self.stderr else None
        self.wait(timeout)
        return out, err


class Zygote:
    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="kx-zygote-")
        self.path = os.path.join(self._dir, "socket")
        env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1", "OPENBLAS_NUM_THREADS": "1",
               "PYTHONPATH": os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")])}
        self.process = subprocess.Popen([sys.executable, __file__, self.path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        if self.process.stdout.readline() != b"ready\n":
            raise RuntimeError(f"the zygote did not start (exit code {self.process.wait()})")

    def fork(self, module, args, *, entry="main", hold=False, cwd=None, stdout=None, stderr=None):
        """A child running `module`.`entry`(`args`) in `cwd`, its stdin the null
        device. stdout/stderr: None (the null device), subprocess.PIPE (a
        binary file on the Child) or a file descriptor to write to. A held
        child waits for go()."""
        given, own, ends = [], [], {}
        for name, how in (("stdin", None), ("stdout", stdout), ("stderr", stderr)):
            if how is None or how == subprocess.DEVNULL:
                fd = os.open(os.devnull, os.O_RDONLY if name == "stdin" else os.O_WRONLY)
                own.append(fd)
            elif how == subprocess.PIPE:
                read, fd = os.pipe()
                own.append(fd)
                ends[name] = os.fdopen(read, "rb")
            else:
                fd = how
            given.append(fd)
        go_read, go_write = os.pipe()
        own.append(go_read)
        given.append(go_read)
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(self.path)
            request = {"module": module, "entry": entry, "args": [str(a) for a in args],
                       "cwd": str(cwd or os.getcwd())}
            socket.send_fds(conn, [json.dumps(request).encode()], given)
        finally:
            for fd in own:
                os.close(fd)
        reply = b""
        while not reply.endswith(b"\n"):
            part = conn.recv(1)
            if not part:
                raise RuntimeError("the zygote did not fork a child")
            reply += part
        child = Child(conn, int(reply), go_write, ends.get("stdout"), ends.get("stderr"))
        if not hold:
            child.go()
        return child

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        try:
            os.unlink(self.path)
        finally:
            os.rmdir(self._dir)


_made = {}
_made_lock = threading.RLock()


def _once(make):
    """make()'s result, made once per process (threads wait for the first)."""
    with _made_lock:
        if make not in _made:
            _made[make] = make()
        return _made[make]


def _start():
    started = Zygote()
    atexit.register(started.close)
    return started


def zygote():
    """This process's zygote, started on first use."""
    return _once(_start)


def fork(module, args, **how):
    return zygote().fork(module, args, **how)


# -- traced runs ----------------------------------------------------------------

class Traced:
    """A child under strace. `stderr`: the child's stderr (with strace's own
    messages where strace started the child), a binary file or None."""

    def __init__(self, child, tracer):
        self.child, self.tracer = child, tracer
        self.stderr = child.stderr if child is not None else tracer.stderr
        self.returncode = None

    def wait(self, timeout=None):
        """The child's exit code, once strace has ended too (its output file
        is complete then)."""
        if self.returncode is None:
            if self.child is None:
                self.returncode = self.tracer.wait(timeout)
            else:
                code = self.child.wait(timeout)
                self.tracer.wait(timeout)
                self.returncode = code
        return self.returncode

    def messages(self):
        """What the child (and strace) wrote to stderr, after the end."""
        text = self.stderr.read() if self.stderr else b""
        if self.child is not None:
            text += self.tracer.stderr.read()
        return text.decode(errors="replace")


def attach_reason():
    """Why strace cannot attach to a forked child here, or None."""
    try:
        run = _attached("zygote", ["probe"], ["-o", "/dev/null", "-e", "inject=getppid:error=EPERM:when=1"], None,
                        subprocess.PIPE)
    except RuntimeError as error:
        return str(error)[:200]
    if run.wait(timeout=60) != 0:
        return "an injected error did not reach the attached child: " + run.messages()[-200:]
    return None


def attaches():
    """Whether traced runs attach to forked children here."""
    return attach_reason() is None


def attach_problem():
    """attach_reason(), found once in this process."""
    return _once(attach_reason)


def _attached(module, args, strace_args, cwd, stderr):
    child = fork(module, args, hold=True, cwd=cwd, stderr=stderr)
    tracer = subprocess.Popen([STRACE, "-p", str(child.pid), "-f", *strace_args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = b""
    # strace reports the attach once the child is stopped under it: every
    # call the child makes from then on is traced.
    for line in iter(tracer.stderr.readline, b""):
        said += line
        if b"attached" in line:
            child.go()
            return Traced(child, tracer)
    child.kill()
    child.wait(timeout=30)
    tracer.wait()
    raise RuntimeError("strace cannot attach: " + said.decode(errors="replace").strip())


def traced(module, args, *strace_args, cwd=None, stderr=subprocess.PIPE):
    """`module`.main(`args`) in a child under strace with `strace_args`,
    started; wait() on the result."""
    if attach_problem() is None:
        return _attached(module, args, strace_args, cwd, stderr)
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    tracer = subprocess.Popen([STRACE, "-f", "--seccomp-bpf", *strace_args, sys.executable, str(TESTS / "zygote.py"),
                               "--run", module, *map(str, args)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=stderr, env=env, cwd=cwd)
    return Traced(None, tracer)


def run_traced(module, args, *strace_args, cwd=None, timeout=120):
    """`traced`, waited for: a CompletedProcess with the child's exit code and
    stderr (bytes)."""
    run = traced(module, args, *strace_args, cwd=cwd)
    try:
        code = run.wait(timeout)
    finally:
        text = run.messages()
    return subprocess.CompletedProcess([module, *args], code, None, text.encode())


def main(args):
    """The attach probe's child: the injected error must reach it (getppid
    cannot fail otherwise)."""
    sys.exit(0 if os.getppid() == -1 else 1)


if __name__ == "__main__":
    if sys.argv[1] == "--run":
        # A traced run where strace starts the interpreter itself.
        importlib.import_module(sys.argv[2]).main(sys.argv[3:])
    else:
        serve(sys.argv[1])
