"""Run by test_nvrun_bluestein.py in a process of its own (the stand-in NVRTC, whose images the
stand-in driver runs on the CPU, must be the first NVRTC the process loads).

_nvrun's fft, rfft and irfft on lengths with a large prime factor (and odd real lengths the
Rader route cannot serve), which take the Bluestein routes: the fused complex kernel, the fused
real kernel (float) and the multi-kernel route (real double, half storage, or shared memory too
short for a fused block). Numbers against numpy.fft and _jaxbridge on the same input, staged
and resident, both directions; the launches each route makes; a repeated call is one context
selection, no compile and no table upload; forward and inverse tables are separate."""
import ctypes

import numpy as np
import pytest

from nvrun_support import _nvrun, run_child, standin  # noqa: E402
from nvrun_transform_cases import (  # noqa: E402
    _Launch, _close, _complex_rows, _device_block, _from_device, _jax_reference, _to_device)

SEED = 2915
TOL = {np.complex128: 1e-11, np.complex64: 2e-5, np.float64: 1e-11, np.float32: 2e-5}
HALF_TOL = 5e-3
OPT_IN_SHARED = 97
PRE, MUL, POST = "wispen_bgpre", "wispen_bgmul", "wispen_bgpost"


def _records(lib):
    """(kernel, threads, grid x, grid y, shared bytes, device) of every launch since the clear."""
    out = []
    for i in range(lib.cuda_standin_launch_count()):
        rec = _Launch()
        assert lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec)) == 0
        out.append((rec.kernel.decode(), rec.block[0], rec.grid[0], rec.grid[1],
                    rec.shared_bytes, rec.device))
    return out


def _staged_route(rows, m, out_len, fft="wispen_fft"):
    """The multi-kernel route's launch names and grids for `rows` rows of padded length m."""
    blocks = (m + 255) // 256
    return [(PRE, 256, blocks, rows, 0), fft, (MUL, 256, blocks, rows, 0), fft,
            (POST, 256, (out_len + 255) // 256, rows, 0)]


def _matches(records, want):
    assert len(records) == len(want), records
    for got, exp in zip(records, want):
        if isinstance(exp, str):
            assert got[0] == exp, records
        else:
            assert got[:5] == exp and got[5] == 0, records


def test_tables_are_uploaded_once_per_direction_and_a_repeated_call_only_launches():
    lib = standin()
    x = _complex_rows(np.random.default_rng(SEED), (2, 1009), np.complex128)
    _nvrun.fft_staged(x, False)
    copies = {}
    for label in ("inverse first", "inverse again", "forward again"):
        lib.cuda_standin_clear_log()
        got = _nvrun.fft_staged(x, label.startswith("inverse"))
        copies[label] = lib.cuda_standin_calls(b"cuMemcpyHtoD_v2")
        assert lib.cuda_standin_calls(b"cuCtxSetCurrent") == 1  # the staged call's own
        assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0  # the text has no direction
        # n = 1009: M = 2048, 16 * (2048 + 256 + 1) shared bytes, 2048 / 16 threads.
        assert _records(lib) == [("wispen_fft", 128, 2, 1, 36880, 0)]
    _close(got, np.fft.fft(x), 1e-11)
    # The inverse chirp and filter spectrum are tables of their own: two uploads beyond the
    # input's, once.
    assert copies == {"inverse first": 3, "inverse again": 1, "forward again": 1}


# Complex lengths: (n, rows, dtype, expected launches or None); fused complex unless stated.
COMPLEX_CASES = [
    (1009, 3, np.complex128, [("wispen_fft", 128, 3, 1, 36880)]),
    (2003, 1, np.complex128, [("wispen_fft", 252, 1, 1, 16 * (4032 + 504 + 1))]),
    (1009, 3, np.complex64, [("wispen_fft", 128, 3, 1, 8 * (2048 + 128 + 1))]),
    (4097, 1, np.complex64, [("wispen_fft", 514, 1, 1, 8 * (8232 + 514 + 1))]),
]


@pytest.mark.parametrize("n, rows, dtype, launches", COMPLEX_CASES)
def test_complex_bluestein_lengths_match_numpy_and_the_cpu_engine(n, rows, dtype, launches):
    lib = standin()
    rng = np.random.default_rng(SEED + n)
    x = _complex_rows(rng, (rows, n), dtype)
    lib.cuda_standin_clear_log()
    forward = _nvrun.fft_staged(x, False)
    assert [r[:5] for r in _records(lib)] == launches
    inverse = _nvrun.fft_staged(x, True)
    assert forward.dtype == dtype and forward.shape == (rows, n)
    wide = x.astype(np.complex128)
    _close(forward, np.fft.fft(wide), TOL[dtype])
    _close(inverse, np.fft.ifft(wide), TOL[dtype])
    cpu = _jax_reference("wispen_fft", x.shape, dtype, x, inverse=np.int64(1))
    _close(inverse, cpu.astype(np.complex128), TOL[dtype])


# Real lengths: (n, rows, dtype, forward launches, inverse launches). Double takes the
# multi-kernel route; float the fused real kernel, two rows per block.
REAL_CASES = [
    (5, 3, np.float64, _staged_route(3, 12, 3), _staged_route(3, 12, 5)),
    (1009, 1, np.float64, _staged_route(1, 2048, 505), _staged_route(1, 2048, 1009)),
    (1009, 3, np.float32, [("wispen_rfft", 128, 2, 1, 8 * (2048 + 128 + 1))],
     [("wispen_irfft", 128, 2, 1, 8 * (2048 + 128 + 1))]),
    # Even n = 2 * 53: bin n/2 exists and its imaginary part is ignored; M = 216, 16 threads.
    (106, 2, np.float32, [("wispen_rfft", 16, 1, 1, 8 * (216 + 13 + 1))],
     [("wispen_irfft", 16, 1, 1, 8 * (216 + 13 + 1))]),
]


@pytest.mark.parametrize("n, rows, dtype, forward_launches, inverse_launches", REAL_CASES)
def test_real_bluestein_lengths_match_numpy_and_the_cpu_engine(n, rows, dtype, forward_launches,
                                                               inverse_launches):
    lib = standin()
    rng = np.random.default_rng(SEED + 3 * n)
    ctype = np.complex128 if dtype == np.float64 else np.complex64
    x = rng.standard_normal((rows, n)).astype(dtype)
    lib.cuda_standin_clear_log()
    bins = _nvrun.rfft_staged(x)
    _matches(_records(lib), forward_launches)
    assert bins.dtype == ctype and bins.shape == (rows, n // 2 + 1)
    _close(bins, np.fft.rfft(x.astype(np.float64)), TOL[dtype])
    cpu = _jax_reference("wispen_rfft", bins.shape, ctype, x)
    _close(bins, cpu.astype(np.complex128), TOL[dtype])

    # Imaginary parts in bin 0 (and bin n/2 for even n) are ignored, as numpy does.
    spectrum = _complex_rows(rng, (rows, n // 2 + 1), ctype)
    lib.cuda_standin_clear_log()
    samples = _nvrun.irfft_staged(spectrum, n)
    _matches(_records(lib), inverse_launches)
    assert samples.dtype == dtype and samples.shape == (rows, n)
    _close(samples, np.fft.irfft(spectrum.astype(np.complex128), n), TOL[dtype])
    _close(_nvrun.irfft_staged(_nvrun.rfft_staged(x), n), x, TOL[dtype])


def test_a_repeated_multi_kernel_call_is_one_selection_and_five_launches():
    lib = standin()
    x = np.random.default_rng(SEED).standard_normal((3, 5))
    _nvrun.rfft_staged(x)
    lib.cuda_standin_clear_log()
    _close(_nvrun.rfft_staged(x), np.fft.rfft(x), 1e-11)
    assert lib.cuda_standin_calls(b"cuCtxSetCurrent") == 1
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    assert lib.cuda_standin_calls(b"cuMemcpyHtoD_v2") == 1
    assert lib.cuda_standin_calls(b"cuMemAlloc_v2") == 0  # the scratch comes from the pool
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 5


def _half(a):
    return a.view(np.float32).astype(np.float16)


def _from_half(h):
    return h.astype(np.float32).view(np.complex64).astype(np.complex128)


def test_half_storage_takes_the_multi_kernel_route_in_every_mode():
    lib = standin()
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current on this thread
    rng = np.random.default_rng(SEED + 1)
    n, rows = 1009, 3
    x = _half(_complex_rows(rng, (rows, n), np.complex64) * 0.25)
    exact = _from_half(x)
    for inverse in (False, True):
        p = _to_device(lib, x)
        lib.cuda_standin_clear_log()
        _nvrun.fft_resident(p, p, rows, n, inverse, 0, 0, 0)  # in place
        _matches(_records(lib), _staged_route(rows, 2048, n))
        got = _from_half(_from_device(lib, p, x.shape, np.float16))
        _close(got, np.fft.ifft(exact) if inverse else np.fft.fft(exact), HALF_TOL)
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0

    r = (rng.standard_normal((rows, n)) * 0.25).astype(np.float16)
    pr, pb = _to_device(lib, r), _device_block(lib, rows * (n // 2 + 1) * 4)
    lib.cuda_standin_clear_log()
    _nvrun.rfft_resident(pr, pb, rows, n, 0, 0, 0)
    _matches(_records(lib), _staged_route(rows, 2048, n // 2 + 1))
    bins = _from_device(lib, pb, (rows, 2 * (n // 2 + 1)), np.float16)
    _close(_from_half(bins), np.fft.rfft(r.astype(np.float64)), HALF_TOL)
    lib.cuda_standin_clear_log()
    _nvrun.irfft_resident(pb, pr, rows, n, 3, 0, 0)
    _matches(_records(lib), _staged_route(rows, 2048, n))
    back = _from_device(lib, pr, r.shape, np.float16).astype(np.float64)
    _close(back, np.fft.irfft(_from_half(bins), n), HALF_TOL)
    for ptr in (pr, pb):
        assert lib.cuMemFree_v2(ctypes.c_uint64(ptr)) == 0


def test_short_shared_memory_gives_the_same_numbers_through_the_multi_kernel_route():
    lib = standin()
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)
    rng = np.random.default_rng(SEED + 2)
    x = _complex_rows(rng, (3, 1009), np.complex128)
    before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 36864)  # the fused block needs 36880
    try:
        px = _to_device(lib, x)
        pout = _device_block(lib, x.nbytes)
        for inverse, ref in ((False, np.fft.fft(x)), (True, np.fft.ifft(x))):
            lib.cuda_standin_clear_log()
            _nvrun.fft_resident(px, pout, 3, 1009, inverse, 2, 0, 0)
            _matches(_records(lib), _staged_route(3, 2048, 1009))
            _close(_from_device(lib, pout, x.shape, np.complex128), ref, 1e-11)
        for ptr in (px, pout):
            assert lib.cuMemFree_v2(ctypes.c_uint64(ptr)) == 0
    finally:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, before)


def test_every_launch_names_the_calls_device_with_two_devices_on_one_thread():
    out = run_child(
        """
        import ctypes, os
        import numpy as np
        import _nvrun
        lib = ctypes.CDLL(os.environ["WISPEN_CUDA_PATH"])
        _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)
        ptr = ctypes.c_uint64()
        assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(1 << 16)) == 0
        p = ptr.value
        lib.cuda_standin_clear_log()
        for dev in (1, 0, 1):
            _nvrun.fft_resident(p, p, 1, 1009, False, 2, dev, 0)  # fused complex
            _nvrun.rfft_resident(p, p + 32768, 1, 5, 2, dev, 0)  # multi-kernel real
        class Launch(ctypes.Structure):
            _fields_ = [("kernel", ctypes.c_char * 128), ("grid", ctypes.c_uint * 3),
                        ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                        ("stream", ctypes.c_void_p), ("device", ctypes.c_int),
                        ("from_graph", ctypes.c_int)]
        devices = []
        for i in range(lib.cuda_standin_launch_count()):
            rec = Launch()
            lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec))
            devices.append(rec.device)
        print(devices)
        """,
        WISPEN_TEST_CUDA_DEVICES="8.6,8.6",
    )
    assert out.strip() == str([1] * 6 + [0] * 6 + [1] * 6)


def test_a_padded_length_too_long_for_one_block_runs_its_transforms_in_four_steps():
    # Double n = 20011: M = 40320 fits no block, so each length-M transform of the multi-kernel
    # route is two four-step passes: seven launches in all.
    lib = standin()
    rng = np.random.default_rng(SEED + 20011)
    x = _complex_rows(rng, (1, 20011), np.complex128)
    lib.cuda_standin_clear_log()
    got = _nvrun.fft_staged(x, False)
    names = [r[0] for r in _records(lib)]
    assert names == [PRE, "wispen_fft", "wispen_fft", MUL, "wispen_fft", "wispen_fft", POST]
    _close(got, np.fft.fft(x), TOL[np.complex128])
    _close(_nvrun.fft_staged(got, True), x, TOL[np.complex128])
