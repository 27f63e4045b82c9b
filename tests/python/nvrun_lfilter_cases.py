"""Run by test_nvrun_lfilter.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's IIR filter: the packed coefficient block against numpy's matrix powers, staged and
resident filtering against scipy.signal.lfilter (with lfiltic states) and _jaxbridge's
wispen_lfilter for every order up to 8 around the 4096-sample tile, a row filtered in two
pieces, more than 65535 rows, the launch shapes, the texts and the refused calls."""
import ctypes
import os
import pathlib

import numpy as np
import pytest
import scipy.signal as ss

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_lfilter.py"

SEED = 3302
print("seed", SEED)
TOL = {np.float64: 1e-11, np.float32: 2e-5}
PREC = {np.float64: 2, np.float32: 1}


def stable_filter(p, m1, rng):
    """b of m1 taps and a_1 .. a_p of a stable filter (poles inside radius 0.9)."""
    pairs = p // 2
    upper = rng.uniform(0.3, 0.9, pairs) * np.exp(1j * rng.uniform(0, np.pi, pairs))
    poles = np.concatenate([upper, np.conj(upper), rng.uniform(-0.9, 0.9, p % 2)])
    return rng.standard_normal(m1) * 0.5, np.real(np.poly(poles))[1:]


def gain(b, a):
    """A bound on |y| / max|x| from the impulse response's absolute sum."""
    impulse = np.zeros(4000)
    impulse[0] = 1
    return np.abs(ss.lfilter(b, np.concatenate([[1.0], a]), impulse)).sum()


def reference(x, b, a, xh=None, zy=None):
    den = np.concatenate([[1.0], a])
    out = []
    for r, row in enumerate(x.astype(np.float64)):
        if xh is None and zy is None:
            out.append(ss.lfilter(b, den, row))
            continue
        past_y = np.zeros(len(a)) if zy is None else zy[r]
        past_x = np.zeros(len(b) - 1) if xh is None else xh[r][::-1]
        zi = ss.lfiltic(b, den, y=past_y, x=past_x)
        out.append(ss.lfilter(b, den, row, zi=zi)[0])
    return np.stack(out)


def close(got, want, dtype, b, a):
    scale = gain(b, a) * max(np.abs(want).max(), 1.0)
    err = np.abs(got.astype(np.float64) - want).max() if want.size else 0.0
    assert err <= TOL[dtype] * scale * max(len(a), 1), (err, scale)


def pack(lib, b, a, dtype):
    """The packed block of (b, a) made by lfilter_pack_resident, read back."""
    blocks = Blocks(lib)
    try:
        p, m1 = len(a), len(b)
        count = m1 + p + 8 * p * p
        cf = blocks.empty(count * np.dtype(dtype).itemsize)
        _nvrun.lfilter_pack_resident(blocks.put(b.astype(dtype)), blocks.put(a.astype(dtype)), cf,
                                     p, m1, PREC[dtype])
        return blocks.get(cf, (count,), dtype)
    finally:
        blocks.free()


def packed_reference(b, a):
    p = len(a)
    A = np.zeros((p, p))
    A[0] = -a
    A[np.arange(1, p), np.arange(p - 1)] = 1
    levels = [np.linalg.matrix_power(A, 16 << lev).ravel() for lev in range(8)]
    return np.concatenate([b, a, *levels])


@pytest.mark.parametrize("p, m1, dtype", [(1, 1, np.float64), (3, 4, np.float64),
                                          (8, 2, np.float32)])
def test_pack_writes_the_coefficients_and_the_powers_of_the_companion_matrix(p, m1, dtype):
    lib = standin()
    b, a = stable_filter(p, m1, np.random.default_rng(SEED + p))
    b, a = b.astype(dtype).astype(np.float64), a.astype(dtype).astype(np.float64)
    got = pack(lib, b, a, dtype)
    want = packed_reference(b, a)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=TOL[dtype] * 4)


# (p, m1, n, rows, dtype, state): every order 1 .. 8 and numerator 1 .. 5, lengths around the
# 4096-sample tile (256 threads x 16), one sample and a partial first tile.
STAGED_CASES = [
    (1, 1, 4097, 3, np.float64, True),
    (2, 3, 4096, 2, np.float32, True),
    (3, 5, 4095, 2, np.float64, False),
    (4, 2, 9000, 2, np.float64, True),
    (5, 4, 15, 3, np.float32, True),
    (6, 1, 1, 2, np.float64, True),
    (7, 3, 4100, 2, np.float64, True),
    (8, 5, 5000, 2, np.float32, False),
]


@pytest.mark.parametrize("p, m1, n, rows, dtype, state", STAGED_CASES)
def test_staged_filter_matches_scipy_and_the_cpu_target(p, m1, n, rows, dtype, state):
    lib = standin()
    rng = np.random.default_rng(SEED + 10 * p + m1)
    b, a = stable_filter(p, m1, rng)
    b, a = b.astype(dtype).astype(np.float64), a.astype(dtype).astype(np.float64)
    x = rng.standard_normal((rows, n)).astype(dtype)
    xh = rng.standard_normal((rows, m1 - 1)).astype(dtype) if state else None
    zy = rng.standard_normal((rows, p)).astype(dtype) if state else None
    cf = pack(lib, b, a, dtype)
    got = _nvrun.lfilter_staged(x, cf, p, m1, xh, zy)
    assert got.shape == x.shape and got.dtype == dtype and got.flags.c_contiguous
    close(got, reference(x, b, a, xh, zy), dtype, b, a)
    if n <= 4096:
        import jaxbridge_targets
        dummy = np.zeros(1, dtype)
        cpu = jaxbridge_targets.ffi(
            "wispen_lfilter", x.shape, dtype, x, b.astype(dtype), a.astype(dtype), dummy,
            dummy if xh is None else xh, dummy if zy is None else zy, hzi=np.int64(state))
        close(got, cpu.astype(np.float64), dtype, b, a)


def resident_filter(lib, x, cf, p, m1, prec, dtype, xh=None, zy=None, **kw):
    blocks = Blocks(lib)
    try:
        px, pcf = blocks.put(x.astype(dtype)), blocks.put(cf.astype(dtype))
        py_ = blocks.empty(x.size * np.dtype(dtype).itemsize)
        pxh = 0 if xh is None else blocks.put(xh.astype(dtype))
        pzy = 0 if zy is None else blocks.put(zy.astype(dtype))
        _nvrun.lfilter_resident(px, py_, pcf, x.shape[0], x.shape[1], p, m1, prec, xh_ptr=pxh,
                                zy_ptr=pzy, **kw)
        return blocks.get(py_, x.shape, dtype)
    finally:
        blocks.free()


def test_a_row_filtered_in_two_pieces_equals_the_whole():
    lib = standin()
    rng = np.random.default_rng(SEED + 1)
    p, m1 = 4, 2
    b, a = stable_filter(p, m1, rng)
    cf = pack(lib, b, a, np.float64)
    x = rng.standard_normal((2, 9000))
    whole = resident_filter(lib, x, cf, p, m1, 2, np.float64)
    first = resident_filter(lib, x[:, :5000], cf, p, m1, 2, np.float64)
    xh = x[:, 5000 - (m1 - 1):5000]
    zy = first[:, ::-1][:, :p]
    second = resident_filter(lib, x[:, 5000:], cf, p, m1, 2, np.float64, xh=xh, zy=zy)
    np.testing.assert_allclose(np.hstack([first, second]), whole, rtol=0,
                               atol=1e-11 * gain(b, a) * np.abs(whole).max())


def test_resident_state_threads_and_precision():
    lib = standin()
    rng = np.random.default_rng(SEED + 2)
    p, m1 = 4, 2
    b, a = stable_filter(p, m1, rng)
    cf = pack(lib, b, a, np.float64)
    x = rng.standard_normal((3, 700))
    zy = rng.standard_normal((3, p))
    # Only the state given: the input history counts as zeros.
    got = resident_filter(lib, x, cf, p, m1, 2, np.float64, zy=zy)
    close(got, reference(x, b, a, zy=zy), np.float64, b, a)
    # Only the history given: the state counts as zeros.
    xh = rng.standard_normal((3, m1 - 1))
    got = resident_filter(lib, x, cf, p, m1, 2, np.float64, xh=xh)
    close(got, reference(x, b, a, xh=xh), np.float64, b, a)
    # 32 threads (tiles of 512 samples); prec 0 and 5 run float32.
    close(resident_filter(lib, x, cf, p, m1, 2, np.float64, threads=32), reference(x, b, a),
          np.float64, b, a)
    cf32 = pack(lib, b, a, np.float32)
    for prec in (0, 5):
        got = resident_filter(lib, x, cf32, p, m1, prec, np.float32)
        close(got, reference(x.astype(np.float32), b.astype(np.float32).astype(np.float64),
                             a.astype(np.float32).astype(np.float64)), np.float32, b, a)


def test_launch_shapes_and_more_than_65535_rows():
    lib = standin()
    p, m1 = 4, 2
    b, a = np.array([0.5, 0.25]), np.array([-0.5, 0.1, 0.0, 0.02])
    cf = pack(lib, b, a, np.float64)
    lib.cuda_standin_clear_log()
    pack(lib, b, a, np.float64)
    assert launches(lib) == [("wispen_lfilter_pack", 1, 1, 1, 0)]
    rows = 65535 + 2
    x = np.tile(np.arange(3.0), (rows, 1)) + np.arange(rows)[:, None]
    lib.cuda_standin_clear_log()
    got = resident_filter(lib, x, cf, p, m1, 2, np.float64, threads=32)
    assert launches(lib) == [("wispen_lfilter", 65535, 1, 32, 4 * 32 * 8),
                             ("wispen_lfilter", 2, 1, 32, 4 * 32 * 8)]
    want = reference(x[[0, 65534, 65535, 65536]], b, a)
    np.testing.assert_allclose(got[[0, 65534, 65535, 65536]], want, rtol=0, atol=1e-12 * rows)
    # Each row is its first row shifted by the row index through the filter's DC path.
    ones = reference(np.ones((1, 3)), b, a)[0]
    np.testing.assert_allclose(got - got[:1], np.arange(rows)[:, None] * ones, rtol=0,
                               atol=1e-9)
    lib.cuda_standin_clear_log()
    got = _nvrun.lfilter_staged(x[:3], cf, p, m1)
    assert launches(lib) == [("wispen_lfilter", 3, 1, 256, 4 * 256 * 8)]
    assert type(got.base).__name__ == "PyCapsule"
    assert lib.cuda_standin_calls(b"cuMemcpyDtoH_v2") == 1


def test_shared_memory_above_the_device_limit_is_refused():
    lib = standin()
    lib.cuda_standin_set_attribute(0, 97, 49152)
    try:
        blocks = Blocks(lib)
        p = 25  # 25 x 256 doubles: 51200 bytes
        x = blocks.put(np.zeros((1, 4)))
        lib.cuda_standin_clear_log()
        with pytest.raises(RuntimeError, match="^wispen_lfilter: shared memory exceeds the device "
                                               "limit$"):
            _nvrun.lfilter_resident(x, x, x, 1, 4, p, 1, 2)
        assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
        blocks.free()
    finally:
        lib.cuda_standin_set_attribute(0, 97, 101376)


def text(call):
    try:
        call()
    except (ValueError, TypeError, RuntimeError, IndexError) as e:
        return f"{type(e).__name__}: {e}"
    return "accepted"


CF = np.zeros(2 + 1 + 8)  # a block for p 1, m1 2
X = np.zeros((2, 5))
REFUSED = [
    (lambda: _nvrun.lfilter_staged(np.zeros(5), CF, 1, 2),
     "ValueError: lfilter: expected a 2-D (rows, samples) array"),
    (lambda: _nvrun.lfilter_staged(X.astype(np.float16), CF, 1, 2),
     "TypeError: float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.lfilter_staged(X, np.float64(1.0), 1, 2),
     "IndexError: invalid axis: 0 (ndim = 0)"),
    (lambda: _nvrun.lfilter_staged(X, CF[:-1], 1, 2),
     "ValueError: lfilter: cf must hold at least m1 + p + 8 * p * p values"),
    (lambda: _nvrun.lfilter_staged(X, CF, 1, 2, np.zeros((2, 2))),
     "ValueError: lfilter: xh must hold rows * (m1 - 1) values"),
    (lambda: _nvrun.lfilter_staged(X, CF, 1, 2, None, np.zeros((1, 1))),
     "ValueError: lfilter: zy must hold rows * p values"),
    (lambda: _nvrun.lfilter_staged(X, CF, 0, 2),
     "ValueError: lfilter: p and m1 must be at least 1"),
    (lambda: _nvrun.lfilter_pack_resident(0, 0, 0, 1, 0, 2),
     "ValueError: lfilter: p and m1 must be at least 1"),
    (lambda: _nvrun.lfilter_resident(0, 0, 0, 1, 5, 1, 2, 2, threads=257),
     "ValueError: lfilter: threads must be between 1 and 256"),
    (lambda: _nvrun.lfilter_resident(0, 0, 0, 1, 5, 1, 2, 1, threads=0),
     "ValueError: lfilter: threads must be between 1 and 256"),
    (lambda: _nvrun.lfilter_resident(0, 0, 0, 1, 5, 1, 2, 2, seq=8),
     "ValueError: lfilter: seq must be 16"),
    (lambda: _nvrun.lfilter_resident(0, 0, 0, -1, 5, 1, 2, 2),
     "ValueError: lfilter: rows and n must be non-negative"),
]


@pytest.mark.parametrize("call, want", REFUSED)
def test_texts_and_refused_calls_launch_nothing(call, want):
    lib = standin()
    lib.cuda_standin_clear_log()
    assert text(call) == want
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_empty_batches_launch_nothing():
    lib = standin()
    lib.cuda_standin_clear_log()
    assert _nvrun.lfilter_staged(np.zeros((0, 5)), CF, 1, 2).shape == (0, 5)
    assert _nvrun.lfilter_staged(np.zeros((2, 0), np.float32), CF, 1, 2).dtype == np.float32
    _nvrun.lfilter_resident(0, 0, 0, 0, 5, 1, 2, 2)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_a_failed_download_names_its_call_and_gives_the_blocks_back():
    lib = standin()
    cf = np.zeros(2 + 1 + 8)
    call = lambda: _nvrun.lfilter_staged(np.ones((2, 40)), cf, 1, 2, np.ones((2, 1)))  # noqa: E731
    call()
    live = lib.cuda_standin_live_device_blocks()
    lib.cuda_standin_fail(b"cuMemcpyDtoH_v2", 1, 0, 1)
    try:
        with pytest.raises(RuntimeError) as caught:
            call()
    finally:
        lib.cuda_standin_clear_failures()
    assert str(caught.value).startswith(
        "src/cuda_like/ops/lfilter:92: memcpyDtoH(y.mutable_data(), dout.p, "
        "(size_t)R * T_len * sizeof(T)) failed: "), str(caught.value)
    assert lib.cuda_standin_live_device_blocks() == live
    call()
