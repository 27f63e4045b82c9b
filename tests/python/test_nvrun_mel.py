"""_nvrun's mel_staged and mel_resident: the numeric, route and launch-cache cases of
nvrun_mel_cases.py in a fresh interpreter with the stand-in NVRTC and fresh kernel caches; here,
in this process, the refusals of malformed calls (texts and order, nothing launched) and the
dtype rule, and in a child without a device the refusals that come before device selection."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, run_child, standin


def test_mel_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_mel_cases.py", tmp_path)


SIG = np.zeros((2, 64))
FB = np.ones((4, 9))  # (n_mels, n_fft/2 + 1) for n_fft 16
HANN = "hann"

# (call, exception type, message): in the order the driver checks, each call malformed in the
# first place it is checked and well-formed before.
ERRORS = [
    (lambda: _nvrun.mel_staged(np.zeros(64), HANN, FB, 16, 4, True, 2.0, "power"), ValueError,
     "expected a 2-D (batch, samples) array"),
    (lambda: _nvrun.mel_staged(SIG, HANN, np.ones(9), 16, 4, True, 2.0, "power"), IndexError,
     "invalid axis"),
    (lambda: _nvrun.mel_staged(SIG, HANN, 1.0, 16, 4, True, 2.0, "power"), IndexError,
     "invalid axis"),
    (lambda: _nvrun.mel_staged(np.zeros((2, 8)), "nope", FB, 16, 4, True, 2.0, "power"),
     ValueError, "mel: signal length must exceed pad for reflect padding"),
    (lambda: _nvrun.mel_staged(np.zeros((2, 12)), "nope", FB, 16, 4, False, 2.0, "power"),
     ValueError, "mel: signal too short for n_fft"),
    (lambda: _nvrun.mel_staged(SIG, "nope", FB, 16, 0, True, 2.0, "power"), ValueError,
     "mel: hop must be at least 1"),
    (lambda: _nvrun.mel_staged(SIG, "nope", np.ones((4, 1)), 0, 4, False, 2.0, "power"),
     ValueError, "mel: n_fft must be at least 1"),
    (lambda: _nvrun.mel_staged(SIG, "Hann", FB, 16, 4, True, 2.0, "power"), ValueError,
     "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
     "'bartlett', 'boxcar') or a float array; got 'Hann'"),
    (lambda: _nvrun.mel_staged(SIG, HANN, np.ones((4, 8)), 16, 4, True, 2.0, "power"), ValueError,
     "mel: filterbank bins != n_fft/2+1"),
    (lambda: _nvrun.mel_staged(SIG, HANN, FB, 16, 4, True, 1.5, "power"), ValueError,
     "mel: power must be 1 or 2"),
    (lambda: _nvrun.mel_staged(SIG, HANN, FB, 16, 4, True, 0.5, "db"), ValueError,
     "mel: power must be 1 or 2"),
    (lambda: _nvrun.mel_staged(SIG, HANN, FB, 16, 4, True, 2.0, "db", float("nan")), ValueError,
     "mel: eps must be finite"),
    (lambda: _nvrun.mel_staged(SIG, np.ones(15), FB, 16, 4, True, 2.0, "power"), ValueError,
     "window array must have win_length (16) samples, got 15"),
    (lambda: _nvrun.mel_resident(0, 0, 1, 64, np.ones((4, 8)), 16, 4, True, 2.0, "power", 0.0,
                                 HANN, 1), ValueError, "mel: filterbank bins != n_fft/2+1"),
    (lambda: _nvrun.mel_resident(0, 0, 1, 64, FB, 16, 4, True, float("nan"), "power", 0.0, HANN,
                                 2), ValueError, "mel: power must be 1 or 2"),
    (lambda: _nvrun.mel_resident(0, 0, -1, 64, FB, 16, 4, True, 2.0, "power", 0.0, HANN, 1),
     ValueError, "mel: batch must be non-negative"),
    (lambda: _nvrun.mel_resident(0, 0, 1, 2**31, FB, 16, 4, True, 2.0, "power", 0.0, HANN, 1),
     ValueError, "mel: signal too long"),
    (lambda: _nvrun.mel_resident(0, 0, 1, 64, FB, 16, 4, True, 2.0, "db", float("inf"), HANN, 0),
     ValueError, "mel: eps must be finite"),
    (lambda: _nvrun.mel_resident(0, 0, 1, 64, FB, 16, 4.0, True, 2.0, "power", 0.0, HANN, 2),
     TypeError, "mel_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_malformed_calls_are_refused_in_order_and_launch_nothing(call, kind, message):
    assert_refused_enqueuing_nothing(call, kind, message)


def test_the_dtype_picks_the_instance_and_float16_is_refused():
    with pytest.raises(TypeError, match=r"^float16 input is not supported here; cast to float32$"):
        _nvrun.mel_staged(np.zeros((1, 64), np.float16), HANN, FB, 16, 4, True, 2.0, "power")
    # An empty batch launches nothing and returns the empty bands of each instance; the bank may
    # be any object numpy converts.
    lib = standin()
    lib.cuda_standin_clear_log()
    for y, dtype in [(np.zeros((0, 64)), np.float64), (np.zeros((0, 64), np.int16), np.float32),
                     (np.zeros((0, 64), np.float32), np.float32)]:
        got = _nvrun.mel_staged(y, HANN, FB.tolist(), 16, 4, True, 2.0, "power")
        assert got.shape == (0, 4, 17) and got.dtype == dtype
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_without_a_device_the_mel_refuses_after_its_argument_checks():
    out = run_child(
        """
        import numpy as np
        import _nvrun
        def text(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        fb = np.ones((4, 9))
        print(text(lambda: _nvrun.mel_staged(np.zeros(8), "hann", fb, 16, 4, True, 2.0, "power")))
        print(text(lambda: _nvrun.mel_staged(np.zeros((1, 8)), "hann", fb, 16, 4, True, 2.0, "db")))
        print(text(lambda: _nvrun.mel_staged(np.zeros((1, 64)), "hann", fb, 16, 4, True, 2.0, "db")))
        print(text(lambda: _nvrun.mel_resident(0, 0, 1, 64, fb, 16, 4, True, 2.0, "db", 1e-10,
                                               "hann", 3)))
        print(text(lambda: _nvrun.mel_resident(0, 0, 1, 64, fb, 16, 4, True, 3.0, "db", 1e-10,
                                               "hann", 3)))
        """,
        WISPEN_TEST_CUDA_DEVICES="",
    )
    assert out.splitlines() == [
        "ValueError: expected a 2-D (batch, samples) array",
        "ValueError: mel: signal length must exceed pad for reflect padding",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
        "ValueError: mel: power must be 1 or 2",
    ]
