"""Run by test_nvrun_autotune_cqt.py in a process of its own (_nvrun keeps the NVRTC it loads
first, and these cases need the stand-in NVRTC, whose images the stand-in driver runs on the CPU).

cqt_autotune_gpu over the real resident CQT core, every kernel compiled by the real NVRTC, on a
three-octave plan of 64 samples with one timed iteration unless a case says otherwise: the result
form, nothing stored, the protocol from the call log (warm-up and wait per candidate, the timed
runs, the flushes, the default stream), the winner under scripted event times, skipped failing
candidates, the plan and taps tables shared with cqt_resident per precision, and a result stored
as a shape hint steering the next resident call."""
import ctypes
import itertools
import os
import pathlib

import numpy as np
import pytest

from nvrun_device_rows import launch_records
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_autotune_cqt.py"

NEVER = float(np.float32(1e30))  # the start value of the best time, widened to double
FLUSH_BYTES = 8192               # the L2 size device 0 reports here, set before any tuning
L2_CACHE_SIZE = 38

LENGTH = 64
N_LEVELS = 3
FRAMES = 9
# (level, hop, n_fft, rows): each octave frames its level (64, 32, 16 samples) into 9 frames.
OCTAVES = [(0, 8, 32, 2), (1, 4, 16, 2), (2, 2, 8, 2)]
N_BINS = sum(o[3] for o in OCTAVES)
_keys = itertools.count()


_launches = launch_records


def _log(lib):
    return [lib.cuda_standin_log_line(i).decode() for i in range(lib.cuda_standin_log_size())]


@pytest.fixture(scope="module")
def lib():
    lib = standin()
    lib.cuda_standin_script_elapsed_ms.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
    lib.cuda_standin_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.cuda_standin_log_line.argtypes = [ctypes.c_size_t]
    lib.cuda_standin_log_line.restype = ctypes.c_char_p
    lib.cuda_standin_log_size.restype = ctypes.c_size_t
    lib.cuda_standin_set_attribute(0, L2_CACHE_SIZE, FLUSH_BYTES)  # before the flush buffer exists
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current
    return lib


def device_block(lib, nbytes, data=None):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(nbytes)) == 0
    if data is not None:
        assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr.value),
                                   data.ctypes.data_as(ctypes.c_void_p),
                                   ctypes.c_size_t(data.nbytes)) == 0
    return ptr.value


@pytest.fixture(scope="module")
def signal(lib):
    """One row of 64 random samples, as float64 (for prec 2) and float32 (for the others)."""
    x = np.random.default_rng(36).uniform(-1, 1, LENGTH)
    blocks = {8: device_block(lib, x.nbytes, x), 4: device_block(lib, x.nbytes, x.astype(np.float32))}
    yield blocks
    for p in blocks.values():
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


@pytest.fixture(scope="module")
def out_block(lib):
    """Room for the largest resident output of the plan (complex128)."""
    p = device_block(lib, N_BINS * FRAMES * 16)
    yield p
    assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


def taps():
    """A 65-tap half-band low-pass: the centre 0.5, odd taps of a windowed sinc, even taps 0."""
    t = np.arange(65) - 32
    h = np.where(t % 2 != 0, np.sinc(t / 2.0) / 2.0 * np.hamming(65), 0.0)
    h[32] = 0.5
    return h


def octaves():
    """The octave items of OCTAVES with random kernel banks; rows fill the bins in order."""
    rng = np.random.default_rng(7)
    items, row = [], 0
    for level, hop, n_fft, rows in OCTAVES:
        cols = n_fft // 2 + 1
        items.append((level, hop, n_fft, row, rng.standard_normal((rows, cols)),
                      rng.standard_normal((rows, cols))))
        row += rows
    return items


def new_key():
    return f"cqt-tune-{next(_keys)}"


def tune(signal, prec=1, key="cqt-tune", output="complex", iters=1, warmup=1):
    return _nvrun.cqt_autotune_gpu(signal[8 if prec == 2 else 4], 1, LENGTH, N_LEVELS, octaves(),
                                   taps(), key, N_BINS, FRAMES, output, 1e-10, prec, iters=iters,
                                   warmup=warmup)


def resident(signal, out, prec, key, output="complex"):
    _nvrun.cqt_resident(signal[8 if prec == 2 else 4], out, 1, LENGTH, N_LEVELS, octaves(), taps(),
                        key, N_BINS, FRAMES, output, 1e-10, prec)


def script(lib, values):
    arr = (ctypes.c_float * max(len(values), 1))(*values)
    lib.cuda_standin_script_elapsed_ms(arr, len(values))


@pytest.mark.parametrize("prec", [2, 1])
def test_result_form_nothing_stored_and_a_second_call_compiles_nothing(lib, signal, prec):
    epoch = _nvrun.shape_epoch()
    key = new_key()
    lib.cuda_standin_clear_log()
    result = tune(signal, prec, key)
    assert list(result) == ["core", "ms", "octaves"]
    assert type(result["core"]) is int and type(result["ms"]) is float
    assert result["core"] in (0, 1) and 0.0 < result["ms"] < NEVER
    assert result["octaves"] == [(n_fft, hop) for _, hop, n_fft, _ in OCTAVES]
    assert all(type(v) is int for pair in result["octaves"] for v in pair)
    assert _nvrun.shape_epoch() == epoch  # no hint stored or cleared
    launches = _launches(lib)
    assert launches and all(rec.stream is None for rec in launches)  # the default stream only
    # Core 1 forces the framed STFT and the separate reduction.
    assert any(rec.kernel == b"wispen_cqtred" for rec in launches)
    lib.cuda_standin_clear_log()
    tune(signal, prec, key)
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0  # every kernel cached
    assert lib.cuda_standin_calls(b"cuMemcpyHtoD_v2") == 0   # plan and taps tables cached
    assert _nvrun.shape_epoch() == epoch


# (iters, warmup, first timing of each candidate, iterations of its measured run): the measured
# run is sized to about 25 ms of work, at most iters and at least one iteration.
PROTOCOL = [
    (1, 1, 2.0, 1),
    (4, 2, 10.0, 2),   # trunc(25 / 10)
    (4, 0, 1.0, 4),    # 25 capped by iters; warm-up 0 still times one iteration
    (0, 1, 40.0, 1),   # at least one
]


@pytest.mark.parametrize("iters, warmup, t1, measured", PROTOCOL)
def test_protocol_per_candidate_from_the_call_log(lib, signal, iters, warmup, t1, measured):
    tune(signal)  # compiled and tables uploaded before counting
    timed = max(warmup, 1)
    per_candidate = [t1] * timed + [100.0] * measured
    script(lib, per_candidate * 2)
    lib.cuda_standin_clear_log()
    try:
        result = tune(signal, iters=iters, warmup=warmup)
    finally:
        script(lib, [])
    assert (result["core"], result["ms"]) == (0, t1)  # equal times: the earlier candidate
    runs = 1 + timed + measured  # the warm-up run, then the timed iterations
    assert lib.cuda_standin_calls(b"cuEventElapsedTime") == 2 * (timed + measured)
    # After each warm-up and after each timing loop.
    assert lib.cuda_standin_calls(b"cuStreamSynchronize") == 2 * 3
    # Every run decimates twice, whichever route its octaves take.
    hbdec = [rec for rec in _launches(lib) if rec.kernel == b"wispen_hbdec"]
    assert len(hbdec) == 2 * runs * (N_LEVELS - 1)
    flushes, records = 0, 0
    for line in _log(lib):
        if line.startswith("cuMemsetD8Async"):
            assert line.endswith("stream=0"), line
            flushes += f"+{FLUSH_BYTES} 0 " in line
        if line.startswith("cuEventRecord"):
            records += 1
            assert line == "cuEventRecord 0", line
    assert flushes == 2 * (timed + 100 + measured)
    assert records == 2 * 2 * (timed + measured)
    assert lib.cuda_standin_calls(b"cuStreamCreate") == 0


# (elapsed times per timed iteration, iters 1 and warmup 1: candidate 0's two, then candidate
# 1's; the winning core and its time).
WINNERS = [
    ([2.0, 2.0, 2.0, 2.0], 0, 2.0),   # a tie keeps the automatic candidate
    ([2.0, 2.0, 0.5, 3.0], 1, 0.5),   # strictly faster in either run wins
    ([5.0, 1.5, 2.0, 2.0], 0, 1.5),   # the smaller of the candidate's two runs counts
    ([2.0, 2.0, 2.0, 1.99], 1, 1.99),
]


@pytest.mark.parametrize("times, core, ms", WINNERS)
def test_strictly_faster_wins_and_ties_keep_the_earlier(lib, signal, times, core, ms):
    tune(signal)
    script(lib, times)
    try:
        result = tune(signal)
    finally:
        script(lib, [])
    assert (result["core"], result["ms"]) == (core, float(np.float32(ms)))


# (launches that succeed first, launches that fail then (-1: all later ones), winner, ms).
FAILURES = [
    (0, 1, 1, 0.5),    # candidate 0's warm-up fails: skipped, core 1 wins with its own times
    (0, -1, 0, NEVER),  # every candidate fails: core 0 and 1e30
]


@pytest.mark.parametrize("skip, times, core, ms", FAILURES)
def test_failing_candidates_are_skipped(lib, signal, skip, times, core, ms):
    tune(signal)
    epoch = _nvrun.shape_epoch()
    lib.cuda_standin_fail(b"cuLaunchKernel", 1, skip, times)
    script(lib, [0.5, 0.5])
    try:
        result = tune(signal)
    finally:
        script(lib, [])
        lib.cuda_standin_clear_failures()
    assert (result["core"], result["ms"]) == (core, ms)
    assert result["octaves"] == [(n_fft, hop) for _, hop, n_fft, _ in OCTAVES]
    assert _nvrun.shape_epoch() == epoch


# (tuner prec, the cqt_resident prec that runs the same kernels, output kind): prec 2 tunes the
# double kernels, every other code the float kernels with full-precision storage (for prec 0,
# whose resident call stores half, those of prec 1). A kind of its own per case keeps the
# reduction kernel uncompiled until the tuner runs.
PRECISIONS = [(2, 2, "magnitude"), (1, 1, "power"), (3, 3, "db"), (0, 1, "unknown kinds")]


@pytest.mark.parametrize("prec, runs_as, output", PRECISIONS)
def test_tables_and_kernels_are_those_of_cqt_resident(lib, signal, out_block, prec, runs_as,
                                                      output):
    key = new_key()
    lib.cuda_standin_clear_log()
    tune(signal, prec, key, output)
    assert lib.cuda_standin_calls(b"cuMemcpyHtoD_v2") > 0  # the first use of the key uploads
    lib.cuda_standin_clear_log()
    resident(signal, out_block, prec, key, output)
    _nvrun_sync(lib)
    assert lib.cuda_standin_calls(b"cuMemcpyHtoD_v2") == 0  # the tuner's plan and taps tables
    if runs_as != prec:
        lib.cuda_standin_clear_log()
        resident(signal, out_block, runs_as, key, output)
        _nvrun_sync(lib)
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0  # the tuned kernels


def _nvrun_sync(lib):
    assert lib.cuStreamSynchronize(None) == 0


def test_a_result_stored_as_a_shape_hint_steers_the_next_resident_call(lib, signal, out_block):
    key = new_key()

    def resident_kernels():
        lib.cuda_standin_clear_log()
        resident(signal, out_block, 1, key)
        _nvrun_sync(lib)
        return [rec.kernel for rec in _launches(lib)]

    try:
        automatic = resident_kernels()
        script(lib, [2.0, 2.0, 0.5, 0.5])  # core 1 wins
        best = tune(signal, 1, key)
        script(lib, [])
        assert best["core"] == 1
        assert resident_kernels() == automatic  # nothing stored by the tuner
        # Looked up per octave with the element width in bits and the output kind.
        for n_fft, hop in best["octaves"]:
            _nvrun.set_shape_hint("cqt", n_fft, hop, False, 32, "complex", 0, 0, 0, 0, 0,
                                  best["core"])
        steered = resident_kernels()
        # Every octave reduces its framed spectra separately.
        assert steered.count(b"wispen_cqtred") == len(OCTAVES)
        assert b"wispen_cqtf" not in steered
    finally:
        script(lib, [])
        _nvrun.shape_hint_clear()
