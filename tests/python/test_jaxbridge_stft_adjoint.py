"""wispen_stft_adjoint and wispen_stft_adjoint_mode through jax.jit: the adjoint identity
against wispen_stft, jax.test_util.check_grads of the STFT as a jax.custom_vjp for every output
kind, results across thread counts and block sizes, and the refusals of malformed calls."""
import os
import pathlib
import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import _jaxbridge
from jaxbridge_targets import ffi, ffi_error, register_targets, stft_attrs

RNG = np.random.default_rng(23)
F32, F64, C64, C128 = np.float32, np.float64, np.complex64, np.complex128


def frame_count(length, n_fft, hop, center):
    return (length - n_fft % 2) // hop + 1 if center else (length - n_fft) // hop + 1


def adjoint_attrs(n_fft, hop, center, length):
    return dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                length=np.int64(length))


def mode_attrs(n_fft, hop, center, output, eps=1e-10):
    return dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center), output=output,
                eps=np.float64(eps))


def stft(x, window, n_fft, hop, center, output="complex", eps=1e-10):
    """[B, frames, bins], frame-major as the target writes it."""
    frames = frame_count(x.shape[1], n_fft, hop, center)
    dtype = np.result_type(x.dtype, C64) if output == "complex" else x.dtype
    return ffi("wispen_stft", (x.shape[0], frames, n_fft // 2 + 1), dtype, x, window,
               **stft_attrs(n_fft, hop, center, output, eps))


def stft_adjoint(g, window, n_fft, hop, center, length):
    """g: [B, bins, frames] complex -> [B, length]."""
    return ffi("wispen_stft_adjoint", (g.shape[0], length), np.finfo(g.dtype).dtype, g, window,
               **adjoint_attrs(n_fft, hop, center, length))


def stft_adjoint_mode(g, x, window, n_fft, hop, center, output, eps=1e-10):
    return ffi("wispen_stft_adjoint_mode", x.shape, x.dtype, g, x, window,
               **mode_attrs(n_fft, hop, center, output, eps))


def hann(n, dtype=F64):
    return (_jaxbridge.resolve_window("hann", n) if n > 1 else np.ones(1)).astype(dtype)


# (n_fft, hop, center, length, batch): odd and even n_fft, hops below and above n_fft, signals
# shorter than the padding, one-sample signals, right padding folding back, many blocks.
CASES = [
    (16, 4, 1, 100, 2), (15, 4, 1, 37, 1), (16, 4, 0, 50, 2), (7, 3, 0, 20, 1), (8, 12, 0, 60, 1),
    (16, 4, 1, 3, 2), (8, 2, 1, 1, 1), (1, 1, 0, 5, 1), (512, 128, 1, 20000, 2),
    (255, 64, 1, 3000, 1), (1024, 256, 0, 9000, 1),
]


@pytest.mark.parametrize("n_fft, hop, center, length, batch", CASES)
def test_complex_adjoint_identity(n_fft, hop, center, length, batch):
    x = RNG.standard_normal((batch, length))
    w = hann(n_fft)
    frames = frame_count(length, n_fft, hop, center)
    g = (RNG.standard_normal((batch, n_fft // 2 + 1, frames))
         + 1j * RNG.standard_normal((batch, n_fft // 2 + 1, frames)))
    X = np.swapaxes(stft(x, w, n_fft, hop, center), 1, 2)
    gx = stft_adjoint(g, w, n_fft, hop, center, length)
    right = np.sum(np.conj(X) * g).real
    assert abs(np.sum(x * gx) - right) <= 1e-12 * (np.abs(x).sum() * np.abs(gx).max() + 1)
    # The imaginary parts of bin 0 and of the Nyquist bin have no effect.
    clean = g.copy()
    clean[:, 0] = clean[:, 0].real
    if n_fft % 2 == 0:
        clean[:, -1] = clean[:, -1].real
    np.testing.assert_allclose(stft_adjoint(clean, w, n_fft, hop, center, length), gx,
                               rtol=0, atol=1e-12 * (np.abs(gx).max() + 1))
    g32 = stft_adjoint(g.astype(C64), w.astype(F32), n_fft, hop, center, length)
    assert g32.dtype == F32
    assert np.abs(g32 - gx).max() <= 1e-5 * (np.abs(gx).max() + 1)


def test_zero_frames_and_long_results():
    w = hann(16)
    assert np.all(stft_adjoint(np.ones((2, 9, 0), C128), w, 16, 4, 0, 40) == 0)
    # Samples beyond the frames' reach get nothing without centring.
    g = np.ones((1, 9, 3), C128)
    gx = stft_adjoint(g, w, 16, 4, 0, 60)
    assert np.all(gx[:, 24:] == 0) and np.any(gx[:, :24] != 0)


def test_power_is_twice_the_complex_adjoint_of_c_times_x():
    x = RNG.standard_normal((2, 700))
    w = hann(64)
    frames = frame_count(700, 64, 16, 1)
    c = RNG.standard_normal((2, 33, frames))
    X = np.swapaxes(stft(x, w, 64, 16, 1), 1, 2)
    want = 2 * stft_adjoint(c * X, w, 64, 16, 1, 700)
    got = stft_adjoint_mode(c, x, w, 64, 16, 1, "power")
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * np.abs(want).max())


def test_magnitude_of_an_exact_zero_bin_contributes_nothing():
    x = np.zeros((1, 64))
    w = hann(16)
    frames = frame_count(64, 16, 4, 1)
    c = np.ones((1, 9, frames))
    got = stft_adjoint_mode(c, x, w, 16, 4, 1, "magnitude", eps=1.0)
    assert np.all(got == 0)
    np.testing.assert_array_equal(got, stft_adjoint_mode(c, x, w, 16, 4, 1, "magnitude", eps=0.0))
    assert np.all(np.isnan(stft_adjoint_mode(c, x, w, 16, 4, 1, "db", eps=0.0)))
    assert np.all(stft_adjoint_mode(c, x, w, 16, 4, 1, "db", eps=1e-10) == 0)


def make_stft(window, n_fft, hop, center, output, eps=1e-10):
    """The STFT of a [B, L] signal as a jax function, [B, bins, frames] bins-major, with the
    adjoint targets as its VJP."""
    register_targets()
    w = jnp.asarray(window)

    @jax.custom_vjp
    def f(x):
        frames = frame_count(x.shape[1], n_fft, hop, center)
        dtype = jnp.complex128 if output == "complex" else jnp.float64
        out = jax.ShapeDtypeStruct((x.shape[0], frames, n_fft // 2 + 1), dtype)
        s = jax.ffi.ffi_call("wispen_stft", out)(x, w, **stft_attrs(n_fft, hop, center, output,
                                                                     eps))
        return jnp.swapaxes(s, 1, 2)

    def fwd(x):
        return f(x), x

    def bwd(x, ct):
        out = jax.ShapeDtypeStruct(x.shape, jnp.float64)
        if output == "complex":
            # JAX's cotangent of a complex value is the conjugate of the gradient.
            gx = jax.ffi.ffi_call("wispen_stft_adjoint", out)(
                jnp.conj(ct), w, **adjoint_attrs(n_fft, hop, center, x.shape[1]))
        else:
            gx = jax.ffi.ffi_call("wispen_stft_adjoint_mode", out)(
                ct, x, w, **mode_attrs(n_fft, hop, center, output, eps))
        return (gx,)

    f.defvjp(fwd, bwd)
    return f


@pytest.mark.parametrize("output", ["complex", "magnitude", "power", "db"])
@pytest.mark.parametrize("n_fft, hop, center, length", [(8, 2, 1, 20), (7, 3, 0, 16),
                                                        (8, 3, 1, 3), (6, 8, 0, 30)])
def test_gradient_through_jax(output, n_fft, hop, center, length):
    window = hann(n_fft) + 0.1
    f = make_stft(window, n_fft, hop, center, output, eps=1e-3)
    x = jnp.asarray(RNG.standard_normal((2, length)) + 0.5)
    check_grads(jax.jit(f), (x,), order=1, modes=["rev"], eps=1e-6)


THREAD_SCRIPT = """
import sys, numpy as np
sys.path.insert(0, {tests!r})
from test_jaxbridge_stft_adjoint import stft_adjoint, stft_adjoint_mode, hann
rng = np.random.default_rng(4)
w = hann(512)
x = rng.standard_normal((3, 30000))
g = rng.standard_normal((3, 257, 235)) + 1j * rng.standard_normal((3, 257, 235))
a = stft_adjoint(g, w, 512, 128, 1, 30000)
m = stft_adjoint_mode(g.real.copy(), x, w, 512, 128, 1, "db")
assert stft_adjoint(g, w, 512, 128, 1, 30000).tobytes() == a.tobytes()
assert stft_adjoint_mode(g.real.copy(), x, w, 512, 128, 1, "db").tobytes() == m.tobytes()
np.savez({out!r}, a=a, m=m)
"""


def test_thread_counts_and_block_sizes(tmp_path):
    results = []
    for threads, block_kb in (("1", None), ("8", None), ("8", "16")):
        out = tmp_path / f"t{threads}_{block_kb}.npz"
        script = THREAD_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), out=str(out))
        env = dict(os.environ, WISPEN_NUM_THREADS=threads)
        env.pop("WISPEN_BLOCK_KB", None)
        if block_kb:
            env["WISPEN_BLOCK_KB"] = block_kb
        subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
        results.append(np.load(out))
    for got in results[1:]:
        for key in ("a", "m"):
            np.testing.assert_array_equal(got[key], results[0][key])


G = np.zeros((2, 9, 26), C128)
X = np.zeros((2, 100))
W16 = np.hanning(16)
OUTPUT = "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"
M = "stft adjoint mode: "
A = "stft adjoint: "


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((G[0], W16), (2, 100), F64, {}, A + "expected [B,bins,frames], [n_fft] -> [B,length]"),
    ((G, W16[None]), (2, 100), F64, {}, A + "expected [B,bins,frames], [n_fft] -> [B,length]"),
    ((G, W16), (2, 100), F64, dict(hop=0), A + "invalid transform configuration"),
    ((G, W16), (2, 100), F64, dict(n_fft=2**32 + 16), A + "invalid transform configuration"),
    ((G.real, W16), (2, 100), F64, {}, A + "expected a complex64 or complex128 cotangent, a "
     "float32 or float64 window and a real result in the cotangent's precision"),
    ((G, W16), (2, 100), F32, {}, A + "expected a complex64 or complex128 cotangent, a "
     "float32 or float64 window and a real result in the cotangent's precision"),
    ((G[:, :8], W16), (2, 100), F64, {}, A + "cotangent must hold n_fft/2+1 bins per frame"),
    ((G, W16[:12]), (2, 100), F64, {}, A + "window must hold at least n_fft values"),
    ((G, W16), (3, 100), F64, {}, A + "result must be [B,length] with length >= 1"),
    ((G, W16), (2, 100), F64, dict(length=99), A + "result must be [B,length] with length >= 1"),
])
# Calls with an empty result never reach a handler through XLA; tests/cpp/jax covers them.
def test_malformed_adjoint_calls_are_refused(args, shape, dtype, attrs, message):
    full = adjoint_attrs(16, 4, 1, 100)
    full.update({k: np.int64(v) for k, v in attrs.items()})
    assert ffi_error("wispen_stft_adjoint", shape, dtype, *args, **full) == message


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((G.real, X, W16), (2, 100), F64, dict(output="Power", n_fft=0), OUTPUT),
    ((G.real, X, W16), (2, 100), F64, dict(output="complex"), M + "output must be 'magnitude', "
     "'power' or 'db' (the complex gradient is wispen_stft_adjoint's)"),
    ((G.real, X[0], W16), (2, 100), F64, {}, M + "expected [B,bins,frames], [B,L], [n_fft] -> "
     "[B,L]"),
    ((G.real, X, W16), (2, 100), F64, dict(hop=-1), M + "invalid transform configuration"),
    ((G, X, W16), (2, 100), F64, {}, M + "expected float32 or float64 cotangent, signal and "
     "result of one precision and a float32 or float64 window"),
    ((G.real.astype(F32), X, W16), (2, 100), F64, {}, M + "expected float32 or float64 "
     "cotangent, signal and result of one precision and a float32 or float64 window"),
    ((G.real, X, W16), (2, 100), F32, {}, M + "expected float32 or float64 cotangent, signal and "
     "result of one precision and a float32 or float64 window"),
    ((G.real[:, 1:], X, W16), (2, 100), F64, {}, M + "cotangent must hold n_fft/2+1 bins per "
     "frame"),
    ((G.real[:1], X, W16), (2, 100), F64, {}, M + "cotangent and signal batches differ"),
    ((G.real, X, W16[:15]), (2, 100), F64, {}, M + "window must hold at least n_fft values"),
    ((G.real, X, W16), (2, 99), F64, {}, M + "result must match the signal"),
])
def test_malformed_mode_calls_are_refused(args, shape, dtype, attrs, message):
    full = mode_attrs(16, 4, 1, "power")
    full.update({k: (np.int64(v) if isinstance(v, int) else v) for k, v in attrs.items()})
    assert ffi_error("wispen_stft_adjoint_mode", shape, dtype, *args, **full) == message
