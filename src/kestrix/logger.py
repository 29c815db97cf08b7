"""The package logger. Like any library, kestrix only emits records; the
application decides format and destination (a NullHandler keeps it quiet)."""

import logging

logger = logging.getLogger("kestrix")
logger.addHandler(logging.NullHandler())

__all__ = ["logger"]
