"""Run by test_nvrun_autotune.py in a process of its own (_nvrun keeps the NVRTC it loads first,
and these cases need the stand-in NVRTC, whose images the stand-in driver runs on the CPU).

The autotuning functions over the real resident drivers, every candidate kernel compiled by the
real NVRTC, on tiny shapes with one timed iteration: the result forms, nothing stored, all work
on the default stream, a second identical call compiling nothing; with scripted event times the
tie rule and a faster later candidate; with every launch failing the all-zero hint and 1e30."""
import ctypes
import os
import pathlib

import numpy as np
import pytest

from nvrun_device_rows import launch_records as _launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_autotune.py"

HINT_KEYS = ["ept", "fpb", "tpf", "core", "var", "ms"]
NEVER = float(np.float32(1e30))  # the start value of the best time, widened to double


@pytest.fixture(scope="module")
def lib():
    lib = standin()
    lib.cuda_standin_script_elapsed_ms.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
    lib.cuda_standin_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current
    return lib


@pytest.fixture(scope="module")
def signal(lib):
    """A device block of 4096 bytes of small random values, read by every tuner."""
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(4096)) == 0
    data = np.random.default_rng(36).uniform(-1, 1, 512).astype(np.float64)
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr.value), data.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(data.nbytes)) == 0
    yield ptr.value
    assert lib.cuMemFree_v2(ctypes.c_uint64(ptr.value)) == 0


def script(lib, values):
    arr = (ctypes.c_float * max(len(values), 1))(*values)
    lib.cuda_standin_script_elapsed_ms(arr, len(values))


def mel_bank(n_fft, n_mels=3):
    """Overlapping two-bin bands over the n_fft/2 + 1 bins."""
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        fb[m, m:m + 2] = (1.0, 0.5)
    return fb


# The precision each mel shape is tuned at: the power-of-two one in the paired-half kernels, the
# mixed-radix one in float.
MEL_PREC = {8: 3, 12: 1}


def mel_tune(p, n_fft, prec=None):
    """The mel tuner on one row of 64 samples, hop 8, centred, power spectrum, 3 bands."""
    prec = MEL_PREC[n_fft] if prec is None else prec
    return _nvrun.mel_autotune_gpu(p, 1, 64, mel_bank(n_fft), n_fft, 8, True, 2.0, "power", 0.0,
                                   "hann", prec, iters=1, warmup=1)


# The mel tuner's candidates in order (ept, fpb, tpf, core, var): for a power-of-two n_fft up to
# 512, automatic, ept 8 and 16 with 1, 2, 4 and 8 frames per block, variants 240 and 48; for any
# other n_fft the framed list.
MEL_CANDIDATES = {
    8: [(0, 0, 0, 0, 0)] + [(e, f, 0, 0, 0) for e in (8, 16) for f in (1, 2, 4, 8)] +
        [(0, 0, 0, 0, 240), (0, 0, 0, 0, 48)],
    12: [(0, 0, 0, 0, 0), (0, 0, 64, 0, 0), (0, 0, 128, 0, 0), (0, 0, 256, 0, 0), (0, 0, 0, 0, 4)],
}

# (name, call on the signal address, result form): every tuner in the float instance on a tiny
# shape (istft: 4 frames of 9 bins, batch stride 36; mel: see MEL_PREC), iters 1 and warmup 1.
TUNERS = [
    ("fft", lambda p: _nvrun.fft_autotune_gpu(p, 2, 4, 1, iters=1, warmup=1), "fft"),
    ("rfft", lambda p: _nvrun.rfft_autotune_gpu(p, 2, 4, 1, iters=1, warmup=1), "fft"),
    ("stft", lambda p: _nvrun.stft_autotune_gpu(p, 1, 64, 16, 8, True, "complex", 0.0, "hann", 1,
                                                iters=1, warmup=1), "hint"),
    ("istft", lambda p: _nvrun.istft_autotune_gpu(p, 1, 9, 4, 36, 1, 9, 16, 8, True, "hann", 1,
                                                  iters=1, warmup=1), "hint"),
    ("mel", lambda p: mel_tune(p, 8), "hint"),
    ("mel_mixed", lambda p: mel_tune(p, 12), "hint"),
]


def check_hint(d):
    assert list(d) == HINT_KEYS
    assert all(type(d[k]) is int for k in HINT_KEYS[:5]) and type(d["ms"]) is float
    assert 0.0 < d["ms"] < NEVER


@pytest.mark.parametrize("name, call, form", TUNERS, ids=[t[0] for t in TUNERS])
def test_tuners_run_the_drivers_store_nothing_and_compile_once(lib, signal, name, call, form):
    epoch = _nvrun.shape_epoch()
    lib.cuda_standin_clear_log()
    result = call(signal)
    if form == "fft":
        assert list(result) == ["forward", "inverse"]
        for d in result.values():
            check_hint(d)
    else:
        check_hint(result)
    assert _nvrun.shape_epoch() == epoch  # no hint stored or cleared
    launches = _launches(lib)
    assert launches and all(rec.stream is None for rec in launches)  # the default stream only
    # Candidates reach the driver as explicit hints: more than one launch configuration ran.
    assert len({(rec.kernel, tuple(rec.grid), tuple(rec.block)) for rec in launches}) > 1
    lib.cuda_standin_clear_log()
    call(signal)
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0  # every kernel cached
    assert _nvrun.shape_epoch() == epoch


def test_ties_keep_the_automatic_candidate_and_a_faster_later_one_wins(lib, signal):
    _nvrun.fft_autotune_gpu(signal, 2, 4, 1, iters=1, warmup=1)  # compiled before scripting
    try:
        script(lib, [1.5] * 4000)
        result = _nvrun.fft_autotune_gpu(signal, 2, 4, 1, iters=1, warmup=1)
        for d in result.values():
            assert d == {"ept": 0, "fpb": 0, "tpf": 0, "core": 0, "var": 0, "ms": 1.5}
        # The automatic candidate's two timings (warm-up and measured run) report 2 ms, every
        # later one 0.5 ms: the first candidate that runs after it wins the forward pass.
        script(lib, [2.0, 2.0] + [0.5] * 4000)
        forward = _nvrun.fft_autotune_gpu(signal, 2, 4, 1, iters=1, warmup=1)["forward"]
        assert forward["ms"] == 0.5
        assert (forward["ept"], forward["fpb"], forward["tpf"], forward["core"],
                forward["var"]) != (0, 0, 0, 0, 0)
    finally:
        script(lib, [])


def test_every_candidate_failing_gives_the_all_zero_hint_and_1e30(lib, signal):
    _nvrun.stft_autotune_gpu(signal, 1, 64, 16, 8, True, "complex", 0.0, "hann", 1, iters=1,
                             warmup=1)
    epoch = _nvrun.shape_epoch()
    lib.cuda_standin_fail(b"cuLaunchKernel", 1, 0, -1)
    try:
        for result in (
                _nvrun.stft_autotune_gpu(signal, 1, 64, 16, 8, True, "complex", 0.0, "hann", 1,
                                         iters=1, warmup=1),
                _nvrun.fft_autotune_gpu(signal, 2, 4, 1, iters=1, warmup=1)["inverse"],
                mel_tune(signal, 8)):
            assert result == {"ept": 0, "fpb": 0, "tpf": 0, "core": 0, "var": 0, "ms": NEVER}
    finally:
        lib.cuda_standin_clear_failures()
    assert _nvrun.shape_epoch() == epoch


def test_a_result_stored_as_a_shape_hint_changes_the_next_resident_launch(lib, signal):
    out = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(out), ctypes.c_size_t(4096)) == 0
    args = (signal, out.value, 1, 64, 16, 8, True, "complex", 0.0, "hann", 1)

    def resident_launch():
        lib.cuda_standin_clear_log()
        _nvrun.stft_resident(*args)
        (rec,) = _launches(lib)
        return rec.kernel, tuple(rec.grid), tuple(rec.block), rec.shared_bytes

    try:
        automatic = resident_launch()
        # The automatic candidate's timings report 2 ms, the others 0.5 ms: the first other
        # candidate that runs wins.
        script(lib, [2.0, 2.0] + [0.5] * 4000)
        best = _nvrun.stft_autotune_gpu(signal, 1, 64, 16, 8, True, "complex", 0.0, "hann", 1,
                                        iters=1, warmup=1)
        script(lib, [])
        assert best["ms"] == 0.5 and (best["ept"], best["fpb"]) != (0, 0)
        assert resident_launch() == automatic  # nothing stored by the tuner
        _nvrun.set_shape_hint("stft", 16, 8, True, 32, "complex", 0, 0, best["ept"], best["fpb"],
                              best["tpf"], best["core"], best["var"])
        assert resident_launch() != automatic
    finally:
        script(lib, [])
        _nvrun.shape_hint_clear()
        assert lib.cuMemFree_v2(ctypes.c_uint64(out.value)) == 0


def hint_of(d):
    return (d["ept"], d["fpb"], d["tpf"], d["core"], d["var"])


# (n_fft, index of the only fast candidate or None for all equal, index whose warm-up launch
# fails or None, winner index): one launch per run of the fused kernel, so candidate i's warm-up
# is launch 3 * i; a skipped candidate takes no scripted times, so its fast pair goes to the next.
MEL_WINNERS = ([(8, i, None, i) for i in range(11)] + [(12, i, None, i) for i in range(5)] +
               [(8, None, None, 0), (12, 2, 2, 3)])


@pytest.mark.parametrize("n_fft, fast, failing, winner", MEL_WINNERS)
def test_mel_candidates_in_order_strictly_faster_wins_and_failures_are_skipped(
        lib, signal, n_fft, fast, failing, winner):
    candidates = MEL_CANDIDATES[n_fft]
    times = [2.0] * (2 * len(candidates))
    if fast is not None:
        times[2 * fast:2 * fast + 2] = [0.5, 0.5]
    if failing is not None:
        lib.cuda_standin_fail(b"cuLaunchKernel", 1, 3 * failing, 1)
    try:
        script(lib, times)
        lib.cuda_standin_clear_log()
        result = mel_tune(signal, n_fft)
        runs = len(candidates) - (failing is not None)
        assert lib.cuda_standin_calls(b"cuEventElapsedTime") == 2 * runs
    finally:
        script(lib, [])
        lib.cuda_standin_clear_failures()
    assert hint_of(result) == candidates[winner]
    assert result["ms"] == (2.0 if fast is None else 0.5)


# (prec, n_fft): the half and pair flags the binding picks (tuned above, but for prec 0). The
# double instance for prec 2 shows in test_nvrun_autotune.py, where a frame only float fits
# gives nothing to tune.
MEL_PRECISIONS = [(3, 8), (1, 12), (0, 12)]


@pytest.mark.parametrize("prec, n_fft", MEL_PRECISIONS)
def test_mel_tuner_times_the_kernels_mel_resident_runs_at_its_precision(lib, signal, prec, n_fft):
    out = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(out), ctypes.c_size_t(4096)) == 0
    try:
        check_hint(mel_tune(signal, n_fft, prec))
        lib.cuda_standin_clear_log()
        _nvrun.mel_resident(signal, out.value, 1, 64, mel_bank(n_fft), n_fft, 8, True, 2.0, "power",
                            0.0, "hann", prec)
        assert lib.cuda_standin_launch_count() == 1
        # The automatic candidate was this precision's kernel: nothing left to compile.
        assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    finally:
        assert lib.cuMemFree_v2(ctypes.c_uint64(out.value)) == 0


def test_a_mel_result_stored_as_a_shape_hint_changes_the_next_resident_launch(lib, signal):
    out = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(out), ctypes.c_size_t(4096)) == 0

    def resident_launch():
        lib.cuda_standin_clear_log()
        _nvrun.mel_resident(signal, out.value, 1, 64, mel_bank(8), 8, 8, True, 2.0, "power", 0.0,
                            "hann", 3)
        (rec,) = _launches(lib)
        return rec.kernel, tuple(rec.grid), tuple(rec.block), rec.shared_bytes

    try:
        automatic = resident_launch()
        script(lib, [2.0, 2.0] + [0.5] * 40)  # the first candidate after the automatic one wins
        best = mel_tune(signal, 8)
        script(lib, [])
        assert hint_of(best) == MEL_CANDIDATES[8][1]
        assert resident_launch() == automatic  # nothing stored by the tuner
        # Looked up with the paired-half width, 8 bits, and the band count.
        _nvrun.set_shape_hint("mel", 8, 8, True, 8, "power", 3, 0, *hint_of(best))
        assert resident_launch() != automatic
    finally:
        script(lib, [])
        _nvrun.shape_hint_clear()
        assert lib.cuMemFree_v2(ctypes.c_uint64(out.value)) == 0
