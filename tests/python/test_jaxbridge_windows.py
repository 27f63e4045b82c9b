"""resolve_window against scipy's periodic windows, and its refusals."""
import numpy as np
import pytest
import scipy.signal

import _jaxbridge

NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]
WINDOW_NAME_ERROR = ("window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
                     "'nuttall', 'bartlett', 'boxcar') or a float array; got '{}'")


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", [2, 3, 4, 7, 64, 511, 2048])
def test_named_windows_are_scipys_periodic_windows(name, n):
    got = _jaxbridge.resolve_window(name, n)
    want = scipy.signal.get_window(name, n, fftbins=True)
    assert got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_allclose(got, want, rtol=0, atol=4e-16)


def test_exact_small_tables():
    assert _jaxbridge.resolve_window("bartlett", 4).tolist() == [0.0, 0.5, 1.0, 0.5]
    assert _jaxbridge.resolve_window("rect", 3).tolist() == [1.0, 1.0, 1.0]
    assert _jaxbridge.resolve_window("boxcar", 3).tolist() == [1.0, 1.0, 1.0]
    # Length 1 keeps the formula's k = 0 value (scipy special-cases it to 1).
    np.testing.assert_allclose(_jaxbridge.resolve_window("hamming", 1), [0.08], rtol=2.3e-16)
    assert _jaxbridge.resolve_window("hann", 1).tolist() == [0.0]


@pytest.mark.parametrize("samples", [[1, 2, 3], np.array([1, 2, 3], np.int32),
                                     np.array([1, 2, 3], np.float32), (1.0, 2.0, 3.0)])
def test_sample_arrays_are_copied_as_float64(samples):
    got = _jaxbridge.resolve_window(samples, 3)
    assert got.dtype == np.float64 and got.tolist() == [1.0, 2.0, 3.0]


def test_result_is_a_fresh_array():
    source = np.array([1.0, 2.0])
    got = _jaxbridge.resolve_window(source, 2)
    got[0] = 9.0
    assert source[0] == 1.0


@pytest.mark.parametrize("window, n_fft, message", [
    ("Hann", 4, WINDOW_NAME_ERROR.format("Hann")),
    ("hann ", 4, WINDOW_NAME_ERROR.format("hann ")),
    ("", 4, WINDOW_NAME_ERROR.format("")),
    (5, 4, "window must be a name or a 1-D float array"),
    ([[1, 2], [3, 4]], 4, "window must be a name or a 1-D float array"),
    (np.ones((4, 1)), 4, "window must be a name or a 1-D float array"),
    (object(), 4, "window must be a name or a 1-D float array"),
    (["a", "b"], 2, "window must be a name or a 1-D float array"),
    ("hann", 0, "win_length must be in [1, n_fft], got 0"),
    ("hann", -3, "win_length must be in [1, n_fft], got -3"),
    ([1, 2, 3], 4, "window array must have win_length (4) samples, got 3"),
    (np.zeros(0), 4, "window array must have win_length (4) samples, got 0"),
])
def test_refusals(window, n_fft, message):
    with pytest.raises(ValueError) as info:
        _jaxbridge.resolve_window(window, n_fft)
    assert str(info.value) == message


@pytest.mark.parametrize("n_fft", [1.5, 2**31, "4"])
def test_n_fft_must_be_an_int32(n_fft):
    with pytest.raises(TypeError):
        _jaxbridge.resolve_window("hann", n_fft)


def test_keywords():
    got = _jaxbridge.resolve_window(window="hann", n_fft=8)
    np.testing.assert_allclose(got, scipy.signal.get_window("hann", 8), atol=4e-16)
