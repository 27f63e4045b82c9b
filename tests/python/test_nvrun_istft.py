"""_nvrun's istft_staged and istft_resident on the stand-in CUDA driver.

In this process (the real NVRTC compiles, images are listed, not executed): the route and launch
geometry of every route from the launch log (kernels, grids, blocks, shared bytes, the fill, the
65535-row chunks), the NOLA check made once per window and hop, the table of malformed calls
with their texts and order (nothing enqueued), empty results, and the calls without a device.
The numbers (against librosa, scipy and _jaxbridge, round trips on every route, deterministic
mode) are checked with the kernels executing, in a process of its own with the stand-in NVRTC:
nvrun_istft_cases.py."""
import ctypes

import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_device_rows import launches as _launches
from nvrun_support import _nvrun, run_child, standin

OPT_IN_SHARED = 97


def test_istft_cases_with_the_kernels_executing(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_istft_cases.py", tmp_path)


@pytest.fixture
def listed():
    """Kernels compiled by the real NVRTC are loaded as listings: launches are checked and
    logged but run nothing. Device 0's opt-in shared memory can be lowered for one test."""
    lib = standin()
    # An empty call makes device 0 current on this thread, for the blocks allocated here.
    _nvrun.istft_staged(np.zeros((0, 1, 2), np.complex64), "hann", 2, 1, False)
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_clear_log()
    yield lib
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 101376)
    lib.cuda_standin_list_foreign_images(0)
    _nvrun.set_deterministic(0)
    _nvrun.shape_hint_clear()


def _blocks(lib, nbytes):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 1))) == 0
    return ptr.value


def _resident(lib, B, F, n_fft, hop, prec=2, center=True, length=-1, window="hann"):
    """istft_resident over device blocks sized for the call; the launch records it made."""
    bins = n_fft // 2 + 1
    z = _blocks(lib, B * F * bins * 16)
    y = _blocks(lib, B * ((F - 1) * hop + n_fft) * 8)
    lib.cuda_standin_clear_log()
    try:
        _nvrun.istft_resident(z, y, B, bins, F, F * bins, 1, bins, n_fft, hop, center, length,
                              window, prec)
        return _launches(lib)
    finally:
        for p in (z, y):
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


def _cdiv(a, b):
    return (a + b - 1) // b


# (what, cap, B, F, n_fft, hop, prec, deterministic, launches as (kernel, gx, gy, block,
# shared) with None where another driver's choice decides, fills).
GEOMETRY = [
    ("fused even f64", None, 3, 5, 1024, 256, 2, False,
     [("istft_frames", 5, 3, 256, 512 * 16), ("istft_normalize", 4, 3, 256, 0)], 1),
    ("fused even deterministic", None, 3, 5, 1024, 256, 2, True,
     [("istft_frames", 5, 3, 256, 512 * 16), ("istft_normalize", 4, 3, 256, 0)], 0),
    ("fused pair f32, odd frames", None, 2, 7, 15, 4, 1, False,
     [("istft_frames", 4, 2, 32, 15 * 8), ("istft_normalize", 1, 2, 256, 0)], 1),
    ("fused half storage, Rader 17", None, 1, 3, 34, 8, 0, False,
     [("istft_frames", 3, 1, 32, (17 + 18) * 8), ("istft_normalize", 1, 1, 256, 0)], 1),
    ("odd FFT route in row chunks", 16, 7, 10000, 3, 1, 2, False,
     [("wispen_zgather", 1, 65535, 256, 0), ("wispen_zgather", 1, 4465, 256, 0),
      ("wispen_rfft_tiny", None, None, None, None), ("wispen_wscale", 10000, 7, 256, 0),
      ("istft_normalize", _cdiv(9999 + 3 - 2, 256), 7, 256, 0)], 0),
    ("even FFT route in row chunks", 500, 7, 10000, 128, 32, 1, False,
     [("wispen_zpack", 1, 65535, 256, 0), ("wispen_zpack", 1, 4465, 256, 0),
      ("wispen_fft", None, None, None, None), ("wispen_wscale", 10000, 7, 256, 0),
      ("istft_normalize", _cdiv(9999 * 32, 256), 7, 256, 0)], 0),
]


@pytest.mark.parametrize("what, cap, B, F, n_fft, hop, prec, det, want, fills", GEOMETRY,
                         ids=[g[0] for g in GEOMETRY])
def test_routes_and_launch_geometry(listed, what, cap, B, F, n_fft, hop, prec, det, want, fills):
    if cap is not None:
        listed.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
    _nvrun.set_deterministic(det)
    got = _resident(listed, B, F, n_fft, hop, prec)
    assert len(got) == len(want), got
    for have, expect in zip(got, want):
        assert all(e is None or e == h for h, e in zip(have, expect)), (have, expect)
    assert listed.cuda_standin_calls(b"cuMemsetD8Async") == fills
    # A second call compiles nothing and validates nothing again.
    listed.cuda_standin_clear_log()
    assert _resident(listed, B, F, n_fft, hop, prec) == got
    assert listed.cuda_standin_calls(b"cuModuleLoadData") == 0


def test_hints_set_the_fused_block_and_deterministic_mode_compiles_its_own_kernels(listed):
    _resident(listed, 1, 4, 512, 128)
    for tpf, block in ((2048, 1024), (64, 64), (0, 256)):
        _nvrun.set_shape_hint("istft", 512, 128, True, 64, "", 0, 0, 0, 0, tpf, 0)
        assert _resident(listed, 1, 4, 512, 128)[0][3] == block
    _nvrun.shape_hint_clear()
    _nvrun.set_deterministic(1)
    listed.cuda_standin_clear_log()
    _resident(listed, 1, 4, 512, 128)
    assert listed.cuda_standin_calls(b"cuModuleLoadData") >= 1


class _CountingWindow:
    """An array window that counts how often it is converted."""

    def __init__(self, samples):
        self.samples = samples
        self.reads = 0

    def __array__(self, dtype=None, copy=None):
        self.reads += 1
        return self.samples.astype(dtype or np.float64)


def test_a_window_and_hop_pair_is_validated_once(listed):
    n_fft, hop = 40, 10
    window = _CountingWindow(np.hanning(n_fft + 2)[1:-1])
    _resident(listed, 2, 5, n_fft, hop, window=window)
    first = window.reads
    _resident(listed, 3, 7, n_fft, hop, window=window)  # another batch and frame count
    second = window.reads - first
    _resident(listed, 1, 2, n_fft, hop, window=window)
    # Later calls only take the window's tag: no check and no table reads its samples again.
    assert window.reads - first - second == second < first


def _error(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is part of the check
        return type(e), str(e)
    return None, None


NOLA_WINDOW = np.array([0.0, 1.0] * 8)  # zero at every even index: no energy on phase 0 of hop 2
WINDOW_TEXT = "window must be a name or a 1-D float array"
NAME_TEXT = "window must be one of ("

# (call, type, text prefix): every malformed call of the staged and resident functions, in the
# order the checks run (a call with two faults reports the first).
ERRORS = [
    (lambda: _nvrun.istft_staged(np.zeros((2, 9)), "hann", 16, 4, True), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 8), complex), "hann", 16, 4, True), ValueError,
     "istft: bins must be n_fft/2+1"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 8), complex), "nosuch", 16, 0, True),
     ValueError, "istft: bins must be n_fft/2+1"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), complex), "nosuch", 16, 0, True),
     ValueError, NAME_TEXT),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), complex), np.zeros((2, 2)), 16, 4, True),
     ValueError, WINDOW_TEXT),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), complex), np.ones(15), 16, 0, True),
     ValueError, "window array must have win_length (16) samples, got 15"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), complex), "hann", 16, 0, True), ValueError,
     "istft: hop must be in [1, n_fft]"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), complex), "hann", 16, 17, True), ValueError,
     "istft: hop must be in [1, n_fft]"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), complex), NOLA_WINDOW, 16, 2, True),
     ValueError, "istft: window/hop combination violates NOLA"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 0, 9), complex), "hann", 16, 4, True), ValueError,
     "istft: frames must be at least 1"),
    (lambda: _nvrun.istft_staged(np.zeros((1, 3, 9), np.float16), "hann", 16, 4, True),
     TypeError, "float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.istft_resident(0, 0, 1, 8, 3, 24, 1, 8, 16, 4, True, -1, "hann", 2),
     ValueError, "istft: bins must be n_fft/2+1"),
    (lambda: _nvrun.istft_resident(0, 0, 1, 9, 3, 27, 1, 9, 16, 4, True, -1, 3.5, 1), ValueError,
     WINDOW_TEXT),
    (lambda: _nvrun.istft_resident(0, 0, -1, 9, 3, 27, 1, 9, 16, 4, True, -1, "hann", 1),
     ValueError, "istft: batch must be non-negative"),
    (lambda: _nvrun.istft_resident(0, 0, 1, 9, 2**28, 9, 1, 9, 16, 16, True, -1, "boxcar", 1),
     ValueError, "istft: signal too long"),
    (lambda: _nvrun.istft_resident(0, 0, 70000, 9, 3, 27, 1, 9, 16, 4, True, -1, "hann", 2),
     RuntimeError, "istft_frames: batch exceeds grid.y limit"),
    (lambda: _nvrun.istft_resident(0, 0, 1, 9, 3, 27, 1, 9, 16, 4.0, True, -1, "hann", 2),
     TypeError, "istft_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("call, kind, text", ERRORS)
def test_malformed_calls_are_refused_in_order_with_nothing_enqueued(listed, call, kind, text):
    listed.cuda_standin_clear_log()
    got_kind, message = _error(call)
    assert got_kind is kind and message.startswith(text), (got_kind, message)
    for name in (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2"):
        assert listed.cuda_standin_calls(name) == 0, name
    # A refused NOLA pair is not recorded: the next call checks and refuses again.
    if "NOLA" in text:
        assert _error(call) == (kind, message)


def test_the_fft_routes_check_the_batch_before_any_launch(listed):
    listed.cuda_standin_set_attribute(0, OPT_IN_SHARED, 16)
    kind, message = _error(lambda: _nvrun.istft_resident(0, 0, 70000, 2, 3, 6, 1, 2, 3, 1, True,
                                                         -1, "hann", 2))
    assert (kind, message) == (RuntimeError, "wispen_wscale: batch exceeds grid.y limit")
    assert listed.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_empty_results_launch_nothing(listed):
    cases = [
        (np.zeros((0, 4, 9), np.complex128), 16, True, -1, (0, 12), np.float64),
        (np.zeros((2, 1, 9), np.complex64), 16, True, -1, (2, 0), np.float32),  # L = 0
        (np.zeros((2, 3, 9), np.complex64), 16, False, 5, (2, 5), np.float32),
    ]
    for Z, n_fft, center, length, shape, dtype in cases:
        listed.cuda_standin_clear_log()
        got = _nvrun.istft_staged(Z, "hann", n_fft, 4, center, length)
        assert got.shape == shape and got.dtype == dtype
        launches = listed.cuda_standin_calls(b"cuLaunchKernel")
        assert launches == (0 if 0 in shape else 2)


def test_without_a_device_the_functions_refuse_after_their_host_checks():
    out = run_child(
        """
        import numpy as np
        import _nvrun
        def text(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        Z = np.zeros((1, 3, 9), np.complex64)
        print(text(lambda: _nvrun.istft_staged(np.zeros((1, 9)), "hann", 16, 4, True)))
        print(text(lambda: _nvrun.istft_staged(Z, "hann", 16, 0, True)))
        print(text(lambda: _nvrun.istft_staged(Z, "hann", 16, 4, True)))
        print(text(lambda: _nvrun.istft_resident(0, 0, 1, 9, 3, 27, 1, 9, 16, 4, True, -1,
                                                 "hann", 2)))
        """,
        WISPEN_TEST_CUDA_DEVICES="",
    )
    assert out.splitlines() == [
        "ValueError: expected a 3-D (batch, frames, bins) array",
        "ValueError: istft: hop must be in [1, n_fft]",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
    ]
