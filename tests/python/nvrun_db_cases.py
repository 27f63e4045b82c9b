"""Run by test_nvrun_db.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's dB functions on device rows: the conversion against librosa's power_to_db and
amplitude_to_db row by row, the inverse against db_to_power, the gradient against central
differences of the conversion and against the routing rule at ties and on the floor, the launch
shapes (rows in groups of 65535), and the texts and refused calls."""
import os
import pathlib

import librosa
import numpy as np
import pytest

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_db.py"

SEED = 3215
print("seed", SEED)
TOL = {np.float64: 1e-11, np.float32: 2e-5}
PREC = {np.float64: 2, np.float32: 1}


@pytest.fixture
def blocks():
    b = Blocks(standin())
    yield b
    b.free()


def db_rows(blocks, S, mul, amin, cref, topdb, hastop, prec, dtype):
    items, n = S.shape
    out = blocks.empty(S.size * np.dtype(dtype).itemsize)
    _nvrun.db_resident(blocks.put(S.astype(dtype)), out, items, n, mul, amin, cref, topdb,
                       hastop, prec)
    return blocks.get(out, S.shape, dtype)


def db_adjoint_rows(blocks, S, g, mul, amin, topdb, hastop, prec, dtype):
    items, n = S.shape
    gs = blocks.empty(S.size * np.dtype(dtype).itemsize)
    _nvrun.db_adjoint_resident(blocks.put(S.astype(dtype)), blocks.put(g.astype(dtype)), gs,
                               items, n, mul, amin, topdb, hastop, prec)
    return blocks.get(gs, S.shape, dtype)


def close(got, want, dtype):
    scale = max(np.abs(want).max(), 1.0)
    assert np.abs(got.astype(np.float64) - want).max() <= TOL[dtype] * scale


# (rows, n, amplitude, ref, amin, top_db): a row shorter than the block, one value, a row of
# exactly one block, rows spanning several strides, values below amin.
FORWARD = [
    (3, 7, False, 1.0, 1e-10, None),
    (2, 1, False, 2.0, 1e-10, 80.0),
    (4, 256, True, 0.5, 1e-5, 60.0),
    (3, 1000, False, 1.0, 1e-3, 40.0),
    (2, 2049, True, 1.0, 1e-5, None),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rows, n, amplitude, ref, amin, top_db", FORWARD)
def test_conversion_against_librosa_row_by_row(blocks, rows, n, amplitude, ref, amin, top_db,
                                               dtype):
    rng = np.random.default_rng([SEED, rows, n])
    S = rng.exponential(1.0, (rows, n)) ** 3 * rng.uniform(0.1, 10, (rows, 1))
    S[:, ::5] *= 1e-9  # values below amin
    S = S.astype(dtype).astype(np.float64)
    mul = 20.0 if amplitude else 10.0
    cref = mul * np.log10(max(ref, amin))
    if amplitude:
        want = np.stack([librosa.amplitude_to_db(r, ref=ref, amin=amin, top_db=top_db) for r in S])
    else:
        want = np.stack([librosa.power_to_db(r, ref=ref, amin=amin, top_db=top_db) for r in S])
    hastop = top_db is not None
    got = db_rows(blocks, S, mul, amin, cref, top_db or 0.0, hastop, PREC[dtype], dtype)
    close(got, want, dtype)
    # prec 0 runs the float instance on float32 data and does not refuse.
    if dtype == np.float32:
        close(db_rows(blocks, S, mul, amin, cref, top_db or 0.0, hastop, 0, dtype), want, dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_floor_cases(blocks, dtype):
    p = PREC[dtype]
    # An all-zero row with amin 1e-10: every value -100, the floor changes nothing.
    got = db_rows(blocks, np.zeros((1, 300)), 10.0, 1e-10, 0.0, 80.0, True, p, dtype)
    close(got, np.full((1, 300), -100.0), dtype)
    # A row whose maximum is 0 dB with topdb 80: everything below -80 becomes -80.
    S = np.array([[1.0, 1e-3, 1e-9, 1e-12, 0.5]])
    close(db_rows(blocks, S, 10.0, 1e-20, 0.0, 80.0, True, p, dtype),
          np.maximum(10 * np.log10(S), -80.0), dtype)
    # topdb 0 makes every value the row's peak; without hastop topdb is ignored.
    close(db_rows(blocks, S, 10.0, 1e-20, 0.0, 0.0, True, p, dtype), np.zeros_like(S), dtype)
    close(db_rows(blocks, S, 10.0, 1e-20, 0.0, 0.0, False, p, dtype), 10 * np.log10(S), dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("total, mul, ref", [(1, 10.0, 1.0), (700, 10.0, 2.5), (513, 20.0, 0.5)])
def test_inverse_against_librosa(blocks, total, mul, ref, dtype):
    rng = np.random.default_rng([SEED, total])
    D = rng.uniform(-90, 20, total).astype(dtype)
    D[0] = 0.0
    # One value past the end must stay untouched.
    out = blocks.put(np.full(total + 1, 7.0, dtype))
    _nvrun.db_inv_resident(blocks.put(D), out, total, mul, ref, PREC[dtype])
    got = blocks.get(out, (total + 1,), dtype)
    want = librosa.db_to_power(D.astype(np.float64) * (10.0 / mul), ref=ref)
    close(got[:total], want, dtype)
    assert got[total] == 7.0
    if mul == 10.0 and ref == 1.0:
        assert got[0] == 1.0


@pytest.mark.parametrize("hastop", [False, True])
@pytest.mark.parametrize("mul", [10.0, 20.0])
def test_gradient_against_central_differences(blocks, hastop, mul):
    rng = np.random.default_rng([SEED, int(hastop), int(mul)])
    rows, n, amin, topdb = 3, 300, 1e-6, 30.0
    S = rng.exponential(1.0, (rows, n)) ** 4 + 1e-3
    S[:, 7] = 1e-9  # clamped by amin: no gradient
    w = rng.standard_normal((rows, n))
    v = rng.standard_normal((rows, n)) * S  # steps relative to each value
    v[:, 7] = 0.0  # a step off the amin clamp is not a smooth direction
    lo = mul * np.log10(np.maximum(S, amin)).max(axis=1, keepdims=True) - topdb
    near = np.abs(mul * np.log10(np.maximum(S, amin)) - lo) < 1e-3
    v[near] = 0.0  # away from the floor's kink
    eps = 1e-6

    def f(x):
        return np.sum(w * db_rows(blocks, x, mul, amin, 0.0, topdb, hastop, 2, np.float64))

    fd = (f(S + eps * v) - f(S - eps * v)) / (2 * eps)
    grad = db_adjoint_rows(blocks, S, w, mul, amin, topdb, hastop, 2, np.float64)
    assert abs(fd - np.sum(v * grad)) <= 1e-6 * max(abs(fd), 1.0), (fd, np.sum(v * grad))
    assert np.all(grad[:, 7] == 0.0)
    if hastop:
        assert np.any(mul * np.log10(S) < lo)  # the floor is active somewhere


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_gradient_routing_at_ties_and_on_the_floor(blocks, dtype):
    c = 10 / np.log(10)
    # Two tied peaks (1.0), a value exactly on the floor (0.1 with topdb 10), two clamped values.
    S = np.array([[1.0, 0.1, 1.0, 1e-3, 1e-4, 0.5]])
    g = np.array([[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]])
    routed = 0.5 * 2.0 + 4.0 + 5.0
    want = np.array([[(1.0 + routed / 2) * c / 1.0, 0.5 * 2.0 * c / 0.1, (3.0 + routed / 2) * c,
                      0.0, 0.0, 6.0 * c / 0.5]])
    # The floor sits exactly on the kernel's own value of 0.1: peak 0 dB minus topdb.
    topdb = -float(db_rows(blocks, S, 10.0, 1e-12, 0.0, 0.0, False, PREC[dtype], dtype)[0, 1])
    got = db_adjoint_rows(blocks, S, g, 10.0, 1e-12, topdb, True, PREC[dtype], dtype)
    close(got, want, dtype)
    # Without the floor: g·mul/(S·ln 10), zero strictly below amin, amin itself included.
    S = np.array([[1e-3, 1e-4, 5e-5, 2.0]])
    got = db_adjoint_rows(blocks, S, np.ones_like(S), 10.0, 1e-4, 0.0, False, PREC[dtype], dtype)
    close(got, np.array([[c / 1e-3, c / 1e-4, 0.0, c / 2.0]]), dtype)


def test_launch_shapes_and_more_than_65535_rows(blocks):
    lib = standin()
    rows = 65535 + 2
    S = np.tile(10.0 ** np.arange(-2, 1), (rows, 1)) * (1 + np.arange(rows)[:, None] % 7)
    lib.cuda_standin_clear_log()
    got = db_rows(blocks, S, 10.0, 1e-10, 0.0, 15.0, True, 1, np.float32)
    assert launches(lib) == [("wispen_db", 65535, 1, 256, 1024), ("wispen_db", 2, 1, 256, 1024)]
    want = np.maximum(10 * np.log10(S), 10 * np.log10(S).max(axis=1, keepdims=True) - 15.0)
    close(got, want, np.float32)
    lib.cuda_standin_clear_log()
    db_rows(blocks, S[:3], 10.0, 1e-10, 0.0, 15.0, True, 2, np.float64)
    db_adjoint_rows(blocks, S[:3], S[:3], 10.0, 1e-10, 15.0, True, 2, np.float64)
    db_adjoint_rows(blocks, S[:3], S[:3], 10.0, 1e-10, 15.0, False, 1, np.float32)
    d = blocks.empty(600 * 8)
    _nvrun.db_inv_resident(d, d, 600, 10.0, 1.0, 2)
    assert launches(lib) == [("wispen_db", 3, 1, 256, 2048), ("wispen_db_adj", 3, 1, 256, 4096),
                             ("wispen_db_adj", 3, 1, 256, 2048), ("wispen_db_inv", 3, 1, 256, 0)]
    # Resident calls allocate and copy nothing.
    lib.cuda_standin_clear_log()
    _nvrun.db_resident(d, d, 2, 300, 10.0, 1e-10, 0.0, 80.0, True, 2)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 1
    for call in (b"cuMemAlloc_v2", b"cuMemAllocAsync", b"cuMemcpyHtoD_v2", b"cuMemcpyDtoH_v2",
                 b"cuMemsetD8Async"):
        assert lib.cuda_standin_calls(call) == 0, call


def text(call):
    try:
        call()
    except (ValueError, TypeError, RuntimeError) as e:
        return f"{type(e).__name__}: {e}"
    return "accepted"


CALLS = [
    (lambda: _nvrun.db_adjoint_resident(0, 0, 0, 2, 4, 10.0, 1e-10, 80.0, True, 0),
     "ValueError: db: half gradients compute in f32 - upcast the tensors"),
    (lambda: _nvrun.db_resident(0, 0, -1, 4, 10.0, 1e-10, 0.0, 80.0, True, 2),
     "ValueError: db: items and n must be non-negative"),
    (lambda: _nvrun.db_adjoint_resident(0, 0, 0, 2, -4, 10.0, 1e-10, 80.0, True, 1),
     "ValueError: db: items and n must be non-negative"),
    (lambda: _nvrun.db_inv_resident(0, 0, -1, 10.0, 1.0, 1),
     "ValueError: db: total must be non-negative"),
    # Empty calls return without a launch.
    (lambda: _nvrun.db_resident(0, 0, 0, 4, 10.0, 1e-10, 0.0, 80.0, True, 2), "accepted"),
    (lambda: _nvrun.db_resident(0, 0, 5, 0, 10.0, 1e-10, 0.0, 80.0, True, 1), "accepted"),
    (lambda: _nvrun.db_adjoint_resident(0, 0, 0, 0, 4, 10.0, 1e-10, 80.0, False, 2), "accepted"),
    (lambda: _nvrun.db_inv_resident(0, 0, 0, 10.0, 1.0, 2), "accepted"),
]


@pytest.mark.parametrize("call, want", CALLS)
def test_texts_and_calls_that_launch_nothing(call, want):
    lib = standin()
    lib.cuda_standin_clear_log()
    assert text(call) == want
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_a_failed_launch_names_the_checked_launch():
    lib = standin()
    lib.cuda_standin_fail(b"cuLaunchKernel", 1, 0, 1)
    try:
        with pytest.raises(RuntimeError) as caught:
            _nvrun.db_inv_resident(0, 0, 4, 10.0, 1.0, 2)
    finally:
        lib.cuda_standin_clear_failures()
    assert str(caught.value).startswith(
        "src/cuda/context:86: ::wispen::cuda_dl::api().LaunchKernel(fn, gx, gy, 1, block, 1, 1, "
        "shared, stream, args, nullptr) [wispen_db_inv] failed: "), str(caught.value)
