"""What the host-side call benchmarks on the stand-in CUDA driver share: the binding pointed at
the stand-in and at the build's modules, the driver opened with a current context on device 0
and foreign images listed (their launches recorded, not run), the best per-call time of a warm
call over three rounds (the call log cleared before each, so it does not grow), and the driver
calls and kernel launches one call makes, read from the log."""
import ctypes
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
STANDIN = ROOT / "build" / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"

# The entry points most call tables count: launches, fills and allocations, then the copies and
# synchronizations that make the host wait.
COUNTED = (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2", b"cuMemcpyDtoH_v2",
           b"cuStreamSynchronize", b"cuCtxSynchronize")


def use_standin(cache_dir=None):
    """Points the binding at the stand-in driver, with the kernel disk cache `cache_dir` unless
    the environment names one, and makes the build's modules importable. Call it before the
    first import of _nvrun."""
    os.environ["WISPEN_CUDA_PATH"] = str(STANDIN)
    if cache_dir is not None:
        os.environ.setdefault("WISPEN_CACHE_DIR", cache_dir)
    sys.path.insert(0, str(ROOT / "build" / "python"))


def open_driver(nvrun, list_foreign_images=True):
    """The stand-in library, loaded by the binding first (`nvrun` is _nvrun) and with a current
    context on device 0; with `list_foreign_images`, the real NVRTC's images are listed, their
    launches recorded but not run."""
    lib = ctypes.CDLL(str(STANDIN))
    if list_foreign_images:
        lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_calls.argtypes = [ctypes.c_char_p]
    lib.cuda_standin_calls.restype = ctypes.c_long
    lib.cuda_standin_set_attribute.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    nvrun.device_count()
    ctx, dev = ctypes.c_void_p(), ctypes.c_int()
    lib.cuInit(0)
    lib.cuDeviceGet(ctypes.byref(dev), 0)
    lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev)
    lib.cuCtxSetCurrent(ctx)
    return lib


def alloc(lib, nbytes):
    """The device address of a new block of `nbytes` bytes."""
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(nbytes)) == 0
    return ptr.value


def best_time(fn, calls, lib):
    """Seconds per call of `fn`, the best of three rounds of `calls` calls after one warm call."""
    fn()
    best = 1e30
    for _ in range(3):
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def call_counts(fn, lib, names=COUNTED):
    """How often one call of `fn` calls each driver entry point of `names`."""
    lib.cuda_standin_clear_log()
    fn()
    return [lib.cuda_standin_calls(name) for name in names]


class Launch(ctypes.Structure):
    """StandinLaunch of standin_control.h."""
    _fields_ = [("kernel", ctypes.c_char * 128), ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                ("stream", ctypes.c_void_p), ("device", ctypes.c_int),
                ("from_graph", ctypes.c_int)]


def launch_names(lib):
    """The kernels launched since the log was last cleared, in order."""
    names = []
    for i in range(lib.cuda_standin_launch_count()):
        rec = Launch()
        lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec))
        names.append(rec.kernel.decode())
    return names


def warm_call_log(fn, lib, names=COUNTED):
    """After a first call of `fn` (compiles, loads and pools what it needs), how often a second
    one calls each driver entry point of `names`, and the kernels it launches in order."""
    fn()
    return call_counts(fn, lib, names), launch_names(lib)
