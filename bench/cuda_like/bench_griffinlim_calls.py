"""Host side of the GPU Griffin-Lim on the stand-in CUDA driver, its launches recorded but not
run (the real NVRTC's images are listed, not executed): per call and per iteration the launches,
fills, allocations, copies and host waits from the call log, the global-memory bytes the two
element-wise kernels move per iteration against the complex plane written once, and the host
time of a warm resident call per iteration, beside abi_version (the bare binding call) in the
same run. n_fft 1024 and 4096, hop n_fft/4. No device speed is measured: there is no device."""
import ctypes
import sys

from standin_calls import alloc, best_time, call_counts, open_driver, use_standin

use_standin("/tmp/wispen_bench_griffinlim_cache")

import _nvrun  # noqa: E402





def main():
    if not _nvrun.nvrtc_available():
        print("bench_griffinlim_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 26)
    s, ang, y = base, base + (1 << 24), base + (1 << 25)
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'launch/it':>9} {'fill/it':>7} {'alloc/it':>8}"
          f" {'copy/it':>7} {'wait/it':>7} {'elem bytes/it / plane':>21} {'us/it':>7}"
          f" {'/ abi_version':>13}")
    frames, batch = 32, 1
    for n_fft in (1024, 4096):
        hop, bins = n_fft // 4, n_fft // 2 + 1
        for prec, es in ((2, 8), (1, 4)):
            def run(n_iter):
                _nvrun.griffinlim_resident(s, ang, y, batch, frames, bins, n_fft, hop, True,
                                           n_iter, 0.99, 0, "hann", prec)

            run(1), run(9)  # compiled, loaded and pooled beforehand
            lo, hi = call_counts(lambda: run(1), lib), call_counts(lambda: run(9), lib)
            per_it = [(b - a) / 8 for a, b in zip(lo, hi)]
            t1, t9 = best_time(lambda: run(1), 200, lib), best_time(lambda: run(9), 200, lib)
            us_it = (t9 - t1) / 8
            # Product: S, ang read, Zc written; step: Z, prev read, ang, prev written.
            plane = batch * frames * bins
            elem = (plane * es + 2 * plane * es * 2) + 4 * 2 * plane * es
            print(f"{n_fft:>6} {prec:>4} {per_it[0]:>9.1f} {per_it[1]:>7.1f} {per_it[2]:>8.1f}"
                  f" {per_it[3]:>7.1f} {sum(per_it[4:]):>7.1f}"
                  f" {elem / (2 * plane * es):>21.1f} {us_it * 1e6:>7.2f}"
                  f" {us_it / abi:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: per iteration two element-wise launches plus one inverse STFT (two launches and\n"
          "its accumulator fill) and one STFT (one launch), nothing on the host per iteration (no\n"
          "allocation, copy or wait); launches recorded by the stand-in, not run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
