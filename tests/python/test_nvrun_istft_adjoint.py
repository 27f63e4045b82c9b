"""_nvrun's istft_adjoint_resident on the stand-in CUDA driver.

In this process (the real NVRTC compiles, images are listed, not executed): the route and launch
geometry of both routes from the launch log (kernels, grids, blocks, shared bytes, no fill, the
65535-row chunks of the FFT route), and the table of malformed calls with their texts (nothing
enqueued, nothing allocated). The numbers (the adjoint identity against the GPU inverse STFT,
_jaxbridge's wispen_istft_adjoint, fused against FFT route, uncovered positions) are checked
with the kernels executing, in a process of its own with the stand-in NVRTC:
nvrun_istft_adjoint_cases.py."""
import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_device_rows import launches
from nvrun_support import _nvrun, standin

OPT_IN_SHARED = 97


def test_istft_adjoint_cases_with_the_kernels_executing(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_istft_adjoint_cases.py", tmp_path)


@pytest.fixture
def listed():
    """Kernels compiled by the real NVRTC are loaded as listings: launches are checked and
    logged but run nothing. Device 0's opt-in shared memory can be lowered for one test."""
    lib = standin()
    # An empty call makes device 0 current on this thread, for the blocks allocated here.
    _nvrun.istft_adjoint_resident(0, 0, 0, 8, 8, 2, True, 3, "hann", 2)
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_clear_log()
    yield lib
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 101376)
    lib.cuda_standin_list_foreign_images(0)


def _cdiv(a, b):
    return (a + b - 1) // b


def _resident(lib, B, F, n_fft, hop, prec, center=True, length=-1, window="hann"):
    """istft_adjoint_resident over device blocks sized for the call; the launch records."""
    import ctypes

    out_len = (F - 1) * hop + n_fft
    blocks = []
    for nbytes in (B * out_len * 8, B * F * (n_fft // 2 + 1) * 16):
        ptr = ctypes.c_uint64()
        assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 1))) == 0
        blocks.append(ptr.value)
    lib.cuda_standin_clear_log()
    try:
        _nvrun.istft_adjoint_resident(blocks[0], blocks[1], B, length, n_fft, hop, center, F,
                                      window, prec)
        return launches(lib)
    finally:
        for p in blocks:
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


# (what, shared cap or None, B, F, n_fft, hop, prec, launches before and after the real FFT as
# (kernel, gx, gy, block, shared); the FFT's own launches are its driver's choice).
GEOMETRY = [
    ("fused f64", None, 3, 5, 64, 16, 2,
     [("istft_adjoint_pre", 1, 3, 256, 0), ("istft_adjoint", 5, 3, 64, 64 * 16)], []),
    ("fused f32, Rader 17", None, 2, 9, 34, 8, 1,
     [("istft_adjoint_pre", 1, 2, 256, 0), ("istft_adjoint", 9, 2, 34, (34 + 36) * 8)], []),
    ("fused f32 for prec 3, 256 threads", None, 1, 2, 512, 128, 3,
     [("istft_adjoint_pre", 3, 1, 256, 0), ("istft_adjoint", 2, 1, 256, 512 * 8)], []),
    ("FFT route forced, row chunks", 16, 7, 10000, 3, 1, 2,
     [("istft_adjoint_pre", _cdiv(9999 + 3, 256), 7, 256, 0),
      ("wispen_giadjgather", 1, 65535, 256, 0), ("wispen_giadjgather", 1, 4465, 256, 0)],
     [("wispen_giadjstore", 1, 65535, 256, 0), ("wispen_giadjstore", 1, 4465, 256, 0)]),
    ("FFT route for a Bluestein length", None, 2, 3, 47, 12, 1,
     [("istft_adjoint_pre", 1, 2, 256, 0), ("wispen_giadjgather", 1, 6, 256, 0)],
     [("wispen_giadjstore", 1, 6, 256, 0)]),
]


@pytest.mark.parametrize("what, cap, B, F, n_fft, hop, prec, head, tail", GEOMETRY,
                         ids=[g[0] for g in GEOMETRY])
def test_routes_and_launch_geometry(listed, what, cap, B, F, n_fft, hop, prec, head, tail):
    if cap is not None:
        listed.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
    got = _resident(listed, B, F, n_fft, hop, prec)
    assert got[:len(head)] == head, got
    assert got[len(got) - len(tail):] == tail, got
    fft = got[len(head):len(got) - len(tail)]
    # The fused route is its two kernels; the FFT route runs the real FFT in between.
    assert (len(fft) > 0) == bool(tail), got
    assert not any(k.startswith(("istft_adjoint", "wispen_giadj")) for k, *_ in fft), got
    # The padded gradient is written whole by the first kernel: no fill.
    assert listed.cuda_standin_calls(b"cuMemsetD8Async") == 0
    # A second call compiles nothing and launches the same.
    listed.cuda_standin_clear_log()
    assert _resident(listed, B, F, n_fft, hop, prec) == got
    assert listed.cuda_standin_calls(b"cuModuleLoadData") == 0


def _error(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is part of the check
        return type(e), str(e)
    return None, None


def _adj(batch=1, length=40, n_fft=16, hop=4, center=True, frames=11, window="hann", prec=2):
    return lambda: _nvrun.istft_adjoint_resident(0, 0, batch, length, n_fft, hop, center, frames,
                                                 window, prec)


NOLA_WINDOW = np.array([0.0, 1.0] * 8)  # zero at every even index: no energy on phase 0 of hop 2

# (call, type, text prefix): the malformed calls, in the order the checks run (a call with two
# faults reports the first).
ERRORS = [
    (_adj(prec=0), ValueError, "adjoint: half gradients compute in f32; upcast the tensors"),
    (_adj(prec=0, hop=0), ValueError, "adjoint: half gradients compute in f32; upcast the"),
    (_adj(window=np.zeros((2, 2))), ValueError, "window must be a name or a 1-D float array"),
    (_adj(window=3.5, prec=0), ValueError, "window must be a name or a 1-D float array"),
    (_adj(batch=-1, hop=0), ValueError, "istft_adjoint: batch must be non-negative"),
    (_adj(hop=0), ValueError, "istft: hop must be in [1, n_fft]"),
    (_adj(hop=17, prec=1), ValueError, "istft: hop must be in [1, n_fft]"),
    (_adj(window=np.ones(15)), ValueError, "window array must have win_length (16) samples"),
    (_adj(window=NOLA_WINDOW, hop=2), ValueError, "istft: window/hop combination violates NOLA"),
    (_adj(frames=0), ValueError, "istft: frames must be at least 1"),
    (_adj(length=2**31), ValueError, "istft_adjoint: signal too long"),
    (_adj(frames=2**29, hop=16, window="boxcar"), ValueError, "istft_adjoint: signal too long"),
    (_adj(batch=70000), RuntimeError, "istft_adjoint_pre: batch exceeds grid.y limit"),
    (lambda: _nvrun.istft_adjoint_resident(0, 0, 1, 40, 16, 4.0, True, 11, "hann", 2), TypeError,
     "istft_adjoint_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, text", ERRORS)
def test_malformed_calls_are_refused_with_nothing_enqueued(listed, call, kind, text):
    listed.cuda_standin_clear_log()
    got_kind, message = _error(call)
    assert got_kind is kind and message.startswith(text), (got_kind, message)
    for name in (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2", b"cuModuleLoadData"):
        assert listed.cuda_standin_calls(name) == 0, name


def test_an_empty_batch_enqueues_nothing(listed):
    listed.cuda_standin_clear_log()
    _nvrun.istft_adjoint_resident(0, 0, 0, 40, 16, 4, True, 11, "hann", 1)
    assert listed.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert listed.cuda_standin_calls(b"cuMemAlloc_v2") == 0
