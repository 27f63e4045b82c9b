"""Host side of the GPU STFT gradient on the stand-in CUDA driver, its launches recorded but not
run (the real NVRTC's images are listed, not executed): per call the launches, fills and
allocations from the call log, and the global-memory bytes the launches move (each launch's
buffers read and written, from the shapes) divided by the minimum (the gradient read once, the
result written once), fused route against FFT route (forced by an opt-in shared-memory limit one byte below the fused kernel's need),
both padded-gradient layouts; and the host time of a warm resident call beside abi_version (the
bare binding call) in the same run. n_fft 1024 and 4096, hop n_fft/4, double and float. No device
speed is measured: there is no device."""
import ctypes
import sys

from standin_calls import alloc, best_time, open_driver, use_standin, warm_call_log

use_standin("/tmp/wispen_bench_stft_adjoint_cache")

import _nvrun  # noqa: E402

OPT_IN_SHARED = 97



def moved_bytes(names, n_fft, hop, frames, batch, length, es, deterministic):
    """Global bytes each recorded launch reads and writes, from the buffer shapes."""
    rows, bins = batch * frames, n_fft // 2 + 1
    g, frame_rows, z = rows * bins * 2 * es, rows * n_fft * es, rows * n_fft * 2 * es
    line = batch * ((frames - 1) * hop + n_fft) * es
    fused = "stft_adjoint" in names
    # The fused route's crop reads its padded gradient, the FFT route's the per-frame rows.
    crop_read = (frame_rows if deterministic else line) if fused else frame_rows
    total = 0
    for name in names:
        if name == "stft_adjoint":
            total += g + (frame_rows if deterministic else 2 * frame_rows)  # atomics read, write
        elif name == "stft_adjoint_crop":
            total += crop_read + batch * length * es
        elif name == "wispen_gadjpack":
            total += g + z
        elif name == "wispen_gwreal":
            total += z + frame_rows
        else:  # a pass of the batched FFT over z
            total += 2 * z
    if fused and not deterministic:
        total += line  # the fill
    return total


def main():
    if not _nvrun.nvrtc_available():
        print("bench_stft_adjoint_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 26)
    g, gx = base, base + (1 << 25)
    cap = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'det':>3} {'route':>5} {'launches':>8} {'fills':>5}"
          f" {'allocs':>6} {'host waits':>10} {'bytes / min':>11} {'us/call':>8}"
          f" {'/ abi_version':>13}")
    batch, frames = 1, 32
    for n_fft in (1024, 4096):
        hop, bins = n_fft // 4, n_fft // 2 + 1
        length = (frames - 1) * hop
        for prec, es in ((2, 8), (1, 4)):
            for det in (False, True):
                _nvrun.set_deterministic(det)
                # The FFT route: the fused kernel's work area one byte short of the limit.
                for route, limit in (("fused", cap), ("fft", n_fft * 2 * es - 1)):
                    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, limit)

                    def run():
                        _nvrun.stft_adjoint_resident(g, gx, batch, bins, frames, bins * frames,
                                                     frames, 1, n_fft, hop, True, length, "hann",
                                                     prec)

                    calls, names = warm_call_log(run, lib)
                    moved = moved_bytes(names, n_fft, hop, frames, batch, length, es, det)
                    minimum = batch * frames * bins * 2 * es + batch * length * es
                    t = best_time(run, 200, lib)
                    print(f"{n_fft:>6} {prec:>4} {int(det):>3} {route:>5} {calls[0]:>8}"
                          f" {calls[1]:>5} {calls[2]:>6} {sum(calls[3:]):>10}"
                          f" {moved / minimum:>11.2f} {t * 1e6:>8.2f} {t / abi:>13.1f}")
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
    _nvrun.set_deterministic(False)
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: the fused route two launches (plus one fill for the overlap-add layout) and at\n"
          "most half the FFT route's bytes; nothing waits on the host. Launches recorded by the\n"
          "stand-in, not run; bytes from the buffer shapes of each recorded launch.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
