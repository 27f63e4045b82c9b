"""Host overhead of the warm resident dB and spectral statistics calls of _nvrun on the stand-in
CUDA driver, their launches recorded but not run (the real NVRTC's images are listed, not
executed): 10^5 calls each (goal <= 10 us), with the launches, allocations and copies of one
call, beside abi_version (the bare binding call) in the same run. No device speed is measured:
there is no device."""
import ctypes
import sys

from standin_calls import alloc, best_time, open_driver, use_standin

use_standin("/tmp/wispen_bench_spectral_db_cache")

import _nvrun  # noqa: E402

CALLS = 100_000



def main():
    if not _nvrun.nvrtc_available():
        print("bench_spectral_db_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 24)
    s, g, o = base, base + (1 << 22), base + (1 << 23)
    rows, n = 200, 1025
    cases = [
        ("abi_version", lambda: _nvrun.abi_version()),
        ("db_resident", lambda: _nvrun.db_resident(s, o, rows, n, 10.0, 1e-10, 0.0, 80.0, True,
                                                   1)),
        ("db_inv_resident", lambda: _nvrun.db_inv_resident(s, o, rows * n, 10.0, 1.0, 1)),
        ("db_adjoint_resident", lambda: _nvrun.db_adjoint_resident(
            s, g, o, rows, n, 10.0, 1e-10, 80.0, True, 1)),
        ("spectral_reduce_resident", lambda: _nvrun.spectral_reduce_resident(
            s, o, rows, n, 1, 10.0, 2.0, 1e-10, 0.85, 1)),
        ("spectral_adjoint_resident", lambda: _nvrun.spectral_adjoint_resident(
            s, g, o, rows, n, 1, 10.0, 2.0, 1e-10, 1)),
        ("spectral_signal_resident", lambda: _nvrun.spectral_signal_resident(
            s, o, 4, 22050, "hann", 2048, 512, True, 0, 10.0, 2.0, 1e-10, 0.85, 1)),
    ]
    reference = None
    print(f"{'call':<26} {'us/call':>9} {'launches':>9} {'allocs':>7} {'copies':>7}"
          f" {'/ abi_version':>14}")
    for name, fn in cases:
        t = best_time(fn, CALLS, lib)
        lib.cuda_standin_clear_log()
        fn()
        launches = lib.cuda_standin_calls(b"cuLaunchKernel")
        allocs = lib.cuda_standin_calls(b"cuMemAlloc_v2") + lib.cuda_standin_calls(
            b"cuMemAllocAsync")
        copies = sum(lib.cuda_standin_calls(c) for c in (b"cuMemcpyHtoD_v2", b"cuMemcpyDtoH_v2",
                                                           b"cuMemcpyHtoDAsync_v2"))
        reference = reference or t
        print(f"{name:<26} {t * 1e6:>9.3f} {launches:>9} {allocs:>7} {copies:>7}"
              f" {t / reference:>14.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: <= 10 us per warm resident call, one launch per 65535 rows, no allocation and\n"
          "no copy (launches recorded by the stand-in, not run).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
