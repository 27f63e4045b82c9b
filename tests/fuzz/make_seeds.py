"""Writes the seed corpora of the fuzz targets (tests/fuzz/seeds/<target>/).

Every seed is one byte that picks the decode range (see fuzz_checks.h) followed by a small
image. WAV images are built here byte by byte; the ADPCM, RF64, W64 and FLAC images come from
soundfile (libsndfile, pinned in requirements.txt), whose output is the same on every run for
the same version. Run with the project's .venv python; rerunning rewrites the same files and
leaves other files (kept crash inputs) alone.
"""
import io
import math
import pathlib
import struct

import numpy as np
import soundfile

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"

WHOLE = 0x00  # offset 0, read to the end
RANGE = 0x02 | (0x03 << 3)  # offset 0.01 s, duration 0.05 s
TAIL = 0x03 | (0x05 << 3) | 0x40  # offset 0.5 s, huge duration, the other failure text
SEEKS = 0x06 | (0x03 << 3)  # MP3 stream seeks: to 6/8 and 3/8 of the stream


def signal(frames, channels, seed):
    """A sine per channel with a little noise: exercises every predictor of the coders."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / 8000.0
    columns = [0.6 * np.sin(2 * math.pi * (220 + 110 * c) * t) for c in range(channels)]
    return np.clip(np.stack(columns, axis=1) + 0.05 * rng.standard_normal((frames, channels)),
                   -1.0, 1.0)


def riff(fmt_body, data, extra_chunks=b"", form=b"RIFF"):
    chunks = b"fmt " + struct.pack("<I", len(fmt_body)) + fmt_body + extra_chunks
    chunks += b"data" + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    return form + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def fmt_chunk(tag, channels, rate, bits, extensible_tag=None):
    block = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    if extensible_tag is None:
        return body
    guid = struct.pack("<H", extensible_tag) + bytes.fromhex("000000001000800000aa00389b71")
    return body + struct.pack("<HHI", 22, bits, (1 << channels) - 1) + guid


def pcm_bytes(x, bits, as_float=False):
    if as_float:
        return x.astype("<f4" if bits == 32 else "<f8").tobytes()
    if bits == 8:
        return np.round(x * 127 + 128).astype(np.uint8).tobytes()
    scale = 2 ** (bits - 1) - 1
    ints = np.round(x * scale).astype("<i4")
    raw = ints.view(np.uint8).reshape(-1, 4)[:, : bits // 8]
    return raw.tobytes()


def handmade_wavs():
    x = signal(96, 2, 1)
    m = signal(80, 1, 2)
    yield "pcm8_mono", riff(fmt_chunk(1, 1, 8000, 8), pcm_bytes(m, 8))
    yield "pcm16_stereo", riff(fmt_chunk(1, 2, 8000, 16), pcm_bytes(x, 16))
    yield "pcm24_stereo", riff(fmt_chunk(1, 2, 8000, 24), pcm_bytes(x, 24))
    yield "pcm32_mono", riff(fmt_chunk(1, 1, 8000, 32), pcm_bytes(m, 32))
    yield "float32_stereo", riff(fmt_chunk(3, 2, 8000, 32), pcm_bytes(x, 32, True))
    yield "float64_mono", riff(fmt_chunk(3, 1, 8000, 64), pcm_bytes(m, 64, True))
    yield "extensible16", riff(fmt_chunk(0xFFFE, 2, 8000, 16, extensible_tag=1), pcm_bytes(x, 16))
    yield "alaw_mono", riff(fmt_chunk(6, 1, 8000, 8), bytes(range(80)))
    yield "ulaw_mono", riff(fmt_chunk(7, 1, 8000, 8), bytes(range(255, 175, -1)))
    list_chunk = b"LIST" + struct.pack("<I", 12) + b"INFOISFT" + struct.pack("<I", 0)
    yield "list_before_data", riff(fmt_chunk(1, 1, 8000, 16), pcm_bytes(m, 16), list_chunk)
    yield "odd_data_length", riff(fmt_chunk(1, 1, 8000, 8), pcm_bytes(m[:79], 8))
    good = riff(fmt_chunk(1, 2, 8000, 16), pcm_bytes(x, 16))
    yield "cut_in_data", good[: len(good) // 2]
    yield "data_length_too_large", good[:40] + struct.pack("<I", 0xFFFFFFF0) + good[44:]


def soundfile_image(data, rate, fmt, subtype):
    out = io.BytesIO()
    soundfile.write(out, data, rate, format=fmt, subtype=subtype)
    return out.getvalue()


def library_wavs():
    x = signal(200, 2, 3)
    yield "ima_adpcm_stereo", soundfile_image(x, 8000, "WAV", "IMA_ADPCM")
    yield "ms_adpcm_mono", soundfile_image(x[:, 0], 8000, "WAV", "MS_ADPCM")
    yield "rf64_pcm16", soundfile_image(x[:64], 8000, "RF64", "PCM_16")
    yield "w64_pcm16", soundfile_image(x[:64], 8000, "W64", "PCM_16")


def flacs():
    x = signal(300, 2, 4)
    stereo16 = soundfile_image(x, 8000, "FLAC", "PCM_16")
    yield "stereo16", stereo16
    yield "mono24", soundfile_image(x[:, 0], 8000, "FLAC", "PCM_24")
    yield "mono8", soundfile_image(x[:120, 1], 8000, "FLAC", "PCM_S8")
    # STREAMINFO's total-samples field (the low 36 bits of bytes 21..25) zeroed: length unknown.
    unknown = bytearray(stereo16)
    unknown[21] &= 0xF0
    unknown[22:26] = b"\0\0\0\0"
    yield "stereo16_unknown_length", bytes(unknown)
    yield "stereo16_cut", stereo16[: len(stereo16) * 2 // 3]


def mp3s():
    """libsndfile's MP3 (LAME with its Info tag), and variants that the header parser and the
    decoder must survive: a cut, lying delay/padding fields, a huge ID3v2 size, a spliced frame."""
    x = signal(2400, 2, 5)
    stereo = soundfile_image(x, 8000, "MP3", "MPEG_LAYER_III")
    yield "stereo", stereo
    yield "mono", soundfile_image(x[:, 0], 16000, "MP3", "MPEG_LAYER_III")
    yield "stereo_cut", stereo[: len(stereo) // 2]
    word = stereo.find(b"LAME")
    if word >= 0:
        lying = bytearray(stereo)
        lying[word + 21:word + 24] = b"\xff\xff\xff"
        yield "lying_lame_fields", bytes(lying)
    yield "huge_id3", b"ID3\x04\0\x10\x7f\x7f\x7f\x7f" + stereo
    yield "id3_then_frames", b"ID3\x04\0\0\0\0\0\x04" + b"\xff\xfb\x90\x64" + stereo
    half = len(stereo) // 3
    yield "spliced", stereo[:half] + stereo[half // 2:]


def containers(wav, flac):
    yield "wav", wav
    yield "flac", flac
    yield "ogg_magic", b"OggS\0\x02" + bytes(58)
    yield "mp4_magic", struct.pack(">I", 24) + b"ftypisom" + bytes(12)
    yield "id3_magic", b"ID3\x04\0\0\0\0\0\0" + bytes(16)
    yield "mp3_frame_sync", b"\xff\xfb\x90\x64" + bytes(60)
    yield "short", b"RIF"


def ape_tag_claiming(frames):
    """The frames followed by an APE tag with one picture item whose size says the tag starts at
    byte 0: the tag claims the audio (removing the picture once emptied the whole image)."""
    value = b"cover.jpg\x00\xff\xd8\xff\xe0front"
    item = struct.pack("<II", len(value), 2) + b"Cover Art (Front)\x00" + value
    size = len(frames) + len(item) + 32
    return frames + item + b"APETAGEX" + struct.pack("<IIII", 2000, size, 1, 0) + bytes(8)


def tagged_images():
    """FLAC, Ogg Vorbis and (where libsndfile writes it) MP3 images tagged by mutagen: two-valued
    and plain text properties and two pictures (back cover first)."""
    import base64
    import os
    import tempfile

    from mutagen.flac import FLAC, Picture
    from mutagen.id3 import APIC, ID3, TIT2, TPE1
    from mutagen.oggvorbis import OggVorbis

    x = 0.3 * np.sin(np.arange(2205) * 0.07)[:, None].repeat(2, axis=1)
    pictures = []
    for kind, data in ((4, b"\x89PNG\r\n\x1a\nback"), (3, b"\xff\xd8\xff\xe0front")):
        p = Picture()
        p.type, p.data, p.mime, p.desc = kind, data, "image/png" if kind == 4 else "image/jpeg", "d"
        pictures.append(p)
    with tempfile.TemporaryDirectory() as tmp:
        flac = os.path.join(tmp, "a.flac")
        soundfile.write(flac, x, 22050, format="FLAC", subtype="PCM_16")
        f = FLAC(flac)
        f["TITLE"], f["ARTIST"] = "Song", ["A", "B"]
        for p in pictures:
            f.add_picture(p)
        f.save()
        yield "flac_tagged", pathlib.Path(flac).read_bytes()
        ogg = os.path.join(tmp, "a.ogg")
        soundfile.write(ogg, x, 22050, format="OGG", subtype="VORBIS")
        f = OggVorbis(ogg)
        f["TITLE"], f["ARTIST"] = "Song", ["A", "B"]
        f["METADATA_BLOCK_PICTURE"] = [base64.b64encode(p.write()).decode() for p in pictures]
        f.save()
        yield "ogg_tagged", pathlib.Path(ogg).read_bytes()
        if "MP3" in soundfile.available_formats():
            mp3 = os.path.join(tmp, "a.mp3")
            soundfile.write(mp3, x, 22050, format="MP3", subtype="MPEG_LAYER_III")
            yield "mp3_ape_claims_audio", ape_tag_claiming(pathlib.Path(mp3).read_bytes())
            for version in (3, 4):
                f = ID3()
                f.add(TIT2(encoding=3, text="Song"))
                f.add(TPE1(encoding=3, text=["A", "B"]))
                for p in pictures:
                    f.add(APIC(encoding=3, mime=p.mime, type=p.type, desc=str(p.type), data=p.data))
                f.save(mp3, v2_version=version)
                yield f"mp3_id3v2{version}", pathlib.Path(mp3).read_bytes()


def write(target, seeds):
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, prefix, image in seeds:
        (folder / f"{name}.{prefix:02x}").write_bytes(bytes([prefix]) + image)


def main():
    wavs = list(handmade_wavs()) + list(library_wavs())
    write("fuzz_wav", [(n, p, img) for n, img in wavs for p in (WHOLE, RANGE)] +
          [("pcm16_stereo", TAIL, dict(wavs)["pcm16_stereo"])])
    flac_images = list(flacs())
    write("fuzz_flac", [(n, p, img) for n, img in flac_images for p in (WHOLE, RANGE)])
    stereo = dict(mp3s())["stereo"]
    write("fuzz_mp3", [(n, p, img) for n, img in mp3s() for p in (WHOLE, RANGE)] +
          [("stereo", p, stereo) for p in (TAIL, WHOLE | 0x80, RANGE | 0x80)])
    # Stream seeks start a few frames before their target only in streams of some length; bit 6
    # picks the 16-bit decoder.
    long_mp3s = [("stereo_x4", stereo * 4), ("spliced_x4", stereo * 2 + stereo[len(stereo) // 3:] * 2)]
    write("fuzz_mp3_seek", [(n, p, img) for n, img in long_mp3s for p in (SEEKS, SEEKS | 0x40)])
    images = containers(dict(wavs)["pcm16_stereo"], dict(flac_images)["stereo16"])
    write("fuzz_sniff", [(n, p, img) for n, img in images for p in (WHOLE, 0x40)])
    write("fuzz_tags", [(n, p, img) for n, img in tagged_images() for p in (0x00, 0x01)])


if __name__ == "__main__":
    main()
