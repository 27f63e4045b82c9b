"""_nvrun's mel_adjoint_resident: the numeric, route, layout and key cases of
nvrun_mel_adjoint_cases.py in a fresh interpreter with the stand-in NVRTC and fresh kernel
caches; here the refusals of malformed calls (texts and order, nothing launched) and the launch
geometry of shapes too large to execute, with the real NVRTC's images listed (launches checked
and logged, nothing run)."""
import ctypes

import numpy as np
import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc
from nvrun_device_rows import launches as _launches
from nvrun_support import _nvrun, assert_refused_enqueuing_nothing, standin


def test_mel_adjoint_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_mel_adjoint_cases.py", tmp_path)


def triangles(n_mels, bins):
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    return np.array([np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
                     for lo, mid, hi in zip(edges, edges[1:], edges[2:])])


FB = triangles(4, 9)
THREE_BANDS = np.vstack([FB, np.eye(9)[[4]]])  # bin 4 in bands 1, 2 and 4


def call(batch=1, n_mels=4, frames=5, fb=FB, n_fft=16, hop=4, center=True, length=16, power=2.0,
         output="power", eps=1e-10, window="hann", prec=2):
    return lambda: _nvrun.mel_adjoint_resident(0, 0, 0, batch, n_mels, frames, n_mels * frames,
                                               frames, 1, fb, n_fft, hop, center, length, power,
                                               output, eps, window, prec)


# (call, exception type, message): in the order the driver checks, each call malformed in the
# first place it is checked and well-formed before.
ERRORS = [
    (call(prec=0, fb=np.ones((3, 9))), ValueError,
     "adjoint: half gradients compute in f32; upcast the tensors"),
    (call(fb=np.ones(9)), IndexError, "invalid axis"),
    (call(fb=np.ones((3, 9))), ValueError,
     "mel_adjoint: filterbank shape must be (n_mels, n_fft/2+1)"),
    (call(fb=np.ones((4, 8))), ValueError,
     "mel_adjoint: filterbank shape must be (n_mels, n_fft/2+1)"),
    (call(power=1.5), ValueError, "mel: power must be 1 or 2"),
    (call(power=3.0, prec=1), ValueError, "mel: power must be 1 or 2"),
    (call(length=8), ValueError, "mel: signal length must exceed pad for reflect padding"),
    (call(center=False, length=12), ValueError, "mel: signal too short for n_fft"),
    (call(hop=0), ValueError, "mel: hop must be at least 1"),
    (call(length=2**31), ValueError, "mel: signal too long"),
    (call(batch=-1), ValueError, "mel_adjoint: batch must be non-negative"),
    (call(frames=6), ValueError,
     "mel_adjoint: frames must be between 1 and the signal's frame count"),
    (call(frames=0), ValueError,
     "mel_adjoint: frames must be between 1 and the signal's frame count"),
    (call(output="db", eps=float("inf")), ValueError, "mel_adjoint: eps must be finite"),
    (call(window=np.ones(15)), ValueError,
     "window array must have win_length (16) samples, got 15"),
    (call(fb=THREE_BANDS, n_mels=5), ValueError,
     "mel_adjoint: filterbank has a bin in three or more bands"),
    (call(batch=65536), RuntimeError, "mel_adjoint: batch exceeds grid.y limit"),
    (call(batch=65536, n_fft=41, fb=triangles(4, 21), length=41), RuntimeError,
     "wispen_gwreal: batch exceeds grid.y limit"),
    (lambda: _nvrun.mel_adjoint_resident(0, 0, 0, 1, 4, 5, 20, 5, 1, FB, 16, 4.0, True, 16, 2.0,
                                         "power", 1e-10, "hann", 2),
     TypeError, "mel_adjoint_resident(): incompatible function arguments"),
]


@pytest.mark.parametrize("make, kind, message", ERRORS)
def test_malformed_calls_are_refused_in_order_and_launch_nothing(make, kind, message):
    assert_refused_enqueuing_nothing(make, kind, message)


def test_an_empty_batch_enqueues_nothing():
    lib = standin()
    _nvrun.device_count()
    lib.cuda_standin_clear_log()
    call(batch=0)()
    call(batch=0, prec=3, output="db")()
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 0


@pytest.fixture
def listed():
    lib = standin()
    _nvrun.device_count()
    _nvrun.mel_staged(np.zeros((0, 64)), "hann", FB, 16, 4, True, 2.0, "power")
    lib.cuda_standin_list_foreign_images(1)
    yield lib
    lib.cuda_standin_list_foreign_images(0)
    _nvrun.set_deterministic(False)


def _block(lib, nbytes):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 1))) == 0
    return ptr.value


# (what, B, frames, n_fft, hop, n_mels, prec, deterministic, output, launches (kernel, gx, gy,
# block, shared) without the FFT driver's; fills); centred signals of the frame count.
GEOMETRY = [
    ("fused f64", 3, 5, 64, 16, 8, 2, False, "db",
     [("mel_adjoint", 5, 3, 64, (8 + 2 * (64 + 33)) * 8), ("stft_adjoint_crop", 1, 3, 256, 0)],
     1),
    ("fused f32 deterministic", 2, 9, 8, 2, 3, 1, True, "power",
     [("mel_adjoint", 9, 2, 32, (3 + 2 * (8 + 5)) * 4), ("stft_adjoint_crop", 1, 2, 256, 0)], 0),
    ("staged Bluestein in row chunks", 7, 10000, 41, 1, 4, 2, False, "power",
     [("wispen_meladjcoef", 1, 65535, 256, 0), ("wispen_meladjcoef", 1, 4465, 256, 0),
      ("wispen_meladjpack", 1, 65535, 256, 0), ("wispen_meladjpack", 1, 4465, 256, 0),
      ("wispen_gwreal", 10000, 7, 256, 0), ("stft_adjoint_crop", 40, 7, 256, 0)], 0),
]


@pytest.mark.parametrize("what, B, F, n_fft, hop, n_mels, prec, det, output, want, fills",
                         GEOMETRY, ids=[g[0] for g in GEOMETRY])
def test_routes_and_launch_geometry(listed, what, B, F, n_fft, hop, n_mels, prec, det, output,
                                    want, fills):
    lib = listed
    _nvrun.set_deterministic(det)
    length = (F - 1) * hop + n_fft % 2
    es = 8 if prec == 2 else 4
    fb = triangles(n_mels, n_fft // 2 + 1)
    g, x, gx = (_block(lib, B * F * n_mels * es), _block(lib, B * length * es),
                _block(lib, B * length * es))

    def run():
        lib.cuda_standin_clear_log()
        _nvrun.mel_adjoint_resident(g, x, gx, B, n_mels, F, F * n_mels, 1, n_mels, fb, n_fft, hop,
                                    True, length, 2.0, output, 1e-10, "hann", prec)
        return _launches(lib)

    try:
        got = run()
        # The staged route's forward FFTs (of the signal, of the packed rows) are the FFT
        # driver's; the launches of this driver are compared in full.
        names = {w[0] for w in want}
        assert [r for r in got if r[0] in names] == want, got
        if n_fft != 41:
            assert len(got) == 2
        assert lib.cuda_standin_calls(b"cuMemsetD8Async") == fills
        # A second call compiles nothing.
        assert run() == got
        assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    finally:
        for p in (g, x, gx):
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
