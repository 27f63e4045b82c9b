"""Run by test_nvrun_spectral.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's plane statistics on device rows: centroid, bandwidth, flatness and rolloff against
librosa's spectral_* functions (S given, one row per frame), in double, float and half storage;
the gradients against central differences of the reduction; the edge rows (zeros, rolloff never
reached); the launch shapes (rows in groups of 65535); and the texts and refused calls."""
import os
import pathlib

import librosa
import numpy as np
import pytest

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_spectral.py"

SEED = 3214
print("seed", SEED)
# (storage dtype, prec, relative tolerance)
STORAGE = [(np.float64, 2, 1e-11), (np.float32, 1, 2e-5), (np.float16, 0, 5e-3)]
SR, N_FFT = 22050, 510  # 256 bins, fstep = SR / N_FFT


OPT_IN_SHARED = 97  # the device attribute of the opt-in shared memory per block


class SharedLimit:
    """The stand-in device 0's opt-in shared memory per block set to `value` for a block."""

    def __init__(self, value):
        self.lib, self.value = standin(), value

    def __enter__(self):
        self.before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
        self.lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, self.value)

    def __exit__(self, *exc):
        self.lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, self.before)


@pytest.fixture
def blocks():
    b = Blocks(standin())
    yield b
    b.free()


def reduce(blocks, M, stat, fstep, p, amin, roll, prec, dtype):
    rows, n = M.shape
    out = blocks.empty(max(rows, 1) * np.dtype(dtype).itemsize)
    _nvrun.spectral_reduce_resident(blocks.put(M.astype(dtype)), out, rows, n, stat, fstep, p,
                                    amin, roll, prec)
    return blocks.get(out, (rows,), dtype).astype(np.float64)


def adjoint(blocks, M, gy, stat, fstep, p, amin, prec=2, dtype=np.float64):
    rows, n = M.shape
    gm = blocks.empty(M.size * np.dtype(dtype).itemsize)
    _nvrun.spectral_adjoint_resident(blocks.put(M.astype(dtype)), blocks.put(gy.astype(dtype)), gm,
                                     rows, n, stat, fstep, p, amin, prec)
    return blocks.get(gm, M.shape, dtype).astype(np.float64)


def librosa_stat(S, stat, p, amin, roll):
    """librosa's statistic of S (bins, frames) with the bins of an N_FFT transform at SR."""
    if stat == 0:
        return librosa.feature.spectral_centroid(S=S, sr=SR, n_fft=N_FFT)[0]
    if stat == 1:
        return librosa.feature.spectral_bandwidth(S=S, sr=SR, n_fft=N_FFT, p=p)[0]
    if stat == 2:
        return librosa.feature.spectral_flatness(S=S, amin=amin, power=2.0)[0]
    return librosa.feature.spectral_rolloff(S=S, sr=SR, n_fft=N_FFT, roll_percent=roll)[0]


# (stat, p, amin, roll)
STATS = [(0, 2.0, 1e-10, 0.85), (1, 2.0, 1e-10, 0.85), (1, 1.5, 1e-10, 0.85),
         (2, 2.0, 1e-10, 0.85), (2, 2.0, 1e-4, 0.85), (3, 2.0, 1e-10, 0.85),
         (3, 2.0, 1e-10, 0.3)]


@pytest.mark.parametrize("dtype, prec, tol", STORAGE)
@pytest.mark.parametrize("stat, p, amin, roll", STATS)
def test_statistics_against_librosa(blocks, stat, p, amin, roll, dtype, prec, tol):
    rng = np.random.default_rng([SEED, stat, prec])
    n = N_FFT // 2 + 1
    M = (rng.exponential(1.0, (5, n)) * np.linspace(2, 0.1, n)).astype(dtype).astype(np.float64)
    got = reduce(blocks, M, stat, SR / N_FFT, p, amin, roll, prec, dtype)
    want = librosa_stat(M.T, stat, p, amin, roll)
    if stat == 3:
        # Rolloff is a bin frequency: the data keep every threshold away from a running sum.
        thr = roll * M.sum(axis=1, keepdims=True)
        assert np.abs(np.cumsum(M, axis=1) - thr).min() > 1e-5 * thr.min()
        step = SR / N_FFT
        assert np.array_equal(np.round(got / step), np.round(want / step)), (got, want)
        assert np.abs(got - want).max() <= tol * want.max()
    else:
        assert np.abs(got - want).max() <= tol * np.abs(want).max(), (got, want)


@pytest.mark.parametrize("dtype, prec, tol", STORAGE[:2])
def test_planes_and_gradients_against_the_cpu_targets(blocks, dtype, prec, tol):
    # The GPU plane rows are the CPU plane's frame-major memory: (B, frames, bins) declared as
    # (B, bins, frames). Every statistic of STATS, forward and (stats 0-2) gradient.
    from jaxbridge_targets import ffi

    rng = np.random.default_rng([SEED, 21, prec])
    B, F, n, fstep = 2, 3, 131, 7.5
    M = (rng.exponential(1.0, (B * F, n)) + 0.01).astype(dtype)
    M[1, 40] = 1e-6  # a power below the larger amin: clamped in both flatness forms
    gy = rng.standard_normal(B * F).astype(dtype)
    for stat, p, amin, roll in STATS:
        attrs = dict(stat=np.int64(stat), fstep=np.float64(fstep), p=np.float64(p),
                     amin=np.float64(amin))
        cpu = ffi("wispen_spectral_plane", (B, F), dtype, M.reshape(B, n, F), **attrs,
                  roll=np.float64(roll)).reshape(-1).astype(np.float64)
        got = reduce(blocks, M, stat, fstep, p, amin, roll, prec, dtype)
        if stat == 3:
            # Rolloff is a bin frequency: the data keep every threshold away from a running sum.
            m = M.astype(np.float64)
            thr = roll * m.sum(axis=1, keepdims=True)
            assert np.abs(np.cumsum(m, axis=1) - thr).min() > 1e-4 * thr.min()
            assert np.array_equal(got, cpu), (stat, got, cpu)
            continue
        assert np.abs(got - cpu).max() <= tol * np.abs(cpu).max(), (stat, p, amin, got, cpu)
        cpu_grad = ffi("wispen_spectral_plane_adjoint", (B, n, F), dtype, gy.reshape(B, F),
                       M.reshape(B, n, F), **attrs).reshape(B * F, n).astype(np.float64)
        grad = adjoint(blocks, M, gy, stat, fstep, p, amin, prec, dtype)
        err = np.abs(grad - cpu_grad).max()
        assert err <= tol * np.abs(cpu_grad).max(), (stat, p, amin, err)
        # The same bins receive no gradient (the clamped flatness bin).
        assert np.array_equal(grad == 0, cpu_grad == 0), (stat, p, amin)


@pytest.mark.parametrize("dtype, prec, tol", STORAGE[:2])
def test_edge_rows(blocks, dtype, prec, tol):
    fstep = 10.0
    zeros = np.zeros((1, 7))
    # A row of zeros: centroid, bandwidth and rolloff 0, flatness 1 (every power raised to amin).
    for stat, want in [(0, 0.0), (1, 0.0), (2, 1.0), (3, 0.0)]:
        got = reduce(blocks, zeros, stat, fstep, 2.0, 1e-10, 0.85, prec, dtype)[0]
        assert abs(got - want) <= tol, (stat, got)
    # A threshold the scan never reaches gives the last bin; a running sum equal to it stops.
    row = np.array([[1.0, 1.0, 2.0, 4.0]])
    assert reduce(blocks, row, 3, fstep, 2.0, 1e-10, 1.5, prec, dtype)[0] == 30.0
    assert reduce(blocks, row, 3, fstep, 2.0, 1e-10, 0.25, prec, dtype)[0] == 10.0
    # A row shorter than the block and one longer than several strides agree with numpy.
    for n in (3, 700):
        M = np.abs(np.sin(np.arange(2 * n).reshape(2, n))) + 0.1
        f = fstep * np.arange(n)
        want = (M * f).sum(axis=1) / M.sum(axis=1)
        got = reduce(blocks, M, 0, fstep, 2.0, 1e-10, 0.85, prec, dtype)
        assert np.abs(got - want).max() <= tol * want.max()


# (stat, p): centroid, bandwidth with the square root and with the power, flatness.
GRADIENTS = [(0, 2.0), (1, 2.0), (1, 1.3), (2, 2.0)]


@pytest.mark.parametrize("stat, p", GRADIENTS)
def test_gradient_against_central_differences(blocks, stat, p):
    rng = np.random.default_rng([SEED, stat, int(10 * p)])
    rows, n, fstep, amin = 3, 300, 5.0, 1e-4
    M = rng.exponential(1.0, (rows, n)) + 0.05
    M[:, 11] = 1e-3  # a flatness bin clamped at amin: no gradient there
    gy = rng.standard_normal(rows)
    v = rng.standard_normal((rows, n)) * M
    v[:, 11] = 0.0
    eps = 1e-6

    def f(x):
        return np.sum(gy * reduce(blocks, x, stat, fstep, p, amin, 0.85, 2, np.float64))

    fd = (f(M + eps * v) - f(M - eps * v)) / (2 * eps)
    grad = adjoint(blocks, M, gy, stat, fstep, p, amin)
    assert abs(fd - np.sum(v * grad)) <= 1e-6 * max(abs(fd), 1.0), (fd, np.sum(v * grad))
    if stat == 2:
        assert np.all(grad[:, 11] == 0.0)


def test_gradient_of_zero_rows(blocks):
    zeros = np.zeros((1, 5))
    g = np.array([2.0])
    assert np.all(adjoint(blocks, zeros, g, 2, 3.0, 2.0, 1e-10) == 0.0)
    # The centroid's clamped denominator counts as a constant: g·fstep·i / 1e-10.
    np.testing.assert_allclose(adjoint(blocks, zeros, g, 0, 3.0, 2.0, 1e-10)[0],
                               2.0 * 3.0 * np.arange(5) / 1e-10, rtol=1e-12)


def test_launch_shapes_and_more_than_65535_rows(blocks):
    lib = standin()
    rows = 65535 + 1
    M = np.ones((rows, 2)) + np.arange(rows)[:, None] % 5 * np.array([0.0, 1.0])
    lib.cuda_standin_clear_log()
    got = reduce(blocks, M, 0, 1.0, 2.0, 1e-10, 0.85, 1, np.float32)
    assert launches(lib) == [("wispen_spectral", 65535, 1, 256, 2048),
                             ("wispen_spectral", 1, 1, 256, 2048)]
    np.testing.assert_allclose(got, M[:, 1] / M.sum(axis=1), rtol=2e-6)
    lib.cuda_standin_clear_log()
    reduce(blocks, M[:3], 1, 1.0, 2.0, 1e-10, 0.85, 2, np.float64)
    reduce(blocks, M[:3], 2, 1.0, 2.0, 1e-10, 0.85, 0, np.float16)
    adjoint(blocks, M[:4], np.ones(4), 1, 1.0, 2.0, 1e-10)
    assert launches(lib) == [("wispen_spectral", 3, 1, 256, 4096),
                             ("wispen_spectral", 3, 1, 256, 2048),
                             ("wispen_spectral_adj", 4, 1, 256, 4096)]
    # Resident calls allocate and copy nothing.
    d = blocks.empty(64 * 8)
    lib.cuda_standin_clear_log()
    _nvrun.spectral_reduce_resident(d, d, 4, 8, 3, 1.0, 2.0, 1e-10, 0.5, 2)
    _nvrun.spectral_adjoint_resident(d, d, d, 4, 8, 0, 1.0, 2.0, 1e-10, 1)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 2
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
    (lambda: _nvrun.spectral_adjoint_resident(0, 0, 0, 2, 4, 0, 1.0, 2.0, 1e-10, 0),
     "ValueError: spectral: half gradients compute in f32 - upcast the tensors"),
    (lambda: _nvrun.spectral_adjoint_resident(0, 0, 0, 2, 4, 3, 1.0, 2.0, 1e-10, 2),
     "ValueError: spectral adjoint: stat must be in [0,2]"),
    (lambda: _nvrun.spectral_adjoint_resident(0, 0, 0, 2, 4, -1, 1.0, 2.0, 1e-10, 1),
     "ValueError: spectral adjoint: stat must be in [0,2]"),
    (lambda: _nvrun.spectral_reduce_resident(0, 0, 2, 4, 4, 1.0, 2.0, 1e-10, 0.85, 2),
     "ValueError: spectral: stat must be in [0,3]"),
    (lambda: _nvrun.spectral_reduce_resident(0, 0, 2, 4, -1, 1.0, 2.0, 1e-10, 0.85, 0),
     "ValueError: spectral: stat must be in [0,3]"),
    (lambda: _nvrun.spectral_reduce_resident(0, 0, -2, 4, 0, 1.0, 2.0, 1e-10, 0.85, 1),
     "ValueError: spectral: rows and n must be non-negative"),
    (lambda: _nvrun.spectral_reduce_resident(0, 0, 2, 0, 0, 1.0, 2.0, 1e-10, 0.85, 1),
     "ValueError: spectral: rows must hold at least one bin"),
    (lambda: _nvrun.spectral_adjoint_resident(0, 0, 0, 2, 0, 1, 1.0, 2.0, 1e-10, 2),
     "ValueError: spectral: rows must hold at least one bin"),
    # No rows: no launch.
    (lambda: _nvrun.spectral_reduce_resident(0, 0, 0, 4, 3, 1.0, 2.0, 1e-10, 0.85, 2), "accepted"),
    (lambda: _nvrun.spectral_adjoint_resident(0, 0, 0, 0, 0, 2, 1.0, 2.0, 1e-10, 1), "accepted"),
]


@pytest.mark.parametrize("call, want", CALLS)
def test_texts_and_calls_that_launch_nothing(call, want):
    lib = standin()
    lib.cuda_standin_clear_log()
    assert text(call) == want
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def librosa_from_signal(y, n_fft, hop, stat, p, amin, roll, sr):
    S = np.abs(librosa.stft(y, n_fft=n_fft, hop_length=hop, window="hann", center=True,
                            pad_mode="reflect"))
    if stat == 0:
        return librosa.feature.spectral_centroid(S=S, sr=sr, n_fft=n_fft)
    if stat == 1:
        return librosa.feature.spectral_bandwidth(S=S, sr=sr, n_fft=n_fft, p=p)
    if stat == 2:
        return librosa.feature.spectral_flatness(S=S, amin=amin, power=2.0)
    return librosa.feature.spectral_rolloff(S=S, sr=sr, n_fft=n_fft, roll_percent=roll), S


# (n_fft, hop, stat, p, storage): powers of two take the fused route, 60 the STFT and the plane
# reduction; every statistic fused once, both precisions on each route (each fused case is a
# kernel text of its own, so the table samples the precisions instead of crossing them).
F64, F32 = STORAGE[0], STORAGE[1]
SIGNAL = [(64, 16, 0, 2.0, F64), (64, 16, 1, 2.0, F32), (64, 16, 1, 1.5, F64),
          (128, 32, 2, 2.0, F32), (64, 24, 3, 2.0, F64), (60, 15, 0, 2.0, F32),
          (60, 20, 1, 2.0, F64)]


@pytest.mark.parametrize("n_fft, hop, stat, p, storage", SIGNAL)
def test_staged_and_fused_against_librosa(blocks, n_fft, hop, stat, p, storage):
    dtype, prec, tol = storage
    lib = standin()
    rng = np.random.default_rng([SEED, n_fft, stat, prec])
    sr, amin, roll = 8000.0, 1e-10, 0.85
    y = (rng.standard_normal((2, 700)) + np.sin(np.arange(700) * 0.3)).astype(dtype)
    fstep = sr / n_fft
    lib.cuda_standin_clear_log()
    got = _nvrun.spectral_staged(y, "hann", n_fft, hop, True, stat, fstep, p, amin, roll)
    kernels = [k for k, *_ in launches(lib)]
    fused = n_fft & (n_fft - 1) == 0
    assert kernels == (["wispen_stft"] if fused else ["wispen_stft", "wispen_spectral"]), kernels
    assert got.dtype == dtype and got.shape == (2, 1 + 700 // hop)
    # The result is pinned memory that received the one copy back directly.
    assert lib.cuda_standin_calls(b"cuMemcpyDtoH_v2") == 1
    assert type(got.base).__name__ == "PyCapsule"
    ref = [librosa_from_signal(r.astype(np.float64), n_fft, hop, stat, p, amin, roll, sr)
           for r in y]
    if stat == 3:
        want = np.stack([r[0][0] for r in ref])
        S = np.stack([r[1] for r in ref])  # (batch, bins, frames)
        thr = roll * S.sum(axis=1, keepdims=True)
        assert np.abs(np.cumsum(S, axis=1) - thr).min() > 1e-4 * thr.min()
        assert np.array_equal(np.round(got / fstep), np.round(want / fstep))
    else:
        want = np.stack([r[0] for r in ref])
        assert np.abs(got - want).max() <= 10 * tol * np.abs(want).max(), (got, want)
    if not fused:
        return
    # The resident fused form writes the same values, one launch, nothing allocated.
    out = blocks.empty(got.size * np.dtype(dtype).itemsize)
    x = blocks.put(y)
    lib.cuda_standin_clear_log()
    assert _nvrun.spectral_signal_resident(x, out, 2, 700, "hann", n_fft, hop, True, stat, fstep,
                                           p, amin, roll, prec) is True
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 1
    assert lib.cuda_standin_calls(b"cuMemAlloc_v2") == 0
    np.testing.assert_array_equal(blocks.get(out, got.shape, dtype), got)


def test_fused_route_declines_without_work(blocks):
    lib = standin()
    x = blocks.put(np.zeros((1, 300)))
    lib.cuda_standin_clear_log()
    # prec 0 answers False before anything; n_fft not a power of two: the driver declines.
    assert _nvrun.spectral_signal_resident(x, x, 1, 300, "hann", 64, 16, True, 0, 1.0, 2.0,
                                           1e-10, 0.85, 0) is False
    assert _nvrun.spectral_signal_resident(x, x, 1, 300, "hann", 60, 16, True, 0, 1.0, 2.0,
                                           1e-10, 0.85, 2) is False
    # A block that does not fit the opt-in shared memory even at one frame per block (888 bytes
    # for 64 points in double), in either precision and for every statistic's epilogue.
    with SharedLimit(256):
        for stat, prec in [(0, 2), (1, 1), (2, 2), (3, 1)]:
            assert _nvrun.spectral_signal_resident(x, x, 1, 300, "hann", 64, 16, True, stat, 1.0,
                                                   2.0, 1e-10, 0.85, prec) is False, (stat, prec)
    # A frame whose half-length transform does not fit the shared memory needs the four-step
    # core: declined.
    n_fft = 1 << 15
    for prec in (1, 2):
        assert _nvrun.spectral_signal_resident(x, x, 1, n_fft, "hann", n_fft, n_fft, False, 1,
                                               1.0, 2.0, 1e-10, 0.85, prec) is False, prec
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    assert lib.cuda_standin_calls(b"cuMemAlloc_v2") == 0


SIGNAL_CALLS = [
    (lambda: _nvrun.spectral_signal_resident(0, 0, 1, 300, "hann", 64, 16, True, 4, 1.0, 2.0,
                                             1e-10, 0.85, 2),
     "ValueError: spectral: stat must be in [0,3]"),
    (lambda: _nvrun.spectral_signal_resident(0, 0, -1, 300, "hann", 64, 16, True, 0, 1.0, 2.0,
                                             1e-10, 0.85, 1),
     "ValueError: spectral: batch must be non-negative"),
    (lambda: _nvrun.spectral_signal_resident(0, 0, 2**32 + 1, 300, "hann", 64, 16, True, 0, 1.0,
                                             2.0, 1e-10, 0.85, 1),
     "RuntimeError: wispen_stft: batch exceeds grid.y limit"),
    (lambda: _nvrun.spectral_signal_resident(0, 0, 1, 2**31, "hann", 64, 16, True, 0, 1.0, 2.0,
                                             1e-10, 0.85, 2),
     "ValueError: stft: signal too long"),
    (lambda: _nvrun.spectral_signal_resident(0, 0, 1, 30, "hann", 64, 16, False, 0, 1.0, 2.0,
                                             1e-10, 0.85, 2),
     "ValueError: stft: signal too short for n_fft"),
    (lambda: _nvrun.spectral_staged(np.zeros((1, 300), np.float16), "hann", 64, 16, True, 0, 1.0,
                                    2.0, 1e-10, 0.85),
     "TypeError: float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.spectral_staged(np.zeros(300), "hann", 64, 16, True, 0, 1.0, 2.0, 1e-10, 0.85),
     "ValueError: expected a 2-D (batch, samples) array"),
    (lambda: _nvrun.spectral_staged(np.zeros((1, 300)), "hann", 64, 16, True, 5, 1.0, 2.0, 1e-10,
                                    0.85),
     "ValueError: spectral: stat must be in [0,3]"),
]


@pytest.mark.parametrize("call, want", SIGNAL_CALLS)
def test_signal_texts_launch_nothing(call, want):
    lib = standin()
    lib.cuda_standin_clear_log()
    assert text(call) == want
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


def test_staged_empty_batch():
    got = _nvrun.spectral_staged(np.zeros((0, 300), np.float32), "hann", 64, 16, True, 0, 1.0,
                                 2.0, 1e-10, 0.85)
    assert got.shape == (0, 19) and got.dtype == np.float32
