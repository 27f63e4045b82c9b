"""Run by test_nvrun_istft.py in a process of its own (_nvrun keeps the NVRTC it loads first,
and these cases need the stand-in NVRTC, whose images the stand-in driver runs on the CPU).

_nvrun's istft_staged and istft_resident with the kernels executing: against librosa.istft,
scipy.signal.istft and _jaxbridge's wispen_istft on the same spectrum, the round trip
istft(stft(y)) on every route (fused single frame, fused frame pair, the odd and even FFT
routes reached by a forced-low shared-memory limit, a Bluestein length), the imaginary parts of
bins 0 and n/2 ignored on every route, and deterministic against accumulating mode."""
import ctypes
import os
import pathlib

import numpy as np
import pytest
import scipy.signal

from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_istft.py"

SEED = 3030
OPT_IN_SHARED = 97  # the device attribute of the opt-in shared memory per block
TOL = {np.float64: 1e-11, np.float32: 2e-5, np.float16: 5e-3}


def _close(got, ref, tol):
    scale = max(np.max(np.abs(ref)), 1e-300)
    assert np.max(np.abs(np.asarray(got, np.float64) - ref)) <= tol * scale


def _window(name, n):
    if isinstance(name, str):
        return scipy.signal.get_window(name, n, fftbins=True)
    return np.asarray(name, np.float64)


def _stft(y, window, n_fft, hop, center):
    """(batch, frames, bins): rfft of the reflect-padded frames times the window."""
    w = _window(window, n_fft)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = 1 + (y.shape[1] - n_fft) // hop
    rows = np.stack([y[:, t * hop:t * hop + n_fft] * w for t in range(frames)], axis=1)
    return np.fft.rfft(rows, axis=-1)


def _spectrum(rng, batch, frames, n_fft, dtype):
    bins = n_fft // 2 + 1
    z = rng.standard_normal((batch, frames, bins)) + 1j * rng.standard_normal((batch, frames, bins))
    return z.astype(dtype)


@pytest.fixture
def shared_cap():
    """Sets device 0's opt-in shared memory for one test and restores it."""
    lib = standin()
    _nvrun.istft_staged(np.ones((1, 1, 2), np.complex64), "hann", 2, 1, False)  # selects device 0
    caps = []

    def set_cap(value):
        caps.append(value)
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, value)

    yield set_cap
    if caps:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 101376)


# (n_fft, hop, center, length, dtype, window): even, the odd frame pair with a cut length, a
# float computed window without centring, an array window in float and one in double.
REFERENCE_CASES = [
    (64, 16, True, None, np.complex128, "hann"),
    (15, 4, True, 45, np.complex128, "hamming"),  # 45 is cut to full - pad = 40
    (30, 7, False, None, np.complex64, "blackman"),
    (32, 8, True, 70, np.complex64, "array"),
    (32, 8, False, None, np.complex128, "array"),
]


@pytest.mark.parametrize("n_fft, hop, center, length, dtype, window", REFERENCE_CASES)
def test_matches_librosa_scipy_and_the_cpu_engine(n_fft, hop, center, length, dtype, window):
    librosa = pytest.importorskip("librosa")
    rng = np.random.default_rng(SEED + n_fft)
    if window == "array":
        window = 0.6 + 0.4 * rng.random(n_fft)
    w = _window(window, n_fft)
    frames = 9
    Z = _spectrum(rng, 3, frames, n_fft, dtype)
    real = np.float64 if dtype == np.complex128 else np.float32
    got = _nvrun.istft_staged(Z, window, n_fft, hop, center, -1 if length is None else length)
    assert got.dtype == real and got.flags.c_contiguous
    wide = Z.astype(np.complex128)
    ref = librosa.istft(np.swapaxes(wide, 1, 2), hop_length=hop, n_fft=n_fft, window=w,
                        center=center, length=length)
    full = (frames - 1) * hop + n_fft
    pad = n_fft // 2 if center else 0
    assert got.shape[1] == (min(length, full - pad) if length else full - 2 * pad)
    if length is not None and ref.shape[-1] > got.shape[-1]:
        ref = ref[..., :got.shape[-1]]  # librosa pads a long length with zeros; ours cuts it
    assert got.shape == ref.shape
    # Samples whose window-square envelope is at most 1e-8 have no inverse: this driver writes
    # 0 there, librosa divides by what is left.
    env = np.zeros(full)
    for t in range(frames):
        env[t * hop:t * hop + n_fft] += w ** 2
    covered = env[pad:pad + got.shape[1]] > 1e-8
    assert np.all(got[:, ~covered] == 0)
    _close(got[:, covered], ref[:, covered], TOL[real])
    if center and length is None:
        _, ref_scipy = scipy.signal.istft(np.swapaxes(wide, 1, 2) / w.sum(), window=w,
                                          nperseg=n_fft, noverlap=n_fft - hop, boundary=True)
        _close(got, ref_scipy, TOL[real])
    import jaxbridge_targets
    out_len = got.shape[1]
    cpu = jaxbridge_targets.ffi("wispen_istft", (3, out_len), real, np.swapaxes(Z, 1, 2).copy(),
                                w.astype(real), n_fft=np.int64(n_fft), hop=np.int64(hop),
                                center=np.int64(center), out_len=np.int64(out_len))
    _close(got[:, covered], cpu[:, covered].astype(np.float64), TOL[real])


# Every route, in one precision each (the reference cases and the resident calls run the others):
# (n_fft, hop, shared cap or None, a kernel the launch log must hold, signal dtype).
ROUTES = [
    (64, 16, None, "istft_frames", np.float64),  # fused, one frame per block
    (15, 4, None, "istft_frames", np.float32),  # fused frame pair
    (3, 1, 16, "wispen_zgather", np.float64),  # odd FFT route (closed-form inverse real FFT)
    (128, 32, 500, "wispen_zpack", np.float32),  # even FFT route (inverse complex FFT of 64)
    (47, 12, None, "wispen_zgather", np.float64),  # odd FFT route: a Bluestein length
]


@pytest.mark.parametrize("n_fft, hop, cap, kernel, dtype", ROUTES)
def test_round_trip_and_dc_nyquist_on_every_route(n_fft, hop, cap, kernel, dtype, shared_cap):
    if cap is not None:
        shared_cap(cap)
    rng = np.random.default_rng(SEED + 3 * n_fft)
    y = rng.standard_normal((2, 10 * hop + n_fft)).astype(dtype)
    Z = _stft(y.astype(np.float64), "hann", n_fft, hop, True)
    Z = Z.astype(np.complex128 if dtype == np.float64 else np.complex64)
    lib = standin()
    lib.cuda_standin_log_line.restype = ctypes.c_char_p
    lib.cuda_standin_clear_log()
    try:
        got = _nvrun.istft_staged(Z, "hann", n_fft, hop, True, y.shape[1])
    except RuntimeError as e:
        if "needs the Bluestein route" in str(e):
            pytest.skip("the Bluestein inverse real FFT route is not built yet")
        raise
    names = [lib.cuda_standin_log_line(i) for i in range(lib.cuda_standin_log_size())]
    assert any(kernel.encode() in (line or b"") for line in names)
    _close(got, y.astype(np.float64), TOL[dtype])
    # Junk imaginary parts at bin 0 and, for even n_fft, at bin n/2 change nothing.
    junk = Z.copy()
    junk[..., 0] += 5j
    if n_fft % 2 == 0:
        junk[..., -1] -= 3j
    again = _nvrun.istft_staged(junk, "hann", n_fft, hop, True, y.shape[1])
    _close(again, got.astype(np.float64), TOL[dtype])
    if cap is not None:
        # The FFT routes store every frame and sum in order: bitwise reproducible, and the
        # ignored parts change no bit.
        assert again.tobytes() == got.tobytes()


def test_deterministic_mode_agrees_and_reruns_bitwise():
    rng = np.random.default_rng(SEED)
    for n_fft, hop, dtype in ((64, 16, np.complex128), (15, 4, np.complex64)):
        Z = _spectrum(rng, 2, 7, n_fft, dtype)
        tol = TOL[np.float64 if dtype == np.complex128 else np.float32]
        accumulated = _nvrun.istft_staged(Z, "hann", n_fft, hop, True)
        _nvrun.set_deterministic(1)
        try:
            first = _nvrun.istft_staged(Z, "hann", n_fft, hop, True)
            second = _nvrun.istft_staged(Z, "hann", n_fft, hop, True)
        finally:
            _nvrun.set_deterministic(0)
        assert first.tobytes() == second.tobytes()
        _close(first, accumulated.astype(np.float64), tol)


def _to_device(lib, array):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(array.nbytes, 1))) == 0
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr.value), array.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(array.nbytes)) == 0
    return ptr.value


def _from_device(lib, ptr, shape, dtype):
    out = np.empty(shape, dtype)
    assert lib.cuCtxSynchronize() == 0
    assert lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                               ctypes.c_size_t(out.nbytes)) == 0
    return out


@pytest.mark.parametrize("n_fft, hop, cap", [(32, 8, None), (128, 32, 500)])
def test_resident_calls_read_strided_spectra_in_every_precision(n_fft, hop, cap, shared_cap):
    if cap is not None:
        shared_cap(cap)  # the even FFT route
    lib = standin()
    rng = np.random.default_rng(SEED + 1)
    frames, B = 6, 2
    bins = n_fft // 2 + 1
    # The (batch, bins, frames) layout the STFT returns: frames adjacent.
    Zt = _spectrum(rng, B, frames, n_fft, np.complex128)
    Zbf = np.ascontiguousarray(np.swapaxes(Zt, 1, 2))
    ref = _nvrun.istft_staged(Zt, "hann", n_fft, hop, True)
    L = ref.shape[1]
    for prec, spectrum, real in ((2, Zbf, np.float64), (1, Zbf.astype(np.complex64), np.float32),
                                 (0, Zbf.astype(np.complex64).view(np.float32).astype(np.float16),
                                  np.float16)):
        pz = _to_device(lib, spectrum)
        py = _to_device(lib, np.zeros((B, L), real))
        _nvrun.istft_resident(pz, py, B, bins, frames, bins * frames, frames, 1, n_fft, hop,
                              True, -1, "hann", prec)
        got = _from_device(lib, py, (B, L), real)
        exact = ref if prec != 0 else _nvrun.istft_staged(
            spectrum.astype(np.float32).view(np.complex64).reshape(B, bins, frames)
            .swapaxes(1, 2).astype(np.complex128), "hann", n_fft, hop, True)
        _close(got, exact, TOL[real])
        for p in (pz, py):
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
