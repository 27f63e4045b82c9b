"""wispen_griffinlim through jax.jit against librosa.griffinlim (phase of ones, reflect
padding, momentum) and against its own definition (n_iter 0 is one inverse STFT), and its
refusals of malformed calls."""
import numpy as np
import pytest

import _jaxbridge
from jaxbridge_targets import ffi, ffi_error, stft_attrs

RNG = np.random.default_rng(29)
F32, F64, C64, C128 = np.float32, np.float64, np.complex64, np.complex128


def gl_attrs(n_fft, hop, center, n_iter, momentum, length):
    return dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                n_iter=np.int64(n_iter), momentum=np.float64(momentum), length=np.int64(length))


def out_len(frames, n_fft, hop, center, length):
    pad = n_fft // 2 if center else 0
    extent = (frames - 1) * hop + n_fft
    return min(length if length > 0 else extent - 2 * pad, extent - pad)


def griffinlim(S, phase, window, n_fft, hop, center, n_iter, momentum, length):
    n = out_len(S.shape[1], n_fft, hop, center, length)
    return ffi("wispen_griffinlim", (S.shape[0], n), S.dtype, S, phase, window,
               **gl_attrs(n_fft, hop, center, n_iter, momentum, length))


def magnitudes(batch, length, n_fft, hop, dtype=F64):
    x = RNG.standard_normal((batch, length)).astype(dtype)
    w = _jaxbridge.resolve_window("hann", n_fft).astype(dtype)
    frames = (length - n_fft % 2) // hop + 1
    return ffi("wispen_stft", (batch, frames, n_fft // 2 + 1), dtype, x, w,
               **stft_attrs(n_fft, hop, 1, "magnitude")), w


@pytest.mark.parametrize("n_fft, hop, n_iter, momentum", [(512, 128, 32, 0.99), (255, 64, 8, 0.0),
                                                          (256, 64, 1, 0.5)])
def test_agrees_with_librosa(n_fft, hop, n_iter, momentum):
    import librosa
    S, w = magnitudes(2, 4000, n_fft, hop)
    got = griffinlim(S, np.ones(S.shape, C128), w, n_fft, hop, 1, n_iter, momentum, 0)
    for b in range(2):
        want = librosa.griffinlim(S[b].T, n_iter=n_iter, hop_length=hop, n_fft=n_fft, window=w,
                                  center=True, pad_mode="reflect", momentum=momentum,
                                  init=None, length=None)
        assert got.shape[1] == want.shape[0]
        np.testing.assert_allclose(got[b], want, rtol=0, atol=1e-8 * np.abs(want).max())


def test_no_iteration_is_one_inverse_stft_and_lengths():
    S, w = magnitudes(1, 1000, 64, 16)
    phase = np.exp(1j * RNG.uniform(0, 2 * np.pi, S.shape)) * 2.0
    z = np.ascontiguousarray(np.swapaxes(S * phase, 1, 2))
    for length, n in ((0, 992), (-5, 992), (500, 500), (5000, 1024)):
        got = griffinlim(S, phase, w, 64, 16, 1, 0, 0.99, length)
        want = ffi("wispen_istft", (1, n), F64, z, w, n_fft=np.int64(64), hop=np.int64(16),
                   center=np.int64(1), out_len=np.int64(n))
        assert got.shape == (1, n)
        np.testing.assert_array_equal(got, want)


def test_float32_agrees_with_float64_and_silence_stays_silent():
    S, w = magnitudes(2, 3000, 256, 64)
    ones = np.ones(S.shape, C128)
    want = griffinlim(S, ones, w, 256, 64, 1, 4, 0.99, 0)
    got = griffinlim(S.astype(F32), ones.astype(C64), w.astype(F32), 256, 64, 1, 4, 0.99, 0)
    assert got.dtype == F32
    assert np.abs(got - want).max() <= 2e-4 * np.abs(want).max()
    silent = griffinlim(np.zeros_like(S), ones, w, 256, 64, 0, 3, 0.99, 0)
    assert np.all(silent == 0)


S0 = np.ones((2, 5, 9))
A0 = np.ones((2, 5, 9), C128)
W16 = np.hanning(16)
OUT = (2, out_len(5, 16, 4, True, 0))
G = "griffinlim: "
TYPES = (G + "expected a float32 or float64 magnitude, a phase of the matching complex type, a "
         "float32 or float64 window and a result in the magnitude's precision")
SHAPES = G + "magnitude and phase must both be [B,frames,n_fft/2+1]"


@pytest.mark.parametrize("args, shape, dtype, attrs, message", [
    ((S0[0], A0, W16), OUT, F64, {}, G + "expected [B,frames,bins], [B,frames,bins], [n_fft] -> "
     "[B,out_len]"),
    ((S0, A0, W16), OUT, F64, dict(hop=0), G + "invalid transform configuration"),
    ((S0, A0, W16), OUT, F64, dict(n_fft=2**32 + 16), G + "invalid transform configuration"),
    ((S0, A0, W16), OUT, F64, dict(n_iter=2**31), G + "invalid transform configuration"),
    ((S0, A0.astype(C64), W16), OUT, F64, {}, TYPES),
    ((S0.astype(F32), A0, W16), OUT, F32, {}, TYPES),
    ((S0, A0, W16), OUT, F32, {}, TYPES),
    ((S0, A0.real, W16), OUT, F64, {}, TYPES),
    ((S0[:, :, :8], A0[:, :, :8], W16), OUT, F64, {}, SHAPES),
    ((S0, A0[:, :4], W16), OUT, F64, {}, SHAPES),
    ((S0, A0, W16[:15]), OUT, F64, {}, G + "window must hold at least n_fft values"),
    ((S0[:, :1], A0[:, :1], W16), (2, 1), F64, dict(n_iter=1),
     G + "centred iterations need frames spanning at least one sample"),
    ((S0, A0, W16), (2, OUT[1] + 1), F64, {}, G + "result must be [B,out_len]"),
    ((S0, A0, W16), (3, OUT[1]), F64, {}, G + "result must be [B,out_len]"),
    ((S0, A0, W16), (2, 10), F64, dict(length=11), G + "result must be [B,out_len]"),
])
def test_malformed_calls_are_refused(args, shape, dtype, attrs, message):
    full = gl_attrs(16, 4, 1, 2, 0.99, 0)
    full.update({k: np.int64(v) for k, v in attrs.items()})
    assert ffi_error("wispen_griffinlim", shape, dtype, *args, **full) == message
