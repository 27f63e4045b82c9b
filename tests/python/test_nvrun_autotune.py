"""_nvrun's autotuning functions: the driver-backed cases of nvrun_autotune_cases.py in a fresh
interpreter with the stand-in NVRTC and fresh kernel caches; here, in this process, the shapes
with nothing to tune (an empty dict, nothing allocated or launched) and the refusals that come
before the candidate loop, which pass through unchanged."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, standin


def test_autotune_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_autotune_cases.py", tmp_path)


OPT_IN_SHARED = 97  # the device attribute of the opt-in shared memory per block


def mel(n_fft, prec, opt_in=None, **kw):
    """The mel tuner on one row of 8192 samples, hop 256, two empty bands; `opt_in`: the device's
    opt-in shared memory for this call."""
    def call():
        args = dict(x_ptr=0, batch=1, length=8192, fb=np.zeros((2, n_fft // 2 + 1)), n_fft=n_fft,
                    hop=256, center=True, power=2.0, output="power", eps=0.0, window="hann",
                    prec=prec, iters=1, warmup=1)
        args.update(kw)
        if opt_in is None:
            return _nvrun.mel_autotune_gpu(**args)
        lib = standin()
        before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, opt_in)
        try:
            return _nvrun.mel_autotune_gpu(**args)
        finally:
            lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, before)
    return call


# Shapes whose route has no launch configuration to tune: (call, prec).
EMPTY = [
    lambda: _nvrun.fft_autotune_gpu(0, 1, 16384, 2, iters=1, warmup=1),   # four-step (double)
    lambda: _nvrun.fft_autotune_gpu(0, 1, 32768, 1, iters=1, warmup=1),   # four-step (float)
    lambda: _nvrun.fft_autotune_gpu(0, 1, 3, 2, iters=1, warmup=1),       # too short
    lambda: _nvrun.fft_autotune_gpu(0, 1, 3, 1, iters=1, warmup=1),
    lambda: _nvrun.fft_autotune_gpu(0, 1, 2062, 1, iters=1, warmup=1),    # Bluestein
    lambda: _nvrun.rfft_autotune_gpu(0, 1, 69, 2, iters=1, warmup=1),     # no cooperative Rader
    lambda: _nvrun.rfft_autotune_gpu(0, 1, 47, 1, iters=1, warmup=1),     # Bluestein
    lambda: _nvrun.rfft_autotune_gpu(0, 1, 16384, 2, iters=1, warmup=1),  # half-length route
    lambda: _nvrun.rfft_autotune_gpu(0, 1, 16400, 1, iters=1, warmup=1),
    lambda: _nvrun.istft_autotune_gpu(0, 1, 42, 4, 168, 1, 42, 82, 20, True, "hann", 2),
    lambda: _nvrun.istft_autotune_gpu(0, 1, 42, 4, 168, 1, 42, 82, 20, True, "hann", 1),
    lambda: _nvrun.stft_autotune_gpu(0, 1, 4096, 1031, 256, False, "power", 0.0, "hann", 1),
    mel(82, 2),                  # Bluestein frames (41 points): four-step
    mel(82, 0),
    mel(8192, 2),                # a double frame of 8192 beyond the device's shared memory
    mel(256, 1, opt_in=1024),    # one frame's fused launch beyond the device's shared memory
    mel(1000, 3, opt_in=1024),   # the same for mixed-radix frames
    mel(256, 2, opt_in=2048),    # prec 2 plans double frames, which do not fit (float ones would)
]


@pytest.mark.parametrize("call", EMPTY)
def test_untunable_shapes_give_an_empty_dict(call):
    lib = standin()
    epoch = _nvrun.shape_epoch()
    lib.cuda_standin_clear_log()
    assert call() == {}
    assert lib.cuda_standin_launch_count() == 0
    assert lib.cuda_standin_calls(b"cuEventCreate") == 0
    assert _nvrun.shape_epoch() == epoch


# (call, exception type, message): refusals before the candidate loop, as the resident
# operations raise them.
ERRORS = [
    (lambda: _nvrun.stft_autotune_gpu(0, 1, 8, 16, 4, True, "complex", 0.0, "hann", 1),
     ValueError, "stft: signal length must exceed pad for reflect padding"),
    (lambda: _nvrun.stft_autotune_gpu(0, 1, 12, 16, 4, False, "complex", 0.0, "hann", 1),
     ValueError, "stft: signal too short for n_fft"),
    (lambda: _nvrun.stft_autotune_gpu(0, 1, 64, 16, 4, True, "dB", 0.0, "hann", 1),
     ValueError, "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'dB'"),
    (lambda: _nvrun.stft_autotune_gpu(0, 1, 64, 16, 4, True, "complex", 0.0, "Hann", 1),
     ValueError, "window must be one of"),
    (lambda: _nvrun.istft_autotune_gpu(0, 1, 8, 4, 36, 1, 9, 16, 8, True, "hann", 1),
     ValueError, "istft: bins must be n_fft/2+1"),
    (mel(16, 1, length=8), ValueError,
     "mel: signal length must exceed pad for reflect padding"),
    (mel(16, 1, length=12, center=False), ValueError, "mel: signal too short for n_fft"),
    (mel(16, 1, fb=np.zeros((2, 8))), ValueError, "mel: filterbank bins != n_fft/2+1"),
    (mel(16, 2, power=3.0), ValueError, "mel: power must be 1 or 2"),
    (mel(16, 1, batch=-1), ValueError, "mel: batch must be non-negative"),
    (mel(16, 1, output="db", eps=float("nan")), ValueError, "mel: eps must be finite"),
    (mel(16, 1, fb=np.zeros(9)), IndexError, "invalid axis"),
    (lambda: _nvrun.fft_autotune_gpu(0, 1, 8.0, 1), TypeError,
     "fft_autotune_gpu(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_refusals_before_the_candidate_loop_pass_through(call, kind, message):
    lib = standin()
    lib.cuda_standin_clear_log()
    with pytest.raises(kind) as err:
        call()
    assert str(err.value).startswith(message)
    assert lib.cuda_standin_launch_count() == 0
