"""_nvrun's cqt_adjoint_resident and chroma_adjoint_resident: the numeric cases of
nvrun_cqt_adjoint_cases.py in a fresh interpreter with the stand-in NVRTC and fresh kernel
caches; here the refusals of malformed calls and plans (texts, exception types, and that nothing
is launched, filled or copied on the stream)."""
import ctypes

import numpy as np
import pytest
import scipy.signal as ss

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, standin


def test_cqt_adjoint_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_cqt_adjoint_cases.py", tmp_path)


def taps():
    h = ss.firwin(65, 0.5)
    h[0::2] = 0.0
    h[32] = 0.5
    return h


RNG = np.random.default_rng(77)
TAPS = taps()


def octave(level=0, hop=4, n_fft=16, row_lo=0, rows=2):
    nb = n_fft // 2 + 1
    return (level, hop, n_fft, row_lo, RNG.standard_normal((rows, nb)),
            RNG.standard_normal((rows, nb)))


GOOD = [octave(0, row_lo=0), octave(2, row_lo=2)]  # 67 samples: 17, 9 and 5 frames


def cqt(octaves=GOOD, batch=1, length=67, n_levels=3, n_bins=4, frames=5, output="magnitude",
        prec=2, taps_=TAPS):
    return lambda: _nvrun.cqt_adjoint_resident(0, 0, 0, batch, length, n_levels, octaves, taps_,
                                               "cqtadj-refusal", n_bins, frames, output, 1e-10,
                                               prec)


def chroma(octaves=GOOD, batch=1, n_levels=3, classes=(0, 1, 2, 0), n_chroma=3, frames=5,
           prec=2):
    return lambda: _nvrun.chroma_adjoint_resident(0, 0, 0, batch, 67, n_levels, octaves, TAPS,
                                                  np.asarray(classes), "cqtadj-refusal", 4,
                                                  n_chroma, frames, prec)


HALF = "adjoint: half gradients compute in f32; upcast the tensors"
CLASSES = "chroma: classes must hold one class in [0, n_chroma) per bin"

# (call, exception type, start of the message)
ERRORS = [
    (cqt(prec=0, octaves=[5]), ValueError, HALF),
    (chroma(prec=0, classes=("x",)), ValueError, HALF),
    (cqt(octaves=tuple(GOOD)), TypeError, "cqt_adjoint_resident(): incompatible function"),
    (cqt(octaves=[octave()[:4] + (np.ones(9), np.ones(9))]), IndexError, "invalid axis"),
    (cqt(n_levels=0), ValueError, "cqt: n_levels must be at least 1"),
    (cqt(n_levels=-3, prec=3), ValueError, "cqt: n_levels must be at least 1"),
    (cqt(batch=-1), ValueError, "cqt: batch must be non-negative"),
    (cqt(length=-1), ValueError, "cqt: length must be non-negative"),
    (cqt(frames=-1), ValueError, "cqt: frames must be non-negative"),
    (cqt(n_levels=2), ValueError, "cqt: octave 1: level outside [0, n_levels)"),
    (cqt(n_bins=3, output="complex"), ValueError,
     "cqt: octave 1: rows row_lo .. row_lo + rows - 1 exceed n_bins"),
    (cqt(frames=6, prec=1), ValueError, "cqt: octave 1: has fewer frames than frames"),
    (cqt(batch=65536), RuntimeError, "wispen_hbdec: batch exceeds grid.y limit"),
    (cqt(batch=65536, output="complex"), RuntimeError,
     "wispen_cqtgc: batch exceeds grid.y limit"),
    (chroma(n_chroma=0), ValueError, "chroma: n_chroma must be at least 1"),
    (chroma(classes=(0, 1, 2)), ValueError, CLASSES),
    (chroma(classes=(0, 1, 3, 0)), ValueError, CLASSES),
    (chroma(classes=(0, -1, 2, 0), prec=1), ValueError, CLASSES),
    (chroma(classes=("a", 1, 2, 0)), ValueError, "invalid literal"),
    (chroma(n_levels=2), ValueError, "cqt: octave 1: level outside [0, n_levels)"),
    (chroma(frames=6), ValueError, "cqt: octave 1: has fewer frames than frames"),
    (chroma(batch=65536), RuntimeError, "wispen_hbdec: batch exceeds grid.y limit"),
]


@pytest.mark.parametrize("make, kind, message", ERRORS)
def test_malformed_calls_are_refused_and_enqueue_nothing(make, kind, message):
    assert_refused_enqueuing_nothing(make, kind, message)


def test_empty_calls_enqueue_nothing_and_calls_without_coefficients_clear_gx():
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    cqt(batch=0)()
    cqt(batch=0, prec=3, output="complex")()
    cqt(length=0, octaves=[], frames=0)()
    chroma(batch=0)()
    for call in (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemcpy2DAsync_v2"):
        assert lib.cuda_standin_calls(call) == 0, call
    # No frames or no octave: nothing depends on the signal, gx is cleared and nothing launched.
    gx = np.full((2, 67), np.nan)
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(gx.nbytes)) == 0
    try:
        for run in [
            lambda p: _nvrun.cqt_adjoint_resident(0, 0, p, 2, 67, 3, GOOD, TAPS, "cqtadj-refusal",
                                                  4, 0, "db", 1e-10, 2),
            lambda p: _nvrun.cqt_adjoint_resident(0, 0, p, 2, 67, 3, [], TAPS, "cqtadj-refusal",
                                                  4, 5, "complex", 1e-10, 2),
            lambda p: _nvrun.chroma_adjoint_resident(0, 0, p, 2, 67, 3, GOOD, TAPS,
                                                     np.array([0, 1, 2, 0]), "cqtadj-refusal", 4,
                                                     3, 0, 2),
        ]:
            assert lib.cuMemcpyHtoD_v2(ptr, gx.ctypes.data_as(ctypes.c_void_p),
                                       ctypes.c_size_t(gx.nbytes)) == 0
            run(ptr.value)
            out = np.empty_like(gx)
            assert lib.cuCtxSynchronize() == 0
            assert lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ptr,
                                       ctypes.c_size_t(out.nbytes)) == 0
            assert np.all(out == 0)
        assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    finally:
        assert lib.cuMemFree_v2(ptr) == 0
