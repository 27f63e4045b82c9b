"""Host side of _nvrun's frame RMS, onset strength and tonnetz on the stand-in CUDA driver, its
launches recorded but not run (the real NVRTC's images are listed, not executed): per resident
call the launches, fills, allocations and copies from the driver's call log, the global bytes
the kernels move against the minimum (input read once, output written once), the first call's
generation + compile time in a fresh kernel cache, and 10^5 warm calls each beside abi_version
(the bare binding call) in the same run (goal <= 10 us). No device speed is measured."""
import ctypes
import os
import sys
import tempfile
import time

from standin_calls import alloc, best_time, open_driver, use_standin

use_standin()
os.environ["WISPEN_CACHE_DIR"] = tempfile.mkdtemp(prefix="wispen_bench_frame_features_")

import _nvrun  # noqa: E402

CALLS = 100_000
COUNTED = [b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2", b"cuMemcpyHtoD_v2",
           b"cuMemcpyDtoH_v2"]



def main():
    if not _nvrun.nvrtc_available():
        print("bench_frame_feature_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 26)
    p = [base + i * (1 << 24) for i in range(4)]
    batch, length, fl, hop = 16, 48000, 2048, 512
    frames = length // hop + 1
    bins, rows = 1025, batch * frames
    es = 4
    # (name, call, bytes moved by the kernels, minimum bytes)
    cases = [
        ("abi_version", lambda: _nvrun.abi_version(), 0, 0),
        ("rms_resident", lambda: _nvrun.rms_resident(
            p[0], p[1], batch, length, frames, fl, hop, True, 1, 0, 0),
         (batch * frames * fl + batch * frames) * es, (batch * length + batch * frames) * es),
        ("rms_adjoint_resident", lambda: _nvrun.rms_adjoint_resident(
            p[0], p[1], p[2], p[3], batch, length, frames, fl, hop, True, 1, 0, 0),
         # x and gx once, rms and gy once per covering frame (fl / hop per sample)
         (2 * batch * length + 2 * batch * length * (fl // hop)) * es,
         (2 * batch * length + 2 * batch * frames) * es),
        ("onset_strength_resident", lambda: _nvrun.onset_strength_resident(
            p[0], p[1], batch, frames, bins, 1, 0, 0),
         (2 * rows * bins + rows) * es, (rows * bins + rows) * es),
        ("onset_strength_adjoint_resident", lambda: _nvrun.onset_strength_adjoint_resident(
            p[0], p[1], p[2], batch, frames, bins, 1, 0, 0),
         (3 * rows * bins + 2 * rows * bins) * es, (2 * rows * bins + rows) * es),
        ("tonnetz_resident", lambda: _nvrun.tonnetz_resident(p[0], p[1], rows, 1, 0, 0),
         (12 + 6) * rows * es, (12 + 6) * rows * es),
        ("tonnetz_adjoint_resident", lambda: _nvrun.tonnetz_adjoint_resident(
            p[0], p[1], p[2], rows, 1, 0, 0), (12 + 6 + 12) * rows * es, (12 + 6 + 12) * rows * es),
    ]
    print(f"{'call':<32} {'first ms':>9} {'us/call':>8} {'/ abi':>6} {'launch':>6} {'fill':>5} "
          f"{'alloc':>5} {'copy':>5} {'bytes/min':>9}")
    reference = None
    for name, fn, moved, minimum in cases:
        start = time.perf_counter()
        fn()
        first = (time.perf_counter() - start) * 1e3
        lib.cuda_standin_clear_log()
        fn()
        counts = [lib.cuda_standin_calls(c) for c in COUNTED]
        t = best_time(fn, CALLS, lib)
        reference = reference or t
        ratio = f"{moved / minimum:.2f}" if minimum else "-"
        print(f"{name:<32} {first:>9.1f} {t * 1e6:>8.3f} {t / reference:>6.1f} {counts[0]:>6} "
              f"{counts[1]:>5} {counts[2]:>5} {counts[3] + counts[4]:>5} {ratio:>9}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("first ms: generation + real NVRTC compile in a fresh kernel cache. Goal: <= 10 us per\n"
          "warm resident call, one launch and no fill, allocation or copy. bytes/min: RMS reads\n"
          "every frame's samples (fl / hop overlap), onset reads each frame and its predecessor;\n"
          "tonnetz reads and writes each value once.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
