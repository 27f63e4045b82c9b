"""Host side of the GPU constant-Q and chroma gradients on the stand-in CUDA driver, launches
recorded but not run (the real NVRTC's images are listed, not executed): 7 octaves of 12 bins
(n_fft 256 on every level, hop 512 >> level) on 8 x 2^18 samples. Per call the launches (and
per octave), fills, allocations, 2-D copies and host waits from the call log, the global-memory
bytes of the gradient's own kernels, fills and copies plus each STFT (adjoint) counted as one
read of its input and one write of its output, against the minimum (the gradient read once, the
signal read once where the kind needs it, the result written once), and the host time of a warm
resident call on one short row with the plan rebuilt from the octave list, beside abi_version
(the bare binding call) in the same run. No device speed is measured: there is no device."""
import ctypes
import sys

import numpy as np

from standin_calls import alloc, best_time, open_driver, use_standin

use_standin("/tmp/wispen_bench_cqt_adjoint_cache")

import _nvrun  # noqa: E402
from bench_cqt_calls import B, HOP0, LENGTH, N_FFT, N_LEVELS, ROWS, counts, plan  # noqa: E402

NB = N_FFT // 2 + 1


def moved_bytes(es, complex_, frames):
    """Bytes one CQT gradient call's fills, copies and kernels read and write."""
    total, lens = 0, [LENGTH]
    for _ in range(N_LEVELS - 1):
        lens.append((lens[-1] + 1) // 2)
    ge = 2 * es if complex_ else es
    if not complex_:
        total += sum(B * (lens[i] + lens[i + 1]) * es for i in range(N_LEVELS - 1))  # hbdec
    for level in reversed(range(N_LEVELS)):
        n = lens[level]
        plen = n + N_FFT
        nfl = (plen - N_FFT) // (HOP0 >> level) + 1
        gS = B * nfl * NB * 2 * es
        if level == N_LEVELS - 1:
            total += B * n * es  # the top level's fill
        else:
            total += B * (lens[level + 1] + n) * es  # hbadj
        if not complex_:
            total += B * plen * es + 2 * B * n * es  # padded fill and copy
            total += B * plen * es + gS  # the STFT of the padded level
        total += B * ROWS * frames * (ge + 2 * es)  # wispen_cqtgc
        if not complex_:
            total += B * frames * NB * 2 * es  # it reads the spectra again
        total += gS + B * ROWS * frames * 2 * es + B * frames * NB * 2 * es  # fill, radj
        total += gS + B * plen * es  # the STFT adjoint
        total += B * plen * es + 2 * B * n * es  # wispen_cqtaddsl
    return total


def main():
    if not _nvrun.nvrtc_available():
        print("bench_cqt_adjoint_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    octaves, taps = plan()
    n_bins = N_LEVELS * ROWS
    frames = LENGTH // HOP0 + 1
    x_bytes = B * LENGTH * 8
    g_bytes = B * n_bins * frames * 16
    base = alloc(lib, 2 * x_bytes + g_bytes)
    x, g, gx = base, base + x_bytes, base + x_bytes + g_bytes
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'call':>16} {'prec':>4} {'launches':>8} {'/octave':>7} {'fills':>5} {'allocs':>6}"
          f" {'2-D copies':>10} {'waits':>5} {'bytes / minimum':>15} {'us/call':>8}"
          f" {'/ abi_version':>13}")
    classes = np.arange(n_bins) % 12
    short = LENGTH // (B * 64)  # one row of 4096 samples, 9 frames, for the host time
    for prec, es in ((2, 8), (1, 4)):
        for name in ("cqt complex", "cqt magnitude", "chroma"):
            if name == "chroma":
                def run(b=B, n=LENGTH, nf=frames):
                    _nvrun.chroma_adjoint_resident(x, g, gx, b, n, N_LEVELS, octaves, taps,
                                                   classes, "bench-cqt-adj", n_bins, 12, nf,
                                                   prec)
            else:
                kind = name.split()[1]

                def run(b=B, n=LENGTH, nf=frames, kind=kind):
                    _nvrun.cqt_adjoint_resident(x, g, gx, b, n, N_LEVELS, octaves, taps,
                                                "bench-cqt-adj", n_bins, nf, kind, 1e-10, prec)
            run(), run()  # compiled, loaded, tables uploaded and pooled beforehand
            got = counts(run, lib)
            us = best_time(lambda: run(1, short, short // HOP0 + 1), 200, lib)
            complex_ = name == "cqt complex"
            grows = 12 if name == "chroma" else n_bins
            minimum = (B * grows * frames * (2 * es if complex_ else es) + B * LENGTH * es *
                       (1 if complex_ else 2))
            moved = moved_bytes(es, complex_, frames)
            if name == "chroma":  # the magnitude block: fill, the forward CQT, the fold
                moved += 2 * B * n_bins * frames * es + B * LENGTH * es
                moved += B * (12 + 2 * n_bins) * frames * es
            print(f"{name:>16} {prec:>4} {got[0]:>8} {got[0] / N_LEVELS:>7.2f} {got[1]:>5}"
                  f" {got[2]:>6} {got[3]:>10} {sum(got[4:]):>5} {moved / minimum:>15.2f}"
                  f" {us * 1e6:>8.2f} {us / abi:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goals: no host copy or wait per call; the complex kind without decimation, padded\n"
          "copies or forward transforms; warm host time within 50 us with the plan rebuilt\n"
          "from the list. Launches recorded by the stand-in, not run; the chroma row adds the\n"
          "forward CQT as its signal read and magnitude written only.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
