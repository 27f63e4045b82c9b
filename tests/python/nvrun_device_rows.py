"""Device rows for the resident _nvrun calls in the stand-in processes: blocks allocated,
filled and read back through the stand-in driver's own entry points, and the launch records."""
import ctypes

import numpy as np


class Launch(ctypes.Structure):
    _fields_ = [("kernel", ctypes.c_char * 128), ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                ("stream", ctypes.c_void_p), ("device", ctypes.c_int),
                ("from_graph", ctypes.c_int)]


def launch_records(lib):
    """The stand-in's record of every launch since the log was cleared."""
    out = []
    for i in range(lib.cuda_standin_launch_count()):
        rec = Launch()
        assert lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec)) == 0
        out.append(rec)
    return out


def launches(lib):
    """(kernel, grid x, grid y, block x, shared bytes) of every launch since the log was cleared."""
    return [(rec.kernel.decode(), rec.grid[0], rec.grid[1], rec.block[0], rec.shared_bytes)
            for rec in launch_records(lib)]


def to_device(lib, array):
    """A new device block (at least 16 bytes) holding `array`; the caller frees it."""
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(array.nbytes, 16))) == 0
    assert lib.cuMemcpyHtoD_v2(ptr, array.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(array.nbytes)) == 0
    return ptr.value


def from_device(lib, ptr, shape, dtype):
    """The block at `ptr` as a new array, once the device has finished its work."""
    out = np.empty(shape, dtype)
    assert lib.cuCtxSynchronize() == 0
    assert lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                               ctypes.c_size_t(out.nbytes)) == 0
    return out


class Blocks:
    """Device blocks taken in a test and freed at its end."""

    def __init__(self, lib):
        self.lib, self.taken = lib, []
        # Device 0's primary context current on this thread, as the module's calls leave it.
        ctx = ctypes.c_void_p()
        assert lib.cuInit(0) == 0
        dev = ctypes.c_int()
        assert lib.cuDeviceGet(ctypes.byref(dev), 0) == 0
        assert lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev) == 0
        assert lib.cuCtxSetCurrent(ctx) == 0

    def empty(self, nbytes):
        ptr = ctypes.c_uint64()
        assert self.lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 1))) == 0
        self.taken.append(ptr.value)
        return ptr.value

    def put(self, array):
        array = np.ascontiguousarray(array)
        ptr = self.empty(array.nbytes)
        assert self.lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr), array.ctypes.data_as(ctypes.c_void_p),
                                        ctypes.c_size_t(array.nbytes)) == 0
        return ptr

    def get(self, ptr, shape, dtype):
        out = np.empty(shape, dtype)
        assert self.lib.cuCtxSynchronize() == 0
        if out.nbytes:
            assert self.lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p),
                                            ctypes.c_uint64(ptr), ctypes.c_size_t(out.nbytes)) == 0
        return out

    def free(self):
        for ptr in self.taken:
            assert self.lib.cuMemFree_v2(ctypes.c_uint64(ptr)) == 0
        self.taken = []


def log_lines(lib):
    """The stand-in driver's call log since it was cleared."""
    lib.cuda_standin_log_line.restype = ctypes.c_char_p
    return [lib.cuda_standin_log_line(ctypes.c_size_t(i)).decode()
            for i in range(lib.cuda_standin_log_size())]
