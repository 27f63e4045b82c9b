"""save, save_bytes and AudioWriter: WAV bytes against a numpy rendering of the conversions and
soundfile, FFmpeg containers against ffprobe and the ffmpeg CLI's decode, and the rule that a
failed write never leaves a partial file or touches an existing one."""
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
import soxr

import _audio

HAVE_FFMPEG = shutil.which("ffmpeg") is not None and shutil.which("ffprobe") is not None
needs_ffmpeg = pytest.mark.skipif(not HAVE_FFMPEG, reason="ffmpeg/ffprobe CLI not installed")


def render_pcm(x, subtype):
    """The integer samples each subtype stores: scale, clamp, truncate toward zero, NaN lowest."""
    x = np.asarray(x, np.float32)
    if subtype == "PCM_16":
        s = np.clip(np.float32(32767) * x, -32768, 32767)
        lo, dt = -32768, np.int16
    elif subtype == "PCM_24":
        s = np.clip((np.float32(8388607) * x).astype(np.float64), -8388608, 8388607)
        lo, dt = -8388608, np.int32
    else:
        s = np.clip(2147483647.0 * x.astype(np.float64), -2147483648.0, 2147483647.0)
        lo, dt = -2147483648, np.int32
    out = np.trunc(np.nan_to_num(s, nan=0.0)).astype(np.int64)
    out[np.isnan(x)] = lo
    return out.astype(dt)


def parse_wav(blob):
    """(format tag, channels, rate, byte rate, block align, bits, chunk ids, data bytes)."""
    assert blob[:4] == b"RIFF" and blob[8:12] == b"WAVE"
    assert struct.unpack("<I", blob[4:8])[0] == len(blob) - 8
    ids, pos, fmt, data = [], 12, None, None
    while pos + 8 <= len(blob):
        cid, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        ids.append(cid)
        body = blob[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            assert size == 16
            fmt = struct.unpack("<HHIIHH", body)
        elif cid == b"data":
            data = body
        pos += 8 + size + (size & 1)
    return fmt, ids, data


SUBTYPES = [("PCM_16", 1, 16), ("PCM_24", 1, 24), ("PCM_32", 1, 32), ("FLOAT", 3, 32), ("", 1, 16)]


def wav_signal(channels, frames=257):
    rng = np.random.default_rng(channels)
    x = rng.uniform(-1.2, 1.2, (channels, frames)).astype(np.float32)
    edge = np.array([1.0, -1.0, 1.5, -1.5, -0.99999, 0.0, np.nan, 1e-9, -1e-9], np.float32)
    x[:, : edge.size] = edge
    return x


@pytest.mark.parametrize("subtype,tag,bits", SUBTYPES)
@pytest.mark.parametrize("channels", [1, 2, 6])
def test_wav_header_and_samples(tmp_path, subtype, tag, bits, channels):
    x = wav_signal(channels)
    data = x[0] if channels == 1 else x
    path = tmp_path / "out.wav"
    _audio.save(str(path), data, 44100, "wav", subtype)
    blob = path.read_bytes()
    assert blob == _audio.save_bytes(data, 44100, "wav", subtype)
    fmt, ids, body = parse_wav(blob)
    assert ids == [b"fmt ", b"data"]  # no fact chunk, no extensible header
    assert fmt == (tag, channels, 44100, 44100 * channels * bits // 8, channels * bits // 8, bits)
    frames = x.shape[1]
    interleaved = x.T.reshape(-1)
    if subtype == "FLOAT":
        got = np.frombuffer(body, "<f4")
        np.testing.assert_array_equal(got, interleaved)
    elif bits == 24:
        raw = np.frombuffer(body[: frames * channels * 3], np.uint8).reshape(-1, 3).astype(np.int32)
        got = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        got = np.where(got >= 1 << 23, got - (1 << 24), got)
        np.testing.assert_array_equal(got, render_pcm(interleaved, "PCM_24"))
    else:
        got = np.frombuffer(body, "<i2" if bits == 16 else "<i4")
        np.testing.assert_array_equal(got, render_pcm(interleaved, subtype or "PCM_16"))
    back, sr = sf.read(str(path), dtype="float32", always_2d=True)
    assert sr == 44100 and back.shape == (frames, channels)


@pytest.mark.parametrize(
    "value,expected",
    [(1.0, (32767, 8388607, 2147483647)), (-1.0, (-32767, -8388607, -2147483647)),
     (1.5, (32767, 8388607, 2147483647)), (-0.99999, (-32766, None, None)),
     (np.nan, (-32768, -8388608, -2147483648))],
)
def test_wav_conversion_edges(value, expected):
    x = np.full(2, value, np.float32)
    for subtype, want in zip(("PCM_16", "PCM_24", "PCM_32"), expected):
        if want is None:
            continue
        _, _, body = parse_wav(_audio.save_bytes(x, 8000, "wav", subtype))
        if subtype == "PCM_24":
            got = int.from_bytes(body[:3], "little", signed=True)
        else:
            got = int.from_bytes(body[: 2 if subtype == "PCM_16" else 4], "little", signed=True)
        assert got == want, (subtype, value)


def test_wav_empty_and_errors(tmp_path):
    path = tmp_path / "empty.wav"
    _audio.save(str(path), np.zeros(0, np.float32), 16000, "wav")
    fmt, ids, body = parse_wav(path.read_bytes())
    assert ids == [b"fmt ", b"data"] and body == b""
    assert sf.info(str(path)).frames == 0
    with pytest.raises(RuntimeError, match=r"^wispen/wav-write: unknown subtype 'pcm_16' "
                       r"\(PCM_16\|PCM_24\|PCM_32\|FLOAT\)$"):
        _audio.save(str(tmp_path / "bad.wav"), np.zeros(4, np.float32), 16000, "wav", "pcm_16")
    with pytest.raises(RuntimeError, match="^wispen: expected a 1-D or 2-D array$"):
        _audio.save_bytes(np.zeros((1, 1, 4), np.float32), 16000, "wav")
    # Formats the header cannot describe: no channels, 16-bit channel count, 32-bit byte rate.
    for channels, rate in ((0, 16000), (65536, 8000), (2, 2**31 - 1)):
        with pytest.raises(RuntimeError, match="^wispen/wav-write: bad parameters$"):
            _audio.save_bytes(np.zeros((channels, 1), np.float32), rate, "wav")
    with pytest.raises(ValueError, match="null byte"):
        _audio.save(str(tmp_path / "a\0b.wav"), np.zeros(4, np.float32), 16000, "wav")
    # Nothing but the one good file is left in the directory.
    assert sorted(os.listdir(tmp_path)) == ["empty.wav"]


def test_wav_odd_pcm24_gets_pad_byte():
    blob = _audio.save_bytes(np.zeros(3, np.float32), 8000, "wav", "PCM_24")
    assert struct.unpack("<I", blob[40:44])[0] == 9 and len(blob) == 44 + 10
    assert struct.unpack("<I", blob[4:8])[0] == len(blob) - 8


def test_upper_case_wav_goes_to_ffmpeg(tmp_path):
    # "WAV" is not the WAV writer's name; FFmpeg picks the muxer from the path instead.
    path = tmp_path / "x.flac"
    _audio.save(str(path), np.zeros(1000, np.float32), 16000, "WAV")
    assert path.read_bytes()[:4] == b"fLaC"


def ffprobe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "format=format_name,duration:stream=codec_name,sample_rate,channels",
         "-of", "json", str(path)], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    stream = info["streams"][0]
    return (info["format"]["format_name"], stream["codec_name"], int(stream["sample_rate"]),
            int(stream["channels"]), float(info["format"]["duration"]))


def ffmpeg_decode(path, channels):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(out, "<f4").reshape(-1, channels).T


def tone(channels, frames, sr):
    t = np.arange(frames) / sr
    return np.stack([0.5 * np.sin(2 * np.pi * (440 + 110 * c) * t) for c in range(channels)]).astype(
        np.float32)


# (extension, muxer name for bytes, ffprobe format, codec, lossless)
CONTAINERS = [
    ("mp3", "mp3", "mp3", "mp3", False),
    ("aac", "aac", "aac", "aac", False),
    ("m4a", "ipod", "mov,mp4,m4a,3gp,3g2,mj2", "aac", False),
    ("ogg", "ogg", "ogg", "vorbis", False),
    ("opus", "opus", "ogg", "opus", False),
    ("flac", "flac", "flac", "flac", True),
    ("mkv", "matroska", "matroska,webm", "vorbis", False),
]


@needs_ffmpeg
@pytest.mark.parametrize("ext,muxer,fmt,codec,lossless", CONTAINERS)
def test_ffmpeg_containers(tmp_path, ext, muxer, fmt, codec, lossless):
    sr, frames = 48000, 48000
    x = tone(2, frames, sr)
    path = tmp_path / f"out.{ext}"
    _audio.save(str(path), x, sr, "ignored-for-files")
    image = tmp_path / f"bytes.{ext}"
    image.write_bytes(_audio.save_bytes(x, sr, muxer))
    for p in (path, image):
        got_fmt, got_codec, got_sr, got_ch, duration = ffprobe(p)
        assert (got_fmt, got_codec, got_sr, got_ch) == (fmt, codec, sr, 2)
        assert abs(duration - 1.0) < 0.1
    y = ffmpeg_decode(path, 2)
    if lossless:
        assert y.shape == x.shape
        np.testing.assert_allclose(y, x, atol=1.01 / 32768)
    else:
        # Lossy codecs delay and pad: compare by the best-aligned stretch over a 20 dB floor.
        n = min(y.shape[1], frames) - 4096
        best = max(
            10 * np.log10(np.sum(x[:, 1024:n] ** 2) /
                          np.sum((x[:, 1024:n] - y[:, 1024 + d:n + d]) ** 2))
            for d in range(0, 2200))
        assert best > 20, best


@needs_ffmpeg
def test_mp3_vbr_and_cbr(tmp_path):
    rng = np.random.default_rng(3)
    x = (tone(2, 96000, 48000) + 0.05 * rng.standard_normal((2, 96000))).astype(np.float32)
    x[:, 40000:60000] = 0  # silence compresses: VBR frames shrink there

    def packet_sizes(bitrate):
        path = tmp_path / f"r{bitrate}.mp3"
        _audio.save(str(path), x, 48000, "mp3", bitrate=bitrate)
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                              "packet=size", "-of", "csv=p=0", str(path)],
                             check=True, capture_output=True, text=True).stdout
        return np.array([int(v.strip(",")) for v in out.split()]), path

    vbr, _ = packet_sizes(0)
    assert len(set(vbr[2:-2])) > 3
    cbr, path = packet_sizes(128000)
    assert len(set(cbr[2:-2])) <= 2  # 417/418-byte frames only (padding bit)
    bitrate = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=bit_rate",
                              "-of", "csv=p=0", str(path)], check=True, capture_output=True,
                             text=True).stdout.strip()
    assert int(bitrate) == 128000


@needs_ffmpeg
def test_ffmpeg_errors_leave_no_file(tmp_path):
    x = tone(1, 4800, 44100)[0]
    old = tmp_path / "keep.opus"
    old.write_bytes(b"old contents")
    with pytest.raises(RuntimeError) as err:
        _audio.save(str(old), x, 44100, "opus")
    assert str(err.value) == (
        "wispen/libav-write: libopus does not support 44100 Hz (supported: 48000, 24000, 16000, "
        "12000, 8000); resample first, e.g. wispen.audio.resample(y, 44100, 48000)")
    assert old.read_bytes() == b"old contents"
    with pytest.raises(RuntimeError, match="^wispen/libav-write: cannot infer output format from "
                       "'no-such-muxer'$"):
        _audio.save_bytes(x, 44100, "no-such-muxer")
    with pytest.raises(RuntimeError, match="^wispen/libav-write: cannot infer output format"):
        _audio.save(str(tmp_path / "noext"), x, 44100, "mp3")
    # A muxer that opens files of its own names would write beside the caller's file.
    with pytest.raises(RuntimeError, match="^wispen/libav-write: muxer 'segment'"):
        _audio.save_bytes(x, 44100, "segment")
    with pytest.raises(RuntimeError, match="^wispen/libav-write: cannot open "):
        _audio.save(str(tmp_path / "missing" / "a.flac"), x, 44100, "flac")
    assert sorted(os.listdir(tmp_path)) == ["keep.opus"]


@pytest.mark.parametrize("container,name", [("wav", "big.wav"), ("flac", "big.flac")])
def test_failure_mid_write_keeps_old_file(tmp_path, container, name):
    # The file-size limit makes the write fail part way; the old file must stay as it was.
    target = tmp_path / name
    target.write_bytes(b"previous")
    script = textwrap.dedent(f"""
        import resource, signal, sys
        import numpy as np
        sys.path.insert(0, {str(os.path.dirname(_audio.__file__))!r})
        import _audio
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        x = np.random.default_rng(0).uniform(-1, 1, (2, 200000)).astype(np.float32)
        try:
            _audio.save({str(target)!r}, x, 48000, {container!r})
        except RuntimeError as e:
            print("raised", e)
        w = _audio.AudioWriter({str(target)!r}, 48000, 2, {container!r})
        try:
            for i in range(20):
                w.write(x[:, i * 10000:(i + 1) * 10000])
            w.close()
        except RuntimeError as e:
            print("raised", e)
        del w
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("raised") == 2, out.stdout
    assert target.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == [name]


def test_symlink_followed_and_mode(tmp_path):
    real = tmp_path / "real.wav"
    real.write_bytes(b"x")
    link = tmp_path / "link.wav"
    link.symlink_to(real)
    _audio.save(str(link), np.zeros(10, np.float32), 8000, "wav")
    assert link.is_symlink() and sf.info(str(real)).frames == 10
    umask = os.umask(0o022)
    os.umask(umask)
    fresh = tmp_path / "fresh.wav"
    _audio.save(str(fresh), np.zeros(10, np.float32), 8000, "wav")
    assert fresh.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("container,ext", [("wav", "wav"), ("flac", "flac")])
def test_audio_writer_blocks_equal_one_save(tmp_path, container, ext):
    x = np.random.default_rng(5).uniform(-0.9, 0.9, (2, 1000 * 37)).astype(np.float32)
    whole = tmp_path / f"whole.{ext}"
    _audio.save(str(whole), x, 44100, container)
    blocks = tmp_path / f"blocks.{ext}"
    w = _audio.AudioWriter(str(blocks), 44100, 2, container)
    for i in range(1000):
        w.write(x[:, i * 37:(i + 1) * 37])
    w.close()
    a, _ = sf.read(str(whole), dtype="float32")
    b, _ = sf.read(str(blocks), dtype="float32")
    np.testing.assert_array_equal(a, b)
    if container == "wav":
        assert whole.read_bytes() == blocks.read_bytes()


def test_audio_writer_states(tmp_path):
    path = tmp_path / "w.wav"
    w = _audio.AudioWriter(str(path), 8000, 2, "wav", "FLOAT")
    with pytest.raises(RuntimeError, match="^wispen: block has 1 channels, writer expects 2$"):
        w.write(np.zeros((1, 5), np.float32))
    with pytest.raises(RuntimeError, match="^wispen: expected a 1-D or 2-D array$"):
        w.write(np.zeros((2, 1, 5), np.float32))
    assert not path.exists()  # nothing replaces the target before close
    w.write(np.ones((2, 5), np.float32))
    w.close()
    w.close()
    with pytest.raises(RuntimeError, match="^wispen: writer is closed$"):
        w.write(np.zeros((2, 5), np.float32))
    assert sf.read(str(path))[0].shape == (5, 2)
    # An unclosed writer finishes and replaces its target when it is destroyed.
    dropped = tmp_path / "dropped.wav"
    w = _audio.AudioWriter(str(dropped), 8000, 1, "wav")
    w.write(np.zeros(7, np.float32))
    del w
    assert sf.info(str(dropped)).frames == 7


def test_audio_writer_resamples_like_soxr(tmp_path):
    x = tone(2, 48000, 48000)
    path = tmp_path / "r.wav"
    w = _audio.AudioWriter(str(path), 44100, 2, "wav", "FLOAT", in_sr=48000)
    for i in range(0, 48000, 4800):
        w.write(x[:, i:i + 4800])
    w.close()
    y, sr = sf.read(str(path), dtype="float32")
    ref = soxr.resample(x.T, 48000, 44100, "HQ")
    assert sr == 44100 and abs(y.shape[0] - ref.shape[0]) <= 2
    n = min(y.shape[0], ref.shape[0])
    np.testing.assert_allclose(y[:n], ref[:n], atol=2e-4)
    # Equal rates, or in_sr 0, never look at res_type.
    for in_sr in (0, 44100):
        w = _audio.AudioWriter(str(tmp_path / f"n{in_sr}.wav"), 44100, 1, "wav", in_sr=in_sr,
                               res_type="bogus")
        w.close()


def test_bad_res_type_creates_no_file(tmp_path):
    path = tmp_path / "keep.wav"
    path.write_bytes(b"old")
    with pytest.raises(RuntimeError, match="unknown res_type 'soxr_hg'"):
        _audio.AudioWriter(str(path), 44100, 1, "wav", in_sr=48000, res_type="soxr_hg")
    assert path.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["keep.wav"]


def test_keywords_and_casts(tmp_path):
    x = np.linspace(-1, 1, 64)  # float64: cast to float32 by the binding
    a = _audio.save_bytes(data=x, samplerate=8000, container="wav")
    assert a == _audio.save_bytes(x.astype(np.float32), 8000, "wav", "", 0, -1)
    y = np.random.default_rng(1).uniform(-1, 1, (64, 2)).astype(np.float32).T  # not C-ordered
    assert _audio.save_bytes(y, 8000, "wav", "FLOAT") == _audio.save_bytes(
        np.ascontiguousarray(y), 8000, "wav", "FLOAT")


def test_registration_order():
    # The module's functions keep one fixed order; the ones this build has follow it.
    order = ["set_num_threads", "get_num_threads", "load", "load_bytes", "load_overlapped",
             "load_wav_planar", "info", "info_bytes", "save", "save_bytes", "resample", "downmix",
             "to_float32", "peak_rms", "loudness", "loudness_range", "tags", "write_tags",
             "tags_bytes", "write_tags_bytes", "cover", "write_cover", "cover_bytes",
             "write_cover_bytes", "AudioWriter", "AudioStream"]
    present = [name for name in vars(_audio) if name in order]
    assert present == [name for name in order if name in present]
    mine = {"save", "save_bytes", "peak_rms", "loudness", "loudness_range", "tags", "write_tags",
            "tags_bytes", "write_tags_bytes", "cover", "write_cover", "cover_bytes",
            "write_cover_bytes", "AudioWriter"}
    assert mine <= set(present)
