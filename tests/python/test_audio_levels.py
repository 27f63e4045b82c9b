"""peak_rms, loudness and loudness_range against numpy, pyloudnorm, the EBU Tech 3341/3342
test cases (synthesised here) and the ffmpeg CLI's ebur128 filter."""
import re
import shutil
import subprocess

import numpy as np
import pytest

import _audio


def sine(db, seconds, sr=48000, freq=1000.0, channels=2):
    t = np.arange(int(round(seconds * sr))) / sr
    return np.tile(10 ** (db / 20) * np.sin(2 * np.pi * freq * t), (channels, 1)).astype(np.float32)


def sequence(parts, sr=48000):
    return np.concatenate([sine(db, s, sr) for db, s in parts], axis=1)


def noise_and_music(kind, channels, sr, seconds=6):
    rng = np.random.default_rng(channels * 7 + sr)
    n = int(seconds * sr)
    if kind == "noise":
        x = 0.1 * rng.standard_normal((channels, n))
    else:  # chords with a slow envelope, a different mix per channel
        t = np.arange(n) / sr
        env = 0.3 + 0.25 * np.sin(2 * np.pi * 0.4 * t)
        x = np.stack([env * sum(np.sin(2 * np.pi * f * (c + 1) * t) / (k + 1)
                                for k, f in enumerate((110, 220 * 1.26, 330 * 1.5)))
                      for c in range(channels)]) * 0.2
    return x.astype(np.float32)


@pytest.mark.optional_package("pyloudnorm")
@pytest.mark.parametrize("kind", ["noise", "music"])
@pytest.mark.parametrize("sr", [44100, 48000])
@pytest.mark.parametrize("channels", [1, 2, 5])
def test_loudness_matches_pyloudnorm(kind, sr, channels):
    import pyloudnorm

    x = noise_and_music(kind, channels, sr)
    ref = pyloudnorm.Meter(sr).integrated_loudness(x.T.astype(np.float64))
    assert abs(_audio.loudness(x, sr) - ref) < 0.1


# EBU Tech 3341 cases 1-6 (integrated loudness -23 LUFS, or -33 for case 2).
TECH_3341 = [
    (lambda: sine(-23, 20), -23.0),
    (lambda: sine(-33, 20), -33.0),
    (lambda: sequence([(-36, 10), (-23, 60), (-36, 10)]), -23.0),
    (lambda: sequence([(-72, 10), (-36, 10), (-23, 60), (-36, 10), (-72, 10)]), -23.0),
    (lambda: sequence([(-26, 20), (-20, 20.1), (-26, 20)]), -23.0),
    (lambda: np.concatenate([sine(db, 20, channels=1) for db in (-28, -28, -24, -30, -30)]),
     -23.0),
]


@pytest.mark.parametrize("case", range(len(TECH_3341)))
def test_tech_3341(case):
    make, expected = TECH_3341[case]
    assert abs(_audio.loudness(make(), 48000) - expected) < 0.1


# EBU Tech 3342 cases 1-4 (loudness range).
TECH_3342 = [
    ([(-20, 20), (-30, 20)], 10.0),
    ([(-20, 20), (-15, 20)], 5.0),
    ([(-40, 20), (-20, 20)], 20.0),
    ([(-50, 20), (-35, 20), (-20, 20), (-35, 20), (-50, 20)], 15.0),
]


@pytest.mark.parametrize("parts,expected", TECH_3342)
def test_tech_3342(parts, expected):
    assert abs(_audio.loudness_range(sequence(parts), 48000) - expected) < 1.0


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg CLI not installed")
def test_against_ffmpeg_ebur128(tmp_path):
    x = np.concatenate([noise_and_music("music", 2, 48000, 8), 0.3 * noise_and_music(
        "noise", 2, 48000, 8)], axis=1)
    path = tmp_path / "m.wav"
    _audio.save(str(path), x, 48000, "wav", "FLOAT")
    err = subprocess.run(["ffmpeg", "-nostats", "-i", str(path), "-af", "ebur128", "-f", "null",
                          "-"], capture_output=True, text=True).stderr
    summary = err[err.rindex("Summary:"):]
    integrated = float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))
    lra = float(re.search(r"LRA:\s+(-?[\d.]+) LU", summary).group(1))
    assert abs(_audio.loudness(x, 48000) - integrated) < 0.1  # ffmpeg prints one decimal
    assert abs(_audio.loudness_range(x, 48000) - lra) < 1.0


def test_loudness_edges():
    sr = 48000
    assert _audio.loudness(np.zeros(19200, np.float32), sr) == -np.inf
    assert _audio.loudness_range(np.zeros((2, 144000), np.float32), sr) == 0.0
    assert abs(_audio.loudness(sine(0, 1, freq=997, channels=1), sr) + 3.01) < 0.02
    assert abs(_audio.loudness(sine(0, 1, freq=997), sr)) < 0.02
    six = np.zeros((6, 48000), np.float32)
    six[3] = sine(0, 1, channels=1)[0]
    assert _audio.loudness(six, sr) == -np.inf  # the LFE channel weighs nothing
    assert _audio.loudness_range(sine(-20, 3), sr) == 0.0  # one 3 s block
    assert _audio.loudness(np.zeros(10, np.float32), 4) == -np.inf  # hop 0
    assert _audio.loudness_range(np.zeros(10, np.float32), 4) == 0.0


@pytest.mark.parametrize(
    "call,data,sr,message",
    [(_audio.loudness, np.zeros((1, 1, 5)), 48000, "wispen: expected a 1-D or 2-D array"),
     (_audio.loudness, np.zeros(5), 0, "wispen: loudness needs a valid samplerate"),
     (_audio.loudness_range, np.zeros(5), -1, "wispen: loudness_range needs a valid samplerate"),
     (_audio.loudness, np.zeros(19199), 48000,
      "wispen: loudness needs at least 400 ms of audio (BS.1770 block size)"),
     (_audio.loudness, np.zeros(17639), 44100,
      "wispen: loudness needs at least 400 ms of audio (BS.1770 block size)"),
     (_audio.loudness_range, np.zeros((2, 143999)), 48000,
      "wispen: loudness_range needs at least 3 s of audio (short-term block size)"),
     (_audio.loudness, np.zeros((48000, 2)), 48000,
      "wispen: loudness needs at least 400 ms of audio (BS.1770 block size)")],
)
def test_loudness_errors(call, data, sr, message):
    with pytest.raises(RuntimeError) as err:
        call(data, sr)
    assert str(err.value) == message


def test_peak_rms_small():
    assert _audio.peak_rms(np.zeros(0, np.float32)) == (0.0, 0.0)
    assert _audio.peak_rms(np.array([3, -4], np.float32)) == (4.0, np.sqrt(12.5))
    x = np.arange(-3, 3, dtype=np.float32).reshape(2, 3)
    assert _audio.peak_rms(x) == (3.0, np.sqrt(np.mean(x.astype(np.float64) ** 2)))


@pytest.mark.parametrize("n", [1, 7, 8, 8191, 8192, 8199, 100003, 4194304 + 5])
@pytest.mark.parametrize("threads", [1, 8])
def test_peak_rms_vs_numpy(n, threads):
    x = np.random.default_rng(n).uniform(-1, 1, n).astype(np.float32)
    x[n // 2] = -1.5
    before = _audio.get_num_threads()
    _audio.set_num_threads(threads)
    try:
        peak, rms = _audio.peak_rms(x)
    finally:
        _audio.set_num_threads(before)
    assert peak == 1.5
    ref = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    assert abs(rms - ref) <= 1e-6 * ref
