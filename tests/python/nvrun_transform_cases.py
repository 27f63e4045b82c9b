"""Run by test_nvrun_transforms.py in a process of its own (_nvrun keeps the NVRTC it loads
first for the process, and these cases need the stand-in NVRTC, whose images the stand-in driver
runs; the other _nvrun tests need the real one).

_nvrun's fft, rfft and irfft, staged and resident, on the stand-in CUDA driver with the
stand-in NVRTC (the real NVRTC compiles every kernel text) and the kernels executing on the CPU:
numbers against numpy.fft and _jaxbridge's CPU transforms on the same input, the launch cache
(one plan and compile per shape, a repeated call is one launch), the shape and length refusals,
empty batches, and the calls without a device."""
import ctypes
import os
import pathlib

import numpy as np
import pytest

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")

from nvrun_support import _nvrun, run_child, standin  # noqa: E402

SEED = 2029
TOL = {np.complex128: 1e-11, np.complex64: 2e-5, np.float64: 1e-11, np.float32: 2e-5}


assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_transforms.py"


def _close(got, ref, tol):
    scale = max(np.max(np.abs(ref)), 1e-300)
    assert np.max(np.abs(got - ref)) <= tol * scale


def _complex_rows(rng, shape, dtype):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def _jax_reference(target, out_shape, out_dtype, *args, **attrs):
    import jaxbridge_targets
    return jaxbridge_targets.ffi(target, out_shape, out_dtype, *args, **attrs)


# Lengths reaching every built route: EPT (64, 169 in double), three passes (343), register
# (512, 4096, 8192 by default, 96 and 384 by the split search), shared memory for powers of two,
# smooth lengths, a Rader prime and n = 1; rows chosen odd and around the rows per block.
COMPLEX_CASES = [
    (64, 5, np.complex128),
    (169, 13, np.complex128),
    (343, 7, np.complex128),
    (512, 3, np.complex64),
    (4096, 3, np.complex128),
    (8192, 1, np.complex64),
    (96, 5, np.complex64),
    (384, 3, np.complex128),
    (256, 3, np.complex64),
    (1024, 2, np.complex128),
    (100, 7, np.complex64),
    (720, 3, np.complex128),
    (17, 9, np.complex128),
    (1, 4, np.complex64),
]


@pytest.mark.parametrize("n, rows, dtype", COMPLEX_CASES)
def test_fft_staged_matches_numpy_and_the_cpu_engine(n, rows, dtype):
    rng = np.random.default_rng(SEED + n)
    x = _complex_rows(rng, (rows, n), dtype)
    forward = _nvrun.fft_staged(x, False)
    inverse = _nvrun.fft_staged(x, True)
    assert forward.dtype == dtype and forward.shape == (rows, n)
    assert forward.flags.c_contiguous
    wide = x.astype(np.complex128)
    _close(forward, np.fft.fft(wide), TOL[dtype])
    _close(inverse, np.fft.ifft(wide), TOL[dtype])
    cpu = _jax_reference("wispen_fft", x.shape, dtype, x, inverse=np.int64(0))
    _close(forward, cpu.astype(np.complex128), TOL[dtype])


# Tiny (1, 2, 3), odd two-row lengths (15, 63) and even one-row lengths (register: 64, 100 and
# 1024 forward; shared memory: float inverses, double 20 = L 10), both precisions.
REAL_CASES = [
    (1, 3, np.float64),
    (2, 2, np.float32),
    (3, 5, np.float64),
    (15, 3, np.float64),
    (63, 2, np.float32),
    (64, 5, np.float32),
    (100, 3, np.float64),
    (20, 3, np.float64),
    (1024, 2, np.float64),
]


@pytest.mark.parametrize("n, rows, dtype", REAL_CASES)
def test_rfft_and_irfft_staged_match_numpy_and_the_cpu_engine(n, rows, dtype):
    rng = np.random.default_rng(SEED + 7 * n)
    x = rng.standard_normal((rows, n)).astype(dtype)
    ctype = np.complex128 if dtype == np.float64 else np.complex64
    bins = _nvrun.rfft_staged(x)
    assert bins.dtype == ctype and bins.shape == (rows, n // 2 + 1)
    _close(bins, np.fft.rfft(x.astype(np.float64)), TOL[dtype])
    cpu = _jax_reference("wispen_rfft", bins.shape, ctype, x)
    _close(bins, cpu.astype(np.complex128), TOL[dtype])

    # A spectrum with imaginary parts in bins 0 and n/2, which the inverse ignores like numpy.
    spectrum = _complex_rows(rng, (rows, n // 2 + 1), ctype)
    samples = _nvrun.irfft_staged(spectrum, n)
    assert samples.dtype == dtype and samples.shape == (rows, n)
    _close(samples, np.fft.irfft(spectrum.astype(np.complex128), n), TOL[dtype])
    cpu = _jax_reference("wispen_irfft", samples.shape, dtype, spectrum, n=np.int64(n))
    _close(samples, cpu.astype(np.float64), TOL[dtype])


def test_staged_inputs_are_converted_and_results_are_fresh():
    rng = np.random.default_rng(SEED)
    # A transposed (non-contiguous) array and an int array run the float instance's conversion.
    x = _complex_rows(rng, (16, 3), np.complex128).T
    got = _nvrun.fft_staged(x, False)
    assert got.dtype == np.complex128 and got.flags.c_contiguous
    _close(got, np.fft.fft(x), 1e-11)
    # float64 input runs the float instance too (only complex128 selects the double one).
    assert _nvrun.fft_staged(np.ones((2, 8)), False).dtype == np.complex64
    ints = np.arange(24).reshape(3, 8)
    got = _nvrun.fft_staged(ints, False)
    assert got.dtype == np.complex64
    _close(got, np.fft.fft(ints), 2e-5)
    halves = rng.standard_normal((2, 32)).astype(np.float16)
    got = _nvrun.rfft_staged(halves)
    assert got.dtype == np.complex64
    _close(got, np.fft.rfft(halves.astype(np.float64)), 2e-5)
    # Round trips reproduce the input within rounding.
    y = _complex_rows(rng, (3, 48), np.complex128)
    _close(_nvrun.fft_staged(_nvrun.fft_staged(y, False), True), y, 1e-11)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _nvrun.fft_staged(np.zeros(8, np.complex128), False),
         "fft: x must be [B, N] complex"),
        (lambda: _nvrun.fft_staged(np.zeros((2, 2, 2), np.complex64), False),
         "fft: x must be [B, N] complex"),
        (lambda: _nvrun.rfft_staged(np.zeros(8)), "rfft: x must be [B, N] real"),
        (lambda: _nvrun.irfft_staged(np.zeros((3, 4), np.complex128), 8),
         "irfft: X must be [B, n // 2 + 1] complex"),
        (lambda: _nvrun.fft_staged(np.zeros((2, 0), np.complex128), False),
         "fft: n must be at least 1"),
        (lambda: _nvrun.rfft_staged(np.zeros((2, 0))), "rfft: n must be at least 1"),
        (lambda: _nvrun.irfft_staged(np.zeros((2, 1), np.complex128), 0),
         "irfft: n must be at least 1"),
    ],
)
def test_bad_shapes_are_refused(call, message):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    assert str(caught.value).startswith(message)
    if "must" in message:
        assert caught.type is ValueError


def test_irfft_width_follows_integer_division_and_empty_batches_give_empty_results():
    rng = np.random.default_rng(SEED)
    bins = _nvrun.rfft_staged(rng.standard_normal((3, 9)))
    assert bins.shape == (3, 5)
    assert _nvrun.irfft_staged(bins, 9).shape == (3, 9)
    assert _nvrun.irfft_staged(bins, 8).shape == (3, 8)
    with pytest.raises(ValueError, match=r"^irfft: X must be \[B, n // 2 \+ 1\] complex$"):
        _nvrun.irfft_staged(bins, 10)
    lib = standin()
    lib.cuda_standin_clear_log()
    empty = [
        (_nvrun.fft_staged(np.zeros((0, 8), np.complex128), False), (0, 8), np.complex128),
        (_nvrun.rfft_staged(np.zeros((0, 8), np.float32)), (0, 5), np.complex64),
        (_nvrun.irfft_staged(np.zeros((0, 5), np.complex128), 8), (0, 8), np.float64),
    ]
    for got, shape, dtype in empty:
        assert got.shape == shape and got.dtype == dtype
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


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


def test_resident_calls_transform_device_rows_in_place_and_out_of_place():
    lib = standin()
    _nvrun.device_count()
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current on this thread
    rng = np.random.default_rng(SEED)
    x = _complex_rows(rng, (5, 128), np.complex128)
    px = _to_device(lib, x)
    _nvrun.fft_resident(px, px, 5, 128, False, 2, 0, 0)  # in place, double
    _close(_from_device(lib, px, x.shape, np.complex128), np.fft.fft(x), 1e-11)

    # prec 5 runs as float32; prec 0 stores half pairs.
    xf = x.astype(np.complex64)
    pf, pout = _to_device(lib, xf), _device_block(lib, xf.nbytes)
    _nvrun.fft_resident(pf, pout, 5, 128, True, 5, 0, 0)
    _close(_from_device(lib, pout, x.shape, np.complex64), np.fft.ifft(x), 2e-5)
    xh = xf.view(np.float32).astype(np.float16)
    ph = _to_device(lib, xh)
    _nvrun.fft_resident(ph, ph, 5, 128, False, 0, 0, 0)
    got = _from_device(lib, ph, xh.shape, np.float16).astype(np.float32).view(np.complex64)
    _close(got, np.fft.fft(xh.astype(np.float32).view(np.complex64)), 5e-3)

    r = rng.standard_normal((3, 30))
    pr, pbins = _to_device(lib, r), _device_block(lib, 3 * 16 * 16)
    _nvrun.rfft_resident(pr, pbins, 3, 30, 2, 0, 0)
    bins = _from_device(lib, pbins, (3, 16), np.complex128)
    _close(bins, np.fft.rfft(r), 1e-11)
    _nvrun.irfft_resident(pbins, pr, 3, 30, 2, 0, 0)
    _close(_from_device(lib, pr, r.shape, np.float64), r, 1e-11)
    for p in (px, pf, pout, ph, pr, pbins):
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0

    with pytest.raises(ValueError, match="^fft: B must be non-negative"):
        _nvrun.fft_resident(0, 0, -1, 8, False, 1, 0, 0)
    lib.cuda_standin_clear_log()
    _nvrun.fft_resident(0, 0, 0, 8, False, 1, 0, 0)
    _nvrun.rfft_resident(0, 0, 0, 8, 1, 0, 0)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_a_repeated_call_is_one_launch_and_a_hint_change_plans_again_without_compiling():
    lib = standin()
    rng = np.random.default_rng(SEED)
    x = _complex_rows(rng, (6, 512), np.complex64)
    r = rng.standard_normal((6, 200))
    _nvrun.fft_staged(x, False)
    _nvrun.rfft_staged(r)
    for call in (lambda: _nvrun.fft_staged(x, False), lambda: _nvrun.rfft_staged(r)):
        lib.cuda_standin_clear_log()
        call()
        assert lib.cuda_standin_calls(b"cuLaunchKernel") == 1
        assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
        assert lib.cuda_standin_calls(b"cuCtxSetCurrent") == 1  # the staged call's own
    # A hint for another shape changes the epoch: the next call plans again (the device is
    # selected again) but finds its compiled kernel.
    epoch = _nvrun.shape_epoch()
    _nvrun.set_shape_hint("fft", 4096, 0, False, 32, "", 0, 0, 0, 0, 0, 0)
    assert _nvrun.shape_epoch() == epoch + 1
    lib.cuda_standin_clear_log()
    _close(_nvrun.fft_staged(x, False), np.fft.fft(x.astype(np.complex128)), 2e-5)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 1
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    assert lib.cuda_standin_calls(b"cuCtxSetCurrent") == 2
    _nvrun.shape_hint_clear()


def test_a_stored_hint_steers_the_shared_memory_launch():
    lib = standin()
    x = _complex_rows(np.random.default_rng(SEED), (4, 1024), np.complex128)
    _nvrun.set_shape_hint("fft", 1024, 0, False, 64, "", 0, 0, 0, 1, 64, 1)
    try:
        lib.cuda_standin_clear_log()
        _close(_nvrun.fft_staged(x, False), np.fft.fft(x), 1e-11)
        record = _launch_records(lib)[-1]
        assert record[:2] == ("wispen_fft", 64)
    finally:
        _nvrun.shape_hint_clear()


class _Launch(ctypes.Structure):
    _fields_ = [("kernel", ctypes.c_char * 128), ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                ("stream", ctypes.c_void_p), ("device", ctypes.c_int),
                ("from_graph", ctypes.c_int)]


def _launch_records(lib):
    records = []
    for i in range(lib.cuda_standin_launch_count()):
        rec = _Launch()
        assert lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec)) == 0
        records.append((rec.kernel.decode(), rec.block[0], rec.grid[0], rec.shared_bytes,
                        rec.device))
    return records


# Launch geometry per route: (call, kernel, threads, grid x for the rows, shared bytes).
GEOMETRY = [
    (lambda r: _nvrun.fft_staged(np.zeros((r, 64), np.complex128), False),
     "wispen_fft", 32, lambda r: (r + 3) // 4, 4608),
    (lambda r: _nvrun.fft_staged(np.zeros((r, 1024), np.complex128), False),
     "wispen_fft", 128, lambda r: r, 16384),
    (lambda r: _nvrun.fft_staged(np.zeros((r, 720), np.complex128), False),
     "wispen_fft", 90, lambda r: (r + 1) // 2, 23040),
    (lambda r: _nvrun.fft_staged(np.zeros((r, 169), np.complex128), False),
     "wispen_fft", 156, lambda r: (r + 11) // 12, 34944),
    (lambda r: _nvrun.fft_staged(np.zeros((r, 343), np.complex128), False),
     "wispen_fft", 294, lambda r: (r + 5) // 6, 32928),
    (lambda r: _nvrun.fft_staged(np.zeros((r, 4096), np.complex128), False),
     "wispen_fft", 512, lambda r: r, 37120),
    (lambda r: _nvrun.fft_staged(np.zeros((r, 8192), np.complex64), False),
     "wispen_fft", 256, lambda r: r, 33920),
    (lambda r: _nvrun.rfft_staged(np.zeros((r, 1024))),
     "wispen_rfft", 64, lambda r: r, 8192),
    (lambda r: _nvrun.irfft_staged(np.zeros((r, 513), np.complex128), 1024),
     "wispen_irfft", 64, lambda r: r, 4864),
    (lambda r: _nvrun.rfft_staged(np.zeros((r, 1024), np.float32)),
     "wispen_rfft", 64, lambda r: r, 4096),
    (lambda r: _nvrun.irfft_staged(np.zeros((r, 513), np.complex64), 1024),
     "wispen_irfft", 64, lambda r: r, 4096),
    (lambda r: _nvrun.rfft_staged(np.zeros((r, 3))),
     "wispen_rfft_tiny", 256, lambda r: (r + 255) // 256, 0),
]


@pytest.mark.parametrize("call, kernel, threads, grid, shared", GEOMETRY)
def test_launch_geometry_per_route(call, kernel, threads, grid, shared):
    lib = standin()
    for rows in (1, 5):
        lib.cuda_standin_clear_log()
        call(rows)
        assert _launch_records(lib) == [(kernel, threads, grid(rows), shared, 0)]


def test_without_a_device_the_transforms_refuse_after_their_shape_checks():
    out = run_child(
        """
        import numpy as np
        import _nvrun
        assert _nvrun.available() is False
        def text(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        print(text(lambda: _nvrun.fft_staged(np.zeros(8, np.complex128), False)))
        print(text(lambda: _nvrun.fft_staged(np.zeros((1, 8), np.complex128), False)))
        print(text(lambda: _nvrun.rfft_staged(np.zeros(8))))
        print(text(lambda: _nvrun.irfft_staged(np.zeros((1, 5), np.complex64), 8)))
        print(text(lambda: _nvrun.fft_resident(0, 0, 1, 8, False, 1, 0, 0)))
        """,
        WISPEN_TEST_CUDA_DEVICES="",
    )
    assert out.splitlines() == [
        "ValueError: fft: x must be [B, N] complex",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
        "RuntimeError: no CUDA device available",
    ]


# Half storage through the resident call: (prec, inverse, n, threads, grid for 5 rows, shared).
# prec 3 forward takes the paired-half kernel (two rows per thread), prec 3 inverse the register
# kernel in half arithmetic, prec 0 the register kernel in float arithmetic.
HALF_CASES = [
    (3, False, 1024, 64, 3, 4480),
    (3, True, 1024, 64, 5, 2240),
    (0, False, 1024, 64, 5, None),
    (0, True, 200, None, None, None),
]


@pytest.mark.parametrize("prec, inverse, n, threads, grid, shared", HALF_CASES)
def test_half_storage_resident_calls(prec, inverse, n, threads, grid, shared):
    lib = standin()
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current on this thread
    rng = np.random.default_rng(SEED + n)
    x = _complex_rows(rng, (5, n), np.complex64) * 0.25
    xh = x.view(np.float32).astype(np.float16)
    exact = xh.astype(np.float32).view(np.complex64).astype(np.complex128)
    ph = _to_device(lib, xh)
    lib.cuda_standin_clear_log()
    _nvrun.fft_resident(ph, ph, 5, n, inverse, prec, 0, 0)
    got = _from_device(lib, ph, xh.shape, np.float16).astype(np.float32).view(np.complex64)
    assert lib.cuMemFree_v2(ctypes.c_uint64(ph)) == 0
    _close(got, np.fft.ifft(exact) if inverse else np.fft.fft(exact), 5e-3)
    kernel, block, gx, nbytes, device = _launch_records(lib)[-1]
    assert (kernel, device) == ("wispen_fft", 0)
    for want, have in ((threads, block), (grid, gx), (shared, nbytes)):
        assert want is None or want == have


# Each staged copy and wait fails with its own fixed position and call text.
COPY_FAILURES = [
    ("cuMemcpyHtoD_v2", "fft", "src/cuda_like/ops/fft:1373: memcpyHtoD(dx.p, x.data(), bytes)"),
    ("cuStreamSynchronize", "fft", "src/cuda_like/ops/fft:1378: streamSynchronize(nullptr)"),
    ("cuMemcpyDtoH_v2", "fft",
     "src/cuda_like/ops/fft:1380: memcpyDtoH(out.mutable_data(), dy.p, bytes)"),
    ("cuMemcpyHtoD_v2", "rfft", "src/cuda_like/ops/fft:1406: memcpyHtoD(dx.p, x.data(), xb)"),
    ("cuStreamSynchronize", "rfft", "src/cuda_like/ops/fft:1408: streamSynchronize(nullptr)"),
    ("cuMemcpyDtoH_v2", "rfft",
     "src/cuda_like/ops/fft:1410: memcpyDtoH(out.mutable_data(), dy.p, yb)"),
    ("cuMemcpyHtoD_v2", "irfft", "src/cuda_like/ops/fft:1420: memcpyHtoD(dX.p, X.data(), xb)"),
    ("cuStreamSynchronize", "irfft", "src/cuda_like/ops/fft:1422: streamSynchronize(nullptr)"),
    ("cuMemcpyDtoH_v2", "irfft",
     "src/cuda_like/ops/fft:1424: memcpyDtoH(out.mutable_data(), dy.p, yb)"),
]
STAGED = {
    "fft": lambda: _nvrun.fft_staged(np.ones((2, 64), np.complex128), False),
    "rfft": lambda: _nvrun.rfft_staged(np.ones((2, 64))),
    "irfft": lambda: _nvrun.irfft_staged(np.ones((2, 33), np.complex128), 64),
}


@pytest.mark.parametrize("symbol, op, text", COPY_FAILURES)
def test_staged_copy_and_wait_failures_name_their_call(symbol, op, text):
    lib = standin()
    STAGED[op]()  # compiled and pooled beforehand
    live = lib.cuda_standin_live_device_blocks()
    lib.cuda_standin_fail(symbol.encode(), 1, 0, 1)
    try:
        with pytest.raises(RuntimeError) as caught:
            STAGED[op]()
    finally:
        lib.cuda_standin_clear_failures()
    assert str(caught.value).startswith(text + " failed: ")
    # Both device blocks went back to the pool, and the next call works.
    assert lib.cuda_standin_live_device_blocks() == live
    STAGED[op]()


def test_staged_results_reuse_pinned_blocks_and_the_last_copy_lands_in_the_result():
    lib = standin()
    rng = np.random.default_rng(SEED)
    x = _complex_rows(rng, (3, 64), np.complex128)
    _nvrun.fft_staged(x, False)
    lib.cuda_standin_clear_log()
    live = lib.cuda_standin_live_host_blocks()
    for _ in range(100):
        got = _nvrun.fft_staged(x, False)
    assert lib.cuda_standin_calls(b"cuMemHostAlloc") == 0
    assert lib.cuda_standin_live_host_blocks() == live
    _close(got, np.fft.fft(x), 1e-11)
    # A slice keeps its block past drain_pool.
    part = _nvrun.fft_staged(x, False)[1:]
    _nvrun.drain_pool()
    _close(part, np.fft.fft(x)[1:], 1e-11)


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
        for dev in (1, 0, 1, 1):  # misses on each device, then hits
            _nvrun.fft_resident(p, p, 2, 1024, False, 1, dev, 0)
        for dev in (1, 1):  # odd length: the eligibility test selects device 0 first
            _nvrun.rfft_resident(p, p + 32768, 2, 9, 2, dev, 0)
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
    assert out.strip() == "[1, 0, 1, 1, 1, 1]"


def test_resident_calls_only_enqueue_on_the_callers_stream_and_staged_calls_use_the_default():
    lib = standin()
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current on this thread
    stream = ctypes.c_void_p()
    assert lib.cuStreamCreate(ctypes.byref(stream), 0) == 0
    x = _complex_rows(np.random.default_rng(SEED), (2, 32), np.complex64)
    px = _to_device(lib, x)
    lib.cuda_standin_clear_log()
    _nvrun.fft_resident(px, px, 2, 32, False, 1, 0, stream.value)
    _nvrun.rfft_resident(px, px, 2, 32, 1, 0, stream.value)
    assert lib.cuda_standin_calls(b"cuStreamSynchronize") == 0
    assert lib.cuda_standin_calls(b"cuCtxSynchronize") == 0
    streams = []
    for i in range(lib.cuda_standin_launch_count()):
        rec = _Launch()
        assert lib.cuda_standin_launch(ctypes.c_size_t(i), ctypes.byref(rec)) == 0
        streams.append(rec.stream)
    assert streams == [stream.value, stream.value]
    lib.cuda_standin_clear_log()
    _nvrun.fft_staged(x, False)
    rec = _Launch()
    assert lib.cuda_standin_launch(ctypes.c_size_t(0), ctypes.byref(rec)) == 0
    assert rec.stream is None and lib.cuda_standin_calls(b"cuStreamSynchronize") == 1
    assert lib.cuMemFree_v2(ctypes.c_uint64(px)) == 0
    assert lib.cuStreamDestroy_v2(stream) == 0
