"""Host side of the GPU constant-Q transform and chroma on the stand-in CUDA driver, launches
recorded but not run (the real NVRTC's images are listed, not executed): 7 octaves of 12 bins
(n_fft 256 on every level, hop 512 >> level) on 8 x 2^18 samples. Per call the launches (and
per octave), fills, allocations, 2-D copies and host waits from the call log, the global-memory
bytes the route's kernels and copies read and write (padded level, spectra, reduction, the
half-band levels) against the minimum (the signal read once, the output written once), and the
host time of a warm resident call on one short row, the plan rebuilt from the octave list,
beside abi_version
(the bare binding call) in the same run. No device speed is measured: there is no device."""
import ctypes
import sys

import numpy as np

from standin_calls import alloc, best_time, call_counts, open_driver, use_standin

use_standin("/tmp/wispen_bench_cqt_cache")

import _nvrun  # noqa: E402

COUNTED = (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2", b"cuMemcpy2DAsync_v2",
           b"cuMemcpyDtoH_v2", b"cuStreamSynchronize", b"cuCtxSynchronize")
B, LENGTH, N_LEVELS, ROWS, N_FFT, HOP0 = 8, 1 << 18, 7, 12, 256, 512


def counts(fn, lib):
    return call_counts(fn, lib, COUNTED)


def plan():
    rng = np.random.default_rng(7)
    nb = N_FFT // 2 + 1
    octaves = []
    for level in range(N_LEVELS):
        re = np.zeros((ROWS, nb))
        im = np.zeros((ROWS, nb))
        for r in range(ROWS):  # each bin's kernel spans an eighth of the spectrum
            lo = 8 + 8 * r
            re[r, lo:lo + nb // 8] = rng.standard_normal(nb // 8)
            im[r, lo:lo + nb // 8] = rng.standard_normal(nb // 8)
        octaves.append((level, HOP0 >> level, N_FFT, (N_LEVELS - 1 - level) * ROWS, re, im))
    taps = np.zeros(65)
    taps[32] = 0.5
    taps[1::2] = np.sinc(np.arange(-31, 33, 2) / 2) / 2
    return octaves, taps


def moved_bytes(es, oel, frames):
    """Bytes the STFT route's fills, copies and kernels read and write in one call."""
    total, length = 0, LENGTH
    nb = N_FFT // 2 + 1
    for level in range(N_LEVELS):
        plen = length + 2 * (N_FFT // 2)
        nfl = (plen - N_FFT) // (HOP0 >> level) + 1
        total += B * plen * es  # fill of the padded rows
        total += 2 * B * length * es  # the level copied into them
        total += B * nfl * N_FFT * es + B * nfl * nb * 2 * es  # frames read, spectra written
        total += B * frames * nb * 2 * es + B * ROWS * frames * oel  # reduction
        if level + 1 < N_LEVELS:
            total += B * length * es + B * ((length + 1) // 2) * es  # half-band level
        length = (length + 1) // 2
    return total


def main():
    if not _nvrun.nvrtc_available():
        print("bench_cqt_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    octaves, taps = plan()
    n_bins = N_LEVELS * ROWS
    frames = LENGTH // HOP0 + 1
    x_bytes = B * LENGTH * 8
    out_bytes = B * n_bins * frames * 16
    x = alloc(lib, x_bytes + out_bytes)
    out = x + x_bytes
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'call':>14} {'prec':>4} {'launches':>8} {'/octave':>7} {'fills':>5} {'allocs':>6}"
          f" {'2-D copies':>10} {'waits':>5} {'bytes / minimum':>15} {'us/call':>8}"
          f" {'/ abi_version':>13}")
    classes = np.arange(n_bins) % 12
    for prec, es in ((2, 8), (1, 4)):
        for name in ("cqt complex", "cqt magnitude", "chroma"):
            if name == "chroma":
                def run():
                    _nvrun.chroma_resident(x, out, B, LENGTH, N_LEVELS, octaves, taps, classes,
                                           "bench-cqt", n_bins, 12, frames, prec)
                oel, out_rows = es, 12
            else:
                kind = name.split()[1]

                def run(kind=kind):
                    _nvrun.cqt_resident(x, out, B, LENGTH, N_LEVELS, octaves, taps, "bench-cqt",
                                        n_bins, frames, kind, 1e-10, prec)
                oel, out_rows = (2 * es if kind == "complex" else es), n_bins
            run(), run()  # compiled, loaded, tables uploaded and pooled beforehand
            got = counts(run, lib)
            # host time on one short row (4096 samples, 9 frames): the stand-in's fills and
            # copies of the long signal are host memory work a device would do
            short = LENGTH // (B * 64)
            if name == "chroma":
                def host():
                    _nvrun.chroma_resident(x, out, 1, short, N_LEVELS, octaves, taps, classes,
                                           "bench-cqt", n_bins, 12, short // HOP0 + 1, prec)
            else:
                def host(kind=kind):
                    _nvrun.cqt_resident(x, out, 1, short, N_LEVELS, octaves, taps, "bench-cqt",
                                        n_bins, short // HOP0 + 1, kind, 1e-10, prec)
            us = best_time(host, 200, lib)
            minimum = B * LENGTH * es + B * out_rows * frames * oel
            moved = moved_bytes(es, 2 * es if name == "cqt complex" else es, frames)
            if name == "chroma":  # the magnitude block's fill, written, then folded
                moved += 3 * B * n_bins * frames * es + B * 12 * frames * es
            print(f"{name:>14} {prec:>4} {got[0]:>8} {got[0] / N_LEVELS:>7.2f} {got[1]:>5}"
                  f" {got[2]:>6} {got[3]:>10} {sum(got[4:]):>5} {moved / minimum:>15.2f}"
                  f" {us * 1e6:>8.2f} {us / abi:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(x))
    print("Goals: the fused route one kernel per octave and no spectrum block (until it lands\n"
          "every octave takes the STFT route shown here); no host copy or wait per call; warm\n"
          "host time within 50 us with the plan rebuilt from the list. Launches recorded by the\n"
          "stand-in, not run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
