"""Host overhead of the warm resident convolution and filter calls of _nvrun on the stand-in CUDA
driver, its launches recorded but not run (the real NVRTC's images are listed, not executed):
10^5 calls each of conv_direct_resident and lfilter_resident (goal <= 10 us), and the FFT
forms (their three transforms included), beside abi_version (the bare binding call) in the same
run. No device speed is measured: there is no device."""
import ctypes
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
STANDIN = ROOT / "build" / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"
os.environ["WISPEN_CUDA_PATH"] = str(STANDIN)
os.environ.setdefault("WISPEN_CACHE_DIR", "/tmp/wispen_bench_conv_cache")
sys.path.insert(0, str(ROOT / "build" / "python"))

import _nvrun  # noqa: E402

CALLS = 100_000


def per_call(fn, calls, lib):
    fn()
    best = 1e30
    for _ in range(3):
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    if not _nvrun.nvrtc_available():
        print("bench_conv_calls: no NVRTC; skipped")
        return 0
    lib = ctypes.CDLL(str(STANDIN))
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_calls.argtypes = [ctypes.c_char_p]
    ptr = ctypes.c_uint64()
    _nvrun.device_count()
    ctx, dev = ctypes.c_void_p(), ctypes.c_int()
    lib.cuInit(0)
    lib.cuDeviceGet(ctypes.byref(dev), 0)
    lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev)
    lib.cuCtxSetCurrent(ctx)
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(1 << 24)) == 0
    base = ptr.value
    a, b, y, cf = base, base + (1 << 22), base + (1 << 23), base + 3 * (1 << 22)
    rows, n, m = 16, 4096, 8
    cases = [
        ("abi_version", lambda: _nvrun.abi_version(), CALLS),
        ("conv_direct_resident", lambda: _nvrun.conv_direct_resident(
            a, b, y, rows, 1, n, m, 0, n + m - 1, 1), CALLS),
        ("lfilter_resident", lambda: _nvrun.lfilter_resident(a, y, cf, rows, n, 4, 3, 1), CALLS),
        ("conv_fft_resident", lambda: _nvrun.conv_fft_resident(
            a, b, y, rows, 1, n, m, 8192, 0, n + m - 1, 1), CALLS // 10),
        ("conv_cplx_resident", lambda: _nvrun.conv_cplx_resident(
            a, b, y, rows, 1, 1024, m, 2048, 0, 1031, 1), CALLS // 10),
        ("conv_adjoint_resident", lambda: _nvrun.conv_adjoint_resident(
            a, b, y, rows, 1, 1031, m, 2048, 0, 7, 1024, 1, 0, 1), CALLS // 10),
    ]
    reference = None
    print(f"{'call':<24} {'calls':>7} {'us/call':>9} {'launches':>9} {'/ abi_version':>14}")
    for name, fn, calls in cases:
        t = per_call(fn, calls, lib)
        lib.cuda_standin_clear_log()
        fn()
        launches = lib.cuda_standin_calls(b"cuLaunchKernel")
        reference = reference or t
        print(f"{name:<24} {calls:>7} {t * 1e6:>9.3f} {launches:>9} {t / reference:>14.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: <= 10 us per warm conv_direct_resident and lfilter_resident call (launches\n"
          "recorded by the stand-in, not run); the FFT forms include their transforms' launches.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
