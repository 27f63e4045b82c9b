"""Run by test_nvrun_mel_adjoint.py in a process of its own (the stand-in NVRTC, whose images the
stand-in driver runs on the CPU).

_nvrun's mel_adjoint_resident against the mel gradient written out in numpy (the transpose of
the STFT's real matrix applied to the chain rule through the bands, the power and dB), against
central differences of _nvrun's own forward mel and against the CPU engine's wispen_mel_adjoint:
power 1 and 2, linear and dB, both memory orders of the incoming gradient, both padded-gradient
layouts (deterministic runs repeat their bytes), the fused and staged routes (the device's
opt-in shared memory forced low, or a Bluestein length)."""
import ctypes

import numpy as np
import pytest

from framed_numpy_reference import close, forward, periodic
from nvrun_device_rows import from_device as _from_device
from nvrun_device_rows import launches as _launches
from nvrun_device_rows import to_device as _to_device
from nvrun_support import _nvrun, standin
from standin_case_support import OPT_IN_SHARED, opt_in_shared, require_standin_nvrtc

require_standin_nvrtc("test_nvrun_mel_adjoint.py")

SEED = 3411
TOL = {np.float64: 1e-11, np.float32: 2e-5}
EPS = 1e-3
print("seed", SEED)


def bank(n_mels, n_fft):
    """Overlapping triangles (every bin in at most two bands), one band empty; the first and
    last bins lie in no band."""
    bins = n_fft // 2 + 1
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    fb = np.zeros((n_mels, bins))
    for m in range(n_mels):
        lo, mid, hi = edges[m:m + 3]
        fb[m] = np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
    fb[n_mels // 2] = 0.0
    return fb


def reference(x, g, window, fb, n_fft, hop, center, power, output, eps=EPS):
    """The gradient of sum(g · mel(x)) in numpy, mel as the forward computes it."""
    X = forward(x, window, n_fft, hop, center)
    mag = np.abs(X)
    spec = mag ** power
    mel = np.einsum("mk,bkt->bmt", fb, spec)
    gm = g * (10 / np.log(10)) / (mel + eps) if output == "db" else g
    gp = np.einsum("mk,bmt->bkt", fb, gm)
    if power == 2:
        gc = 2 * gp * X
    else:
        gc = np.where(mag > 1e-12, gp / np.where(mag > 1e-12, mag, 1), 0) * X
    length = x.shape[1]
    cols = forward(np.eye(length), window, n_fft, hop, center)  # (length, bins, frames)
    return (np.einsum("lkt,bkt->bl", cols.real, gc.real) +
            np.einsum("lkt,bkt->bl", cols.imag, gc.imag))


def run(x, g, fb, window, n_fft, hop, center, power, output, dtype, frame_major, det, eps=EPS):
    """One mel_adjoint_resident call on g (B, n_mels, frames) in either memory order; returns gx,
    the launches and the fills."""
    lib = standin()
    _nvrun.mel_staged(np.zeros((0, 64)), "hann", bank(4, 16), 16, 4, True, 2.0, "power")
    B, length = x.shape
    n_mels, frames = g.shape[1], g.shape[2]
    if frame_major:
        gdev, strides = np.ascontiguousarray(g.transpose(0, 2, 1)), (frames * n_mels, 1, n_mels)
    else:
        gdev, strides = np.ascontiguousarray(g), (n_mels * frames, frames, 1)
    ptrs = [_to_device(lib, gdev.astype(dtype)), _to_device(lib, x.astype(dtype)),
            _to_device(lib, np.full((B, length), np.nan, dtype))]
    _nvrun.set_deterministic(det)
    try:
        lib.cuda_standin_clear_log()
        _nvrun.mel_adjoint_resident(ptrs[0], ptrs[1], ptrs[2], B, n_mels, frames, *strides, fb,
                                    n_fft, hop, center, length, power, output, eps, window,
                                    2 if dtype == np.float64 else 1)
        launches = _launches(lib)
        fills = lib.cuda_standin_calls(b"cuMemsetD8Async")
        gx = _from_device(lib, ptrs[2], (B, length), dtype)
    finally:
        _nvrun.set_deterministic(False)
        for p in ptrs:
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
    return gx.astype(np.float64), launches, fills


def inputs(n_fft, hop, center, batch, length, n_mels, rng):
    x = rng.standard_normal((batch, length))
    frames = forward(x, np.ones(n_fft), n_fft, hop, center).shape[2]
    return x, rng.standard_normal((batch, n_mels, frames))


STAGED = ["wispen_meladjcoef", "wispen_meladjpack", "wispen_gwreal", "stft_adjoint_crop"]


def staged(launches):
    """The staged route's own launches in order (the FFT driver's forward FFTs, of the signal
    and of the packed rows, left out)."""
    return [r for r in launches if r[0] in STAGED]

# (power, output, n_fft, hop, center, batch, length, n_mels, dtype, frame-major, deterministic):
# power of two, odd (15), an even Rader length (34 = 2·17), a Bluestein length (41: the
# staged route); power 1
# and 2, linear and dB, both orders and layouts spread over the cases.
CASES = [
    (2.0, "power", 16, 4, True, 2, 40, 5, np.float64, False, False),
    (1.0, "magnitude", 15, 4, True, 1, 33, 4, np.float64, True, True),
    (2.0, "db", 32, 8, False, 2, 70, 6, np.float32, True, False),
    (1.0, "db", 34, 9, True, 1, 70, 3, np.float64, False, True),
    (2.0, "power", 41, 10, True, 1, 60, 5, np.float64, True, False),
]


@pytest.mark.parametrize("power, output, n_fft, hop, center, batch, length, n_mels, dtype, fm, det",
                         CASES)
def test_gradient_matches_numpy(power, output, n_fft, hop, center, batch, length, n_mels, dtype,
                                fm, det):
    rng = np.random.default_rng(SEED + n_fft)
    x, g = inputs(n_fft, hop, center, batch, length, n_mels, rng)
    if dtype == np.float32:
        x = x.astype(np.float32).astype(np.float64)
    window = "hann" if n_fft % 2 == 0 else "hamming"
    fb = bank(n_mels, n_fft)
    gx, launches, fills = run(x, g, fb, window, n_fft, hop, center, power, output, dtype, fm, det)
    want = reference(x, g, periodic(window, n_fft), fb, n_fft, hop, center, power, output)
    close(gx, want, TOL[dtype])
    names = [r[0] for r in launches]
    frames = g.shape[2]
    if n_fft == 41:
        own = staged(launches)
        assert [r[0] for r in own] == STAGED and fills == 0, names
        assert own[0][1:4] == (1, frames * batch, 256) and own[1][1:4] == (1, frames * batch, 256)
    else:
        assert names == ["mel_adjoint", "stft_adjoint_crop"], names
        threads = 32 if n_fft <= 32 else min(n_fft, 256)
        # The frame's FFT area with the Rader scratch of 34 (2·18), the spectrum, the bands.
        work = n_fft + {34: 36}.get(n_fft, 0)
        shared = (n_mels + 2 * (work + n_fft // 2 + 1)) * np.dtype(dtype).itemsize
        assert launches[0][1:5] == (frames, batch, threads, shared)
        assert launches[1][1:4] == ((length + 255) // 256, batch, 256)
        assert fills == (0 if det else 1)


def test_gradient_matches_differences_of_the_forward_mel():
    """<g, (mel(x + h v) - mel(x - h v)) / 2h> = <gx, v> with _nvrun's own mel_staged."""
    rng = np.random.default_rng(SEED + 1)
    n_fft, hop, length, n_mels = 16, 4, 40, 5
    x, g = inputs(n_fft, hop, True, 2, length, n_mels, rng)
    fb = bank(n_mels, n_fft)
    v = rng.standard_normal(x.shape)
    for power, output in [(2.0, "power"), (1.0, "db")]:
        gx, _, _ = run(x, g, fb, "hann", n_fft, hop, True, power, output, np.float64, False,
                       False)
        h = 1e-5
        plus = _nvrun.mel_staged(x + h * v, "hann", fb, n_fft, hop, True, power, output, EPS)
        minus = _nvrun.mel_staged(x - h * v, "hann", fb, n_fft, hop, True, power, output, EPS)
        lhs = np.sum(g * (plus - minus)) / (2 * h)
        rhs = np.sum(gx * v)
        assert abs(lhs - rhs) <= 1e-6 * abs(rhs), (lhs, rhs)


@pytest.mark.parametrize("power, output", [(2.0, "db"), (1.0, "power")])
def test_routes_and_layouts_agree(power, output):
    """The fused route, then the staged route (opt-in shared memory forced low), both layouts:
    agreement to rounding; a deterministic run repeats its bytes exactly."""
    rng = np.random.default_rng(SEED + 7)
    n_fft, hop, length, n_mels = 32, 8, 64, 6
    x, g = inputs(n_fft, hop, True, 2, length, n_mels, rng)
    fb = bank(n_mels, n_fft)
    results = {}
    for det in (False, True):
        results["fused", det], _, _ = run(x, g, fb, "hann", n_fft, hop, True, power, output,
                                          np.float64, True, det)
    lib = standin()
    # The FFT work area of 32 double points fits, the fused kernel's whole need does not.
    with opt_in_shared(lib, 600):
        for det in (False, True):
            results["staged", det], launches, fills = run(x, g, fb, "hann", n_fft, hop, True,
                                                          power, output, np.float64, True, det)
            assert [r[0] for r in staged(launches)] == STAGED and fills == 0
    want = reference(x, g, periodic("hann", n_fft), fb, n_fft, hop, True, power, output)
    for got in results.values():
        close(got, want, TOL[np.float64])
    again, _, _ = run(x, g, fb, "hann", n_fft, hop, True, power, output, np.float64, True, True)
    assert again.tobytes() == results["fused", True].tobytes()


@pytest.mark.parametrize("power, output, dtype", [(2.0, "db", np.float64),
                                                  (1.0, "power", np.float32)])
def test_gradient_matches_the_cpu_engine(power, output, dtype):
    import _jaxbridge
    import jaxbridge_targets

    rng = np.random.default_rng(SEED + 5)
    n_fft, hop, length, n_mels = 16, 4, 40, 5
    x, g = inputs(n_fft, hop, True, 2, length, n_mels, rng)
    x = x.astype(dtype)
    fb = bank(n_mels, n_fft)
    key = f"gpu_mel_adjoint_{n_mels}_{n_fft}"
    _jaxbridge.mel_register(key, fb)
    gx, _, _ = run(x.astype(np.float64), g, fb, "hann", n_fft, hop, True, power, output, dtype,
                   False, False)
    cpu = jaxbridge_targets.ffi(
        "wispen_mel_adjoint", x.shape, dtype, g.astype(dtype), x,
        periodic("hann", n_fft).astype(dtype), plan_key=key, n_fft=np.int64(n_fft),
        hop=np.int64(hop), center=np.int64(1), win_kind=np.int64(0), output=output,
        power=np.float64(power), eps=np.float64(EPS))
    close(gx, np.asarray(cpu, np.float64), TOL[dtype])


def test_eps_is_part_of_both_routes_keys():
    """Calls that differ only in eps load kernels of their own on either route, even for a
    linear output; a repeat loads nothing."""
    rng = np.random.default_rng(SEED + 13)
    lib = standin()
    n_fft, hop, length, n_mels = 16, 4, 40, 4
    x, g = inputs(n_fft, hop, True, 1, length, n_mels, rng)
    fb = bank(n_mels, n_fft)
    before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    try:
        for cap in (before, 300):
            lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, cap)
            loads = []
            for eps in (1e-5, 1e-4, 1e-4):
                run(x, g, fb, "hann", n_fft, hop, True, 2.0, "power", np.float64, False, True,
                    eps)
                loads.append(lib.cuda_standin_calls(b"cuModuleLoadData"))
            assert loads[0] >= 1 and loads[1] >= 1 and loads[2] == 0, (cap, loads)
    finally:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, before)
