"""What the _nvrun case modules run under the stand-in NVRTC share: the check that they run in
the process their test_nvrun_*.py starts for them, device blocks and copies on the stand-in
driver, its launch records, and device 0's opt-in shared memory lowered for a while (which
forces the routes that do not take the fused kernels)."""
import contextlib
import ctypes
import os

import numpy as np

from nvrun_case_process import NVRTC
from nvrun_support import _nvrun

# The device attribute of the opt-in shared memory per block.
OPT_IN_SHARED = 97


def require_standin_nvrtc(runner):
    """Fails the import unless the process runs on the stand-in NVRTC, as `runner` starts it."""
    assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), f"run through {runner}"


def device_block(lib, nbytes):
    """The address of a new device block of `nbytes` bytes."""
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(nbytes)) == 0
    return ptr.value


def to_device(lib, array, block_bytes=None, offset=0):
    """The address, `offset` bytes into a new block of `block_bytes` (by default just the
    array's, at least one), of a copy of `array`."""
    if block_bytes is None:
        block_bytes = max(array.nbytes + offset, 1)
    ptr = device_block(lib, block_bytes) + offset
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr), array.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(array.nbytes)) == 0
    return ptr


def from_device(lib, ptr, shape, dtype):
    """The `shape` array of `dtype` at `ptr`, once the device's work is done."""
    out = np.empty(shape, dtype)
    assert lib.cuCtxSynchronize() == 0
    assert lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                               ctypes.c_size_t(out.nbytes)) == 0
    return out


class Launch(ctypes.Structure):
    """StandinLaunch of standin_control.h."""
    _fields_ = [("kernel", ctypes.c_char * 128), ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                ("stream", ctypes.c_void_p), ("device", ctypes.c_int),
                ("from_graph", ctypes.c_int)]


def launch_records(lib):
    """The launch records since the log was last cleared, in order."""
    out = []
    for i in range(lib.cuda_standin_launch_count()):
        rec = Launch()
        assert lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec)) == 0
        out.append(rec)
    return out


def logged_launches(lib):
    """(kernel, grid x, grid y, threads, shared bytes) of every launch since the log was last
    cleared."""
    return [(r.kernel.decode(), r.grid[0], r.grid[1], r.block[0], r.shared_bytes)
            for r in launch_records(lib)]


@contextlib.contextmanager
def opt_in_shared(lib, nbytes, new_epoch=False):
    """Device 0 reports `nbytes` of opt-in shared memory inside the block; with `new_epoch`, the
    shape hints planned before (and after) are not found."""
    before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, nbytes)
    if new_epoch:
        _nvrun.shape_hint_clear()
    try:
        yield lib
    finally:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, before)
        if new_epoch:
            _nvrun.shape_hint_clear()
