"""Inputs that are not plain files at rest: a file truncated by someone else while it is being
loaded, FIFOs, devices and directories. The scenarios that would end or stall the interpreter
if they went wrong run in a child interpreter with a timeout."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf

import _audio

RATE = 48000


def run_child(script, *args, timeout=120):
    """Runs `script` in a fresh interpreter with the same module path; returns its JSON output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    # 20 s of stereo: long enough for the split decodes, small enough to rewrite often.
    folder = tmp_path_factory.mktemp("long")
    x = (np.random.default_rng(5).standard_normal((20 * RATE, 2)) * 0.1).astype(np.float32)
    paths = {}
    for suffix in ("wav", "flac"):
        paths[suffix] = folder / f"long.{suffix}"
        sf.write(paths[suffix], x, RATE, subtype="PCM_16")
    return paths


TRUNCATION_RACE = """
import faulthandler, itertools, json, os, sys, threading, time
import numpy as np
import _audio

source, victim, dtype = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(source, "rb").read()
reference, _ = _audio.load(source, dtype=dtype)
faulthandler.enable()  # installed after the module's own handler, as a caller may do
started = time.perf_counter()
_audio.load(source, dtype=dtype)
load_seconds = time.perf_counter() - started

outcomes = {"complete": 0, "prefix": 0, "changed": 0, "other error": 0}
wrong = []
# The cut must land inside a load of a few milliseconds. On a busy machine the cutting thread
# may get no processor in that window for hundreds of trials in a row, so the trials go on
# until enough cuts landed or the time is up, not for a fixed count.
deadline = time.perf_counter() + 60
for trial in itertools.count():
    with open(victim, "wb") as f:
        f.write(data)
    delay = load_seconds * (trial % 10) / 10
    keep = 4096 * (trial % 3)  # nothing, the first page, two pages

    def cut():
        time.sleep(delay)
        os.truncate(victim, keep)

    cutter = threading.Thread(target=cut)
    cutter.start()
    try:
        y, _ = _audio.load(victim, dtype=dtype)
        n = y.shape[-1]
        if not np.array_equal(y, reference[..., :n]):
            wrong.append(f"trial {trial}: {n} frames differ from the file's")
        outcomes["complete" if n == reference.shape[-1] else "prefix"] += 1
    except RuntimeError as error:
        text = str(error)
        if text == "wispen: file changed while reading " + victim:
            outcomes["changed"] += 1
        elif text.startswith("wispen"):
            outcomes["other error"] += 1
        else:
            wrong.append(text)
    cutter.join()
    if (outcomes["changed"] >= 5 and trial >= 20) or time.perf_counter() > deadline:
        break
print(json.dumps({"outcomes": outcomes, "wrong": wrong}))
"""


@pytest.mark.parametrize("suffix, dtype", [("wav", "float32"), ("wav", "int16"), ("flac", "float32")])
def test_a_file_truncated_while_it_loads_gives_its_data_or_the_changed_error(tmp_path, long_files, suffix,
                                                                              dtype):
    # WAV float32 converts the mapped 16-bit samples in parallel slices, WAV int16 goes through
    # dr_wav's reads of the mapping, FLAC decodes in parallel tasks over the mapping. A cut in
    # the middle of any of them used to end the process with SIGBUS.
    victim = tmp_path / f"victim.{suffix}"
    result = run_child(TRUNCATION_RACE, long_files[suffix], victim, dtype)
    assert result["wrong"] == []
    assert result["outcomes"]["changed"] >= 1, result["outcomes"]


FIFO_WITH_A_WRITER = """
import json, os, sys, threading
import _audio

fifo, source = sys.argv[1], sys.argv[2]
data = open(source, "rb").read()

def write():
    try:
        with open(fifo, "wb") as f:  # waits for a reader, then for the reader to take the bytes
            f.write(data)
    except BrokenPipeError:
        pass

writer = threading.Thread(target=write, daemon=True)
writer.start()
results = []
calls = [lambda: _audio.load(fifo), lambda: _audio.load(fifo, dtype="int16"), lambda: _audio.info(fifo),
         lambda: _audio.load(fifo, backend="ffmpeg"), lambda: _audio.load_wav_planar(fifo, 0.0, -1.0)]
for call in calls:
    try:
        results.append(repr(call()))
    except RuntimeError as error:
        results.append(str(error))
for _ in range(1000):  # a writer still waiting in open() goes on (and ends) once a reader came
    os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
    writer.join(0.01)
    if not writer.is_alive():
        break
print(json.dumps({"results": results, "writer_done": not writer.is_alive()}))
"""


def test_a_fifo_is_refused_without_waiting_for_its_writer(tmp_path, long_files):
    # The writer is a thread of the same interpreter: a load that waited in open() with the
    # interpreter lock held, or read the FIFO, would never return.
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    result = run_child(FIFO_WITH_A_WRITER, fifo, long_files["wav"], timeout=60)
    refused = f"wispen: not a regular file: {fifo}"
    assert result["results"] == [refused] * 4 + ["None"]
    assert result["writer_done"]


@pytest.mark.parametrize("path", ["/dev/null", "/dev/zero", "directory"])
def test_devices_and_directories_are_not_read(tmp_path, path):
    if path == "directory":
        path = str(tmp_path)
    refused = f"^wispen: not a regular file: {path}$"
    for call in (lambda: _audio.load(path), lambda: _audio.load(path, sr=16000), lambda: _audio.info(path)):
        with pytest.raises(RuntimeError, match=refused):
            call()
    assert _audio.load_wav_planar(path, 0.0, -1.0) is None
