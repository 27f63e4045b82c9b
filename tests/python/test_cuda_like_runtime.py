"""The shared GPU layer's Python-facing pieces through the test probe, over the stand-in driver:
window tags and device window tables against scipy, the staged functions' dtype probe, array
tables from numpy, the half conversion against numpy and the shape-hint key against a Python
recomputation."""


import numpy as np
import pytest
import scipy.signal

from cuda_like_probe_support import load_probe


probe = load_probe()

NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]


@pytest.mark.parametrize("name", NAMES)
# (scipy returns [1.0] for any window of length 1; the formulas here give their value at 0.)
@pytest.mark.parametrize("n_fft", [2, 7, 512, 1023])
def test_named_tables_match_scipy_periodic_windows(name, n_fft):
    ref = scipy.signal.get_window(name, n_fft, fftbins=True)
    wide = probe.window_table(name, n_fft, True)
    np.testing.assert_allclose(wide, ref, rtol=0, atol=4 * np.finfo(np.float64).eps)
    narrow = probe.window_table(name, n_fft, False)
    assert narrow.dtype == np.float32
    np.testing.assert_array_equal(narrow, wide.astype(np.float32))


def test_window_tags():
    assert [probe.window_cache_tag(n) for n in NAMES] == list(range(1000, 1007))
    assert probe.window_cache_tag("rect") == probe.window_cache_tag("boxcar")
    values = np.arange(16, dtype=np.float64)
    tag = probe.window_cache_tag(values)
    for same in (values.astype(np.float32), values.astype(np.int32), list(range(16))):
        assert probe.window_cache_tag(same) == tag
    assert probe.window_cache_tag(values[::-1].copy()) != tag


@pytest.mark.parametrize(
    "window, message",
    [
        ("Hann", "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
                 "'nuttall', 'bartlett', 'boxcar') or a float array; got 'Hann'"),
        ("hann ", "got 'hann '"),
        (np.ones((8, 1)), "window must be a name or a 1-D float array"),
        (3.0, "window must be a name or a 1-D float array"),
        (object(), "window must be a name or a 1-D float array"),
    ],
)
def test_bad_windows(window, message):
    with pytest.raises(ValueError) as info:
        probe.window_cache_tag(window)
    assert message in str(info.value)


def test_array_window_tables_read_the_samples():
    samples = np.linspace(0.0, 1.0, 32)
    np.testing.assert_array_equal(probe.window_table(samples, 32, True), samples)
    with pytest.raises(ValueError, match=r"window array must have win_length \(32\) samples, got 31"):
        probe.window_table(samples[:31].copy(), 32, True)


@pytest.mark.parametrize(
    "value, double",
    [
        (np.zeros(3, np.float64), True),
        (np.zeros(3, np.complex128), True),
        (np.zeros(3, np.float32), False),
        (np.zeros(3, np.complex64), False),
        (np.zeros(3, np.int64), False),
        (np.zeros(3, bool), False),
        ([1.0, 2.0], True),
        ([1, 2], False),
        (object(), False),
    ],
)
def test_dtype_probe(value, double):
    assert probe.wants_double_instance(value) is double


def test_dtype_probe_refuses_float16():
    with pytest.raises(TypeError, match="float16 input is not supported here; cast to float32"):
        probe.wants_double_instance(np.zeros(2, np.float16))


def test_array_tables_from_numpy():
    rng = np.random.default_rng(5)
    taps = rng.standard_normal((128, 1025))
    p, values = probe.array_table("cqt_taps_table_f64", "bank_8_taps", taps)
    np.testing.assert_array_equal(values, taps.ravel())
    again, _ = probe.array_table("cqt_taps_table_f64", "bank_8_taps", taps)
    assert again == p
    _, narrow = probe.array_table("cqt_taps_table_f32", "bank_4_taps", taps)
    np.testing.assert_array_equal(narrow, taps.ravel().astype(np.float32))
    changed = taps.copy()
    changed[77, 1000] += 1.0  # deep inside a large table
    fresh, values = probe.array_table("cqt_taps_table_f64", "bank_8_taps", changed)
    assert fresh != p
    np.testing.assert_array_equal(values, changed.ravel())
    classes = np.array([0, 3, (9 << 32) | 11, -1], dtype=np.int64)
    _, cls = probe.array_table("chroma_class_table", "plan_cls", classes)
    np.testing.assert_array_equal(cls, (classes & 0xFFFFFFFF).astype(np.uint32))
    for bad, name in [(taps.astype(np.float32), "float64"), (taps[:, ::2], "float64")]:
        with pytest.raises(ValueError, match=f"chroma_taps_table_f64: expected a C-contiguous {name} array"):
            probe.array_table("chroma_taps_table_f64", "bad", bad)
    with pytest.raises(ValueError, match="chroma_class_table: expected a C-contiguous int64 array"):
        probe.array_table("chroma_class_table", "bad", classes.astype(np.int32))


def test_half_conversion_matches_numpy():
    rng = np.random.default_rng(11)
    bits = rng.integers(0, 2**32, size=200_000, dtype=np.uint64).astype(np.uint32)
    floats = bits.view(np.float32)
    floats = floats[~np.isnan(floats)]
    scaled = np.concatenate([floats, rng.standard_normal(50_000).astype(np.float32) * 1e-5,
                             rng.standard_normal(50_000).astype(np.float32) * 7e4])
    with np.errstate(over="ignore"):
        reference = scaled.astype(np.float16).view(np.uint16)
    np.testing.assert_array_equal(probe.to_half(scaled), reference)


def _hash_combine(h, v):
    mask = (1 << 64) - 1
    return (h ^ ((v + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2)) & mask)) & mask


def _shape_hint_key(op, n_fft, hop, center, prec, output, extra, device):
    def s32(x):
        x &= 0xFFFFFFFF
        return x - (1 << 32) if x & 0x80000000 else x

    packed = s32(s32(s32(s32(s32(device << 8) | prec) << 4 | output) << 1 | int(center)) << 4)
    packed = (packed | op) & ((1 << 64) - 1)
    h = _hash_combine(0x5A9D, packed)
    for v in (n_fft, hop, extra):
        h = _hash_combine(h, v & ((1 << 64) - 1))
    return h


def test_shape_hint_key_against_python():
    rng = np.random.default_rng(3)
    def field(i):
        # Small codes most of the time, any 32-bit value (the key masks nothing) otherwise.
        return int(rng.integers(-(2**31), 2**31)) if i % 3 == 0 else int(rng.integers(-2, 70))

    for i in range(3000):
        op, n_fft, hop, prec, output, extra, device = (field(i + k) for k in range(7))
        center = bool(rng.integers(0, 2))
        assert probe.shape_hint_key(op, n_fft, hop, center, prec, output, extra, device) == \
            _shape_hint_key(op, n_fft, hop, center, prec, output, extra, device)
