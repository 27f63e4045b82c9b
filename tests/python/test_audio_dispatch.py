"""Container sniffing, the choice of decoder (built-in or FFmpeg, by kind, `backend` and
`stream`), the info dicts, buffer arguments, the error texts and malformed inputs."""
import subprocess

import numpy as np
import pytest
import soundfile as sf

import _audio

RATE = 8000


def tone(frames=4000, channels=2):
    t = np.arange(frames) / RATE
    return np.stack([0.3 * np.sin(2 * np.pi * (300 + 200 * c) * t) for c in range(channels)], 1).astype(np.float32)


@pytest.fixture
def wav(tmp_path):
    path = tmp_path / "t.wav"
    sf.write(path, tone(), RATE, subtype="PCM_24")
    return path


def test_module_surface():
    import importlib
    import sys
    first = sys.modules.pop("_audio")
    assert importlib.import_module("_audio") is first  # the module body ran once
    assert _audio.__doc__ == "wispen native audio loader (dr_wav + dr_mp3 + libav + soxr)"
    _audio.set_num_threads(-3)
    assert _audio.get_num_threads() == 0
    _audio.set_num_threads(4)
    assert _audio.get_num_threads() == 4
    _audio.set_num_threads(0)


SNIFF_CASES = [
    (b"RIFF" + bytes(4) + b"WAVE" + bytes(4), "wav"),
    (b"RIFF" + bytes(4) + b"AVI " + bytes(4), "other"),  # RIFF forms but WAVE go to FFmpeg
    (b"RF64" + bytes(12), "wav"),
    (b"riff" + bytes(12), "wav"),
    (b"fLaC" + bytes(12), "flac"),
    (b"OggS" + bytes(12), "ogg"),
    (b"\0\0\0\x20ftypM4A " + bytes(4), "mp4"),
    (b"RIFFftypWAVE" + bytes(4), "wav"),  # the first four bytes win over "ftyp"
    (b"ID3\x04" + bytes(12), "mp3"),
    (b"\xff\xe0" + bytes(14), "mp3"),
    (b"\xff\xdf" + bytes(14), "other"),
    (b"\xff\xfb\x90\x00" + bytes(12), "mp3"),
    (bytes(16), "other"),
]


@pytest.mark.parametrize("head, name", SNIFF_CASES)
def test_sniffing_names_the_container(tmp_path, head, name):
    # These images do not decode; the error says which decoder was asked.
    path = tmp_path / "x.bin"
    path.write_bytes(head)
    expected = {"wav": "wispen/dr: cannot open wav ", "flac": "wispen/dr: cannot open flac ",
                "mp3": "wispen/dr: cannot open mp3 "}.get(name, "wispen/libav: cannot open ")
    with pytest.raises(RuntimeError) as error:
        _audio.info(str(path))
    assert str(error.value) in (expected + str(path), "wispen/libav: no stream info")


def test_dispatch_by_backend_and_stream(wav):
    reference, _ = sf.read(wav, dtype="float32")
    for backend in ("auto", "dr", "AUTO", "", "ffmpeg"):
        y, sr = _audio.load(str(wav), backend=backend)
        assert sr == RATE
        np.testing.assert_allclose(y.T, reference, atol=1e-7)
    # Only FFmpeg knows other streams; this file has one.
    with pytest.raises(RuntimeError, match="^wispen/libav: no audio stream 1$"):
        _audio.load(str(wav), stream=1)
    with pytest.raises(RuntimeError, match="^wispen/libav: no audio stream 2$"):
        _audio.info(str(wav), stream=2)
    # stream -1 chooses the first audio stream.
    assert _audio.info(str(wav), stream=-1)["channels"] == 2


def test_backend_word_is_exact(tmp_path):
    # dr_mp3 and FFmpeg decode MP3 to slightly different values (in their last bits), which tells
    # the decoders apart: the FFmpeg backends give the ffmpeg command line's samples exactly.
    source = tmp_path / "tone.wav"
    sf.write(source, 0.5 * tone(), RATE, subtype="PCM_16")
    path = tmp_path / "tone.mp3"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(source), "-c:a", "libmp3lame", str(path)], check=True)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-"], check=True,
                         capture_output=True).stdout
    reference = np.frombuffer(raw, np.float32).reshape(-1, 2)
    builtin = [_audio.load(str(path), backend=b)[0] for b in ("auto", "dr")]
    ffmpeg = [_audio.load(str(path), backend=b)[0] for b in ("Dr", "AUTO", "", "libav")]
    np.testing.assert_array_equal(builtin[0], builtin[1])
    assert builtin[0].T.shape == reference.shape
    assert np.abs(builtin[0].T - reference).max() > 0
    for y in ffmpeg:
        np.testing.assert_array_equal(y.T, reference)


def test_wav_in_a_codec_dr_wav_cannot_decode(tmp_path):
    src = tmp_path / "src.wav"
    sf.write(src, tone(8000), RATE, subtype="PCM_16")
    path = tmp_path / "mp3_in.wav"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(src), "-c:a", "libmp3lame", "-f", "wav", str(path)],
                   check=True)
    with pytest.raises(RuntimeError, match=f"^wispen/dr: cannot open wav {path}$"):
        _audio.load(str(path))
    y, sr = _audio.load(str(path), backend="ffmpeg")
    assert sr == RATE and y.shape[0] == 2 and y.shape[1] >= 8000
    with pytest.raises(RuntimeError, match="^wispen/dr: cannot decode wav buffer$"):
        _audio.load_bytes(path.read_bytes())
    fallback, _ = _audio.load_bytes(path.read_bytes(), strict=False)
    np.testing.assert_array_equal(fallback, y)


def test_two_audio_streams(tmp_path):
    a, b = tmp_path / "a.wav", tmp_path / "b.wav"
    sf.write(a, tone(channels=1), RATE, subtype="PCM_16")
    sf.write(b, tone(channels=2), RATE, subtype="PCM_16")
    mka = tmp_path / "two.mka"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(a), "-i", str(b), "-map", "0", "-map", "1", "-c:a", "flac",
                    str(mka)], check=True)
    info = _audio.info(str(mka))
    assert info["streams"] == 2 and info["channels"] == 1 and info["format"] == "other"
    second, _ = _audio.load(str(mka), stream=1)
    reference, _ = sf.read(b, dtype="float32")
    np.testing.assert_array_equal(second.T, reference)
    assert _audio.info_bytes(mka.read_bytes(), stream=1)["channels"] == 2
    with pytest.raises(RuntimeError, match="^wispen/libav: no audio stream 2$"):
        _audio.load_bytes(mka.read_bytes(), stream=2)


def test_error_texts(tmp_path, wav):
    missing = tmp_path / "missing.ogg"
    with pytest.raises(RuntimeError, match=f"^wispen/libav: cannot open {missing}$"):
        _audio.load(str(missing))
    with pytest.raises(RuntimeError, match=f"^wispen/libav: cannot open {missing}$"):
        _audio.info(str(missing))
    with pytest.raises(RuntimeError, match="^wispen: dtype must be 'float32' or 'int16'$"):
        _audio.load(str(missing), dtype="float64")
    with pytest.raises(RuntimeError, match="^wispen: dtype must be 'float32' or 'int16'$"):
        _audio.load_bytes(b"RIFF" * 4, dtype="int8")
    for function in (_audio.load_bytes, _audio.info_bytes):
        with pytest.raises(RuntimeError, match="^wispen: empty buffer$"):
            function(b"RIF")
        with pytest.raises(RuntimeError, match="^wispen: empty buffer$"):
            function(bytearray())
    with pytest.raises(RuntimeError, match="^wispen/libav: cannot open memory buffer$"):
        _audio.info_bytes(bytes(4))  # four zero bytes are "other" and go to FFmpeg
    with pytest.raises(RuntimeError, match="^wispen/dr: cannot decode wav buffer$"):
        _audio.load_bytes(b"RIFF" + bytes(4) + b"WAVE" + bytes(52))
    with pytest.raises(RuntimeError, match="^wispen/dr: cannot decode flac buffer$"):
        _audio.load_bytes(b"fLaC" + bytes(60))
    with pytest.raises(RuntimeError, match="^wispen: cannot read buffer info$"):
        _audio.info_bytes(b"RIFF" + bytes(4) + b"WAVE" + bytes(52))
    # The res_type is checked only when resampling.
    y, sr = _audio.load(str(wav), res_type="bogus")
    assert sr == RATE
    with pytest.raises(RuntimeError, match=r"^wispen: unknown res_type 'bogus' \(soxr_qq\|lq\|mq\|hq\|vhq\)$"):
        _audio.load(str(wav), sr=16000, res_type="bogus")
    with pytest.raises(RuntimeError, match="^wispen: unknown res_type 'SOXR_HQ'"):
        _audio.load_bytes(wav.read_bytes(), sr=16000, res_type="SOXR_HQ")


ARGUMENT_ERRORS = [
    (dict(dtype="float64"), "^wispen: dtype must be 'float32' or 'int16'$"),
    (dict(sr=16000, res_type="bogus"), r"^wispen: unknown res_type 'bogus' \(soxr_qq\|lq\|mq\|hq\|vhq\)$"),
    (dict(sr=16000, res_type="SOXR_HQ", dtype="int16"), "^wispen: unknown res_type 'SOXR_HQ'"),
]


@pytest.mark.parametrize("kwargs, message", ARGUMENT_ERRORS)
def test_arguments_are_checked_before_any_input_is_read(tmp_path, kwargs, message):
    # Neither input can be read: the argument error shows that nothing was opened or decoded.
    with pytest.raises(RuntimeError, match=message):
        _audio.load(str(tmp_path / "missing.wav"), **kwargs)
    with pytest.raises(RuntimeError, match=message):
        _audio.load_bytes(b"RIFF" + bytes(60), **kwargs)


def test_a_path_with_an_embedded_nul_is_refused(wav):
    cut = str(wav) + "\0.ogg"  # the C interfaces would read the WAV before the NUL
    for call in (lambda: _audio.load(cut), lambda: _audio.load(cut, dtype="int16"),
                 lambda: _audio.info(cut), lambda: _audio.load_wav_planar(cut, 0.0, -1.0)):
        with pytest.raises(ValueError, match="^wispen: embedded null byte in path$"):
            call()


def test_buffer_arguments(tmp_path, wav):
    data = wav.read_bytes()
    reference, _ = _audio.load(str(wav))
    as_array = np.frombuffer(data, dtype=np.uint8)
    for buffer in (data, bytearray(data), memoryview(data), as_array):
        y, _ = _audio.load_bytes(buffer)
        np.testing.assert_array_equal(y, reference)
    with pytest.raises((BufferError, ValueError), match="not C-contiguous"):
        _audio.load_bytes(as_array[::2])
    with pytest.raises(RuntimeError, match="at least one dimension"):
        _audio.load_bytes(np.array(1.5))
    with pytest.raises(TypeError):
        _audio.load_bytes("not a buffer")


def test_ffmpeg_refuses_other_protocols_and_nested_files(tmp_path, wav):
    with pytest.raises(RuntimeError, match="^wispen/libav: cannot open "):
        _audio.load("http://127.0.0.1:9/x.wav", backend="ffmpeg")
    # A playlist that names a real file is not followed.
    playlist = tmp_path / "list.ffconcat"
    playlist.write_text(f"ffconcat version 1.0\nfile '{wav}'\n")
    with pytest.raises(RuntimeError, match="^wispen/libav: "):
        _audio.load(str(playlist))
    m3u = tmp_path / "list.m3u8"
    m3u.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n{wav}\n#EXT-X-ENDLIST\n")
    with pytest.raises(RuntimeError, match="^wispen/libav: "):
        _audio.load(str(m3u))
    with pytest.raises(RuntimeError, match="^wispen/libav: "):
        _audio.load_bytes(m3u.read_bytes())


MALFORMED = [
    ("empty", lambda good: b""),
    ("riff_only", lambda good: good[:4]),
    ("cut_header", lambda good: good[:30]),
    ("cut_data", lambda good: good[: len(good) // 2]),
    ("random", lambda good: np.random.default_rng(1).bytes(5000)),
    ("riff_random", lambda good: b"RIFF" + np.random.default_rng(2).bytes(3000)),
    ("flac_random", lambda good: b"fLaC" + np.random.default_rng(3).bytes(3000)),
    ("huge_claim", lambda good: good[:40] + (0xFFFFFFF0).to_bytes(4, "little") + good[44:200]),
]


@pytest.mark.parametrize("name, make", MALFORMED)
@pytest.mark.parametrize("container", ["wav", "flac"])
def test_malformed_inputs_fail_cleanly_or_keep_what_exists(tmp_path, name, make, container):
    good_path = tmp_path / f"good.{container}"
    sf.write(good_path, tone(), RATE, subtype="PCM_16")
    data = make(good_path.read_bytes())
    path = tmp_path / f"bad_{name}.{container}"
    path.write_bytes(data)
    calls = [lambda: _audio.load(str(path)), lambda: _audio.info(str(path)),
             lambda: _audio.load(str(path), dtype="int16"), lambda: _audio.load(str(path), sr=16000),
             lambda: _audio.load_wav_planar(str(path), 0.0, -1.0), lambda: _audio.load_bytes(data, strict=False),
             lambda: _audio.info_bytes(data)]
    for call in calls:
        try:
            result = call()
        except RuntimeError as error:
            assert str(error).startswith("wispen")
            continue
        if isinstance(result, tuple):
            assert result[0].shape[-1] <= len(data)  # never more frames than bytes
