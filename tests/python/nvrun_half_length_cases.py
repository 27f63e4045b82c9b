"""Run by test_nvrun_half_length.py in a process of its own (these cases need the stand-in
NVRTC, whose images the stand-in driver runs).

The half-length real FFT route of _nvrun's rfft and irfft, staged and resident, on the stand-in
CUDA driver with kernels executing on the CPU: numbers against numpy.fft and _jaxbridge's CPU
transforms on every path (two-kernel forward, forward fallback through the four-step passes and
the split kernel, inverse through the pack kernel and the inverse passes; reached by length or
handed over by the shared-memory route when the device's opt-in shared memory, attribute 97, is
small), half storage, the launch order and geometry on the recording stand-in, misaligned
resident rows and the refusal when no split fits."""
import contextlib
import ctypes
import os
import pathlib

import numpy as np
import pytest

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")

from nvrun_device_rows import launch_records  # noqa: E402
from nvrun_support import _nvrun, standin  # noqa: E402

assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_half_length.py"

SEED = 2117
OPT_IN_SHARED = 97
TOL = {np.float64: 1e-11, np.float32: 2e-5}


def _close(got, ref, tol):
    scale = max(np.max(np.abs(ref)), 1e-300)
    assert np.max(np.abs(got - ref)) <= tol * scale


def _launches(lib):
    """(kernel, threads, grid x, grid y, shared bytes) of every launch since the log was cleared."""
    return [(r.kernel.decode(), r.block[0], r.grid[0], r.grid[1], r.shared_bytes)
            for r in launch_records(lib)]


@contextlib.contextmanager
def _opt_in_shared(lib, value):
    """Device 0 reports `value` bytes of opt-in shared memory per block (None: as it is)."""
    if value is None:
        yield
        return
    _nvrun.device_count()  # the driver initialised
    handle = ctypes.c_int()
    before = ctypes.c_int()
    assert lib.cuDeviceGet(ctypes.byref(handle), 0) == 0
    assert lib.cuDeviceGetAttribute(ctypes.byref(before), OPT_IN_SHARED, handle) == 0
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, value)
    try:
        yield
    finally:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, before.value)


def _jax_reference(target, out_shape, out_dtype, *args, **attrs):
    import jaxbridge_targets
    return jaxbridge_targets.ffi(target, out_shape, out_dtype, *args, **attrs)


FORWARD_TWO = ["wispen_fft", "wispen_rfft2"]
FORWARD_FALLBACK = ["wispen_fft", "wispen_fft", "wispen_rsplit"]
INVERSE = ["wispen_rpack", "wispen_fft", "wispen_fft"]

# (n, rows, dtype, opt-in shared bytes or None, forward kernels). Powers of two at the length
# bounds (double n/2 >= 8192, float n/2 >= 16384), a length whose first split has an odd second
# factor (16632: 84 x 99) and lengths the shared-memory route hands over at 16000 bytes.
NUMBER_CASES = [
    (16384, 3, np.float64, None, FORWARD_TWO),
    (16632, 2, np.float64, None, FORWARD_FALLBACK),
    (32768, 2, np.float32, None, FORWARD_TWO),
    (8192, 3, np.float64, 16000, FORWARD_TWO),
    (4096, 5, np.float32, 16000, FORWARD_TWO),
]


@pytest.mark.parametrize("n, rows, dtype, shared, forward_kernels", NUMBER_CASES)
def test_staged_rfft_and_irfft_match_numpy_and_the_cpu_engine(n, rows, dtype, shared,
                                                              forward_kernels):
    lib = standin()
    rng = np.random.default_rng(SEED + n)
    x = rng.standard_normal((rows, n)).astype(dtype)
    ctype = np.complex128 if dtype == np.float64 else np.complex64
    with _opt_in_shared(lib, shared):
        lib.cuda_standin_clear_log()
        bins = _nvrun.rfft_staged(x)
        assert [k for k, *_ in _launches(lib)] == forward_kernels
        # Imaginary parts in bins 0 and n/2, which the inverse ignores like numpy.
        spectrum = (rng.standard_normal((rows, n // 2 + 1)) +
                    1j * rng.standard_normal((rows, n // 2 + 1))).astype(ctype)
        lib.cuda_standin_clear_log()
        samples = _nvrun.irfft_staged(spectrum, n)
        assert [k for k, *_ in _launches(lib)] == INVERSE
        back = _nvrun.irfft_staged(bins, n)
    assert bins.dtype == ctype and bins.shape == (rows, n // 2 + 1)
    assert samples.dtype == dtype and samples.shape == (rows, n)
    _close(bins, np.fft.rfft(x.astype(np.float64)), TOL[dtype])
    _close(samples, np.fft.irfft(spectrum.astype(np.complex128), n), TOL[dtype])
    _close(back, x, TOL[dtype])
    cpu = _jax_reference("wispen_rfft", bins.shape, ctype, x)
    _close(bins, cpu.astype(np.complex128), TOL[dtype])
    cpu = _jax_reference("wispen_irfft", samples.shape, dtype, spectrum, n=np.int64(n))
    _close(samples, cpu.astype(np.float64), TOL[dtype])


def _device_block(lib, nbytes):
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(nbytes)) == 0
    return ptr.value


def _put(lib, ptr, array):
    assert lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr), array.ctypes.data_as(ctypes.c_void_p),
                               ctypes.c_size_t(array.nbytes)) == 0


def _get(lib, ptr, shape, dtype):
    out = np.empty(shape, dtype)
    assert lib.cuCtxSynchronize() == 0
    assert lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                               ctypes.c_size_t(out.nbytes)) == 0
    return out


def test_resident_half_storage_and_misaligned_rows():
    lib = standin()
    _nvrun.rfft_staged(np.zeros((1, 8)))  # device 0 current on this thread
    rng = np.random.default_rng(SEED)
    n, rows = 32768, 2
    nb = n // 2 + 1
    # Half storage (prec 0): half rows in, half pairs out, float arithmetic.
    x = (rng.standard_normal((rows, n)) * 0.25).astype(np.float16)
    # Blocks large enough for the float rows below too.
    px, pb = _device_block(lib, rows * n * 4 + 64), _device_block(lib, rows * nb * 8 + 64)
    _put(lib, px, x)
    lib.cuda_standin_clear_log()
    _nvrun.rfft_resident(px, pb, rows, n, 0, 0, 0)
    assert [k for k, *_ in _launches(lib)] == FORWARD_TWO
    got = _get(lib, pb, (rows, 2 * nb), np.float16).astype(np.float32).view(np.complex64)
    _close(got, np.fft.rfft(x.astype(np.float64)), 5e-3)
    lib.cuda_standin_clear_log()
    _nvrun.irfft_resident(pb, px, rows, n, 0, 0, 0)
    assert [k for k, *_ in _launches(lib)] == INVERSE
    back = _get(lib, px, (rows, n), np.float16).astype(np.float64)
    _close(back, np.fft.irfft(got.astype(np.complex128), n), 5e-3)

    # Float rows 8 bytes past a 16-byte boundary: the passes that move two complex values per
    # 16-byte access read (forward) or write (inverse) an aligned copy, one device copy each;
    # aligned rows need none.
    xf = rng.standard_normal((rows, n)).astype(np.float32)
    for offset, copies in ((8, 1), (0, 0)):
        _put(lib, px + offset, xf)
        lib.cuda_standin_clear_log()
        _nvrun.rfft_resident(px + offset, pb + offset, rows, n, 1, 0, 0)
        assert lib.cuda_standin_calls(b"cuMemcpyDtoDAsync_v2") == copies
        bins = _get(lib, pb + offset, (rows, nb), np.complex64)
        _close(bins, np.fft.rfft(xf.astype(np.float64)), 2e-5)
        # The inverse's second pass writes the rows.
        lib.cuda_standin_clear_log()
        _nvrun.irfft_resident(pb + offset, px + offset, rows, n, 1, 0, 0)
        assert lib.cuda_standin_calls(b"cuMemcpyDtoDAsync_v2") == copies
        _close(_get(lib, px + offset, (rows, n), np.float32), xf, 2e-5)
    for p in (px, pb):
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


# Launch order and geometry on the recording stand-in for 3 rows: (n, dtype, inverse, opt-in
# shared bytes, launches as (kernel, threads, grid x, grid y, shared bytes)). 32768 in double at
# 232448 bytes: h = 16384 = 128 x 128, f = 16 (256 threads, 34816 bytes), g = 16 (512 threads,
# 69632 bytes), 128/32 + 1 = 5 second-pass blocks. 8192 in double at 16000 bytes: 64 x 64 with
# f = 4 and g = 2 within the 8000-byte budget, 64/4 + 1 = 17 blocks. 16632: 8316 = 84 x 99,
# four-step batches 4 and 1, h/256 + 1 = 33 split blocks. Float 16384 stays on the native route.
GEOMETRY = [
    (32768, np.float64, False, 232448,
     [("wispen_fft", 256, 8, 3, 34816), ("wispen_rfft2", 512, 5, 3, 69632)]),
    (8192, np.float64, False, 16000,
     [("wispen_fft", 128, 16, 3, 4352), ("wispen_rfft2", 128, 17, 3, 4352)]),
    (8192, np.float64, True, 16000,
     [("wispen_rpack", 256, 16, 3, 0), ("wispen_fft", 128, 16, 3, 4352),
      ("wispen_fft", 128, 16, 3, 4352)]),
    (16632, np.float64, False, None,
     [("wispen_fft", 128, 21, 3, 6736), ("wispen_fft", 128, 99, 3, 1440),
      ("wispen_rsplit", 256, 33, 3, 0)]),
    (16384, np.float32, False, None, [("wispen_rfft", 512, 3, 1, 65536)]),
]


@pytest.mark.parametrize("n, dtype, inverse, shared, launches", GEOMETRY)
def test_launch_order_and_geometry(n, dtype, inverse, shared, launches):
    lib = standin()
    rows = 3
    ctype = np.complex128 if dtype == np.float64 else np.complex64
    with _opt_in_shared(lib, shared):
        lib.cuda_standin_clear_log()
        if inverse:
            _nvrun.irfft_staged(np.zeros((rows, n // 2 + 1), ctype), n)
        else:
            _nvrun.rfft_staged(np.zeros((rows, n), dtype))
        assert _launches(lib) == launches


def test_no_fitting_split_is_refused_and_the_scratch_returns_to_the_pool():
    lib = standin()
    x = np.ones((2, 16384))
    _nvrun.rfft_staged(x)  # compiled and pooled beforehand
    live = lib.cuda_standin_live_device_blocks()
    with _opt_in_shared(lib, 64):
        lib.cuda_standin_clear_log()
        with pytest.raises(ValueError, match="^fft: n exceeds the device shared-memory limit$"):
            _nvrun.rfft_staged(x)
        with pytest.raises(ValueError, match="^fft: n exceeds the device shared-memory limit$"):
            _nvrun.irfft_staged(np.ones((2, 8193), np.complex128), 16384)
        assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0  # refused before any launch
    assert lib.cuda_standin_live_device_blocks() == live
    _close(_nvrun.rfft_staged(x), np.fft.rfft(x), 1e-11)


class _Counts(ctypes.Structure):
    _fields_ = [("counted", ctypes.c_int), ("params", ctypes.c_int),
                ("param_read", ctypes.c_ulonglong * 32),
                ("param_written", ctypes.c_ulonglong * 32),
                ("shared_read", ctypes.c_ulonglong), ("shared_written", ctypes.c_ulonglong),
                ("warp_accesses", ctypes.c_ulonglong), ("wavefronts", ctypes.c_ulonglong),
                ("bank_conflicts", ctypes.c_ulonglong), ("max_ways", ctypes.c_uint),
                ("blocks", ctypes.c_ulonglong), ("barriers", ctypes.c_ulonglong),
                ("max_block_barriers", ctypes.c_ulonglong),
                ("param_distinct", ctypes.c_ulonglong * 32)]


def test_two_kernel_path_reads_each_row_once_and_stores_each_bin_once():
    # Counting builds of the two kernels of double n = 20000 (10000 = 100 x 100, f = 4, g = 2:
    # 26 second-pass blocks of two columns), a shape no other case loads.
    lib = standin()
    _nvrun.rfft_staged(np.zeros((1, 8)))  # device 0 current on this thread
    lib.cuda_standin_count_launches.argtypes = [ctypes.c_int]
    rng = np.random.default_rng(SEED + 2)
    n, rows = 20000, 2
    h = n // 2
    x = rng.standard_normal((rows, n))
    px, pb = _device_block(lib, x.nbytes), _device_block(lib, rows * (h + 1) * 16)
    _put(lib, px, x)
    lib.cuda_standin_count_launches(1)
    try:
        lib.cuda_standin_clear_log()
        _nvrun.rfft_resident(px, pb, rows, n, 2, 0, 0)
        counts = []
        for i in range(lib.cuda_standin_launch_count()):
            c = _Counts()
            assert lib.cuda_standin_launch_counts(ctypes.c_size_t(i), ctypes.byref(c)) == 0
            assert c.counted == 1
            counts.append(c)
    finally:
        lib.cuda_standin_count_launches(0)
    assert _launches(lib) == [("wispen_fft", 128, 25, rows, 6800),
                              ("wispen_rfft2", 128, 26, rows, 6800)]
    first, second = counts
    assert first.param_read[0] == x.nbytes  # each sample read once
    assert first.param_written[1] == rows * h * 16  # the intermediate written once
    # Each bin 0 .. n/2 stored by exactly one thread.
    assert second.param_written[1] == rows * (h + 1) * 16
    data = sum(c.param_read[i] + c.param_written[i] for c in counts for i in (0, 1))
    ratio = data / (x.nbytes + rows * (h + 1) * 16)
    print(f"two-kernel path, double n = {n}: global data / (input + output) = {ratio:.3f}")
    assert ratio < 2.1
    _close(_get(lib, pb, (rows, h + 1), np.complex128), np.fft.rfft(x), 1e-11)
    for p in (px, pb):
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
