"""tags, write_tags, cover and write_cover (and their _bytes forms) on files written here and
tagged by mutagen: reads match mutagen, writes merge and erase as mutagen then sees them, the
audio is untouched, and a failed write leaves the file as it was."""
import os
import struct
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import _audio

mutagen = pytest.importorskip("mutagen", reason="mutagen is pinned in requirements.txt")
from mutagen.flac import FLAC, Picture  # noqa: E402
from mutagen.id3 import APIC, ID3, TALB, TDRC, TIT2, TPE1  # noqa: E402
from mutagen.mp4 import MP4, MP4Cover  # noqa: E402
from mutagen.oggopus import OggOpus  # noqa: E402
from mutagen.oggvorbis import OggVorbis  # noqa: E402

FRONT, BACK = 3, 4
JPEG = b"\xff\xd8\xff\xe0front-cover-bytes"
PNG = b"\x89PNG\r\n\x1a\nback-cover-bytes"


def tone():
    t = np.arange(48000) / 48000
    return np.stack([0.3 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 660 * t)]).astype(
        np.float32)


def vorbis_tag(cls):
    def tag(path):
        f = cls(path)
        f["TITLE"] = "Song"
        f["ARTIST"] = ["A", "B"]
        f["ALBUM"] = "Record"
        f["DATE"] = "1999"
        f.save()
    return tag


def vorbis_read(cls):
    def read(path):
        return {k.lower(): "; ".join(v) for k, v in cls(path).tags.items()}
    return read


def vorbis_pictures(cls):
    def add(path, pictures):
        f = cls(path)
        if cls is FLAC:
            for kind, data, mime in pictures:
                p = Picture()
                p.type, p.data, p.mime = kind, data, mime
                f.add_picture(p)
        else:
            import base64
            blocks = []
            for kind, data, mime in pictures:
                p = Picture()
                p.type, p.data, p.mime = kind, data, mime
                blocks.append(base64.b64encode(p.write()).decode())
            f["METADATA_BLOCK_PICTURE"] = blocks
        f.save()

    def read(path):
        f = cls(path)
        if cls is FLAC:
            return [(p.type, p.data, p.mime, p.desc) for p in f.pictures]
        import base64
        out = []
        for block in f.get("METADATA_BLOCK_PICTURE", []):
            p = Picture(base64.b64decode(block))
            out.append((p.type, p.data, p.mime, p.desc))
        return out
    return add, read


def id3_tag(version):
    def tag(path):
        f = ID3()
        f.add(TIT2(encoding=3, text="Song"))
        f.add(TPE1(encoding=3, text=["A", "B"]))
        f.add(TALB(encoding=3, text="Record"))
        f.add(TDRC(encoding=3, text="1999"))
        f.save(path, v2_version=version)
    return tag


def id3_read(path):
    f = ID3(path)
    names = {"TIT2": "title", "TPE1": "artist", "TALB": "album", "TDRC": "date"}
    return {names[k]: "; ".join(str(t) for t in f[k].text) for k in names if k in f}


def id3_pictures(version):
    def add(path, pictures):
        f = ID3(path)
        for kind, data, mime in pictures:
            f.add(APIC(encoding=3, mime=mime, type=kind, desc=str(kind), data=data))
        f.save(path, v2_version=version)

    def read(path):
        return [(p.type, p.data, p.mime, p.desc) for p in ID3(path).getall("APIC")]
    return add, read


def mp4_tag(path):
    f = MP4(path)
    f["\xa9nam"] = "Song"
    f["\xa9ART"] = ["A", "B"]
    f["\xa9alb"] = "Record"
    f["\xa9day"] = "1999"
    f.save()


def mp4_read(path):
    f = MP4(path)
    names = {"\xa9nam": "title", "\xa9ART": "artist", "\xa9alb": "album", "\xa9day": "date"}
    return {names[k]: "; ".join(f.tags[k]) for k in names if k in f.tags}


def mp4_pictures():
    def add(path, pictures):
        f = MP4(path)
        f["covr"] = [MP4Cover(data, MP4Cover.FORMAT_JPEG if mime == "image/jpeg" else
                              MP4Cover.FORMAT_PNG) for _, data, mime in pictures]
        f.save()

    def read(path):
        covers = MP4(path).tags.get("covr", [])
        return [(FRONT, bytes(c), "image/jpeg" if c.imageformat == MP4Cover.FORMAT_JPEG else
                 "image/png", "") for c in covers]
    return add, read


# (name, extension, muxer, tag, read tags, (add pictures, read pictures), picture types kept)
FORMATS = [
    ("mp3-id3v23", "mp3", "mp3", id3_tag(3), id3_read, id3_pictures(3), True),
    ("mp3-id3v24", "mp3", "mp3", id3_tag(4), id3_read, id3_pictures(4), True),
    ("flac", "flac", "flac", vorbis_tag(FLAC), vorbis_read(FLAC), vorbis_pictures(FLAC), True),
    ("ogg", "ogg", "ogg", vorbis_tag(OggVorbis), vorbis_read(OggVorbis),
     vorbis_pictures(OggVorbis), True),
    ("opus", "opus", "opus", vorbis_tag(OggOpus), vorbis_read(OggOpus), vorbis_pictures(OggOpus),
     True),
    ("m4a", "m4a", "ipod", mp4_tag, mp4_read, mp4_pictures(), False),
]
IDS = [f[0] for f in FORMATS]


@pytest.fixture(params=FORMATS, ids=IDS)
def tagged(request, tmp_path):
    name, ext, muxer, tag, read, pictures, typed = request.param
    path = tmp_path / f"song.{ext}"
    path.write_bytes(_audio.save_bytes(tone(), 48000, muxer))
    tag(str(path))
    return str(path), read, pictures, typed


def decoded(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-"],
                          check=True, capture_output=True).stdout


def test_read_matches_mutagen(tagged):
    path, read, _, _ = tagged
    got = _audio.tags(path)
    want = read(path)
    assert want["artist"] in ("A; B", "A/B")  # ID3v2.3 stores the two values as "A/B"
    for key, value in want.items():
        assert got[key] == value, key
    assert _audio.tags_bytes(open(path, "rb").read()) == got


def test_write_merges_and_erases(tagged):
    path, read, _, _ = tagged
    audio_before = decoded(path)
    mode = os.stat(path).st_mode
    _audio.write_tags(path, {"Title": None, "album": "Other", "artist": "A; B", "date": 2024})
    got = read(path)
    assert "title" not in got
    assert got["album"] == "Other" and got["date"] == "2024"
    assert got["artist"] == "A; B"  # now one value, not split at "; "
    tags = _audio.tags(path)
    assert "title" not in tags and tags["album"] == "Other"
    _audio.write_tags(path, {"title": ""})
    assert _audio.tags(path)["album"] == "Other"
    assert decoded(path) == audio_before
    assert os.stat(path).st_mode == mode
    assert sorted(os.listdir(os.path.dirname(path))) == [os.path.basename(path)]


def test_bytes_forms_equal_path_forms(tagged, tmp_path):
    path, _, _, _ = tagged
    original = open(path, "rb").read()
    caller = bytearray(original)
    image = _audio.write_tags_bytes(caller, {"album": "Bytes"})
    assert caller == original  # the caller's buffer is never written
    _audio.write_tags(path, {"album": "Bytes"})
    assert open(path, "rb").read() == image
    covered = _audio.write_cover_bytes(image, JPEG, "image/jpeg", "front")
    _audio.write_cover(path, JPEG, "image/jpeg", "front")
    assert open(path, "rb").read() == covered
    assert _audio.cover_bytes(covered) == _audio.cover(path)
    # A strided buffer is read as its logical bytes.
    spread = np.zeros(2 * len(covered), np.uint8)
    spread[::2] = np.frombuffer(covered, np.uint8)
    assert _audio.tags_bytes(spread[::2]) == _audio.tags(path)


def test_covers(tagged):
    path, _, (add, read_pictures), typed = tagged
    assert _audio.cover(path) is None
    add(path, [(BACK, PNG, "image/png"), (FRONT, JPEG, "image/jpeg")])
    data, mime, _ = _audio.cover(path)
    assert (data, mime) == ((JPEG, "image/jpeg") if typed else (PNG, "image/png"))
    audio_before = decoded(path)
    _audio.write_cover(path, PNG, "image/png", "new one")
    pictures = read_pictures(path)
    assert len(pictures) == 1 and pictures[0][:3] == (FRONT, PNG, "image/png")
    if typed:
        assert pictures[0][3] == "new one"
    _audio.write_cover(path, JPEG)
    assert read_pictures(path)[0][:3] == (FRONT, JPEG, "image/jpeg")
    assert decoded(path) == audio_before
    before = open(path, "rb").read()
    with pytest.raises(TypeError):
        _audio.write_cover(path, bytearray(JPEG))
    assert open(path, "rb").read() == before
    for empty in (None, b""):
        _audio.write_cover(path, JPEG)
        _audio.write_cover(path, empty)
        assert read_pictures(path) == [] and _audio.cover(path) is None


def test_only_back_cover_is_returned(tmp_path):
    path = tmp_path / "b.flac"
    path.write_bytes(_audio.save_bytes(tone(), 48000, "flac"))
    vorbis_pictures(FLAC)[0](str(path), [(BACK, PNG, "image/png")])
    assert _audio.cover(str(path))[:2] == (PNG, "image/png")


def test_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^wispen: empty buffer$"):
        _audio.tags_bytes(b"abc")
    with pytest.raises(RuntimeError, match=r"^wispen/tags: cannot read tags from buffer "
                       r"\(unrecognised format\)$"):
        _audio.cover_bytes(bytes(100))
    missing = str(tmp_path / "missing.flac")
    with pytest.raises(RuntimeError, match=f"^wispen/tags: cannot open {missing}$"):
        _audio.tags(missing)
    with pytest.raises(RuntimeError, match=f"^wispen/tags: cannot open {missing}$"):
        _audio.write_tags(missing, {"title": "x"})
    with pytest.raises(ValueError, match="null byte"):
        _audio.tags(str(tmp_path / "a\0b"))
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0 and os.access("/", os.W_OK),
                    reason="needs a user who cannot write the file")
def test_read_only_file_is_refused_and_unchanged():
    # Run as an unprivileged user when this is root (root may write any file).
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o777)
        path = os.path.join(directory, "ro.flac")
        with open(path, "wb") as f:
            f.write(_audio.save_bytes(tone(), 48000, "flac"))
        os.chmod(path, 0o444)
        before = open(path, "rb").read()
        script = textwrap.dedent(f"""
            import os, sys
            sys.path.insert(0, {os.path.dirname(_audio.__file__)!r})
            import _audio
            if os.geteuid() == 0:
                os.setgid(65534); os.setuid(65534)
            for call in (lambda: _audio.write_tags({path!r}, {{"title": "x"}}),
                         lambda: _audio.write_cover({path!r}, b"1234")):
                try:
                    call()
                    print("written")
                except RuntimeError as e:
                    print(e)
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=60)
        assert out.stdout.split("\n")[:2] == ["wispen/tags: cannot save tags",
                                              "wispen/tags: cannot save cover"], out.stderr
        assert open(path, "rb").read() == before
        assert os.listdir(directory) == ["ro.flac"]
    finally:
        for name in os.listdir(directory):
            os.unlink(os.path.join(directory, name))
        os.rmdir(directory)


def ape_tag_claiming_the_audio():
    """An MP3 stream (no ID3v2) with an APE tag at its end whose size says it starts at byte 0,
    so the tag claims every audio frame as its own; the tag holds one picture item."""
    frames = _audio.save_bytes(tone(), 48000, "mp3")
    if frames[:3] == b"ID3":
        size = frames[6:10]
        frames = frames[10 + ((size[0] << 21) | (size[1] << 14) | (size[2] << 7) | size[3]):]
    value = b"cover.jpg\x00" + JPEG
    item = struct.pack("<II", len(value), 2) + b"Cover Art (Front)\x00" + value
    footer = b"APETAGEX" + struct.pack("<IIII", 2000, len(frames) + len(item) + 32, 1, 0) + bytes(8)
    return frames + item + footer


@pytest.mark.parametrize("write", [
    lambda target: _audio.write_cover(target, None) if isinstance(target, str)
    else _audio.write_cover_bytes(target, None),
    lambda target: _audio.write_tags(target, {"title": "x"}) if isinstance(target, str)
    else _audio.write_tags_bytes(target, {"title": "x"}),
], ids=["remove-cover", "set-title"])
def test_save_that_would_lose_the_audio_is_refused(write, tmp_path):
    # Rewriting or removing such a tag takes the audio with it (removing the picture gave an
    # empty image); the save is refused, and a file on disk stays as it was.
    image = ape_tag_claiming_the_audio()
    assert _audio.info_bytes(image)["frames"] > 0
    with pytest.raises(RuntimeError, match="^wispen/tags: cannot save (cover|tags)$"):
        write(image)
    path = tmp_path / "claimed.mp3"
    path.write_bytes(image)
    with pytest.raises(RuntimeError, match="^wispen/tags: cannot save (cover|tags)$"):
        write(str(path))
    assert path.read_bytes() == image
    assert os.listdir(tmp_path) == ["claimed.mp3"]
