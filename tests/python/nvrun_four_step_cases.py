"""Run by test_nvrun_four_step.py in a process of its own with the stand-in NVRTC (as
nvrun_transform_cases.py is): _nvrun's fft on rows that fit no block's shared memory, which the
complex driver hands to the four-step route (two launches over a pooled scratch block), on the
stand-in CUDA driver with the kernels executing on the CPU. Numbers against numpy.fft and
_jaxbridge's wispen_fft; the launches against the route's geometry for the stand-in's 8.6 device
(101376 bytes of opt-in shared memory per block)."""
import ctypes
import os
import pathlib

import numpy as np
import pytest

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")

from nvrun_device_rows import launch_records  # noqa: E402
from nvrun_support import _nvrun, standin  # noqa: E402

SEED = 2916
TOL = {np.complex128: 1e-11, np.complex64: 2e-5}
OPTIN = 97  # the device attribute of the opt-in shared memory per block
SHARED_86 = 101376

assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_four_step.py"


def _launches(lib):
    """(kernel, threads, (grid x, grid y), shared bytes, stream) of every logged launch."""
    return [(r.kernel.decode(), r.block[0], (r.grid[0], r.grid[1]), r.shared_bytes, r.stream)
            for r in launch_records(lib)]


def _two_passes(rows, first, second, stream=None):
    """The launches of one call: pass 0 then pass 1, each (grid x, threads, shared bytes)."""
    return [("wispen_fft", first[1], (first[0], rows), first[2], stream),
            ("wispen_fft", second[1], (second[0], rows), second[2], stream)]


def _close(got, ref, tol):
    scale = max(np.max(np.abs(ref)), 1e-300)
    assert np.max(np.abs(got - ref)) <= tol * scale


def _complex_rows(rng, shape, dtype):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def _cpu_fft(x):
    import jaxbridge_targets
    return jaxbridge_targets.ffi("wispen_fft", x.shape, x.dtype, x, inverse=np.int64(0))


# (n, rows, dtype, pass 0, pass 1) with each pass's (grid x, threads, shared bytes) from the
# split N1 x N2 (N1 the largest divisor <= sqrt(n) whose sub-transforms fit), the sub-transforms
# per block f, e (16, 8, 4, 2 within half the shared memory in double, all of it in float),
# threads f * N2 / q clamped to 128..1024 (q 8 double, 16 float) and shared bytes
# elem * (d + (d - 1) / 16 + 1) for the d = f * N2 values of a tile. Powers of two by the length
# test (double from 16384, float from 32768), long other lengths (double 10000 = 100 x 100,
# float 12000 = 100 x 120), and rows the shared-memory route cannot hold (double 7000 = 70 x 100,
# float 16384 = 128 x 128).
CASES = [
    (16384, 3, np.complex128, (8, 256, 34816), (8, 256, 34816)),
    (65536, 1, np.complex128, (32, 256, 34816), (32, 256, 34816)),
    (32768, 1, np.complex64, (8, 256, 34816), (16, 128, 17408)),
    (10000, 3, np.complex128, (25, 128, 6800), (25, 128, 6800)),
    (12000, 1, np.complex64, (25, 128, 4080), (15, 128, 6800)),
    (7000, 3, np.complex128, (35, 128, 3408), (25, 128, 4768)),
    (16384, 1, np.complex64, (8, 128, 17408), (8, 128, 17408)),
]


@pytest.mark.parametrize("n, rows, dtype, first, second", CASES)
def test_staged_four_step_matches_numpy_and_the_cpu_engine(n, rows, dtype, first, second):
    lib = standin()
    rng = np.random.default_rng(SEED + n)
    x = _complex_rows(rng, (rows, n), dtype)
    wide = x.astype(np.complex128)
    for inverse in (False, True):
        lib.cuda_standin_clear_log()
        got = _nvrun.fft_staged(x, inverse)
        assert _launches(lib) == _two_passes(rows, first, second)
        assert got.dtype == dtype and got.shape == (rows, n)
        _close(got, np.fft.ifft(wide) if inverse else np.fft.fft(wide), TOL[dtype])
        if not inverse:
            _close(got, _cpu_fft(x).astype(np.complex128), TOL[dtype])


def test_a_repeated_call_compiles_nothing_and_reuses_the_pooled_scratch():
    lib = standin()
    x = _complex_rows(np.random.default_rng(SEED), (3, 16384), np.complex128)
    first = _nvrun.fft_staged(x, False)
    lib.cuda_standin_clear_log()
    again = _nvrun.fft_staged(x, False)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 2
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    assert lib.cuda_standin_calls(b"cuMemAlloc_v2") == 0
    assert lib.cuda_standin_calls(b"cuMemFree_v2") == 0
    np.testing.assert_array_equal(again, first)


def _device_block(lib, nbytes):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(nbytes)) == 0
    return ptr.value


def _to_device(lib, array):
    ptr = _device_block(lib, array.nbytes)
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr), array.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(array.nbytes)) == 0
    return ptr


def _from_device(lib, ptr, shape, dtype):
    out = np.empty(shape, dtype)
    assert lib.cuCtxSynchronize() == 0
    assert lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                               ctypes.c_size_t(out.nbytes)) == 0
    return out


# Resident calls (prec, n, rows, inverse, in place): full storage on a stream of the caller,
# half storage (prec 0 and paired half 3, both the same half-pair route) in place.
RESIDENT = [
    (2, 16384, 3, True, True),
    (1, 32768, 1, False, False),
    (0, 32768, 3, False, True),
    (0, 32768, 1, True, True),
    (3, 32768, 1, False, False),
]


@pytest.mark.parametrize("prec, n, rows, inverse, in_place", RESIDENT)
def test_resident_four_step_calls(prec, n, rows, inverse, in_place):
    lib = standin()
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current on this thread
    rng = np.random.default_rng(SEED + 5 * n + prec)
    dtype = np.complex128 if prec == 2 else np.complex64
    x = _complex_rows(rng, (rows, n), dtype)
    if prec in (0, 3):
        stored = x.view(np.float32).astype(np.float16)
        exact = stored.astype(np.float32).view(np.complex64).astype(np.complex128)
        tol = 5e-3
    else:
        stored, exact, tol = x, x.astype(np.complex128), TOL[dtype]
    stream = ctypes.c_void_p()
    assert lib.cuStreamCreate(ctypes.byref(stream), 0) == 0
    px = _to_device(lib, stored)
    pout = px if in_place else _device_block(lib, stored.nbytes)
    lib.cuda_standin_clear_log()
    _nvrun.fft_resident(px, pout, rows, n, inverse, prec, 0, stream.value)
    launches = _launches(lib)
    assert lib.cuda_standin_calls(b"cuStreamSynchronize") == 0
    got = _from_device(lib, pout, stored.shape, stored.dtype)
    if prec in (0, 3):
        got = got.astype(np.float32).view(np.complex64)
    for p in {px, pout}:
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
    assert lib.cuStreamDestroy_v2(stream) == 0
    assert [(k, t, g, s) for k, t, g, s, _ in launches] == [
        (k, t, g, s) for k, t, g, s, _ in _two_passes(rows, *CASE_GEOMETRY[(dtype, n)])]
    assert all(s == stream.value for *_, s in launches)
    _close(got, np.fft.ifft(exact) if inverse else np.fft.fft(exact), tol)


CASE_GEOMETRY = {(c[2], c[0]): (c[3], c[4]) for c in CASES}


def test_half_storage_rows_beyond_the_shared_memory_route_are_refused():
    # Float 16384 in half storage: the shared-memory route needs 131072 bytes and hands half
    # storage to no other route.
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)
    with pytest.raises(ValueError, match="^fft: n exceeds the device shared-memory limit$"):
        _nvrun.fft_resident(0, 0, 1, 16384, False, 0, 0, 0)


def test_a_forced_shared_memory_route_that_does_not_fit_falls_back_to_four_step():
    # Double 4096 with core = 1 asks for the shared-memory route (65536 bytes); on a device with
    # 49152 bytes per block the four-step route takes it with the split 64 x 64.
    lib = standin()
    x = _complex_rows(np.random.default_rng(SEED), (2, 4096), np.complex128)
    _nvrun.set_shape_hint("fft", 4096, 0, False, 64, "", 0, 0, 0, 0, 0, 1)
    lib.cuda_standin_set_attribute(0, OPTIN, 49152)
    try:
        lib.cuda_standin_clear_log()
        got = _nvrun.fft_staged(x, False)
        assert _launches(lib) == _two_passes(2, (4, 128, 17408), (4, 128, 17408))
        _close(got, np.fft.fft(x), 1e-11)
    finally:
        lib.cuda_standin_set_attribute(0, OPTIN, SHARED_86)
        _nvrun.shape_hint_clear()
    # With the device's own limit the shared-memory route holds the row again.
    lib.cuda_standin_clear_log()
    _nvrun.set_shape_hint("fft", 4096, 0, False, 64, "", 0, 0, 0, 0, 0, 1)
    try:
        _close(_nvrun.fft_staged(x, False), np.fft.fft(x), 1e-11)
        assert [(k, t, s) for k, t, _, s, _ in _launches(lib)] == [("wispen_fft", 256, 65536)]
    finally:
        _nvrun.shape_hint_clear()
