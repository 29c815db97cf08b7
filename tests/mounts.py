"""Real mounts for the package and store tests: a file system mounted at a
path (tmpfs), a folder bind-mounted elsewhere, and an overlay of a folder. They need root; ``mounts`` (a
fixture) skips a test with the reason where mounting is not allowed, and
undoes every mount it made after the test."""

import os
import subprocess
import tempfile

import pytest


def _mount(*args):
    return subprocess.run(["mount", *args], capture_output=True, text=True)


def mount_reason():
    """Why this process cannot mount, or None."""
    if os.geteuid() != 0:
        return "needs root, to mount file systems"
    probe = tempfile.mkdtemp(prefix="kx-mount-")
    try:
        done = _mount("-t", "tmpfs", "tmpfs", probe)
        if done.returncode != 0:
            return "cannot mount here: " + done.stderr.strip()[:200]
        subprocess.run(["umount", probe], check=True)
        return None
    finally:
        os.rmdir(probe)


def is_mount_point(path):
    """Whether a mount sits at `path` (a bind mount of a folder of the same
    file system included, which os.path.ismount does not see)."""
    target = os.path.realpath(path)
    with open("/proc/self/mountinfo") as info:
        return any(line.split()[4] == target for line in info)


class Mounts:
    def __init__(self):
        self.made = []

    def tmpfs(self, path):
        """A new, empty file system at `path` (created when missing)."""
        os.makedirs(path, exist_ok=True)
        self._run("-t", "tmpfs", "tmpfs", str(path))
        return path

    def bind(self, source, target):
        """The folder `source` seen at `target` too (created when missing)."""
        os.makedirs(target, exist_ok=True)
        self._run("--bind", str(source), str(target))
        return target

    def remount(self, path, mode):
        """The mount at `path` made read-only ("ro") or writable again ("rw")."""
        done = _mount("-o", f"remount,{mode}", str(path))
        assert done.returncode == 0, done.stderr

    def overlay(self, lower, root):
        """An overlay of the folder `lower` (its lower layer, read-only to it)
        at root/"merged", with the default options, its upper layer and work
        folder in `root`; the test is skipped where overlayfs cannot be
        mounted here."""
        merged, upper, work = root / "merged", root / "upper", root / "work"
        for path in (merged, upper, work):
            os.makedirs(path, exist_ok=True)
        done = _mount("-t", "overlay", "overlay", "-o", f"lowerdir={lower},upperdir={upper},workdir={work}", str(merged))
        if done.returncode != 0:
            pytest.skip("cannot mount an overlay here: " + done.stderr.strip()[:200])
        self.made.append(str(merged))
        return merged

    def _run(self, *args):
        done = _mount(*args)
        assert done.returncode == 0, done.stderr
        self.made.append(args[-1])

    def undo(self):
        for path in reversed(self.made):
            subprocess.run(["umount", "-l", path], capture_output=True)


@pytest.fixture
def mounts():
    reason = mount_reason()
    if reason:
        pytest.skip(reason)
    made = Mounts()
    try:
        yield made
    finally:
        made.undo()
