"""The filter targets through jax.jit: wispen_conv_direct and wispen_conv_fft against numpy and
scipy.signal convolutions, wispen_conv_adjoint against scipy.signal.correlate and as the VJP of
both convolutions, wispen_lfilter against scipy.signal.lfilter (with lfiltic histories) and
its time-reversed VJP, the results at 1 and 8 threads, and the refusals of malformed calls."""
import os
import pathlib
import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.signal as ss
from jax.test_util import check_grads

from jaxbridge_targets import ffi, ffi_error, register_targets

RNG = np.random.default_rng(20)
I64 = np.int64


def tol(dtype, scale=1.0):
    """Absolute tolerance for results of magnitude `scale` in the precision of `dtype`."""
    eps = np.finfo(np.dtype(dtype)).eps
    return 64 * eps * scale


def signal(shape, dtype):
    x = RNG.standard_normal(shape)
    if np.issubdtype(np.dtype(dtype), np.complexfloating):
        x = x + 1j * RNG.standard_normal(shape)
    return x.astype(dtype)


def full_conv(a, b):
    """Row-wise full convolutions of a (rows, La) with b (1 or rows, Lb), in double precision."""
    wide = np.complex128 if np.iscomplexobj(a) else np.float64
    a, b = a.astype(wide), b.astype(wide)
    return np.stack([np.convolve(row, b[r if len(b) > 1 else 0]) for r, row in enumerate(a)])


def call(target, out_shape, out_dtype, **attrs):
    """A traceable call of `target` (for use under jax.jit and in VJPs)."""
    register_targets()
    result = jax.ShapeDtypeStruct(tuple(out_shape), np.dtype(out_dtype))
    return lambda *args: jax.ffi.ffi_call(target, result)(*args, **attrs)


# (rows, L, krows, K, start, out_len): whole responses, windows, kernels longer than the signal,
# the last sample alone, one tap, windows that reach past the response's end are refused below.
DIRECT_CASES = [
    (1, 10, 1, 3, 0, 12), (3, 50, 1, 7, 0, 56), (3, 50, 3, 7, 5, 40), (2, 5, 2, 20, 0, 24),
    (4, 9, 1, 33, 30, 11), (1, 10, 1, 3, 11, 1), (5, 100, 1, 1, 0, 100), (2, 300, 2, 129, 64, 300),
]


@pytest.mark.parametrize("rows, L, krows, K, start, out_len", DIRECT_CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_conv_direct_matches_numpy_and_scipy(rows, L, krows, K, start, out_len, dtype):
    x, k = signal((rows, L), dtype), signal((krows, K), dtype)
    got = ffi("wispen_conv_direct", (rows, out_len), dtype, x, k, start=I64(start))
    want = full_conv(x, k)[:, start:start + out_len]
    scipy_rows = [ss.convolve(row.astype(np.float64), k[r if krows > 1 else 0].astype(np.float64),
                              method="direct") for r, row in enumerate(x)]
    np.testing.assert_allclose(want, np.stack(scipy_rows)[:, start:start + out_len], atol=1e-12)
    assert got.dtype == dtype
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(dtype, np.sqrt(K) * 4))


# (rows, La, brows, Lb, extra nf, start, out_len): nf the full length, longer, odd, even.
FFT_CASES = [
    (1, 10, 1, 3, 0, 0, 12), (3, 50, 1, 7, 8, 0, 56), (3, 50, 3, 7, 1, 3, 50),
    (2, 1000, 2, 129, 0, 100, 1000), (4, 257, 1, 64, 3, 0, 320), (2, 8, 1, 33, 11, 30, 10),
    (3, 4096, 3, 500, 4, 0, 4595),
]


@pytest.mark.parametrize("rows, La, brows, Lb, extra, start, out_len", FFT_CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128, np.complex64])
def test_conv_fft_matches_fftconvolve_and_oaconvolve(rows, La, brows, Lb, extra, start, out_len,
                                                     dtype):
    a, b = signal((rows, La), dtype), signal((brows, Lb), dtype)
    nf = La + Lb - 1 + extra
    got = ffi("wispen_conv_fft", (rows, out_len), dtype, a, b, nf=I64(nf), start=I64(start))
    wide = np.complex128 if np.iscomplexobj(a) else np.float64
    bb = np.broadcast_to(b, (rows, Lb)).astype(wide)
    fft = ss.fftconvolve(a.astype(wide), bb, axes=-1)[:, start:start + out_len]
    oa = ss.oaconvolve(a.astype(wide), bb, axes=-1)[:, start:start + out_len]
    np.testing.assert_allclose(fft, oa, atol=1e-9)
    assert got.dtype == dtype
    scale = np.sqrt(Lb) * 4 * np.log2(nf + 1)
    np.testing.assert_allclose(got, fft, rtol=0, atol=tol(dtype, scale))


def test_conv_fft_complex_with_real_values_matches_the_real_path():
    a, b = signal((3, 200), np.float64), signal((1, 31), np.float64)
    attrs = dict(nf=I64(240), start=I64(0))
    real = ffi("wispen_conv_fft", (3, 230), np.float64, a, b, **attrs)
    cplx = ffi("wispen_conv_fft", (3, 230), np.complex128, a.astype(complex), b.astype(complex),
               **attrs)
    np.testing.assert_allclose(cplx.real, real, atol=1e-12)
    assert np.abs(cplx.imag).max() < 1e-12


def adjoint_attrs(start, Lw, L_in, Lg):
    """off, sl_start and nf that line the adjoint up with a forward window starting at `start`:
    result sample m' is the gradient for input sample m' of length L_in."""
    off = max(0, start - (Lw - 1))
    sl_start = off + Lw - 1 - start
    nf = max(off + Lg + Lw - 1, sl_start + L_in)
    return off, sl_start, nf


# (rows, La, wrows, Lb, start, out_len) of a forward call whose adjoint is taken.
ADJOINT_CASES = [
    (1, 10, 1, 3, 0, 12), (3, 40, 1, 9, 4, 30), (3, 40, 3, 9, 0, 48), (2, 7, 2, 25, 20, 12),
    (4, 300, 1, 64, 63, 300),
]


@pytest.mark.parametrize("rows, La, wrows, Lb, start, out_len", ADJOINT_CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128, np.complex64])
def test_conv_adjoint_matches_correlate(rows, La, wrows, Lb, start, out_len, dtype):
    g, w = signal((rows, out_len), dtype), signal((wrows, Lb), dtype)
    off, sl_start, nf = adjoint_attrs(start, Lb, La, out_len)
    attrs = dict(nf=I64(nf), off=I64(off), sl_start=I64(sl_start))
    got = ffi("wispen_conv_adjoint", (rows, La), dtype, g, w, sum_rows=I64(0), **attrs)
    wide = np.complex128 if np.iscomplexobj(g) else np.float64
    want = []
    for r in range(rows):
        # correlate(g, w)[k] = sum_j g[j] conj(w[j - k + Lb - 1]); the gradient of input sample
        # m is sum_j g[j] conj(w[start + j - m]), at k = m - start + Lb - 1.
        c = ss.correlate(g[r].astype(wide), w[r if wrows > 1 else 0].astype(wide), mode="full")
        k = np.arange(La) - start + Lb - 1
        inside = (k >= 0) & (k < len(c))
        want.append(np.where(inside, c[np.clip(k, 0, len(c) - 1)], 0))
    want = np.stack(want)
    scale = np.sqrt(Lb) * 4 * np.log2(nf + 1)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(dtype, scale))
    summed = ffi("wispen_conv_adjoint", (1, La), dtype, g, w, sum_rows=I64(1), **attrs)
    np.testing.assert_allclose(summed[0], want.sum(axis=0), rtol=0, atol=rows * tol(dtype, scale))


def test_conv_adjoint_impulse_gives_the_reversed_conjugated_kernel():
    w = signal((1, 9), np.complex128)
    got = ffi("wispen_conv_adjoint", (1, 9), np.complex128, np.ones((1, 1), np.complex128), w,
              nf=I64(9), off=I64(0), sl_start=I64(0), sum_rows=I64(0))
    np.testing.assert_allclose(got[0], np.conj(w[0, ::-1]), atol=1e-14)


def conv_with_vjp(kind, rows, La, brows, Lb, start, out_len, dtype):
    """wispen_conv_direct or wispen_conv_fft as a jax.custom_vjp whose backward pass runs
    wispen_conv_adjoint for both operands."""
    nf = La + Lb - 1 + 3
    if kind == "direct":
        forward = call("wispen_conv_direct", (rows, out_len), dtype, start=I64(start))
    else:
        forward = call("wispen_conv_fft", (rows, out_len), dtype, nf=I64(nf), start=I64(start))
    complex_data = np.issubdtype(np.dtype(dtype), np.complexfloating)

    def adjoint(g, w, L_in, Lw, summed):
        off, sl_start, n = adjoint_attrs(start, Lw, L_in, out_len)
        f = call("wispen_conv_adjoint", (1 if summed else rows, L_in), dtype, nf=I64(n),
                 off=I64(off), sl_start=I64(sl_start), sum_rows=I64(int(summed)))
        # JAX's cotangent of a complex value is the conjugate of the adjoint's gradient.
        return jnp.conj(f(jnp.conj(g), w)) if complex_data else f(g, w)

    @jax.custom_vjp
    def conv(a, b):
        return forward(a, b)

    def fwd(a, b):
        return forward(a, b), (a, b)

    def bwd(res, g):
        a, b = res
        return adjoint(g, b, La, Lb, False), adjoint(g, a, Lb, La, brows == 1 and rows > 1)

    conv.defvjp(fwd, bwd)
    return conv


@pytest.mark.parametrize("kind, dtype", [("direct", np.float64), ("fft", np.float64),
                                         ("fft", np.complex128)])
@pytest.mark.parametrize("rows, La, brows, Lb, start, out_len",
                         [(1, 12, 1, 5, 0, 16), (3, 9, 1, 4, 2, 8), (2, 6, 2, 11, 3, 12)])
def test_convolution_gradients(kind, dtype, rows, La, brows, Lb, start, out_len):
    conv = conv_with_vjp(kind, rows, La, brows, Lb, start, out_len, dtype)
    a, b = signal((rows, La), dtype), signal((brows, Lb), dtype)
    check_grads(conv, (a, b), order=1, modes=["rev"])


def lfilter_call(x, b, a, zy=None, xh=None, fourth=None):
    hzi = zy is not None
    rows = int(np.prod(x.shape[:-1]))
    dummy = np.zeros(1, x.dtype)
    xh = dummy if xh is None else xh
    zy = dummy if zy is None else zy
    fourth = dummy if fourth is None else fourth
    return ffi("wispen_lfilter", x.shape, x.dtype, x, b, a, fourth, xh, zy, hzi=I64(hzi)), rows


def stable_filter(order, rng):
    """b with order + 1 taps and a_1 .. a_order of a stable A (poles inside radius 0.9)."""
    if order == 0:
        return rng.standard_normal(3), np.zeros(0)
    pairs = order // 2
    upper = rng.uniform(0.3, 0.9, pairs) * np.exp(1j * rng.uniform(0, np.pi, pairs))
    poles = np.concatenate([upper, np.conj(upper), rng.uniform(-0.9, 0.9, order % 2)])
    a = np.real(np.poly(poles))
    return rng.standard_normal(order + 1) * 0.5, a[1:]


def lfilter_reference(x, b, a, zy=None, xh=None):
    """scipy.signal.lfilter of each row in double, from the given histories (zy most recent
    first, xh oldest first)."""
    den = np.concatenate([[1.0], a])
    rows = x.reshape(-1, x.shape[-1]).astype(np.float64)
    out = []
    for r, row in enumerate(rows):
        if zy is None:
            out.append(ss.lfilter(b, den, row))
        else:
            past_x = xh[r][::-1] if len(b) > 1 else np.zeros(0)
            zi = ss.lfiltic(b, den, y=zy[r], x=past_x)
            out.append(ss.lfilter(b, den, row, zi=zi)[0])
    return np.stack(out).reshape(x.shape)


def gain(b, a):
    """A bound on |y| / max|x| from the impulse response's absolute sum."""
    impulse = np.zeros(4000)
    impulse[0] = 1
    return np.abs(ss.lfilter(b, np.concatenate([[1.0], a]), impulse)).sum()


@pytest.mark.parametrize("order", range(13))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("history", [False, True])
def test_lfilter_matches_scipy(order, dtype, history):
    rng = np.random.default_rng(100 + order)
    b, a = stable_filter(order, rng)
    for shape in [(3, 257), (2, 2, 400), (301,), (1, 1)]:
        x = rng.standard_normal(shape).astype(dtype)
        rows = int(np.prod(shape[:-1]))
        zy = xh = None
        if history:
            zy = rng.standard_normal((rows, order)).astype(dtype)
            xh = rng.standard_normal((rows, len(b) - 1)).astype(dtype)
        got, _ = lfilter_call(x, b.astype(dtype), a.astype(dtype), zy=zy, xh=xh)
        want = lfilter_reference(x, b.astype(dtype).astype(np.float64),
                                 a.astype(dtype).astype(np.float64), zy, xh)
        assert got.shape == x.shape and got.dtype == dtype
        scale = gain(b, a) * (1 + np.abs(want).max()) * max(order, 1)
        np.testing.assert_allclose(got, want, rtol=0, atol=tol(dtype, scale))


def test_lfilter_edge_values():
    # b = [1], a = [c]: y[0] = x[0], y[1] = x[1] - c x[0].
    x = RNG.standard_normal((1, 9))
    got, _ = lfilter_call(x, np.array([1.0]), np.array([0.25]))
    assert got[0, 0] == x[0, 0] and abs(got[0, 1] - (x[0, 1] - 0.25 * x[0, 0])) < 1e-15
    # zy is read most recent first.
    got, _ = lfilter_call(np.zeros((1, 3)), np.array([1.0]), np.array([0.5, 0.25]),
                          zy=np.array([[5.0, 7.0]]))
    assert got[0, 0] == -0.5 * 5 - 0.25 * 7
    # Zero histories give the run from rest; the fourth buffer changes nothing.
    b, a = stable_filter(3, RNG)
    x = RNG.standard_normal((2, 101))
    rest, _ = lfilter_call(x, b, a)
    zero, _ = lfilter_call(x, b, a, zy=np.zeros((2, 3)), xh=np.zeros((2, 3)),
                           fourth=RNG.standard_normal(17))
    np.testing.assert_allclose(zero, rest, rtol=0, atol=1e-13)


def lfilter_with_vjp(b, a):
    forward = lambda x: call("wispen_lfilter", x.shape, x.dtype, hzi=I64(0))(
        x, b, a, jnp.zeros(1, x.dtype), jnp.zeros(1, x.dtype), jnp.zeros(1, x.dtype))

    @jax.custom_vjp
    def lfilter(x):
        return forward(x)

    # Filtering from rest is a lower-triangular Toeplitz map; its transpose filters the
    # time-reversed cotangent and reverses the result.
    lfilter.defvjp(lambda x: (forward(x), None), lambda _, g: (forward(g[..., ::-1])[..., ::-1],))
    return lfilter


@pytest.mark.parametrize("order", [0, 2, 6, 10])
def test_lfilter_gradient(order):
    b, a = stable_filter(order, np.random.default_rng(order))
    check_grads(lfilter_with_vjp(b, a), (RNG.standard_normal((2, 23)),), order=1, modes=["rev"])


THREAD_SCRIPT = """
import sys, numpy as np
sys.path.insert(0, {tests!r})
from jaxbridge_targets import ffi
rng = np.random.default_rng(5)
x = rng.standard_normal((16, 5000)); k = rng.standard_normal((1, 300))
z = x[:, :2000] + 1j * rng.standard_normal((16, 2000))
attrs = dict(nf=np.int64(2400), off=np.int64(0), sl_start=np.int64(0))
r = dict(
    direct=ffi("wispen_conv_direct", (16, 5299), np.float64, x, k, start=np.int64(0)),
    fft=ffi("wispen_conv_fft", (16, 5299), np.float64, x, k, nf=np.int64(5400), start=np.int64(0)),
    odd=ffi("wispen_conv_fft", (16, 5299), np.float32, x.astype(np.float32),
            k.astype(np.float32), nf=np.int64(5301), start=np.int64(0)),
    cfft=ffi("wispen_conv_fft", (16, 2299), np.complex128, z, k.astype(complex), nf=np.int64(2400),
             start=np.int64(0)),
    adj=ffi("wispen_conv_adjoint", (1, 2000), np.complex128, z, z[:1, :300], sum_rows=np.int64(1),
            **attrs),
    radj=ffi("wispen_conv_adjoint", (1, 2000), np.float64, x[:, :2000], k, sum_rows=np.int64(1),
             **attrs),
    iir=ffi("wispen_lfilter", x.shape, np.float64, x, np.array([0.2, 0.3, 0.1]),
            np.array([-1.2, 0.5, -0.1, 0.02, 0.01]), np.zeros(1), np.zeros(1), np.zeros(1),
            hzi=np.int64(0)))
np.savez({out!r}, **r)
"""


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    results = {}
    for threads in ("1", "8"):
        out = tmp_path / f"t{threads}.npz"
        script = THREAD_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), out=str(out))
        env = dict(os.environ, WISPEN_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
        results[threads] = np.load(out)
    for key in results["1"].files:
        np.testing.assert_array_equal(results["1"][key], results["8"][key], err_msg=key)


F64 = np.float64
# (target, out shape, out dtype, args, attrs, message) in the order of each check.
def conv_direct_refusals():
    x, k = np.zeros((2, 10)), np.zeros((1, 3))
    msg = "conv_direct: "
    return [
        ("wispen_conv_direct", (2, 12), F64, (x[0], k), dict(start=I64(0)),
         msg + "buffers must be rank-2 rows"),
        ("wispen_conv_direct", (2, 12), F64, (np.zeros((2, 0)), k), dict(start=I64(0)),
         msg + "row counts and lengths must be positive"),
        ("wispen_conv_direct", (2, 12), F64, (x, np.zeros((3, 3))), dict(start=I64(0)),
         msg + "kernel rows must be one or match the signal rows"),
        ("wispen_conv_direct", (1, 12), F64, (x, k), dict(start=I64(0)),
         msg + "kernel rows must be one or match the signal rows"),
        ("wispen_conv_direct", (2, 1), F64, (x, k), dict(start=I64(12)),
         msg + "output slice is outside the full response"),
        ("wispen_conv_direct", (2, 13), F64, (x, k), dict(start=I64(0)),
         msg + "output slice is outside the full response"),
        ("wispen_conv_direct", (2, 1), F64, (x, k), dict(start=I64(-1)),
         msg + "output slice is outside the full response"),
        ("wispen_conv_direct", (2, 12), F64, (x, k.astype(np.float32)), dict(start=I64(0)),
         msg + "expected matching float32 or float64 buffers"),
        ("wispen_conv_direct", (2, 12), np.complex128, (x.astype(complex), k.astype(complex)),
         dict(start=I64(0)), msg + "expected matching float32 or float64 buffers"),
    ]


def conv_fft_refusals():
    a, b = np.zeros((2, 10)), np.zeros((1, 3))
    msg = "conv_fft: "
    at = lambda nf, start=0: dict(nf=I64(nf), start=I64(start))
    return [
        ("wispen_conv_fft", (2, 12), F64, (a, b[0]), at(12), msg + "buffers must be rank-2 rows"),
        ("wispen_conv_fft", (2, 12), F64, (a, b), at(0),
         msg + "dimensions are outside the native engine range"),
        ("wispen_conv_fft", (2, 12), F64, (a, b), at(2 ** 31),
         msg + "dimensions are outside the native engine range"),
        ("wispen_conv_fft", (2, 12), F64, (a, np.zeros((3, 3))), at(12),
         msg + "b rows must be one or match a rows"),
        ("wispen_conv_fft", (2, 12), F64, (a, b), at(11),
         msg + "invalid transform length or output window"),
        ("wispen_conv_fft", (2, 12), F64, (a, b), at(12, 1),
         msg + "invalid transform length or output window"),
        ("wispen_conv_fft", (2, 12), F64, (a, b.astype(complex)), at(12),
         msg + "expected matching float32/64 or complex64/128 buffers"),
        ("wispen_conv_fft", (2, 12), np.int32, (a.astype(np.int32), b.astype(np.int32)), at(12),
         msg + "expected matching float32/64 or complex64/128 buffers"),
    ]


def conv_adjoint_refusals():
    g, w = np.zeros((2, 12)), np.zeros((1, 3))
    msg = "conv_adjoint: "
    at = lambda nf=14, off=0, sl=0, s=0: dict(nf=I64(nf), off=I64(off), sl_start=I64(sl),
                                              sum_rows=I64(s))
    return [
        ("wispen_conv_adjoint", (2, 10), F64, (g[0], w), at(), msg + "buffers must be rank-2 rows"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(nf=0),
         msg + "dimensions are outside the native engine range"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(s=2), msg + "incompatible row counts"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(s=1), msg + "incompatible row counts"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, np.zeros((3, 3))), at(),
         msg + "incompatible row counts"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(nf=13),
         msg + "invalid transform length or output window"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(off=1),
         msg + "invalid transform length or output window"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(sl=5),
         msg + "invalid transform length or output window"),
        ("wispen_conv_adjoint", (2, 10), F64, (g, w), at(off=-1),
         msg + "invalid transform length or output window"),
        ("wispen_conv_adjoint", (2, 10), np.complex128, (g, w), at(),
         msg + "expected matching float32/64 or complex64/128 buffers"),
    ]


def lfilter_refusals():
    x, b, a, z = np.zeros((2, 8)), np.ones(3), np.ones(2), np.zeros(1)
    msg = "lfilter: "
    h = lambda v: dict(hzi=I64(v))
    xh, zy = np.zeros((2, 2)), np.zeros((2, 2))
    return [
        ("wispen_lfilter", (), F64, (np.float64(1), b, a, z, z, z), h(0),
         msg + "signal must have rank >= 1"),
        ("wispen_lfilter", (2, 7), F64, (x, b, a, z, z, z), h(0),
         msg + "result must have the signal's shape and element type"),
        ("wispen_lfilter", (2, 8), np.float32, (x, b, a, z, z, z), h(0),
         msg + "result must have the signal's shape and element type"),
        ("wispen_lfilter", (2, 8), F64, (x, b.astype(np.float32), a, z, z, z), h(0),
         msg + "expected float32 or float64 signal and coefficients of one type"),
        ("wispen_lfilter", (2, 8), np.complex128, (x.astype(complex), b.astype(complex),
                                                   a.astype(complex), z, z, z), h(0),
         msg + "expected float32 or float64 signal and coefficients of one type"),
        ("wispen_lfilter", (2, 8), F64, (x, np.zeros(0), a, z, z, z), h(0),
         msg + "b must hold at least one coefficient"),
        ("wispen_lfilter", (2, 8), F64, (x, b, a, z, np.zeros((2, 1)), zy), h(1),
         msg + "xh must hold rows x (nb - 1) past inputs of the signal's type"),
        ("wispen_lfilter", (2, 8), F64, (x, b, a, z, xh.astype(np.float32), zy), h(1),
         msg + "xh must hold rows x (nb - 1) past inputs of the signal's type"),
        ("wispen_lfilter", (2, 8), F64, (x, b, a, z, xh, np.zeros(2)), h(1),
         msg + "zy must hold rows x na past outputs of the signal's type"),
    ]


@pytest.mark.parametrize("target, shape, dtype, args, attrs, message",
                         conv_direct_refusals() + conv_fft_refusals() + conv_adjoint_refusals()
                         + lfilter_refusals())
def test_malformed_calls_are_refused(target, shape, dtype, args, attrs, message):
    assert ffi_error(target, shape, dtype, *args, **attrs) == message


def test_edge_windows_are_accepted():
    x, k = np.ones((1, 10)), np.ones((1, 3))
    y = ffi("wispen_conv_direct", (1, 1), F64, x, k, start=I64(11))
    assert y[0, 0] == 1.0
    y = ffi("wispen_conv_fft", (1, 12), F64, x, k, nf=I64(12), start=I64(0))
    np.testing.assert_allclose(y[0], np.convolve(x[0], k[0]), atol=1e-14)
    # Histories are not looked at without hzi, whatever their size.
    y, _ = lfilter_call(x, np.ones(3), np.array([0.5]), xh=None, zy=None)
    np.testing.assert_allclose(y, lfilter_reference(x, np.ones(3), np.array([0.5])), atol=1e-13)
