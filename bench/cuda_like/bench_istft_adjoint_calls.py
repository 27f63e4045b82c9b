"""Host side of the GPU inverse-STFT gradient on the stand-in CUDA driver, its launches recorded
but not run (the real NVRTC's images are listed, not executed): per call the launches, fills and
allocations from the call log, the global-memory bytes the route's kernels read and write (from
their definitions: the signal gradient, the padded gradient, the frame rows, the spectra; a
real FFT counted as one read and one write pass) against the minimum (signal gradient read
once, spectrum gradient written once), and the host time of a warm resident call beside
abi_version (the bare binding call) in the same run. Fused route against the FFT route (forced
by a low shared-memory limit), n_fft 1024 and 4096, hop n_fft/4. No device speed is measured:
there is no device."""
import ctypes
import sys

from standin_calls import alloc, best_time, call_counts, open_driver, use_standin

use_standin("/tmp/wispen_bench_istft_adjoint_cache")

import _nvrun  # noqa: E402

OPT_IN_SHARED = 97
DEFAULT_SHARED = 101376




def main():
    if not _nvrun.nvrtc_available():
        print("bench_istft_adjoint_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 26)
    gy, gz = base, base + (1 << 25)
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'route':>5} {'launches':>8} {'fills':>5} {'allocs':>6}"
          f" {'waits':>5} {'bytes / minimum':>15} {'us/call':>8} {'/ abi_version':>13}")
    frames, batch = 32, 1
    for n_fft in (1024, 4096):
        hop, bins = n_fft // 4, n_fft // 2 + 1
        out_len = (frames - 1) * hop + n_fft
        length = out_len - n_fft
        rows = batch * frames
        for prec, es in ((2, 8), (1, 4)):
            # The FFT route forced by a limit just below the fused work area of n_fft complex
            # values, which the real FFT's own kernels still fit.
            for route, cap in (("fused", DEFAULT_SHARED), ("fft", n_fft * 2 * es - 16)):
                def run():
                    _nvrun.istft_adjoint_resident(gy, gz, batch, length, n_fft, hop, True, frames,
                                                  "hann", prec)

                lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
                try:
                    run(), run()  # compiled, loaded and pooled beforehand
                    got = call_counts(run, lib)
                    us = best_time(run, 300, lib)
                finally:
                    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, DEFAULT_SHARED)
                minimum = batch * length * es + rows * bins * 2 * es
                pre = batch * length * es + batch * out_len * es
                if route == "fused":
                    moved = pre + rows * n_fft * es + rows * bins * 2 * es
                else:
                    gather = 2 * rows * n_fft * es
                    fft = rows * n_fft * es + rows * bins * 2 * es
                    store = 2 * rows * bins * 2 * es
                    moved = pre + gather + fft + store
                print(f"{n_fft:>6} {prec:>4} {route:>5} {got[0]:>8} {got[1]:>5} {got[2]:>6}"
                      f" {sum(got[3:]):>5} {moved / minimum:>15.2f} {us * 1e6:>8.2f}"
                      f" {us / abi:>13.1f}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Goal: the fused route two launches and no fill, at most half the FFT route's bytes;\n"
          "nothing on the host per call (no copy or wait), warm host time within 20 us; launches\n"
          "recorded by the stand-in, not run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
