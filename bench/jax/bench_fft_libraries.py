"""wispen_fft and wispen_rfft through jax.jit against mkl_fft, pyfftw (FFTW, FFTW_MEASURE plans),
scipy.fft and ducc0 in the same process: complex and real, complex64/float32 and
complex128/float64, on one thread and on eight. Cases: single rows of the usual FFT benchmark
sizes (powers of two 16 .. 2^20 and 24, 60, 120, 1000, 3000, 10000, 30030), the primes 97,
1009, 4093 and 65537, and the batches 1000 x 1024, 100 x 4096 and 16 x 65536.

Each thread count runs in a child process whose environment sets WISPEN_NUM_THREADS,
MKL_NUM_THREADS and OMP_NUM_THREADS alike (pyfftw gets threads=, scipy workers=, ducc0
nthreads= with the same count). Every contender's output is checked against numpy.fft of the
same input before it is timed (a case that differs is left out and makes the run exit with
status 1); the contenders of a case are timed interleaved, best of three rounds. Ratios are
the contender's time over ours (above 1: ours faster); "best" is the faster of MKL and FFTW.
A library that is not installed is left out with a note; so is pyfftw above one thread when
mkl_fft is loaded (its threaded planner stalls in that process; the C++ bench_fft_generic and
bench_rfft compare against FFTW's threads).

Usage: bench_fft_libraries.py [quick] [threads ...]   (default threads 1 8; quick: fewer sizes)
"""
import os
import subprocess
import sys
import time

SIZES = [2 ** k for k in range(4, 21)] + [24, 60, 120, 1000, 3000, 10000, 30030, 97, 1009, 4093,
                                           65537]
QUICK_SIZES = [64, 1024, 10000, 65536, 1009]
BATCHES = [(1000, 1024), (100, 4096), (16, 65536)]


def child(threads, quick):
    sys.path.insert(0, os.path.dirname(__file__))
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np
    import scipy.fft

    from common import agrees, ready, register_targets, tolerance

    register_targets()
    libs = {}
    try:
        import mkl_fft

        libs["mkl"] = mkl_fft
    except ImportError:
        print("mkl_fft not installed: skipped")
    try:
        import pyfftw

        # pyfftw's multi-threaded planning stalls in a process that has loaded mkl_fft's
        # runtime (seen with threads=8): FFTW is then timed on one thread only.
        if threads > 1 and "mkl" in libs:
            print("pyfftw with several threads next to mkl_fft stalls: skipped at this count")
        else:
            libs["fftw"] = pyfftw
    except ImportError:
        print("pyfftw not installed: skipped")
    try:
        import ducc0

        libs["ducc0"] = ducc0
    except ImportError:
        print("ducc0 not installed: skipped")

    def ours_fn(kind, x):
        if kind == "fft":
            out = jax.ShapeDtypeStruct(x.shape, x.dtype)
            f = jax.jit(lambda v: jax.ffi.ffi_call("wispen_fft", out)(v, inverse=np.int64(0)))
        else:
            cdt = np.complex128 if x.dtype == np.float64 else np.complex64
            out = jax.ShapeDtypeStruct(x.shape[:-1] + (x.shape[-1] // 2 + 1,), cdt)
            f = jax.jit(lambda v: jax.ffi.ffi_call("wispen_rfft", out)(v))
        xd = jnp.asarray(x)
        return lambda: ready(f(xd))

    def contenders(kind, x):
        fns = {"ours": ours_fn(kind, x)}
        if "mkl" in libs:
            m = libs["mkl"]
            fns["mkl"] = (lambda: m.fft(x, axis=-1)) if kind == "fft" else (
                lambda: m.rfft(x, axis=-1))
        if "fftw" in libs:
            b = libs["fftw"].builders
            make = b.fft if kind == "fft" else b.rfft
            plan = make(x.copy(), threads=threads, planner_effort="FFTW_MEASURE")
            fns["fftw"] = lambda: plan(x)
        sf = scipy.fft.fft if kind == "fft" else scipy.fft.rfft
        fns["scipy"] = lambda: sf(x, workers=threads)
        if "ducc0" in libs:
            d = libs["ducc0"].fft
            df = d.c2c if kind == "fft" else d.r2c
            fns["ducc0"] = lambda: df(x, axes=(x.ndim - 1,), nthreads=threads)
        return fns

    def seconds(fn, target=0.004):
        reps, start = 0, time.perf_counter()
        while True:
            fn()
            reps += 1
            elapsed = time.perf_counter() - start
            if elapsed >= target:
                return elapsed / reps

    rng = np.random.default_rng(0)
    sizes = QUICK_SIZES if quick else SIZES
    cases = [(1, n) for n in sizes] + BATCHES
    refused = 0
    print(f"\n=== {threads} thread(s) ===")
    names = ["mkl", "fftw", "scipy", "ducc0"]
    for kind in ("fft", "rfft"):
        for dtype in (np.float32, np.float64):
            table, best_ratios, below = [], [], []
            for rows, n in cases:
                shape = (rows, n) if rows > 1 else (n,)
                x = rng.standard_normal(shape).astype(dtype)
                if kind == "fft":
                    x = (x + 1j * rng.standard_normal(shape).astype(dtype)).astype(
                        np.complex64 if dtype == np.float32 else np.complex128)
                ref = np.fft.fft(x.astype(np.complex128)) if kind == "fft" else np.fft.rfft(
                    x.astype(np.float64))
                tol = tolerance(dtype, n)
                fns = {}
                for name, fn in contenders(kind, x).items():
                    try:
                        got = fn()
                    except Exception as error:
                        print(f"refused {name} {kind} {shape}: {error}")
                        refused += 1
                        continue
                    if agrees(f"{name} {kind} {shape}", got, ref, tol):
                        fns[name] = fn
                    else:
                        refused += 1
                if "ours" not in fns:
                    continue
                best = {name: float("inf") for name in fns}
                for _ in range(3):
                    for name, fn in fns.items():
                        best[name] = min(best[name], min(seconds(fn) for _ in range(3)))
                ratios = {name: best[name] / best["ours"] for name in names if name in best}
                faster = [best[k] for k in ("mkl", "fftw") if k in best]
                if faster:
                    r = min(faster) / best["ours"]
                    ratios["best"] = r
                    best_ratios.append(r)
                    if r < 1:
                        below.append(f"{'x'.join(map(str, shape))} {r:.2f}")
                table.append((shape, best["ours"], ratios))
            prec = "float32" if dtype == np.float32 else "float64"
            print(f"\n{kind} {prec}, {threads} thread(s): ours in us, ratios = theirs / ours")
            cols = [c for c in names + ["best"]]
            print(f"{'case':>12} {'ours us':>10}" + "".join(f" {c:>7}" for c in cols))
            for shape, t, ratios in table:
                label = "x".join(map(str, shape))
                cells = "".join(f" {ratios[c]:7.2f}" if c in ratios else f" {'-':>7}" for c in cols)
                print(f"{label:>12} {t * 1e6:10.2f}{cells}")
            if best_ratios:
                med = float(np.median(best_ratios))
                print(f"median best/ours {med:.3f}; rows below 1: {', '.join(below) or 'none'}")
    return refused


def main():
    args = sys.argv[1:]
    if args and args[0] == "--child":
        return 1 if child(int(args[1]), args[2] == "1") else 0
    quick = "quick" in args
    counts = [int(a) for a in args if a.isdigit()] or [1, 8]
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
    for line in lscpu:
        if line.startswith("Model name"):
            print(line.strip())
        if line.startswith("Flags"):
            print("AVX-512 flags:", " ".join(f for f in line.split() if f.startswith("avx512")))
    status = 0
    for t in counts:
        env = dict(os.environ, WISPEN_NUM_THREADS=str(t), MKL_NUM_THREADS=str(t),
                   OMP_NUM_THREADS=str(t))
        done = subprocess.run([sys.executable, __file__, "--child", str(t), "1" if quick else "0"],
                              env=env)
        status = status or done.returncode
    return status


if __name__ == "__main__":
    sys.exit(main())
