"""Run by test_nvrun_frame_features.py in a process of its own with the stand-in NVRTC (the real
NVRTC compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's frame RMS, onset strength and tonnetz: staged results against numpy and librosa,
forwards and gradients against _jaxbridge's CPU targets,
resident half/float/double kernels, gradients by the adjoint identity against central
differences of the forward functions, the launch shapes and the refusals that need a device."""
import os
import pathlib

import librosa
import numpy as np
import pytest

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_frame_features.py"

SEED = 3212
print("seed", SEED)
TOL = {np.float64: 1e-11, np.float32: 2e-5, np.float16: 5e-3}
# librosa frames and projects in float32 whatever the input's type.
LIBROSA_TOL = 2e-5
COUNTED = [b"cuLaunchKernel", b"cuMemAlloc_v2", b"cuMemsetD8Async", b"cuMemcpyHtoD_v2",
           b"cuMemcpyDtoH_v2"]


@pytest.fixture
def lib():
    lib = standin()
    lib.cuda_standin_clear_log()
    return lib


def close(got, want, tol):
    scale = max(np.abs(want).max(), 1e-300) if want.size else 1.0
    err = np.abs(got.astype(np.float64) - want).max() if want.size else 0.0
    assert err <= tol * scale, (err, scale)


def rms_reference(x, frame_length, hop, center, frames=None):
    """Frames of the reflected signal (any number of folds), root mean square each."""
    pad = frame_length // 2 if center else 0
    length = x.shape[1]
    if frames is None:
        frames = (length + 2 * pad - frame_length) // hop + 1
    q = np.arange(frames)[:, None] * hop - pad + np.arange(frame_length)[None, :]
    if length > 1:
        period = 2 * (length - 1)
        q = np.mod(q, period)
        q = np.where(q >= length, period - q, q)
    return np.sqrt(np.mean(x[:, q].astype(np.float64) ** 2, axis=2))


def onset_reference(S):
    d = np.maximum(0.0, np.diff(S.astype(np.float64), axis=2))
    return np.concatenate([np.zeros(S.shape[:1] + (1,)), d.mean(axis=1)], axis=1)


def tonnetz_basis():
    """librosa's tonal-centroid basis: fifths, minor thirds, major thirds (radius 0.5)."""
    p = np.arange(12)
    return np.array([np.sin(p * 7 * np.pi / 6), np.cos(p * 7 * np.pi / 6),
                     np.sin(p * 3 * np.pi / 2), np.cos(p * 3 * np.pi / 2),
                     0.5 * np.sin(p * 2 * np.pi / 3), 0.5 * np.cos(p * 2 * np.pi / 3)])


def tonnetz_reference(C):
    s = C.sum(axis=1, keepdims=True)
    value = np.einsum("dp,bpf->bdf", tonnetz_basis(), C)
    return np.where(s > 0, value / np.where(s > 0, s, 1), 0.0)


# (batch, length, frame_length, hop, center): odd and even frames, a frame longer than a block,
# a centred pad close to the signal length, several rows.
RMS_SHAPES = [(2, 300, 64, 16, True), (1, 97, 5, 3, True), (3, 500, 300, 7, False),
              (1, 9, 16, 4, True), (2, 40, 40, 1, False)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shape", RMS_SHAPES)
def test_rms_staged_against_numpy_and_librosa(shape, dtype):
    batch, length, fl, hop, center = shape
    x = np.random.default_rng(SEED).standard_normal((batch, length)).astype(dtype)
    got = _nvrun.rms_staged(x, fl, hop, center)
    want = rms_reference(x, fl, hop, center)
    assert got.dtype == dtype and got.shape == want.shape
    close(got, want, TOL[dtype])
    if center and length > fl // 2:
        ref = librosa.feature.rms(y=x.astype(np.float64), frame_length=fl, hop_length=hop,
                                  center=True, pad_mode="reflect")[:, 0, :]
        close(got, ref, LIBROSA_TOL + TOL[dtype])


def test_rms_resident_precisions_and_frames_past_the_end(lib):
    """prec 0 stores half (1024 shared bytes), 3 shares float's text under its own key; frames
    beyond the natural count read reflected samples."""
    rng = np.random.default_rng(SEED + 1)
    batch, length, fl, hop, frames = 2, 50, 8, 6, 14
    x = rng.standard_normal((batch, length))
    want = rms_reference(x, fl, hop, False, frames)
    blocks = Blocks(lib)
    try:
        for prec, dtype, shared in [(0, np.float16, 1024), (1, np.float32, 1024),
                                    (3, np.float32, 1024), (2, np.float64, 2048)]:
            dx = blocks.put(x.astype(dtype))
            dy = blocks.empty(batch * frames * np.dtype(dtype).itemsize)
            lib.cuda_standin_clear_log()
            _nvrun.rms_resident(dx, dy, batch, length, frames, fl, hop, False, prec, 0, 0)
            # one launch, nothing allocated, filled or copied
            assert [lib.cuda_standin_calls(c) for c in COUNTED] == [1, 0, 0, 0, 0]
            assert launches(lib) == [("wispen_rms", batch * frames, 1, 256, shared)]
            close(blocks.get(dy, (batch, frames), dtype), want, TOL[dtype])
    finally:
        blocks.free()


def fd_check(forward, adjoint, x, out_shape, rng, eps=1e-6):
    """⟨(f(x+εv) − f(x−εv))/2ε, w⟩ = ⟨v, adjoint(w)⟩ in float64."""
    v = rng.standard_normal(x.shape)
    w = rng.standard_normal(out_shape)
    lhs = np.sum((forward(x + eps * v) - forward(x - eps * v)) / (2 * eps) * w)
    rhs = np.sum(v * adjoint(x, w))
    assert abs(lhs - rhs) <= 1e-6 * max(abs(lhs), 1.0), (lhs, rhs)


@pytest.mark.parametrize("shape", [(2, 37, 8, 3, True), (1, 64, 5, 2, True), (2, 50, 16, 5, False)])
def test_rms_adjoint_identity(lib, shape):
    batch, length, fl, hop, center = shape
    rng = np.random.default_rng(SEED + 2)
    x = rng.standard_normal((batch, length))
    frames = _nvrun.rms_staged(x, fl, hop, center).shape[1]
    blocks = Blocks(lib)

    def adjoint(x, w):
        rms = rms_reference(x, fl, hop, center)
        gx = blocks.empty(x.nbytes)
        _nvrun.rms_adjoint_resident(blocks.put(x), blocks.put(rms), blocks.put(w), gx, batch,
                                    length, frames, fl, hop, center, 2, 0, 0)
        return blocks.get(gx, x.shape, np.float64)

    try:
        lib.cuda_standin_clear_log()
        fd_check(lambda y: _nvrun.rms_staged(y, fl, hop, center), adjoint, x, (batch, frames), rng)
        assert ("wispen_rms_adj", (length + 255) // 256, batch, 256, 0) in launches(lib)
    finally:
        blocks.free()


def test_rms_adjoint_in_float_and_over_silent_frames(lib):
    """The float gradient follows the double one; frames of RMS 0 pass nothing (no 0/0)."""
    rng = np.random.default_rng(SEED + 7)
    batch, length, fl, hop = 2, 300, 16, 4
    x = rng.standard_normal((batch, length))
    x[1, :150] = 0  # the first frames of row 1 are silent
    frames = (length - 0) // hop + 1
    rms = rms_reference(x, fl, hop, True)
    gy = rng.standard_normal((batch, frames))
    blocks = Blocks(lib)
    try:
        out = {}
        for prec, dtype in [(2, np.float64), (1, np.float32)]:
            gx = blocks.empty(x.size * np.dtype(dtype).itemsize)
            _nvrun.rms_adjoint_resident(blocks.put(x.astype(dtype)),
                                        blocks.put(rms.astype(dtype)),
                                        blocks.put(gy.astype(dtype)), gx, batch, length, frames,
                                        fl, hop, True, prec, 0, 0)
            out[dtype] = blocks.get(gx, x.shape, dtype)
        assert np.isfinite(out[np.float64]).all()
        assert not out[np.float64][1, :150].any()
        close(out[np.float32], out[np.float64], 1e-4)
    finally:
        blocks.free()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shape", [(2, 300, 9), (1, 4, 1), (3, 7, 40)])
def test_onset_staged_against_numpy_and_librosa(shape, dtype):
    S = np.abs(np.random.default_rng(SEED + 3).standard_normal(shape)).astype(dtype)
    got = _nvrun.onset_strength_staged(S)
    want = onset_reference(S)
    assert got.dtype == dtype and got.shape == want.shape
    close(got, want, TOL[dtype])
    if shape[2] > 1:
        for b in range(shape[0]):
            ref = librosa.onset.onset_strength(S=S[b].astype(np.float64), lag=1, max_size=1,
                                               detrend=False, center=False, aggregate=np.mean)
            close(got[b], ref, LIBROSA_TOL + TOL[dtype])


def test_onset_resident_half_and_adjoint_identity(lib):
    rng = np.random.default_rng(SEED + 4)
    batch, frames, bins = 2, 6, 300
    m = rng.standard_normal((batch, frames, bins))  # frame-major rows
    blocks = Blocks(lib)
    try:
        dm = blocks.put(m.astype(np.float16))
        dy = blocks.empty(batch * frames * 2)
        _nvrun.onset_strength_resident(dm, dy, batch, frames, bins, 0, 0, 0)
        want = onset_reference(m.astype(np.float16).transpose(0, 2, 1))
        close(blocks.get(dy, (batch, frames), np.float16), want, TOL[np.float16])

        def adjoint(x, w):
            gm = blocks.empty(x.nbytes)
            _nvrun.onset_strength_adjoint_resident(blocks.put(x), blocks.put(w), gm, batch,
                                                   frames, bins, 2, 0, 0)
            return blocks.get(gm, x.shape, np.float64)

        lib.cuda_standin_clear_log()
        fd_check(lambda y: onset_reference(y.transpose(0, 2, 1)), adjoint, m, (batch, frames),
                 rng)
        assert launches(lib)[0] == ("wispen_onset_adj", batch * frames, 1, 256, 0)
        # A constant spectrogram: no rise anywhere, so no gradient.
        flat = np.ones((batch, frames, bins))
        assert not adjoint(flat, rng.standard_normal((batch, frames))).any()
    finally:
        blocks.free()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_tonnetz_staged_against_numpy_and_librosa(dtype):
    rng = np.random.default_rng(SEED + 5)
    C = np.abs(rng.standard_normal((3, 12, 300))).astype(dtype)
    C[1, :, 4] = 0           # an all-zero frame: six zeros
    C[2, :, 7] = -1.0 / 12   # a negative sum: six zeros
    got = _nvrun.tonnetz_staged(C)
    assert got.dtype == dtype and got.shape == (3, 6, 300)
    assert got.strides == (6 * 300 * got.itemsize, got.itemsize, 6 * got.itemsize)
    close(got, tonnetz_reference(C.astype(np.float64)), TOL[dtype])
    assert not got[1, :, 4].any() and not got[2, :, 7].any()
    ref = librosa.feature.tonnetz(chroma=C[0].astype(np.float64))
    close(got[0], ref, LIBROSA_TOL + TOL[dtype])


def test_tonnetz_resident_half_and_adjoint_identity(lib):
    rng = np.random.default_rng(SEED + 6)
    rows = 300
    c = np.abs(rng.standard_normal((rows, 12))) + 0.1
    blocks = Blocks(lib)
    try:
        dy = blocks.empty(rows * 6 * 2)
        _nvrun.tonnetz_resident(blocks.put(c.astype(np.float16)), dy, rows, 0, 0, 0)
        want = tonnetz_reference(c.astype(np.float16).astype(np.float64).T[None])[0].T
        close(blocks.get(dy, (rows, 6), np.float16), want, TOL[np.float16])

        def adjoint(x, w):
            gc = blocks.empty(x.nbytes)
            _nvrun.tonnetz_adjoint_resident(blocks.put(x), blocks.put(w), gc, rows, 2, 0, 0)
            return blocks.get(gc, x.shape, np.float64)

        lib.cuda_standin_clear_log()
        fd_check(lambda y: tonnetz_reference(y.T[None])[0].T, adjoint, c, (rows, 6), rng)
        assert launches(lib)[0] == ("wispen_tonnetz_adj", 2, 1, 256, 0)
        zero = np.zeros((rows, 12))
        assert not adjoint(zero, rng.standard_normal((rows, 6))).any()
    finally:
        blocks.free()


def test_rms_adjoint_batch_at_the_grid_limit(lib):
    """65535 rows launch; one more is refused with the checked launch's text, nothing enqueued."""
    blocks = Blocks(lib)
    try:
        p = blocks.empty(8)
        lib.cuda_standin_clear_log()
        with pytest.raises(RuntimeError, match="^wispen_rms_adj: batch exceeds grid.y limit$"):
            _nvrun.rms_adjoint_resident(p, p, p, p, 65536, 1, 1, 1, 1, False, 2, 0, 0)
        with pytest.raises(RuntimeError, match="^wispen_rms: grid exceeds grid.x limit$"):
            _nvrun.rms_resident(p, p, 2**31, 1, 1, 1, 1, False, 2, 0, 0)
        with pytest.raises(RuntimeError, match="^wispen_rms: grid exceeds grid.x limit$"):
            _nvrun.rms_resident(p, p, 3, 64, 2**62, 8, 4, False, 2, 0, 0)
        with pytest.raises(RuntimeError, match="^wispen_tonnetz: grid exceeds grid.x limit$"):
            _nvrun.tonnetz_resident(p, p, 2**63 - 1, 2, 0, 0)
        with pytest.raises(RuntimeError, match="^wispen_onset: grid exceeds grid.x limit$"):
            _nvrun.onset_strength_resident(p, p, 2**32, 1, 1, 2, 0, 0)
        assert launches(lib) == []
        # Empty sizes return without a launch.
        _nvrun.rms_resident(p, p, 0, 8, 1, 4, 4, False, 2, 0, 0)
        _nvrun.onset_strength_resident(p, p, 0, 5, 5, 2, 0, 0)
        _nvrun.tonnetz_resident(p, p, 0, 2, 0, 0)
        _nvrun.tonnetz_adjoint_resident(p, p, p, 0, 2, 0, 0)
        assert launches(lib) == []
    finally:
        blocks.free()


def test_forwards_and_gradients_match_the_cpu_targets(lib):
    """_jaxbridge's CPU targets on the same data: the GPU rows are the CPU plane's frame-major
    memory (a (B, frames, K) array declared as (B, K, frames))."""
    pytest.importorskip("jax")
    from jaxbridge_targets import ffi

    rng = np.random.default_rng(SEED + 8)
    I64 = np.int64
    B, L, fl, hop, F, K = 2, 200, 12, 5, 9, 33
    x = rng.standard_normal((B, L))
    frames = L // hop + 1
    attrs = dict(frame_length=I64(fl), hop=I64(hop), center=I64(1))
    rms_cpu = ffi("wispen_rms", (B, frames), np.float64, x, **attrs)
    close(_nvrun.rms_staged(x, fl, hop, True), rms_cpu, TOL[np.float64])
    gy = rng.standard_normal((B, frames))
    P = np.abs(rng.standard_normal((B, F, K)))  # frame-major
    gF = rng.standard_normal((B, F))
    C = np.abs(rng.standard_normal((B, F, 12)))
    gC = rng.standard_normal((B, F, 6))
    blocks = Blocks(lib)
    try:
        gx = blocks.empty(x.nbytes)
        _nvrun.rms_adjoint_resident(blocks.put(x), blocks.put(rms_cpu), blocks.put(gy), gx, B, L,
                                    frames, fl, hop, True, 2, 0, 0)
        want = ffi("wispen_rms_adjoint", x.shape, np.float64, x, rms_cpu, gy, **attrs)
        close(blocks.get(gx, x.shape, np.float64), want, TOL[np.float64])

        out = blocks.empty(B * F * 8)
        _nvrun.onset_strength_resident(blocks.put(P), out, B, F, K, 2, 0, 0)
        want = ffi("wispen_onset_strength", (B, F), np.float64, P.reshape(B, K, F))
        close(blocks.get(out, (B, F), np.float64), want, TOL[np.float64])
        gm = blocks.empty(P.nbytes)
        _nvrun.onset_strength_adjoint_resident(blocks.put(P), blocks.put(gF), gm, B, F, K, 2, 0,
                                               0)
        want = ffi("wispen_onset_strength_adjoint", (B, K, F), np.float64, gF, P.reshape(B, K, F))
        close(blocks.get(gm, P.shape, np.float64), want.reshape(B, F, K), TOL[np.float64])

        out = blocks.empty(B * F * 6 * 8)
        _nvrun.tonnetz_resident(blocks.put(C), out, B * F, 2, 0, 0)
        want = ffi("wispen_tonnetz", (B, 6, F), np.float64, C.reshape(B, 12, F))
        close(blocks.get(out, (B, F, 6), np.float64), want.reshape(B, F, 6), TOL[np.float64])
        gc = blocks.empty(C.nbytes)
        _nvrun.tonnetz_adjoint_resident(blocks.put(C), blocks.put(gC), gc, B * F, 2, 0, 0)
        want = ffi("wispen_tonnetz_adjoint", (B, 12, F), np.float64, gC.reshape(B, 6, F),
                   C.reshape(B, 12, F))
        close(blocks.get(gc, C.shape, np.float64), want.reshape(B, F, 12), TOL[np.float64])
    finally:
        blocks.free()
