"""Shared pytest setup: the built modules are imported from build/python."""
import pathlib
import sys

BUILD_PYTHON = pathlib.Path(__file__).resolve().parents[2] / "build" / "python"
if str(BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(BUILD_PYTHON))
