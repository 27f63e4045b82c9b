"""Counted global-memory traffic of _nvrun's spectral statistics and frame features, without a
GPU: each launch runs on the CPU in the executor's counting build (a child process with the
stand-in NVRTC), which records per buffer the bytes every thread reads and writes and the
distinct bytes touched. Printed per call: launches, memsets, the minimum (input read once,
output written once), the distinct bytes touched and every access, each ÷ the minimum.
Goals on 'touched': <= 1.05 for the one-pass reductions, <= 2.05 for the bandwidth (its two
passes may read the row twice), <= 1.1 for the fused STFT + statistic route.
No device speed is measured: there is no device."""
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_contrast_calls import NVRTC_STANDIN, Counts, alloc, driver  # noqa: E402

import numpy as np  # noqa: E402

import _nvrun  # noqa: E402


def traffic():
    lib = driver()
    lib.cuda_standin_count_launches.argtypes = [ctypes.c_int]
    rng = np.random.default_rng(7)

    def put(a):
        a = np.ascontiguousarray(a, np.float64)
        p = alloc(lib, max(a.nbytes, 8))
        assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(p), a.ctypes.data_as(ctypes.c_void_p),
                                   ctypes.c_size_t(a.nbytes)) == 0
        return p

    es = 8  # double everywhere
    rows, n = 64, 1025
    M = rng.exponential(1.0, (rows, n)) + 0.01
    pm, pgy, pout, pgm = put(M), put(rng.standard_normal(rows)), put(np.zeros(rows)), put(M)
    plane = rows * n * es
    # Fused STFT + statistic: one signal, frames of 1024 points.
    L, n_fft, hop = 32768, 1024, 256
    frames = 1 + L // hop
    py = put(rng.standard_normal(L))
    pf = put(np.zeros(frames))
    # RMS: (batch, length) -> (batch, frames), centred.
    B, length, fl, rhop = 4, 22050, 2048, 512
    rframes = length // rhop + 1
    x = rng.standard_normal((B, length))
    px, pgx = put(x), put(x)
    rms = np.sqrt(np.mean(x ** 2)) * np.ones((B, rframes))
    prms, prgy, prout = put(rms), put(rng.standard_normal((B, rframes))), put(rms)
    # Onset: frame-major (batch, frames, bins); tonnetz: rows of 12 chroma.
    OB, OF = 2, 32
    pom, pogy = put(rng.exponential(1.0, (OB, OF, n))), put(rng.standard_normal((OB, OF)))
    poout, pogm = put(np.zeros((OB, OF))), put(np.zeros((OB, OF, n)))
    T = 2048
    pc, ptgy = put(np.abs(rng.standard_normal((T, 12)))), put(rng.standard_normal((T, 6)))
    ptout, ptgc = put(np.zeros((T, 6))), put(np.zeros((T, 12)))
    oplane = OB * OF * n * es

    def reduce(stat):
        return lambda: _nvrun.spectral_reduce_resident(pm, pout, rows, n, stat, 10.0, 2.0, 1e-10,
                                                       0.85, 2)

    def adjoint(stat, p=2.0):
        return lambda: _nvrun.spectral_adjoint_resident(pm, pgy, pgm, rows, n, stat, 10.0, p,
                                                        1e-10, 2)

    def fused(stat):
        return lambda: _nvrun.spectral_signal_resident(py, pf, 1, L, "hann", n_fft, hop, True,
                                                       stat, 10.0, 2.0, 1e-10, 0.85, 2)

    # (name, call, minimum bytes)
    cases = [
        ("spectral centroid", reduce(0), plane + rows * es),
        ("spectral bandwidth p=2", reduce(1), plane + rows * es),
        ("spectral flatness", reduce(2), plane + rows * es),
        ("spectral rolloff", reduce(3), plane + rows * es),
        ("centroid gradient", adjoint(0), 2 * plane + rows * es),
        ("bandwidth gradient p=2", adjoint(1), 2 * plane + rows * es),
        ("bandwidth gradient p=1.5", adjoint(1, 1.5), 2 * plane + rows * es),
        ("flatness gradient", adjoint(2), 2 * plane + rows * es),
        ("fused STFT + centroid", fused(0), (L + frames) * es),
        ("fused STFT + bandwidth", fused(1), (L + frames) * es),
        ("rms", lambda: _nvrun.rms_resident(px, prout, B, length, rframes, fl, rhop, True, 2, 0,
                                            0), (B * length + B * rframes) * es),
        ("rms gradient", lambda: _nvrun.rms_adjoint_resident(
            px, prms, prgy, pgx, B, length, rframes, fl, rhop, True, 2, 0, 0),
         (2 * B * length + 2 * B * rframes) * es),
        ("onset strength", lambda: _nvrun.onset_strength_resident(pom, poout, OB, OF, n, 2, 0, 0),
         oplane + OB * OF * es),
        ("onset gradient", lambda: _nvrun.onset_strength_adjoint_resident(
            pom, pogy, pogm, OB, OF, n, 2, 0, 0), 2 * oplane + OB * OF * es),
        ("tonnetz", lambda: _nvrun.tonnetz_resident(pc, ptout, T, 2, 0, 0), 18 * T * es),
        ("tonnetz gradient", lambda: _nvrun.tonnetz_adjoint_resident(pc, ptgy, ptgc, T, 2, 0, 0),
         30 * T * es),
    ]
    # Every module loaded from here on runs the executor's counting build.
    lib.cuda_standin_count_launches(1)
    print(f"{'call (double)':<28} {'launches':>8} {'memsets':>7} {'minimum':>9} {'touched':>9}"
          f" {'ratio':>6} {'loads+stores':>12} {'ratio':>6}")
    for name, fn, minimum in cases:
        fn()  # loads the module (its counting build) outside the count
        lib.cuda_standin_clear_log()
        fn()
        lib.cuCtxSynchronize()
        data = footprint = 0
        for i in range(lib.cuda_standin_launch_count()):
            c = Counts()
            assert lib.cuda_standin_launch_counts(ctypes.c_size_t(i), ctypes.byref(c)) == 0
            assert c.counted == 1
            k = min(c.params, 32)
            data += sum(c.param_read[j] + c.param_written[j] for j in range(k))
            footprint += sum(c.param_distinct[j] for j in range(k))
        launches = lib.cuda_standin_launch_count()
        memsets = lib.cuda_standin_calls(b"cuMemsetD8Async")
        print(f"{name:<28} {launches:>8} {memsets:>7} {minimum:>9} {footprint:>9}"
              f" {footprint / minimum:>6.3f} {data:>12} {data / minimum:>6.2f}")
    print("Sizes: planes of 64 rows x 1025 bins; fused: 32768 samples, n_fft 1024, hop 256;\n"
          "rms: 4 x 22050 samples, frames of 2048 every 512; onset: 2 x 32 frames x 1025 bins;\n"
          "tonnetz: 2048 rows. 'touched' counts the distinct bytes of every buffer a launch\n"
          "reads or writes (window and twiddle tables included); 'loads+stores' every thread's\n"
          "accesses (the RMS frames overlap fl / hop = 4 times, the onset reads each frame as\n"
          "the current and the previous one).")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--traffic":
        traffic()
        return 0
    if not _nvrun.nvrtc_available() or not NVRTC_STANDIN.exists():
        print("bench_feature_traffic: no NVRTC or no stand-in NVRTC; skipped")
        return 0
    env = dict(os.environ, WISPEN_NVRTC_PATH=str(NVRTC_STANDIN),
               WISPEN_CACHE_DIR=tempfile.mkdtemp(prefix="wispen_bench_feature_traffic_"))
    return subprocess.run([sys.executable, __file__, "--traffic"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
