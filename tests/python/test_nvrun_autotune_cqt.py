"""_nvrun's CQT autotuning function: the driver-backed cases of nvrun_autotune_cqt_cases.py in a
fresh interpreter with the stand-in NVRTC and fresh kernel caches; here, in this process, the
refusals that come before the candidate loop, which are cqt_resident's own and pass through
unchanged, with nothing launched or timed."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_support import _nvrun, standin


def test_cqt_autotune_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_autotune_cqt_cases.py", tmp_path)


def octave(level=0, hop=4, n_fft=16, row_lo=0, rows=2):
    cols = n_fft // 2 + 1
    return (level, hop, n_fft, row_lo, np.ones((rows, cols)), np.zeros((rows, cols)))


TAPS = np.zeros(65)
BASE = dict(x_ptr=0, batch=1, length=64, n_levels=1, octaves=[octave()], taps=TAPS,
            plan_key="cqt-tune-refusals", n_bins=2, frames=4, output="complex", eps=0.0, prec=1)

# Argument changes that cqt_resident refuses before any device work.
REFUSED = [
    dict(device=5),                                           # no such device
    dict(taps="not a number"),                                # taps numpy cannot convert
    dict(octaves=[(0, 4, 16, 0, np.ones(9), np.zeros(9))]),   # a kernel bank without two axes
    dict(octaves=[(0, 4, 16, 0, np.ones((2, 5)), np.zeros((2, 5)))], plan_key="cqt-tune-cols"),
    dict(octaves=[(0, 4)]),                                   # an item too short
    dict(prec=2, octaves=[octave(hop=-1)], plan_key="cqt-tune-hop"),
    dict(taps=np.zeros(16)),                                  # fewer taps than the filter reads
    # The core's own checks, which every candidate would meet.
    dict(n_levels=0),
    dict(batch=-1),
    dict(frames=18),                                          # more frames than the octave has
    dict(n_bins=1),                                           # rows beyond n_bins
    dict(octaves=[octave(level=1)]),                          # a level beyond n_levels
    dict(device=5, n_levels=0),                               # the checks before the device
]


def caught(call):
    with pytest.raises(Exception) as err:
        call()
    return type(err.value), str(err.value)


@pytest.mark.parametrize("change", REFUSED)
def test_refusals_before_the_candidate_loop_are_those_of_cqt_resident(change):
    lib = standin()
    args = dict(BASE, **change)
    lib.cuda_standin_clear_log()
    tuned = caught(lambda: _nvrun.cqt_autotune_gpu(**args))
    assert lib.cuda_standin_launch_count() == 0
    assert lib.cuda_standin_calls(b"cuEventCreate") == 0
    resident = dict(args, out_ptr=0)
    assert tuned == caught(lambda: _nvrun.cqt_resident(**resident))
