"""wispen_stft through jax.jit against a numpy STFT (reflect padding, periodic window,
np.fft.rfft per frame) and librosa.stft, and its refusals of malformed calls."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _jaxbridge
from jaxbridge_targets import ffi, ffi_error, stft_attrs

KINDS = ["complex", "magnitude", "power", "db"]
RNG = np.random.default_rng(11)


def frame_count(length, n_fft, hop, center):
    return (length - n_fft % 2) // hop + 1 if center else (length - n_fft) // hop + 1


def stft_reference(x, window, n_fft, hop, center):
    """Complex [B, frames, bins] spectrum in float64."""
    x = x.astype(np.float64)
    if center:
        x = np.pad(x, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = (x.shape[1] - n_fft) // hop + 1
    index = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    return np.fft.rfft(x[:, index] * window.astype(np.float64), axis=-1)


def stft(x, window, n_fft, hop, center, output, eps=1e-10, **extra):
    frames = frame_count(x.shape[1], n_fft, hop, center)
    real = x.dtype.type
    dtype = np.result_type(real, np.complex64) if output == "complex" else real
    attrs = stft_attrs(n_fft, hop, center, output, eps)
    attrs.update(extra)
    return ffi("wispen_stft", (x.shape[0], frames, n_fft // 2 + 1), dtype, x, window, **attrs)


def check_kind(got, spec, kind, dtype, n_fft, eps):
    power = np.abs(spec) ** 2
    tol = (64 if dtype == np.float32 else 1) * np.finfo(dtype).eps * max(np.log2(n_fft), 1)
    amplitude = np.abs(spec).max() + 1e-300
    if kind == "complex":
        assert np.abs(got - spec).max() <= tol * amplitude
    elif kind == "magnitude":
        assert np.abs(got - np.abs(spec)).max() <= tol * amplitude
    elif kind == "power":
        assert np.abs(got - power).max() <= 2 * tol * amplitude ** 2
    else:
        back = 10.0 ** (got.astype(np.float64) / 10.0)
        assert np.abs(back - (power + eps)).max() <= 4 * tol * amplitude ** 2 + 1e-300


# (n_fft, hop, center, length, batch): odd and tiny frames, hops below and above n_fft, lengths
# with and without a fast real transform, padding longer than the signal, one-sample signals.
CASES = [
    (1, 1, 1, 7, 1), (2, 1, 0, 9, 3), (5, 2, 1, 10, 1), (7, 3, 0, 50, 3), (16, 4, 1, 100, 3),
    (64, 16, 1, 1000, 1), (100, 25, 0, 1000, 3), (256, 64, 1, 3000, 3), (512, 128, 0, 4096, 1),
    (1024, 256, 1, 8192, 3), (2048, 512, 1, 12000, 1), (34, 5, 1, 300, 1), (1050, 300, 1, 4000, 1),
    (1000, 250, 0, 3000, 3), (30, 40, 0, 400, 1), (16, 4, 1, 3, 1), (8, 2, 1, 1, 2),
    (16, 16, 0, 16, 1),
]


@pytest.mark.parametrize("n_fft, hop, center, length, batch", CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_all_kinds_match_numpy(n_fft, hop, center, length, batch, dtype):
    x = RNG.standard_normal((batch, length)).astype(dtype)
    window = _jaxbridge.resolve_window("hann", n_fft).astype(dtype)
    spec = stft_reference(x, window, n_fft, hop, center)
    for kind in KINDS:
        got = stft(x, window, n_fft, hop, center, kind)
        assert got.shape == spec.shape
        check_kind(got, spec, kind, dtype, n_fft, 1e-10)


@pytest.mark.parametrize("name", ["hamming", "blackmanharris", "boxcar"])
def test_other_windows(name):
    x = RNG.standard_normal((2, 5000))
    window = _jaxbridge.resolve_window(name, 512)
    got = stft(x, window, 512, 160, 1, "complex")
    check_kind(got, stft_reference(x, window, 512, 160, 1), "complex", np.float64, 512, 0)


@pytest.mark.optional_package("librosa")
@pytest.mark.parametrize("n_fft, hop, center", [(2048, 512, True), (512, 128, False),
                                                (255, 64, True)])
def test_agrees_with_librosa(n_fft, hop, center):
    import librosa
    x = RNG.standard_normal((3, 10000)).astype(np.float32)
    window = _jaxbridge.resolve_window("hann", n_fft).astype(np.float32)
    want = librosa.stft(x.astype(np.float64), n_fft=n_fft, hop_length=hop, window="hann",
                        center=center, pad_mode="reflect")
    got = stft(x, window, n_fft, hop, center, "complex")
    check_kind(got, np.swapaxes(want, 1, 2), "complex", np.float32, n_fft, 0)


def test_window_precision_follows_the_signal():
    x = RNG.standard_normal((2, 3000))
    w32 = _jaxbridge.resolve_window("hann", 256).astype(np.float32)
    wide = stft(x, w32, 256, 64, 1, "complex")
    same = stft(x, w32.astype(np.float64), 256, 64, 1, "complex")
    np.testing.assert_array_equal(wide, same)
    x32 = x.astype(np.float32)
    w64 = _jaxbridge.resolve_window("hann", 256)
    narrow = stft(x32, w64, 256, 64, 1, "power")
    np.testing.assert_array_equal(narrow, stft(x32, w64.astype(np.float32), 256, 64, 1, "power"))


def test_win_kind_changes_nothing():
    x = RNG.standard_normal((1, 2000))
    w = _jaxbridge.resolve_window("hann", 128)
    np.testing.assert_array_equal(stft(x, w, 128, 32, 1, "magnitude"),
                                  stft(x, w, 128, 32, 1, "magnitude", win_kind=np.int64(5)))


def test_db_of_silence_is_ten_log_eps():
    silent = np.zeros((1, 1024))
    w = _jaxbridge.resolve_window("hann", 256)
    assert np.all(stft(silent, w, 256, 64, 1, "db", eps=1e-10) == -100.0)
    np.testing.assert_allclose(stft(silent.astype(np.float32), w.astype(np.float32), 256, 64, 1,
                                    "db", eps=1e-10), -100.0, rtol=1e-6)
    assert np.all(stft(silent, w, 256, 64, 1, "db", eps=0.0) == -np.inf)


def test_magnitude_does_not_depend_on_eps():
    x = RNG.standard_normal((1, 2000))
    w = _jaxbridge.resolve_window("hann", 128)
    np.testing.assert_array_equal(stft(x, w, 128, 32, 1, "magnitude", eps=1.0),
                                  stft(x, w, 128, 32, 1, "magnitude", eps=0.0))


F32, F64, C64, C128 = np.float32, np.float64, np.complex64, np.complex128
SIGNAL = np.zeros((2, 100), F64)
HANN16 = np.hanning(16)
FRAMES = frame_count(100, 16, 4, True)
INVALID_CONFIGURATION = "stft: invalid transform configuration"
BAD_SHAPE = "stft: incompatible window or output shape"
RANKS = "stft: expected [B,L], [n_fft] -> [B,frames,n_fft/2+1]"
DTYPES = "stft: expected a float32 or float64 signal and window"
RESULT_TYPE = ("stft: result must be complex for output 'complex', real otherwise, in the "
               "signal's precision")


@pytest.mark.parametrize("x, window, out_shape, out_dtype, attrs, message", [
    (SIGNAL[0], HANN16, (1, FRAMES, 9), C128, {}, RANKS),
    (SIGNAL, HANN16[None], (2, FRAMES, 9), C128, {}, RANKS),
    (SIGNAL, HANN16, (2 * FRAMES, 9), C128, {}, RANKS),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(hop=0), INVALID_CONFIGURATION),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(hop=-4), INVALID_CONFIGURATION),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(n_fft=0), INVALID_CONFIGURATION),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(n_fft=2**31), INVALID_CONFIGURATION),
    (SIGNAL.astype(np.int32), HANN16, (2, FRAMES, 9), C128, {}, DTYPES),
    (SIGNAL.astype(np.float16), HANN16, (2, FRAMES, 9), C64, {}, DTYPES),
    (SIGNAL, HANN16.astype(np.int32), (2, FRAMES, 9), C128, {}, DTYPES),
    (SIGNAL.astype(C128), HANN16, (2, FRAMES, 9), C128, {}, DTYPES),
    (SIGNAL, HANN16[:15], (2, FRAMES, 9), C128, {}, BAD_SHAPE),
    (SIGNAL, np.hanning(32), (2, FRAMES, 9), C128, {}, BAD_SHAPE),
    (SIGNAL, HANN16, (2, FRAMES + 1, 9), C128, {}, BAD_SHAPE),
    (SIGNAL, HANN16, (2, FRAMES, 8), C128, {}, BAD_SHAPE),
    (SIGNAL, HANN16, (3, FRAMES, 9), C128, {}, BAD_SHAPE),
    (SIGNAL, HANN16, (2, FRAMES, 9), F64, {}, RESULT_TYPE),
    (SIGNAL, HANN16, (2, FRAMES, 9), C64, {}, RESULT_TYPE),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(output="power"), RESULT_TYPE),
    (SIGNAL.astype(F32), HANN16, (2, FRAMES, 9), F64, dict(output="db"), RESULT_TYPE),
    (np.zeros((2, 0)), HANN16, (2, 1, 9), C128, {}, "stft: cannot reflect-pad an empty signal"),
    (SIGNAL[:, :15], HANN16, (2, 1, 9), C128, dict(center=0),
     "input of 15 samples is shorter than n_fft with center=False"),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(output="Power"),
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(output=""),
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got ''"),
    (SIGNAL, HANN16, (2, FRAMES, 9), C128, dict(output=" db", n_fft=0),
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got ' db'"),
])
def test_malformed_calls_are_refused(x, window, out_shape, out_dtype, attrs, message):
    full = stft_attrs(16, 4, 1, "complex")
    full.update({k: (np.int64(v) if isinstance(v, int) else v) for k, v in attrs.items()})
    assert ffi_error("wispen_stft", out_shape, out_dtype, x, window, **full) == message


@pytest.mark.parametrize("drop, extra", [("eps", {}), (None, dict(eps=np.float32(1e-10))),
                                         (None, dict(hop=np.int32(4))), (None, dict(pad=1))])
def test_calls_that_do_not_fit_the_binding_are_refused(drop, extra):
    attrs = stft_attrs(16, 4, 1, "complex")
    attrs.pop(drop, None)
    attrs.update(extra)
    ffi_error("wispen_stft", (2, FRAMES, 9), C128, SIGNAL, HANN16, **attrs)


def test_three_buffers_are_refused():
    ffi_error("wispen_stft", (2, FRAMES, 9), C128, SIGNAL, HANN16, HANN16,
              **stft_attrs(16, 4, 1, "complex"))


THREAD_SCRIPT = """
import sys, numpy as np
sys.path.insert(0, {tests!r})
from jaxbridge_targets import ffi, stft_attrs
rng = np.random.default_rng(3)
x = rng.standard_normal((3, 20000))
w = np.hanning(1024)
s = ffi("wispen_stft", (3, 20000 // 256 + 1, 513), np.complex128, x, w,
        **stft_attrs(1024, 256, 1, "complex"))
z = rng.standard_normal((64, 1000)) + 1j * rng.standard_normal((64, 1000))
f = ffi("wispen_fft", z.shape, np.complex128, z, inverse=np.int64(0))
np.savez({out!r}, s=s, f=f)
"""


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    results = {}
    for threads in ("1", "8"):
        out = tmp_path / f"t{threads}.npz"
        script = THREAD_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), out=str(out))
        env = dict(os.environ, WISPEN_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
        results[threads] = np.load(out)
    for key in ("s", "f"):
        np.testing.assert_allclose(results["1"][key], results["8"][key], rtol=0, atol=1e-12)


def test_concurrent_calls_from_several_threads():
    import concurrent.futures

    import jax

    x = RNG.standard_normal((2, 30000)).astype(np.float32)
    w = _jaxbridge.resolve_window("hann", 512).astype(np.float32)
    want = stft(x, w, 512, 128, 1, "power")  # also registers the targets
    out = jax.ShapeDtypeStruct(want.shape, np.float32)
    call = jax.jit(lambda a, b: jax.ffi.ffi_call("wispen_stft", out)(
        a, b, **stft_attrs(512, 128, 1, "power")))
    call(x, w).block_until_ready()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: np.asarray(call(x, w)), range(16)))
    for got in results:
        np.testing.assert_array_equal(got, want)
