"""wispen_istft and wispen_istft_adjoint through jax.jit: against librosa.istft and a numpy
overlap-add, the round trip through wispen_stft, the gradient as a jax.custom_vjp, the adjoint
identity across thread counts and block sizes, and the refusals of malformed calls."""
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

RNG = np.random.default_rng(17)
F32, F64, C64, C128 = np.float32, np.float64, np.complex64, np.complex128


def istft_attrs(n_fft, hop, center, out_len):
    return dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                out_len=np.int64(out_len))


def adjoint_attrs(n_fft, hop, center, nf):
    return dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                nf=np.int64(nf))


def istft(z, window, n_fft, hop, center, out_len):
    """z: [B, bins, frames] complex -> [B, out_len]."""
    real = np.finfo(z.dtype).dtype
    return ffi("wispen_istft", (z.shape[0], out_len), real, z, window,
               **istft_attrs(n_fft, hop, center, out_len))


def istft_adjoint(g, window, n_fft, hop, center, nf):
    """g: [B, length] -> [B, nf, bins] complex."""
    cplx = np.result_type(g.dtype, np.complex64)
    return ffi("wispen_istft_adjoint", (g.shape[0], nf, n_fft // 2 + 1), cplx, g, window,
               **adjoint_attrs(n_fft, hop, center, nf))


def istft_reference(z, window, n_fft, hop, center, out_len):
    """Overlap-add in float64, divided where the squared-window sum exceeds the double tiny."""
    frames = z.shape[2]
    pad = n_fft // 2 if center else 0
    total = n_fft + (frames - 1) * hop
    rows = np.fft.irfft(np.swapaxes(z, 1, 2).astype(C128), n=n_fft, axis=-1) * window
    acc = np.zeros((z.shape[0], total))
    env = np.zeros(total)
    for f in range(frames):
        acc[:, f * hop:f * hop + n_fft] += rows[:, f]
        env[f * hop:f * hop + n_fft] += window.astype(F64) ** 2
    acc = np.where(env > np.finfo(F64).tiny, acc / np.where(env > 0, env, 1), acc)
    out = np.zeros((z.shape[0], out_len))
    n = max(min(total - pad, out_len), 0)
    out[:, :n] = acc[:, pad:pad + n]
    return out


def random_spectrum(batch, bins, frames, dtype=C128):
    z = RNG.standard_normal((batch, bins, frames)) + 1j * RNG.standard_normal((batch, bins, frames))
    return z.astype(dtype)


# (n_fft, hop, center, frames, out_len): odd and even frames, hops below, at and above n_fft,
# outputs shorter and longer than the frames reach, a single frame, n_fft 1.
CASES = [
    (16, 4, 1, 9, 32), (16, 4, 0, 9, 48), (15, 4, 1, 7, 30), (7, 3, 0, 5, 40), (8, 8, 0, 4, 32),
    (8, 12, 0, 4, 50), (64, 16, 1, 20, 200), (64, 16, 1, 20, 10), (1, 1, 0, 5, 5), (2, 1, 1, 3, 9),
    (512, 128, 1, 40, 5000), (1024, 256, 0, 30, 8000), (100, 25, 1, 33, 800), (9, 4, 1, 1, 3),
]


@pytest.mark.parametrize("n_fft, hop, center, frames, out_len", CASES)
@pytest.mark.parametrize("dtype", [C128, C64])
def test_istft_matches_numpy_overlap_add(n_fft, hop, center, frames, out_len, dtype):
    z = random_spectrum(2, n_fft // 2 + 1, frames, dtype)
    real = np.finfo(dtype).dtype
    window = _jaxbridge.resolve_window("hann", n_fft).astype(real)
    window = window if n_fft > 1 else np.ones(1, real)
    got = istft(z, window, n_fft, hop, center, out_len)
    want = istft_reference(z, window, n_fft, hop, center, out_len)
    tol = (64 if real == F32 else 1) * np.finfo(real).eps * max(np.log2(n_fft), 1) * 8
    assert got.dtype == real and got.shape == want.shape
    assert np.abs(got - want).max() <= tol * (np.abs(want).max() + 1)


@pytest.mark.parametrize("n_fft, hop, center, length", [(2048, 512, True, 20000),
                                                        (255, 64, True, 3001),
                                                        (512, 128, False, 6000)])
def test_istft_agrees_with_librosa(n_fft, hop, center, length):
    import librosa
    x = RNG.standard_normal((2, 6000))
    window = _jaxbridge.resolve_window("hann", n_fft)
    spec = librosa.stft(x, n_fft=n_fft, hop_length=hop, window=window, center=center,
                        pad_mode="reflect")
    want = librosa.istft(spec, hop_length=hop, n_fft=n_fft, window=window, center=center,
                         length=length)
    got = istft(spec.astype(C128), window, n_fft, hop, center, length)
    # Where the squared-window sum falls towards zero (the last samples the frames reach), both
    # sides divide rounding errors by it: the bound grows as the sum shrinks.
    frames = spec.shape[-1]
    pad = n_fft // 2 if center else 0
    env = np.zeros(n_fft + (frames - 1) * hop + length)
    for f in range(frames):
        env[f * hop:f * hop + n_fft] += window ** 2
    env = env[pad:pad + length]
    bound = 1e-10 + 1e-14 * np.abs(x).max() / np.maximum(env, np.finfo(F64).tiny)
    assert np.all(np.abs(got - want) <= bound)


@pytest.mark.parametrize("n_fft, hop, length, dtype", [(1024, 256, 10000, F64), (255, 63, 777, F64),
                                                       (512, 128, 5000, F32), (16, 4, 3, F64)])
def test_round_trip_through_the_stft(n_fft, hop, length, dtype):
    x = RNG.standard_normal((3, length)).astype(dtype)
    window = _jaxbridge.resolve_window("hann", n_fft).astype(dtype)
    frames = (length - n_fft % 2) // hop + 1
    spec = ffi("wispen_stft", (3, frames, n_fft // 2 + 1), np.result_type(dtype, C64), x, window,
               **stft_attrs(n_fft, hop, 1, "complex"))
    back = istft(np.ascontiguousarray(np.swapaxes(spec, 1, 2)), window, n_fft, hop, 1, length)
    np.testing.assert_allclose(back, x, rtol=0, atol=(1e-4 if dtype == F32 else 1e-11))


def test_envelope_edges():
    # hop = n_fft with a periodic Hann window: each frame's first sample has envelope 0 and
    # keeps its raw (zero) value; hop > n_fft: the gaps no frame covers are exact zeros.
    w = _jaxbridge.resolve_window("hann", 8)
    z = random_spectrum(1, 5, 4)
    out = istft(z, w, 8, 8, 0, 32)
    assert np.all(out[0, ::8] == 0.0) and np.all(np.isfinite(out))
    gaps = istft(z, w, 8, 12, 0, 50)
    covered = np.zeros(50, bool)
    for f in range(4):
        covered[f * 12:f * 12 + 8] = True
    assert np.all(gaps[0, ~covered] == 0.0)
    # The imaginary parts of bin 0 and bin n_fft/2 are ignored.
    clean = z.copy()
    clean[:, [0, 4]] = clean[:, [0, 4]].real
    np.testing.assert_array_equal(istft(clean, w, 8, 2, 1, 20), istft(z, w, 8, 2, 1, 20))


def adjoint_gap(z, g, window, n_fft, hop, center):
    """Relative gap of <adjoint(g), z> (real pairing) against <g, istft(z)>."""
    nf = z.shape[2]
    gz = istft_adjoint(g, window, n_fft, hop, center, nf)
    y = istft(z, window, n_fft, hop, center, g.shape[1])
    zf = np.swapaxes(z, 1, 2)
    left = np.sum(gz.real * zf.real + gz.imag * zf.imag)
    right = np.sum(g * y)
    return abs(left - right) / (abs(right) + 1e-300)


@pytest.mark.parametrize("n_fft, hop, center, frames, length", [
    (16, 4, 1, 9, 32), (15, 4, 0, 7, 40), (8, 12, 0, 4, 50), (64, 16, 1, 20, 10), (1, 1, 0, 5, 5),
    (256, 64, 1, 30, 3000), (9, 4, 1, 1, 3)])
def test_adjoint_identity(n_fft, hop, center, frames, length):
    window = _jaxbridge.resolve_window("hann", n_fft) if n_fft > 1 else np.ones(1)
    z = random_spectrum(2, n_fft // 2 + 1, frames)
    g = RNG.standard_normal((2, length))
    assert adjoint_gap(z, g, window, n_fft, hop, center) < 1e-12
    gz = istft_adjoint(g, window, n_fft, hop, center, frames)
    assert np.all(gz[..., 0].imag == 0)
    if n_fft % 2 == 0:
        assert np.all(gz[..., -1].imag == 0)
    # float32 within its precision of float64.
    gz32 = istft_adjoint(g.astype(F32), window.astype(F32), n_fft, hop, center, frames)
    assert gz32.dtype == C64
    assert np.abs(gz32 - gz).max() <= 1e-5 * (np.abs(gz).max() + 1)


def test_adjoint_ignores_the_gradient_beyond_the_frames():
    window = _jaxbridge.resolve_window("hann", 16)
    g = RNG.standard_normal((1, 80))
    nf = 5  # frames reach 16 + 4 * 4 - 8 = 24 output samples when centred
    base = istft_adjoint(g, window, 16, 4, 1, nf)
    g2 = g.copy()
    g2[:, 24:] = 1e6
    np.testing.assert_array_equal(istft_adjoint(g2, window, 16, 4, 1, nf), base)
    # Frames wholly beyond a short gradient get all-zero spectra.
    short = istft_adjoint(g[:, :6], window, 16, 4, 1, nf)
    assert np.all(short[0, 4:] == 0)


def make_istft(window, n_fft, hop, center, out_len):
    """The iSTFT of a [B, bins, frames] spectrum as a jax function with the adjoint as its VJP."""
    register_targets()
    attrs = istft_attrs(n_fft, hop, center, out_len)

    @jax.custom_vjp
    def f(z):
        out = jax.ShapeDtypeStruct((z.shape[0], out_len), jnp.float64)
        return jax.ffi.ffi_call("wispen_istft", out)(z, window, **attrs)

    def fwd(z):
        return f(z), z.shape

    def bwd(shape, gy):
        gz = jax.ShapeDtypeStruct((shape[0], shape[2], shape[1]), jnp.complex128)
        grad = jax.ffi.ffi_call("wispen_istft_adjoint", gz)(
            gy, window, **adjoint_attrs(n_fft, hop, center, shape[2]))
        # JAX's cotangent of a complex value is the conjugate of the gradient.
        return (jnp.conj(jnp.swapaxes(grad, 1, 2)),)

    f.defvjp(fwd, bwd)
    return f


@pytest.mark.parametrize("n_fft, hop, center, frames, out_len", [
    (8, 2, 1, 5, 8), (7, 2, 0, 4, 13), (8, 3, 1, 3, 2), (6, 8, 0, 3, 30)])
def test_gradient_through_jax(n_fft, hop, center, frames, out_len):
    window = jnp.asarray(_jaxbridge.resolve_window("hann", n_fft) + 0.1)
    f = make_istft(window, n_fft, hop, center, out_len)
    z = jnp.asarray(random_spectrum(2, n_fft // 2 + 1, frames))
    check_grads(jax.jit(f), (z,), order=1, modes=["rev"])


THREAD_SCRIPT = """
import sys, numpy as np
sys.path.insert(0, {tests!r})
import _jaxbridge
from test_jaxbridge_istft import istft, istft_adjoint, adjoint_gap, random_spectrum
rng = np.random.default_rng(5)
w = _jaxbridge.resolve_window("hann", 512)
z = rng.standard_normal((3, 257, 200)) + 1j * rng.standard_normal((3, 257, 200))
g = rng.standard_normal((3, 25000))
y = istft(z, w, 512, 128, 1, 25000)
gz = istft_adjoint(g, w, 512, 128, 1, 200)
assert adjoint_gap(z, g, w, 512, 128, 1) < 1e-12
assert istft(z, w, 512, 128, 1, 25000).tobytes() == y.tobytes()
assert istft_adjoint(g, w, 512, 128, 1, 200).tobytes() == gz.tobytes()
np.savez({out!r}, y=y, gz=gz)
"""


def test_thread_counts_and_block_sizes(tmp_path):
    results = {}
    for threads, block_kb in (("1", None), ("8", None), ("8", "16"), ("1", "16")):
        out = tmp_path / f"t{threads}_{block_kb}.npz"
        script = THREAD_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), out=str(out))
        env = dict(os.environ, WISPEN_NUM_THREADS=threads)
        env.pop("WISPEN_BLOCK_KB", None)
        if block_kb:
            env["WISPEN_BLOCK_KB"] = block_kb
        subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
        results[(threads, block_kb)] = np.load(out)
    first = results[("1", None)]
    for got in results.values():
        np.testing.assert_array_equal(got["y"], first["y"])
        np.testing.assert_array_equal(got["gz"], first["gz"])


Z = np.zeros((2, 9, 5), C128)
G = np.zeros((2, 30))
W16 = np.hanning(16)
RANKS = "istft: expected [B,bins,frames], [n_fft] -> [B,out_len]"
CONFIG = "istft: invalid transform configuration"
TYPES = ("istft: expected a complex64 or complex128 spectrum, a float32 or float64 window and a "
         "real result in the spectrum's precision")
BINS = "istft: spectrum must hold n_fft/2+1 bins per frame"
WINDOW = "istft: window must hold at least n_fft values"
RESULT = "istft: result must be [B,out_len]"
A_RANKS = "istft adjoint: expected [B,length], [n_fft] -> [B,nf,bins]"
A_CONFIG = "istft adjoint: invalid transform configuration"
A_TYPES = ("istft adjoint: expected a float32 or float64 gradient and window and a complex result "
           "in the gradient's precision")
A_BINS = "istft adjoint: result must hold n_fft/2+1 bins per frame"
A_WINDOW = "istft adjoint: window must hold at least n_fft values"
A_RESULT = "istft adjoint: result must be [B,nf,bins]"


@pytest.mark.parametrize("target, args, shape, dtype, attrs, message", [
    ("wispen_istft", (Z[0], W16), (2, 30), F64, {}, RANKS),
    ("wispen_istft", (Z, W16[None]), (2, 30), F64, {}, RANKS),
    ("wispen_istft", (Z, W16), (60,), F64, {}, RANKS),
    ("wispen_istft", (Z, W16), (2, 30), F64, dict(hop=0), CONFIG),
    ("wispen_istft", (Z, W16), (2, 30), F64, dict(n_fft=0), CONFIG),
    ("wispen_istft", (Z, W16), (2, 30), F64, dict(n_fft=2**31 + 16), CONFIG),
    ("wispen_istft", (Z, W16), (2, 30), F64, dict(hop=-(2**32) + 4), CONFIG),
    ("wispen_istft", (Z.real, W16), (2, 30), F64, {}, TYPES),
    ("wispen_istft", (Z, W16.astype(np.int32)), (2, 30), F64, {}, TYPES),
    ("wispen_istft", (Z, W16), (2, 30), F32, {}, TYPES),
    ("wispen_istft", (Z.astype(C64), W16), (2, 30), F64, {}, TYPES),
    ("wispen_istft", (Z[:, :8], W16), (2, 30), F64, {}, BINS),
    ("wispen_istft", (Z, W16), (2, 30), F64, dict(n_fft=18), BINS),
    ("wispen_istft", (Z, W16[:15]), (2, 30), F64, {}, WINDOW),
    ("wispen_istft", (Z, W16), (3, 30), F64, {}, RESULT),
    ("wispen_istft", (Z, W16), (2, 31), F64, {}, RESULT),
    ("wispen_istft", (Z, W16), (2, 30), F64, dict(out_len=2**32 + 30), RESULT),
    ("wispen_istft_adjoint", (G[0], W16), (2, 5, 9), C128, {}, A_RANKS),
    ("wispen_istft_adjoint", (G, W16), (10, 9), C128, {}, A_RANKS),
    ("wispen_istft_adjoint", (G, W16), (2, 5, 9), C128, dict(hop=0), A_CONFIG),
    ("wispen_istft_adjoint", (G, W16), (2, 5, 9), C128, dict(n_fft=-16), A_CONFIG),
    ("wispen_istft_adjoint", (G.astype(C128), W16), (2, 5, 9), C128, {}, A_TYPES),
    ("wispen_istft_adjoint", (G, W16), (2, 5, 9), C64, {}, A_TYPES),
    ("wispen_istft_adjoint", (G.astype(F32), W16), (2, 5, 9), C128, {}, A_TYPES),
    ("wispen_istft_adjoint", (G, W16), (2, 5, 9), F64, {}, A_TYPES),
    ("wispen_istft_adjoint", (G, W16), (2, 5, 8), C128, {}, A_BINS),
    ("wispen_istft_adjoint", (G, W16[:8]), (2, 5, 9), C128, {}, A_WINDOW),
    ("wispen_istft_adjoint", (G, W16), (3, 5, 9), C128, {}, A_RESULT),
    ("wispen_istft_adjoint", (G, W16), (2, 6, 9), C128, {}, A_RESULT),
    ("wispen_istft_adjoint", (G, W16), (2, 5, 9), C128, dict(nf=2**32 + 5), A_RESULT),
])
def test_malformed_calls_are_refused(target, args, shape, dtype, attrs, message):
    if target == "wispen_istft":
        full = istft_attrs(16, 4, 1, 30)
    else:
        full = adjoint_attrs(16, 4, 1, 5)
    full.update({k: np.int64(v) for k, v in attrs.items()})
    assert ffi_error(target, shape, dtype, *args, **full) == message


def test_longer_windows_and_either_window_precision_are_accepted():
    z = random_spectrum(1, 9, 5)
    w = _jaxbridge.resolve_window("hann", 16)
    want = istft(z, w, 16, 4, 1, 30)
    np.testing.assert_array_equal(istft(z, np.concatenate([w, [7.0]]), 16, 4, 1, 30), want)
    np.testing.assert_array_equal(istft(z, w.astype(F32), 16, 4, 1, 30),
                                  istft(z, w.astype(F32).astype(F64), 16, 4, 1, 30))
