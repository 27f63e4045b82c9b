"""Decoded samples of _audio against outside references: libsndfile (soundfile) for WAV, RF64,
W64 and FLAC, the ffmpeg command line for the containers that go through FFmpeg; the frame-range
rule; the split (parallel) decode against the serial one; the int16 and planar outputs."""
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

import _audio

RATE = 44100


def signal(frames, channels, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / RATE
    tones = [0.4 * np.sin(2 * np.pi * (220 + 110 * c) * t) for c in range(channels)]
    return (np.stack(tones, 1) + 0.05 * rng.standard_normal((frames, channels))).astype(np.float32)


def as_frames(array):
    """(frames, channels) view of a load() result."""
    return array[:, None] if array.ndim == 1 else array.T


@pytest.fixture(scope="module")
def stereo():
    return signal(30000, 2)


@pytest.mark.parametrize(
    "ext, fmt, subtype, atol",
    [
        ("wav", "WAV", "PCM_16", 0),
        ("wav", "WAV", "PCM_24", 0),
        ("wav", "WAV", "PCM_32", 1e-7),
        ("wav", "WAV", "FLOAT", 0),
        ("wav", "WAV", "PCM_U8", 0),
        ("wav", "RF64", "PCM_24", 0),
        ("w64", "W64", "FLOAT", 0),
        ("flac", "FLAC", "PCM_16", 0),
        ("flac", "FLAC", "PCM_24", 0),
    ],
)
def test_builtin_decoders_match_libsndfile(tmp_path, stereo, ext, fmt, subtype, atol):
    path = tmp_path / f"x.{ext}"
    sf.write(path, stereo, RATE, format=fmt, subtype=subtype)
    reference, _ = sf.read(path, dtype="float32")
    for source in (lambda: _audio.load(str(path)), lambda: _audio.load_bytes(path.read_bytes())):
        y, sr = source()
        assert sr == RATE and y.dtype == np.float32 and y.shape == (2, len(reference))
        np.testing.assert_allclose(as_frames(y), reference, rtol=0, atol=atol)
    info = _audio.info(str(path))
    assert info == {"frames": len(reference), "samplerate": RATE, "channels": 2, "streams": 1,
                    "format": "wav" if ext != "flac" else "flac"}
    assert _audio.info_bytes(path.read_bytes()) == info


def test_result_layout(tmp_path, stereo):
    path = tmp_path / "s.wav"
    sf.write(path, stereo, RATE, subtype="FLOAT")
    y, _ = _audio.load(str(path))
    assert y.shape == (2, len(stereo)) and not y.flags.c_contiguous and y.T.flags.c_contiguous
    mono_path = tmp_path / "m.wav"
    sf.write(mono_path, stereo[:, 0], RATE, subtype="FLOAT")
    m, _ = _audio.load(str(mono_path))
    assert m.shape == (len(stereo),)
    mixed, _ = _audio.load(str(path), mono=True)
    np.testing.assert_array_equal(mixed, (stereo[:, 0] + stereo[:, 1]) * np.float32(0.5))


def test_mono_mix_of_three_channels(tmp_path):
    x = signal(5000, 3)
    path = tmp_path / "c3.wav"
    sf.write(path, x, RATE, subtype="FLOAT")
    mixed, _ = _audio.load(str(path), mono=True)
    expected = ((x[:, 0] + x[:, 1]) + x[:, 2]) * np.float32(1 / 3)
    np.testing.assert_array_equal(mixed, expected)


FRAME_RANGE_CASES = [
    # offset, duration, expected (start, count) for 1000 frames at 1000 Hz
    (0.0, -1.0, 0, 1000),
    (-3.0, -1.0, 0, 1000),
    (float("nan"), 0.1, 0, 100),
    (0.0015, 0.01, 2, 10),  # 1.5 frames rounds half away from zero
    (0.5, 10.0, 500, 500),
    (2.0, -1.0, 1000, 0),  # beyond the end: empty, with the file's channels
    (0.0, 0.0, 0, 0),
    (float("inf"), 1.0, 1000, 0),
    (1e300, 1.0, 1000, 0),
    (0.1, float("inf"), 100, 900),  # an infinite duration reads to the end
    (0.1, 1e300, 100, 900),
]


@pytest.mark.parametrize("offset, duration, start, count", FRAME_RANGE_CASES)
def test_frame_range_rule(tmp_path, offset, duration, start, count):
    x = np.arange(2000, dtype=np.float32).reshape(1000, 2) / 4096
    for subtype in ("FLOAT", "PCM_24"):
        path = tmp_path / f"r_{subtype}.wav"
        sf.write(path, x, 1000, subtype=subtype)
        reference, _ = sf.read(path, dtype="float32")
        y, _ = _audio.load(str(path), offset=offset, duration=duration)
        assert y.shape == (2, count)
        np.testing.assert_array_equal(as_frames(y), reference[start:start + count])
    flac = tmp_path / "r.flac"
    sf.write(flac, np.round(x * 2 ** 12) / 2 ** 15, 1000, subtype="PCM_16")
    reference, _ = sf.read(flac, dtype="float32")
    y, _ = _audio.load(str(flac), offset=offset, duration=duration)
    np.testing.assert_array_equal(as_frames(y), reference[start:start + count])
    y16, _ = _audio.load(str(tmp_path / "r_FLOAT.wav"), offset=offset, duration=duration, dtype="int16")
    assert y16.shape == (2, count)


@pytest.mark.parametrize("frames", [131071, 131072, 300001])
@pytest.mark.parametrize("ext, subtype", [("wav", "PCM_16"), ("wav", "PCM_24"), ("wav", "FLOAT"), ("flac", "PCM_24"),
                                         ("flac", "PCM_16")])
def test_split_decode_equals_serial(tmp_path, frames, ext, subtype):
    x = signal(frames, 2, seed=frames)
    path = tmp_path / f"long.{ext}"
    sf.write(path, x, RATE, subtype=subtype)
    reference, _ = sf.read(path, dtype="float32")
    _audio.set_num_threads(4)
    try:
        parallel, _ = _audio.load(str(path))
        serial, _ = _audio.load(str(path), serial=True)
        ranged, _ = _audio.load(str(path), offset=1.0, duration=2.5)
    finally:
        _audio.set_num_threads(0)
    np.testing.assert_array_equal(as_frames(parallel), reference)
    np.testing.assert_array_equal(as_frames(serial), reference)
    start = RATE
    np.testing.assert_array_equal(as_frames(ranged), reference[start:start + round(2.5 * RATE)])


@pytest.mark.parametrize("subtype, frame_bytes", [("FLOAT", 8), ("PCM_16", 4)])
def test_truncated_long_wav_keeps_the_frames_that_exist(tmp_path, subtype, frame_bytes):
    x = signal(400000, 2)
    path = tmp_path / "cut.wav"
    sf.write(path, x, RATE, subtype=subtype)
    x, _ = sf.read(path, dtype="float32")
    data = path.read_bytes()
    cut = tmp_path / "cut_short.wav"
    kept_frames = 250000
    cut.write_bytes(data[: len(data) - (400000 - kept_frames) * frame_bytes])
    _audio.set_num_threads(4)
    try:
        y, _ = _audio.load(str(cut))
    finally:
        _audio.set_num_threads(0)
    assert y.shape[1] == kept_frames
    np.testing.assert_array_equal(as_frames(y), x[:kept_frames])


def test_int16_path_is_dr_wav_conversion(tmp_path, stereo):
    path = tmp_path / "i.wav"
    sf.write(path, stereo, RATE, subtype="PCM_16")
    reference, _ = sf.read(path, dtype="int16")
    y, sr = _audio.load(str(path), dtype="int16")
    assert y.dtype == np.int16 and y.flags.c_contiguous and y.shape == (2, len(reference))
    np.testing.assert_array_equal(y.T, reference)
    mono, _ = _audio.load(str(path), dtype="int16", mono=True)
    expected = ((reference[:, 0].astype(np.float32) + reference[:, 1]) * np.float32(0.5)).astype(np.int16)
    np.testing.assert_array_equal(mono, expected)
    # Resampling takes the float path: 32767-scaled and truncated.
    y22, sr22 = _audio.load(str(path), dtype="int16", sr=22050)
    f22, _ = _audio.load(str(path), sr=22050)
    assert sr22 == 22050 and y22.flags.c_contiguous
    expected = np.trunc(np.clip(32767 * f22, -32768, 32767)).astype(np.int16)
    np.testing.assert_array_equal(y22, expected)


def test_int16_conversion_of_extremes(tmp_path):
    x = np.array([[1.5], [-1.5], [np.nan], [0.99999], [-0.3]], dtype=np.float32)
    path = tmp_path / "e.wav"
    sf.write(path, x, RATE, subtype="FLOAT")
    y, _ = _audio.load(str(path), dtype="int16", sr=RATE + 0, backend="ffmpeg")
    np.testing.assert_array_equal(y, [32767, -32768, -32768, 32766, -9830])


def test_planar_wav(tmp_path):
    x = signal(20000, 3)
    path = tmp_path / "p.wav"
    sf.write(path, x, RATE, subtype="PCM_16")
    reference, _ = sf.read(path, dtype="float32")
    y, sr = _audio.load_wav_planar(str(path), 0.1, 0.2)
    start, count = round(0.1 * RATE), round(0.2 * RATE)
    assert sr == RATE and y.flags.c_contiguous and y.shape == (3, count)
    np.testing.assert_array_equal(y.T, reference[start:start + count])
    for subtype in ("PCM_24", "FLOAT"):
        sf.write(tmp_path / "q.wav", x, RATE, subtype=subtype)
        assert _audio.load_wav_planar(str(tmp_path / "q.wav"), 0.0, -1.0) is None
    assert _audio.load_wav_planar(str(tmp_path / "missing.wav"), 0.0, -1.0) is None


def test_planar_wav_cut_short_keeps_planes_adjacent(tmp_path):
    x = signal(10000, 2)
    path = tmp_path / "s.wav"
    sf.write(path, x, RATE, subtype="PCM_16")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) - 4000 * 4])
    reference, _ = sf.read(path, dtype="float32")  # libsndfile reads what is there
    y, _ = _audio.load_wav_planar(str(path), 0.0, -1.0)
    assert y.shape == (2, 6000)
    np.testing.assert_array_equal(y.T, reference[:6000])


def test_flac_without_total_length_decodes_to_its_end(tmp_path, stereo):
    src = tmp_path / "src.wav"
    sf.write(src, stereo, RATE, subtype="PCM_16")
    # Written to a pipe, ffmpeg cannot go back to fill in the stream length.
    flac = subprocess.run(["ffmpeg", "-v", "error", "-i", str(src), "-f", "flac", "-"], check=True,
                          capture_output=True).stdout
    path = tmp_path / "streamed.flac"
    path.write_bytes(flac)
    assert _audio.info(str(path))["frames"] == 0
    reference, _ = sf.read(src, dtype="float32")
    y, _ = _audio.load(str(path))
    np.testing.assert_array_equal(as_frames(y), reference)


@pytest.mark.parametrize("where", [0.3, 0.52, 0.77])
def test_split_decode_of_a_damaged_flac_equals_serial(tmp_path, where):
    x = signal(300000, 2, seed=7)
    path = tmp_path / "damaged.flac"
    sf.write(path, x, RATE, subtype="PCM_16")
    data = bytearray(path.read_bytes())
    data[int(len(data) * where)] ^= 0x5A  # one frame fails its CRC and is dropped
    path.write_bytes(bytes(data))
    _audio.set_num_threads(4)
    try:
        split, _ = _audio.load(str(path))
        serial, _ = _audio.load(str(path), serial=True)
        split_range, _ = _audio.load(str(path), offset=1.0, duration=4.0)
        serial_range, _ = _audio.load(str(path), offset=1.0, duration=4.0, serial=True)
    finally:
        _audio.set_num_threads(0)
    from_bytes, _ = _audio.load_bytes(bytes(data))
    assert serial.shape[1] < 300000
    np.testing.assert_array_equal(split, serial)
    np.testing.assert_array_equal(from_bytes, serial)
    np.testing.assert_array_equal(split_range, serial_range)


def without_stream_info_rate(flac_bytes):
    """The FLAC image with its stream info's 20-bit sample rate (from byte 18) set to 0."""
    data = bytearray(flac_bytes)
    data[18] = data[19] = 0
    data[20] &= 0x0F
    return bytes(data)


def test_flac_without_stream_info_rate_takes_the_frame_headers_rate(tmp_path):
    x = signal(4000, 1)
    good = tmp_path / "good.flac"
    sf.write(good, x, 8000, subtype="PCM_16")
    reference, _ = sf.read(good, dtype="float32")
    path = tmp_path / "rate0.flac"
    path.write_bytes(without_stream_info_rate(good.read_bytes()))
    y, sr = _audio.load(str(path))
    assert sr == 8000
    np.testing.assert_array_equal(y, reference)
    y, _ = _audio.load(str(path), offset=0.25)
    np.testing.assert_array_equal(y, reference[2000:])
    y, sr = _audio.load(str(path), sr=16000)
    assert sr == 16000 and abs(len(y) - 8000) <= 8
    assert _audio.info(str(path))["samplerate"] == 8000
    assert _audio.info_bytes(path.read_bytes())["samplerate"] == 8000
    assert _audio.load_bytes(path.read_bytes())[1] == 8000


def crc(data, poly, bits):
    """The FLAC frame CRCs: CRC-8 (poly 0x07) and CRC-16 (poly 0x8005), MSB first, initial 0."""
    value, top, mask = 0, 1 << (bits - 1), (1 << bits) - 1
    for byte in data:
        value ^= byte << (bits - 8)
        for _ in range(8):
            value = ((value << 1) ^ poly if value & top else value << 1) & mask
    return value


def constant_flac(frames, rate_code, value=1000):
    """A mono 16-bit FLAC image of `frames` frames of 256 samples, each a CONSTANT subframe of
    `value`, whose stream info gives no sample rate and whose frame headers give `rate_code`."""
    info = (256).to_bytes(2, "big") * 2 + bytes(6)
    info += ((0 << 44) | (0 << 41) | (15 << 36) | (256 * frames)).to_bytes(8, "big") + bytes(16)
    image = b"fLaC" + bytes([0x80, 0, 0, 34]) + info
    for k in range(frames):
        header = bytes([0xFF, 0xF8, 0x80 | rate_code, 0x08, k])
        frame = header + bytes([crc(header, 0x07, 8), 0x00]) + value.to_bytes(2, "big")
        image += frame + crc(frame, 0x8005, 16).to_bytes(2, "big")
    return image


def test_flac_without_any_sample_rate_is_refused(tmp_path):
    y, sr = _audio.load_bytes(constant_flac(4, 4))  # frame headers say 8 kHz
    assert sr == 8000
    np.testing.assert_array_equal(y, np.full(1024, 1000 / 32768, np.float32))
    image = constant_flac(4, 0)  # frame headers defer to the stream info
    path = tmp_path / "norate.flac"
    path.write_bytes(image)
    with pytest.raises(RuntimeError, match=f"wispen/dr: no sample rate in flac {path}"):
        _audio.load(str(path))
    with pytest.raises(RuntimeError, match=f"wispen/dr: no sample rate in flac {path}"):
        _audio.info(str(path))
    for call in (_audio.load_bytes, _audio.info_bytes):
        with pytest.raises(RuntimeError, match="wispen/dr: no sample rate in flac buffer"):
            call(image)


W64_TAIL = bytes([0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A])
W64_RIFF = bytes([0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0, 0])


def w64_image(fmt_size):
    """A 104-byte Wave64 file: riff and wave headers, a 16-bit mono "fmt " chunk whose 64-bit
    size field is `fmt_size` (40 when sound), an empty data chunk."""
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
    return (W64_RIFF + struct.pack("<Q", 104) + b"wave" + W64_TAIL + b"fmt " + W64_TAIL +
            struct.pack("<Q", fmt_size) + fmt + b"data" + W64_TAIL + struct.pack("<Q", 24))


def test_info_of_wave64_chunk_sizes_that_would_loop(tmp_path):
    # dr_wav's chunk walk went back to where it started on these, for ever and with the
    # interpreter lock held; the child process shows that it now ends.
    paths = []
    for size in (0, 2 ** 32, 2 ** 40, 2 ** 63):
        path = tmp_path / f"fmt_{size}.w64"
        path.write_bytes(w64_image(size))
        paths.append(str(path))
    good = tmp_path / "good.w64"
    good.write_bytes(w64_image(40))
    script = (
        "import sys, _audio\n"
        "for p in sys.argv[2:]:\n"
        "    try:\n"
        "        _audio.info(p)\n"
        "        print('ok', p)\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
        "print(_audio.info(sys.argv[1])['channels'])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script, str(good), *paths], capture_output=True,
                         text=True, timeout=120, env=env, check=True).stdout.splitlines()
    assert out == [f"wispen/dr: cannot open wav {p}" for p in paths] + ["1"]


def test_info_frames_of_rf64_are_bounded_by_its_data(tmp_path):
    # 480 bytes: 100 stereo 16-bit frames, while the ds64 chunk claims 2^38 frames.
    ds64 = struct.pack("<QQQI", 472, 400, 2 ** 38, 0)
    fmt = struct.pack("<HHIIHH", 1, 2, 8000, 32000, 4, 16)
    image = (b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + b"ds64" + struct.pack("<I", 28) + ds64 +
             b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF))
    image += bytes(480 - len(image))
    path = tmp_path / "claims.wav"
    path.write_bytes(image)
    assert _audio.info(str(path))["frames"] == 100
    assert _audio.info_bytes(image)["frames"] == 100
    y, _ = _audio.load(str(path))
    assert y.shape == (2, 100)


FFMPEG_CODECS = [
    ("ogg", ["-c:a", "libvorbis"], "ogg"),
    ("opus", ["-c:a", "libopus"], "ogg"),
    ("m4a", ["-c:a", "aac"], "mp4"),
    ("mp3", ["-c:a", "libmp3lame"], "mp3"),
]


def ffmpeg_f32(path, *args):
    raw = subprocess.run(["ffmpeg", "-v", "error", *args, "-i", str(path), "-f", "f32le", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, np.float32)


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg command line not installed")
    root = tmp_path_factory.mktemp("encoded")
    src = root / "src.wav"
    sf.write(src, signal(2 * RATE, 2), RATE, subtype="PCM_16")
    files = {}
    for ext, args, _ in FFMPEG_CODECS:
        out = root / f"x.{ext}"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(src), *args, str(out)], check=True)
        files[ext] = out
    return files


@pytest.mark.parametrize("ext, args, fmt", FFMPEG_CODECS)
def test_ffmpeg_containers_match_ffmpeg_command_line(encoded, ext, args, fmt):
    path = encoded[ext]
    info = _audio.info(str(path))
    assert info["format"] == fmt and info["channels"] == 2 and info["streams"] == 1
    reference = ffmpeg_f32(path).reshape(-1, 2)
    # MP3 has a built-in decoder (tested against this reference on its own); FFmpeg still
    # reads it when asked by name.
    backend = "ffmpeg" if fmt == "mp3" else "auto"
    y, sr = _audio.load(str(path), backend=backend)
    assert sr == info["samplerate"]
    np.testing.assert_allclose(as_frames(y), reference, rtol=0, atol=1e-6)
    y_bytes, _ = _audio.load_bytes(path.read_bytes())
    np.testing.assert_array_equal(y_bytes, _audio.load(str(path))[0])
    assert _audio.info_bytes(path.read_bytes()) == info
    # A range decodes like ffmpeg's input seeking: timestamps decide the first and last sample.
    ranged, _ = _audio.load(str(path), offset=0.5, duration=0.75, backend=backend)
    reference = ffmpeg_f32(path, "-ss", "0.5", "-t", "0.75").reshape(-1, 2)
    assert ranged.shape == (2, round(0.75 * sr))
    n = min(ranged.shape[1], len(reference))
    assert n >= ranged.shape[1] - 2
    np.testing.assert_allclose(as_frames(ranged)[:n], reference[:n], rtol=0, atol=1e-6)
    empty, _ = _audio.load(str(path), duration=0.0)
    assert empty.shape == (2, 0)


def test_unsigned_8bit_pcm_is_centred_at_128_on_every_path(tmp_path):
    # Bytes 0, 64, 128, 255 are -1, -0.5, 0 and 127/128 (soundfile and FFmpeg agree); a long
    # file goes through the split decode too.
    codes = np.tile(np.array([0, 64, 128, 255, 128, 1], np.uint8), 300_000)
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 2, RATE, 2 * RATE, 2, 8)
    body = b"WAVE" + fmt + b"data" + struct.pack("<I", codes.size) + codes.tobytes()
    path = tmp_path / "u8.wav"
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    expected = ((codes.astype(np.float32) - 128) / 128).reshape(-1, 2)
    reference, _ = sf.read(path, dtype="float32")
    np.testing.assert_array_equal(reference, expected)
    for y in (_audio.load(str(path))[0], _audio.load(str(path), serial=True)[0],
              _audio.load_bytes(path.read_bytes())[0], _audio.load(str(path), backend="ffmpeg")[0]):
        np.testing.assert_array_equal(as_frames(y), expected)
    ranged, _ = _audio.load(str(path), offset=0.5, duration=0.25)
    start = round(0.5 * RATE)
    np.testing.assert_array_equal(as_frames(ranged), expected[start:start + round(0.25 * RATE)])
    y16, _ = _audio.load(str(path), dtype="int16")
    np.testing.assert_array_equal(as_frames(y16), (codes.astype(np.int16) - 128).reshape(-1, 2) << 8)
