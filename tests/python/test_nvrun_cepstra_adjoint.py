"""_nvrun's cepstra_adjoint_resident: the numeric, tie and launch cases of
nvrun_cepstra_adjoint_cases.py in a fresh interpreter with the stand-in NVRTC and fresh kernel
caches; here the refusals of malformed calls (texts and order, nothing launched or filled)."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, standin


def test_cepstra_adjoint_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_cepstra_adjoint_cases.py", tmp_path)


def triangles(n_mels, bins):
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    return np.array([np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
                     for lo, mid, hi in zip(edges, edges[1:], edges[2:])])


FB = triangles(4, 9)
THREE_BANDS = np.vstack([FB, np.eye(9)[[4]]])  # bin 4 in bands 1, 2 and 4


def call(batch=1, length=16, fb=FB, n_fft=16, hop=4, center=True, n_out=3, lifter=0.0,
         top_db=10.0, eps=1e-10, window="hann", prec=2):
    return lambda: _nvrun.cepstra_adjoint_resident(0, 0, 0, batch, length, fb, n_fft, hop, center,
                                                   n_out, lifter, top_db, eps, window, prec)


# (call, exception type, message): in the order the driver checks, each call malformed in the
# first place it is checked and well-formed before.
ERRORS = [
    (call(prec=0, fb="not a bank", hop=0), ValueError,
     "adjoint: half gradients compute in f32; upcast the tensors"),
    (call(fb=np.ones(9)), IndexError, "invalid axis"),
    (call(hop=0), ValueError, "mel: hop must be at least 1"),
    (call(hop=-3, prec=1), ValueError, "mel: hop must be at least 1"),
    (call(length=8), ValueError, "mel: signal length must exceed pad for reflect padding"),
    (call(center=False, length=12), ValueError, "mel: signal too short for n_fft"),
    (call(length=2**31), ValueError, "mel: signal too long"),
    (call(fb=np.ones((4, 8))), ValueError, "mel: filterbank bins != n_fft/2+1"),
    (call(n_out=0), ValueError, "cepstra: n_out must be at least 1"),
    (call(eps=float("nan"), prec=3), ValueError, "cepstra: eps must be finite"),
    (call(batch=-1), ValueError, "cepstra_adjoint: batch must be non-negative"),
    (call(batch=65536), RuntimeError, "wispen_cepadj: batch exceeds grid.y limit"),
    (call(window=np.ones(15)), ValueError,
     "window array must have win_length (16) samples, got 15"),
    (call(fb=THREE_BANDS), ValueError, "mel_adjoint: filterbank has a bin in three or more bands"),
    (lambda: _nvrun.cepstra_adjoint_resident(0, 0, 0, 1, 16, FB, 16, 4.0, True, 3, 0.0, 10.0,
                                             1e-10, "hann", 2),
     TypeError, "cepstra_adjoint_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("make, kind, message", ERRORS)
def test_malformed_calls_are_refused_in_order_and_launch_nothing(make, kind, message):
    assert_refused_enqueuing_nothing(make, kind, message)


def test_an_empty_batch_enqueues_nothing():
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    call(batch=0)()
    call(batch=0, prec=3, top_db=-1.0)()
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 0
