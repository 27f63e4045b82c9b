"""Host side of the GPU mel gradient on the stand-in CUDA driver, its launches recorded but not
run (the real NVRTC's images are listed, not executed): per call the launches, fills and
allocations from the call log, and the global-memory bytes the launches move (each launch's
buffers read and written, from the shapes; the small filter-bank, window and twiddle tables left
out) divided by the minimum (the gradient read once, the result written once), fused route
against staged route (forced by an opt-in shared-memory limit one byte below the fused kernel's
need), both padded-gradient layouts; and the host time of a warm resident call beside
abi_version (the bare binding call) in the same run. n_fft 1024 and 4096, hop n_fft/4, 64 bands,
power 2 in dB, double and float. No device speed is measured: there is no device."""
import ctypes
import sys

import numpy as np

from standin_calls import alloc, best_time, open_driver, use_standin, warm_call_log

use_standin("/tmp/wispen_bench_mel_adjoint_cache")

import _nvrun  # noqa: E402

OPT_IN_SHARED = 97
N_MELS = 64



def triangles(n_mels, bins):
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    return np.array([np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
                     for lo, mid, hi in zip(edges, edges[1:], edges[2:])])


def moved_bytes(names, n_fft, hop, frames, batch, length, es, deterministic):
    """Global bytes each recorded launch reads and writes, from the buffer shapes."""
    rows, bins = batch * frames, n_fft // 2 + 1
    g, frame_rows = rows * N_MELS * es, rows * n_fft * es
    spec, z = rows * bins * 2 * es, rows * n_fft * 2 * es
    line = batch * ((frames - 1) * hop + n_fft) * es
    fused = "mel_adjoint" in names
    crop_read = (frame_rows if deterministic else line) if fused else frame_rows
    ffts = 0
    total = 0
    for name in names:
        if name == "mel_adjoint":
            # The gradient and each frame's signal read; the padded gradient written (read and
            # written by the atomics of the overlap-add layout).
            total += g + frame_rows + (frame_rows if deterministic else 2 * frame_rows)
        elif name == "stft_adjoint_crop":
            total += crop_read + batch * length * es
        elif name == "wispen_frames":
            total += frame_rows + frame_rows  # the signal per frame read, the frames written
        elif name == "wispen_fft":
            # The first over the frames as n_fft/2 complex points, the second over the packed
            # rows of n_fft complex points.
            total += 2 * frame_rows if ffts == 0 else 2 * z
            ffts += 1
        elif name == "wispen_rsplit":
            total += frame_rows + spec
        elif name == "wispen_meladjcoef":
            total += g + spec + g
        elif name == "wispen_meladjpack":
            total += spec + g + z
        elif name == "wispen_gwreal":
            total += z + frame_rows
        else:
            raise AssertionError(f"no byte model for {name}")
    if fused and not deterministic:
        total += line  # the fill
    return total


def main():
    if not _nvrun.nvrtc_available():
        print("bench_mel_adjoint_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 26)
    g, x, gx = base, base + (1 << 24), base + (1 << 25)
    cap = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'det':>3} {'route':>6} {'launches':>8} {'fills':>5}"
          f" {'allocs':>6} {'host waits':>10} {'bytes / min':>11} {'us/call':>8}"
          f" {'/ abi_version':>13}")
    batch, frames = 1, 32
    for n_fft in (1024, 4096):
        hop, bins = n_fft // 4, n_fft // 2 + 1
        length = (frames - 1) * hop
        fb = triangles(N_MELS, bins)
        for prec, es in ((2, 8), (1, 4)):
            # The fused kernel keeps its work area, the spectrum and the band gradients.
            need = (N_MELS + 2 * (n_fft + bins)) * es
            for det in (False, True):
                _nvrun.set_deterministic(det)
                for route, limit in (("fused", cap), ("staged", need - 1)):
                    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, limit)

                    def run():
                        _nvrun.mel_adjoint_resident(g, x, gx, batch, N_MELS, frames,
                                                    N_MELS * frames, 1, N_MELS, fb, n_fft, hop,
                                                    True, length, 2.0, "db", 1e-10, "hann", prec)

                    calls, names = warm_call_log(run, lib)
                    assert ("mel_adjoint" in names) == (route == "fused"), names
                    moved = moved_bytes(names, n_fft, hop, frames, batch, length, es, det)
                    minimum = batch * frames * N_MELS * es + batch * length * es
                    t = best_time(run, 200, lib)
                    print(f"{n_fft:>6} {prec:>4} {int(det):>3} {route:>6} {calls[0]:>8}"
                          f" {calls[1]:>5} {calls[2]:>6} {sum(calls[3:]):>10}"
                          f" {moved / minimum:>11.2f} {t * 1e6:>8.2f} {t / abi:>13.1f}")
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
    _nvrun.set_deterministic(False)
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("The minimum counts the gradient once and the result once; every route also reads\n"
          "the signal of each frame (n_fft samples per frame), which the minimum leaves out.\n"
          "Launches recorded by the stand-in, not run; nothing waits on the host.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
