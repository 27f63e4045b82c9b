"""wispen_fft and wispen_rfft through jax.jit at the usual FFT benchmark sizes (powers of two
and smooth non-powers), against jnp.fft, numpy.fft, scipy.fft and ducc0 in this run. Every
size runs a batch of about 2^20 complex values (at least one row), double precision. numpy.fft
is the reference: every contender's output is checked against it before it is timed, and one
that differs (or that the entry point refuses) is left out of the table and makes the run exit
with status 1."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402

from common import agrees, best_time, print_table, ready, register_targets, tolerance  # noqa: E402

POWERS = [2 ** k for k in range(1, 19)]
NON_POWERS = [6, 9, 12, 15, 18, 24, 36, 80, 108, 210, 504, 1000, 1960, 4725, 10368, 27000,
              75600, 165375]
TOTAL = 1 << 20


def ffi_fft(shape):
    out = jax.ShapeDtypeStruct(shape, jnp.complex128)
    return jax.jit(lambda x: jax.ffi.ffi_call("wispen_fft", out)(x, inverse=np.int64(0)))


def ffi_rfft(shape):
    out = jax.ShapeDtypeStruct(shape[:-1] + (shape[-1] // 2 + 1,), jnp.complex128)
    return jax.jit(lambda x: jax.ffi.ffi_call("wispen_rfft", out)(x))


def references(kind):
    numpy_fn = np.fft.fft if kind == "fft" else np.fft.rfft
    scipy_fn = scipy.fft.fft if kind == "fft" else scipy.fft.rfft
    jnp_fn = jax.jit(jnp.fft.fft if kind == "fft" else jnp.fft.rfft)
    refs = {
        "jnp.fft": lambda x, xd: ready(jnp_fn(xd)),
        "numpy": lambda x, xd: numpy_fn(x),
        "scipy": lambda x, xd: scipy_fn(x, workers=-1),
    }
    try:
        import ducc0
        if kind == "fft":
            refs["ducc0"] = lambda x, xd: ducc0.fft.c2c(x, axes=(1,), nthreads=0)
        else:
            refs["ducc0"] = lambda x, xd: ducc0.fft.r2c(x, axes=(1,), nthreads=0)
    except ImportError:
        print("ducc0 not installed: skipped")
    return refs


def run(kind, sizes, rng):
    refs = references(kind)
    reference = np.fft.fft if kind == "fft" else np.fft.rfft
    rows, refused = [], 0
    for n in sizes:
        batch = max(TOTAL // n, 1)
        if kind == "fft":
            x = rng.standard_normal((batch, n)) + 1j * rng.standard_normal((batch, n))
            ours = ffi_fft(x.shape)
        else:
            x = rng.standard_normal((batch, n))
            ours = ffi_rfft(x.shape)
        xd = jnp.asarray(x)
        want = reference(x)
        tol = tolerance(np.float64, n)
        try:
            got = ready(ours(xd))
        except Exception as error:  # the entry point refuses this case
            print(f"refused ours {kind} n={n}: {error}")
            refused += 1
            continue
        if not agrees(f"ours {kind} n={n}", got, want, tol):
            refused += 1
            continue
        times = {"ours": best_time(lambda: ready(ours(xd)), budget=3.0)}
        for name, fn in refs.items():
            if agrees(f"{name} {kind} n={n}", fn(x, xd), want, tol):
                times[name] = best_time(lambda: fn(x, xd), budget=3.0)
            else:
                refused += 1
        rows.append((f"{n} x{batch}", times))
    print_table(f"{kind}, complex128 out", list(refs), rows)
    return refused


def main():
    register_targets()
    rng = np.random.default_rng(0)
    only = sys.argv[1:]
    refused = 0
    for kind in ("fft", "rfft"):
        if only and kind not in only:
            continue
        refused += run(kind, POWERS + NON_POWERS, rng)
    if refused:
        print(f"{refused} cases refused (see above)")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
