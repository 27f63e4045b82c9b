"""Run by test_nvrun_contrast.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's spectral contrast: the plane reduction against a numpy sort of each band in double,
float and half storage; the histogram kernels (forced by a small opt-in shared-memory limit on
the stand-in device) against the sort within their fine-bin bound; the gradient by a dot-product
check against central differences and the histogram gradient against the sort's; the launch
shapes (rows in groups of 65535, the block width's shared bytes, one shared band table); the
staged and fused forms against librosa.feature.spectral_contrast (one band per call) and the
fused route's declines; and the texts and refused band tables."""
import os
import pathlib

import librosa
import numpy as np
import pytest

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_contrast.py"

SEED = 3215
print("seed", SEED)
OPT_IN_SHARED = 97  # the device attribute of the opt-in shared memory per block
# (storage dtype, prec, relative tolerance)
STORAGE = [(np.float64, 2, 1e-11), (np.float32, 1, 2e-5), (np.float16, 0, 5e-3)]
AMIN = 1e-10


@pytest.fixture
def blocks():
    b = Blocks(standin())
    yield b
    b.free()


def i32(a):
    return np.asarray(a, np.int32)


def reference(M, bt, bq, amin, linear):
    """Contrast of every row of M (rows, n) and band: numpy's sort of the band."""
    out = np.empty((M.shape[0], len(bq)))
    for k, q in enumerate(bq):
        band = np.sort(M[:, bt[k]:bt[k + 1]], axis=1)
        vv, pv = band[:, :q].mean(axis=1), band[:, -q:].mean(axis=1)
        out[:, k] = pv - vv if linear else 10 * np.log10(np.maximum(pv, amin) /
                                                         np.maximum(vv, amin))
    return out


def reduce(blocks, M, bt, bq, amin, linear, prec, dtype):
    rows, n = M.shape
    out = blocks.empty(max(rows * len(bq), 1) * np.dtype(dtype).itemsize)
    _nvrun.contrast_reduce_resident(blocks.put(M.astype(dtype)), out, rows, n, i32(bt), i32(bq),
                                    amin, linear, prec)
    return blocks.get(out, (rows, len(bq)), dtype).astype(np.float64)


def adjoint(blocks, M, gy, bt, bq, amin, linear, prec=2, dtype=np.float64):
    rows, n = M.shape
    gm = blocks.empty(M.size * np.dtype(dtype).itemsize)
    _nvrun.contrast_adjoint_resident(blocks.put(M.astype(dtype)), blocks.put(gy.astype(dtype)),
                                     gm, rows, n, i32(bt), i32(bq), amin, linear, prec)
    return blocks.get(gm, M.shape, dtype).astype(np.float64)


class SharedLimit:
    """The stand-in device 0's opt-in shared memory per block set to `value` for a block."""

    def __init__(self, value):
        self.lib, self.value = standin(), value

    def __enter__(self):
        self.before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
        self.lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, self.value)

    def __exit__(self, *exc):
        self.lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, self.before)


# Bands: widths 5 (not a power of two), 1, 12 with q above half of it, 3 with q = nin, 19.
BT, BQ = [0, 5, 6, 18, 21, 40], [2, 1, 7, 3, 4]


def plane(rng, rows, n):
    M = rng.exponential(1.0, (rows, n)) + 1e-3
    M[0, 18:21] = 0.25  # equal values: contrast 0 in both modes
    M[1, 21:40] = 0.0  # zeros in dB: both means raised to amin, contrast 0
    return M


@pytest.mark.parametrize("linear", [True, False])
@pytest.mark.parametrize("dtype, prec, tol", STORAGE)
def test_sort_contrast_against_numpy(blocks, dtype, prec, tol, linear):
    rng = np.random.default_rng([SEED, prec, linear])
    M = plane(rng, 4, 40).astype(dtype).astype(np.float64)
    lib = standin()
    lib.cuda_standin_clear_log()
    got = reduce(blocks, M, BT, BQ, AMIN, linear, prec, dtype)
    want = reference(M, BT, BQ, AMIN, linear)
    # Block width 32 (widest band 19): 32 values of the compute type.
    es = 8 if prec == 2 else 4
    assert launches(lib) == [("wispen_contrast", 4, 5, 256, 32 * es)]
    assert np.abs(got - want).max() <= tol * np.abs(want).max(), (got, want)
    assert got[0, 3] == 0.0
    if not linear:
        assert got[1, 4] == 0.0


# Histogram against sort: rng/65536 fine bins, so each mean is within rng/131072 per missing
# value; float arithmetic in every instance, half storage of the plane and output included.
@pytest.mark.parametrize("linear", [True, False])
@pytest.mark.parametrize("dtype, prec, tol", STORAGE)
def test_histogram_contrast_within_its_bound(blocks, dtype, prec, tol, linear):
    rng = np.random.default_rng([SEED, 7, prec, linear])
    bt, bq = [0, 3, 300, 301, 700], [1, 40, 1, 399]
    M = rng.exponential(1.0, (3, 700)) + 0.01
    M[2, 3:300] = 0.5
    M = M.astype(dtype).astype(np.float64)
    lib = standin()
    with SharedLimit(256):
        lib.cuda_standin_clear_log()
        got = reduce(blocks, M, bt, bq, AMIN, linear, prec, dtype)
    assert launches(lib) == [("wispen_contrastg", 3, 4, 256, 2112)]
    want = reference(M, bt, bq, AMIN, linear)
    ranges = np.stack([np.ptp(M[:, bt[k]:bt[k + 1]], axis=1) for k in range(4)], axis=1)
    mean_err = ranges / 131072 + 2e-6 * np.abs(M).max()
    if linear:
        bound = 2 * mean_err
    else:
        lows = np.stack([np.sort(M[:, bt[k]:bt[k + 1]], axis=1)[:, :bq[k]].mean(axis=1)
                         for k in range(4)], axis=1)
        bound = 2 * 4.343 * mean_err / np.maximum(lows, AMIN)
    if prec == 0:
        bound = bound + tol * np.abs(want).max()  # the half output's rounding
    assert np.all(np.abs(got - want) <= bound), (got - want, bound)
    assert got[2, 1] == 0.0  # equal values


def test_gradient_dot_product_and_histogram_routing(blocks):
    rng = np.random.default_rng([SEED, 11])
    rows, bt, bq = 3, [0, 7, 20, 50], [2, 5, 9]
    # Distinct values well above amin: no ties and no floors at the selection boundaries.
    M = rng.permutation(np.arange(1, rows * 50 + 1)).reshape(rows, 50) * 0.01 + 0.5
    gy = rng.standard_normal((rows, 3))
    v = rng.standard_normal((rows, 50))
    eps = 1e-6
    for linear in (True, False):
        def f(x):
            return np.sum(gy * reduce(blocks, x, bt, bq, AMIN, linear, 2, np.float64))

        fd = (f(M + eps * v) - f(M - eps * v)) / (2 * eps)
        grad = adjoint(blocks, M, gy, bt, bq, AMIN, linear)
        assert abs(fd - np.sum(v * grad)) <= 1e-7 * max(abs(fd), 1.0), (fd, np.sum(v * grad))
        # The float sort gradient and the histogram gradient route to the same bins.
        g32 = adjoint(blocks, M, gy, bt, bq, AMIN, linear, 1, np.float32)
        np.testing.assert_allclose(g32, grad, rtol=2e-5, atol=2e-5 * np.abs(grad).max())
        lib = standin()
        with SharedLimit(64):
            lib.cuda_standin_clear_log()
            gh = adjoint(blocks, M, gy, bt, bq, AMIN, linear)
            gh32 = adjoint(blocks, M, gy, bt, bq, AMIN, linear, 1, np.float32)
        assert launches(lib) == [("wispen_contrastg_adj", rows, 3, 256, 2112)] * 2
        np.testing.assert_allclose(gh, grad, rtol=1e-5, atol=1e-5 * np.abs(grad).max())
        np.testing.assert_allclose(gh32, grad, rtol=1e-5, atol=1e-5 * np.abs(grad).max())


@pytest.mark.parametrize("dtype, prec, tol", STORAGE[:2])
def test_plane_and_gradient_against_the_cpu_targets(blocks, dtype, prec, tol):
    # The GPU plane rows are the CPU plane's frame-major memory: (1, frames, bins) declared as
    # (1, bins, frames). Ties included: both give the valley the lower bins, the peak the higher.
    from jaxbridge_targets import ffi

    rng = np.random.default_rng([SEED, 13, prec])
    M = plane(rng, 4, 40).astype(dtype)
    M[2, 0:5] = [1.0, 2.0, 1.0, 2.0, 1.0]
    gy = rng.standard_normal((4, len(BQ))).astype(dtype)
    attrs = dict(maxpad=np.int64(0), amin=np.float64(AMIN), linear=np.int64(0))
    tables = (i32(BT), i32(BQ))
    cpu = ffi("wispen_contrast_plane", (1, len(BQ), 4), dtype, M.reshape(1, 40, 4), *tables,
              **attrs).reshape(4, len(BQ))
    got = reduce(blocks, M.astype(np.float64), BT, BQ, AMIN, False, prec, dtype)
    assert np.abs(got - cpu).max() <= tol * np.abs(cpu).max()
    cpu_grad = ffi("wispen_contrast_plane_adjoint", (1, 40, 4), dtype,
                   gy.reshape(1, len(BQ), 4), M.reshape(1, 40, 4), *tables,
                   **attrs).reshape(4, 40)
    grad = adjoint(blocks, M.astype(np.float64), gy.astype(np.float64), BT, BQ, AMIN, False, prec,
                   dtype)
    assert np.abs(grad - cpu_grad).max() <= tol * np.abs(cpu_grad).max()
    # The same bins receive the gradient (the q = nin band cancels to rounding in both).
    keep = np.r_[0:18, 21:40]
    assert np.array_equal(grad[:, keep] != 0, cpu_grad[:, keep] != 0)


def test_gradient_ties_share_and_equal_bands(blocks):
    # Sort: among equal values the valley takes the lower bins and the peak the higher ones
    # (also in a band of equal values); one value and q = nin give zero gradients.
    M = np.array([[2.0, 1.0, 1.0, 2.0, 3.0, 3.0, 3.0, 5.0, 1.0, 2.0, 3.0]])
    bt, bq = [0, 4, 7, 8, 11], [1, 2, 1, 3]
    g = adjoint(blocks, M, np.ones((1, 4)), bt, bq, AMIN, True)
    np.testing.assert_array_equal(g[0], [0, -1, 0, 1, -0.5, 0, 0.5, 0, 0, 0, 0])
    # Histogram: the values in the threshold's fine bin share the remaining part evenly, and a
    # band of equal values receives nothing.
    with SharedLimit(8):
        h = adjoint(blocks, M, np.ones((1, 4)), bt, bq, AMIN, True)
    np.testing.assert_allclose(h[0], [0.5, -0.5, -0.5, 0.5, 0, 0, 0, 0, 0, 0, 0], atol=1e-6)


def test_launch_shapes_widths_and_one_band_table(blocks):
    lib = standin()
    rows = 65535 + 1
    M = np.ones((rows, 2), np.float32) + (np.arange(rows)[:, None] % 3) * np.array([0.0, 1.0])
    lib.cuda_standin_clear_log()
    got = reduce(blocks, M, [0, 2], [1], AMIN, True, 1, np.float32)
    assert launches(lib) == [("wispen_contrast", 65535, 1, 256, 8),
                             ("wispen_contrast", 1, 1, 256, 8)]
    np.testing.assert_array_equal(got[:, 0], M[:, 1] - M[:, 0])
    # Band widths 3, 5 and 1: block width 8; the gradient clears gm first.
    d = blocks.empty(64 * 8)
    bt, bq = i32([0, 3, 8, 9]), i32([1, 2, 1])
    _nvrun.contrast_reduce_resident(d, d, 0, 9, bt, bq, AMIN, True, 2)  # uploads the table
    lib.cuda_standin_clear_log()
    _nvrun.contrast_reduce_resident(d, d, 2, 9, bt.copy(), bq.copy(), AMIN, True, 2)
    _nvrun.contrast_adjoint_resident(d, d, d, 2, 9, list(bt), list(bq), AMIN, False, 1)
    assert launches(lib) == [("wispen_contrast", 2, 3, 256, 64),
                             ("wispen_contrast_adj", 2, 3, 256, 64)]
    # Resident calls with a band table seen before (equal content in new arrays) allocate and
    # copy nothing: one device table serves them.
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 1
    for call in (b"cuMemAlloc_v2", b"cuMemAllocAsync", b"cuMemcpyHtoD_v2", b"cuMemcpyDtoH_v2"):
        assert lib.cuda_standin_calls(call) == 0, call
    # Rows of no bands and no rows launch nothing; the gradient still clears its 0 bytes.
    lib.cuda_standin_clear_log()
    _nvrun.contrast_reduce_resident(d, d, 0, 9, bt, bq, AMIN, True, 2)
    _nvrun.contrast_adjoint_resident(d, d, d, 0, 9, bt, bq, AMIN, True, 2)
    _nvrun.contrast_reduce_resident(d, d, 3, 9, i32([4]), i32([]), AMIN, True, 1)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 1


# (opt-in limit, forward kernel, gradient kernel) for a widest band of 20 bins in double: block
# width 32, the sort needs 256 bytes forward and 384 for the gradient.
LIMITS = [(384, "wispen_contrast", "wispen_contrast_adj"),
          (383, "wispen_contrast", "wispen_contrastg_adj"),
          (256, "wispen_contrast", "wispen_contrastg_adj"),
          (255, "wispen_contrastg", "wispen_contrastg_adj")]


@pytest.mark.parametrize("limit, forward, gradient", LIMITS)
def test_variant_choice_at_the_shared_limit(blocks, limit, forward, gradient):
    lib = standin()
    d = blocks.empty(3 * 30 * 8)
    bt, bq = i32([0, 20, 30]), i32([2, 3])
    _nvrun.contrast_reduce_resident(d, d, 0, 30, bt, bq, AMIN, True, 2)  # uploads the table
    with SharedLimit(limit):
        lib.cuda_standin_clear_log()
        _nvrun.contrast_reduce_resident(d, d, 3, 30, bt, bq, AMIN, True, 2)
        _nvrun.contrast_adjoint_resident(d, d, d, 3, 30, bt, bq, AMIN, True, 2)
    shared = {"wispen_contrast": 256, "wispen_contrast_adj": 384}
    assert launches(lib) == [(k, 3, 2, 256, shared.get(k, 2112)) for k in (forward, gradient)]


def librosa_band(S, sr, n_fft, fmin, k, linear):
    """librosa's contrast of band k of two (n_bands = 1) for S (bins, frames): (bt, bq, values)."""
    freq = librosa.fft_frequencies(sr=sr, n_fft=n_fft)
    want = librosa.feature.spectral_contrast(S=S, sr=sr, n_fft=n_fft, fmin=fmin, n_bands=1,
                                             quantile=0.2, linear=linear, top_db=None)[..., k, :]
    inside = np.flatnonzero((freq >= (0 if k == 0 else fmin)) & (freq <= (fmin if k == 0
                                                                           else 2 * fmin)))
    # Band 0 drops its last bin; band 1 starts one bin lower and runs to the top.
    lo, hi = (0, inside[-1]) if k == 0 else (inside[0] - 1, len(freq))
    width = inside[-1] + 1 if k == 0 else hi - lo
    return [lo, hi], [max(1, int(np.rint(0.2 * width)))], want


# (n_fft, hop, band, linear, storage): powers of two take the fused route, 60 the STFT magnitude
# and the plane reduction; each fused case is a kernel text of its own.
F64, F32 = STORAGE[0], STORAGE[1]
SIGNAL = [(64, 16, 0, False, F64), (64, 16, 1, True, F32), (60, 20, 1, False, F64)]


@pytest.mark.parametrize("n_fft, hop, band, linear, storage", SIGNAL)
def test_staged_and_fused_against_librosa(blocks, n_fft, hop, band, linear, storage):
    dtype, prec, tol = storage
    lib = standin()
    rng = np.random.default_rng([SEED, n_fft, band])
    sr, fmin, L = 6400.0, 1000.0, 500
    y = (rng.standard_normal((2, L)) + np.sin(np.arange(L) * 0.7)).astype(dtype)
    S = np.stack([np.abs(librosa.stft(r.astype(np.float64), n_fft=n_fft, hop_length=hop,
                                      window="hann", center=True, pad_mode="reflect"))
                  for r in y])
    bt, bq, want = librosa_band(S, sr, n_fft, fmin, band, linear)
    lib.cuda_standin_clear_log()
    got = _nvrun.contrast_staged(y, "hann", n_fft, hop, True, i32(bt), i32(bq), AMIN, linear)
    kernels = [k for k, *_ in launches(lib)]
    fused = n_fft & (n_fft - 1) == 0
    assert kernels == (["wispen_stft"] if fused else ["wispen_stft", "wispen_contrast"]), kernels
    frames = 1 + L // hop
    # The fused kernel runs the batch along grid y; the plane kernel one block per frame and band.
    if fused:
        assert launches(lib)[0][2] == 2
    else:
        assert launches(lib)[1][1:3] == (2 * frames, 1)
    assert got.dtype == dtype and got.shape == (2, 1, frames)
    # Pinned memory laid out (batch, frames, bands) that received the one copy directly.
    es = np.dtype(dtype).itemsize
    assert got.strides == (frames * es, es, es)
    assert lib.cuda_standin_calls(b"cuMemcpyDtoH_v2") == 1
    assert type(got.base).__name__ == "PyCapsule"
    assert np.abs(got[:, 0] - want).max() <= 10 * tol * np.abs(want).max(), (got, want)
    if not fused:
        return
    # The resident fused form writes the same values: one launch, nothing allocated.
    out = blocks.empty(got.size * es)
    x = blocks.put(y)
    lib.cuda_standin_clear_log()
    assert _nvrun.contrast_signal_resident(x, out, 2, L, "hann", n_fft, hop, True, i32(bt),
                                           i32(bq), AMIN, linear, prec) is True
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 1
    assert lib.cuda_standin_calls(b"cuMemAlloc_v2") == 0
    np.testing.assert_array_equal(blocks.get(out, (2, frames), dtype), got[:, 0])


def test_fused_route_declines_without_work(blocks):
    lib = standin()
    x = blocks.put(np.zeros((1, 300)))
    bt, bq = i32([0, 4, 33]), i32([1, 2])
    args = (x, x, 1, 300, "hann")
    lib.cuda_standin_clear_log()
    # prec 0 answers False before anything, even for a malformed table.
    assert _nvrun.contrast_signal_resident(*args, 64, 16, True, i32([0, 99]), i32([5, 5]),
                                           AMIN, True, 0) is False
    # n_fft not a power of two, and a block that does not fit the opt-in shared memory.
    assert _nvrun.contrast_signal_resident(*args, 60, 16, True, i32([0, 4, 31]), bq, AMIN,
                                           True, 2) is False
    with SharedLimit(1024):
        assert _nvrun.contrast_signal_resident(*args, 64, 16, True, bt, bq, AMIN, True,
                                               2) is False
    # A frame whose half-length transform does not fit the shared memory needs the four-step
    # core: declined.
    n_fft = 1 << 15
    assert _nvrun.contrast_signal_resident(x, x, 1, n_fft, "hann", n_fft, n_fft, False,
                                           i32([0, n_fft // 2 + 1]), i32([3]), AMIN, True,
                                           2) is False
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def text(call):
    try:
        call()
    except (ValueError, TypeError, RuntimeError, IndexError) as e:
        return f"{type(e).__name__}: {e}"
    return "accepted"


SIZES = "ValueError: contrast: band table must hold n_bands + 1 edges"
EDGES = "ValueError: contrast: band edges must rise within [0, bins]"
COUNTS = "ValueError: contrast: band counts must be in [1, band width]"
HALF = "ValueError: contrast: half gradients compute in f32 - upcast the tensors"
R = _nvrun.contrast_reduce_resident
A = _nvrun.contrast_adjoint_resident
S = _nvrun.contrast_signal_resident
ST = _nvrun.contrast_staged
Y = np.zeros((1, 300))

CALLS = [
    # Edge counts that do not match the bands: every form, the staged one before y.
    (lambda: R(0, 0, 2, 8, [0, 4], [1, 1], AMIN, True, 2), SIZES),
    (lambda: R(0, 0, 2, 8, [0, 4, 6, 8], [1, 1], AMIN, True, 1), SIZES),
    (lambda: A(0, 0, 0, 2, 8, [0, 4], [1, 1], AMIN, True, 2), SIZES),
    (lambda: S(0, 0, 1, 300, "hann", 64, 16, True, [0, 4], [1, 1], AMIN, True, 2), SIZES),
    (lambda: ST(None, "hann", 64, 16, True, [0, 4], [1, 1], AMIN, True), SIZES),
    (lambda: A(0, 0, 0, 2, 8, [0, 4], [1, 1], AMIN, True, 0), HALF),
    (lambda: R(0, 0, 2, 8, np.int32(0), [1], AMIN, True, 2),
     "IndexError: invalid axis: 0 (ndim = 0)"),
    # Tables that would read past the row or the sort buffer, or race in the gradient.
    (lambda: R(0, 0, 2, 8, [0, 5, 3], [1, 1], AMIN, True, 2), EDGES),
    (lambda: R(0, 0, 2, 8, [-1, 3], [1], AMIN, True, 1), EDGES),
    (lambda: R(0, 0, 2, 8, [0, 9], [1], AMIN, True, 0), EDGES),
    (lambda: A(0, 0, 0, 2, 8, [2, 9], [1], AMIN, True, 1), EDGES),
    (lambda: S(0, 0, 1, 300, "hann", 64, 16, True, [0, 34], [1], AMIN, True, 2), EDGES),
    (lambda: ST(Y, "hann", 64, 16, True, [0, 34], [1], AMIN, True), EDGES),
    (lambda: R(0, 0, 2, 8, [0, 4, 4], [1, 1], AMIN, True, 2), COUNTS),
    (lambda: R(0, 0, 2, 8, [0, 4], [0], AMIN, True, 2), COUNTS),
    (lambda: A(0, 0, 0, 2, 8, [0, 4], [5], AMIN, True, 2), COUNTS),
    (lambda: S(0, 0, 1, 300, "hann", 64, 16, True, [0, 4], [-1], AMIN, True, 1), COUNTS),
    (lambda: R(0, 0, -1, 8, [0, 4], [1], AMIN, True, 2),
     "ValueError: contrast: rows and n must be non-negative"),
    (lambda: S(0, 0, -1, 300, "hann", 64, 16, True, [0, 4], [1], AMIN, True, 2),
     "ValueError: contrast: batch must be non-negative"),
    (lambda: S(0, 0, 2**32 + 1, 300, "hann", 64, 16, True, [0, 4], [1], AMIN, True, 1),
     "RuntimeError: wispen_stft: batch exceeds grid.y limit"),
    (lambda: S(0, 0, 1, 2**31, "hann", 64, 16, True, [0, 4], [1], AMIN, True, 2),
     "ValueError: stft: signal too long"),
    (lambda: ST(np.zeros((1, 300), np.float16), "hann", 64, 16, True, [0, 4], [1], AMIN, True),
     "TypeError: float16 input is not supported here; cast to float32"),
    (lambda: ST(np.zeros(300), "hann", 64, 16, True, [0, 4], [1], AMIN, True),
     "ValueError: expected a 2-D (batch, samples) array"),
]


@pytest.mark.parametrize("call, want", CALLS)
def test_texts_and_refused_tables_launch_nothing(call, want):
    lib = standin()
    lib.cuda_standin_clear_log()
    assert text(call) == want
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemsetD8Async") == 0


def test_staged_empty_batch():
    got = _nvrun.contrast_staged(np.zeros((0, 300), np.float32), "hann", 64, 16, True, [0, 4, 9],
                                 [1, 2], AMIN, False)
    assert got.shape == (0, 2, 19) and got.dtype == np.float32
