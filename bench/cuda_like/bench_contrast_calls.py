"""Spectral contrast of _nvrun on the stand-in CUDA driver, without a GPU.

1. The first call of each form (kernel generation and NVRTC compile into an empty disk cache,
   then in a second process from that cache), and the host overhead of the warm resident
   calls, their launches recorded but not run (the real NVRTC's images are listed, not
   executed): 10^5 calls each (goal <= 20 us: the call
   hashes its band table), with the launches, memsets, allocations and copies of one call,
   beside abi_version (the bare binding call) and spectral_reduce_resident in the same run.
2. Global-memory traffic per launch from the executor's counting build (a child process with
   the stand-in NVRTC, kernels run on the CPU): bytes every launch reads and writes, divided by
   the minimum (plane read once, output written once), for the sort and histogram reductions,
   their gradients and the fused STFT route.
No device speed is measured: there is no device."""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

from standin_calls import ROOT, alloc, best_time, open_driver, use_standin

NVRTC_STANDIN = ROOT / "build" / "tests" / "tools" / "nvrtc_standin" / "libwispen_nvrtc_standin.so"
use_standin()
if "WISPEN_CACHE_DIR" not in os.environ:
    # A fresh kernel disk cache: the first calls below compile.
    os.environ["WISPEN_CACHE_DIR"] = tempfile.mkdtemp(prefix="wispen_bench_contrast_")

import numpy as np  # noqa: E402

import _nvrun  # noqa: E402

CALLS = int(os.environ.get("WISPEN_BENCH_CALLS", 100_000))
OPT_IN_SHARED = 97
AMIN = 1e-10


class Counts(ctypes.Structure):
    _fields_ = [("counted", ctypes.c_int), ("params", ctypes.c_int),
                ("param_read", ctypes.c_ulonglong * 32),
                ("param_written", ctypes.c_ulonglong * 32),
                ("shared_read", ctypes.c_ulonglong), ("shared_written", ctypes.c_ulonglong),
                ("warp_accesses", ctypes.c_ulonglong), ("wavefronts", ctypes.c_ulonglong),
                ("bank_conflicts", ctypes.c_ulonglong), ("max_ways", ctypes.c_uint),
                ("blocks", ctypes.c_ulonglong), ("barriers", ctypes.c_ulonglong),
                ("max_block_barriers", ctypes.c_ulonglong),
                ("param_distinct", ctypes.c_ulonglong * 32)]


# Octave-like bands over 1025 bins (n_fft 2048), q = 2 % of each band, at least 1.
BT = np.array([0, 12, 24, 48, 96, 192, 384, 1025], np.int32)
BQ = np.maximum(1, np.rint(0.02 * np.diff(BT))).astype(np.int32)


def overhead():
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 24)
    m, g, o = base, base + (1 << 22), base + (1 << 23)
    rows, n = 200, 1025
    cap = _nvrun.route_explain("fft", 8, 1)["smem_cap"]

    def histogram(fn):
        def run():
            lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 1024)
            try:
                fn()
            finally:
                lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
        return run

    def reduce():
        _nvrun.contrast_reduce_resident(m, o, rows, n, BT, BQ, AMIN, False, 1)

    def adjoint():
        _nvrun.contrast_adjoint_resident(m, g, o, rows, n, BT, BQ, AMIN, False, 1)

    cases = [
        ("abi_version", lambda: _nvrun.abi_version()),
        ("spectral_reduce_resident", lambda: _nvrun.spectral_reduce_resident(
            m, o, rows, n, 1, 10.0, 2.0, 1e-10, 0.85, 1)),
        ("contrast_reduce_resident", reduce),
        ("  histogram variant (+2 attr sets)", histogram(reduce)),
        ("contrast_adjoint_resident", adjoint),
        ("  histogram variant (+2 attr sets)", histogram(adjoint)),
        ("  2 rows (stand-in memset negligible)", lambda: _nvrun.contrast_adjoint_resident(
            m, g, o, 2, n, BT, BQ, AMIN, False, 1)),
        ("contrast_signal_resident", lambda: _nvrun.contrast_signal_resident(
            m, o, 4, 22050, "hann", 2048, 512, True, BT, BQ, AMIN, False, 1)),
    ]
    reference = None
    print(f"{'call':<36} {'first ms':>8} {'us/call':>8} {'launches':>8} {'memsets':>7}"
          f" {'allocs':>6} {'copies':>6} {'/ abi_version':>13}")
    for name, fn in cases:
        start = time.perf_counter()
        fn()  # the first call: generation, compile (or disk cache) and module load
        first = time.perf_counter() - start
        t = best_time(fn, CALLS, lib)
        lib.cuda_standin_clear_log()
        fn()
        launches = lib.cuda_standin_calls(b"cuLaunchKernel")
        memsets = lib.cuda_standin_calls(b"cuMemsetD8Async")
        allocs = lib.cuda_standin_calls(b"cuMemAlloc_v2") + lib.cuda_standin_calls(
            b"cuMemAllocAsync")
        copies = sum(lib.cuda_standin_calls(c) for c in (b"cuMemcpyHtoD_v2", b"cuMemcpyDtoH_v2",
                                                           b"cuMemcpyHtoDAsync_v2"))
        reference = reference or t
        print(f"{name:<36} {first * 1e3:>8.2f} {t * 1e6:>8.3f} {launches:>8} {memsets:>7}"
              f" {allocs:>6} {copies:>6} {t / reference:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: <= 20 us per warm resident contrast call, one launch per 65535 rows, no\n"
          "allocation and no copy (launches recorded by the stand-in, not run). The gradient's\n"
          "time at 200 rows includes the stand-in's own clearing of 1.6 MB of gm on the CPU.\n"
          "Goal for 'first ms': <= 300 ms with a compile, <= 1 ms from the disk cache (the\n"
          "histogram rows compile their own kernels; abi_version and the cached rows show the\n"
          "lookup alone).\n")


def traffic():
    """Runs in the child with the stand-in NVRTC: counted launches of every route."""
    lib = open_driver(_nvrun, list_foreign_images=False)
    lib.cuda_standin_count_launches.argtypes = [ctypes.c_int]
    rng = np.random.default_rng(5)
    rows, n = 64, 1025
    M = rng.exponential(1.0, (rows, n))
    nb = len(BQ)
    pm, pg, po = alloc(lib, M.nbytes), alloc(lib, M.nbytes), alloc(lib, M.nbytes)
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(pm), M.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(M.nbytes)) == 0
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(pg), M.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(rows * nb * 8)) == 0
    L, n_fft, hop = 131072, 2048, 512
    frames = 1 + L // hop
    y = rng.standard_normal((1, L))
    py_ = alloc(lib, y.nbytes)
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(py_), y.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(y.nbytes)) == 0
    cap = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    plane, out = rows * n * 8, rows * nb * 8
    # Every module loaded from here on runs the executor's counting build.
    lib.cuda_standin_count_launches(1)
    cases = [
        ("sort reduction", lambda: _nvrun.contrast_reduce_resident(
            pm, po, rows, n, BT, BQ, AMIN, False, 2), plane + out, None, 0),
        ("histogram reduction", lambda: _nvrun.contrast_reduce_resident(
            pm, po, rows, n, BT, BQ, AMIN, False, 2), plane + out, 1024, 0),
        ("sort gradient", lambda: _nvrun.contrast_adjoint_resident(
            pm, pg, po, rows, n, BT, BQ, AMIN, False, 2), 2 * plane + out, None, plane),
        ("histogram gradient", lambda: _nvrun.contrast_adjoint_resident(
            pm, pg, po, rows, n, BT, BQ, AMIN, False, 2), 2 * plane + out, 1024, plane),
        ("fused STFT + contrast", lambda: _nvrun.contrast_signal_resident(
            py_, po, 1, L, "hann", n_fft, hop, True, BT, BQ, AMIN, False, 2),
         y.nbytes + frames * nb * 8, None, 0),
    ]
    print(f"{'route (double, 64 rows of 1025 bins)':<38} {'launches':>8} {'minimum':>9}"
          f" {'touched':>9} {'ratio':>6} {'loads+stores':>12} {'ratio':>6}")
    # `clear`: the bytes the gradient's memset of gm writes before its launch.
    for name, fn, minimum, limit, clear in cases:
        if limit:
            lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, limit)
        try:
            fn()  # loads the module (its counting build) outside the count
            lib.cuda_standin_clear_log()
            fn()
            lib.cuCtxSynchronize()
            data = footprint = clear
            for i in range(lib.cuda_standin_launch_count()):
                c = Counts()
                assert lib.cuda_standin_launch_counts(ctypes.c_size_t(i), ctypes.byref(c)) == 0
                assert c.counted == 1
                data += sum(c.param_read[k] + c.param_written[k] for k in range(min(c.params, 32)))
                footprint += sum(c.param_distinct[k] for k in range(min(c.params, 32)))
                if os.environ.get("WISPEN_BENCH_DETAIL"):
                    print("   ", [(c.param_read[k], c.param_written[k], c.param_distinct[k])
                                  for k in range(min(c.params, 32))])
            launches = lib.cuda_standin_launch_count()
        finally:
            lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
        print(f"{name:<38} {launches:>8} {minimum:>9} {footprint:>9} {footprint / minimum:>6.3f}"
              f" {data:>12} {data / minimum:>6.2f}")
    print("Minimum: plane (or signal) read once and output written once; the gradients also\n"
          "read gy and write gm once (the memset of gm counts as that write). 'touched': the\n"
          "distinct bytes of every buffer a launch reads or writes (band, window and twiddle\n"
          "tables included); 'loads+stores': every thread's accesses, so the band table, which\n"
          "all 256 threads of a block read, counts 256 times, and the histogram variants read\n"
          "each band six (gradient seven) times. Goals on 'touched': <= 1.05 for the\n"
          "reductions, <= 1.1 for the fused route.")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--traffic":
        traffic()
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--overhead":
        overhead()
        return 0
    if not _nvrun.nvrtc_available():
        print("bench_contrast_calls: no NVRTC; skipped")
        return 0
    print("This process, empty kernel disk cache ('first ms': generation + NVRTC compile):")
    overhead()
    print("A second process on the same disk cache ('first ms': no compile):")
    sys.stdout.flush()
    env = dict(os.environ, WISPEN_BENCH_CALLS="1000")
    subprocess.run([sys.executable, __file__, "--overhead"], env=env, check=True)
    print()
    if not NVRTC_STANDIN.exists():
        print("bench_contrast_calls: the stand-in NVRTC is not built; traffic skipped")
        return 0
    env = dict(os.environ, WISPEN_NVRTC_PATH=str(NVRTC_STANDIN),
               WISPEN_CACHE_DIR=os.environ["WISPEN_CACHE_DIR"] + "_standin")
    return subprocess.run([sys.executable, __file__, "--traffic"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
