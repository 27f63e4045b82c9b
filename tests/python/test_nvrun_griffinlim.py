"""_nvrun's griffinlim_staged and griffinlim_resident on the stand-in CUDA driver.

In this process (the real NVRTC compiles, images are listed, not executed): the launch sequence
of a call from the launch log (per iteration the product, the inverse STFT, the STFT and the
step; the fill of the whole previous-spectrogram plane; nothing compiled, allocated or waited
for on a repeated resident call), the result shapes and dtypes, the table of malformed calls
with their texts (nothing enqueued) and the failed fill and copy naming their call. The numbers
(against a numpy loop, _jaxbridge and librosa, the resident form's final phase, deterministic
mode) are checked with the kernels executing, in a process of its own with the stand-in NVRTC:
nvrun_griffinlim_cases.py."""
import ctypes

import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_device_rows import launches as _launches
from nvrun_support import _nvrun, standin

N_FFT, HOP, BINS = 16, 4, 9


def test_griffinlim_cases_with_the_kernels_executing(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_griffinlim_cases.py", tmp_path)


def _log(lib):
    lib.cuda_standin_log_line.restype = ctypes.c_char_p
    return [lib.cuda_standin_log_line(ctypes.c_size_t(i)).decode()
            for i in range(lib.cuda_standin_log_size())]


def _empty_planes(dtype=np.float64, batch=0, frames=4):
    return np.zeros((batch, frames, BINS), dtype), np.zeros((batch, frames, BINS), complex)


@pytest.fixture
def listed():
    """Kernels compiled by the real NVRTC are loaded as listings: launches are checked and
    logged but run nothing."""
    lib = standin()
    lib.cuda_standin_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    _nvrun.griffinlim_staged(*_empty_planes(), "hann", N_FFT, HOP, True, 1, 0.9, 0)  # device 0
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_clear_log()
    yield lib
    lib.cuda_standin_list_foreign_images(0)
    _nvrun.set_deterministic(0)


def _blocks(lib, nbytes):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 1))) == 0
    return ptr.value


# (prec, deterministic): the double and the float instance, the inverse STFT accumulating (its
# own fill per call) and deterministic (no fill of its own).
@pytest.mark.parametrize("prec, det", [(2, False), (1, True)])
def test_each_iteration_is_product_inverse_stft_stft_and_step_with_no_host_wait(listed, prec,
                                                                              det):
    _nvrun.set_deterministic(det)
    B, F, n_iter = 2, 20, 3
    plane, es = B * F * BINS, 8 if prec == 2 else 4
    s, ang, y = (_blocks(listed, plane * 2 * es) for _ in range(3))

    def call():
        listed.cuda_standin_clear_log()
        _nvrun.griffinlim_resident(s, ang, y, B, F, BINS, N_FFT, HOP, True, n_iter, 0.99, 0,
                                   "hann", prec)
        return _launches(listed), _log(listed)

    try:
        launches, log = call()
        elementwise = ((plane + 255) // 256, 1, 256, 0)
        names = [k[0] for k in launches]
        per_iter = ["wispen_gl_mul", "istft_frames", "istft_normalize", "wispen_stft",
                    "wispen_gl_step"]
        assert names == per_iter * n_iter + per_iter[:3], names
        for k in launches:
            if k[0].startswith("wispen_gl_"):
                assert k[1:] == elementwise, k
        fills = [line for line in log if line.startswith("cuMemsetD8Async")]
        assert len(fills) == (1 if det else 1 + n_iter + 1), fills
        # The first fill clears every complex value of the previous-spectrogram plane.
        assert fills[0].split()[1].endswith(f"+{plane * 2 * es}"), fills[0]
        # Warm: nothing compiled, loaded, allocated or waited for; the same launches.
        again, log = call()
        assert again == launches
        for name in ("cuModuleLoadData", "cuMemAlloc_v2", "cuStreamSynchronize",
                     "cuCtxSynchronize", "cuMemcpyDtoH_v2"):
            assert listed.cuda_standin_calls(name.encode()) == 0, name
    finally:
        for p in (s, ang, y):
            assert listed.cuMemFree_v2(ctypes.c_uint64(p)) == 0


# (S dtype, frames, center, length, result shape, result dtype): the driver by S's dtype (float16
# and float32 run the float driver), the natural length, a cut one and an over-long one cut to
# full − pad, and an empty batch with no launch.
SHAPES = [
    (np.float64, 5, True, 0, (2, 16), np.float64),
    (np.float32, 5, True, 10, (2, 10), np.float32),
    (np.float16, 5, True, 999, (2, 24), np.float32),
    (np.float64, 5, False, -1, (2, 32), np.float64),
]


@pytest.mark.parametrize("dtype, frames, center, length, shape, out_dtype", SHAPES)
def test_staged_result_shape_and_precision(listed, dtype, frames, center, length, shape,
                                           out_dtype):
    S, ang = _empty_planes(dtype, 2, frames)
    got = _nvrun.griffinlim_staged(S, ang, "hann", N_FFT, HOP, center, 1, 0.5, length)
    assert got.shape == shape and got.dtype == out_dtype
    assert "wispen_gl_step" in [k[0] for k in _launches(listed)]
    listed.cuda_standin_clear_log()
    got = _nvrun.griffinlim_staged(*_empty_planes(dtype, 0, frames), "hann", N_FFT, HOP, center,
                                   1, 0.5, length)
    assert got.shape == (0, shape[1]) and got.dtype == out_dtype
    assert listed.cuda_standin_calls(b"cuLaunchKernel") == 0


def _planes(batch=1, frames=4, bins=BINS, dtype=np.float64):
    return np.ones((batch, frames, bins), dtype), np.ones((batch, frames, bins), complex)


NOLA_WINDOW = np.array([0.0, 1.0] * 8)  # zero at every even index: no energy on phase 0 of hop 2
HALF = "griffinlim: half planes compute in f32 - upcast the tensors"

# (call, type, text prefix): the malformed calls of both functions, in the order the checks run.
ERRORS = [
    (lambda: _nvrun.griffinlim_staged(np.ones((4, BINS)), np.ones((4, BINS), complex), "hann",
                                      N_FFT, HOP, True, 1, 0.9, 0),
     ValueError, "griffinlim: expected (batch, frames, bins) planes"),
    (lambda: _nvrun.griffinlim_staged(_planes()[0], np.ones((1, 4, 9, 1), complex), "hann", N_FFT,
                                      HOP, True, 1, 0.9, 0),
     ValueError, "griffinlim: expected (batch, frames, bins) planes"),
    (lambda: _nvrun.griffinlim_staged(_planes()[0], _planes(frames=5)[1], "hann", N_FFT, HOP, True,
                                      1, 0.9, 0),
     ValueError, "griffinlim: phase plane must match S"),
    (lambda: _nvrun.griffinlim_staged(*_planes(bins=8), "hann", N_FFT, HOP, True, 1, 0.9, 0),
     ValueError, "griffinlim: bins must be n_fft/2+1"),
    (lambda: _nvrun.griffinlim_staged(*_planes(), "hann", N_FFT, 0, True, 1, 0.9, 0), ValueError,
     "istft: hop must be in [1, n_fft]"),
    (lambda: _nvrun.griffinlim_staged(*_planes(), "hann", N_FFT, -3, True, 1, 0.9, 0), ValueError,
     "istft: hop must be in [1, n_fft]"),
    (lambda: _nvrun.griffinlim_staged(*_planes(frames=1), "hann", N_FFT, HOP, True, 1, 0.9, 0),
     ValueError, "stft: signal length must exceed pad for reflect padding"),
    (lambda: _nvrun.griffinlim_staged(*_planes(frames=0), "hann", N_FFT, HOP, False, 1, 0.9, 0),
     ValueError, "stft: signal too short for n_fft"),
    (lambda: _nvrun.griffinlim_staged(*_planes(), "hann", N_FFT, 17, True, 1, 0.9, 0), ValueError,
     "istft: hop must be in [1, n_fft]"),
    (lambda: _nvrun.griffinlim_staged(*_planes(frames=9), NOLA_WINDOW, N_FFT, 2, True, 1, 0.9, 0),
     ValueError, "istft: window/hop combination violates NOLA"),
    (lambda: _nvrun.griffinlim_staged(*_planes(), "nosuch", N_FFT, HOP, True, 1, 0.9, 0),
     ValueError, "window must be one of ("),
    (lambda: _nvrun.griffinlim_staged([[[1.0] * BINS]], _planes(1, 1)[1], "hann", N_FFT, HOP,
                                      True, 1, 0.9, 0),
     TypeError, "griffinlim_staged(): incompatible function arguments"),
    (lambda: _nvrun.griffinlim_resident(0, 0, 0, 1, 4, BINS, N_FFT, HOP, True, 1, 0.9, 0, 3.5, 0),
     ValueError, HALF),
    (lambda: _nvrun.griffinlim_resident(0, 0, 0, 1, 4, BINS, N_FFT, HOP, True, 1, 0.9, 0, 3.5, 1),
     ValueError, "window must be a name or a 1-D float array"),
    (lambda: _nvrun.griffinlim_resident(0, 0, 0, -1, 4, BINS, N_FFT, HOP, True, 1, 0.9, 0, "hann",
                                        2),
     ValueError, "griffinlim: batch must be non-negative"),
    (lambda: _nvrun.griffinlim_resident(0, 0, 0, 1, 4, 8, N_FFT, HOP, True, 1, 0.9, 0, "hann", 3),
     ValueError, "griffinlim: bins must be n_fft/2+1"),
]


@pytest.mark.parametrize("call, kind, text", ERRORS)
def test_malformed_calls_are_refused_in_order_with_nothing_enqueued(listed, call, kind, text):
    listed.cuda_standin_clear_log()
    with pytest.raises(kind) as caught:
        call()
    assert str(caught.value).startswith(text), str(caught.value)
    for name in (b"cuLaunchKernel", b"cuMemsetD8Async", b"cuMemAlloc_v2", b"cuMemcpyHtoD_v2"):
        assert listed.cuda_standin_calls(name) == 0, name


# (symbol, calls of it to let pass, message): the fill of the previous spectrogram (the first
# fill in deterministic mode) and the staged copy back.
FAILURES = [
    ("cuMemsetD8Async", 0, "src/cuda_like/ops/reconstruct:34: memsetD8Async(dprev.p, 0, "
     "plane * 2 * sizeof(T), (stream_t)stream)"),
    ("cuMemcpyDtoH_v2", 0, "src/cuda_like/ops/reconstruct:98: memcpyDtoH(y.mutable_data(), "
     "dy.p, (size_t)B * Lf * sizeof(T))"),
]


@pytest.mark.parametrize("symbol, skip, want", FAILURES)
def test_failed_fill_and_copy_name_their_call_and_give_the_blocks_back(listed, symbol, skip, want):
    _nvrun.set_deterministic(1)

    def call():
        _nvrun.griffinlim_staged(*_planes(2, 5), "hann", N_FFT, HOP, True, 2, 0.9, 0)

    call()  # compiled and pooled beforehand
    live = listed.cuda_standin_live_device_blocks()
    listed.cuda_standin_fail(symbol.encode(), 1, skip, 1)
    try:
        with pytest.raises(RuntimeError) as caught:
            call()
    finally:
        listed.cuda_standin_clear_failures()
    assert str(caught.value).startswith(want + " failed: "), str(caught.value)
    assert listed.cuda_standin_live_device_blocks() == live
    call()
