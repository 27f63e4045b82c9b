"""_nvrun's rfft and irfft on the half-length route (long even rows through a complex FFT of
n/2 points), kernels compiled by the real NVRTC behind the stand-in NVRTC and executed on the
CPU: the cases of nvrun_half_length_cases.py, run in a fresh interpreter with a fresh kernel
cache directory (the NVRTC a process loads first stays loaded, and the other _nvrun tests of
this session need the real one)."""
import ctypes
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parents[1] / "build"
NVRTC = BUILD / "tests" / "tools" / "nvrtc_standin" / "libwispen_nvrtc_standin.so"


def test_half_length_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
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
         "-c", os.devnull, str(HERE / "nvrun_half_length_cases.py")],
        capture_output=True, text=True, timeout=900, env=env, cwd=str(HERE))
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]
    assert " passed" in run.stdout and "skipped" not in run.stdout, run.stdout[-5000:]
