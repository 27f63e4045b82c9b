"""Host overhead of the warm resident convolution and filter calls of _nvrun on the stand-in CUDA
driver, its launches recorded but not run (the real NVRTC's images are listed, not executed):
10^5 calls each of conv_direct_resident and lfilter_resident (goal <= 10 us), and the FFT
forms (their three transforms included), beside abi_version (the bare binding call) in the same
run. No device speed is measured: there is no device."""
import ctypes
import sys

from standin_calls import alloc, best_time, open_driver, use_standin

use_standin("/tmp/wispen_bench_conv_cache")

import _nvrun  # noqa: E402

CALLS = 100_000



def main():
    if not _nvrun.nvrtc_available():
        print("bench_conv_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 24)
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
        t = best_time(fn, calls, lib)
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
