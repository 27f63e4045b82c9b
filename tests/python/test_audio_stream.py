"""Audio streams and load_overlapped: AudioStream over WAV, FLAC, MP3 (built-in readers) and Ogg
(FFmpeg) against load and soundfile at the native rate and against python-soxr on the native
frames when resampling (also from a seek, with a fresh resampler); lengths, reads past the end,
seeks, the mono mix, read_into's checks, the errors, a stream shared by two threads, a file that
shrinks under a stream; load_overlapped against load through FFmpeg."""
import os
import shutil
import subprocess
import threading

import numpy as np
import pytest
import soundfile as sf
import soxr

import _audio

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg command line not installed")

# name: (lavfi source, channels, output arguments). 3.2 s at 44.1 kHz: 141120 frames, more than
# two of the prefetch thread's blocks and many of the resampler's.
SOURCE = "anoisesrc=duration=3.2:sample_rate=44100:amplitude=0.3:seed=7"
FIXTURES = {
    "s16.wav": (SOURCE, 2, []),
    "u8_mono.wav": (SOURCE, 1, ["-c:a", "pcm_u8"]),
    "f32_3ch.wav": (SOURCE, 3, ["-c:a", "pcm_f32le"]),
    "stereo.flac": (SOURCE, 2, []),
    "cbr_info.mp3": (SOURCE, 2, ["-b:a", "128k"]),
    "cbr_no_xing.mp3": (SOURCE, 2, ["-b:a", "128k", "-write_xing", "0"]),
    "vbr_mono.mp3": ("sine=frequency=300:duration=3:sample_rate=22050", 1, ["-q:a", "2"]),
    # Low rates lean hardest on the bit reservoir, which a seek must refill as the serial
    # decode has it.
    "cbr32k.mp3": (SOURCE, 2, ["-b:a", "32k"]),
    "cbr8k_8khz.mp3": ("anoisesrc=duration=12:sample_rate=8000:amplitude=0.3", 1, ["-b:a", "8k"]),
    "stereo.ogg": (SOURCE, 2, ["-c:a", "libvorbis"]),
}
QUALITY = {"soxr_hq": "HQ", "soxr_vhq": "VHQ", "soxr_lq": "LQ"}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("streams")
    made = {}
    for name, (source, channels, args) in FIXTURES.items():
        path = root / name
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", str(channels),
                        *args, str(path)], check=True)
        made[name] = path
    return made


def frames_of(y):
    """(frames, channels) of a load result or a read block."""
    return np.atleast_2d(y).T


def read_all(stream, block):
    parts = []
    while True:
        piece = stream.read(block)
        if piece.shape[-1] == 0:
            return np.concatenate([frames_of(p) for p in parts]) if parts else np.zeros((0, stream.channels))
        parts.append(piece)


@pytest.mark.parametrize("name", list(FIXTURES))
def test_native_stream_is_the_whole_load(files, name):
    path = str(files[name])
    y, sr = _audio.load(path)
    expected = frames_of(y)
    stream = _audio.AudioStream(path)
    assert (stream.samplerate, stream.channels, stream.length) == (sr, expected.shape[1], len(expected))
    np.testing.assert_array_equal(read_all(stream, 10007), expected)
    # Past the end every read is empty, in the stream's layout; a seek to 0 starts again.
    for _ in range(2):
        assert stream.read(100).shape == ((0,) if stream.channels == 1 else (stream.channels, 0))
    assert stream.seek(0)
    np.testing.assert_array_equal(frames_of(stream.read(5000)), expected[:5000])
    # The outside reference: soundfile reads the same frames (MP3 and Vorbis decoders differ in
    # their last bits).
    reference, _ = sf.read(path, dtype="float32", always_2d=True)
    assert reference.shape == expected.shape
    tolerance = {".mp3": 3e-6, ".ogg": 1e-4}.get(name[-4:], 1e-7)
    np.testing.assert_allclose(expected, reference, rtol=0, atol=tolerance)


@pytest.mark.parametrize("name,res_type", [("s16.wav", "soxr_hq"), ("stereo.flac", "soxr_vhq"),
                                           ("cbr_info.mp3", "soxr_hq"), ("vbr_mono.mp3", "soxr_lq"),
                                           ("stereo.ogg", "soxr_hq"), ("f32_3ch.wav", "soxr_hq")])
def test_resampled_stream_is_soxr_of_the_native_frames(files, name, res_type):
    path = str(files[name])
    native = frames_of(_audio.load(path)[0])
    sr = _audio.load(path)[1]
    stream = _audio.AudioStream(path, sr=16000, res_type=res_type)
    assert stream.samplerate == 16000 and stream.length == len(native) * 16000 // sr
    expected = soxr.resample(native, sr, 16000, quality=QUALITY[res_type])
    got = read_all(stream, 3001)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)
    # A seek restarts the resampler: the frames from there are soxr of the native frames from
    # the matching native frame (rate x frame / 16000, rounded).
    assert stream.seek(16000)
    start = round(sr * 16000 / 16000)
    expected = soxr.resample(native[start:], sr, 16000, quality=QUALITY[res_type])
    np.testing.assert_allclose(read_all(stream, 4096), expected, rtol=0, atol=1e-6)


@pytest.mark.parametrize("name", ["s16.wav", "stereo.flac", "cbr_info.mp3", "cbr_no_xing.mp3", "vbr_mono.mp3",
                                  "cbr32k.mp3", "cbr8k_8khz.mp3", "stereo.ogg"])
def test_seeks_land_on_the_sequential_frames(files, name):
    path = str(files[name])
    expected = frames_of(_audio.load(path)[0])
    stream = _audio.AudioStream(path)
    rng = np.random.default_rng(3)
    # Backwards and forwards, the end itself, and a block crossing the end.
    positions = [*rng.integers(0, len(expected) - 2000, 12), len(expected) - 500, len(expected)]
    for position in positions:
        assert stream.seek(int(position))
        piece = frames_of(stream.read(1000))
        want = expected[position:position + 1000]
        assert piece.shape == want.shape
        # FFmpeg seeks by timestamp; the built-in readers decode to the frame.
        np.testing.assert_allclose(piece, want, rtol=0, atol=1e-4 if name.endswith(".ogg") else 0)
    assert not stream.seek(-1)
    np.testing.assert_array_equal(frames_of(stream.read(10)), np.zeros((0, stream.channels)))  # kept


def test_mono_mix_and_reads_of_no_frames(files):
    path = str(files["s16.wav"])
    y, _ = _audio.load(path)
    stream = _audio.AudioStream(path, mono=True)
    assert stream.channels == 1
    piece = stream.read(1000)
    assert piece.shape == (1000,) and piece.dtype == np.float32
    np.testing.assert_array_equal(piece, (y[0, :1000] + y[1, :1000]) * np.float32(0.5))
    three = _audio.AudioStream(str(files["f32_3ch.wav"]), mono=True)
    z, _ = _audio.load(str(files["f32_3ch.wav"]))
    np.testing.assert_array_equal(three.read(500), (z[0, :500] + z[1, :500] + z[2, :500]) * np.float32(1 / 3))
    stereo = _audio.AudioStream(path)
    for frames in (0, -5):
        assert stereo.read(frames).shape == (2, 0) and stream.read(frames).shape == (0,)
    assert stereo.read(10).shape == (2, 10)  # the position did not move
    np.testing.assert_array_equal(stereo.read(10), y[:, 10:20])


def test_read_into_fills_caller_memory_and_checks_its_layout(files):
    path = str(files["s16.wav"])
    y, _ = _audio.load(path)
    stereo = _audio.AudioStream(path)
    out = np.full((700, 2), 9, np.float32)
    assert stereo.read_into(out) == 700
    np.testing.assert_array_equal(out, y[:, :700].T)
    mono = _audio.AudioStream(path, mono=True)
    flat = np.zeros(300, np.float32)
    assert mono.read_into(flat) == 300
    bad = [
        (stereo, np.zeros((10, 2), np.float64), "read_into: buffer must be float32"),
        (stereo, np.zeros(20, np.float32), "read_into: 1-D buffer on a 2-channel stream; pass (frames, channels)"),
        (mono, np.zeros(20, np.float32)[::2], "read_into: buffer must be contiguous"),
        (stereo, np.zeros((2, 5, 2), np.float32), "read_into: expected a 1-D or 2-D buffer"),
        (mono, np.zeros((10, 2), np.float32), "read_into: buffer must be (frames, 1) interleaved for this stream"),
        (stereo, np.zeros((10, 2), np.float32, order="F"), "read_into: buffer must be C-contiguous"),
    ]
    for stream, buffer, message in bad:
        with pytest.raises(ValueError) as caught:
            stream.read_into(buffer)
        assert str(caught.value) == message
    read_only = np.zeros((10, 2), np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        stereo.read_into(read_only)
    # None of the refused calls moved the stream.
    np.testing.assert_array_equal(stereo.read(5), y[:, 700:705])


def test_lengths_unknown_and_converted(files, tmp_path):
    # FLAC written to a pipe has no total in its stream info: the length is unknown (-1), and
    # every frame is still read.
    piped = tmp_path / "piped.flac"
    with open(piped, "wb") as sink:
        subprocess.run(["ffmpeg", "-v", "error", "-i", str(files["stereo.flac"]), "-f", "flac", "-"],
                       stdout=sink, check=True)
    stream = _audio.AudioStream(str(piped))
    assert stream.length == -1
    np.testing.assert_array_equal(read_all(stream, 65536), frames_of(_audio.load(str(files["stereo.flac"]))[0]))
    exact = tmp_path / "one_second.wav"
    sf.write(exact, np.zeros(44100, np.float32), 44100)
    assert _audio.AudioStream(str(exact), sr=16000).length == 16000


def test_errors_and_what_goes_to_ffmpeg(files, tmp_path):
    missing = str(tmp_path / "missing.wav")
    with pytest.raises(RuntimeError) as caught:
        _audio.AudioStream(missing)
    assert str(caught.value) == f"wispen/stream: cannot open {missing}"
    wav = str(files["s16.wav"])
    with pytest.raises(RuntimeError) as caught:
        _audio.AudioStream(wav, stream=1)  # FFmpeg: there is no second audio stream
    assert str(caught.value) == f"wispen/stream: cannot open {wav}"
    assert _audio.AudioStream(wav, stream=-1).length == frames_of(_audio.load(wav)[0]).shape[0]
    # ADTS AAC starts with a sync word like MP3's: it must reach FFmpeg, never the MP3 reader.
    aac = tmp_path / "tone.aac"
    subprocess.run(["ffmpeg", "-v", "error", "-i", wav, "-c:a", "aac", "-f", "adts", str(aac)], check=True)
    np.testing.assert_array_equal(read_all(_audio.AudioStream(str(aac)), 30000),
                                  frames_of(_audio.load(str(aac), backend="ffmpeg")[0]))
    # An unknown res_type is refused before the file is touched.
    for call in (lambda: _audio.AudioStream(missing, sr=8000, res_type="best"),
                 lambda: _audio.load_overlapped(missing, 8000, res_type="best")):
        with pytest.raises(RuntimeError, match="unknown res_type 'best'"):
            call()
    assert _audio.load_overlapped(missing, 16000) is None
    with pytest.raises(ValueError):
        _audio.AudioStream(wav + "\0.flac")
    # A FIFO is never opened (FFmpeg and the readers would wait for a writer).
    fifo = str(tmp_path / "fifo.wav")
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="cannot open"):
        _audio.AudioStream(fifo)
    assert _audio.load_overlapped(fifo, 16000) is None


@pytest.mark.parametrize("name,sr,mono", [("s16.wav", 16000, False), ("cbr_info.mp3", 22050, True),
                                          ("stereo.ogg", 0, False), ("f32_3ch.wav", 48000, True)])
def test_load_overlapped_matches_load_through_ffmpeg(files, name, sr, mono):
    path = str(files[name])
    y, rate = _audio.load_overlapped(path, sr, mono=mono)
    expected, expected_rate = _audio.load(path, sr=sr, mono=mono, backend="ffmpeg")
    assert rate == expected_rate and y.shape == expected.shape and y.dtype == np.float32
    np.testing.assert_allclose(y, expected, rtol=0, atol=1e-6)
    # The resampler's flush-to-zero did not stay on in this thread: a denormal survives.
    assert np.float32(1e-40) * np.float32(1.0) != 0


def test_one_stream_shared_by_two_threads(files):
    path = str(files["cbr_info.mp3"])
    stream = _audio.AudioStream(path, sr=16000)
    counts = [0, 0]

    def drain(slot):
        while (got := stream.read(777).shape[1]) > 0:
            counts[slot] += got

    threads = [threading.Thread(target=drain, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sum(counts) == len(read_all(_audio.AudioStream(path, sr=16000), 8192))


def test_a_file_that_shrinks_under_a_stream_is_reported(files, tmp_path):
    for name in ("s16.wav", "cbr_info.mp3", "stereo.flac"):
        copy = tmp_path / name
        shutil.copy(files[name], copy)
        stream = _audio.AudioStream(str(copy))
        stream.read(1000)
        os.truncate(copy, 4096)
        with pytest.raises(RuntimeError, match="file changed while reading"):
            read_all(stream, 65536)
