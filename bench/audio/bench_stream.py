"""Streaming speed of _audio.AudioStream and load_overlapped, all measured in this run on
10-minute stereo 44.1 kHz files (WAV, FLAC, MP3 128 kbit/s, Ogg Vorbis):

- the whole file read in 65536-frame blocks at the native rate and at 16 kHz, against
  soundfile's blocks (plus a python-soxr stream for 16 kHz) and pedalboard's (resampled) reads;
- a seek to minute 9 and one second read, against soundfile's seek and read;
- load_overlapped(sr=16000) against load(sr=16000) and librosa.load(sr=16000).

Prints milliseconds and each reference's time divided by ours (above 1: we are faster).
Arguments, if any, select the formats whose name contains one of them (e.g. "mp3")."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf
import soxr

import _audio

try:
    import librosa
except ImportError:  # reported as a missing column
    librosa = None
try:
    from pedalboard.io import AudioFile
except ImportError:
    AudioFile = None

RATE = 44100
TARGET = 16000
SECONDS = 600
BLOCK = 65536
REPEATS = 3
FORMATS = {"wav": [], "flac": [], "mp3": ["-c:a", "libmp3lame", "-b:a", "128k"], "ogg": ["-c:a", "libvorbis"]}


def make_files(root, names):
    rng = np.random.default_rng(1)
    t = np.arange(SECONDS * RATE) / RATE
    x = np.stack([0.3 * np.sin(2 * np.pi * 220 * t), 0.3 * np.sin(2 * np.pi * 331 * t)], 1)
    x += 0.05 * rng.standard_normal(x.shape)
    source = os.path.join(root, "source.wav")
    sf.write(source, x.astype(np.float32), RATE, subtype="PCM_16")
    paths = {}
    for name in names:
        path = os.path.join(root, f"long.{name}")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, *FORMATS[name], path], check=True)
        paths[name] = path
    return paths


def ours_blocks(path, sr):
    stream = _audio.AudioStream(path, sr=sr)
    out = np.empty((BLOCK, stream.channels), np.float32)
    while stream.read_into(out) == BLOCK:
        pass


def soundfile_blocks(path, sr):
    resampler = soxr.ResampleStream(RATE, sr, 2, dtype="float32", quality="HQ") if sr else None
    with sf.SoundFile(path) as f:
        while True:
            block = f.read(BLOCK, dtype="float32")
            if resampler is not None:
                resampler.resample_chunk(block, last=len(block) < BLOCK)
            if len(block) < BLOCK:
                break


def pedalboard_blocks(path, sr):
    with (AudioFile(path).resampled_to(sr) if sr else AudioFile(path)) as f:
        while f.tell() < f.frames:
            f.read(BLOCK)


def ours_seek(path):
    stream = _audio.AudioStream(path)
    stream.seek(9 * 60 * RATE)
    stream.read(RATE)


def soundfile_seek(path):
    with sf.SoundFile(path) as f:
        f.seek(9 * 60 * RATE)
        f.read(RATE, dtype="float32")


def best_time(function, *args):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        function(*args)
        best = min(best, time.perf_counter() - start)
    return best


def row(label, ours, references):
    cells = " ".join(f"{name}={t * 1e3:.0f} ms ({t / ours:.2f})" for name, t in references if t is not None)
    print(f"{label:24s} ours {ours * 1e3:7.0f} ms   {cells}")


def main():
    words = sys.argv[1:]
    names = [n for n in FORMATS if not words or any(w in n for w in words)]
    root = tempfile.mkdtemp(prefix="wispen_bench_stream_")
    try:
        paths = make_files(root, names)
        print(f"threads: {os.cpu_count()} cpus (nproc {len(os.sched_getaffinity(0))}), "
              f"_audio setting {_audio.get_num_threads()} (0 = automatic); 10 min stereo 44.1 kHz; "
              "ratios reference/ours in parentheses")
        for name in names:
            path = paths[name]
            for sr in (0, TARGET):
                ours = best_time(ours_blocks, path, sr)
                row(f"{name} blocks sr={sr or 'native'}", ours, [
                    ("soundfile" + ("+soxr" if sr else ""), best_time(soundfile_blocks, path, sr)),
                    ("pedalboard", best_time(pedalboard_blocks, path, sr) if AudioFile else None)])
            row(f"{name} seek 9 min + 1 s", best_time(ours_seek, path),
                [("soundfile", best_time(soundfile_seek, path))])
            ours = best_time(_audio.load_overlapped, path, TARGET)
            row(f"{name} load_overlapped 16k", ours, [
                ("load", best_time(lambda: _audio.load(path, sr=TARGET))),
                ("librosa", best_time(lambda: librosa.load(path, sr=TARGET, mono=False, res_type="soxr_hq"))
                 if librosa else None)])
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
