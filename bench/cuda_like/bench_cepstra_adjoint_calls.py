"""Host side of the GPU cepstra gradient on the stand-in CUDA driver, its launches recorded but
not run (the real NVRTC's images are listed, not executed): per call the launches in order, the
fills and allocations from the call log, and the host time of a warm resident call beside
abi_version (the bare binding call) in the same run, with and without the top_db clamp. n_fft
1024 and 4096, hop n_fft/4, 64 bands, 20 coefficients, double and float. No device speed is
measured: there is no device."""
import ctypes
import sys

from bench_mel_adjoint_calls import _nvrun, triangles
from standin_calls import alloc, best_time, open_driver, warm_call_log

N_MELS, N_OUT = 64, 20


def main():
    if not _nvrun.nvrtc_available():
        print("bench_cepstra_adjoint_calls: no NVRTC; skipped")
        return 0
    lib = open_driver(_nvrun)
    base = alloc(lib, 1 << 26)
    gc, x, gx = base, base + (1 << 24), base + (1 << 25)
    abi = best_time(lambda: _nvrun.abi_version(), 100_000, lib)
    print(f"abi_version: {abi * 1e6:.3f} us per call")
    print(f"{'n_fft':>6} {'prec':>4} {'clamp':>5} {'launches':>8} {'fills':>5} {'allocs':>6}"
          f" {'host waits':>10} {'us/call':>8} {'/ abi_version':>13}  kernels")
    batch, frames = 1, 32
    for n_fft in (1024, 4096):
        hop = n_fft // 4
        length = (frames - 1) * hop
        fb = triangles(N_MELS, n_fft // 2 + 1)
        for prec in (2, 1):
            for top_db in (-1.0, 80.0):

                def run():
                    _nvrun.cepstra_adjoint_resident(gc, x, gx, batch, length, fb, n_fft, hop, True,
                                                    N_OUT, 22.0, top_db, 1e-10, "hann", prec)

                calls, names = warm_call_log(run, lib)
                t = best_time(run, 200, lib)
                print(f"{n_fft:>6} {prec:>4} {int(top_db >= 0):>5} {calls[0]:>8} {calls[1]:>5}"
                      f" {calls[2]:>6} {sum(calls[3:]):>10} {t * 1e6:>8.2f} {t / abi:>13.1f}"
                      f"  {' '.join(names)}")
    lib.cuMemFree_v2(ctypes.c_uint64(base))
    print("Launches recorded by the stand-in, not run; nothing waits on the host. The forward\n"
          "mel and the mel gradient are those drivers' own routes.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
