"""What FFmpeg is allowed to read for _audio: an input is decoded only as the single-file
container it is (playlists and other inputs that name further files are refused by path and by
bytes, while the ordinary containers still decode like the ffmpeg command line), and a WAV image
whose chunk headers claim more than the image holds is refused before FFmpeg allocates for it."""
import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf

import _audio

RATE = 8000

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None,
                                reason="ffmpeg command line not installed")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *map(str, args)], check=True)


def ffmpeg_f32(path, channels):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, channels)


def as_frames(array):
    return array[:, None] if array.ndim == 1 else array.T


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """A short stereo tone as WAV (tagged: a LIST INFO chunk) and as each compressed container
    that FFmpeg decodes for the module."""
    root = tmp_path_factory.mktemp("media")
    t = np.arange(RATE // 2) / RATE
    tone = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 660 * t)], 1)
    sf.write(root / "secret.wav", tone.astype(np.float32), RATE, subtype="PCM_16")
    ffmpeg("-i", root / "secret.wav", "-metadata", "title=Tagged", "-metadata", "artist=Someone",
           "-c:a", "pcm_s16le", root / "tagged.wav")
    for name, codec in [("x.flac", "flac"), ("x.ogg", "libvorbis"), ("x.opus", "libopus"),
                        ("x.mp3", "libmp3lame"), ("x.m4a", "aac"), ("x.mkv", "flac"),
                        ("x.aac", "aac"), ("x.voc", "pcm_u8"), ("x.ts", "mp2"),
                        ("x.flv", "pcm_s16le"), ("x.avi", "pcm_s16le")]:
        ffmpeg("-i", root / "secret.wav", "-c:a", codec, root / name)
    # WAV-family files as writers make them (ds64, fact and LIST INFO chunks, padded odd-length
    # entries), which the chunk check in front of FFmpeg must pass.
    ffmpeg("-i", root / "tagged.wav", "-rf64", "always", "-c:a", "pcm_s24le", root / "rf64.wav")
    ffmpeg("-i", root / "tagged.wav", "-c:a", "pcm_f32le", root / "x.w64")
    for name, fmt, subtype in [("sf.wav", "WAV", "PCM_24"), ("sf_rf64.wav", "RF64", "FLOAT"),
                               ("sf.w64", "W64", "PCM_16")]:
        with sf.SoundFile(root / name, "w", RATE, 2, subtype, format=fmt) as f:
            if fmt != "W64":  # libsndfile writes no tags into Wave64
                f.title = "odd"
                f.comment = "a comment"
            f.write(tone.astype(np.float32))
    # One HLS segment, for the playlists to point at.
    ffmpeg("-i", root / "secret.wav", "-c:a", "aac", "-f", "mpegts", root / "seg0.ts")
    return root


PLAYLISTS = [
    # (file name, text; {root} is the fixture folder)
    ("upload.bin", "ffconcat version 1.0\nfile 'secret.wav'\n"),
    ("absolute.ffconcat", "ffconcat version 1.0\nfile '{root}/secret.wav'\n"),
    ("relative.m3u8",
     "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nsecret.wav\n#EXT-X-ENDLIST\n"),
    ("media.m3u8",
     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
     "#EXTINF:0.5,\nseg0.ts\n#EXT-X-ENDLIST\n"),
    ("master.m3u8",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nmedia.m3u8\n"),
]


@pytest.mark.parametrize("name, text", PLAYLISTS, ids=[p[0] for p in PLAYLISTS])
def test_inputs_that_name_other_files_are_refused(media, monkeypatch, name, text):
    for other, other_text in PLAYLISTS:  # the master playlist needs the media playlist beside it
        (media / other).write_text(other_text.format(root=media))
    path = media / name
    monkeypatch.chdir(media)  # relative names resolve next to the playlist either way
    for target in (str(path), name):
        for backend in ("auto", "libav"):
            with pytest.raises(RuntimeError, match=f"^wispen/libav: cannot open {target}$"):
                _audio.load(target, backend=backend)
        with pytest.raises(RuntimeError, match=f"^wispen/libav: cannot open {target}$"):
            _audio.info(target)
    data = path.read_bytes()
    for stream in (0, -1):
        with pytest.raises(RuntimeError, match="^wispen/libav: cannot open memory buffer$"):
            _audio.load_bytes(data, stream=stream)
        with pytest.raises(RuntimeError, match="^wispen/libav: cannot open memory buffer$"):
            _audio.info_bytes(data, stream=stream)


# (file, channels, whether libsndfile reads it too)
CONTAINERS = [
    ("tagged.wav", 2, True),
    ("rf64.wav", 2, True),
    ("x.w64", 2, False),  # libsndfile misreads this extensible float header
    ("sf.wav", 2, True),
    ("sf_rf64.wav", 2, True),
    ("sf.w64", 2, True),
    ("x.flac", 2, True),
    ("x.ogg", 2, True),
    ("x.opus", 2, False),
    ("x.mp3", 2, False),
    ("x.m4a", 2, False),
    ("x.mkv", 2, False),
    ("x.aac", 2, False),
    ("x.voc", 2, False),
    ("x.ts", 2, False),
    ("x.flv", 2, False),
    ("x.avi", 2, False),
]


@pytest.mark.parametrize("name, channels, by_soundfile", CONTAINERS,
                         ids=[c[0] for c in CONTAINERS])
def test_single_file_containers_still_decode(media, name, channels, by_soundfile):
    path = media / name
    reference = ffmpeg_f32(path, channels)
    # backend="libav" sends WAV and FLAC through FFmpeg too, and stream=-1 does so for bytes.
    y, sr = _audio.load(str(path), backend="libav")
    assert y.shape == (channels, len(reference))
    np.testing.assert_allclose(as_frames(y), reference, rtol=0, atol=1e-6)
    y_bytes, sr_bytes = _audio.load_bytes(path.read_bytes(), stream=-1)
    assert sr_bytes == sr
    np.testing.assert_array_equal(y_bytes, y)
    info = _audio.info_bytes(path.read_bytes(), stream=-1)
    assert (info["channels"], info["samplerate"]) == (channels, sr)
    if by_soundfile:
        # Lossless (and libsndfile's own Vorbis decode): the same samples from an independent reader.
        expected, expected_sr = sf.read(path, dtype="float32", always_2d=True)
        assert expected_sr == sr
        n = min(len(expected), y.shape[1])
        assert n >= len(expected) - 1024
        np.testing.assert_allclose(as_frames(y)[:n], expected[:n], rtol=0,
                                   atol=1e-6 if name != "x.ogg" else 1e-4)


def wav_with_list_claim(claim):
    """The smallest image that shows the fault: a WAV header, a fmt chunk and a LIST INFO chunk
    whose one entry claims `claim` bytes, with 16 actually there (72 bytes in all)."""
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, RATE, 2 * RATE, 2, 16)
    body = (b"WAVE" + fmt + struct.pack("<4sI4s4sI", b"LIST", claim + 12, b"INFO", b"INAM", claim)
            + b"x" * 16)
    return b"RIFF" + struct.pack("<I", len(body)) + body


# Runs in a child under an address-space limit of its size now plus 1 GiB, so that a regression
# fails the test instead of taking the machine's memory; prints the peak resident growth of
# each call and what it raised.
MEMORY_CHILD = textwrap.dedent("""
    import json, resource, sys
    import _audio
    with open("/proc/self/status") as status:
        vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = (vm << 10) + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    path = sys.argv[1]
    data = open(path, "rb").read()
    calls = {
        "load_bytes": lambda: _audio.load_bytes(data, strict=False),
        "load_bytes_stream": lambda: _audio.load_bytes(data, stream=-1),
        "info_bytes_stream": lambda: _audio.info_bytes(data, stream=-1),
        "load_libav": lambda: _audio.load(path, backend="libav"),
        "info_stream": lambda: _audio.info(path, stream=-1),
    }
    out = {}
    for name, call in calls.items():
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            call()
            error = None
        except Exception as e:
            error = str(e)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        out[name] = [error, grown]
    print(json.dumps(out))
""")


# FFmpeg skips ID3v2 tags in front of any input, so the check must look behind them too.
ID3_TAG = b"ID3\x04\x00\x00\x00\x00\x00\x15" + bytes(21)


@pytest.mark.parametrize("prefix", [b"", ID3_TAG], ids=["plain", "behind_id3"])
def test_wav_chunk_claims_beyond_the_image_are_refused_before_ffmpeg_allocates(tmp_path, prefix):
    # 384 MiB claimed: under the child's limit, so a regression shows as resident growth.
    path = tmp_path / "list.wav"
    path.write_bytes(prefix + wav_with_list_claim(384 << 20))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path)], capture_output=True,
                         text=True, env=env, check=True)
    results = json.loads(run.stdout)
    for name, (error, grown_kib) in results.items():
        # strict=False tries the built-in decoder first; whichever refuses, memory stays put.
        assert error is not None and error.startswith("wispen/"), name
        if name.endswith("bytes_stream"):
            assert error == "wispen/libav: cannot open memory buffer", name
        elif name != "load_bytes":
            assert error == f"wispen/libav: cannot open {path}", name
        assert grown_kib < 32 << 10, f"{name} grew by {grown_kib} KiB"


NO_PARAMETERS = "wispen/libav: no channel count or sample rate in audio stream 0"


# MP4 cut inside its sample description, ADTS cut inside its first frame.
@pytest.mark.parametrize("name", ["x.m4a", "x.aac"])
def test_info_of_cut_inputs_is_an_error_or_a_usable_record(media, tmp_path, name):
    data = (media / name).read_bytes()
    cut_path = tmp_path / ("cut" + os.path.splitext(name)[1])
    errors = set()
    for n in range(1, len(data), 3):
        for how in ("bytes", "path"):
            try:
                if how == "bytes":
                    record = _audio.info_bytes(data[:n])
                else:
                    if n % 7:
                        continue  # by path for a seventh of the cuts: the same demuxers run
                    cut_path.write_bytes(data[:n])
                    record = _audio.info(str(cut_path))
            except RuntimeError as e:
                assert str(e).startswith("wispen"), (n, how, str(e))
                errors.add(str(e))
                continue
            assert record["channels"] >= 1 and record["samplerate"] >= 1, (n, how, record)
    assert NO_PARAMETERS in errors  # the cuts that used to give records of 0 channels or rate


def test_riff_forms_other_than_wave_go_to_ffmpeg(media):
    """An AVI is a RIFF file too; the default backend hands it to FFmpeg, not the WAV decoder."""
    path = media / "x.avi"
    y, sr = _audio.load(str(path))
    reference, _ = _audio.load(str(path), backend="libav")
    np.testing.assert_array_equal(y, reference)
    y_bytes, _ = _audio.load_bytes(path.read_bytes())
    np.testing.assert_array_equal(y_bytes, reference)
    assert _audio.info(str(path))["samplerate"] == sr
