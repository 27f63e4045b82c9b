"""MP3 through the built-in decoder: frame counts and samples against the ffmpeg command line and
soundfile, the gapless trim of the Info/LAME tag, ID3v2 tags, ranges, int16, images, info, and
inputs that must not reach the MP3 decoder (ADTS AAC) or that lie in their tags."""
import shutil
import subprocess

import numpy as np
import pytest
import soundfile as sf

import _audio

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg command line not installed")

# name: (lavfi source, channels, encoder arguments). "loud" is full-scale noise, which decodes
# to peaks near 1.5: the float output keeps them, as the references do.
FIXTURES = {
    "cbr_info": ("sine=frequency=440:duration=2.5:sample_rate=44100", 2, ["-b:a", "128k"]),
    "cbr_no_xing": ("sine=frequency=440:duration=2.5:sample_rate=44100", 2, ["-b:a", "128k", "-write_xing", "0"]),
    "vbr_v2_mono_22k": ("anoisesrc=duration=2:sample_rate=22050:amplitude=0.3", 1, ["-q:a", "2"]),
    "vbr_v9_stereo_48k": ("anoisesrc=duration=2:sample_rate=48000:amplitude=0.3", 2, ["-q:a", "9"]),
    "cbr_32k_mono_8k": ("sine=frequency=300:duration=3:sample_rate=8000", 1, ["-b:a", "32k"]),
    "no_id3": ("sine=frequency=500:duration=1.5:sample_rate=32000", 2, ["-b:a", "96k", "-id3v2_version", "0"]),
    "loud": ("anoisesrc=duration=1:sample_rate=44100:amplitude=1", 1, ["-b:a", "128k"]),
}

# The float decoder against the references (measured: within 2.2e-6 of the ffmpeg command line
# and 6.3e-7 of soundfile, 7.7e-6 and 1.8e-6 on the loud fixture); 16-bit samples would be 3e-5
# off.
FFMPEG_TOLERANCE = 1e-5
SOUNDFILE_TOLERANCE = 3e-6


def ffmpeg_samples(path, channels, fmt="f32le", dtype=np.float32):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", fmt, "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype).reshape(-1, channels)


def frames_of(y):
    return np.atleast_2d(y).T


def with_id3_footer(data):
    """The same file with its ID3v2.4 tag given a footer (flag 0x10 and the 10 bytes "3DI"...)."""
    assert data[:3] == b"ID3" and data[3] == 4
    body = 0
    for b in data[6:10]:
        body = (body << 7) | b
    header = bytearray(data[:10])
    header[5] |= 0x10
    footer = b"3DI" + bytes(header[3:])
    return bytes(header) + data[10:10 + body] + footer + data[10 + body:]


@pytest.fixture(scope="module")
def mp3s(tmp_path_factory):
    root = tmp_path_factory.mktemp("mp3")
    files = {}
    for name, (source, channels, args) in FIXTURES.items():
        path = root / f"{name}.mp3"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", str(channels),
                        "-c:a", "libmp3lame", *args, str(path)], check=True)
        files[name] = (path, channels)
    footer = root / "id3_footer.mp3"
    footer.write_bytes(with_id3_footer(files["cbr_info"][0].read_bytes()))
    files["id3_footer"] = (footer, 2)
    return files


@pytest.mark.parametrize("name", list(FIXTURES) + ["id3_footer"])
def test_mp3_matches_ffmpeg_and_soundfile(mp3s, name):
    path, channels = mp3s[name]
    reference = ffmpeg_samples(path, channels)
    expected, expected_sr = sf.read(path, dtype="float32", always_2d=True)
    y, sr = _audio.load(str(path))
    assert sr == expected_sr and np.atleast_2d(y).shape == (channels, len(reference))
    assert len(expected) == len(reference)
    np.testing.assert_allclose(frames_of(y), reference, rtol=0, atol=FFMPEG_TOLERANCE)
    np.testing.assert_allclose(frames_of(y), expected, rtol=0, atol=SOUNDFILE_TOLERANCE)
    info = _audio.info(str(path))
    assert (info["format"], info["frames"], info["samplerate"], info["channels"], info["streams"]) == (
        "mp3", len(reference), sr, channels, 1)
    data = path.read_bytes()
    assert _audio.info_bytes(data) == info
    np.testing.assert_array_equal(_audio.load_bytes(data)[0], y)
    # int16: the decoder's own conversion, within one step of ffmpeg's.
    y16, sr16 = _audio.load(str(path), dtype="int16")
    assert y16.dtype == np.int16 and sr16 == sr
    reference16 = ffmpeg_samples(path, channels, "s16le", np.int16)
    assert frames_of(y16).shape == reference16.shape
    assert np.abs(frames_of(y16).astype(np.int32) - reference16).max() <= 1


def test_loud_mp3_is_not_clipped(mp3s):
    path, _ = mp3s["loud"]
    reference = ffmpeg_samples(path, 1)[:, 0]
    assert np.abs(reference).max() > 1.2
    stream = _audio.AudioStream(str(path))
    # Whole file, image, range (frames 11025.. at 44.1 kHz) and stream, each against its frames.
    for y, start in ((_audio.load(str(path))[0], 0), (_audio.load_bytes(path.read_bytes())[0], 0),
                     (_audio.load(str(path), offset=0.25, duration=0.5)[0], 11025),
                     (stream.read(stream.length), 0)):
        assert len(y) == (22050 if start else len(reference))
        np.testing.assert_allclose(y, reference[start:start + len(y)], rtol=0, atol=FFMPEG_TOLERANCE)
    # int16 clips at full scale, as ffmpeg's does.
    y16 = _audio.load(str(path), dtype="int16")[0]
    assert y16.max() == 32767 and y16.min() == -32768


RANGES = [
    (0.5, 0.25),
    (0.0, 0.0),
    (-1.0, 0.1),  # a negative offset starts at frame 0
    (1.0, -1.0),  # to the end
    (1.0, float("inf")),
    (0.3, 1e12),
    (1e9, 1.0),  # past the end: nothing
    (float("nan"), 0.2),
]


@pytest.mark.parametrize("offset, duration", RANGES)
def test_mp3_ranges_are_slices_of_the_whole_decode(mp3s, offset, duration):
    for name in ("cbr_info", "vbr_v2_mono_22k"):
        path, channels = mp3s[name]
        whole, sr = _audio.load(str(path))
        whole = np.atleast_2d(whole)
        total = whole.shape[1]
        start = 0 if not offset > 0 else min(int(np.floor(offset * sr + 0.5)), total)
        count = total - start if not duration >= 0 else min(int(np.floor(min(duration, 1e6) * sr + 0.5)), total - start)
        part, _ = _audio.load(str(path), offset=offset, duration=duration)
        np.testing.assert_array_equal(np.atleast_2d(part), whole[:, start:start + count])
        part16, _ = _audio.load(str(path), offset=offset, duration=duration, dtype="int16")
        assert np.atleast_2d(part16).shape == (channels, count)


def test_adts_aac_is_not_sniffed_as_mp3(tmp_path):
    path = tmp_path / "x.aac"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-ac", "2", "-c:a", "aac", str(path)], check=True)
    data = path.read_bytes()
    assert data[0] == 0xFF and (data[1] & 0xF6) == 0xF0
    reference = ffmpeg_samples(path, 2)
    assert _audio.info(str(path))["format"] == "other"
    assert _audio.info_bytes(data)["format"] == "other"
    y, _ = _audio.load(str(path))
    np.testing.assert_allclose(frames_of(y), reference, rtol=0, atol=1e-6)
    np.testing.assert_allclose(frames_of(_audio.load_bytes(data)[0]), reference, rtol=0, atol=1e-6)


def lame_word_offset(data):
    """Byte offset of the 24-bit delay/padding word of the first frame's LAME fields."""
    body = 0
    for b in data[6:10]:
        body = (body << 7) | b
    at = data.index(b"Info", 10 + body)
    flags = int.from_bytes(data[at + 4:at + 8], "big")
    lame = at + 8 + 4 * bool(flags & 1) + 4 * bool(flags & 2) + 100 * bool(flags & 4) + 4 * bool(flags & 8)
    assert data[lame:lame + 4] in (b"LAME", b"Lavc", b"Lavf")
    return lame + 21


@pytest.mark.parametrize("delay, padding", [(576, 1260), (0xFFF, 0xFFF), (0, 0), (0xFFF, 0), (0, 100)])
def test_lame_fields_set_the_trim_and_lying_ones_never_go_negative(tmp_path, delay, padding):
    path = tmp_path / "short.mp3"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.08:sample_rate=44100",
                    "-c:a", "libmp3lame", "-b:a", "64k", str(path)], check=True)
    data = bytearray(path.read_bytes())
    word = lame_word_offset(data)
    # Without its tag name the header frame is just a silent frame: the untrimmed count.
    untagged = bytearray(data)
    at = untagged.index(b"Info", word - 200)
    untagged[at:at + 4] = b"Junk"
    path.write_bytes(bytes(untagged))
    decoded = _audio.info(str(path))["frames"]
    assert decoded % 1152 == 0
    data[word:word + 3] = bytes([delay >> 4, ((delay & 15) << 4) | (padding >> 8), padding & 255])
    path.write_bytes(bytes(data))
    expected = max(decoded - 1152 - delay - 529 - max(padding - 529, 0), 0)
    y, _ = _audio.load(str(path))
    assert y.ndim == 1 and y.shape[0] == _audio.info(str(path))["frames"] == expected
    assert _audio.load(str(path), dtype="int16")[0].shape == (expected,)
    assert _audio.load_bytes(bytes(data))[0].shape == (expected,)


@pytest.mark.parametrize("image", [b"\xff\xfb\x90\x64" + bytes(200), b"ID3\x04\0\0\x7f\x7f\x7f\x7f" + bytes(30),
                                   b"ID3\x04\0\x10\0\0\0\x02" + b"\xff\xfb" + bytes(20)])
def test_mp3_that_does_not_decode_is_refused_with_its_message(tmp_path, image):
    path = tmp_path / "bad.mp3"
    path.write_bytes(image)
    for call in (lambda: _audio.load(str(path)), lambda: _audio.load(str(path), dtype="int16"),
                 lambda: _audio.info(str(path))):
        with pytest.raises(RuntimeError, match="^wispen/dr: cannot open mp3 " + str(path) + "$"):
            call()
    with pytest.raises(RuntimeError, match="^wispen/dr: cannot decode mp3 buffer$"):
        _audio.load_bytes(image)
    with pytest.raises(RuntimeError, match="^wispen: cannot read buffer info$"):
        _audio.info_bytes(image)


LONG = {
    # name: (lavfi source, channels, encoder arguments); all long enough to decode in two chunks.
    "cbr_stereo_13s": ("sine=frequency=440:duration=13:sample_rate=44100", 2, ["-b:a", "128k"]),
    "vbr_mono_30s": ("anoisesrc=duration=30:sample_rate=22050:amplitude=0.3", 1, ["-q:a", "2"]),
}


@pytest.fixture(scope="module")
def long_mp3s(tmp_path_factory):
    root = tmp_path_factory.mktemp("long_mp3")
    files = {}
    for name, (source, channels, args) in LONG.items():
        path = root / f"{name}.mp3"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", str(channels),
                        "-c:a", "libmp3lame", *args, str(path)], check=True)
        files[name] = (path, channels)
    # Two encodes back to back: the second one's tag frame and reservoir sit in the middle.
    spliced = root / "spliced.mp3"
    first = files["cbr_stereo_13s"][0].read_bytes()
    spliced.write_bytes(first + first)
    files["spliced"] = (spliced, 2)
    return files


@pytest.mark.parametrize("name", list(LONG) + ["spliced"])
def test_long_mp3_in_two_chunks_equals_the_serial_decode(long_mp3s, name):
    path, channels = long_mp3s[name]
    before = _audio.get_num_threads()
    _audio.set_num_threads(2)
    try:
        y, sr = _audio.load(str(path))
    finally:
        _audio.set_num_threads(before)
    serial, _ = _audio.load(str(path), serial=True)
    assert y.shape == serial.shape and y.shape[-1] >= 262144
    np.testing.assert_array_equal(y, serial)
    if name != "spliced":
        reference = ffmpeg_samples(path, channels)
        assert frames_of(y).shape == reference.shape
        np.testing.assert_allclose(frames_of(y), reference, rtol=0, atol=FFMPEG_TOLERANCE)
