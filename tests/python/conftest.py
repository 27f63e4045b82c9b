"""Shared pytest setup: the built modules are imported from build/python, and tests marked
optional_package(...) are skipped, with the reason shown, when a package they name is absent."""
import importlib.util
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = ROOT / "build" / "python"
if str(BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(BUILD_PYTHON))


def _requirements_naming(package):
    """The requirements files that pin `package` (how a developer gets it)."""
    found = []
    for path in sorted(ROOT.glob("requirements*.txt")):
        for line in path.read_text().splitlines():
            name = line.split("#")[0].split("==")[0].split(">=")[0].strip()
            if name.lower() == package.lower():
                found.append(path.name)
    return found


def pytest_runtest_setup(item):
    for mark in item.iter_markers("optional_package"):
        if not mark.args:
            raise pytest.UsageError(f"{item.nodeid}: optional_package needs a package name")
        for package in mark.args:
            # Only an absent package skips; one that is installed but fails to import fails.
            if importlib.util.find_spec(package) is None:
                files = _requirements_naming(package)
                where = f" (pinned in {', '.join(files)})" if files else ""
                pytest.skip(f"optional package {package} is not installed{where}")
