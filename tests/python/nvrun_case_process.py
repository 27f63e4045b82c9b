"""Runs a module of _nvrun cases in a fresh interpreter with the stand-in NVRTC, which validates
every program with the real NVRTC and emits images that the stand-in driver runs on the CPU, and
with a fresh kernel cache directory. The cases need a process of their own: the NVRTC a process
loads first stays loaded, and the other _nvrun tests of a session need the real one."""
import ctypes
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parents[1] / "build"
NVRTC = BUILD / "tests" / "tools" / "nvrtc_standin" / "libwispen_nvrtc_standin.so"


def run_cases_with_standin_nvrtc(cases_file, tmp_path):
    """Runs tests/python/`cases_file` under pytest in a child interpreter; every case must pass
    and none may be skipped."""
    if not NVRTC.exists():
        pytest.skip("the stand-in NVRTC is not built")
    nvrtc = ctypes.CDLL(str(NVRTC))
    major, minor = ctypes.c_int(), ctypes.c_int()
    if nvrtc.nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)) != 0:
        pytest.skip("the real NVRTC (CUDA toolkit) is not installed")
    env = dict(os.environ, WISPEN_NVRTC_PATH=str(NVRTC), WISPEN_CACHE_DIR=str(tmp_path / "cache"),
               PYTHONPATH=os.pathsep.join([str(BUILD / "python"), str(HERE)]))
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(HERE),
         "-c", os.devnull, str(HERE / cases_file)],
        capture_output=True, text=True, timeout=900, env=env, cwd=str(HERE))
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]
    assert " passed" in run.stdout, run.stdout[-5000:]
    assert "skipped" not in run.stdout and " failed" not in run.stdout, run.stdout[-5000:]
