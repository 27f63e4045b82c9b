"""Loading speed of _audio against soundfile (libsndfile), librosa.load and pedalboard's
AudioFile, all measured in this run: 50 files of 30 s stereo 44.1 kHz per format (WAV 16-bit,
WAV float, FLAC, Ogg Vorbis) and one 10-minute WAV, each at the native rate and resampled to
16 kHz. Prints milliseconds per file (ours also on one thread) and each reference's time divided by
ours (above 1: we are faster). The files are made once in a temporary folder and read from the page cache.

Arguments, if any, select cases whose label contains one of them (e.g. "10min" or "wav16"), and
"--sr native" or "--sr 16000" one of the two rates."""
import os
import shutil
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
FILES = 50
REPEATS = 3
FORMATS = [("wav16", "wav", "PCM_16"), ("wavf32", "wav", "FLOAT"), ("flac", "flac", "PCM_16"), ("ogg", "ogg", "VORBIS")]


def make_signal(seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    left = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(t.size)
    right = 0.3 * np.sin(2 * np.pi * 331 * t) + 0.05 * rng.standard_normal(t.size)
    return np.stack([left, right], 1).astype(np.float32)


def ours(path, sr):
    return _audio.load(path, sr=sr)[0]


def ours_one_thread(path, sr):
    _audio.set_num_threads(1)
    try:
        return _audio.load(path, sr=sr)[0]
    finally:
        _audio.set_num_threads(0)


def soundfile_load(path, sr):
    y, rate = sf.read(path, dtype="float32")
    return y if sr == 0 else soxr.resample(y, rate, sr, quality="HQ")


def librosa_load(path, sr):
    return librosa.load(path, sr=sr or None, mono=False, res_type="soxr_hq")[0]


def pedalboard_load(path, sr):
    f = AudioFile(path) if sr == 0 else AudioFile(path).resampled_to(sr)
    with f:
        return f.read(f.frames)


LOADERS = [("ours", ours), ("ours-1t", ours_one_thread), ("soundfile", soundfile_load), ("librosa", librosa_load if librosa else None),
           ("pedalboard", pedalboard_load if AudioFile else None)]


def best_time(loader, paths, sr):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for path in paths:
            loader(path, sr)
        best = min(best, time.perf_counter() - start)
    return best / len(paths)


def parse_args(argv):
    words, rates = [], (0, TARGET)
    i = 0
    while i < len(argv):
        if argv[i] == "--sr" and i + 1 < len(argv):
            rates = (0,) if argv[i + 1] == "native" else (int(argv[i + 1]),)
            i += 2
        else:
            words.append(argv[i])
            i += 1
    return words, rates


def main():
    words, rates = parse_args(sys.argv[1:])
    root = tempfile.mkdtemp(prefix="wispen_bench_audio_")
    try:
        cases = []
        clip = make_signal(30, 1)
        for name, ext, subtype in FORMATS:
            if words and not any(w in f"{name} 50x30s" for w in words):
                continue
            first = os.path.join(root, f"{name}_0.{ext}")
            sf.write(first, clip, RATE, subtype=subtype)
            paths = [first]
            for i in range(1, FILES):
                paths.append(os.path.join(root, f"{name}_{i}.{ext}"))
                shutil.copyfile(first, paths[-1])
            cases.append((f"{name} 50x30s", paths))
        if not words or any(w in "wav16 1x10min" for w in words):
            long_path = os.path.join(root, "long.wav")
            sf.write(long_path, make_signal(600, 2), RATE, subtype="PCM_16")
            cases.append(("wav16 1x10min", [long_path]))

        print(f"threads: {os.cpu_count()} cpus, _audio setting {_audio.get_num_threads()} (0 = automatic)")
        header = f"{'case':<22}{'sr':>6}" + "".join(f"{name + ' ms':>15}" for name, _ in LOADERS)
        header += "".join(f"{name + '/ours':>16}" for name, _ in LOADERS[2:])
        print(header)
        worst = worst_one_thread = float("inf")
        for label, paths in cases:
            for sr in rates:
                for _, loader in LOADERS:  # warm the page cache and each library
                    if loader:
                        loader(paths[0], sr)
                times = [best_time(loader, paths, sr) if loader else None for _, loader in LOADERS]
                row = f"{label:<22}{sr or 'native':>6}"
                row += "".join(f"{t * 1e3:15.2f}" if t else f"{'-':>15}" for t in times)
                for t in times[2:]:
                    row += f"{t / times[0]:16.2f}" if t else f"{'-':>16}"
                    if t:
                        worst = min(worst, t / times[0])
                        worst_one_thread = min(worst_one_thread, t / times[1])
                print(row, flush=True)
        print(f"smallest reference/ours ratio: {worst:.2f} (ours on one thread: {worst_one_thread:.2f})")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
