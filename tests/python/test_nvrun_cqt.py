"""_nvrun's constant-Q transform and chroma on the stand-in CUDA driver: the refused calls here
(in their order, each before any upload, fill or launch), and the computing cases of
nvrun_cqt_cases.py in a fresh interpreter with the stand-in NVRTC (test_nvrun_conv.py's way)."""
import re

import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, standin


def test_cqt_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_cqt_cases.py", tmp_path)


NB = 17  # n_fft 32
RNG = np.random.default_rng(3508)
RE, IM = RNG.standard_normal((3, NB)), RNG.standard_normal((3, NB))
TAPS = np.zeros(65)
TAPS[32] = 0.5


def octave(level=0, hop=16, n_fft=32, row_lo=0, re=RE, im=IM):
    return (level, hop, n_fft, row_lo, re, im)


# A valid two-level call: x (1, 100), 7 frames, 6 bins. Each case replaces some arguments.
BASE = dict(n_levels=2, octaves=[octave(0, 16, row_lo=3), octave(1, 8)], taps=TAPS, n_bins=6,
            frames=7)

OCT = "cqt: octave "
REFUSED = [
    # (replaced arguments, error, the text's start), in the order the checks run
    (dict(octaves=[octave()[:5]]), ValueError,
     OCT + "0: expected (level, hop, n_fft, row_lo, re, im)"),
    (dict(octaves=[(0.5, 16, 32, 0, RE, IM)]), TypeError,
     OCT + "0: level, hop, n_fft and row_lo must be 32-bit integers"),
    (dict(octaves=[octave(re=RE[0], im=IM[0])]), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(octaves=[octave(re=RE[None], im=IM[None])]), ValueError, OCT + "0: re must be a 2-D"),
    (dict(octaves=[octave(im=IM[:2])]), ValueError, OCT + "0: im must have the shape of re"),
    (dict(octaves=[octave(), octave(n_fft=64)]), ValueError,
     OCT + "1: kernel columns must be n_fft/2 + 1"),
    (dict(octaves=[octave(), octave(hop=0)]), ValueError, OCT + "1: hop must be at least 1"),
    (dict(octaves=[octave(level=-1)]), ValueError, OCT + "0: level must be non-negative"),
    (dict(taps=TAPS[:63]), ValueError, "cqt: taps must hold at least 64 values"),
    (dict(n_levels=0), ValueError, "cqt: n_levels must be at least 1"),
    (dict(octaves=[octave(), octave(level=2)]), ValueError,
     OCT + "1: level outside [0, n_levels)"),
    (dict(octaves=[octave(row_lo=4)]), ValueError,
     OCT + "0: rows row_lo .. row_lo + rows - 1 exceed n_bins"),
    (dict(frames=8), ValueError, OCT + "0: has fewer frames than frames"),
    (dict(frames=-1), ValueError, "cqt: frames must be non-negative"),
]


def untouched(lib):
    """No upload, fill, copy or launch since the log was cleared."""
    for call in (b"cuMemcpyHtoD_v2", b"cuMemsetD8Async", b"cuMemcpy2DAsync_v2",
                 b"cuLaunchKernel"):
        assert lib.cuda_standin_calls(call) == 0, call


@pytest.mark.parametrize("replaced,error,text", REFUSED)
@pytest.mark.parametrize("prec", [2, 1])
def test_refused_cqt_calls_touch_no_device_memory(replaced, error, text, prec):
    lib = standin()
    args = dict(BASE, **replaced)
    lib.cuda_standin_clear_log()
    with pytest.raises(error) as e:
        # addresses 0: nothing may be read or written before the refusal
        _nvrun.cqt_resident(0, 0, 1, 100, args["n_levels"], args["octaves"], args["taps"],
                            f"refused-{prec}", args["n_bins"], args["frames"], "complex", 1e-10,
                            prec)
    assert str(e.value).startswith(text)
    untouched(lib)


CLASSES = "chroma: classes must hold one class in [0, n_chroma) per bin"
CHROMA_REFUSED = [
    (dict(classes=np.arange(5) % 3), CLASSES),
    (dict(classes=[0, 1, 2, 3, 0, 1]), CLASSES),
    (dict(classes=[0, 1, -1, 0, 1, 2]), CLASSES),
    (dict(n_chroma=0), "chroma: n_chroma must be at least 1"),
    (dict(frames=8), OCT + "0: has fewer frames than frames"),
]


@pytest.mark.parametrize("replaced,text", CHROMA_REFUSED)
def test_refused_chroma_calls_touch_no_device_memory(replaced, text):
    lib = standin()
    args = {**BASE, "classes": np.arange(6) % 3, "n_chroma": 3, **replaced}
    lib.cuda_standin_clear_log()
    with pytest.raises(ValueError) as e:
        _nvrun.chroma_resident(0, 0, 1, 100, args["n_levels"], args["octaves"], args["taps"],
                               args["classes"], "refused-chroma", args["n_bins"],
                               args["n_chroma"], args["frames"], 2)
    assert str(e.value) == text
    untouched(lib)


@pytest.mark.parametrize("y,error,text", [
    (np.zeros(100), ValueError, "expected a 2-D (batch, samples) array"),
    (np.zeros((1, 1, 100), np.float32), ValueError, "expected a 2-D (batch, samples) array"),
    (np.zeros((1, 100), np.float16), TypeError,
     "float16 input is not supported here; cast to float32"),
])
def test_staged_calls_refuse_other_shapes_and_half_input(y, error, text):
    with pytest.raises(error, match=re.escape(text)):
        _nvrun.cqt_staged(y, 2, BASE["octaves"], TAPS, "refused-staged", 6, 7, "complex")
    with pytest.raises(error, match=re.escape(text)):
        _nvrun.chroma_staged(y, 2, BASE["octaves"], TAPS, np.arange(6) % 3, "refused-staged", 6,
                             3, 7)
