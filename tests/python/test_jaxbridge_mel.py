"""wispen_mel and wispen_mel_adjoint through jax.jit: against librosa.feature.melspectrogram
with the librosa filterbank registered by mel_register, dB against numpy, the gradient as a
jax.custom_vjp for power 1 and 2, linear and dB, and the refusals of malformed calls."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import _jaxbridge
from jaxbridge_targets import ffi, ffi_error, register_targets

RNG = np.random.default_rng(31)
F32, F64 = np.float32, np.float64


def frame_count(length, n_fft, hop, center):
    return (length - n_fft % 2) // hop + 1 if center else (length - n_fft) // hop + 1


def mel_attrs(key, n_fft, hop, center, output, power, eps=1e-10):
    return dict(plan_key=key, n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                win_kind=np.int64(0), output=output, power=np.float64(power),
                eps=np.float64(eps))


def register(key, fb):
    _jaxbridge.mel_register(key, fb)
    return key


def librosa_bank(sr, n_fft, n_mels):
    import librosa
    return librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=n_mels)


def mel(x, window, key, n_bands, n_fft, hop, center, output, power, eps=1e-10):
    frames = frame_count(x.shape[1], n_fft, hop, center)
    return ffi("wispen_mel", (x.shape[0], frames, n_bands), x.dtype, x, window,
               **mel_attrs(key, n_fft, hop, center, output, power, eps))


@pytest.mark.parametrize("n_fft, hop, center, n_mels, power", [
    (2048, 512, 1, 128, 2.0), (512, 128, 1, 40, 1.0), (400, 160, 0, 64, 2.0), (255, 64, 1, 20, 1.0)])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_agrees_with_librosa(n_fft, hop, center, n_mels, power, dtype):
    import librosa
    sr = 16000
    fb = librosa_bank(sr, n_fft, n_mels)
    key = register(f"lib_{n_fft}_{n_mels}", fb)
    x = RNG.standard_normal((2, 8000))
    w = _jaxbridge.resolve_window("hann", n_fft)
    got = mel(x.astype(dtype), w.astype(dtype), key, n_mels, n_fft, hop, center, "power", power)
    tol = 1e-10 if dtype == F64 else 2e-5
    for b in range(2):
        want = librosa.feature.melspectrogram(y=x[b], sr=sr, n_fft=n_fft, hop_length=hop,
                                              window=w, center=bool(center), pad_mode="reflect",
                                              power=power, n_mels=n_mels)
        np.testing.assert_allclose(got[b].T, want, rtol=0, atol=tol * np.abs(want).max())
    # dB is 10 log10(mel + eps), and every linear output name gives the linear values.
    db = mel(x.astype(dtype), w.astype(dtype), key, n_mels, n_fft, hop, center, "db", power, 1e-6)
    want_db = 10 * np.log10(got.astype(F64) + 1e-6)
    np.testing.assert_allclose(db, want_db, rtol=0, atol=(1e-9 if dtype == F64 else 2e-4))
    for output in ("magnitude", "complex"):
        np.testing.assert_array_equal(
            mel(x.astype(dtype), w.astype(dtype), key, n_mels, n_fft, hop, center, output, power),
            got)


def test_zero_band_and_silence():
    fb = np.zeros((3, 9))
    fb[1, 2:5] = 1.0
    key = register("zero_band", fb)
    x = RNG.standard_normal((1, 64))
    w = np.hanning(16)
    lin = mel(x, w, key, 3, 16, 4, 1, "power", 2.0)
    assert np.all(lin[..., 0] == 0) and np.all(lin[..., 1] > 0)
    db = mel(x, w, key, 3, 16, 4, 1, "db", 2.0, 1e-10)
    assert np.all(db[..., 0] == -100.0)
    assert np.all(mel(np.zeros((1, 64), F32), w.astype(F32), key, 3, 16, 4, 1, "db", 2.0,
                      0.0) == -np.inf)


def make_mel(key, fb, window, n_fft, hop, center, output, power, eps):
    """Mel spectrogram [B, n_mels, frames] (band-major) as a jax function with the adjoint."""
    register_targets()
    register(key, fb)
    w = jnp.asarray(window)
    attrs = mel_attrs(key, n_fft, hop, center, output, power, eps)

    @jax.custom_vjp
    def f(x):
        frames = frame_count(x.shape[1], n_fft, hop, center)
        out = jax.ShapeDtypeStruct((x.shape[0], frames, fb.shape[0]), jnp.float64)
        return jnp.swapaxes(jax.ffi.ffi_call("wispen_mel", out)(x, w, **attrs), 1, 2)

    def fwd(x):
        return f(x), x

    def bwd(x, ct):
        out = jax.ShapeDtypeStruct(x.shape, jnp.float64)
        return (jax.ffi.ffi_call("wispen_mel_adjoint", out)(ct, x, w, **attrs),)

    f.defvjp(fwd, bwd)
    return f


@pytest.mark.parametrize("output", ["power", "db"])
@pytest.mark.parametrize("power", [1.0, 2.0])
@pytest.mark.parametrize("n_fft, hop, center, length", [(8, 2, 1, 20), (7, 3, 0, 16),
                                                        (8, 3, 1, 3)])
def test_gradient_through_jax(output, power, n_fft, hop, center, length):
    fb = RNG.uniform(0.1, 1.0, (3, n_fft // 2 + 1))
    fb[0, :2] = 0  # a band that starts later
    key = f"grad_{n_fft}_{hop}_{center}_{length}"
    f = make_mel(key, fb, np.hanning(n_fft) + 0.1, n_fft, hop, center, output, power, 1e-3)
    x = jnp.asarray(RNG.standard_normal((2, length)) + 0.5)
    check_grads(jax.jit(f), (x,), order=1, modes=["rev"], eps=1e-6)


def test_float32_adjoint_within_its_precision():
    fb = RNG.uniform(0.0, 1.0, (10, 129))
    key = register("f32_adj", fb)
    x = RNG.standard_normal((2, 3000))
    w = np.hanning(256)
    frames = frame_count(3000, 256, 64, 1)
    g = RNG.standard_normal((2, 10, frames))
    attrs = mel_attrs(key, 256, 64, 1, "db", 2.0, 1e-3)
    want = ffi("wispen_mel_adjoint", x.shape, F64, g, x, w, **attrs)
    got = ffi("wispen_mel_adjoint", x.shape, F32, g.astype(F32), x.astype(F32), w.astype(F32),
              **attrs)
    assert np.abs(got - want).max() <= 1e-3 * np.abs(want).max()


FB9 = np.ones((4, 9))
_jaxbridge.mel_register("bad_calls", FB9)
_jaxbridge.mel_register("bad_calls_wide", np.ones((4, 10)))
X = np.zeros((2, 100))
W16 = np.hanning(16)
FR = frame_count(100, 16, 4, True)
M = "mel: "
MA = "mel adjoint: "
OUTPUT = "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Db'"


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((X, W16), (2, FR, 4), F64, dict(output="Db", plan_key="absent"), OUTPUT),
    ((X, W16), (2, FR, 4), F64, dict(plan_key="absent"), "invalid unordered_map<K, T> key"),
    ((X, W16), (2, FR, 4), F64, dict(power=0.5), M + "power must be 1 or 2"),
    ((X, W16), (2, FR, 4), F64, dict(power=1.5), M + "power must be 1 or 2"),
    ((X[0], W16), (2, FR, 4), F64, {}, M + "expected [B,L], [n_fft] -> [B,frames,n_mels]"),
    ((X, W16), (2, FR, 4), F64, dict(hop=0), M + "invalid transform configuration"),
    ((X, W16), (2, FR, 4), F64, dict(plan_key="bad_calls_wide"),
     M + "filterbank bins != n_fft/2+1"),
    ((X, W16), (2, FR, 4), F32, {}, M + "expected a float32 or float64 signal and result of one "
     "type and a float32 or float64 window"),
    ((X, W16[:15]), (2, FR, 4), F64, {}, M + "window must hold at least n_fft values"),
    ((X[:, :10], W16), (2, 1, 4), F64, dict(center=0),
     "input of 10 samples is shorter than n_fft with center=False"),
    ((X, W16), (2, FR + 1, 4), F64, {}, M + "result must be [B,frames,n_mels]"),
    ((X, W16), (2, FR, 5), F64, {}, M + "result must be [B,frames,n_mels]"),
])
def test_malformed_mel_calls_are_refused(args, shape, dtype, attrs, message):
    full = mel_attrs("bad_calls", 16, 4, 1, "power", 2.0)
    full.update({k: (np.int64(v) if isinstance(v, int) else
                     np.float64(v) if isinstance(v, float) else v) for k, v in attrs.items()})
    assert ffi_error("wispen_mel", shape, dtype, *args, **full) == message


G = np.zeros((2, 4, FR))


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((G, X, W16), X.shape, F64, dict(plan_key="absent"), "invalid unordered_map<K, T> key"),
    ((G, X, W16), X.shape, F64, dict(power=3.0), M + "power must be 1 or 2"),
    ((G, X[0], W16), X.shape, F64, {}, MA + "expected [B,n_mels,frames], [B,L], [n_fft] -> "
     "[B,L]"),
    ((G, X, W16), X.shape, F64, dict(n_fft=2**31), MA + "invalid transform configuration"),
    ((G[:, :3], X, W16), X.shape, F64, {}, M + "registered filterbank shape mismatch"),
    ((G, X, W16), X.shape, F64, dict(n_fft=18), M + "registered filterbank shape mismatch"),
    ((G.astype(F32), X, W16), X.shape, F64, {}, MA + "expected float32 or float64 cotangent, "
     "signal and result of one type and a float32 or float64 window"),
    ((G[:1], X, W16), X.shape, F64, {}, MA + "cotangent and signal batches differ"),
    ((G, X, W16[:8]), X.shape, F64, {}, MA + "window must hold at least n_fft values"),
    ((G, X, W16), (2, 99), F64, {}, MA + "result must match the signal"),
])
def test_malformed_mel_adjoint_calls_are_refused(args, shape, dtype, attrs, message):
    full = mel_attrs("bad_calls", 16, 4, 1, "power", 2.0)
    full.update({k: (np.int64(v) if isinstance(v, int) else
                     np.float64(v) if isinstance(v, float) else v) for k, v in attrs.items()})
    assert ffi_error("wispen_mel_adjoint", shape, dtype, *args, **full) == message
