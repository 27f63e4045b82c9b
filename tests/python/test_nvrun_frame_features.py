"""_nvrun's frame RMS, onset strength and tonnetz: the numeric, gradient and launch cases of
nvrun_frame_feature_cases.py in a fresh interpreter with the stand-in NVRTC and fresh kernel
caches; here, in this process, the refusals of malformed calls (texts, nothing launched), the
dtype rule, and in a child without a device the refusals that come before device selection."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, run_child, standin


def test_frame_feature_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_frame_feature_cases.py", tmp_path)


# (call, exception type, message): refused before any launch.
ERRORS = [
    (lambda: _nvrun.rms_adjoint_resident(0, 0, 0, 0, 1, 64, 1, 8, 4, False, 0, 0, 0), ValueError,
     "rms adjoint requires widened f32 tensors"),
    (lambda: _nvrun.onset_strength_adjoint_resident(0, 0, 0, 1, 4, 4, 0, 0, 0), ValueError,
     "onset adjoint requires widened f32 tensors"),
    (lambda: _nvrun.tonnetz_adjoint_resident(0, 0, 0, 4, 0, 0, 0), ValueError,
     "tonnetz adjoint requires widened f32 tensors"),
    (lambda: _nvrun.rms_resident(0, 0, 1, 64, 1, 0, 4, False, 2, 0, 0), ValueError,
     "rms: invalid framing attributes"),
    (lambda: _nvrun.rms_resident(0, 0, 1, 64, 1, 8, 0, False, 2, 0, 0), ValueError,
     "rms: invalid framing attributes"),
    (lambda: _nvrun.rms_resident(0, 0, 1, 64, 0, 8, 4, False, 2, 0, 0), ValueError,
     "rms: invalid framing attributes"),
    (lambda: _nvrun.rms_adjoint_resident(0, 0, 0, 0, 1, 64, 1, 8, -1, False, 2, 0, 0), ValueError,
     "rms adjoint: invalid framing attributes"),
    # centred with length <= frame_length / 2: the pad would reflect past the far end
    (lambda: _nvrun.rms_resident(0, 0, 1, 4, 2, 8, 4, True, 2, 0, 0), ValueError,
     "rms: input is too short for framing"),
    (lambda: _nvrun.rms_adjoint_resident(0, 0, 0, 0, 1, 4, 2, 8, 4, True, 2, 0, 0), ValueError,
     "rms adjoint: input is too short for framing"),
    (lambda: _nvrun.rms_resident(0, 0, 1, 7, 1, 8, 4, False, 1, 0, 0), ValueError,
     "rms: input is too short for framing"),
    # one sample and a frame past it: no reflection exists
    (lambda: _nvrun.rms_resident(0, 0, 1, 1, 2, 1, 1, False, 2, 0, 0), ValueError,
     "rms: input is too short for framing"),
    # the gradient would drop the images of frames folding back twice
    (lambda: _nvrun.rms_adjoint_resident(0, 0, 0, 0, 1, 4, 3, 4, 2, False, 2, 0, 0), ValueError,
     "rms adjoint: input is too short for framing"),
    (lambda: _nvrun.rms_adjoint_resident(0, 0, 0, 0, 1, 64, 2**62, 8, 4, False, 2, 0, 0),
     ValueError, "rms adjoint: input is too short for framing"),
    (lambda: _nvrun.rms_resident(0, 0, -1, 64, 1, 8, 4, False, 2, 0, 0), ValueError,
     "rms: sizes must be non-negative"),
    (lambda: _nvrun.onset_strength_resident(0, 0, 1, -1, 4, 2, 0, 0), ValueError,
     "onset strength: sizes must be non-negative"),
    (lambda: _nvrun.tonnetz_resident(0, 0, -5, 2, 0, 0), ValueError,
     "tonnetz: sizes must be non-negative"),
    # frames without bins: the mean over no bins would be 0/0, written as NaN
    (lambda: _nvrun.onset_strength_resident(0, 0, 1, 4, 0, 2, 0, 0), ValueError,
     "onset strength: frames must hold at least one bin"),
    (lambda: _nvrun.onset_strength_resident(0, 0, 3, 1, 0, 0, 0, 0), ValueError,
     "onset strength: frames must hold at least one bin"),
    (lambda: _nvrun.onset_strength_adjoint_resident(0, 0, 0, 2, 4, 0, 1, 0, 0), ValueError,
     "onset adjoint: frames must hold at least one bin"),
    (lambda: _nvrun.onset_strength_staged(np.zeros((2, 0, 5))), ValueError,
     "onset strength: frames must hold at least one bin"),
    (lambda: _nvrun.onset_strength_staged(np.zeros((1, 0, 1), np.float32)), ValueError,
     "onset strength: frames must hold at least one bin"),
    (lambda: _nvrun.rms_staged(np.zeros(64), 8, 4, True), ValueError,
     "rms expects (batch, samples)"),
    (lambda: _nvrun.rms_staged(np.zeros((1, 7)), 8, 4, False), ValueError,
     "input of 7 samples is shorter than n_fft with center=False"),
    (lambda: _nvrun.onset_strength_staged(np.zeros((4, 5))), ValueError,
     "onset strength expects (batch, bins, frames)"),
    (lambda: _nvrun.tonnetz_staged(np.zeros((2, 11, 5))), ValueError,
     "tonnetz expects (batch, 12, frames)"),
    (lambda: _nvrun.tonnetz_staged(np.zeros((12, 5))), ValueError,
     "tonnetz expects (batch, 12, frames)"),
    (lambda: _nvrun.tonnetz_staged(np.zeros((2, 11, 5), np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.rms_resident(0, 0, 1, 64, 1, 8.0, 4, False, 2, 0, 0), TypeError,
     "rms_resident(): incompatible function arguments"),
    (lambda: _nvrun.tonnetz_resident(0, 0, 4, 2, device=0, stream=0), TypeError,
     "tonnetz_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_malformed_calls_are_refused_and_launch_nothing(call, kind, message):
    assert_refused_enqueuing_nothing(call, kind, message)


def test_the_dtype_picks_the_instance_and_empty_batches_launch_nothing():
    lib = standin()
    lib.cuda_standin_clear_log()
    for x, dtype in [(np.zeros((0, 64)), np.float64), (np.zeros((0, 64), np.int64), np.float32),
                     (np.zeros((0, 64), np.float32), np.float32)]:
        got = _nvrun.rms_staged(x, 16, 4, True)
        assert got.shape == (0, 17) and got.dtype == dtype
    assert _nvrun.onset_strength_staged(np.zeros((2, 5, 0))).shape == (2, 0)
    assert _nvrun.onset_strength_staged(np.zeros((2, 0, 0))).shape == (2, 0)
    assert _nvrun.onset_strength_staged(np.zeros((0, 0, 3))).shape == (0, 3)
    got = _nvrun.tonnetz_staged(np.zeros((0, 12, 3), np.float32))
    assert got.shape == (0, 6, 3) and got.dtype == np.float32
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_without_a_device_gradients_refuse_half_first():
    out = run_child(
        """
        import numpy as np
        import _nvrun
        def text(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        print(text(lambda: _nvrun.rms_adjoint_resident(0, 0, 0, 0, 1, 64, 1, 8, 4, False, 0, 0, 0)))
        print(text(lambda: _nvrun.tonnetz_adjoint_resident(0, 0, 0, 4, 0, 0, 0)))
        print(text(lambda: _nvrun.tonnetz_staged(np.zeros((2, 11, 5)))))
        print(text(lambda: _nvrun.tonnetz_staged(np.zeros((2, 12, 5)))))
        print(text(lambda: _nvrun.rms_resident(0, 0, 1, 64, 1, 8, 4, False, 2, 0, 0)))
        """,
        WISPEN_TEST_CUDA_DEVICES="",
    )
    assert out.splitlines() == [
        "ValueError: rms adjoint requires widened f32 tensors",
        "ValueError: tonnetz adjoint requires widened f32 tensors",
        "ValueError: tonnetz expects (batch, 12, frames)",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
    ]
