"""MP3 loading speed of _audio against soundfile (libsndfile), librosa.load, pedalboard's
AudioFile and the ffmpeg command line (f32le to a pipe, also with -threads 1), all measured in
this run: 50 files of 30 s stereo 44.1 kHz (128 kbit/s CBR and VBR V2) and one 10-minute file,
whole at the native rate and resampled to 16 kHz, a 10 s range at minute 5 and int16. Prints
milliseconds per file and each reference's time divided by ours (above 1: we are faster).

Arguments, if any, select cases whose label contains one of them (e.g. "10min" or "cbr")."""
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
FILES = 50
REPEATS = 3


def encode(path, seconds, args):
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * RATE)) / RATE
    x = np.stack([0.3 * np.sin(2 * np.pi * 220 * t), 0.3 * np.sin(2 * np.pi * 331 * t)], 1)
    x += 0.05 * rng.standard_normal(x.shape)
    wav = path + ".wav"
    sf.write(wav, x.astype(np.float32), RATE, subtype="PCM_16")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", *args, path], check=True)
    os.remove(wav)


def ffmpeg_cli(path, sr, offset, duration, threads):
    cmd = ["ffmpeg", "-v", "error"] + (["-threads", "1"] if threads else [])
    if duration:
        cmd += ["-ss", str(offset), "-t", str(duration)]
    cmd += ["-i", path] + (["-ar", str(sr)] if sr else []) + ["-f", "f32le", "-"]
    return np.frombuffer(subprocess.run(cmd, check=True, capture_output=True).stdout, np.float32)


def soundfile_load(path, sr, offset, duration):
    with sf.SoundFile(path) as f:
        if duration:
            f.seek(int(offset * f.samplerate))
        y = f.read(int(duration * f.samplerate) if duration else -1, dtype="float32")
        return y if sr == 0 else soxr.resample(y, f.samplerate, sr, quality="HQ")


def pedalboard_load(path, sr, offset, duration):
    f = AudioFile(path) if sr == 0 else AudioFile(path).resampled_to(sr)
    with f:
        if duration:
            f.seek(int(offset * f.samplerate))
        return f.read(int(duration * f.samplerate) if duration else f.frames)


LOADERS = [
    ("ours", lambda p, sr, o, d: _audio.load(p, sr=sr, offset=o, duration=d if d else -1.0)),
    ("soundfile", soundfile_load),
    ("librosa", (lambda p, sr, o, d: librosa.load(p, sr=sr or None, mono=False, offset=o, duration=d or None,
                                                  res_type="soxr_hq")) if librosa else None),
    ("pedalboard", pedalboard_load if AudioFile else None),
    ("ffmpeg", lambda p, sr, o, d: ffmpeg_cli(p, sr, o, d, False)),
    ("ffmpeg-1t", lambda p, sr, o, d: ffmpeg_cli(p, sr, o, d, True)),
]


def best_time(load, paths, *args):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for path in paths:
            load(path, *args)
        best = min(best, time.perf_counter() - start)
    return best / len(paths)


def main():
    words = sys.argv[1:]
    root = tempfile.mkdtemp(prefix="wispen_bench_mp3_")
    try:
        cases = []
        for name, args in (("cbr128", ["-b:a", "128k"]), ("vbr_v2", ["-q:a", "2"])):
            label = f"{name} 50x30s"
            if words and not any(w in label for w in words):
                continue
            first = os.path.join(root, f"{name}_0.mp3")
            encode(first, 30, args)
            paths = [first] + [os.path.join(root, f"{name}_{i}.mp3") for i in range(1, FILES)]
            for p in paths[1:]:
                shutil.copyfile(first, p)
            cases.append((label, paths))
        if not words or any(w in "cbr128 1x10min" for w in words):
            long_path = os.path.join(root, "long.mp3")
            encode(long_path, 600, ["-b:a", "128k"])
            cases.append(("cbr128 1x10min", [long_path]))

        print(f"threads: {os.cpu_count()} cpus (nproc {len(os.sched_getaffinity(0))}), "
              f"_audio setting {_audio.get_num_threads()} (0 = automatic)")
        names = [n for n, _ in LOADERS]
        print(f"{'case':34s} " + " ".join(f"{n:>10s}" for n in names) + "   ratios reference/ours")
        for label, paths in cases:
            rows = [("", 0, 0.0, 0.0), (" sr=16k", TARGET, 0.0, 0.0)]
            if "10min" in label:
                rows.append((" 10 s at 5 min", 0, 300.0, 10.0))
            for suffix, sr, offset, duration in rows:
                times = [best_time(load, paths, sr, offset, duration) if load else None for _, load in LOADERS]
                cells = " ".join(f"{t * 1e3:10.1f}" if t is not None else f"{'-':>10s}" for t in times)
                ratios = " ".join(f"{n}={t / times[0]:.2f}" for n, t in zip(names[1:], times[1:]) if t is not None)
                print(f"{label + suffix:34s} {cells}   {ratios}")
            ours16 = best_time(lambda p: _audio.load(p, dtype="int16"), paths)
            sf16 = best_time(lambda p: sf.read(p, dtype="int16"), paths)
            ff16 = best_time(lambda p: subprocess.run(["ffmpeg", "-v", "error", "-i", p, "-f", "s16le", "-"],
                                                       check=True, capture_output=True), paths)
            print(f"{label + ' int16':34s} ours {ours16 * 1e3:.1f} ms   soundfile={sf16 / ours16:.2f} "
                  f"ffmpeg={ff16 / ours16:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
