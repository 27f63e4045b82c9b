"""_nvrun's inverse constant-Q transforms on the stand-in CUDA driver.

In this process (the real NVRTC; nothing here executes a kernel): the refusals before any device
work, as a table of calls with their texts, and that a refused call enqueues nothing. The numbers
(against numpy models, _jaxbridge and scipy) are checked with the kernels executing, in a process
of its own with the stand-in NVRTC: nvrun_icqt_cases.py."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, standin


def test_icqt_cases_with_the_kernels_executing(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_icqt_cases.py", tmp_path)


def _oct(G=0, n_d=32, row_lo=0, rows=2, table=None):
    return (G, n_d, row_lo, rows, np.ones((rows, n_d // 2 + 1)) if table is None else table)


C3 = np.ones((1, 3, 4), np.complex128)

# (call, exception, text): the binding's half refusal, the staged shape text, and the octave
# checks that keep the synthesis inside its tables (a repeated shift would share one key).
DIRECT_REFUSALS = [
    (lambda: _nvrun.icqt_direct_resident(0, 0, 1, 3, 4, 8, 40, [], "k", 0), ValueError,
     "icqt: half estimates compute in f32 - upcast the tensors"),
    (lambda: _nvrun.icqt_direct_staged(np.ones((3, 4), complex), 40, 3, 4, 8, [], "k"),
     ValueError, "icqt: expected C (batch, n_bins, frames)"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 2, 4, 8, [], "k"), ValueError,
     "icqt: expected C (batch, n_bins, frames)"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 5, 8, [], "k"), ValueError,
     "icqt: expected C (batch, n_bins, frames)"),
    (lambda: _nvrun.icqt_direct_staged(C3.astype(np.complex64).real.astype(np.float16), 40, 3, 4,
                                       8, [], "k"), TypeError,
     "float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 0, [], "k"), ValueError,
     "icqt: hop must be at least 1"),
    (lambda: _nvrun.icqt_direct_staged(C3, -1, 3, 4, 8, [], "k"), ValueError,
     "icqt: length must not be negative"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(row_lo=2)], "k"), ValueError,
     "icqt: octave 0: rows [row_lo, row_lo + rows) must lie inside n_bins = 3"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(table=np.ones(33))], "k"),
     ValueError, "icqt: octave 0: dual table must hold rows * (n_d/2+1) = 34 values, got 33"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(table=np.ones((2, 16)))], "k"),
     ValueError, "icqt: octave 0: dual table must be at least rows x (n_d/2+1) = 2 x 17"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(), _oct(n_d=16)], "k"), ValueError,
     "icqt: octave 1: shift 0 repeats an earlier octave's"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(G=31)], "k"), ValueError,
     "icqt: octave 0: shift must be in [0, 30]"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(G=27, n_d=32)], "k"), ValueError,
     "icqt: octave 0: n_d * 2^shift exceeds int32"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [_oct(rows=0, table=np.ones(0))], "k"),
     ValueError, "icqt: octave 0: rows and n_d must be at least 1"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [(0, 32, 0, 2)], "k"), IndexError,
     "icqt: octave 0 must hold (shift, n_d, row_lo, rows, table)"),
    (lambda: _nvrun.icqt_direct_staged(C3, 40, 3, 4, 8, [(0, 32.5, 0, 2, np.ones(34))], "k"),
     RuntimeError, ""),
    # Compared as 64-bit counts: 2^32 + 1 rows are not one row to the grid.
    (lambda: _nvrun.icqt_direct_resident(0, 0, 2 ** 32 + 1, 3, 4, 8, 40, [_oct()], "k", 2),
     RuntimeError, "wispen_icqtdual: batch exceeds grid.y limit"),
    (lambda: _nvrun.icqt_direct_resident(0, 0, 65536, 3, 4, 8, 40, [_oct()], "k", 1),
     RuntimeError, "wispen_icqtdual: batch exceeds grid.y limit"),
]


@pytest.mark.parametrize("case", range(len(DIRECT_REFUSALS)))
def test_direct_refusals_enqueue_nothing(case):
    call, exc, text = DIRECT_REFUSALS[case]
    lib = standin()
    _nvrun.icqt_direct_staged(C3, 0, 3, 4, 8, [], "warm")  # device 0 selected
    lib.cuda_standin_clear_log()
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text), str(info.value)
    for symbol in (b"cuMemsetD8Async", b"cuLaunchKernel", b"cuMemcpyHtoD_v2"):
        assert lib.cuda_standin_calls(symbol) == 0, symbol


def _cg_plan():
    import scipy.signal as ss
    taps = ss.firwin(65, 0.5)
    return [(0, 4, 16, 0, np.ones((2, 9)), np.zeros((2, 9)))], taps


def _cg_staged(C, y0, n_iter=2, n_bins=2, frames=11):
    octaves, taps = _cg_plan()
    return _nvrun.icqt_cg_staged(C, y0, 1, octaves, taps, "cg-refusal", n_bins, frames, n_iter)


CG_C = np.ones((1, 2, 11), np.complex128)
CG_Y = np.zeros((1, 40))
CG_TEXT = "icqt: expected C (batch, n_bins, frames) and y0 (batch, samples)"

# (call, exception, text): the half refusal and the staged shape texts, before any device work.
CG_REFUSALS = [
    (lambda: _nvrun.icqt_cg_resident(0, 0, 1, 40, 1, _cg_plan()[0], _cg_plan()[1], "k", 2, 11, 2,
                                     0), ValueError,
     "icqt: half solves compute in f32 - upcast the tensors"),
    (lambda: _cg_staged(CG_C[0], CG_Y), ValueError, CG_TEXT),
    (lambda: _cg_staged(CG_C, CG_Y[0]), ValueError, CG_TEXT),
    (lambda: _cg_staged(CG_C, np.zeros((2, 40))), ValueError, CG_TEXT),
    (lambda: _cg_staged(CG_C, CG_Y, n_bins=3), ValueError, CG_TEXT),
    (lambda: _cg_staged(CG_C, CG_Y, frames=10), ValueError, CG_TEXT),
    (lambda: _cg_staged(CG_C.real.astype(np.float16), CG_Y), TypeError,
     "float16 input is not supported here; cast to float32"),
    (lambda: _cg_staged(CG_C, CG_Y, n_bins=3, frames=2), ValueError, CG_TEXT),
]


@pytest.mark.parametrize("case", range(len(CG_REFUSALS)))
def test_cg_refusals_enqueue_nothing(case):
    call, exc, text = CG_REFUSALS[case]
    lib = standin()
    _nvrun.icqt_direct_staged(C3, 0, 3, 4, 8, [], "warm")  # device 0 selected
    lib.cuda_standin_clear_log()
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text), str(info.value)
    for symbol in (b"cuMemsetD8Async", b"cuLaunchKernel", b"cuStreamCreate"):
        assert lib.cuda_standin_calls(symbol) == 0, symbol
