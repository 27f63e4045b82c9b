"""What the mel and STFT case modules and their gradients share beyond nvrun_device_rows: the
check that they run in the process their test_nvrun_*.py starts for them (on the stand-in
NVRTC), device blocks with room to spare and copies at an offset into them, and device 0's
opt-in shared memory lowered for a while, which forces the routes that do not take the fused
kernels."""
import contextlib
import ctypes
import os

from nvrun_case_process import NVRTC
from nvrun_support import _nvrun

# The device attribute of the opt-in shared memory per block.
OPT_IN_SHARED = 97
# Bytes every block of device_block has beyond those asked for.
SPARE = 16


def require_standin_nvrtc(runner):
    """Fails the import unless the process runs on the stand-in NVRTC, as `runner` starts it."""
    assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), f"run through {runner}"


def device_block(lib, nbytes):
    """The address of a new device block of `nbytes` bytes and SPARE more."""
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(nbytes + SPARE)) == 0
    return ptr.value


def to_device_at(lib, array, offset=0):
    """The address, `offset` bytes into a new device_block, of a copy of `array`; the block
    starts `offset` bytes before it."""
    ptr = device_block(lib, array.nbytes + offset) + offset
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr), array.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(array.nbytes)) == 0
    return ptr


@contextlib.contextmanager
def opt_in_shared(lib, nbytes, new_epoch=False):
    """Device 0 reports `nbytes` of opt-in shared memory inside the block; with `new_epoch`, the
    shape hints planned before (and inside) are not found."""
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
