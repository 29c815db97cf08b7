"""The file-system calls of a traced run, replayed as a power loss would leave
them.

The model is the strict one: a file's data (writes, truncations,
allocations, changes through a shared map) is durable only after an fsync of
that file; a name change (a create, mkdir, rename, exchange or unlink) only
after an fsync of its directory; nothing else is ordered. At every point of
the run, the states a power loss may leave are the durable calls alone, those
plus one of the pending calls or any two of the pending removals (in their
order), a sample of the other pairs, and those plus one pending write torn:
its first half, zeros in its place (the length reached the disk, the data
did not), or its first half followed by such zeros.

Files are inodes and directories map names to inodes, so a rename that
persists carries the inode it moved even when the creation of its source name
did not persist.
"""

import collections
import hashlib
import os
import random
import re

TRACED = ["openat", "open", "creat", "mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat",
          "rmdir", "write", "pwrite64", "ftruncate", "fallocate", "fsync", "fdatasync", "mmap", "munmap", "close",
          "linkat", "lseek"]
# For a child traced with -f (zygote.traced adds it).
STRACE_ARGS = ["-y", "-xx", "-s", str(16 << 20), "-e", "trace=" + ",".join(TRACED)]

HEX = re.compile(rb"\\x([0-9a-f]{2})")
LINE = re.compile(r"^(?:\[pid +)?(\d+)\]? +(.*)$")


def unhex(text):
    return HEX.sub(lambda m: bytes([int(m.group(1), 16)]), text.encode()).decode("utf-8", "surrogateescape")


def split_args(text):
    """Top-level arguments of a call: strings and <path> notes kept whole."""
    args, depth, current, quoted = [], 0, "", False
    for ch in text:
        if quoted:
            current += ch
            quoted = ch != '"'
            continue
        if ch == '"':
            quoted = True
        elif ch in "<[{(":
            depth += 1
        elif ch in ">]})":
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        args.append(current.strip())
    return args


def string_arg(arg):
    return unhex(arg[1:-1])


def fd_arg(arg):
    """(fd number or None for AT_FDCWD, path) of an argument like 3</a/b>."""
    number, _, path = arg.partition("<")
    fd = None if number.startswith("AT_FDCWD") else int(number)
    return fd, unhex(path[:-1]) if path else None


def calls(trace_text, start_marker):
    """(name, args, result) of every completed call after the one that writes
    `start_marker`, in the order they completed."""
    pending, out, started = {}, [], False
    marker = "".join(f"\\x{b:02x}" for b in start_marker)
    for raw in trace_text.splitlines():
        match = LINE.match(raw)
        if not match:
            continue
        pid, body = match.groups()
        if body.endswith("<unfinished ...>"):
            pending[pid] = body[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)$", body)
        if resumed:
            body = pending.pop(pid, "") + resumed.group(1)
        call = re.match(r"^(\w+)\((.*)\) += (.*)$", body)
        if not call:
            continue
        name, args, result = call.groups()
        if not started:
            started = name == "write" and marker in args
            continue
        if result.startswith("-1") or result.startswith("?"):
            continue
        out.append((name, split_args(args), result))
    return out


# How a pending write may reach the disk in part.
TORN = {
    "half": lambda data: data[: len(data) // 2],
    "zeros": lambda data: bytes(len(data)),
    "half, then zeros": lambda data: data[: len(data) // 2].ljust(len(data), b"\0"),
}


# A tree a power loss may leave: `where` says how; `removals` marks a pair
# of pending removals, `torn` names the file of a torn write.
State = collections.namedtuple("State", "tree where removals torn")


class Model:
    """Inodes and directories of the tree under `root`, and the recorded
    operations on them."""

    def __init__(self, root, cwd):
        self.root = os.path.abspath(root)
        self.cwd = cwd
        self.files = {}  # inode -> bytes at the start
        self.dirs = {}  # inode -> {name: inode} at the start
        self.next = 0
        self.names = {}  # inode -> the last name it was given
        self.root_ino = self._load(self.root)
        self.live = {ino: dict(entries) for ino, entries in self.dirs.items()}  # as the run goes
        self.ops = []
        self.fds = {}
        self.offsets = {}  # fd -> where its next plain write() lands, where known
        self.maps = {}
        self.kind = {ino: "d" for ino in self.dirs} | {ino: "f" for ino in self.files}

    def _new(self):
        self.next += 1
        return self.next

    def _load(self, path):
        ino = self._new()
        self.names[ino] = os.path.basename(path)
        if os.path.isdir(path):
            self.dirs[ino] = {name: self._load(os.path.join(path, name)) for name in sorted(os.listdir(path))}
        else:
            with open(path, "rb") as f:
                self.files[ino] = f.read()
        return ino

    # ------------------------------------------------------------ the run

    def _parent(self, path):
        """(directory inode, name) of an absolute path under the root."""
        path = os.path.normpath(path)
        if not path.startswith(self.root + os.sep):
            return None, None
        parts = path[len(self.root) + 1:].split(os.sep)
        ino = self.root_ino
        for part in parts[:-1]:
            ino = self.live.get(ino, {}).get(part)
            if ino is None:
                return None, None
        return ino, parts[-1]

    def _lookup(self, path):
        if os.path.normpath(path) == self.root:
            return self.root_ino
        d, name = self._parent(path)
        return None if d is None else self.live[d].get(name)

    def _path(self, dirfd_arg, name):
        if name.startswith("/"):
            return name
        _, base = fd_arg(dirfd_arg) if dirfd_arg else (None, None)
        return os.path.join(base or self.cwd, name)

    def _fd_inode(self, arg):
        fd, path = fd_arg(arg)
        if fd in self.fds:
            return self.fds[fd]
        return self._lookup(path) if path else None

    def feed(self, name, args, result):
        live = self.live
        if name in ("openat", "open", "creat"):
            if name == "openat":
                dirfd, path_arg, flags = args[0], args[1], args[2]
            else:
                dirfd, path_arg, flags = None, args[0], args[1] if name == "open" else "O_CREAT|O_TRUNC"
            path = self._path(dirfd, string_arg(path_arg))
            fd = int(result.split("<")[0])
            ino = self._lookup(path)
            if ino is None and "O_CREAT" in flags:
                d, base = self._parent(path)
                if d is None:
                    return
                ino = self._new()
                self.files[ino] = b""
                self.kind[ino] = "f"
                self.names[ino] = base
                live[d][base] = ino
                self.ops.append(("link", d, base, ino))
            elif ino is not None and "O_TRUNC" in flags and self.kind[ino] == "f":
                self.ops.append(("truncate", ino, 0))
            if ino is not None:
                self.fds[fd] = ino
                self.offsets[fd] = None if "O_APPEND" in flags else 0
        elif name == "close":
            self.fds.pop(fd_arg(args[0])[0], None)
            self.offsets.pop(fd_arg(args[0])[0], None)
        elif name == "lseek":
            self.offsets[fd_arg(args[0])[0]] = int(result.split()[0])
        elif name == "linkat":
            # Another name for the same file.
            ino = self._lookup(self._path(args[0], string_arg(args[1])))
            d, base = self._parent(self._path(args[2], string_arg(args[3])))
            if ino is None or d is None:
                return
            live[d][base] = ino
            self.ops.append(("link", d, base, ino))
        elif name in ("mkdir", "mkdirat"):
            path = self._path(args[0] if name == "mkdirat" else None, string_arg(args[-2]))
            d, base = self._parent(path)
            if d is None:
                return
            ino = self._new()
            self.dirs[ino] = {}
            live[ino] = {}
            self.kind[ino] = "d"
            self.names[ino] = base
            live[d][base] = ino
            self.ops.append(("link", d, base, ino))
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                src, dst = self._path(None, string_arg(args[0])), self._path(None, string_arg(args[1]))
            else:
                src, dst = self._path(args[0], string_arg(args[1])), self._path(args[2], string_arg(args[3]))
            (sd, sn), (dd, dn) = self._parent(src), self._parent(dst)
            if sd is None or dd is None:
                return
            a, b = live[sd].get(sn), live[dd].get(dn)
            if a is None:
                return
            if name == "renameat2" and "RENAME_EXCHANGE" in args[4]:
                live[sd][sn], live[dd][dn] = b, a
                self.ops.append(("exchange", sd, sn, a, dd, dn, b))
            else:
                live[dd][dn] = a
                del live[sd][sn]
                self.ops.append(("rename", sd, sn, dd, dn, a))
        elif name in ("unlink", "unlinkat", "rmdir"):
            path = self._path(args[0] if name == "unlinkat" else None, string_arg(args[1] if name == "unlinkat" else args[0]))
            d, base = self._parent(path)
            if d is None or base not in live[d]:
                return
            ino = live[d].pop(base)
            self.ops.append(("unlink", d, base, ino))
        elif name in ("write", "pwrite64"):
            ino = self._fd_inode(args[0])
            if ino is None or self.kind.get(ino) != "f":
                return
            data = string_arg(args[1]).encode("utf-8", "surrogateescape")[: int(result)]
            if name == "write":
                fd = fd_arg(args[0])[0]
                offset = self.offsets.get(fd)
                if offset is None:
                    raise AssertionError("plain write() to a file at an offset that was not traced")
                self.offsets[fd] = offset + len(data)
            else:
                offset = int(args[3])
            self.ops.append(("write", ino, offset, data))
        elif name == "ftruncate":
            ino = self._fd_inode(args[0])
            if ino is not None:
                self.ops.append(("truncate", ino, int(args[1])))
        elif name == "fallocate":
            ino = self._fd_inode(args[0])
            if ino is not None:
                self.ops.append(("allocate", ino, int(args[2]) + int(args[3])))
        elif name in ("fsync", "fdatasync"):
            ino = self._fd_inode(args[0])
            if ino is not None:
                self.ops.append(("sync", ino))
        elif name == "mmap":
            if "PROT_WRITE" in args[2] and "MAP_SHARED" in args[3]:
                ino = self._fd_inode(args[4])
                if ino is not None:
                    self.maps[result] = ino
        elif name == "munmap":
            ino = self.maps.pop(args[0], None)
            if ino is not None:
                # What the map wrote is what the file holds at the end.
                self.ops.append(("mapped", ino))

    def finish(self):
        """Read what the files written through maps hold at the end."""
        self.mapped = {}
        paths = {}

        def walk(ino, path):
            for name, child in self.live[ino].items():
                if self.kind[child] == "d":
                    walk(child, os.path.join(path, name))
                else:
                    paths[child] = os.path.join(path, name)

        walk(self.root_ino, self.root)
        for op in self.ops:
            if op[0] == "mapped":
                with open(paths[op[1]], "rb") as f:
                    self.mapped[op[1]] = f.read()

    # ----------------------------------------------------- crash states

    def _durable_at(self):
        """For each op, the index of the fsync that makes it durable."""
        syncs = {}
        for i, op in enumerate(self.ops):
            if op[0] == "sync":
                syncs.setdefault(op[1], []).append(i)
        out = []
        for i, op in enumerate(self.ops):
            if op[0] == "sync":
                out.append(i)
                continue
            if op[0] in ("link", "unlink"):
                needs = {op[1]}
            elif op[0] == "rename":
                needs = {op[1], op[3]}
            elif op[0] == "exchange":
                needs = {op[1], op[4]}
            else:
                needs = {op[1]}
            at = -1
            for need in needs:
                j = next((j for j in syncs.get(need, []) if j > i), None)
                at = max(at, j if j is not None else len(self.ops) + 1)
            out.append(at)
        return out

    def apply(self, chosen, torn=None, how="half"):
        """The tree after the ops at the indexes `chosen` (ascending), the
        write at `torn` torn as `how` says (TORN); as nested dicts of bytes."""
        files = dict(self.files)
        dirs = {ino: dict(entries) for ino, entries in self.dirs.items()}
        for i in chosen:
            op = self.ops[i]
            kind = op[0]
            if kind == "link":
                dirs[op[1]][op[2]] = op[3]
            elif kind == "rename":
                dirs[op[3]][op[4]] = op[5]
                if dirs[op[1]].get(op[2]) == op[5] and (op[1], op[2]) != (op[3], op[4]):
                    del dirs[op[1]][op[2]]
            elif kind == "exchange":
                dirs[op[1]][op[2]], dirs[op[4]][op[5]] = op[6], op[3]
            elif kind == "unlink":
                if dirs[op[1]].get(op[2]) == op[3]:
                    del dirs[op[1]][op[2]]
            elif kind == "write":
                data = op[3] if i != torn else TORN[how](op[3])
                old = files[op[1]]
                end = op[2] + len(data)
                buf = bytearray(old.ljust(end, b"\0"))
                buf[op[2]:end] = data
                files[op[1]] = bytes(buf)
            elif kind == "truncate":
                files[op[1]] = files[op[1]][: op[2]].ljust(op[2], b"\0")
            elif kind == "allocate":
                files[op[1]] = files[op[1]].ljust(op[2], b"\0")
            elif kind == "mapped":
                files[op[1]] = self.mapped[op[1]]

        def tree(ino):
            return {name: tree(child) if self.kind[child] == "d" else files.get(child, b"")
                    for name, child in sorted(dirs.get(ino, {}).items()) if child is not None}

        return tree(self.root_ino)

    def states(self, pairs_per_point=4, seed=0, until=None, tear=True, removal_pairs=True):
        """Every distinct State a power loss may leave (before op `until`
        only, when given; without torn writes when `tear` is false, and with
        pairs of removals only sampled like the others when `removal_pairs`
        is false)."""
        durable_at = self._durable_at()
        seen = {}
        rng = random.Random(seed)
        for k in range(len(self.ops) + 1 if until is None else until + 1):
            base = [i for i in range(k) if durable_at[i] < k and self.ops[i][0] != "sync"]
            pending = [i for i in range(k) if durable_at[i] >= k and self.ops[i][0] != "sync"]
            choices = [((), None, None)] + [((p,), None, None) for p in pending]
            # Every pair of removals (the backups, journal and record a change
            # leaves behind it go in either order), a sample of the others.
            pairs = [(p, q) for n, p in enumerate(pending) for q in pending[n + 1:]]
            removals = {pair for pair in pairs if removal_pairs and all(self.ops[i][0] == "unlink" for i in pair)}
            others = [pair for pair in pairs if pair not in removals]
            choices += [(pair, None, None) for pair in sorted(removals)]
            choices += [(pair, None, None) for pair in rng.sample(others, min(pairs_per_point, len(others)))]
            # A torn write with its file's pending create: fsyncs of a new
            # file and of its directory may finish in either order.
            for p in pending:
                op = self.ops[p]
                if op[0] != "write" or not tear:
                    continue
                made = tuple(i for i in pending if i < p and self.ops[i][0] == "link" and self.ops[i][3] == op[1])
                choices += [(made + (p,), p, how) for how in TORN if TORN[how](op[3]) != op[3]]
            for extra, torn, how in choices:
                t = self.apply(sorted(base + list(extra)), torn, how)
                key = hashlib.sha256(repr(t).encode()).hexdigest()
                if key not in seen:
                    what = [self.describe(i) for i in extra]
                    seen[key] = State(t, f"after op {k}, pending applied: {what}" + (f" (torn: {how})" if how else ""),
                                      extra in removals,
                                      None if torn is None else self.names.get(self.ops[torn][1]))
        return list(seen.values())

    def first_written(self, suffix):
        """The index of the first op that creates or writes a file whose name
        ends in `suffix` (the number of ops when none does)."""
        return next((i for i, op in enumerate(self.ops) if (op[0] == "link" and op[2].endswith(suffix)) or
                     (op[0] == "write" and self.names.get(op[1], "").endswith(suffix))), len(self.ops))

    def describe(self, i):
        op = self.ops[i]
        named = (self.names.get(op[1], ""),) if op[0] in ("write", "truncate", "allocate", "mapped") else ()
        return (op[0],) + named + tuple(x for x in op[1:] if isinstance(x, str))


def materialize(tree, path):
    os.makedirs(path, exist_ok=True)
    for name, value in tree.items():
        target = os.path.join(path, name)
        if isinstance(value, dict):
            materialize(value, target)
        else:
            with open(target, "wb") as f:
                f.write(value)
