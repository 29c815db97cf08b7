"""The lowest versions that pyproject.toml allows: pip constraints, and a check of an environment.

    python tools/lowest_versions.py constraints   # "name==bound" lines for `pip install -c`
    python tools/lowest_versions.py check         # fails unless every bound is the installed version

The bounds are those of the build requirements, the runtime dependencies and
the test extra. Each of them must have exactly one ">=" lower bound: that is
the version a user may get, so it is the version CI tests (tools/setup.sh with
KX_LOWEST=1). `constraints` runs in a bare environment, before anything is
installed, so it reads the requirements with the standard library alone;
`check` reads them again with `packaging`, independently, and compares each
bound with what is installed, so that a pinning that stopped working fails
instead of testing newer versions in silence.
"""

from __future__ import annotations

import re
import sys
import tomllib
from importlib import metadata
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"
_NAME = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(\[[^\]]*\])?(.*)")


def requirements(pyproject: Path = PYPROJECT) -> list[str]:
    data = tomllib.loads(pyproject.read_text(encoding="utf-8"))
    return [*data["build-system"]["requires"], *data["project"]["dependencies"],
            *data["project"]["optional-dependencies"]["test"]]


def _canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def lower_bounds(reqs: list[str]) -> dict[str, str]:
    """Distribution name (canonical form) to its ">=" bound, one entry per distribution."""
    bounds: dict[str, str] = {}
    for req in reqs:
        match = _NAME.fullmatch(req)
        if match is None:
            raise ValueError(f"{req!r}: not a requirement of the form name>=version")
        clauses = [c.strip() for c in match[3].split(";")[0].split(",")]
        lows = [c[2:].strip() for c in clauses if c.startswith(">=")]
        if len(lows) != 1:
            raise ValueError(f"{req!r}: every requirement needs exactly one '>=' lower bound")
        name = _canonical(match[1])
        if bounds.setdefault(name, lows[0]) != lows[0]:
            raise ValueError(f"{name}: two lower bounds, {bounds[name]} and {lows[0]}")
    return bounds


def mismatches(reqs: list[str]) -> list[str]:
    """The requirements whose lower bound is not the installed version, one line each."""
    from packaging.requirements import Requirement
    from packaging.version import Version

    found = []
    for req in reqs:
        parsed = Requirement(req)
        lows = [s.version for s in parsed.specifier if s.operator == ">="]
        try:
            installed = metadata.version(parsed.name)
        except metadata.PackageNotFoundError:
            found.append(f"{parsed.name}: not installed, lower bound {lows}")
            continue
        if len(lows) != 1 or Version(installed) != Version(lows[0]):
            found.append(f"{parsed.name}: {installed} installed, lower bound {lows}")
    return found


def main(argv: list[str]) -> int:
    if argv == ["constraints"]:
        print("\n".join(f"{name}=={bound}" for name, bound in lower_bounds(requirements()).items()))
        return 0
    if argv == ["check"]:
        wrong = mismatches(requirements())
        for line in wrong:
            print(f"not at the lowest declared version: {line}", file=sys.stderr)
        if not wrong:
            print(f"every dependency at its lowest declared version ({len(requirements())} requirements)")
        return 1 if wrong else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
