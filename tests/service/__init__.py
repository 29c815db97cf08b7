"""The local data service of the tests, under the name the test modules and
benchmarks import: the shared ``devservice`` package at the top of the
repository (the end-to-end example runs on it too; it is not installed with
kestrix). See ``devservice.server`` for the route API."""

import pathlib
import sys

_REPOSITORY = str(pathlib.Path(__file__).resolve().parents[2])
if _REPOSITORY not in sys.path:
    sys.path.append(_REPOSITORY)

from devservice.server import *  # noqa: E402,F401,F403
from devservice.server import __all__  # noqa: E402,F401
