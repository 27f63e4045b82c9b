"""Run by test_nvrun_griffinlim.py in a process of its own (_nvrun keeps the NVRTC it loads
first, and these cases need the stand-in NVRTC, whose images the stand-in driver runs on the
CPU).

_nvrun's griffinlim_staged and griffinlim_resident with the kernels executing: against a numpy
loop of the iteration (inverse STFT of S·ang, STFT of that signal, u = Z − alpha·prev,
ang = u / (|u| + 1e-16), prev = Z), against _jaxbridge's wispen_griffinlim on the same inputs and
against librosa.griffinlim (phases of ones, reflect padding); each call repeated on the pooled
blocks the previous one left behind; the resident form's final phase and the plane bounds;
deterministic mode bitwise repeatable. One frame size and hop for every case (each distinct
kernel text costs a compile)."""
import ctypes
import os
import pathlib

import numpy as np
import pytest
import scipy.signal

from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_griffinlim.py"

SEED = 3405
N_FFT, HOP = 16, 4
BINS = N_FFT // 2 + 1
TOL = {np.float64: 1e-11, np.float32: 2e-5}
WINDOW = scipy.signal.get_window("hann", N_FFT, fftbins=True)


def _close(got, ref, tol):
    scale = max(np.max(np.abs(ref)), 1e-300)
    err = np.max(np.abs(np.asarray(got, np.complex128) - ref))
    assert err <= tol * scale, (err, scale)


def _stft(y, center):
    """(batch, frames, bins): rfft of the (reflect-padded) frames times the window."""
    if center:
        y = np.pad(y, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
    frames = 1 + (y.shape[1] - N_FFT) // HOP
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)
    return np.fft.rfft(y[:, idx] * WINDOW, axis=-1)


def _istft(Z, center, length):
    """Windowed overlap-add divided by the window-square envelope (0 where it is at most
    1e-8), less the padding, `length` samples when positive (at most full − pad)."""
    B, F, _ = Z.shape
    full = (F - 1) * HOP + N_FFT
    pad = N_FFT // 2 if center else 0
    frames = np.fft.irfft(Z, n=N_FFT, axis=-1) * WINDOW
    ola, env = np.zeros((B, full)), np.zeros(full)
    for t in range(F):
        ola[:, t * HOP:t * HOP + N_FFT] += frames[:, t]
        env[t * HOP:t * HOP + N_FFT] += WINDOW ** 2
    y = np.where(env > 1e-8, ola / np.where(env > 1e-8, env, 1.0), 0.0)
    n = full - 2 * pad if length <= 0 else min(length, full - pad)
    return y[:, pad:pad + n]


def _griffinlim(S, ang, center, n_iter, momentum, length):
    """The iteration in double: (signal, last phase, |u| of the last step)."""
    alpha = momentum / (1 + momentum)
    ang, prev = ang.astype(np.complex128), np.zeros(S.shape, np.complex128)
    u = np.ones(S.shape)
    for _ in range(max(n_iter, 0)):
        Z = _stft(_istft(S * ang, center, -1), center)
        u = Z - alpha * prev
        ang, prev = u / (np.abs(u) + 1e-16), Z
    return _istft(S * ang, center, length), ang, np.abs(u)


def _planes(rng, batch, frames, center, dtype, phase="random"):
    """Magnitudes of a real signal's STFT with `frames` frames and an initial phase plane."""
    pad = N_FFT // 2 if center else 0
    y = rng.standard_normal((batch, (frames - 1) * HOP + N_FFT - 2 * pad))
    S = np.ascontiguousarray(np.abs(_stft(y, center)))
    assert S.shape == (batch, frames, BINS)
    if phase == "ones":
        ang = np.ones(S.shape, np.complex128)
    else:
        ang = np.exp(2j * np.pi * rng.random(S.shape))
    cplx = np.complex128 if dtype == np.float64 else np.complex64
    return S.astype(dtype), ang.astype(cplx)


# (dtype of S, batch, frames, center, n_iter, momentum, length): both precisions, float16 planes
# (the float driver), no iteration (one inverse STFT of S·ang), momentum 0 (the classic update),
# a cut and an over-long length, no centring, a plane above one block of 256 values.
CASES = [
    (np.float64, 2, 7, True, 3, 0.99, 0),
    (np.float64, 1, 9, True, 2, 0.0, 21),
    (np.float64, 2, 6, False, 2, 0.5, -1),
    (np.float64, 3, 12, True, 0, 0.99, 1000),
    (np.float32, 2, 7, True, 3, 0.99, 0),
    (np.float16, 1, 30, True, 2, 0.5, 0),
]


@pytest.mark.parametrize("dtype, batch, frames, center, n_iter, momentum, length", CASES)
def test_matches_the_numpy_loop_and_the_cpu_engine(dtype, batch, frames, center, n_iter, momentum,
                                                   length):
    rng = np.random.default_rng(SEED + frames)
    S, ang = _planes(rng, batch, frames, center, dtype)
    ang_before = ang.copy()
    real = np.float64 if dtype == np.float64 else np.float32
    ref, _, _ = _griffinlim(S.astype(np.float64), ang, center, n_iter, momentum, length)
    # The second call runs on the pooled blocks the first left holding its spectrograms.
    for _ in range(2):
        got = _nvrun.griffinlim_staged(S, ang, "hann", N_FFT, HOP, center, n_iter, momentum,
                                       length)
        assert got.dtype == real and got.shape == ref.shape and got.flags.c_contiguous
        _close(got, ref, TOL[real])
    np.testing.assert_array_equal(ang, ang_before)  # the caller's phases are left untouched
    if dtype == np.float16:
        return
    import jaxbridge_targets
    cpu = jaxbridge_targets.ffi(
        "wispen_griffinlim", ref.shape, real, S, ang, WINDOW.astype(real),
        n_fft=np.int64(N_FFT), hop=np.int64(HOP), center=np.int64(center),
        n_iter=np.int64(n_iter), momentum=np.float64(momentum), length=np.int64(length))
    _close(got, cpu.astype(np.float64), TOL[real])


@pytest.mark.parametrize("n_iter, momentum", [(4, 0.99), (3, 0.0)])
def test_matches_librosa_from_phases_of_ones(n_iter, momentum):
    librosa = pytest.importorskip("librosa")
    S, ang = _planes(np.random.default_rng(SEED), 2, 10, True, np.float64, "ones")
    got = _nvrun.griffinlim_staged(S, ang, "hann", N_FFT, HOP, True, n_iter, momentum, 0)
    for b in range(2):
        want = librosa.griffinlim(S[b].T, n_iter=n_iter, hop_length=HOP, n_fft=N_FFT,
                                  window=WINDOW, center=True, pad_mode="reflect",
                                  momentum=momentum, init=None, length=None)
        assert want.shape == got[b].shape
        _close(got[b], want, TOL[np.float64])


class _Blocks:
    """Device blocks of the stand-in driver for one resident call."""

    def __init__(self, lib):
        self.lib, self.ptrs = lib, []

    def put(self, array):
        assert array.flags.c_contiguous
        ptr = ctypes.c_uint64()
        assert self.lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(array.nbytes)) == 0
        self.ptrs.append(ptr.value)
        assert self.lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr.value),
                                        array.ctypes.data_as(ctypes.c_void_p),
                                        ctypes.c_size_t(array.nbytes)) == 0
        return ptr.value

    def get(self, ptr, like):
        out = np.empty_like(like)
        assert self.lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                                        ctypes.c_size_t(out.nbytes)) == 0
        return out

    def free(self):
        for p in self.ptrs:
            assert self.lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


SENTINEL = 7.5


# (prec, magnitudes): the double and the float instance (prec 3: float32, no half storage), and
# silence, where u is exactly 0 and the phase written is 0, not a division by zero.
@pytest.mark.parametrize("prec, silent", [(2, False), (3, False), (2, True)])
def test_resident_leaves_the_last_phase_and_writes_nothing_past_the_plane(prec, silent):
    lib = standin()
    real = np.float64 if prec == 2 else np.float32
    S, ang = _planes(np.random.default_rng(SEED + prec), 2, 8, True, real)
    if silent:
        S[:] = 0
    ref, ref_ang, ref_u = _griffinlim(S.astype(np.float64), ang, True, 3, 0.99, 0)
    tail = np.full(2 * 300, SENTINEL, real)  # values after the plane the kernels must not touch
    ang_mem = np.concatenate([ang.view(real).ravel(), tail])
    y = np.full(ref.shape, SENTINEL, real)
    blocks = _Blocks(lib)
    try:
        s_ptr, a_ptr, y_ptr = blocks.put(S), blocks.put(ang_mem), blocks.put(y)
        _nvrun.griffinlim_resident(s_ptr, a_ptr, y_ptr, 2, 8, BINS, N_FFT, HOP, True, 3, 0.99, 0,
                                   "hann", prec)
        got_y, got_mem = blocks.get(y_ptr, y), blocks.get(a_ptr, ang_mem)
    finally:
        blocks.free()
    assert np.all(got_mem[ang.size * 2:] == SENTINEL)
    got_ang = got_mem[:ang.size * 2].view(ang.dtype).reshape(ang.shape)
    if silent:
        assert np.all(got_ang == 0) and np.all(got_y == 0)
        return
    _close(got_y, ref, TOL[real])
    # A phase is as well defined as the u it normalises: compared weighted by |u|.
    _close(got_ang * ref_u, ref_ang * ref_u, TOL[real])
    # Unit phases to working precision, short of 1 by tiny / |u| only.
    assert np.all(np.abs(np.abs(got_ang) - 1) <= 1e-16 / ref_u + 10 * np.finfo(real).eps)


def test_deterministic_mode_is_bitwise_repeatable():
    S, ang = _planes(np.random.default_rng(SEED + 1), 2, 7, True, np.float64)
    args = ("hann", N_FFT, HOP, True, 3, 0.99, 0)
    accumulated = _nvrun.griffinlim_staged(S, ang, *args)
    _nvrun.set_deterministic(1)
    try:
        runs = [_nvrun.griffinlim_staged(S, ang, *args) for _ in range(2)]
    finally:
        _nvrun.set_deterministic(0)
    assert runs[0].tobytes() == runs[1].tobytes()
    _close(runs[0], accumulated, TOL[np.float64])
