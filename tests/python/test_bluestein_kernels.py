"""The single-kernel Bluestein transforms run on numpy rows through the test probe (stand-in
NVRTC, stand-in driver, CPU executor) against numpy.fft: a prime above the Bluestein bound and an
even length with one (the Nyquist bin), complex rows in both directions, real rows in pair and
single mode, the inverse ignoring the imaginary parts numpy.fft.irfft ignores (bit for bit). The
chirp and filter spectrum are made here from their formulas, the filter through numpy.fft."""

import numpy as np
import pytest

from cuda_like_probe_support import load_probe, needs_nvrtc, standin_nvrtc


probe = load_probe()


@pytest.fixture(autouse=True, scope="module")
def _standin_nvrtc():
    with standin_nvrtc(probe):
        yield


def _needs_nvrtc():
    needs_nvrtc(probe)


def _tables(n, inverse, dtype):
    """bch[k] = exp(s*i*pi*(k^2 mod 2n)/n), s = -1 forward; filt = DFT_M of the wrapped conjugate."""
    m = probe.bluestein_length(n)
    k = np.arange(n, dtype=np.int64)
    sigma = 1.0 if inverse else -1.0
    bch = np.exp(sigma * 1j * np.pi * ((k * k) % (2 * n)) / n)
    b = np.zeros(m, np.complex128)
    b[:n] = np.conj(bch)
    b[m - n + 1 :] = np.conj(bch[1:])[::-1]
    return bch.astype(dtype), np.fft.fft(b).astype(dtype)


def _close(out, ref, tol):
    assert np.max(np.abs(out - ref)) <= tol * np.max(np.abs(ref))


@pytest.mark.parametrize(
    "n, dtype, tol", [(41, np.complex128, 1e-11), (106, np.complex64, 2e-5)]
)
def test_complex_kernel_matches_numpy_fft(n, dtype, tol):
    _needs_nvrtc()
    rng = np.random.default_rng(n)
    x = (rng.standard_normal((3, n)) + 1j * rng.standard_normal((3, n))).astype(dtype)
    for inverse in (False, True):
        out = probe.bluestein_fused(x, n, 0, inverse, False, *_tables(n, inverse, dtype))
        ref = np.fft.ifft(x.astype(np.complex128)) if inverse else np.fft.fft(x.astype(np.complex128))
        assert out.dtype == dtype
        _close(out, ref, tol)


@pytest.mark.parametrize(
    "n, real, pair, tol", [(106, np.float32, True, 2e-5), (41, np.float64, False, 1e-11)]
)
def test_real_kernels_match_numpy_fft(n, real, pair, tol):
    _needs_nvrtc()
    cplx = np.complex64 if real == np.float32 else np.complex128
    rng = np.random.default_rng(n + 1)
    x = rng.standard_normal((3, n)).astype(real)
    bins = probe.bluestein_fused(x, n, 1, False, pair, *_tables(n, False, cplx))
    _close(bins, np.fft.rfft(x.astype(np.float64)), tol)

    spectrum = (rng.standard_normal((3, n // 2 + 1)) + 1j * rng.standard_normal((3, n // 2 + 1)))
    spectrum = spectrum.astype(cplx)
    tables = _tables(n, True, cplx)
    samples = probe.bluestein_fused(spectrum, n, 2, True, pair, *tables)
    _close(samples, np.fft.irfft(spectrum.astype(np.complex128), n), tol)
    ignored = spectrum.copy()
    ignored[:, 0] = ignored[:, 0].real
    if n % 2 == 0:
        ignored[:, -1] = ignored[:, -1].real
    np.testing.assert_array_equal(probe.bluestein_fused(ignored, n, 2, True, pair, *tables), samples)
