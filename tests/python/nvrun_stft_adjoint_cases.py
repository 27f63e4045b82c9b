"""Run by test_nvrun_stft_adjoint.py in a process of its own (the stand-in NVRTC, whose images the
stand-in driver runs on the CPU).

_nvrun's stft_adjoint_resident and stft_adjoint_mode_resident against the transpose of numpy's
STFT (the dense real matrix of the forward map, applied transposed), with the output kinds'
chain rules written out in numpy: both memory orders of the incoming gradient, centred or not,
power-of-two, composite, odd, Rader and Bluestein lengths, double and float; the fused and FFT
routes (the device's opt-in shared memory forced low), both padded-gradient layouts, and the
launches on the recording stand-in."""
import ctypes

import numpy as np
import pytest

from framed_numpy_reference import close, forward, periodic
from nvrun_device_rows import from_device as _from_device
from nvrun_device_rows import launches as _launches
from nvrun_device_rows import to_device as _to_device
from nvrun_support import _nvrun, standin
from standin_case_support import opt_in_shared, require_standin_nvrtc

require_standin_nvrtc("test_nvrun_stft_adjoint.py")

SEED = 3434
TOL = {np.float64: 1e-11, np.float32: 2e-5}
EPS = 1e-6
print("seed", SEED)


def transpose_of_forward(G, window, n_fft, hop, center, length):
    """A^T applied to G, A the real matrix of x -> (Re X, Im X), built column by column."""
    basis = np.eye(length)
    cols = forward(basis, window, n_fft, hop, center)  # (length, bins, frames)
    return np.einsum("lkt,bkt->bl", cols.real, G.real) + np.einsum("lkt,bkt->bl", cols.imag,
                                                                     G.imag)


def chain(g, X, kind, eps):
    """The complex gradient of the spectrum from the real gradient of its output kind."""
    p = X.real ** 2 + X.imag ** 2
    if kind == "magnitude":
        m = np.sqrt(p)
        return np.where(m > 1e-12, g / np.where(m > 1e-12, m, 1), 0) * X
    if kind == "power":
        return 2 * g * X
    return (20 / np.log(10)) * g / (p + eps) * X


def device_gradient(G, frame_major, dtype):
    """G (B, bins, frames) in device memory in one of the two orders, with its strides."""
    B, bins, frames = G.shape
    if frame_major:
        return np.ascontiguousarray(G.transpose(0, 2, 1)).astype(dtype), (frames * bins, 1, bins)
    return np.ascontiguousarray(G).astype(dtype), (bins * frames, frames, 1)


def run(kind, x, G, window, n_fft, hop, center, dtype, frame_major, deterministic, eps=EPS):
    """One adjoint call; returns gx and the launches it made."""
    lib = standin()
    # Device 0 current (the same kernel as the dot-product case's forward).
    _nvrun.stft_staged(np.zeros((1, 40)), "hann", 16, 4, True, "complex")
    B, length = x.shape
    bins, frames = G.shape[1], G.shape[2]
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    gdev, strides = device_gradient(G, frame_major, cdtype if kind == "complex" else dtype)
    ptrs = [_to_device(lib, gdev), _to_device(lib, x.astype(dtype)),
            _to_device(lib, np.full((B, length), np.nan, dtype))]
    prec = 2 if dtype == np.float64 else 1
    _nvrun.set_deterministic(deterministic)
    try:
        lib.cuda_standin_clear_log()
        if kind == "complex":
            _nvrun.stft_adjoint_resident(ptrs[0], ptrs[2], B, bins, frames, *strides, n_fft, hop,
                                         center, length, window, prec)
        else:
            _nvrun.stft_adjoint_mode_resident(ptrs[0], ptrs[1], ptrs[2], B, bins, frames,
                                              *strides, n_fft, hop, center, length, kind, eps,
                                              window, prec)
        launches = _launches(lib)
        fills = lib.cuda_standin_calls(b"cuMemsetD8Async")
        gx = _from_device(lib, ptrs[2], (B, length), dtype)
    finally:
        _nvrun.set_deterministic(False)
        for p in ptrs:
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
    return gx, launches, fills


def inputs(n_fft, hop, center, batch, length, kind, rng):
    x = rng.standard_normal((batch, length))
    frames = forward(x, np.ones(n_fft), n_fft, hop, center).shape[2]
    shape = (batch, n_fft // 2 + 1, frames)
    if kind == "complex":
        G = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    else:
        G = rng.standard_normal(shape)
    return x, G


def reference(kind, x, G, window, n_fft, hop, center, eps=EPS):
    w = periodic(window, n_fft)
    Gc = G if kind == "complex" else chain(G, forward(x, w, n_fft, hop, center), kind, eps)
    return transpose_of_forward(Gc, w, n_fft, hop, center, x.shape[1])


# (kind, n_fft, hop, center, batch, length, dtype, frame-major, deterministic): power-of-two,
# composite (12), odd (15), an even Rader length (34) and Bluestein lengths (41, 53: the FFT
# route); every output kind; both memory orders and both layouts spread over the cases.
CASES = [
    ("complex", 16, 4, True, 2, 40, np.float64, False, False),
    ("complex", 12, 5, False, 1, 47, np.float64, True, True),
    ("complex", 15, 4, True, 2, 33, np.float32, True, False),
    ("complex", 34, 9, True, 1, 70, np.float64, False, True),
    ("complex", 53, 13, False, 2, 90, np.float64, True, False),
    ("magnitude", 16, 5, True, 2, 41, np.float64, True, False),
    ("power", 15, 4, False, 1, 39, np.float32, False, True),
    ("db", 32, 8, True, 1, 64, np.float64, False, True),
    ("magnitude", 53, 13, True, 2, 80, np.float64, False, True),
    ("power", 41, 10, False, 1, 90, np.float32, True, False),
]


@pytest.mark.parametrize("kind, n_fft, hop, center, batch, length, dtype, frame_major, det", CASES)
def test_adjoint_is_the_transpose_of_the_forward(kind, n_fft, hop, center, batch, length, dtype,
                                                 frame_major, det):
    rng = np.random.default_rng(SEED + n_fft)
    x, G = inputs(n_fft, hop, center, batch, length, kind, rng)
    if dtype == np.float32:
        x = x.astype(np.float32).astype(np.float64)
    window = "hann" if n_fft % 2 == 0 else "hamming"
    gx, launches, fills = run(kind, x, G, window, n_fft, hop, center, dtype, frame_major, det)
    close(gx, reference(kind, x, G, window, n_fft, hop, center), TOL[dtype])
    frames = G.shape[2]
    names = [r[0] for r in launches]
    if n_fft in (41, 53):  # Bluestein: the FFT route
        first = "wispen_gadjpack" if kind == "complex" else "wispen_frames"
        assert names[0] == first and names[-2:] == ["wispen_gwreal", "stft_adjoint_crop"], names
        assert fills == 0
    else:
        fused = "stft_adjoint" if kind == "complex" else "stft_adjoint_mode"
        assert names == [fused, "stft_adjoint_crop"], names
        threads = 32 if n_fft <= 32 else min(n_fft, 256)
        # One frame's FFT area, the Rader scratch of 34 = 2·17 (2·18), the mode's spectrum.
        elems = n_fft + {34: 36}.get(n_fft, 0) + (0 if kind == "complex" else n_fft // 2 + 1)
        assert launches[0][1:5] == (frames, batch, threads, elems * 2 * np.dtype(dtype).itemsize)
        assert launches[1][1:4] == ((length + 255) // 256, batch, 256)
        assert fills == (0 if det else 1)


def test_dot_product_identity_in_double():
    """<STFT x, G> = <x, STFT^T G> with the forward taken by _nvrun's own stft_staged."""
    rng = np.random.default_rng(SEED)
    n_fft, hop, length = 16, 4, 40
    x, G = inputs(n_fft, hop, True, 2, length, "complex", rng)
    gx, _, _ = run("complex", x, G, "hann", n_fft, hop, True, np.float64, False, False)
    X = _nvrun.stft_staged(x, "hann", n_fft, hop, True, "complex")
    lhs = np.sum(X.real * G.real + X.imag * G.imag)
    assert abs(lhs - np.sum(x * gx)) <= 1e-10 * abs(lhs)


@pytest.mark.parametrize("kind", ["complex", "db"])
def test_the_fft_route_agrees_with_the_fused_route(kind):
    """The same call on the fused route, then with the shared memory forced low (FFT route),
    both layouts: agreement to rounding; each deterministic run repeats its bytes exactly."""
    rng = np.random.default_rng(SEED + 7)
    n_fft, hop, length = 32, 8, 64
    x, G = inputs(n_fft, hop, True, 2, length, kind, rng)
    results = {}
    for det in (False, True):
        results["fused", det], _, _ = run(kind, x, G, "hann", n_fft, hop, True, np.float64,
                                          True, det)
    lib = standin()
    with opt_in_shared(lib, 256):
        for det in (False, True):
            results["fft", det], launches, fills = run(kind, x, G, "hann", n_fft, hop, True,
                                                       np.float64, True, det)
            names = [r[0] for r in launches]
            first = "wispen_gadjpack" if kind == "complex" else "wispen_frames"
            assert names[0] == first and names[-2:] == ["wispen_gwreal", "stft_adjoint_crop"]
            assert fills == 0
    want = reference(kind, x, G, "hann", n_fft, hop, True)
    for got in results.values():
        close(got, want, TOL[np.float64])
    again, _, _ = run(kind, x, G, "hann", n_fft, hop, True, np.float64, True, True)
    assert again.tobytes() == results["fused", True].tobytes()


def test_the_mode_route_test_counts_the_recomputed_spectrum():
    """Shared memory for the FFT work area of 32 double points (512 bytes) but not for it with
    the 17 bins of the recomputed spectrum (784 bytes): the plain adjoint stays fused, the mode
    adjoint takes the FFT route instead of refusing, and both stay correct."""
    rng = np.random.default_rng(SEED + 11)
    lib = standin()
    with opt_in_shared(lib, 600):
        for kind, first in [("complex", "stft_adjoint"), ("power", "wispen_frames")]:
            x, G = inputs(32, 8, True, 1, 64, kind, rng)
            gx, launches, _ = run(kind, x, G, "hann", 32, 8, True, np.float64, False, False)
            assert launches[0][0] == first, launches
            close(gx, reference(kind, x, G, "hann", 32, 8, True), TOL[np.float64])


# (kind, n_fft, hop, center, length, dtype): the CPU engine's wispen_stft_adjoint and
# wispen_stft_adjoint_mode on the same input and gradient (bin-major, as they read it).
CPU_CASES = [
    ("complex", 16, 4, True, 40, np.float64),
    ("db", 15, 4, True, 33, np.float32),
]


@pytest.mark.parametrize("kind, n_fft, hop, center, length, dtype", CPU_CASES)
def test_adjoint_matches_the_cpu_engine(kind, n_fft, hop, center, length, dtype):
    import jaxbridge_targets

    rng = np.random.default_rng(SEED + 5)
    x, G = inputs(n_fft, hop, center, 2, length, kind, rng)
    x = x.astype(dtype)
    window = "hann" if n_fft % 2 == 0 else "hamming"
    w = periodic(window, n_fft).astype(dtype)
    gx, _, _ = run(kind, x.astype(np.float64), G, window, n_fft, hop, center, dtype, False, False)
    attrs = dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center))
    if kind == "complex":
        cdtype = np.complex128 if dtype == np.float64 else np.complex64
        cpu = jaxbridge_targets.ffi("wispen_stft_adjoint", x.shape, dtype, G.astype(cdtype), w,
                                    length=np.int64(length), **attrs)
    else:
        cpu = jaxbridge_targets.ffi("wispen_stft_adjoint_mode", x.shape, dtype, G.astype(dtype),
                                    x, w, output=kind, eps=np.float64(EPS), **attrs)
    close(gx, np.asarray(cpu, np.float64), TOL[dtype])


def test_the_db_eps_is_part_of_the_kernel():
    """Calls that differ only in eps load a kernel of their own (eps is in its key and text) and
    each gets its own chain rule; a repeat loads nothing."""
    rng = np.random.default_rng(SEED + 13)
    lib = standin()
    x, G = inputs(32, 8, True, 1, 64, "db", rng)
    x *= 1e-2  # |X|² comparable to eps
    loads = []
    for eps in (EPS, 1e-3, 1e-3):
        gx, _, _ = run("db", x, G, "hann", 32, 8, True, np.float64, False, True, eps)
        loads.append(lib.cuda_standin_calls(b"cuModuleLoadData"))  # this call's (log cleared)
        close(gx, reference("db", x, G, "hann", 32, 8, True, eps), TOL[np.float64])
    assert loads[1] >= 1 and loads[2] == 0, loads
