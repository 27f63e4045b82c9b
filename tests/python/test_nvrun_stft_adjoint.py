"""_nvrun's stft_adjoint_resident and stft_adjoint_mode_resident: the numeric, route, layout and
launch cases of nvrun_stft_adjoint_cases.py in a fresh interpreter with the stand-in NVRTC and
fresh kernel caches; here the refusals of malformed calls (texts and order, nothing launched),
and the launch geometry of shapes too large to execute, with the real NVRTC's images listed
(launches checked and logged, nothing run)."""
import ctypes

import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_device_rows import launches as _launches
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, standin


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
    assert_refused_enqueuing_nothing(call, kind, message)


def test_an_empty_batch_enqueues_nothing():
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    plain(batch=0)()
    _nvrun.stft_adjoint_mode_resident(0, 0, 0, 0, 9, 5, 45, 5, 1, 16, 4, True, 16, "db", 1e-10,
                                      "hann", 1)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 0


OPT_IN_SHARED = 97
FUNC_SET_ATTRIBUTE = b"cuFuncSetAttribute"


@pytest.fixture
def listed():
    lib = standin()
    _nvrun.device_count()
    # An empty call makes device 0 current on this thread, for the blocks allocated here.
    _nvrun.stft_staged(np.zeros((0, 64)), "hann", 16, 4, True, "complex")
    lib.cuda_standin_list_foreign_images(1)
    yield lib
    lib.cuda_standin_list_foreign_images(0)
    _nvrun.set_deterministic(False)


def _block(lib, nbytes):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 1))) == 0
    return ptr.value


# (what, mode output or None, B, frames, n_fft, hop, prec, deterministic, launches (kernel, gx,
# gy, block, shared), fills, attribute calls); centred signals of (frames - 1)·hop samples, the
# Bluestein one uncentred with the FFT driver's launches between its first two and last two.
GEOMETRY = [
    ("fused f64 1024", None, 3, 5, 1024, 256, 2, False,
     [("stft_adjoint", 5, 3, 256, 1024 * 16), ("stft_adjoint_crop", 4, 3, 256, 0)], 1, 0),
    ("fused f64 4096, above 48 KiB", None, 1, 4, 4096, 1024, 2, True,
     [("stft_adjoint", 4, 1, 256, 4096 * 16), ("stft_adjoint_crop", 12, 1, 256, 0)], 0, 1),
    ("fused mode f32 1024", "power", 2, 4, 1024, 256, 1, False,
     [("stft_adjoint_mode", 4, 2, 256, (1024 + 513) * 8), ("stft_adjoint_crop", 3, 2, 256, 0)],
     1, 0),
    ("Bluestein FFT route in row chunks", None, 7, 10000, 41, 1, 2, False,
     [("wispen_gadjpack", 1, 65535, 256, 0), ("wispen_gadjpack", 1, 4465, 256, 0)], 0, 0),
]


@pytest.mark.parametrize("what, output, B, F, n_fft, hop, prec, det, want, fills, attributes",
                         GEOMETRY, ids=[g[0] for g in GEOMETRY])
def test_routes_and_launch_geometry(listed, what, output, B, F, n_fft, hop, prec, det, want,
                                    fills, attributes):
    lib = listed
    _nvrun.set_deterministic(det)
    bins = n_fft // 2 + 1
    length = (F - 1) * hop + (0 if output or n_fft != 41 else n_fft)
    center = n_fft != 41
    es = 8 if prec == 2 else 4
    g, x, gx = (_block(lib, B * F * bins * 2 * es), _block(lib, B * length * es),
                _block(lib, B * length * es))

    def call():
        lib.cuda_standin_clear_log()
        if output is None:
            _nvrun.stft_adjoint_resident(g, gx, B, bins, F, F * bins, 1, bins, n_fft, hop, center,
                                         length, "hann", prec)
        else:
            _nvrun.stft_adjoint_mode_resident(g, x, gx, B, bins, F, F * bins, 1, bins, n_fft, hop,
                                              center, length, output, 1e-10, "hann", prec)
        return _launches(lib)

    try:
        got = call()
        if n_fft == 41:
            assert got[:2] == want and got[-2:] == [
                ("wispen_gwreal", F, B, 256, 0),
                ("stft_adjoint_crop", (length + 255) // 256, B, 256, 0)], got
        else:
            assert got == want
        assert lib.cuda_standin_calls(b"cuMemsetD8Async") == fills
        assert lib.cuda_standin_calls(FUNC_SET_ATTRIBUTE) == attributes
        # A second call compiles nothing.
        assert call() == got
        assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    finally:
        for p in (g, x, gx):
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
