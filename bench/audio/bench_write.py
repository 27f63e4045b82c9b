"""Writing, measuring and tagging speed of _audio against references measured in this run:
10 minutes of stereo 44.1 kHz (48 kHz for Opus-free containers alike) saved as WAV 16/24/float,
FLAC, MP3 (VBR and 128 kb/s), Ogg Vorbis and AAC, to a file and to bytes, against soundfile,
pedalboard's AudioFile (when installed) and the ffmpeg CLI (its default threads and
-threads 1; it also reads the float WAV it is given); AudioWriter in 1000 blocks against one
save; loudness and loudness range of 10-minute stereo and 5.0 against pyloudnorm and FFmpeg's
ebur128 filter; peak_rms against numpy; tags and covers read and written on 1000 small files
per format against mutagen (whose writes are in place, ours go through a copy and a rename).

Prints seconds (best of the repeats) and reference / ours: above 1, we are faster.
Arguments, if any, select rows whose label contains one of them."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

import _audio

try:
    import pyloudnorm
except ImportError:
    pyloudnorm = None
try:
    import mutagen
    from mutagen.flac import FLAC
    from mutagen.id3 import ID3, TIT2
except ImportError:
    mutagen = None
try:
    from pedalboard.io import AudioFile
except ImportError:
    AudioFile = None

RATE = 44100
MINUTES = float(os.environ.get("WISPEN_BENCH_MINUTES", "10"))
SELECT = sys.argv[1:]
FFMPEG = shutil.which("ffmpeg")


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def row(label, ours, refs, repeats=1):
    if SELECT and not any(word in label for word in SELECT):
        return
    t = best(ours, repeats)
    cells = [f"{label:<28} ours {t:8.3f} s"]
    for name, fn in refs:
        if fn is None:
            cells.append(f"{name} n/a")
            continue
        r = best(fn, repeats)
        cells.append(f"{name} {r:8.3f} s ({r / t:5.2f}x)")
    print("  ".join(cells), flush=True)


def signal(channels, seconds):
    rng = np.random.default_rng(channels)
    t = np.arange(int(seconds * RATE)) / RATE
    rows = [0.3 * np.sin(2 * np.pi * (220 + 37 * c) * t) * (0.6 + 0.4 * np.sin(0.3 * t + c))
            + 0.03 * rng.standard_normal(t.size) for c in range(channels)]
    return np.stack(rows).astype(np.float32)


def ffmpeg_cmd(src, dst, extra, threads):
    cmd = [FFMPEG, "-v", "error", "-y", "-i", src]
    if threads:
        cmd += ["-threads", str(threads)]
    return lambda: subprocess.run(cmd + extra + [dst], check=True)


def main():
    print(f"nproc {os.cpu_count()}, {MINUTES} min stereo at {RATE} Hz")
    tmp = tempfile.mkdtemp()
    try:
        x = signal(2, MINUTES * 60)
        xt = np.ascontiguousarray(x.T)
        src = os.path.join(tmp, "src.wav")
        sf.write(src, xt, RATE, subtype="FLOAT")
        out = lambda name: os.path.join(tmp, name)  # noqa: E731
        # (label, ext, container, subtype, bitrate, soundfile (format, subtype), ffmpeg args)
        cases = [
            ("wav16", "wav", "wav", "PCM_16", 0, ("WAV", "PCM_16"), ["-c:a", "pcm_s16le"]),
            ("wav24", "wav", "wav", "PCM_24", 0, ("WAV", "PCM_24"), ["-c:a", "pcm_s24le"]),
            ("wavfloat", "wav", "wav", "FLOAT", 0, ("WAV", "FLOAT"), ["-c:a", "pcm_f32le"]),
            ("flac", "flac", "flac", "", 0, ("FLAC", "PCM_16"), ["-sample_fmt", "s16"]),
            ("mp3-vbr", "mp3", "mp3", "", 0, ("MP3", "MPEG_LAYER_III"), ["-q:a", "4"]),
            ("mp3-128k", "mp3", "mp3", "", 128000, None, ["-b:a", "128k"]),
            # soundfile left out: libsndfile's Vorbis writer crashes on 10-minute inputs here.
            ("ogg", "ogg", "ogg", "", 0, None, []),
            ("aac", "m4a", "ipod", "", 0, None, []),
        ]
        for label, ext, container, subtype, bitrate, sfmt, fargs in cases:
            dst = out(f"o.{ext}")
            name = container if container == "wav" else "x"
            sf_fn = None
            if sfmt is not None and sfmt[0] in sf.available_formats():
                sf_fn = lambda f=sfmt: sf.write(out(f"s.{ext}"), xt, RATE, format=f[0], subtype=f[1])  # noqa: E731
            pb_fn = None
            if AudioFile is not None and ext in ("wav", "flac", "mp3", "ogg"):
                def pb_fn(ext=ext):
                    with AudioFile(out(f"p.{ext}"), "w", RATE, 2) as f:
                        f.write(x)
            refs = [("soundfile", sf_fn), ("pedalboard", pb_fn)]
            if FFMPEG:
                refs += [("ffmpeg", ffmpeg_cmd(src, out(f"f.{ext}"), fargs, 0)),
                         ("ffmpeg-t1", ffmpeg_cmd(src, out(f"f1.{ext}"), fargs, 1))]
            row(f"save {label}", lambda: _audio.save(dst, x, RATE, name, subtype, bitrate), refs)
            row(f"save_bytes {label}",
                lambda: _audio.save_bytes(x, RATE, container if container != "wav" else "wav",
                                          subtype, bitrate), [("save", lambda: _audio.save(
                                              dst, x, RATE, name, subtype, bitrate))])

        blocks = np.array_split(x, 1000, axis=1)

        def writer_blocks():
            w = _audio.AudioWriter(out("w.flac"), RATE, 2, "flac")
            for b in blocks:
                w.write(b)
            w.close()
        row("AudioWriter 1000 blocks flac", writer_blocks,
            [("one save", lambda: _audio.save(out("w1.flac"), x, RATE, "x"))])

        five = signal(5, MINUTES * 60)
        for label, data in (("stereo", x), ("5.0", five)):
            meter = pyloudnorm.Meter(RATE) if pyloudnorm else None
            ref = (lambda d=data: meter.integrated_loudness(d.T.astype(np.float64))) if meter else None
            row(f"loudness {label}", lambda d=data: _audio.loudness(d, RATE), [("pyloudnorm", ref)])
            if FFMPEG:
                wav = out(f"l{label}.wav")
                sf.write(wav, np.ascontiguousarray(data.T), RATE, subtype="FLOAT")
                ebur = lambda w=wav: subprocess.run(  # noqa: E731
                    [FFMPEG, "-nostats", "-v", "info", "-i", w, "-af", "ebur128", "-f", "null", "-"],
                    check=True, capture_output=True)
                row(f"loudness+range {label}",
                    lambda d=data: (_audio.loudness(d, RATE), _audio.loudness_range(d, RATE)),
                    [("ebur128", ebur)])
        row("peak_rms 10 min stereo", lambda: _audio.peak_rms(x),
            [("numpy", lambda: (np.max(np.abs(x)), np.sqrt(np.mean(x.astype(np.float64) ** 2))))],
            repeats=5)

        if mutagen is not None:
            small = signal(1, 0.2)
            for ext, container in (("flac", "flac"), ("mp3", "mp3")):
                paths = []
                for i in range(1000):
                    p = out(f"t{i}.{ext}")
                    _audio.save(p, small, RATE, container)
                    paths.append(p)
                if ext == "flac":
                    mread = lambda: [dict(FLAC(p).tags) for p in paths]  # noqa: E731

                    def mwrite():
                        for p in paths:
                            f = FLAC(p)
                            f["TITLE"] = "t"
                            f.save()
                else:
                    mread = lambda: [ID3(p).getall("TIT2") for p in paths]  # noqa: E731

                    def mwrite():
                        for p in paths:
                            f = ID3(p) if os.path.getsize(p) and _has_id3(p) else ID3()
                            f.add(TIT2(encoding=3, text="t"))
                            f.save(p)
                row(f"write_tags 1000 {ext}",
                    lambda: [_audio.write_tags(p, {"title": "t"}) for p in paths],
                    [("mutagen in place", mwrite)])
                row(f"tags 1000 {ext}", lambda: [_audio.tags(p) for p in paths],
                    [("mutagen", mread)])
                row(f"write_cover 1000 {ext}",
                    lambda: [_audio.write_cover(p, b"\xff\xd8\xff" * 1000) for p in paths], [])
                row(f"cover 1000 {ext}", lambda: [_audio.cover(p) for p in paths], [])
    finally:
        shutil.rmtree(tmp)


def _has_id3(path):
    with open(path, "rb") as f:
        return f.read(3) == b"ID3"


if __name__ == "__main__":
    main()
