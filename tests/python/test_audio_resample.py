"""resample against python-soxr (the same libsoxr recipes), the chunked streaming form, the
loaders' resampling step, downmix and to_float32, and the caller's floating-point modes."""
import ctypes
import wave

import numpy as np
import pytest
import soundfile as sf
import soxr

import _audio

QUALITIES = {"soxr_qq": "QQ", "soxr_lq": "LQ", "soxr_mq": "MQ", "soxr_hq": "HQ", "auto": "HQ", "soxr_vhq": "VHQ"}


def noise(frames, channels, seed=0):
    x = np.random.default_rng(seed).standard_normal((frames, channels)) * 0.25
    return x.astype(np.float32)


RATE_CASES = [
    (44100, 48000, 44100),  # exactly one chunk: the one-pass form
    (44100, 48000, 44101),  # one frame more: the streaming form
    (48000, 8000, 300000),
    (8000, 48000, 20000),
    (44100, 16000, 200000),
    (16000, 16000, 5000),  # equal rates are resampled too
    (22050, 1000000, 3000),  # quotient below 1000: chunk of 1000 frames
    (48000, 44100, 1 << 20),  # stereo: one resampler per channel on two workers
]


@pytest.mark.parametrize("in_sr, out_sr, frames", RATE_CASES)
@pytest.mark.parametrize("channels", [1, 2])
def test_resample_matches_python_soxr(in_sr, out_sr, frames, channels):
    x = noise(frames, channels, seed=frames)
    y, sr = _audio.resample(x, in_sr, out_sr)
    reference = soxr.resample(x, in_sr, out_sr, quality="HQ")
    assert sr == out_sr and y.dtype == np.float32
    assert y.shape == ((len(reference),) if channels == 1 else (len(reference), channels))
    np.testing.assert_allclose(y.reshape(reference.shape), reference, rtol=0, atol=1e-6)


@pytest.mark.parametrize("res_type", list(QUALITIES))
def test_resample_qualities(res_type):
    x = noise(30000, 1)[:, 0]
    y, _ = _audio.resample(x, 44100, 22050, res_type=res_type)
    reference = soxr.resample(x, 44100, 22050, quality=QUALITIES[res_type])
    assert y.shape == reference.shape
    np.testing.assert_allclose(y, reference, rtol=0, atol=1e-6)


def test_resample_shapes_and_conversion():
    assert _audio.resample(np.zeros(0, np.float32), 44100, 16000)[0].shape == (0,)
    assert _audio.resample(noise(1000, 1), 44100, 16000)[0].ndim == 1  # (frames, 1) gives 1-D
    as_f64 = noise(1000, 2).astype(np.float64)
    np.testing.assert_array_equal(_audio.resample(as_f64, 44100, 16000)[0],
                                  _audio.resample(as_f64.astype(np.float32), 44100, 16000)[0])
    strided = noise(2000, 2)[::2]
    np.testing.assert_array_equal(_audio.resample(strided, 44100, 16000)[0],
                                  _audio.resample(np.ascontiguousarray(strided), 44100, 16000)[0])


@pytest.mark.parametrize("in_sr, out_sr", [(0, 16000), (44100, 0), (-1, 16000), (44100, -44100)])
def test_resample_refuses_rates_that_are_not_positive(in_sr, out_sr):
    with pytest.raises(RuntimeError, match="^wispen/soxr: sample rates must be positive$"):
        _audio.resample(noise(100, 1), in_sr, out_sr)


LAYOUT_CASES = [
    ((2, 48000), True),  # load()'s (channels, frames) passed as it is
    ((1, 2), True),
    ((2000, 1025), True),  # above 1024 channels
    ((3, 2), False),
    ((0, 2), False),
    ((1100, 1024), False),
]


@pytest.mark.parametrize("shape, refused", LAYOUT_CASES)
def test_resample_refuses_a_layout_that_cannot_be_frames_by_channels(shape, refused):
    x = np.zeros(shape, np.float32)
    if refused:
        with pytest.raises(ValueError, match=r"^resample: expected a \(frames, channels\) array .*got \(%d, %d\)"
                           % shape):
            _audio.resample(x, 44100, 16000)
        return
    y, _ = _audio.resample(x, 44100, 16000)
    assert y.shape[1] == shape[1] and abs(len(y) - shape[0] * 16000 / 44100) <= 1


def write_wav16(path, rate, frames=100, channels=1):
    # The standard library writes any rate, also those no real recorder uses.
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.arange(frames * channels, dtype=np.int16) * 37).tobytes())


GROWTH_CASES = [(1, 16000, True), (8, 8193, True), (8, 8192, False), (16000, 15, False)]


@pytest.mark.parametrize("rate, sr, refused", GROWTH_CASES)
def test_load_refuses_resampling_that_multiplies_the_input_more_than_1024_times(tmp_path, rate, sr, refused):
    path = tmp_path / "r.wav"
    write_wav16(path, rate)
    calls = (lambda: _audio.load(str(path), sr=sr), lambda: _audio.load_bytes(path.read_bytes(), sr=sr),
             lambda: _audio.load(str(path), sr=sr, backend="ffmpeg"))
    for call in calls:
        if refused:
            message = f"^wispen: resampling from {rate} Hz to {sr} Hz would make the output more than 1024 times"
            with pytest.raises(RuntimeError, match=message):
                call()
        else:
            y, out_sr = call()
            assert out_sr == sr and abs(len(y) - 100 * sr / rate) <= 2


def test_resample_argument_errors():
    with pytest.raises(RuntimeError, match="^wispen: unknown res_type 'SOXR_HQ'"):
        _audio.resample(noise(100, 1), 44100, 16000, res_type="SOXR_HQ")
    with pytest.raises(ValueError):
        _audio.resample(np.float32(1.0), 44100, 16000)
    with pytest.raises(ValueError):
        _audio.resample(np.zeros((4, 2, 2), np.float32), 44100, 16000)


MXCSR_FTZ_DAZ = 0x8040


def mxcsr():
    """The calling thread's MXCSR, read through a tiny machine-code function (stmxcsr)."""
    code = bytes([0x0F, 0xAE, 0x1F, 0xC3])  # stmxcsr [rdi]; ret
    libc = ctypes.CDLL(None)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    page = libc.mmap(None, 4096, 7, 0x22, -1, 0)  # read|write|exec, private|anonymous
    ctypes.memmove(page, code, len(code))
    value = ctypes.c_uint32()
    ctypes.CFUNCTYPE(None, ctypes.c_void_p)(page)(ctypes.addressof(value))
    return value.value


def test_resampling_leaves_the_callers_float_modes_alone(tmp_path):
    before = mxcsr()
    assert before & MXCSR_FTZ_DAZ == 0
    _audio.resample(noise(50000, 2), 44100, 16000)
    _audio.resample(noise(100, 1), 44100, 16000)
    path = tmp_path / "r.wav"
    sf.write(path, noise(1000, 1), 44100, subtype="FLOAT")
    _audio.load(str(path), sr=8000)
    assert mxcsr() == before
    tiny = np.float32(1e-40)  # a denormal survives arithmetic in the caller's thread
    assert np.float32(tiny * np.float32(1.0)) != 0


def test_load_resamples_like_resample(tmp_path):
    x = noise(100000, 2)
    path = tmp_path / "l.wav"
    sf.write(path, x, 44100, subtype="FLOAT")
    y, sr = _audio.load(str(path), sr=16000, res_type="soxr_vhq")
    reference = soxr.resample(x, 44100, 16000, quality="VHQ")
    assert sr == 16000 and y.shape == (2, len(reference))
    np.testing.assert_allclose(y.T, reference, rtol=0, atol=1e-6)
    y_bytes, _ = _audio.load_bytes(path.read_bytes(), sr=16000, res_type="soxr_vhq")
    np.testing.assert_array_equal(y_bytes, y)
    same, sr_same = _audio.load(str(path), sr=44100)
    np.testing.assert_array_equal(same.T, x)


DOWNMIX_CASES = [
    (np.float32, 2, lambda x: (x[:, 0] + x[:, 1]) * np.float32(0.5)),
    (np.float32, 3, lambda x: ((x[:, 0] + x[:, 1]) + x[:, 2]) * np.float32(1 / 3)),
    (np.float32, 1, lambda x: x[:, 0]),
    (np.int16, 2, lambda x: (x[:, 0].astype(np.float32) + x[:, 1]) * np.float32(2 ** -16)),
    (np.int16, 5, lambda x: sum(x[:, c].astype(np.float32) for c in range(5)) * (np.float32(1 / 5) * np.float32(2 ** -15))),
    (np.int16, 1, lambda x: x[:, 0].astype(np.float32) * np.float32(2 ** -15)),
]


@pytest.mark.parametrize("dtype, channels, expected", DOWNMIX_CASES)
@pytest.mark.parametrize("frames", [10, 200001])
def test_downmix(dtype, channels, expected, frames):
    rng = np.random.default_rng(channels)
    if dtype == np.int16:
        x = rng.integers(-32768, 32768, (frames, channels)).astype(np.int16)
    else:
        x = noise(frames, channels)
    _audio.set_num_threads(3)
    try:
        y = _audio.downmix(x if channels > 1 else x[:, 0])
        y_strided = _audio.downmix(np.asfortranarray(x))
    finally:
        _audio.set_num_threads(0)
    assert y.dtype == np.float32 and y.shape == (frames,)
    np.testing.assert_array_equal(y, expected(x))
    np.testing.assert_array_equal(y_strided, expected(x))


def test_downmix_refuses_other_types():
    for x in (np.zeros((4, 2)), np.zeros((4, 2), ">f4"), np.zeros((4, 2), np.int32)):
        with pytest.raises(RuntimeError, match="^wispen: downmix input must be int16 or float32$"):
            _audio.downmix(x)
    with pytest.raises(ValueError):
        _audio.downmix(np.float32(3))


@pytest.mark.parametrize("shape", [(7,), (3, 5), (1 << 20 | 3,), (2, 3, 4)])
def test_to_float32(shape):
    x = np.random.default_rng(0).integers(-32768, 32768, shape).astype(np.int16)
    x.flat[0], x.flat[-1] = -32768, 32767
    _audio.set_num_threads(4)
    try:
        y = _audio.to_float32(x)
    finally:
        _audio.set_num_threads(0)
    assert y.shape == x.shape and y.dtype == np.float32
    np.testing.assert_array_equal(y, x.astype(np.float32) / 32768)
    assert y.flat[0] == -1.0 and y.flat[-1] == np.float32(32767 / 32768)
