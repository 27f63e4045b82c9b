"""Run by test_nvrun_conv.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's row convolutions against numpy/scipy.signal and _jaxbridge's filter targets: the FFT
convolution of real and complex rows (linear and circular), the direct convolution (any
window), the adjoint against scipy.signal.correlate, as the transpose of both forward
convolutions and in a finite-difference check; the launch chains, the row runs of the direct
convolution, the texts and the refused calls."""
import ctypes
import os
import pathlib

import numpy as np
import pytest
import scipy.signal as ss

from nvrun_device_rows import Blocks, launches, log_lines
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_conv.py"

SEED = 3301
print("seed", SEED)
TOL = {np.float64: 1e-11, np.complex128: 1e-11, np.float32: 2e-5, np.complex64: 2e-5,
       np.float16: 5e-3}
WIDE = {np.float64: np.float64, np.float32: np.float64, np.float16: np.float64,
        np.complex128: np.complex128, np.complex64: np.complex128}


def rows_of(rng, shape, dtype):
    x = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def close(got, ref, dtype):
    scale = max(np.max(np.abs(ref)), 1e-300)
    err = np.max(np.abs(got - ref)) if ref.size else 0.0
    assert err <= TOL[dtype] * scale, (err, scale)


def cut(full, start, outlen):
    """Samples start .. start + outlen - 1 of a full convolution, 0 outside it."""
    idx = np.arange(start, start + outlen)
    inside = (idx >= 0) & (idx < len(full))
    return np.where(inside, full[np.clip(idx, 0, len(full) - 1)], 0)


def jax_ffi(*args, **attrs):
    import jaxbridge_targets
    return jaxbridge_targets.ffi(*args, **attrs)


# (dtype, rows, rows_b, n, m, nf, start, outlen): linear (nf >= n + m - 1) and circular.
FFT_CASES = [
    (np.float64, 3, 1, 40, 9, 64, 0, 48),
    (np.float32, 3, 3, 40, 9, 64, 5, 30),
    (np.float64, 2, 2, 12, 9, 16, 0, 16),
    (np.float32, 2, 1, 20, 5, 16, 3, 13),
    (np.complex128, 3, 1, 40, 9, 64, 0, 48),
    (np.complex64, 3, 3, 40, 9, 64, 7, 40),
    (np.complex128, 2, 2, 12, 9, 16, 2, 14),
]


@pytest.mark.parametrize("dtype, rows, rows_b, n, m, nf, start, outlen", FFT_CASES)
def test_fft_convolution_matches_scipy_and_the_cpu_target(dtype, rows, rows_b, n, m, nf, start,
                                                          outlen):
    rng = np.random.default_rng(SEED + n * m + nf)
    a, b = rows_of(rng, (rows, n), dtype), rows_of(rng, (rows_b, m), dtype)
    cplx = np.issubdtype(dtype, np.complexfloating)
    got = (_nvrun.conv_cplx_staged if cplx else _nvrun.conv_fft_staged)(a, b, nf, start, outlen)
    assert got.shape == (rows, outlen) and got.dtype == dtype and got.flags.c_contiguous
    wa, wb = a.astype(WIDE[dtype]), b.astype(WIDE[dtype])
    want = []
    for r in range(rows):
        br = wb[r if rows_b > 1 else 0]
        if nf >= n + m - 1:
            full = (ss.fftconvolve if r % 2 else ss.oaconvolve)(wa[r], br)
        else:
            fa, fb = np.fft.fft(wa[r], nf), np.fft.fft(br, nf)
            full = np.fft.ifft(fa * fb)
            full = full if cplx else full.real
        want.append(cut(full, start, outlen))
    want = np.stack(want)
    close(got, want, dtype)
    if nf >= n + m - 1:
        cpu = jax_ffi("wispen_conv_fft", (rows, outlen), dtype, a, b, nf=np.int64(nf),
                      start=np.int64(start))
        close(got, cpu.astype(WIDE[dtype]), dtype)


# (dtype, rows, rows_b, n, m, start, outlen): full, valid part, negative start and windows past
# the support; one kernel row and one per row.
DIRECT_CASES = [
    (np.float64, 3, 1, 50, 7, 0, 56),
    (np.float32, 3, 3, 50, 7, 6, 44),
    (np.float64, 2, 2, 9, 30, -5, 50),
    (np.float32, 4, 1, 300, 3, 280, 40),
]


@pytest.mark.parametrize("dtype, rows, rows_b, n, m, start, outlen", DIRECT_CASES)
def test_direct_convolution_matches_numpy_scipy_and_the_cpu_target(dtype, rows, rows_b, n, m,
                                                                   start, outlen):
    rng = np.random.default_rng(SEED + 3 * n + m)
    a, b = rows_of(rng, (rows, n), dtype), rows_of(rng, (rows_b, m), dtype)
    got = _nvrun.conv_direct_staged(a, b, start, outlen)
    assert got.shape == (rows, outlen) and got.dtype == dtype
    want = np.stack([
        cut((np.convolve if r % 2 else lambda x, k: ss.convolve(x, k, method="direct"))(
            a[r].astype(np.float64), b[r if rows_b > 1 else 0].astype(np.float64)), start,
            outlen) for r in range(rows)])
    close(got, want, dtype)
    if start >= 0 and start + outlen <= n + m - 1:  # the CPU target takes windows inside only
        cpu = jax_ffi("wispen_conv_direct", (rows, outlen), dtype, a, b, start=np.int64(start))
        close(got, cpu.astype(np.float64), dtype)


def test_staged_float16_runs_the_float_driver_of_direct_and_is_refused_by_the_fft_forms():
    rng = np.random.default_rng(SEED)
    a, b = rows_of(rng, (2, 20), np.float16), rows_of(rng, (1, 4), np.float16)
    got = _nvrun.conv_direct_staged(a, b, 0, 23)
    assert got.dtype == np.float32
    close(got, np.stack([np.convolve(r.astype(np.float64), b[0].astype(np.float64)) for r in a]),
          np.float32)
    for call in (_nvrun.conv_fft_staged, _nvrun.conv_cplx_staged):
        with pytest.raises(TypeError, match="^float16 input is not supported here; cast to float32$"):
            call(a, b, 32, 0, 23)


def resident(lib, fn, arrays, out_shape, out_dtype, *args):
    blocks = Blocks(lib)
    try:
        ptrs = [blocks.put(x) for x in arrays]
        out = blocks.empty(int(np.prod(out_shape)) * np.dtype(out_dtype).itemsize)
        fn(*ptrs, out, *args)
        return blocks.get(out, out_shape, out_dtype)
    finally:
        blocks.free()


def test_resident_forms_in_every_precision():
    lib = standin()
    rng = np.random.default_rng(SEED + 1)
    a, b = rng.standard_normal((3, 40)) * 0.5, rng.standard_normal((3, 9)) * 0.5
    full = np.stack([np.convolve(x, k) for x, k in zip(a, b)])
    for prec, dtype in ((2, np.float64), (1, np.float32), (7, np.float32), (0, np.float16)):
        x, k = a.astype(dtype), b.astype(dtype)
        ref = np.stack([np.convolve(u, v) for u, v in
                        zip(x.astype(np.float64), k.astype(np.float64))])
        y = resident(lib, _nvrun.conv_fft_resident, (x, k), (3, 48), dtype, 3, 3, 40, 9, 64, 0, 48,
                     prec)
        close(y.astype(np.float64), ref, dtype)
        y = resident(lib, _nvrun.conv_direct_resident, (x, k), (3, 30), dtype, 3, 3, 40, 9, 4, 30,
                     prec)
        close(y.astype(np.float64), ref[:, 4:34], dtype)
    # The complex resident form has no half storage: prec 0 runs plain float32.
    c = (a + 1j * a[::-1]).astype(np.complex64)
    y = resident(lib, _nvrun.conv_cplx_resident, (c, b.astype(np.complex64)), (3, 48),
                 np.complex64, 3, 3, 40, 9, 64, 0, 48, 0)
    close(y, np.stack([np.convolve(u, v) for u, v in zip(c.astype(np.complex128), b)]),
          np.complex64)
    assert full.shape == (3, 48)


def adjoint_window(start, len_w, len_in, len_g):
    """off, sl_start and nf that line the adjoint up with a forward window starting at `start`."""
    off = max(0, start - (len_w - 1))
    sl_start = off + len_w - 1 - start
    return off, sl_start, max(off + len_g + len_w - 1, sl_start + len_in)


def adjoint(lib, gy, w, rows_out, len_in, nf, off, sl_start, sum_rows, prec, dtype):
    cplx = np.issubdtype(dtype, np.complexfloating)
    return resident(lib, _nvrun.conv_adjoint_resident, (gy, w), (rows_out, len_in), dtype,
                    gy.shape[0], w.shape[0], gy.shape[1], w.shape[1], nf, off, sl_start, len_in,
                    sum_rows, int(cplx), prec)


def pow2_at_least(n):
    return 1 << max(0, int(n - 1).bit_length())


# (rows, n, rows_b, m, start, outlen) of a forward call whose adjoint is taken.
ADJOINT_CASES = [(3, 40, 1, 9, 4, 30), (2, 20, 2, 11, 0, 30), (2, 12, 2, 5, 9, 7)]


@pytest.mark.parametrize("rows, n, rows_b, m, start, outlen", ADJOINT_CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_adjoint_matches_correlate_and_sums_rows(rows, n, rows_b, m, start, outlen, dtype):
    lib = standin()
    rng = np.random.default_rng(SEED + n + m)
    g, w = rows_of(rng, (rows, outlen), dtype), rows_of(rng, (rows_b, m), dtype)
    off, sl_start, nf = adjoint_window(start, m, n, outlen)
    nf = pow2_at_least(nf)
    got = adjoint(lib, g, w, rows, n, nf, off, sl_start, 0, 2, dtype)
    want = []
    for r in range(rows):
        c = ss.correlate(g[r], w[r if rows_b > 1 else 0], mode="full")
        want.append(cut(c, -start + m - 1, n))
    want = np.stack(want)
    close(got, want, dtype)
    summed = adjoint(lib, g, w, 1, n, nf, off, sl_start, 7, 2, dtype)
    close(summed[0], want.sum(axis=0), dtype)
    cpu = jax_ffi("wispen_conv_adjoint", (rows, n), dtype, g, w, nf=np.int64(nf), off=np.int64(off),
                  sl_start=np.int64(sl_start), sum_rows=np.int64(0))
    close(got, cpu, dtype)


def forward(lib, kind, a, b, start, outlen, nf, prec, dtype):
    rows, n = a.shape
    rows_b, m = b.shape
    if kind == "direct":
        return resident(lib, _nvrun.conv_direct_resident, (a, b), (rows, outlen), dtype, rows,
                        rows_b, n, m, start, outlen, prec)
    fn = _nvrun.conv_cplx_resident if np.issubdtype(dtype, np.complexfloating) else \
        _nvrun.conv_fft_resident
    return resident(lib, fn, (a, b), (rows, outlen), dtype, rows, rows_b, n, m, nf, start, outlen,
                    prec)


def gradients(lib, gy, a, b, start, prec, dtype):
    """The adjoint for a and for b of the forward window at `start` (b summed when shared)."""
    rows, n = a.shape
    rows_b, m = b.shape
    outlen = gy.shape[1]
    off, sl, nf = adjoint_window(start, m, n, outlen)
    ga = adjoint(lib, gy, b, rows, n, pow2_at_least(nf), off, sl, 0, prec, dtype)
    off, sl, nf = adjoint_window(start, n, m, outlen)
    gb = adjoint(lib, gy, a, rows_b, m, pow2_at_least(nf), off, sl, int(rows_b == 1), prec, dtype)
    return ga, gb


# (kind, dtype, prec): the adjoint is the transpose of both forward convolutions.
TRANSPOSE_CASES = [("fft", np.float64, 2), ("fft", np.float32, 1), ("fft", np.float16, 0),
                   ("direct", np.float64, 2), ("direct", np.float32, 1),
                   ("fft", np.complex128, 2), ("fft", np.complex64, 1)]


@pytest.mark.parametrize("kind, dtype, prec", TRANSPOSE_CASES)
@pytest.mark.parametrize("rows_b", [1, 3])
def test_adjoint_is_the_transpose_of_the_forward_convolutions(kind, dtype, prec, rows_b):
    lib = standin()
    rng = np.random.default_rng(SEED + rows_b + prec)
    rows, n, m, start, outlen = 3, 24, 7, 3, 26
    a, b = rows_of(rng, (rows, n), dtype), rows_of(rng, (rows_b, m), dtype)
    w = rows_of(rng, (rows, outlen), dtype)
    y = forward(lib, kind, a, b, start, outlen, 32, prec, dtype)
    ga, gb = gradients(lib, w, a, b, start, prec, dtype)
    wide = WIDE[dtype]
    lhs = np.vdot(w.astype(wide), y.astype(wide))
    rhs_a = np.vdot(ga.astype(wide), a.astype(wide))
    rhs_b = np.vdot(gb.astype(wide), b.astype(wide))
    scale = np.linalg.norm(w.astype(wide)) * np.linalg.norm(y.astype(wide)) * 4
    assert abs(lhs - rhs_a) <= TOL[dtype] * scale and abs(lhs - rhs_b) <= TOL[dtype] * scale


@pytest.mark.parametrize("kind", ["fft", "direct"])
def test_finite_differences_of_the_squared_error_agree_with_the_adjoint(kind):
    lib = standin()
    rng = np.random.default_rng(SEED + 9)
    rows, n, m, start, outlen = 2, 16, 5, 2, 17
    a, b = rng.standard_normal((rows, n)), rng.standard_normal((1, m))
    t = rng.standard_normal((rows, outlen))

    def loss(a_, b_):
        y = forward(lib, kind, a_, b_, start, outlen, 32, 2, np.float64)
        return 0.5 * np.sum((y - t) ** 2)

    y = forward(lib, kind, a, b, start, outlen, 32, 2, np.float64)
    ga, gb = gradients(lib, y - t, a, b, start, 2, np.float64)
    h = 1e-6
    for grad, arg, pick in ((ga, a, (1, 7)), (ga, a, (0, 0)), (gb, b, (0, 3))):
        plus, minus = arg.copy(), arg.copy()
        plus[pick] += h
        minus[pick] -= h
        numeric = ((loss(plus, b) - loss(minus, b)) if arg is a else
                   (loss(a, plus) - loss(a, minus))) / (2 * h)
        assert abs(numeric - grad[pick]) <= 1e-6 * max(1.0, abs(numeric))


def test_launch_chains_keys_grids_and_the_fills_of_the_adjoint():
    lib = standin()
    rng = np.random.default_rng(SEED + 5)
    a, b = rng.standard_normal((3, 300)), rng.standard_normal((1, 20))
    _nvrun.conv_fft_staged(a, b, 512, 10, 300)  # warm
    lib.cuda_standin_clear_log()
    got = _nvrun.conv_fft_staged(a, b, 512, 10, 300)
    # The download goes straight into the returned (pinned) array: one copy, no host copy after.
    assert type(got.base).__name__ == "PyCapsule"
    assert lib.cuda_standin_calls(b"cuMemcpyDtoH_v2") == 1
    glue = [r for r in launches(lib) if r[0].startswith("wispen_conv")]
    assert glue == [("wispen_convpad", 2, 3, 256, 0), ("wispen_convpad", 2, 1, 256, 0),
                    ("wispen_convmul", 2, 3, 256, 0), ("wispen_convslice", 2, 3, 256, 0)]
    assert len(launches(lib)) == 7  # three transforms between them
    assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
    # The complex window is one 2-D copy instead of the slice.
    c = a.astype(np.complex128)
    _nvrun.conv_cplx_staged(c, b, 512, 10, 300)
    lib.cuda_standin_clear_log()
    _nvrun.conv_cplx_staged(c, b, 512, 10, 300)
    glue = [r for r in launches(lib) if r[0].startswith("wispen_conv")]
    assert glue == [("wispen_convpad", 4, 3, 256, 0), ("wispen_convpad", 4, 1, 256, 0),
                    ("wispen_convmul", 2, 3, 256, 0)]
    assert lib.cuda_standin_calls(b"cuMemcpy2DAsync_v2") == 1
    # The adjoint: two fills, two stages, the product (no new compile of conv_mul_2), one window.
    blocks = Blocks(lib)
    try:
        pg, pw, po = blocks.put(a), blocks.put(b), blocks.empty(3 * 40 * 8)
        lib.cuda_standin_clear_log()
        _nvrun.conv_adjoint_resident(pg, pw, po, 3, 1, 300, 20, 512, 0, 19, 40, 0, 0, 2)
        glue = [r for r in launches(lib) if r[0].startswith("wispen_conv")]
        assert glue == [("wispen_convstage", 2, 3, 256, 0), ("wispen_convstage", 1, 1, 256, 0),
                        ("wispen_convmul", 2, 3, 256, 0), ("wispen_convslice", 1, 3, 256, 0)]
        assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 2
        assert "cuModuleGetFunction wispen_convmul" not in log_lines(lib)
        lib.cuda_standin_clear_log()
        _nvrun.conv_adjoint_resident(pg, pw, po, 3, 1, 300, 20, 512, 0, 19, 40, 1, 0, 2)
        glue = [r[0] for r in launches(lib) if r[0].startswith("wispen_conv")]
        assert glue[-2:] == ["wispen_convslice", "wispen_convrowsum"]
        assert launches(lib)[-1][1:3] == (1, 1)
    finally:
        blocks.free()


def test_direct_convolution_of_more_than_65535_rows_runs_in_row_runs():
    lib = standin()
    rows = 65535 + 3
    a = np.tile(np.arange(1.0, 4.0), (rows, 1)) * np.arange(rows)[:, None]
    b = np.array([[1.0, -1.0]])
    lib.cuda_standin_clear_log()
    got = _nvrun.conv_direct_staged(a.astype(np.float32), b.astype(np.float32), 0, 4)
    assert [r[:3] for r in launches(lib)] == [("wispen_convdir", 1, 65535),
                                             ("wispen_convdir", 1, 3)]
    want = np.stack([np.convolve(r, b[0]) for r in a[[0, 1, 65534, 65535, 65537]]])
    np.testing.assert_array_equal(got[[0, 1, 65534, 65535, 65537]], want)
    per_row = np.array([1.0, 1.0, 1.0, -3.0], np.float32)
    np.testing.assert_array_equal(got, np.arange(rows, dtype=np.float32)[:, None] * per_row)


def text(call):
    try:
        call()
    except (ValueError, TypeError, RuntimeError, IndexError) as e:
        return f"{type(e).__name__}: {e}"
    return "accepted"


REFUSED = [
    (lambda: _nvrun.conv_fft_staged(np.zeros(4), np.zeros((1, 2)), 8, 0, 5),
     "ValueError: expected 2-D (rows, samples) arrays"),
    (lambda: _nvrun.conv_cplx_staged(np.zeros((2, 4), complex), np.zeros(2, complex), 8, 0, 5),
     "ValueError: expected 2-D (rows, samples) arrays"),
    (lambda: _nvrun.conv_fft_staged(np.zeros((3, 4)), np.zeros((2, 2)), 8, 0, 5),
     "ValueError: conv: b rows must be 1 or match a"),
    (lambda: _nvrun.conv_direct_staged(np.zeros(4), np.zeros((1, 2)), 0, 5),
     "ValueError: conv_direct: expected 2-D (rows, samples) arrays"),
    (lambda: _nvrun.conv_direct_staged(np.zeros((3, 4)), np.zeros((2, 2)), 0, 5),
     "ValueError: conv_direct: kernel rows must be 1 or match the signal rows"),
    (lambda: _nvrun.conv_direct_staged([[1.0]], np.zeros((1, 2)), 0, 5), "TypeError"),
    (lambda: _nvrun.conv_fft_staged(np.zeros((3, 4)), np.zeros((1, 2)), 8, 4, 5),
     "ValueError: conv: start + outlen exceeds nf"),
    (lambda: _nvrun.conv_fft_resident(0, 0, 0, 1, 1, 4, 2, 8, -1, 5, 2),
     "ValueError: conv: start must be non-negative"),
    (lambda: _nvrun.conv_cplx_resident(0, 0, 0, 1, 1, 4, 2, 8, 0, -1, 1),
     "ValueError: conv: outlen must be non-negative"),
    (lambda: _nvrun.conv_cplx_resident(0, 0, 0, 1, 1, 4, 2, 8, 1, 8, 1),
     "ValueError: conv: start + outlen exceeds nf"),
    (lambda: _nvrun.conv_adjoint_resident(0, 0, 0, 1, 1, 6, 2, 8, 3, 0, 4, 0, 0, 2),
     "ValueError: conv: off + len_g exceeds nf"),
    (lambda: _nvrun.conv_adjoint_resident(0, 0, 0, 1, 1, 6, 9, 8, 0, 0, 4, 0, 1, 2),
     "ValueError: conv: len_w exceeds nf"),
    (lambda: _nvrun.conv_adjoint_resident(0, 0, 0, 1, 1, 6, 2, 8, 0, 5, 4, 1, 0, 0),
     "ValueError: conv: sl_start + sl_len exceeds nf"),
    (lambda: _nvrun.conv_direct_resident(0, 0, 0, 3, 2, 4, 2, 0, 5, 2),
     "ValueError: conv_direct: kernel rows must be 1 or match the signal rows"),
    (lambda: _nvrun.conv_fft_resident(0, 0, 0, 65536, 1, 1, 1, 1, 0, 1, 2),
     "RuntimeError: wispen_convpad: batch exceeds grid.y limit"),
    (lambda: _nvrun.conv_adjoint_resident(0, 0, 0, 65536, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1),
     "RuntimeError: wispen_convstage: batch exceeds grid.y limit"),
]


@pytest.mark.parametrize("call, want", REFUSED)
def test_texts_and_refused_calls_launch_nothing(call, want):
    lib = standin()
    lib.cuda_standin_clear_log()
    got = text(call)
    assert got == want or (want == "TypeError" and got.startswith("TypeError:")), got
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_empty_batches_and_windows():
    lib = standin()
    lib.cuda_standin_clear_log()
    assert _nvrun.conv_fft_staged(np.zeros((0, 4)), np.zeros((1, 2)), 8, 0, 5).shape == (0, 5)
    assert _nvrun.conv_direct_staged(np.zeros((2, 4)), np.zeros((1, 2)), 0, 0).shape == (2, 0)
    _nvrun.conv_direct_resident(0, 0, 0, 0, 1, 4, 2, 0, 5, 2)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    # Too many kernel rows: the pad of b refuses after the pad of a.
    blocks = Blocks(lib)
    try:
        pa, py_ = blocks.put(np.ones((1, 1))), blocks.empty(8)
        got = text(lambda: _nvrun.conv_fft_resident(pa, 0, py_, 1, 65536, 1, 1, 1, 0, 1, 2))
        assert got == "RuntimeError: wispen_convpad: batch exceeds grid.y limit"
        assert [r[0] for r in launches(lib)] == ["wispen_convpad"]
    finally:
        blocks.free()


class _Adjoint:
    """A resident adjoint call over blocks of its own (kept for the process)."""

    def __init__(self):
        lib = standin()
        self.blocks = Blocks(lib)
        self.g = self.blocks.put(np.ones((2, 30)))
        self.w = self.blocks.put(np.ones((1, 5)))
        self.out = self.blocks.empty(2 * 34 * 8)

    def __call__(self):
        _nvrun.conv_adjoint_resident(self.g, self.w, self.out, 2, 1, 30, 5, 64, 0, 0, 34, 0, 0, 2)


_ADJOINT = []
FAILURES = [
    ("cuMemsetD8Async", 0, "adjoint",
     "src/cuda_like/ops/conv:169: memsetD8Async(pg.p, 0, (size_t)R * nf * es, (stream_t)stream)"),
    ("cuMemsetD8Async", 1, "adjoint",
     "src/cuda_like/ops/conv:170: memsetD8Async(pw.p, 0, (size_t)Rw * nf * es, (stream_t)stream)"),
    ("cuMemcpy2DAsync_v2", 0, "cplx", "src/cuda_like/ops/conv:138: memcpy2DAsync(&c, (stream_t)stream)"),
    ("cuMemcpyDtoH_v2", 0, "fft", "src/cuda_like/ops/conv:289: memcpyDtoH(y.mutable_data(), dy.p, "
     "(size_t)R * outlen * sizeof(T))"),
    ("cuMemcpyDtoH_v2", 0, "cplx", "src/cuda_like/ops/conv:316: memcpyDtoH(y.mutable_data(), dy.p, "
     "(size_t)R * outlen * sizeof(std::complex<T>))"),
    ("cuMemcpyDtoH_v2", 0, "direct", "src/cuda_like/ops/conv_direct:62: memcpyDtoH("
     "y.mutable_data(), dy.p, (size_t)(R * L) * sizeof(T))"),
]
STAGED = {
    "fft": lambda: _nvrun.conv_fft_staged(np.ones((2, 30)), np.ones((1, 5)), 64, 0, 34),
    "cplx": lambda: _nvrun.conv_cplx_staged(np.ones((2, 30), complex), np.ones((1, 5)), 64, 0, 34),
    "direct": lambda: _nvrun.conv_direct_staged(np.ones((2, 30)), np.ones((1, 5)), 0, 34),
    "adjoint": lambda: _adjoint_call(),
}


def _adjoint_call():
    if not _ADJOINT:
        _ADJOINT.append(_Adjoint())
    _ADJOINT[0]()


@pytest.mark.parametrize("symbol, skip, op, want", FAILURES)
def test_failed_fills_and_copies_name_their_call_and_give_the_blocks_back(symbol, skip, op, want):
    lib = standin()
    STAGED[op]()  # compiled and pooled beforehand
    live = lib.cuda_standin_live_device_blocks()
    lib.cuda_standin_fail(symbol.encode(), 1, skip, 1)
    try:
        with pytest.raises(RuntimeError) as caught:
            STAGED[op]()
    finally:
        lib.cuda_standin_clear_failures()
    assert str(caught.value).startswith(want + " failed: "), str(caught.value)
    assert lib.cuda_standin_live_device_blocks() == live
    STAGED[op]()
