"""Run by test_nvrun_istft_adjoint.py in a process of its own (_nvrun keeps the NVRTC it loads
first, and these cases need the stand-in NVRTC, whose images the stand-in driver runs on the
CPU).

_nvrun's istft_adjoint_resident with the kernels executing: the adjoint identity
<istft(Z), gy> = Re<Z, gz> against the GPU and the CPU inverse STFT on both routes (fused, FFT route forced
by a low shared-memory limit, a Bluestein length) in both precisions, the spectrum gradient
against _jaxbridge's wispen_istft_adjoint, fused and FFT routes agreeing to rounding with the
same edge bins and the same bytes in deterministic mode, and the signal positions the frames do
not cover (or cover with a zero envelope) contributing nothing."""
import os
import pathlib

import numpy as np
import pytest
import scipy.signal

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_istft_adjoint.py"

SEED = 3403
print("seed", SEED)
OPT_IN_SHARED = 97  # the device attribute of the opt-in shared memory per block
DEFAULT_SHARED = 101376
TYPES = {2: (np.float64, np.complex128), 1: (np.float32, np.complex64)}
# Relative error of a sum of products in each precision.
TOL = {2: 1e-11, 1: 2e-5}


@pytest.fixture
def dev():
    """Device blocks of one test, the stand-in's controls, and device 0's shared memory back
    at its default afterwards."""
    lib = standin()
    blocks = Blocks(lib)
    yield lib, blocks
    blocks.free()
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, DEFAULT_SHARED)


def _window(name, n):
    if isinstance(name, str):
        return scipy.signal.get_window(name, n, fftbins=True)
    return np.asarray(name, np.float64)


def _spectrum(rng, batch, frames, n_fft, cplx):
    bins = n_fft // 2 + 1
    z = rng.standard_normal((batch, frames, bins)) + 1j * rng.standard_normal((batch, frames, bins))
    return z.astype(cplx)


def _adjoint(lib, blocks, gy, n_fft, hop, center, frames, window, prec, cap=None, length=None):
    """gz (batch, frames, bins) of istft_adjoint_resident on gy, and the kernels it launched."""
    real, cplx = TYPES[prec]
    B = gy.shape[0]
    pgy = blocks.put(gy.astype(real))
    pgz = blocks.empty(B * frames * (n_fft // 2 + 1) * np.dtype(cplx).itemsize)
    if cap is not None:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
    lib.cuda_standin_clear_log()
    try:
        _nvrun.istft_adjoint_resident(pgy, pgz, B, gy.shape[1] if length is None else length,
                                      n_fft, hop, center, frames, window, prec)
        names = [k for k, *_ in launches(lib)]
    finally:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, DEFAULT_SHARED)
    return blocks.get(pgz, (B, frames, n_fft // 2 + 1), cplx), names


# (n_fft, hop, center, prec, window, shared cap or None, a kernel the route launches, the
# forward inverse STFT): the fused route for even, odd and Rader lengths against the GPU
# inverse, the FFT route forced on an even and an odd length, and a Bluestein length, which
# takes the FFT route by itself, against the CPU engine's inverse (the GPU inverse's FFT routes
# have their own tests; their kernels would only lengthen this run).
IDENTITY = [
    (16, 4, True, 2, "hann", None, "istft_adjoint", "gpu"),
    (15, 4, False, 1, "hamming", None, "istft_adjoint", "gpu"),
    (34, 8, True, 2, "blackman", None, "istft_adjoint", "gpu"),
    (32, 8, False, 1, "array", None, "istft_adjoint", "gpu"),
    (16, 4, True, 1, "hann", 100, "wispen_giadjgather", "cpu"),
    (15, 4, True, 2, "hann", 200, "wispen_giadjgather", "cpu"),
    (47, 12, True, 2, "hann", None, "wispen_giadjgather", "cpu"),
]


def _inverse(Z, window, n_fft, hop, center, forward):
    """The inverse STFT of Z (batch, frames, bins) at its default length."""
    if forward == "gpu":
        return _nvrun.istft_staged(Z, window, n_fft, hop, center)
    import jaxbridge_targets

    real = np.float64 if Z.dtype == np.complex128 else np.float32
    frames = Z.shape[1]
    out_len = (frames - 1) * hop + n_fft - (2 * (n_fft // 2) if center else 0)
    return jaxbridge_targets.ffi("wispen_istft", (Z.shape[0], out_len), real,
                                 np.swapaxes(Z, 1, 2).copy(), _window(window, n_fft).astype(real),
                                 n_fft=np.int64(n_fft), hop=np.int64(hop),
                                 center=np.int64(center), out_len=np.int64(out_len))


@pytest.mark.parametrize("n_fft, hop, center, prec, window, cap, kernel, forward", IDENTITY)
def test_adjoint_identity_against_the_inverse(dev, n_fft, hop, center, prec, window, cap, kernel,
                                              forward):
    lib, blocks = dev
    rng = np.random.default_rng(SEED + n_fft + prec)
    if window == "array":
        window = 0.5 + 0.5 * rng.random(n_fft)
    real, cplx = TYPES[prec]
    frames, B = 7, 2
    Z = _spectrum(rng, B, frames, n_fft, cplx)
    y = np.asarray(_inverse(Z, window, n_fft, hop, center, forward), np.float64)
    gy = rng.standard_normal(y.shape).astype(real)
    gz, names = _adjoint(lib, blocks, gy, n_fft, hop, center, frames, window, prec, cap)
    assert kernel in names, names
    left = np.sum(gz.real.astype(np.float64) * Z.real + gz.imag.astype(np.float64) * Z.imag)
    right = np.sum(gy.astype(np.float64) * y)
    scale = np.sum(np.abs(gy.astype(np.float64) * y))
    assert abs(left - right) <= TOL[prec] * scale, (left, right)
    # Bin 0 (and bin n/2 for even n) carries a real gradient only: the inverse ignores its
    # imaginary part.
    assert np.all(gz[..., 0].imag == 0)
    if n_fft % 2 == 0:
        assert np.all(gz[..., -1].imag == 0)


# (n_fft, hop, center, frames, length, prec, window): centred and not, a gradient longer than the
# frames reach (the rest is ignored), the default length (-1); the kernels of other cases
# serve. Every envelope of these shapes is 0 or far above both sides' zero thresholds.
CPU_CASES = [
    (16, 4, True, 9, 32, 2, "hann"),
    (15, 4, False, 7, 60, 1, "hamming"),
    (34, 8, True, 6, 200, 2, "blackman"),
    (16, 4, True, 5, -1, 1, "hann"),
]


@pytest.mark.parametrize("n_fft, hop, center, frames, length, prec, window", CPU_CASES)
def test_matches_the_cpu_engine(dev, n_fft, hop, center, frames, length, prec, window):
    import jaxbridge_targets

    lib, blocks = dev
    rng = np.random.default_rng(SEED + 7 * n_fft)
    real, cplx = TYPES[prec]
    w = _window(window, n_fft)
    pad = n_fft // 2 if center else 0
    n = length if length > 0 else (frames - 1) * hop + n_fft - 2 * pad
    gy = rng.standard_normal((3, n)).astype(real)
    gz, _ = _adjoint(lib, blocks, gy, n_fft, hop, center, frames, window, prec, length=length)
    cpu = jaxbridge_targets.ffi("wispen_istft_adjoint", (3, frames, n_fft // 2 + 1), cplx, gy,
                                w.astype(real), n_fft=np.int64(n_fft), hop=np.int64(hop),
                                center=np.int64(center), nf=np.int64(frames))
    ref = cpu.astype(np.complex128)
    assert np.max(np.abs(gz - ref)) <= TOL[prec] * np.max(np.abs(ref))


# (n_fft, hop, prec, a shared cap below the fused work area and above the real FFT's).
@pytest.mark.parametrize("n_fft, hop, prec, cap", [(15, 4, 2, 200), (16, 4, 1, 100)])
def test_fused_and_fft_routes_agree(dev, n_fft, hop, prec, cap):
    lib, blocks = dev
    rng = np.random.default_rng(SEED + 11 * n_fft)
    real, _ = TYPES[prec]
    frames = 6
    gy = rng.standard_normal((2, (frames - 1) * hop)).astype(real)
    fused, a = _adjoint(lib, blocks, gy, n_fft, hop, True, frames, "hann", prec)
    staged, b = _adjoint(lib, blocks, gy, n_fft, hop, True, frames, "hann", prec, cap=cap)
    assert "istft_adjoint" in a and "wispen_giadjgather" in b
    scale = np.max(np.abs(fused))
    assert np.max(np.abs(fused - staged)) <= (1e-13 if prec == 2 else 2e-6) * scale
    for g in (fused, staged):
        assert np.all(g[..., 0].imag == 0)
        if n_fft % 2 == 0:
            assert np.all(g[..., -1].imag == 0)
    # No route accumulates: reruns, also under the deterministic flag, give the same bytes.
    _nvrun.set_deterministic(1)
    try:
        again, _ = _adjoint(lib, blocks, gy, n_fft, hop, True, frames, "hann", prec)
        staged_again, _ = _adjoint(lib, blocks, gy, n_fft, hop, True, frames, "hann", prec, cap=cap)
    finally:
        _nvrun.set_deterministic(0)
    assert again.tobytes() == fused.tobytes() and staged_again.tobytes() == staged.tobytes()


# (prec, shared cap or None): the fused route and the forced FFT route.
@pytest.mark.parametrize("prec, cap", [(2, None), (1, 100)])
def test_uncovered_positions_contribute_nothing(dev, prec, cap):
    lib, blocks = dev
    rng = np.random.default_rng(SEED + 5)
    n_fft, hop, frames = 16, 4, 5
    # Not centred: sample 0 lies only under w[0] = 0 of the periodic Hann window (envelope 0),
    # and samples from (frames - 1)·hop + n_fft on lie under no frame.
    gy = rng.standard_normal((1, 40))
    base, _ = _adjoint(lib, blocks, gy, n_fft, hop, False, frames, "hann", prec, cap)
    bumped = gy.copy()
    bumped[0, 0] = 1e6
    bumped[0, (frames - 1) * hop + n_fft:] = 1e6
    again, _ = _adjoint(lib, blocks, bumped, n_fft, hop, False, frames, "hann", prec, cap)
    assert again.tobytes() == base.tobytes()
    assert np.all(np.isfinite(base)) and np.max(np.abs(base)) > 0
