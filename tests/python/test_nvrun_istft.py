"""_nvrun's istft_staged and istft_resident on the stand-in CUDA driver.

In this process (the real NVRTC compiles, images are listed, not executed): the route and launch
geometry of every route from the launch log (kernels, grids, blocks, shared bytes, the fill, the
65535-row chunks), the NOLA check made once per window and hop, the table of malformed calls
with their texts and order (nothing enqueued), empty results, and the calls without a device.
The numbers (against librosa, scipy and _jaxbridge, round trips on every route, deterministic
mode) are checked with the kernels executing, in a process of its own with the stand-in NVRTC:
nvrun_istft_cases.py."""
import ctypes
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from nvrun_support import _nvrun, run_child, standin

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parents[1] / "build"
NVRTC = BUILD / "tests" / "tools" / "nvrtc_standin" / "libwispen_nvrtc_standin.so"
OPT_IN_SHARED = 97


def test_istft_cases_with_the_kernels_executing(tmp_path):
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
         "-c", os.devnull, "-rs", str(HERE / "nvrun_istft_cases.py")],
        capture_output=True, text=True, timeout=900, env=env, cwd=str(HERE))
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]
    assert " passed" in run.stdout, run.stdout[-5000:]
    # Only the Bluestein length may skip, and only while its FFT route is missing.
    for line in run.stdout.splitlines():
        if line.startswith("SKIPPED"):
            assert "Bluestein" in line, line
