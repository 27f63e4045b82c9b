"""_nvrun's stft_adjoint_resident and stft_adjoint_mode_resident: the numeric, route, layout and
launch cases of nvrun_stft_adjoint_cases.py in a fresh interpreter with the stand-in NVRTC and
fresh kernel caches; here the refusals of malformed calls (texts and order, nothing launched)."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, standin


def test_stft_adjoint_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_stft_adjoint_cases.py", tmp_path)


def plain(batch=1, bins=9, frames=5, n_fft=16, hop=4, center=True, length=16, prec=2,
          window="hann"):
    return lambda: _nvrun.stft_adjoint_resident(0, 0, batch, bins, frames, bins * frames, frames,
                                                1, n_fft, hop, center, length, window, prec)


def mode(output="power", eps=1e-10, prec=2, bins=9, length=16):
    return lambda: _nvrun.stft_adjoint_mode_resident(0, 0, 0, 1, bins, 5, 45, 5, 1, 16, 4, True,
                                                     length, output, eps, "hann", prec)


# (call, exception type, message): in the order the driver checks, each call malformed in the
# first place it is checked and well-formed before.
ERRORS = [
    (plain(prec=0, bins=8), ValueError,
     "adjoint: half gradients compute in f32; upcast the tensors"),
    (mode(prec=0, output="complex"), ValueError,
     "adjoint: half gradients compute in f32; upcast the tensors"),
    (plain(bins=8), ValueError, "stft_adjoint: bins must be n_fft/2+1"),
    (mode(bins=10), ValueError, "stft_adjoint: bins must be n_fft/2+1"),
    (plain(length=8), ValueError, "stft: signal length must exceed pad for reflect padding"),
    (plain(center=False, length=12), ValueError, "stft: signal too short for n_fft"),
    (plain(hop=0), ValueError, "stft: hop must be at least 1"),
    (plain(length=2**31), ValueError, "stft: signal too long"),
    (plain(batch=-1), ValueError, "stft_adjoint: batch must be non-negative"),
    (plain(frames=6), ValueError,
     "stft_adjoint: frames must be between 1 and the signal's frame count"),
    (plain(frames=0), ValueError,
     "stft_adjoint: frames must be between 1 and the signal's frame count"),
    (mode(output="complex"), ValueError,
     "stft_adjoint: output must be 'magnitude', 'power' or 'db', got 'complex'"),
    (mode(output="Power"), ValueError,
     "stft_adjoint: output must be 'magnitude', 'power' or 'db', got 'Power'"),
    (mode(output="db", eps=float("nan")), ValueError, "stft_adjoint: eps must be finite"),
    (plain(window="nope"), ValueError, "window must be one of"),
    (plain(window=np.ones(15)), ValueError,
     "window array must have win_length (16) samples, got 15"),
    (plain(batch=65536), RuntimeError, "stft_adjoint: batch exceeds grid.y limit"),
    (lambda: _nvrun.stft_adjoint_mode_resident(0, 0, 0, 65536, 9, 5, 45, 5, 1, 16, 4, True, 16,
                                               "magnitude", 1e-10, "hann", 1),
     RuntimeError, "stft_adjoint_mode: batch exceeds grid.y limit"),
    (lambda: _nvrun.stft_adjoint_resident(0, 0, 1, 9, 5, 45, 5, 1, 16, 4.0, True, 16, "hann", 2),
     TypeError, "stft_adjoint_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_malformed_calls_are_refused_in_order_and_launch_nothing(call, kind, message):
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    with pytest.raises(kind) as caught:
        call()
    assert caught.type is kind
    assert str(caught.value).startswith(message), str(caught.value)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 0


def test_an_empty_batch_enqueues_nothing():
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    plain(batch=0)()
    _nvrun.stft_adjoint_mode_resident(0, 0, 0, 0, 9, 5, 45, 5, 1, 16, 4, True, 16, "db", 1e-10,
                                      "hann", 1)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 0
