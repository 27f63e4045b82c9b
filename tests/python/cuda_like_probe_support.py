"""The test probe _cuda_like_probe (built beside the modules, in build/cuda_like_probe), loaded
over the stand-in CUDA driver of tests/tools/cuda_driver: WISPEN_CUDA_PATH is set before the
probe's first device call. Kernel tests compile through the stand-in NVRTC (which checks every
program with the real one) while they run; `_nvrun` keeps the first NVRTC it loads, so the
variable must not stay set for the modules tested after them."""
import contextlib
import ctypes
import os
import pathlib
import sys

import pytest


def load_probe():
    for entry in sys.path:
        folder = pathlib.Path(entry).parent / "cuda_like_probe"
        if folder.is_dir():
            sys.path.insert(0, str(folder))
            break
    import _cuda_like_probe

    os.environ["WISPEN_CUDA_PATH"] = _cuda_like_probe.standin_path()
    return _cuda_like_probe


@contextlib.contextmanager
def standin_nvrtc(probe):
    """WISPEN_NVRTC_PATH names the stand-in NVRTC (unless already set) inside the block."""
    previous = os.environ.get("WISPEN_NVRTC_PATH")
    os.environ.setdefault("WISPEN_NVRTC_PATH", probe.nvrtc_standin_path())
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop("WISPEN_NVRTC_PATH", None)
        else:
            os.environ["WISPEN_NVRTC_PATH"] = previous


def needs_nvrtc(probe):
    """Skips the calling test when the stand-in or the real NVRTC behind it is missing."""
    try:
        nvrtc = ctypes.CDLL(probe.nvrtc_standin_path())
    except OSError:
        pytest.skip("the stand-in NVRTC is not built")
    major, minor = ctypes.c_int(), ctypes.c_int()
    if nvrtc.nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)) != 0:
        pytest.skip("the real NVRTC (CUDA toolkit) is not installed")
