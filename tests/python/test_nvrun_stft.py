"""_nvrun's stft_staged and stft_resident: the numeric, route and launch-cache cases of
nvrun_stft_cases.py in a fresh interpreter with the stand-in NVRTC and fresh kernel caches; here,
in this process, the refusals of malformed calls (texts and order, nothing launched) and the
dtype rule, and in a child without a device the refusals that come before device selection."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, run_child, standin


def test_stft_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_stft_cases.py", tmp_path)


SIG = np.zeros((2, 64))
HANN = "hann"

# (call, exception type, message): in the order the driver checks, each call malformed in the
# first place it is checked and well-formed before.
ERRORS = [
    (lambda: _nvrun.stft_staged(np.zeros(64), HANN, 16, 4, True, "complex"), ValueError,
     "expected a 2-D (batch, samples) array"),
    (lambda: _nvrun.stft_staged(np.zeros((2, 8)), "nope", 16, 4, True, "complex"), ValueError,
     "stft: signal length must exceed pad for reflect padding"),
    (lambda: _nvrun.stft_staged(np.zeros((2, 12)), "nope", 16, 4, False, "complex"), ValueError,
     "stft: signal too short for n_fft"),
    (lambda: _nvrun.stft_staged(SIG, "nope", 16, 0, True, "complex"), ValueError,
     "stft: hop must be at least 1"),
    (lambda: _nvrun.stft_staged(SIG, "nope", 0, 4, False, "complex"), ValueError,
     "stft: n_fft must be at least 1"),
    (lambda: _nvrun.stft_staged(SIG, "Hann", 16, 4, True, "complex"), ValueError,
     "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
     "'bartlett', 'boxcar') or a float array; got 'Hann'"),
    (lambda: _nvrun.stft_staged(SIG, np.ones((16, 1)), 16, 4, True, "complex"), ValueError,
     "window must be a name or a 1-D float array"),
    (lambda: _nvrun.stft_staged(SIG, np.ones(15), 16, 4, True, "complex"), ValueError,
     "window array must have win_length (16) samples, got 15"),
    (lambda: _nvrun.stft_staged(SIG, HANN, 16, 4, True, "db", float("nan")), ValueError,
     "stft: eps must be finite"),
    (lambda: _nvrun.stft_staged(np.zeros((2, 8)), HANN, 16, 4, True, "complex", 1e-10, 1),
     TypeError, "stft_staged(): incompatible function arguments"),
    (lambda: _nvrun.stft_resident(0, 0, 1, 2**31, 16, 4, True, "complex", 0.0, HANN, 1),
     ValueError, "stft: signal too long"),
    (lambda: _nvrun.stft_resident(0, 0, 1, 2**31 - 16, 16, 4, True, "complex", 0.0, HANN, 1),
     ValueError, "stft: signal too long"),
    (lambda: _nvrun.stft_resident(0, 0, -1, 64, 16, 4, True, "complex", 0.0, HANN, 1),
     ValueError, "stft: batch must be non-negative"),
    (lambda: _nvrun.stft_resident(0, 0, 1, 64, 16, 4, True, "db", float("inf"), HANN, 2),
     ValueError, "stft: eps must be finite"),
    (lambda: _nvrun.stft_resident(0, 0, 1, 64, 16, 4, True, "complex", 0.0, "rect ", 2),
     ValueError, "window must be one of"),
    (lambda: _nvrun.stft_resident(0, 0, 1, 64, 16, 4.0, True, "complex", 0.0, HANN, 2),
     TypeError, "stft_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_malformed_calls_are_refused_in_order_and_launch_nothing(call, kind, message):
    assert_refused_enqueuing_nothing(call, kind, message)


def test_the_dtype_picks_the_instance_and_float16_is_refused():
    with pytest.raises(TypeError, match=r"^float16 input is not supported here; cast to float32$"):
        _nvrun.stft_staged(np.zeros((1, 64), np.float16), HANN, 16, 4, True, "complex")
    # Shape checks of a float64 input run in the double instance, of int16 in the float one;
    # an empty batch launches nothing and returns the empty spectrum of each.
    lib = standin()
    lib.cuda_standin_clear_log()
    for y, dtype in [(np.zeros((0, 64)), np.complex128), (np.zeros((0, 64), np.int16), np.complex64),
                     (np.zeros((0, 64), np.float32), np.complex64)]:
        got = _nvrun.stft_staged(y, HANN, 16, 4, True, "other text means complex")
        assert got.shape == (0, 9, 17) and got.dtype == dtype
    got = _nvrun.stft_staged(np.zeros((0, 64)), HANN, 16, 4, True, "power")
    assert got.dtype == np.float64
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_without_a_device_the_stft_refuses_after_its_argument_checks():
    out = run_child(
        """
        import numpy as np
        import _nvrun
        def text(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        print(text(lambda: _nvrun.stft_staged(np.zeros(8), "hann", 16, 4, True, "complex")))
        print(text(lambda: _nvrun.stft_staged(np.zeros((1, 8)), "hann", 16, 4, True, "complex")))
        print(text(lambda: _nvrun.stft_staged(np.zeros((1, 64)), "hann", 16, 4, True, "power")))
        print(text(lambda: _nvrun.stft_resident(0, 0, 1, 64, 16, 4, True, "db", 1e-10, "hann", 3)))
        print(text(lambda: _nvrun.stft_resident(0, 0, 1, 64, 16, 4, True, "db", 1e-10, "x", 3)))
        """,
        WISPEN_TEST_CUDA_DEVICES="",
    )
    assert out.splitlines() == [
        "ValueError: expected a 2-D (batch, samples) array",
        "ValueError: stft: signal length must exceed pad for reflect padding",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
        "ValueError: window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
        "'nuttall', 'bartlett', 'boxcar') or a float array; got 'x'",
    ]
