"""Host side of the GPU inverse constant-Q transforms on the stand-in CUDA driver, launches
recorded but not run (the real NVRTC's images are listed, not executed). Conjugate gradients on
a plan of 7 octaves of 12 bins (n_fft 256, hop 256 >> level) over 8 x 2^18 samples: per call the
kernel launches, graph launches, fills, allocations, device-to-host copies and host waits from
the call log for n_iter 2 and 10, on the graph path and on the direct loop (the private stream's
creation refused), so the graph path's host launches show as independent of n_iter. The direct
inverse on the same octaves over 1 x 2^16 samples: launches per octave, and the host time of a
warm resident call (octave list converted every call) beside abi_version in the same run. No
device speed is measured: there is no device."""
import ctypes
import sys

import numpy as np

from standin_calls import alloc, best_time, call_counts, open_driver, use_standin

use_standin("/tmp/wispen_bench_icqt_cache")

import _nvrun  # noqa: E402

COUNTED = (b"cuLaunchKernel", b"cuGraphLaunch", b"cuMemsetD8Async", b"cuMemAlloc_v2",
           b"cuMemcpyDtoH_v2", b"cuStreamSynchronize")
LEVELS, ROWS, N_FFT, HOP0 = 7, 12, 256, 256


def counts(fn, lib):
    return call_counts(fn, lib, COUNTED)


def main():
    if not _nvrun.nvrtc_available():
        print("bench_icqt_calls: no NVRTC; skipped")
        return 0
    import scipy.signal as ss
    lib = open_driver(_nvrun)
    lib.cuda_standin_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    rng = np.random.default_rng(1)
    nb = N_FFT // 2 + 1
    octaves = [(lv, HOP0 >> lv, N_FFT, (LEVELS - 1 - lv) * ROWS, rng.standard_normal((ROWS, nb)),
                rng.standard_normal((ROWS, nb))) for lv in range(LEVELS)]
    taps = ss.firwin(65, 0.5)
    n_bins = LEVELS * ROWS
    B, L = 8, 1 << 18
    frames = L // HOP0 + 1
    c_bytes, y_bytes = B * n_bins * frames * 16, B * L * 8
    c = alloc(lib, c_bytes + y_bytes)
    y = c + c_bytes
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print("conjugate gradients, 7 octaves x 12 bins, 8 x 2^18 samples, double")
    print(f"{'path':>8} {'n_iter':>6} " + " ".join(f"{n.decode()[2:]:>16}" for n in COUNTED))
    for path in ("graph", "direct"):
        for n_iter in (2, 10):
            def run():
                if path == "direct":
                    lib.cuda_standin_fail(b"cuStreamCreate", 1, 0, 1)
                _nvrun.icqt_cg_resident(c, y, B, L, LEVELS, list(octaves), taps, "bench-icqt",
                                        n_bins, frames, n_iter, 2)
                lib.cuda_standin_clear_failures()
            run()
            row = counts(run, lib)
            print(f"{path:>8} {n_iter:>6} " + " ".join(f"{v:>16}" for v in row))
    lib.cuMemFree_v2(ctypes.c_uint64(c))

    Bd, Ld, hop = 1, 1 << 16, 64
    fr = Ld // hop + 1
    inv = [(lv, N_FFT, (LEVELS - 1 - lv) * ROWS,
            ROWS, rng.standard_normal((ROWS, nb)) + 1j * rng.standard_normal((ROWS, nb)))
           for lv in range(LEVELS)]
    cd = alloc(lib, Bd * n_bins * fr * 16 + Bd * Ld * 8)
    yd = cd + Bd * n_bins * fr * 16

    def direct():
        _nvrun.icqt_direct_resident(cd, yd, Bd, n_bins, fr, hop, Ld, list(inv), "bench-icqd", 2)
    direct()
    row = counts(direct, lib)
    t = best_time(direct, 20, lib)
    print("direct inverse, 7 octaves x 12 bins, 1 x 2^16 samples, double")
    print(f"launches per octave {row[0] / LEVELS:.1f}, fills {row[2]}, allocations {row[3]},"
          f" host copies {row[4]}; warm resident call {t * 1e6:.1f} us = {t / abi:.0f} x"
          " abi_version")
    lib.cuMemFree_v2(ctypes.c_uint64(cd))
    print("Goal: on the graph path the kernel launches of a call do not grow with n_iter (the\n"
          "iterations are graph launches) and no device-to-host copy happens during the solve.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
