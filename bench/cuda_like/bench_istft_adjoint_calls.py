"""Host side of the GPU inverse-STFT gradient on the stand-in CUDA driver, its launches recorded
but not run (the real NVRTC's images are listed, not executed): per call the launches, fills and
allocations from the call log, the global-memory bytes the route's kernels read and write (from
their definitions: the signal gradient, the padded gradient, the frame rows, the spectra; a
real FFT counted as one read and one write pass) against the minimum (signal gradient read
once, spectrum gradient written once), and the host time of a warm resident call beside
abi_version (the bare binding call) in the same run. Fused route against the FFT route (forced
by a low shared-memory limit), n_fft 1024 and 4096, hop n_fft/4. No device speed is measured:
there is no device."""
import ctypes
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
STANDIN = ROOT / "build" / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"
os.environ["WISPEN_CUDA_PATH"] = str(STANDIN)
os.environ.setdefault("WISPEN_CACHE_DIR", "/tmp/wispen_bench_istft_adjoint_cache")
sys.path.insert(0, str(ROOT / "build" / "python"))

import _nvrun  # noqa: E402

OPT_IN_SHARED = 97
DEFAULT_SHARED = 101376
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
        print("bench_istft_adjoint_calls: no NVRTC; skipped")
        return 0
    lib = ctypes.CDLL(str(STANDIN))
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_calls.argtypes = [ctypes.c_char_p]
    lib.cuda_standin_set_attribute.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    _nvrun.device_count()
    ctx, dev = ctypes.c_void_p(), ctypes.c_int()
    lib.cuInit(0)
    lib.cuDeviceGet(ctypes.byref(dev), 0)
    lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev)
    lib.cuCtxSetCurrent(ctx)
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(1 << 26)) == 0
    base = ptr.value
    gy, gz = base, base + (1 << 25)
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'route':>5} {'launches':>8} {'fills':>5} {'allocs':>6}"
          f" {'waits':>5} {'bytes / minimum':>15} {'us/call':>8} {'/ abi_version':>13}")
    frames, batch = 32, 1
    for n_fft in (1024, 4096):
        hop, bins = n_fft // 4, n_fft // 2 + 1
        out_len = (frames - 1) * hop + n_fft
        length = out_len - n_fft
        rows = batch * frames
        for prec, es in ((2, 8), (1, 4)):
            # The FFT route forced by a limit just below the fused work area of n_fft complex
            # values, which the real FFT's own kernels still fit.
            for route, cap in (("fused", DEFAULT_SHARED), ("fft", n_fft * 2 * es - 16)):
                def run():
                    _nvrun.istft_adjoint_resident(gy, gz, batch, length, n_fft, hop, True, frames,
                                                  "hann", prec)

                lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
                try:
                    run(), run()  # compiled, loaded and pooled beforehand
                    got = counts(run, lib)
                    us = best_time(run, 300, lib)
                finally:
                    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, DEFAULT_SHARED)
                minimum = batch * length * es + rows * bins * 2 * es
                pre = batch * length * es + batch * out_len * es
                if route == "fused":
                    moved = pre + rows * n_fft * es + rows * bins * 2 * es
                else:
                    gather = 2 * rows * n_fft * es
                    fft = rows * n_fft * es + rows * bins * 2 * es
                    store = 2 * rows * bins * 2 * es
                    moved = pre + gather + fft + store
                print(f"{n_fft:>6} {prec:>4} {route:>5} {got[0]:>8} {got[1]:>5} {got[2]:>6}"
                      f" {sum(got[3:]):>5} {moved / minimum:>15.2f} {us * 1e6:>8.2f}"
                      f" {us / abi:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: the fused route two launches and no fill, at most half the FFT route's bytes;\n"
          "nothing on the host per call (no copy or wait), warm host time within 20 us; launches\n"
          "recorded by the stand-in, not run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
