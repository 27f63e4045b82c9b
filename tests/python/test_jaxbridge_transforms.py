"""wispen_fft, wispen_rfft and wispen_irfft through jax.jit against numpy.fft, and their
refusals of malformed calls."""
import numpy as np
import pytest

from jaxbridge_targets import ffi, ffi_error

LENGTHS = [1, 2, 3, 4, 5, 7, 8, 12, 16, 17, 30, 31, 64, 97, 100, 128, 210, 243, 256, 509,
           1000, 1024, 2187, 4096, 4099]
RNG = np.random.default_rng(7)


def tolerance(dtype, n):
    eps = np.finfo(dtype).eps
    return 8 * eps * max(np.log2(max(n, 2)), 1.0)


def relative_error(got, want):
    scale = max(np.abs(want).max(), 1e-300)
    return np.abs(got - want).max() / scale


def complex_rows(shape, dtype):
    return (RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)).astype(dtype)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_fft_forward_and_inverse_match_numpy(n, dtype):
    x = complex_rows((3, n), dtype)
    fwd = ffi("wispen_fft", x.shape, dtype, x, inverse=np.int64(0))
    inv = ffi("wispen_fft", x.shape, dtype, x, inverse=np.int64(1))
    x64 = x.astype(np.complex128)
    assert relative_error(fwd, np.fft.fft(x64)) < tolerance(dtype, n)
    assert relative_error(inv, np.fft.ifft(x64)) < tolerance(dtype, n)


@pytest.mark.parametrize("n", [8, 100, 1024, 4099])
@pytest.mark.parametrize("batch", [1, 2, 17, 64])
def test_batch_sizes(n, batch):
    x = complex_rows((batch, n), np.complex128)
    got = ffi("wispen_fft", x.shape, np.complex128, x, inverse=np.int64(0))
    assert relative_error(got, np.fft.fft(x)) < tolerance(np.float64, n)
    r = x.real.astype(np.float32)
    spec = ffi("wispen_rfft", (batch, n // 2 + 1), np.complex64, r)
    assert relative_error(spec, np.fft.rfft(r.astype(np.float64))) < tolerance(np.float32, n)


@pytest.mark.parametrize("shape", [(12,), (1, 12), (2, 3, 12), (0, 12)])
def test_fft_rows_are_all_leading_dimensions(shape):
    x = complex_rows(shape, np.complex128)
    got = ffi("wispen_fft", shape, np.complex128, x, inverse=np.int64(0))
    np.testing.assert_allclose(got, np.fft.fft(x, axis=-1), atol=1e-12)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype, ctype", [(np.float64, np.complex128), (np.float32, np.complex64)])
def test_rfft_and_irfft_match_numpy(n, dtype, ctype):
    x = RNG.standard_normal((3, n)).astype(dtype)
    spec = ffi("wispen_rfft", (3, n // 2 + 1), ctype, x)
    assert relative_error(spec, np.fft.rfft(x.astype(np.float64))) < tolerance(dtype, n)
    back = ffi("wispen_irfft", (3, n), dtype, spec, n=np.int64(n))
    assert relative_error(back, x) < tolerance(dtype, n)
    want = np.fft.irfft(spec.astype(np.complex128), n=n)
    assert relative_error(back, want) < tolerance(dtype, n)


def test_irfft_of_a_spectrum_with_imaginary_edge_bins_takes_their_real_parts():
    spec = complex_rows((2, 5), np.complex128)  # n = 8: bins 0 and 4 must be real
    got = ffi("wispen_irfft", (2, 8), np.float64, spec, n=np.int64(8))
    np.testing.assert_allclose(got, np.fft.irfft(spec, n=8), atol=1e-14)


@pytest.mark.parametrize("n_in, n_out", [(5, 3), (1, 1)])
def test_rfft_bin_count(n_in, n_out):
    x = RNG.standard_normal((3, n_in))
    got = ffi("wispen_rfft", (3, n_out), np.complex128, x)
    np.testing.assert_allclose(got, np.fft.rfft(x), atol=1e-14)


C64, C128, F32, F64 = np.complex64, np.complex128, np.float32, np.float64


@pytest.mark.parametrize("target, x, out_shape, out_dtype, attrs, message", [
    ("wispen_fft", np.zeros((), C128), (), C128, dict(inverse=np.int64(0)),
     "fft: buffers must have rank >= 1"),
    ("wispen_fft", np.zeros((4, 8), C64), (4, 8), C128, dict(inverse=np.int64(0)),
     "fft: expected matching complex64 or complex128 buffers"),
    ("wispen_fft", np.zeros((4, 8), F64), (4, 8), F64, dict(inverse=np.int64(0)),
     "fft: expected matching complex64 or complex128 buffers"),
    ("wispen_fft", np.zeros((4, 8), C128), (4, 9), C128, dict(inverse=np.int64(0)),
     "fft: input and output shapes must match"),
    ("wispen_fft", np.zeros((4, 8), C128), (2, 2, 8), C128, dict(inverse=np.int64(0)),
     "fft: input and output shapes must match"),
    ("wispen_fft", np.zeros((4, 8), C128), (4, 8), C128, dict(inverse=np.int64(2)),
     "fft: inverse must be 0 or 1"),
    ("wispen_fft", np.zeros((4, 8), C128), (4, 9), C128, dict(inverse=np.int64(2)),
     "fft: input and output shapes must match"),
    ("wispen_rfft", np.zeros((3, 8), F32), (3, 5), C128, {},
     "rfft: expected float32/complex64 or float64/complex128 buffers"),
    ("wispen_rfft", np.zeros((3, 8), F64), (3, 8), C128, {},
     "rfft: output shape must be [..., n/2+1]"),
    ("wispen_rfft", np.zeros((), F64), (), C128, {}, "rfft: buffers must have rank >= 1"),
    ("wispen_rfft", np.zeros((3, 0), F64), (3, 1), C128, {},
     "rfft: transform length is outside the native engine range"),
    ("wispen_irfft", np.zeros((3, 4), C128), (3, 7), F64, dict(n=np.int64(0)),
     "irfft: transform length is outside the native engine range"),
    ("wispen_irfft", np.zeros((3, 4), C128), (3, 8), F64, dict(n=np.int64(8)),
     "irfft: input/output shapes must be [..., n/2+1] and [..., n]"),
    ("wispen_irfft", np.zeros((3, 5), C128), (3, 8), F32, dict(n=np.int64(8)),
     "irfft: expected complex64/float32 or complex128/float64 buffers"),
    ("wispen_irfft", np.zeros((3, 4), C128), (3, 7), F64, dict(n=np.int64(2**31)),
     "irfft: transform length is outside the native engine range"),
])
def test_malformed_calls_are_refused_with_the_operations_message(target, x, out_shape,
                                                                 out_dtype, attrs, message):
    assert ffi_error(target, out_shape, out_dtype, x, **attrs) == message


def test_irfft_odd_length_needs_four_bins():
    spec = complex_rows((2, 4), C128)
    got = ffi("wispen_irfft", (2, 7), F64, spec, n=np.int64(7))
    np.testing.assert_allclose(got, np.fft.irfft(spec, n=7), atol=1e-14)


@pytest.mark.parametrize("target, x, out_shape, out_dtype, attrs", [
    ("wispen_rfft", np.zeros((2, 8), F64), (2, 5), C128, dict(inverse=np.int64(0))),
    ("wispen_fft", np.zeros((2, 8), C128), (2, 8), C128, dict(inverse=np.int32(0))),
    ("wispen_fft", np.zeros((2, 8), C128), (2, 8), C128, {}),
    ("wispen_fft", np.zeros((2, 8), C128), (2, 8), C128, dict(inverse=np.int64(0), n=np.int64(1))),
    ("wispen_fft", np.zeros((2, 8), C128), (2, 8), C128, dict(invert=np.int64(0))),
])
def test_calls_that_do_not_fit_the_binding_are_refused(target, x, out_shape, out_dtype, attrs):
    ffi_error(target, out_shape, out_dtype, x, **attrs)


def test_process_keeps_working_after_a_refusal():
    ffi_error("wispen_fft", (4, 9), C128, np.zeros((4, 8), C128), inverse=np.int64(0))
    x = complex_rows((4, 8), C128)
    np.testing.assert_allclose(ffi("wispen_fft", (4, 8), C128, x, inverse=np.int64(0)),
                               np.fft.fft(x), atol=1e-13)
