"""Host side of the GPU Griffin-Lim on the stand-in CUDA driver, its launches recorded but not
run (the real NVRTC's images are listed, not executed): per call and per iteration the launches,
fills, allocations, copies and host waits from the call log, the global-memory bytes the two
element-wise kernels move per iteration against the complex plane written once, and the host
time of a warm resident call per iteration, beside abi_version (the bare binding call) in the
same run. n_fft 1024 and 4096, hop n_fft/4. No device speed is measured: there is no device."""
import ctypes
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
STANDIN = ROOT / "build" / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"
os.environ["WISPEN_CUDA_PATH"] = str(STANDIN)
os.environ.setdefault("WISPEN_CACHE_DIR", "/tmp/wispen_bench_griffinlim_cache")
sys.path.insert(0, str(ROOT / "build" / "python"))

import _nvrun  # noqa: E402

COUNTED = (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2", b"cuMemcpyDtoH_v2",
           b"cuStreamSynchronize", b"cuCtxSynchronize")


def best_time(fn, calls, lib):
    fn()
    best = 1e30
    for _ in range(3):
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def counts(fn, lib):
    lib.cuda_standin_clear_log()
    fn()
    return [lib.cuda_standin_calls(name) for name in COUNTED]


def main():
    if not _nvrun.nvrtc_available():
        print("bench_griffinlim_calls: no NVRTC; skipped")
        return 0
    lib = ctypes.CDLL(str(STANDIN))
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_calls.argtypes = [ctypes.c_char_p]
    _nvrun.device_count()
    ctx, dev = ctypes.c_void_p(), ctypes.c_int()
    lib.cuInit(0)
    lib.cuDeviceGet(ctypes.byref(dev), 0)
    lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev)
    lib.cuCtxSetCurrent(ctx)
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(1 << 26)) == 0
    base = ptr.value
    s, ang, y = base, base + (1 << 24), base + (1 << 25)
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'launch/it':>9} {'fill/it':>7} {'alloc/it':>8}"
          f" {'copy/it':>7} {'wait/it':>7} {'elem bytes/it / plane':>21} {'us/it':>7}"
          f" {'/ abi_version':>13}")
    frames, batch = 32, 1
    for n_fft in (1024, 4096):
        hop, bins = n_fft // 4, n_fft // 2 + 1
        for prec, es in ((2, 8), (1, 4)):
            def run(n_iter):
                _nvrun.griffinlim_resident(s, ang, y, batch, frames, bins, n_fft, hop, True,
                                           n_iter, 0.99, 0, "hann", prec)

            run(1), run(9)  # compiled, loaded and pooled beforehand
            lo, hi = counts(lambda: run(1), lib), counts(lambda: run(9), lib)
            per_it = [(b - a) / 8 for a, b in zip(lo, hi)]
            t1, t9 = best_time(lambda: run(1), 200, lib), best_time(lambda: run(9), 200, lib)
            us_it = (t9 - t1) / 8
            # Product: S, ang read, Zc written; step: Z, prev read, ang, prev written.
            plane = batch * frames * bins
            elem = (plane * es + 2 * plane * es * 2) + 4 * 2 * plane * es
            print(f"{n_fft:>6} {prec:>4} {per_it[0]:>9.1f} {per_it[1]:>7.1f} {per_it[2]:>8.1f}"
                  f" {per_it[3]:>7.1f} {sum(per_it[4:]):>7.1f}"
                  f" {elem / (2 * plane * es):>21.1f} {us_it * 1e6:>7.2f}"
                  f" {us_it / abi:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: per iteration two element-wise launches plus one inverse STFT (two launches and\n"
          "its accumulator fill) and one STFT (one launch), nothing on the host per iteration (no\n"
          "allocation, copy or wait); launches recorded by the stand-in, not run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
