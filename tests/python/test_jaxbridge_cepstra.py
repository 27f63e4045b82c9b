"""wispen_cepstra and wispen_cepstra_adjoint through jax.jit: against librosa.feature.mfcc on
the same log-mel (with and without the per-signal clamp), the gradient as a jax.custom_vjp
without clamp and with a clamp away from ties, and the refusals of malformed calls. The
cepstra are written frame-major under the declared [B, n_out, frames] shape."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import _jaxbridge
from jaxbridge_targets import ffi, ffi_error, register_targets

RNG = np.random.default_rng(37)
F32, F64 = np.float32, np.float64


def frame_count(length, n_fft, hop, center):
    return (length - n_fft % 2) // hop + 1 if center else (length - n_fft) // hop + 1


def cep_attrs(key, n_fft, hop, center, top_db, eps=1e-10):
    return dict(plan_key=key, n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                win_kind=np.int64(0), top_db=np.float64(top_db), eps=np.float64(eps))


def register(key, fb, n_out, lifter):
    _jaxbridge.mel_register("mel_" + key, fb)
    _jaxbridge.cepstra_register(key, "mel_" + key, n_out, lifter)
    return key


def cepstra(x, w, key, n_out, n_fft, hop, center, top_db, eps=1e-10):
    """[B, frames, n_out] from the frame-major memory."""
    frames = frame_count(x.shape[1], n_fft, hop, center)
    raw = ffi("wispen_cepstra", (x.shape[0], n_out, frames), x.dtype, x, w,
              **cep_attrs(key, n_fft, hop, center, top_db, eps))
    return raw.reshape(x.shape[0], frames, n_out)


def mel_power(x, w, fb, n_fft, hop, center):
    """[B, n_mels, frames] mel of the power spectrum in numpy."""
    if center:
        x = np.pad(x, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = (x.shape[1] - n_fft) // hop + 1
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    power = np.abs(np.fft.rfft(x[:, idx] * w, axis=-1)) ** 2
    return np.einsum("mk,bfk->bmf", fb, power)


@pytest.mark.parametrize("n_fft, hop, center, n_mels, n_out, lifter, top_db", [
    (512, 128, 1, 40, 13, 0.0, -1.0), (400, 160, 0, 64, 20, 22.0, -1.0),
    (512, 128, 1, 40, 20, 0.0, 40.0), (255, 64, 1, 30, 12, 10.0, 10.0)])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_agrees_with_librosa_mfcc(n_fft, hop, center, n_mels, n_out, lifter, top_db, dtype):
    import librosa
    fb = librosa.filters.mel(sr=16000, n_fft=n_fft, n_mels=n_mels)
    key = register(f"lib_{n_fft}_{n_mels}_{n_out}_{lifter}", fb, n_out, lifter)
    x = RNG.standard_normal((2, 6000))
    w = _jaxbridge.resolve_window("hann", n_fft)
    eps = 1e-10
    got = cepstra(x.astype(dtype), w.astype(dtype), key, n_out, n_fft, hop, center, top_db, eps)
    S = 10 * np.log10(mel_power(x, w, fb, n_fft, hop, center) + eps)
    for b in range(2):
        Sb = np.maximum(S[b], S[b].max() - top_db) if top_db >= 0 else S[b]
        want = librosa.feature.mfcc(S=Sb, n_mfcc=n_out, lifter=lifter)
        tol = 1e-9 if dtype == F64 else 2e-3
        np.testing.assert_allclose(got[b].T, want, rtol=0, atol=tol * np.abs(want).max())


def make_cepstra(key, fb, n_out, window, n_fft, hop, center, top_db, eps):
    """Cepstra [B, n_out, frames] as a jax function with the adjoint as its VJP."""
    register_targets()
    register(key, fb, n_out, 0.0)
    w = jnp.asarray(window)
    attrs = cep_attrs(key, n_fft, hop, center, top_db, eps)

    @jax.custom_vjp
    def f(x):
        frames = frame_count(x.shape[1], n_fft, hop, center)
        out = jax.ShapeDtypeStruct((x.shape[0], n_out, frames), jnp.float64)
        raw = jax.ffi.ffi_call("wispen_cepstra", out)(x, w, **attrs)
        return jnp.swapaxes(raw.reshape(x.shape[0], frames, n_out), 1, 2)

    def fwd(x):
        return f(x), x

    def bwd(x, ct):
        out = jax.ShapeDtypeStruct(x.shape, jnp.float64)
        return (jax.ffi.ffi_call("wispen_cepstra_adjoint", out)(ct, x, w, **attrs),)

    f.defvjp(fwd, bwd)
    return f


@pytest.mark.parametrize("top_db", [-1.0, 3.0])
@pytest.mark.parametrize("n_fft, hop, center, length", [(8, 2, 1, 20), (7, 3, 0, 16),
                                                        (8, 3, 1, 3)])
def test_gradient_through_jax(top_db, n_fft, hop, center, length):
    fb = RNG.uniform(0.1, 1.0, (4, n_fft // 2 + 1))
    key = f"cgrad_{n_fft}_{hop}_{center}_{length}_{top_db}"
    f = make_cepstra(key, fb, 3, np.hanning(n_fft) + 0.1, n_fft, hop, center, top_db, 1e-3)
    x = RNG.standard_normal((2, length)) + 0.5
    if top_db >= 0:
        # A clamp away from ties: some values clamp, none within reach of the difference step.
        S = 10 * np.log10(mel_power(x, np.hanning(n_fft) + 0.1, fb, n_fft, hop, center) + 1e-3)
        gaps = np.abs(S - (S.max(axis=(1, 2), keepdims=True) - top_db))
        assert gaps.min() > 1e-3 and np.any(S < S.max(axis=(1, 2), keepdims=True) - top_db)
    check_grads(jax.jit(f), (jnp.asarray(x),), order=1, modes=["rev"], eps=1e-6)


_jaxbridge.mel_register("cep_bad_mel", np.ones((4, 9)))
_jaxbridge.cepstra_register("cep_bad", "cep_bad_mel", 3, 0.0)
_jaxbridge.mel_register("cep_wide_mel", np.ones((4, 10)))
_jaxbridge.cepstra_register("cep_wide", "cep_wide_mel", 3, 0.0)
X = np.zeros((2, 100))
W16 = np.hanning(16)
FR = frame_count(100, 16, 4, True)
C = "cepstra: "
RANKS = C + "expected [B,L], [n_fft] -> [B,n_out,frames]"
CONFIG = C + "invalid transform configuration"
SHAPE = C + "incompatible window or output shape"
TYPES = C + "expected matching float32 or float64 buffers"


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((X, W16), (2, 3, FR), F64, dict(plan_key="absent"), "invalid unordered_map<K, T> key"),
    ((X[0], W16), (2, 3, FR), F64, {}, RANKS),
    ((X, W16), (2, 3, FR), F64, dict(hop=0), CONFIG),
    ((X, W16), (2, 3, FR), F64, dict(center=2), CONFIG),
    ((X, W16), (2, 3, FR), F64, dict(n_fft=2**32 + 16), CONFIG),
    ((X, W16), (2, 3, FR), F64, dict(plan_key="cep_wide"), C + "filterbank bins != n_fft/2+1"),
    ((X[:, :9], W16), (2, 3, 1), F64, dict(center=0),
     "input of 9 samples is shorter than n_fft with center=False"),
    ((X, W16[:15]), (2, 3, FR), F64, {}, SHAPE),
    ((X, W16), (2, 4, FR), F64, {}, SHAPE),
    ((X, W16), (2, 3, FR + 1), F64, {}, SHAPE),
    ((X, W16), (2, 3, frame_count(100, 16, 4, False)), F64, {}, SHAPE),
    ((X, W16.astype(F32)), (2, 3, FR), F64, {}, TYPES),
    ((X, W16), (2, 3, FR), F32, {}, TYPES),
])
def test_malformed_cepstra_calls_are_refused(args, shape, dtype, attrs, message):
    full = cep_attrs("cep_bad", 16, 4, 1, -1.0)
    full.update({k: (np.int64(v) if isinstance(v, int) else v) for k, v in attrs.items()})
    assert ffi_error("wispen_cepstra", shape, dtype, *args, **full) == message


GC = np.zeros((2, 3, FR))


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((GC, X, W16), X.shape, F64, dict(plan_key="absent"), "invalid unordered_map<K, T> key"),
    ((GC, X[0], W16), X.shape, F64, {}, RANKS),
    ((GC, X, W16), X.shape, F64, dict(plan_key="cep_wide"), C + "filterbank bins != n_fft/2+1"),
    ((GC[:, :2], X, W16), X.shape, F64, {}, SHAPE),
    ((GC.astype(F32), X, W16), X.shape, F64, {}, TYPES),
    ((GC, X, W16), (2, 99), F64, {}, "cepstra adjoint: output must match the signal"),
    ((GC, X, W16), (2, 100), F32, {}, "cepstra adjoint: output must match the signal"),
])
def test_malformed_cepstra_adjoint_calls_are_refused(args, shape, dtype, attrs, message):
    full = cep_attrs("cep_bad", 16, 4, 1, 10.0)
    full.update({k: (np.int64(v) if isinstance(v, int) else v) for k, v in attrs.items()})
    assert ffi_error("wispen_cepstra_adjoint", shape, dtype, *args, **full) == message
