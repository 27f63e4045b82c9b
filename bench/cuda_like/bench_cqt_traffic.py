"""Counted traffic of _nvrun's forward CQT by route, without a GPU: cqt_resident on 7 octaves of
12 bins (one per level, n_fft 256, hop 512 >> level) over 8 rows of 2^18 samples, once through
the fused route (one wispen_cqtf per octave) and once through the STFT route a core-1 hint forces
(framed STFT into a spectrum block, then wispen_cqtred). Each launch runs on the CPU in the
executor's counting build (a child process with the stand-in NVRTC), which records per buffer
the distinct bytes every launch reads or writes. Printed per route: launches per octave,
memsets, 2-D copies, the distinct global bytes touched and that ÷ the minimum (input read once,
output written once), and the fused ÷ STFT ratio of the bytes. Goals: the fused route one kernel
per octave and at most half the STFT route's bytes. WISPEN_BENCH_CQT_LOG2 sets the row length
(default 18). No device speed is measured: there is no device."""
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_contrast_calls import NVRTC_STANDIN, Counts, alloc, driver  # noqa: E402

import numpy as np  # noqa: E402
import scipy.signal as ss  # noqa: E402

import _nvrun  # noqa: E402

B, LEVELS, ROWS, N_FFT, HOP0 = 8, 7, 12, 256, 512


def octaves(rng):
    """One octave per level; each kernel row nonzero on a narrow band, as constant-Q filters."""
    nb = N_FFT // 2 + 1
    out = []
    for level in range(LEVELS):
        re, im = rng.standard_normal((ROWS, nb)), rng.standard_normal((ROWS, nb))
        for r in range(ROWS):
            lo = nb // 2 + r * (nb // 2) // ROWS
            mask = (np.arange(nb) >= lo) & (np.arange(nb) < lo + 8)
            re[r] *= mask
            im[r] *= mask
        out.append((level, HOP0 >> level, N_FFT, (LEVELS - 1 - level) * ROWS, re, im))
    return out


def traffic():
    lib = driver()
    lib.cuda_standin_count_launches.argtypes = [ctypes.c_int]
    rng = np.random.default_rng(35)
    length = 1 << int(os.environ.get("WISPEN_BENCH_CQT_LOG2", "18"))
    frames = length // HOP0 + 1
    n_bins = LEVELS * ROWS
    taps = ss.firwin(65, 0.5)
    taps[0::2] = 0.0
    taps[32] = 0.5
    octs = octaves(rng)
    x = rng.standard_normal((B, length))
    px = alloc(lib, x.nbytes)
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(px), x.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(x.nbytes)) == 0
    out_bytes = B * n_bins * frames * 16
    pout = alloc(lib, out_bytes)
    minimum = x.nbytes + out_bytes

    def call():
        _nvrun.cqt_resident(px, pout, B, length, LEVELS, octs, taps, "bench-cqt", n_bins, frames,
                            "complex", 1e-10, 2)
        lib.cuCtxSynchronize()

    lib.cuda_standin_count_launches(1)
    print(f"cqt_resident, double: {B} x {length} samples, {LEVELS} octaves of {ROWS} bins, "
          f"n_fft {N_FFT}, {frames} frames")
    print(f"{'route':<6} {'launches':>8} {'/octave':>7} {'memsets':>7} {'2-D copies':>10}"
          f" {'touched':>12} {'÷ minimum':>9} {'seconds':>8}")
    touched = {}
    for route in ("fused", "stft"):
        _nvrun.shape_hint_clear()
        if route == "stft":
            for (level, hop, n_fft, _, _, _) in octs:
                _nvrun.set_shape_hint("cqt", n_fft, hop, False, 64, "complex", 0, 0, 0, 0, 0, 1)
        call()  # loads the modules (their counting builds) outside the count
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        call()
        seconds = time.perf_counter() - start
        footprint = 0
        for i in range(lib.cuda_standin_launch_count()):
            c = Counts()
            assert lib.cuda_standin_launch_counts(ctypes.c_size_t(i), ctypes.byref(c)) == 0
            assert c.counted == 1
            footprint += sum(c.param_distinct[j] for j in range(min(c.params, 32)))
        launches = lib.cuda_standin_launch_count()
        memsets = lib.cuda_standin_calls(b"cuMemsetD8Async")
        copies = lib.cuda_standin_calls(b"cuMemcpy2DAsync_v2")
        touched[route] = footprint
        print(f"{route:<6} {launches:>8} {launches / LEVELS:>7.2f} {memsets:>7} {copies:>10}"
              f" {footprint:>12} {footprint / minimum:>9.2f} {seconds:>8.1f}")
    _nvrun.shape_hint_clear()
    print(f"fused ÷ stft bytes: {touched['fused'] / touched['stft']:.3f} (goal <= 0.5)")
    print("Launches include the 6 half-band decimations; 'touched' counts the distinct bytes of\n"
          "every buffer a launch reads or writes (kernel banks and twiddle tables included);\n"
          "'seconds' is the CPU executor's counting run, not a device time.")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--traffic":
        traffic()
        return 0
    if not _nvrun.nvrtc_available() or not NVRTC_STANDIN.exists():
        print("bench_cqt_traffic: no NVRTC or no stand-in NVRTC; skipped")
        return 0
    env = dict(os.environ, WISPEN_NVRTC_PATH=str(NVRTC_STANDIN),
               WISPEN_CACHE_DIR=tempfile.mkdtemp(prefix="wispen_bench_cqt_traffic_"))
    return subprocess.run([sys.executable, __file__, "--traffic"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
