"""Shared set-up of the _nvrun tests: the module over the stand-in CUDA driver of
tests/tools/cuda_driver (WISPEN_CUDA_PATH, set before the first device call), the driver's test
controls through ctypes (the same loaded library, so they act on the module's devices), the
test probe _nvrun_probe and fresh child interpreters for the scenarios that need a process of
their own (no driver, a device table of their own)."""
import ctypes
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"
STANDIN = BUILD / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"
PROBE_DIR = BUILD / "nvrun_probe"

os.environ["WISPEN_CUDA_PATH"] = str(STANDIN)

import _nvrun  # noqa: E402  (after the driver path is set)

if str(PROBE_DIR) not in sys.path:
    sys.path.insert(0, str(PROBE_DIR))
import _nvrun_probe  # noqa: E402


def standin():
    """The stand-in driver's controls (standin_control.h)."""
    lib = ctypes.CDLL(str(STANDIN))
    lib.cuda_standin_calls.argtypes = [ctypes.c_char_p]
    lib.cuda_standin_calls.restype = ctypes.c_long
    lib.cuda_standin_live_host_blocks.restype = ctypes.c_size_t
    lib.cuda_standin_set_attribute.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    return lib


# The driver calls that enqueue work on a stream; a refused call makes none of them.
ENQUEUE_CALLS = (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemcpy2DAsync_v2")


def assert_refused_enqueuing_nothing(make, kind, message):
    """`make()` raises exactly `kind` with a text starting with `message`, and no kernel, fill
    or 2-D copy reached the driver."""
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    with pytest.raises(kind) as caught:
        make()
    assert caught.type is kind
    assert str(caught.value).startswith(message), str(caught.value)
    for call in ENQUEUE_CALLS:
        assert lib.cuda_standin_calls(call) == 0, call


def run_child(body, **env):
    """Runs `body` in a fresh interpreter with the built modules on its path and `env` added
    (a value of None removes the variable); returns its standard output."""
    child_env = dict(os.environ)
    for key, value in env.items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value
    prologue = (
        "import os, sys\n"
        f"sys.path.insert(0, {str(BUILD / 'python')!r})\n"
        f"sys.path.insert(0, {str(PROBE_DIR)!r})\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=120,
        env=child_env,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout
