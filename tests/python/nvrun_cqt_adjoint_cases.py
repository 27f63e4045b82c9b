"""Run by test_nvrun_cqt_adjoint.py in a process of its own (the stand-in NVRTC, whose images the
stand-in driver runs on the CPU).

_nvrun's cqt_adjoint_resident and chroma_adjoint_resident against outside references: the
complex kind by the dot-product identity with _nvrun's own forward (cqt_staged) and against the
transpose of a numpy model of the cascade; the magnitude, power and dB kinds against that model's
chain rule, against central differences of cqt_staged and against _jaxbridge's
wispen_cqt_adjoint on the same plan; the chroma gradient against _jaxbridge's
wispen_chroma_adjoint and against central differences of the chroma fold of cqt_staged with
every frame's peak held. Plans are small and share one frame length and hop, so that every level
runs the same transform kernels: one level; several levels; levels without an octave (the top
one among them), two octaves on one level, octaves overlapping across levels, rows no octave
covers and an all-zero kernel row."""
import ctypes
import itertools
import os
import pathlib

import numpy as np
import pytest

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")

import cqt_model  # noqa: E402
from nvrun_device_rows import from_device as _from_device  # noqa: E402
from nvrun_device_rows import launch_records  # noqa: E402
from nvrun_device_rows import to_device as _to_device  # noqa: E402
from nvrun_support import _nvrun, standin  # noqa: E402

assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_cqt_adjoint.py"

SEED = 3591
RNG = np.random.default_rng(SEED)
print("seed", SEED)
N_FFT, HOP = 16, 4
NB = N_FFT // 2 + 1
KINDS = ["complex", "magnitude", "power", "db"]
CPLX = {np.float64: np.complex128, np.float32: np.complex64}
_keys = itertools.count()


TAPS = cqt_model.halfband_taps()


# ---------------------------------------------------------------------------------------------
# numpy model of the forward cascade as the GPU runs it


def model_cqt(x, plan, frames):
    """Complex coefficients [B, n_bins, frames] of the cascade model."""
    return cqt_model.model_cqt(x, plan["n_levels"], plan["octaves"], TAPS, plan["n_bins"], frames)


def jacobian(plan, L, frames):
    """The complex transform's columns [L, n_bins, frames]."""
    return model_cqt(np.eye(L), plan, frames)


def chain(z, g, kind, eps):
    """The gradient of sum(g · kind(z)) with respect to (re z, im z), as a complex array."""
    p = z.real ** 2 + z.imag ** 2
    if kind == "complex":
        return g
    if kind == "magnitude":
        m = np.sqrt(p)
        return np.where(m > 0, g / np.where(m > 0, m, 1), 0) * z
    if kind == "power":
        return 2 * g * z
    return g * (20 / np.log(10)) / (p + eps) * z


def model_adjoint(x, g, plan, kind, frames, eps=1e-10):
    A = jacobian(plan, x.shape[1], frames)
    z = np.einsum("lrf,bl->brf", A, x)
    gc = chain(z, g, kind, eps)
    return np.einsum("lrf,brf->bl", A.real, gc.real) + np.einsum("lrf,brf->bl", A.imag, gc.imag)


def kind_of(z, kind, eps=1e-10):
    p = z.real ** 2 + z.imag ** 2
    return {"complex": z, "magnitude": np.sqrt(p), "power": p,
            "db": 10 * np.log10(p + eps)}[kind]


# ---------------------------------------------------------------------------------------------
# plans: (level, row_lo, rows) per octave


def bank(rows, zero_row=None):
    """Random kernel rows, each nonzero on a band of columns only (so the row and column limits
    are not the whole bank), one row optionally all zero."""
    re, im = RNG.standard_normal((rows, NB)), RNG.standard_normal((rows, NB))
    for r in range(rows):
        lo, hi = sorted(RNG.integers(0, NB, 2))
        mask = (np.arange(NB) >= lo) & (np.arange(NB) <= hi)
        re[r] *= mask
        im[r] *= mask
    if zero_row is not None:
        re[zero_row] = 0
        im[zero_row] = 0
    return re, im


def make_plan(n_levels, layout, n_bins, zero_row=False, n_chroma=0):
    octaves = []
    for i, (level, row_lo, rows) in enumerate(layout):
        re, im = bank(rows, 1 if zero_row and i == 0 else None)
        octaves.append((level, HOP, N_FFT, row_lo, re, im))
    plan = dict(key=f"cqtadj-{next(_keys)}", n_levels=n_levels, octaves=octaves, n_bins=n_bins)
    if n_chroma:
        plan["classes"] = np.arange(n_bins) % n_chroma
        plan["n_chroma"] = n_chroma
    return plan


# Level 1 and the top level 3 carry no octave; two octaves on level 0 overlap in row 3 (the
# later one keeps it) and the level-2 octave overwrites row 2 of the level-0 one; rows 6 and 7
# are covered by no octave; the first octave has an all-zero kernel row.
GAPS = (4, [(0, 3, 3), (2, 0, 3), (0, 2, 2)], 8)
PLANS = {
    "one_level": (1, [(0, 0, 3)], 3),
    "three_levels": (3, [(0, 4, 2), (1, 2, 2), (2, 0, 2)], 6),
    "gaps": GAPS,
}


def frames_of(plan, L):
    """The frames every octave has: the coarsest octave's level decides."""
    top = max(o[0] for o in plan["octaves"])
    n = L
    for _ in range(top):
        n = (n + 1) // 2
    return n // HOP + 1


# ---------------------------------------------------------------------------------------------
# device calls


def _launched(lib):
    """(kernel name, stream) of every launch in the log."""
    return [(rec.kernel.decode(), rec.stream or 0) for rec in launch_records(lib)]


def resident(fn, x, g, dtype, *args, x_on_device=True, own_stream=True):
    """One resident gradient call: x and g uploaded, gx filled with NaN first, the call on a
    stream of its own (or the null stream); returns gx and the names of the kernels launched,
    after checking that every launch went to the call's stream and no stream was waited for
    (the table uploads of a plan's first call synchronise the device, as every table miss
    does)."""
    lib = standin()
    # makes device 0's context current on this thread for the driver calls below
    _nvrun.cqt_staged(np.zeros((0, 16)), 1, [], TAPS, "cqtadj-context", 1, 1, "complex")
    gdev = g.astype(CPLX[dtype]) if np.iscomplexobj(g) else g.astype(dtype)
    ptrs = [_to_device(lib, x.astype(dtype)) if x_on_device else 0, _to_device(lib, gdev),
            _to_device(lib, np.full(x.shape, np.nan, dtype))]
    stream = ctypes.c_void_p()
    if own_stream:
        assert lib.cuStreamCreate(ctypes.byref(stream), 0) == 0
    try:
        lib.cuda_standin_clear_log()
        fn(ptrs[0], ptrs[1], ptrs[2], x.shape[0], x.shape[1], *args, 0, stream.value or 0)
        launched = _launched(lib)
        assert all(s == (stream.value or 0) for _, s in launched), launched
        assert lib.cuda_standin_calls(b"cuStreamSynchronize") == 0
        return _from_device(lib, ptrs[2], x.shape, dtype), [name for name, _ in launched]
    finally:
        for p in ptrs:
            if p:
                assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
        if own_stream:
            assert lib.cuStreamDestroy_v2(stream) == 0


def prec_of(dtype):
    return 2 if dtype == np.float64 else 1


def cqt_adjoint(plan, x, g, kind, frames, dtype=np.float64, eps=1e-10, x_on_device=True):
    return resident(_nvrun.cqt_adjoint_resident, x, g, dtype, plan["n_levels"],
                    list(plan["octaves"]), TAPS, plan["key"], plan["n_bins"], frames, kind, eps,
                    prec_of(dtype), x_on_device=x_on_device)


def chroma_adjoint(plan, x, g, frames, dtype=np.float64, own_stream=True):
    return resident(_nvrun.chroma_adjoint_resident, x, g, dtype, plan["n_levels"],
                    list(plan["octaves"]), TAPS, plan["classes"], plan["key"], plan["n_bins"],
                    plan["n_chroma"], frames, prec_of(dtype), own_stream=own_stream)


def cqt_forward(plan, x, kind, frames, eps=1e-10):
    return _nvrun.cqt_staged(x, plan["n_levels"], list(plan["octaves"]), TAPS, plan["key"],
                             plan["n_bins"], frames, kind, eps)


def cotangent(B, plan, frames, complex_):
    shape = (B, plan["n_bins"], frames)
    g = RNG.standard_normal(shape)
    return g + 1j * RNG.standard_normal(shape) if complex_ else g


def clear_of_zeros(plan, B, L, frames):
    """A signal whose covered coefficients keep clear of zero (the zero kernel row aside), where
    |z| and log |z|² have usable finite differences."""
    for _ in range(200):
        x = RNG.standard_normal((B, L))
        z = np.abs(model_cqt(x, plan, frames))
        nz = z[z > 0]
        if nz.min() > 0.02 * nz.max():
            return x
    pytest.fail("no signal without near-zero coefficients")


def close(got, want, tol):
    scale = max(np.max(np.abs(want)), 1e-300)
    err = np.max(np.abs(got - want))
    assert err <= tol * scale, (err / scale, tol)


# ---------------------------------------------------------------------------------------------
# the complex kind


@pytest.mark.parametrize("name", PLANS)
def test_complex_adjoint_is_the_transpose_of_the_forward(name):
    plan = make_plan(*PLANS[name], zero_row=True)
    B, L = 3, 67
    frames = frames_of(plan, L)
    x = RNG.standard_normal((B, L))
    g = cotangent(B, plan, frames, True)
    # x is never read: its pointer is null.
    gx, launched = cqt_adjoint(plan, x, g, "complex", frames, x_on_device=False)
    Ax = cqt_forward(plan, x, "complex", frames)
    lhs = np.sum(Ax.real * g.real + Ax.imag * g.imag)
    rhs = np.sum(x * gx)
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs), (lhs, rhs)
    close(gx, model_adjoint(x, g, plan, "complex", frames), 1e-11)
    # linear: no decimation of the signal and no forward transforms
    assert "wispen_hbdec" not in launched and "wispen_stft" not in launched, launched
    assert launched.count("wispen_cqtgc") == len(plan["octaves"])
    assert launched.count("wispen_hbadj") == plan["n_levels"] - 1


# ---------------------------------------------------------------------------------------------
# the real kinds


@pytest.mark.parametrize("name, B", [("one_level", 1), ("three_levels", 2), ("gaps", 2)])
def test_real_kinds_match_the_model_and_the_cpu_adjoint(name, B):
    from jaxbridge_targets import ffi
    import _jaxbridge
    plan = make_plan(*PLANS[name], zero_row=True)
    L = 67
    frames = frames_of(plan, L)
    x = RNG.standard_normal((B, L))
    _jaxbridge.cqt_register(plan["key"], plan["n_levels"], list(plan["octaves"]), TAPS)
    attrs = dict(plan_key=plan["key"], n_bins=np.int64(plan["n_bins"]), frames=np.int64(frames),
                 eps=np.float64(1e-10))
    for kind in KINDS:
        g = cotangent(B, plan, frames, kind == "complex")
        gx, launched = cqt_adjoint(plan, x, g, kind, frames)
        close(gx, model_adjoint(x, g, plan, kind, frames), 1e-11)
        cpu = ffi("wispen_cqt_adjoint", (B, L), np.float64, g, x, output=kind, **attrs)
        close(gx, cpu, 1e-11)
        if kind != "complex":
            assert launched.count("wispen_hbdec") == plan["n_levels"] - 1, kind


@pytest.mark.parametrize("kind", KINDS[1:])
def test_real_kinds_match_central_differences_of_the_forward(kind):
    plan = make_plan(*GAPS)
    B, L = 2, 67
    frames = frames_of(plan, L)
    x = clear_of_zeros(plan, B, L, frames)
    g = cotangent(B, plan, frames, False)
    gx, _ = cqt_adjoint(plan, x, g, kind, frames)
    h = 1e-6
    for _ in range(2):
        v = RNG.standard_normal((B, L))
        up = np.sum(g * cqt_forward(plan, x + h * v, kind, frames))
        down = np.sum(g * cqt_forward(plan, x - h * v, kind, frames))
        fd = (up - down) / (2 * h)
        assert abs(np.sum(gx * v) - fd) <= 1e-6 * max(abs(fd), np.abs(gx).sum() * 1e-3), kind


def test_zero_coefficients_and_a_silent_signal_contribute_nothing():
    plan = make_plan(*GAPS, zero_row=True)
    B, L = 2, 67
    frames = frames_of(plan, L)
    g = cotangent(B, plan, frames, False)
    for kind in KINDS[1:]:
        gx, _ = cqt_adjoint(plan, np.zeros((B, L)), g, kind, frames)
        assert np.all(gx == 0), kind
    # the zero kernel row's gradient alone reaches nothing under magnitude
    only = np.zeros_like(g)
    only[:, 4, :] = g[:, 4, :]  # row 4: the all-zero row of the first octave
    gx, _ = cqt_adjoint(plan, RNG.standard_normal((B, L)), only, "magnitude", frames)
    assert np.all(gx == 0)


def test_float_instance_agrees_with_the_double_one():
    plan = make_plan(*GAPS)
    B, L = 3, 67
    frames = frames_of(plan, L)
    x = clear_of_zeros(plan, B, L, frames)
    for kind in ["complex", "magnitude"]:
        g = cotangent(B, plan, frames, kind == "complex")
        want = model_adjoint(x, g, plan, kind, frames)
        got, _ = cqt_adjoint(plan, x, g, kind, frames, dtype=np.float32)
        assert got.dtype == np.float32
        close(got, want, 2e-5)
    # every precision code but 0 and 2 selects the float instance: byte for byte the same result
    # when both runs sum their frames in order (the atomic sums may add in any order)
    _nvrun.set_deterministic(True)
    try:
        one, _ = cqt_adjoint(plan, x, g, "magnitude", frames, dtype=np.float32)
        three, _ = resident(_nvrun.cqt_adjoint_resident, x, g, np.float32, plan["n_levels"],
                            list(plan["octaves"]), TAPS, plan["key"], plan["n_bins"], frames,
                            "magnitude", 1e-10, 3)
    finally:
        _nvrun.set_deterministic(False)
    np.testing.assert_array_equal(three, one)


# ---------------------------------------------------------------------------------------------
# chroma


def fold(mag, classes, n_chroma):
    out = np.zeros((mag.shape[0], n_chroma, mag.shape[2]))
    for r, c in enumerate(classes):
        out[:, c, :] += mag[:, r, :]
    return out


def test_chroma_adjoint_matches_the_cpu_and_the_gradient_with_the_peak_held():
    from jaxbridge_targets import ffi
    import _jaxbridge
    plan = make_plan(*PLANS["three_levels"], n_chroma=4)
    B, L = 2, 67
    frames = frames_of(plan, L)
    x = clear_of_zeros(plan, B, L, frames)
    G = RNG.standard_normal((B, 4, frames))
    gx, _ = chroma_adjoint(plan, x, G, frames)
    _jaxbridge.cqt_register(plan["key"], plan["n_levels"], list(plan["octaves"]), TAPS,
                            classes=plan["classes"], n_chroma=4)
    cpu = ffi("wispen_chroma_adjoint", (B, L), np.float64, G, x, plan_key=plan["key"],
              n_bins=np.int64(plan["n_bins"]), n_chroma=np.int64(4), frames=np.int64(frames))
    close(gx, cpu, 1e-11)

    def raw(v):
        return fold(cqt_forward(plan, v, "magnitude", frames), plan["classes"], 4)

    peak = np.maximum(raw(x).max(axis=1, keepdims=True), 1e-30)
    h = 1e-6
    for _ in range(2):
        v = RNG.standard_normal((B, L))
        fd = (np.sum(G * raw(x + h * v) / peak) - np.sum(G * raw(x - h * v) / peak)) / (2 * h)
        assert abs(np.sum(gx * v) - fd) <= 1e-6 * abs(fd)
    got32, _ = chroma_adjoint(plan, x, G, frames, dtype=np.float32)
    close(got32, gx, 2e-5)


def test_chroma_adjoint_reads_no_stale_rows_and_zero_cases():
    """Rows no octave covers hold no magnitude: a pool block left full by an earlier call of the
    same size must not leak into the frame peaks."""
    plan = make_plan(*GAPS, n_chroma=3)
    B, L = 2, 67
    frames = frames_of(plan, L)
    x = clear_of_zeros(plan, B, L, frames)
    G = RNG.standard_normal((B, 3, frames))
    full = make_plan(1, [(0, 0, 8)], 8)
    cqt_forward(full, 100 * RNG.standard_normal((B, L)), "magnitude", frames)
    gx, _ = chroma_adjoint(plan, x, G, frames, own_stream=False)  # the null stream's blocks
    mag = np.abs(model_cqt(x, plan, frames))
    peak = np.maximum(fold(mag, plan["classes"], 3).max(axis=1, keepdims=True), 1e-30)
    gmag = G[:, plan["classes"], :] / peak
    close(gx, model_adjoint(x, gmag, plan, "magnitude", frames), 1e-11)
    silent, _ = chroma_adjoint(plan, np.zeros((B, L)), G, frames)
    assert np.all(silent == 0)
    zero, _ = chroma_adjoint(plan, x, np.zeros_like(G), frames)
    assert np.all(zero == 0)
