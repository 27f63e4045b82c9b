"""The shared-memory complex, real and inverse real FFT kernels run on numpy rows through the test
probe (stand-in NVRTC, stand-in driver, CPU executor) against numpy.fft: a Rader length and a
7-smooth one, both precisions, both real-transform modes, the inverse ignoring the imaginary
parts numpy.fft.irfft ignores (bit for bit), and the refusal of an empty batch."""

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


def _rows(rng, shape, dtype):
    x = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def _close(out, ref, tol):
    assert np.max(np.abs(out - ref)) <= tol * np.max(np.abs(ref))


@pytest.mark.parametrize(
    "n, dtype, inverse, tpf, rpb, tol",
    [
        (1000, np.complex64, False, 64, 2, 2e-5),  # float pairs, odd row count below
        (51, np.complex128, True, 4, 3, 1e-11),  # Rader 17 after 3, inverse
    ],
)
def test_complex_kernel_matches_numpy_fft(n, dtype, inverse, tpf, rpb, tol):
    _needs_nvrtc()
    x = _rows(np.random.default_rng(n), (2 * rpb + 1, n), dtype)
    out = probe.fft_smem(x, inverse, tpf, rpb, False)
    ref = np.fft.ifft(x.astype(np.complex128)) if inverse else np.fft.fft(x.astype(np.complex128))
    assert out.dtype == dtype
    _close(out, ref, tol)


@pytest.mark.parametrize(
    "n, dtype, two_row, tol",
    [(64, np.float32, False, 2e-5), (15, np.float64, True, 1e-11)],
)
def test_real_kernels_match_numpy_fft(n, dtype, two_row, tol):
    _needs_nvrtc()
    rng = np.random.default_rng(n)
    x = rng.standard_normal((3, n)).astype(dtype)
    bins = probe.rfft_smem(x, 8, 1, two_row)
    _close(bins, np.fft.rfft(x.astype(np.float64)), tol)

    spectrum = _rows(rng, (3, n // 2 + 1), bins.dtype)
    samples = probe.irfft_smem(spectrum, n, 8, 1, two_row)
    _close(samples, np.fft.irfft(spectrum.astype(np.complex128), n), tol)
    # numpy.fft.irfft drops the imaginary parts of bin 0 and, for even n, bin n/2: so does the
    # kernel, bit for bit.
    ignored = spectrum.copy()
    ignored[:, 0] = ignored[:, 0].real
    if n % 2 == 0:
        ignored[:, -1] = ignored[:, -1].real
    np.testing.assert_array_equal(probe.irfft_smem(ignored, n, 8, 1, two_row), samples)


def test_empty_batch_is_refused_without_launching():
    with pytest.raises(ValueError, match="empty batch"):
        probe.fft_smem(np.zeros((0, 16), np.complex64), False, 4, 1, False)
    with pytest.raises(ValueError, match="empty batch"):
        probe.irfft_smem(np.zeros((0, 9), np.complex128), 16, 4, 1, False)
