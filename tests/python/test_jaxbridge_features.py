"""The feature-plane targets through jax.jit: spectral statistics, contrast, inverse mel, frame
RMS, onset strength and tonnetz against numpy references, every adjoint as the VJP of its
forward under jax.test_util.check_grads, the tie and boundary rules, the results at 1 and 8
threads, and the refusals of malformed calls. Planes of the spectral, contrast, onset and
tonnetz targets are [B, frames, K] data passed reshaped (not transposed) as [B, K, frames]."""
import os
import pathlib
import subprocess
import sys

import jax
import numpy as np
import pytest
from jax.test_util import check_grads

from jaxbridge_targets import ffi, ffi_error, register_targets

RNG = np.random.default_rng(19)
I64, F64, F32 = np.int64, np.float64, np.float32


def tol(dtype, scale=1.0):
    return 256 * np.finfo(np.dtype(dtype)).eps * scale


def declared(P):
    """A [B, frames, K] array as the [B, K, frames] plane the targets declare (same memory)."""
    B, F, K = P.shape
    return P.reshape(B, K, F)


def call(target, out_shape, out_dtype, **attrs):
    register_targets()
    result = jax.ShapeDtypeStruct(tuple(out_shape), np.dtype(out_dtype))
    return lambda *args: jax.ffi.ffi_call(target, result)(*args, **attrs)


def with_adjoint(forward, adjoint, out_of):
    """A custom_vjp function of x: forward(x), and adjoint(g, x) as its VJP."""
    @jax.custom_vjp
    def f(x):
        return forward(x, out_of(x))

    def fwd(x):
        return f(x), x

    def bwd(x, g):
        return (adjoint(g, x),)

    f.defvjp(fwd, bwd)
    return f


# ---- spectral statistics ----

def spectral_reference(P, stat, fstep, p=2.0, amin=1e-10, roll=0.85):
    P = P.astype(np.float64)
    f = np.arange(P.shape[-1]) * fstep
    S0 = P.sum(-1)
    D = np.maximum(S0, 1e-10)
    c = (P * f).sum(-1) / D
    if stat == 0:
        return c
    if stat == 1:
        return ((np.abs(f - c[..., None]) ** p * P).sum(-1) / D) ** (1 / p)
    if stat == 2:
        pw = np.maximum(P * P, amin)
        return np.exp(np.log(pw).mean(-1)) / pw.mean(-1)
    cum = np.cumsum(P, -1)
    reached = cum >= roll * S0[..., None]
    idx = np.where(reached.any(-1), reached.argmax(-1), P.shape[-1] - 1)
    return idx * fstep


def spectral_attrs(stat, fstep=43.06640625, p=2.0, amin=1e-10, roll=0.85):
    return dict(stat=I64(stat), fstep=F64(fstep), p=F64(p), amin=F64(amin), roll=F64(roll))


@pytest.mark.parametrize("stat, p, roll", [(0, 2.0, 0.85), (1, 2.0, 0.85), (1, 1.0, 0.85),
                                           (1, 3.5, 0.85), (2, 2.0, 0.85), (3, 2.0, 0.85),
                                           (3, 2.0, 0.1)])
@pytest.mark.parametrize("B, F, K", [(2, 7, 1025), (1, 3, 13), (3, 5, 8)])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_spectral_statistics_match_numpy(stat, p, roll, B, F, K, dtype):
    P = np.abs(RNG.standard_normal((B, F, K))).astype(dtype) + 0.01
    got = ffi("wispen_spectral_plane", (B, F), dtype, declared(P), **spectral_attrs(stat, p=p, roll=roll))
    want = spectral_reference(P, stat, 43.06640625, p=p, roll=roll)
    if stat == 3:
        # A running sum at the threshold may fall either side by rounding: one bin at most.
        assert np.all(np.abs(got - want) <= 43.06640625 * (dtype == F32) + 1e-9)
    else:
        np.testing.assert_allclose(got, want, rtol=tol(dtype, np.sqrt(K)), atol=0)


# (description, row, stat, attrs, expected value): the boundary and tie rules of one row.
SPECTRAL_EDGES = [
    ("zero frame centroid", np.zeros(9), 0, {}, 0.0),
    ("zero frame bandwidth p=2", np.zeros(9), 1, {}, 0.0),
    ("zero frame bandwidth p=3", np.zeros(9), 1, dict(p=3.0), 0.0),
    ("zero frame rolloff reaches 0 at bin 0", np.zeros(9), 3, {}, 0.0),
    ("zero frame flatness with amin > 0", np.zeros(9), 2, dict(amin=1e-6), 1.0),
    ("one bin centroid", np.array([2.0]), 0, {}, 0.0),
    ("one bin bandwidth", np.array([2.0]), 1, {}, 0.0),
    ("one bin rolloff", np.array([2.0]), 3, {}, 0.0),
    ("roll above 1 gives the last bin", np.ones(9), 3, dict(roll=1.5), 8.0),
    ("rolloff stops at the first bin reaching the threshold", np.array([1.0, 1, 0, 0, 2]), 3,
     dict(roll=0.5), 1.0),
    ("flatness of a flat spectrum", np.full(16, 3.0), 2, {}, 1.0),
]


@pytest.mark.parametrize("name, row, stat, attrs, expected", SPECTRAL_EDGES,
                         ids=[c[0] for c in SPECTRAL_EDGES])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_spectral_boundary_rules(name, row, stat, attrs, expected, dtype):
    P = row.astype(dtype)[None, None, :]
    got = ffi("wispen_spectral_plane", (1, 1), dtype, declared(P),
              **spectral_attrs(stat, fstep=1.0, **attrs))
    np.testing.assert_allclose(got[0, 0], expected, rtol=tol(dtype, 4), atol=tol(dtype))


@pytest.mark.parametrize("K, zero_at", [(16, 3), (16, 13), (19, 17), (8, 0)])
def test_float_flatness_of_a_zero_bin_does_not_depend_on_its_place(K, zero_at):
    # With amin = 0 a zero bin has log 0 = -inf wherever it falls, in a block of eight or in
    # the tail: the flatness is 0 in float as in double.
    row = np.abs(RNG.standard_normal(K)) + 0.5
    row[zero_at] = 0
    for dtype in (F32, F64):
        P = row.astype(dtype)[None, None, :]
        got = ffi("wispen_spectral_plane", (1, 1), dtype, declared(P),
                  **spectral_attrs(2, amin=0.0))
        assert got[0, 0] == 0, (dtype, got)


def spectral_function(stat, **kw):
    attrs = spectral_attrs(stat, **kw)
    adj = {k: v for k, v in attrs.items() if k != "roll"}
    return with_adjoint(
        lambda x, shape: call("wispen_spectral_plane", shape, x.dtype, **attrs)(x),
        lambda g, x: call("wispen_spectral_plane_adjoint", x.shape, x.dtype, **adj)(g, x),
        lambda x: (x.shape[0], x.shape[2]))


@pytest.mark.parametrize("stat, kw", [(0, {}), (1, dict(p=2.0)), (1, dict(p=2.5)),
                                      (1, dict(p=3.0)), (2, dict(amin=1e-6))])
def test_spectral_adjoints_are_the_gradients(stat, kw):
    P = np.abs(RNG.standard_normal((2, 3, 11))) + 0.2
    check_grads(spectral_function(stat, fstep=0.5, **kw), (declared(P),), order=1,
                modes=["rev"], atol=1e-6, rtol=1e-6)


def test_centroid_adjoint_of_a_floored_frame():
    # A frame whose magnitude sum is below eps gets grad_k = f_k g / eps.
    x = declared(np.zeros((1, 1, 5)))
    got = ffi("wispen_spectral_plane_adjoint", x.shape, F64, np.array([[2.0]]), x,
              stat=I64(0), fstep=F64(1.0), p=F64(2.0), amin=F64(1e-10))
    np.testing.assert_allclose(got.ravel(), np.arange(5) * 2.0 / 1e-10)


def test_flatness_adjoint_passes_at_amin_and_blocks_below():
    amin = 0.25
    row = np.array([0.1, 0.5, 2.0, 0.3, 1.0])  # squares 0.01 and 0.09 < amin, 0.25 = amin
    got = ffi("wispen_spectral_plane_adjoint", (1, 5, 1), F64, np.array([[1.0]]),
              row.reshape(1, 5, 1), stat=I64(2), fstep=F64(1.0), p=F64(2.0), amin=F64(amin))
    assert got.ravel()[0] == 0 and got.ravel()[3] == 0
    assert got.ravel()[1] != 0 and got.ravel()[2] != 0


# ---- contrast ----

def contrast_reference(P, edges, counts, amin, linear):
    out = np.empty(P.shape[:2] + (len(counts),))
    for j, q in enumerate(counts):
        band = np.sort(P[..., edges[j]:edges[j + 1]].astype(np.float64), axis=-1)
        V, Pk = band[..., :q].mean(-1), band[..., -q:].mean(-1)
        out[..., j] = Pk - V if linear else 10 * np.log10(np.maximum(Pk, amin) / np.maximum(V, amin))
    return out


def contrast_call(P, edges, counts, amin=1e-10, linear=1, maxpad=0):
    B, F, _ = P.shape
    n = len(counts)
    return ffi("wispen_contrast_plane", (B, n, F), P.dtype, declared(P),
               np.asarray(edges, np.int32), np.asarray(counts, np.int32), maxpad=I64(maxpad),
               amin=F64(amin), linear=I64(linear)).reshape(B, F, n)


# (edges, counts): small counts (insertion buffers), large counts (selection), q = w, 2q > w.
BANDS = [([0, 8, 20, 45, 100, 200, 400, 1025], [2, 3, 5, 11, 20, 40, 85]),
         ([0, 5, 9], [5, 3]), ([0, 17, 40], [9, 16]), ([3, 4], [1]), ([0], [])]


@pytest.mark.parametrize("edges, counts", BANDS)
@pytest.mark.parametrize("linear", [1, 0])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_contrast_matches_numpy(edges, counts, linear, dtype):
    P = (np.abs(RNG.standard_normal((2, 6, 1025))) + 1e-3).astype(dtype)
    got = contrast_call(P, edges, counts, amin=1e-10, linear=linear)
    want = contrast_reference(P, edges, counts, 1e-10, linear)
    np.testing.assert_allclose(got, want, rtol=tol(dtype, 8), atol=tol(dtype, 8))
    # maxpad is accepted and has no effect.
    np.testing.assert_array_equal(got, contrast_call(P, edges, counts, linear=linear, maxpad=7))


def test_contrast_peak_below_amin_uses_amin_and_blocks_its_gradient():
    row = np.array([1e-6, 2e-6, 3e-6, 4e-6])[None, None, :]
    amin = 1e-3
    got = contrast_call(row, [0, 4], [2], amin=amin, linear=0)
    assert got.ravel()[0] == 0.0
    grad = ffi("wispen_contrast_plane_adjoint", (1, 4, 1), F64, np.ones((1, 1, 1)),
               declared(row), np.array([0, 4], np.int32), np.array([2], np.int32),
               maxpad=I64(0), amin=F64(amin), linear=I64(0))
    np.testing.assert_array_equal(grad, 0)


# (row, q, linear, expected gradient for g = 1): ties go to the lowest indices for the valley
# and the highest for the peak; overlapping sets receive both contributions.
CONTRAST_TIES = [
    ([1.0, 1, 1, 1], 1, 1, [-1, 0, 0, 1]),
    ([2.0, 1, 1, 2], 1, 1, [0, -1, 0, 1]),
    ([3.0, 1, 2, 5, 4], 2, 1, [0, -0.5, -0.5, 0.5, 0.5]),
    ([1.0, 2, 3], 2, 1, [-0.5, 0, 0.5]),  # 2q > w: the middle bin is in both sets
    ([1.0, 2, 3], 3, 1, [0, 0, 0]),  # q = w: the two scatters cancel
]


@pytest.mark.parametrize("row, q, linear, expected", CONTRAST_TIES)
def test_contrast_adjoint_ties_and_overlaps(row, q, linear, expected):
    x = np.asarray(row)[None, None, :]
    w = x.shape[-1]
    grad = ffi("wispen_contrast_plane_adjoint", (1, w, 1), F64, np.ones((1, 1, 1)), declared(x),
               np.array([0, w], np.int32), np.array([q], np.int32), maxpad=I64(0),
               amin=F64(1e-10), linear=I64(linear))
    np.testing.assert_allclose(grad.ravel(), expected, atol=1e-15)


@pytest.mark.parametrize("linear", [1, 0])
def test_contrast_adjoint_is_the_gradient(linear):
    # Distinct values well above amin: no ties at the selection boundaries.
    P = RNG.permutation(np.arange(1, 2 * 4 * 30 + 1)).reshape(2, 4, 30) * 0.1
    edges, counts = np.array([0, 6, 30], np.int32), np.array([2, 10], np.int32)
    attrs = dict(maxpad=I64(0), amin=F64(1e-10), linear=I64(linear))
    f = with_adjoint(
        lambda x, shape: call("wispen_contrast_plane", shape, x.dtype, **attrs)(x, edges, counts),
        lambda g, x: call("wispen_contrast_plane_adjoint", x.shape, x.dtype, **attrs)(
            g, x, edges, counts),
        lambda x: (x.shape[0], 2, x.shape[2]))
    check_grads(f, (declared(P),), order=1, modes=["rev"], eps=1e-4, atol=1e-5, rtol=1e-5)


# ---- inverse mel ----

def inverse_mel_function(W, clamp):
    return with_adjoint(
        lambda x, shape: call("wispen_inverse_mel", shape, x.dtype, clamp=I64(clamp))(x, W),
        lambda g, x: call("wispen_inverse_mel_adjoint", x.shape, x.dtype, clamp=I64(clamp))(
            g, x, W),
        lambda x: (x.shape[0], W.shape[0], x.shape[2]))


@pytest.mark.parametrize("B, n_mels, n_out, T", [(2, 128, 1025, 37), (5, 7, 6, 1), (1, 3, 4, 16),
                                                 (3, 0, 5, 4), (0, 4, 5, 3), (2, 4, 0, 3)])
@pytest.mark.parametrize("clamp", [0, 1])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_inverse_mel_matches_matmul(B, n_mels, n_out, T, clamp, dtype):
    x = RNG.standard_normal((B, n_mels, T)).astype(dtype)
    W = RNG.standard_normal((n_out, n_mels)).astype(dtype)
    got = ffi("wispen_inverse_mel", (B, n_out, T), dtype, x, W, clamp=I64(clamp))
    want = np.einsum("rm,bmt->brt", W.astype(F64), x.astype(F64))
    if clamp:
        want = np.maximum(want, 0)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(dtype, np.sqrt(max(n_mels, 1)) * 4))
    g = RNG.standard_normal((B, n_out, T)).astype(dtype)
    dx = ffi("wispen_inverse_mel_adjoint", x.shape, dtype, g, x, W, clamp=I64(clamp))
    pre = np.einsum("rm,bmt->brt", W.astype(F64), x.astype(F64))
    z = np.where(pre < 0, 0, g) if clamp else g
    np.testing.assert_allclose(dx, np.einsum("rm,brt->bmt", W.astype(F64), z), rtol=0,
                               atol=tol(dtype, np.sqrt(max(n_out, 1)) * 4))


def test_inverse_mel_clamp_keeps_nan_and_zeroes_negatives():
    W = np.array([[1.0], [1.0], [1.0]])
    x = np.array([[[0.0, np.nan, -2.0]]])
    got = ffi("wispen_inverse_mel", (1, 3, 3), F64, x, W, clamp=I64(1))[0, 0]
    assert got[0] == 0 and np.isnan(got[1]) and got[2] == 0
    # The cotangent passes where the unclamped value is 0 and stops where it is negative.
    Wz = np.array([[1.0, -1.0]])
    xz = np.array([[[1.0, 1.0], [1.0, 2.0]]])
    dx = ffi("wispen_inverse_mel_adjoint", (1, 2, 2), F64, np.ones((1, 1, 2)), xz, Wz,
             clamp=I64(1))
    np.testing.assert_array_equal(dx[0], [[1, 0], [-1, 0]])


@pytest.mark.parametrize("clamp", [0, 1])
def test_inverse_mel_adjoint_is_the_gradient(clamp):
    x = np.abs(RNG.standard_normal((2, 5, 9))) + 0.1
    W = RNG.standard_normal((6, 5))
    W[0] = np.abs(W[0])  # some values far from the clamp on both sides
    W[1] = -np.abs(W[1])
    check_grads(inverse_mel_function(W, clamp), (x,), order=1, modes=["rev"])


# ---- RMS ----

def rms_reference(x, fl, hop, center):
    x = x.astype(np.float64)
    if center:
        x = np.pad(x, ((0, 0), (fl // 2, fl // 2)), mode="reflect")
    frames = (x.shape[1] - fl) // hop + 1
    idx = np.arange(fl)[None, :] + hop * np.arange(frames)[:, None]
    return np.sqrt((x[:, idx] ** 2).mean(-1))


def rms_frames(L, fl, hop, center):
    return (L - fl % 2) // hop + 1 if center else (L - fl) // hop + 1


# (L, fl, hop, center): odd and even frame lengths, short rows, frames shorter than a vector.
RMS_CASES = [(1000, 64, 16, 1), (1000, 64, 16, 0), (257, 33, 7, 1), (3, 4, 1, 1), (5, 5, 1, 0),
             (50, 3, 2, 1), (2048, 2048, 512, 1), (4000, 1023, 100, 0)]


@pytest.mark.parametrize("L, fl, hop, center", RMS_CASES)
@pytest.mark.parametrize("dtype", [F64, F32])
def test_rms_matches_numpy(L, fl, hop, center, dtype):
    x = RNG.standard_normal((3, L)).astype(dtype)
    F = rms_frames(L, fl, hop, center)
    got = ffi("wispen_rms", (3, F), dtype, x, frame_length=I64(fl), hop=I64(hop),
              center=I64(center))
    np.testing.assert_allclose(got, rms_reference(x, fl, hop, center), rtol=tol(dtype, 4))


def rms_function(fl, hop, center):
    attrs = dict(frame_length=I64(fl), hop=I64(hop), center=I64(center))

    @jax.custom_vjp
    def f(x):
        return call("wispen_rms", (x.shape[0], rms_frames(x.shape[1], fl, hop, center)),
                    x.dtype, **attrs)(x)

    def fwd(x):
        y = f(x)
        return y, (x, y)

    def bwd(res, g):
        x, y = res
        return (call("wispen_rms_adjoint", x.shape, x.dtype, **attrs)(x, y, g),)

    f.defvjp(fwd, bwd)
    return f


@pytest.mark.parametrize("L, fl, hop, center", [(40, 8, 3, 1), (40, 8, 3, 0), (3, 4, 1, 1),
                                                (23, 5, 2, 1)])
def test_rms_adjoint_is_the_gradient(L, fl, hop, center):
    x = RNG.standard_normal((2, L))
    check_grads(rms_function(fl, hop, center), (x,), order=1, modes=["rev"])


def test_rms_adjoint_zero_frames_and_samples_after_the_last_frame():
    x = np.zeros((1, 10))
    x[0, :4] = 1.0  # frame 1 (samples 4..7) is all zero, samples 8 and 9 are in no frame
    x[0, 9] = 5.0
    y = ffi("wispen_rms", (1, 2), F64, x, frame_length=I64(4), hop=I64(4), center=I64(0))
    dx = ffi("wispen_rms_adjoint", x.shape, F64, x, y, np.ones((1, 2)), frame_length=I64(4),
             hop=I64(4), center=I64(0))
    np.testing.assert_allclose(dx[0], [0.25] * 4 + [0] * 6)


# ---- onset strength ----

def onset_reference(P):
    d = np.maximum(np.diff(P.astype(np.float64), axis=1), 0).mean(-1)
    return np.concatenate([np.zeros((P.shape[0], 1)), d], axis=1)


@pytest.mark.parametrize("B, F, K", [(2, 50, 1025), (1, 1, 7), (3, 9, 1), (2, 4, 13)])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_onset_strength_matches_numpy(B, F, K, dtype):
    P = np.abs(RNG.standard_normal((B, F, K))).astype(dtype)
    got = ffi("wispen_onset_strength", (B, F), dtype, declared(P))
    np.testing.assert_allclose(got, onset_reference(P), rtol=tol(dtype, 4), atol=tol(dtype))


def test_onset_strength_of_a_constant_spectrogram_is_zero_with_zero_gradient():
    P = np.tile(RNG.random(9), (2, 6, 1))
    assert np.all(ffi("wispen_onset_strength", (2, 6), F64, declared(P)) == 0)
    dS = ffi("wispen_onset_strength_adjoint", declared(P).shape, F64, np.ones((2, 6)),
             declared(P))
    assert np.all(dS == 0)


def test_onset_strength_adjoint_is_the_gradient():
    # Distinct values: no zero differences.
    P = RNG.permutation(np.arange(2 * 7 * 5)).reshape(2, 7, 5) * 0.3
    f = with_adjoint(
        lambda x, shape: call("wispen_onset_strength", shape, x.dtype)(x),
        lambda g, x: call("wispen_onset_strength_adjoint", x.shape, x.dtype)(g, x),
        lambda x: (x.shape[0], x.shape[2]))
    check_grads(f, (declared(P),), order=1, modes=["rev"], eps=1e-3)


# ---- tonnetz ----

def tonnetz_basis():
    c = np.arange(12)
    return np.stack([np.sin(7 * np.pi * c / 6), np.cos(7 * np.pi * c / 6),
                     np.sin(3 * np.pi * c / 2), np.cos(3 * np.pi * c / 2),
                     0.5 * np.sin(2 * np.pi * c / 3), 0.5 * np.cos(2 * np.pi * c / 3)])


def tonnetz_call(chroma):
    """chroma [B, F, 12] -> tonnetz [B, F, 6]."""
    B, F, _ = chroma.shape
    return ffi("wispen_tonnetz", (B, 6, F), chroma.dtype, declared(chroma)).reshape(B, F, 6)


@pytest.mark.parametrize("dtype", [F64, F32])
def test_tonnetz_matches_numpy_and_its_edge_rules(dtype):
    chroma = RNG.random((2, 20, 12)).astype(dtype)
    chroma[0, 0] = 0  # zero frame
    chroma[0, 1] = -1  # non-positive sum
    chroma[1, :12] = np.eye(12)  # one-hot classes
    chroma[1, 12] = 0.7  # constant over the classes
    got = tonnetz_call(chroma)
    c = chroma.astype(F64)
    S = c.sum(-1, keepdims=True)
    want = np.where(S > 0, np.einsum("rc,bfc->bfr", tonnetz_basis(), c) / np.where(S > 0, S, 1), 0)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(dtype, 4))
    assert np.all(got[0, :2] == 0)
    np.testing.assert_allclose(got[1, :12], tonnetz_basis().T, atol=tol(dtype))
    # Scaling a frame leaves y unchanged and scales dx by the reciprocal.
    g = RNG.standard_normal((2, 20, 6)).astype(dtype)
    dx = ffi("wispen_tonnetz_adjoint", (2, 12, 20), dtype, declared(g), declared(chroma))
    dx3 = ffi("wispen_tonnetz_adjoint", (2, 12, 20), dtype, declared(g), declared(chroma * 3))
    np.testing.assert_allclose(dx3.reshape(2, 20, 12)[:, 2:], dx.reshape(2, 20, 12)[:, 2:] / 3,
                               rtol=tol(dtype, 16), atol=tol(dtype, 4))
    assert np.all(dx.reshape(2, 20, 12)[0, :2] == 0)


def test_tonnetz_adjoint_is_the_gradient():
    chroma = RNG.random((2, 4, 12)) + 0.1
    f = with_adjoint(
        lambda x, shape: call("wispen_tonnetz", shape, x.dtype)(x),
        lambda g, x: call("wispen_tonnetz_adjoint", x.shape, x.dtype)(g, x),
        lambda x: (x.shape[0], 6, x.shape[2]))
    check_grads(f, (declared(chroma),), order=1, modes=["rev"])


# ---- refusals ----

def refusals():
    x = np.ones((2, 5, 3))
    g2 = np.ones((2, 3))
    sp = spectral_attrs(0)
    spa = {k: v for k, v in sp.items() if k != "roll"}
    e, q = np.array([0, 2, 5], np.int32), np.array([1, 2], np.int32)
    ct = dict(maxpad=I64(0), amin=F64(1e-10), linear=I64(1))
    W = np.ones((4, 5))
    mel = np.ones((2, 5, 3))
    sig = np.ones((2, 10))
    rms = dict(frame_length=I64(4), hop=I64(2), center=I64(0))
    S = declared(np.ones((2, 3, 5)))
    chroma = np.ones((2, 12, 3))
    return [
        ("wispen_spectral_plane", (2, 4), F64, (x,), sp,
         "spectral: expected [B,bins,frames] -> [B,frames]"),
        ("wispen_spectral_plane", (2, 3), F32, (x,), sp,
         "spectral: expected matching float32 or float64 buffers"),
        ("wispen_spectral_plane", (2, 4), F64, (x,), dict(sp, stat=I64(4)),
         "spectral: expected [B,bins,frames] -> [B,frames]"),
        ("wispen_spectral_plane", (2, 3), F64, (x,), dict(sp, stat=I64(4)),
         "spectral: stat must be in [0,3]"),
        ("wispen_spectral_plane", (2, 3), F64, (x,), dict(sp, stat=I64(-1)),
         "spectral: stat must be in [0,3]"),
        ("wispen_spectral_plane", (2, 3), F64, (np.ones((2, 0, 3)),), sp,
         "spectral: the plane has no bins"),
        ("wispen_spectral_plane_adjoint", (2, 5, 4), F64, (g2, x), spa,
         "spectral adjoint: output must match the magnitude plane"),
        ("wispen_spectral_plane_adjoint", (2, 5, 3), F64, (g2, x), dict(spa, stat=I64(3)),
         "spectral adjoint: stat must be in [0,2]"),
        ("wispen_contrast_plane", (2, 3, 3), F64, (x, e, q), ct,
         "contrast: incompatible plane, band-table, or output shapes"),
        ("wispen_contrast_plane", (2, 2, 3), F64, (x, e.astype(np.int64), q), ct,
         "contrast: expected float32/64 planes and int32 band tables"),
        ("wispen_contrast_plane", (2, 2, 3), F64, (x, np.array([0, 2, 6], np.int32), q), ct,
         "contrast: band edges must rise within [0, bins]"),
        ("wispen_contrast_plane", (2, 2, 3), F64, (x, np.array([3, 2, 5], np.int32), q), ct,
         "contrast: band edges must rise within [0, bins]"),
        ("wispen_contrast_plane", (2, 2, 3), F64, (x, e, np.array([0, 2], np.int32)), ct,
         "contrast: band counts must be in [1, band width]"),
        ("wispen_contrast_plane", (2, 2, 3), F64, (x, e, np.array([1, 4], np.int32)), ct,
         "contrast: band counts must be in [1, band width]"),
        ("wispen_contrast_plane_adjoint", (2, 5, 2), F64, (np.ones((2, 2, 3)), x, e, q), ct,
         "contrast adjoint: output must match the magnitude plane"),
        ("wispen_inverse_mel", (2, 4), F64, (mel, W), dict(clamp=I64(0)),
         "inverse_mel_scale: expected rank-3 plane and rank-2 table"),
        ("wispen_inverse_mel", (2, 5, 3), F64, (mel, W), dict(clamp=I64(0)),
         "inverse_mel_scale: incompatible plane/table/output shapes"),
        ("wispen_inverse_mel", (2, 4, 3), F64, (mel, W.astype(F32)), dict(clamp=I64(0)),
         "inverse_mel_scale: expected matching float32 or float64 buffers"),
        ("wispen_inverse_mel_adjoint", (2, 5, 3), F64, (np.ones((2, 5, 3)), mel, W),
         dict(clamp=I64(1)), "inverse_mel_scale adjoint: incompatible cotangent shape"),
        ("wispen_rms", (2, 4), F64, (sig,), dict(rms, hop=I64(0)),
         "rms: invalid framing attributes"),
        ("wispen_rms", (2, 4), F64, (sig,), dict(rms, center=I64(-1)),
         "rms: invalid framing attributes"),
        ("wispen_rms", (2, 4), F64, (sig,), dict(rms, frame_length=I64(2**31)),
         "rms: invalid framing attributes"),
        ("wispen_rms", (3, 4), F64, (sig,), rms, "rms: expected matching [B,samples] -> [B,frames]"),
        ("wispen_rms", (2, 1), F64, (sig,), dict(rms, frame_length=I64(11)),
         "rms: input is too short for framing"),
        ("wispen_rms", (2, 1), F64, (np.ones((2, 2)),), dict(rms, center=I64(1)),
         "rms: input is too short for framing"),
        ("wispen_rms", (2, 5), F64, (sig,), rms, "rms: output frame count does not match framing"),
        ("wispen_rms_adjoint", (2, 9), F64, (sig, np.ones((2, 4)), np.ones((2, 4))), rms,
         "rms adjoint: incompatible shapes or dtypes"),
        ("wispen_rms_adjoint", (2, 10), F64, (sig, np.ones((2, 4)), np.ones((2, 4))),
         dict(rms, hop=I64(0)), "rms adjoint: invalid framing attributes"),
        ("wispen_rms_adjoint", (2, 10), F64, (sig, np.ones((2, 1)), np.ones((2, 1))),
         dict(rms, frame_length=I64(11)), "rms adjoint: input is too short for framing"),
        ("wispen_rms_adjoint", (2, 10), F64, (sig, np.ones((2, 3)), np.ones((2, 3))), rms,
         "rms adjoint: y and g must be [B,frames] of the framing"),
        ("wispen_rms_adjoint", (2, 10), F64, (sig, np.ones((1, 4)), np.ones((1, 4))), rms,
         "rms adjoint: y and g must be [B,frames] of the framing"),
        ("wispen_onset_strength", (2, 5), F64, (S,), {},
         "onset strength: expected [B,bins,frames] -> [B,frames]"),
        ("wispen_onset_strength_adjoint", (2, 3, 5), F32, (np.ones((2, 5)), S), {},
         "onset adjoint: incompatible shapes or dtypes"),
        ("wispen_tonnetz", (2, 6, 4), F64, (chroma,), {},
         "tonnetz: expected [B,12,frames] -> [B,6,frames]"),
        ("wispen_tonnetz", (2, 6, 3), F64, (np.ones((2, 11, 3)),), {},
         "tonnetz: expected [B,12,frames] -> [B,6,frames]"),
        ("wispen_tonnetz_adjoint", (2, 12, 3), F64, (np.ones((2, 6, 4)), chroma), {},
         "tonnetz adjoint: incompatible shapes or dtypes"),
    ]


@pytest.mark.parametrize("target, shape, dtype, args, attrs, message", refusals(),
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(refusals())])
def test_malformed_calls_are_refused(target, shape, dtype, args, attrs, message):
    assert ffi_error(target, shape, dtype, *args, **attrs) == message


def test_targets_without_attributes_refuse_attributes():
    assert ffi_error("wispen_tonnetz", (1, 6, 1), F64, np.ones((1, 12, 1)), extra=I64(1))


THREAD_SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
from jaxbridge_targets import ffi
I64, F64 = np.int64, np.float64
rng = np.random.default_rng(7)
P = np.abs(rng.standard_normal((4, 300, 257))).astype(np.float32)
x = P.reshape(4, 257, 300)
sig = rng.standard_normal((4, 20000))
chroma = rng.random((4, 12, 3000))
e, q = np.array([0, 10, 60, 257], np.int32), np.array([3, 12, 40], np.int32)
ct = dict(maxpad=I64(0), amin=F64(1e-10), linear=I64(0))
r = {{}}
for stat in range(4):
    r[f"s{{stat}}"] = ffi("wispen_spectral_plane", (4, 300), np.float32, x, stat=I64(stat),
                         fstep=F64(21.5), p=F64(1.5), amin=F64(1e-10), roll=F64(0.85))
for stat in range(3):
    r[f"a{{stat}}"] = ffi("wispen_spectral_plane_adjoint", x.shape, np.float32,
                         np.ones((4, 300), np.float32), x, stat=I64(stat), fstep=F64(21.5),
                         p=F64(1.5), amin=F64(1e-10))
r["c"] = ffi("wispen_contrast_plane", (4, 3, 300), np.float32, x, e, q, **ct)
r["ca"] = ffi("wispen_contrast_plane_adjoint", x.shape, np.float32,
              np.ones((4, 3, 300), np.float32), x, e, q, **ct)
W = rng.standard_normal((257, 30))
m = rng.standard_normal((4, 30, 300))
r["m"] = ffi("wispen_inverse_mel", (4, 257, 300), F64, m, W, clamp=I64(1))
r["ma"] = ffi("wispen_inverse_mel_adjoint", m.shape, F64, np.ones((4, 257, 300)), m, W,
              clamp=I64(1))
ra = dict(frame_length=I64(2048), hop=I64(512), center=I64(1))
y = ffi("wispen_rms", (4, 40), F64, sig, **ra)
r["r"] = y
r["ra"] = ffi("wispen_rms_adjoint", sig.shape, F64, sig, y, np.ones((4, 40)), **ra)
r["o"] = ffi("wispen_onset_strength", (4, 300), np.float32, x)
r["oa"] = ffi("wispen_onset_strength_adjoint", x.shape, np.float32, np.ones((4, 300), np.float32), x)
r["t"] = ffi("wispen_tonnetz", (4, 6, 3000), F64, chroma)
r["ta"] = ffi("wispen_tonnetz_adjoint", chroma.shape, F64, np.ones((4, 6, 3000)), chroma)
np.savez({out!r}, **r)
"""


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    results = {}
    for threads in ("1", "8"):
        out = tmp_path / f"t{threads}.npz"
        script = THREAD_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), out=str(out))
        env = dict(os.environ, WISPEN_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
        results[threads] = np.load(out)
    for key in results["1"].files:
        np.testing.assert_array_equal(results["1"][key], results["8"][key], err_msg=key)


# ---- librosa as the outside reference ----

LIBROSA_SR, LIBROSA_NFFT = 22050, 512


def librosa_plane(dtype, B=2, F=9):
    """Our [B, frames, bins] data and librosa's [B, bins, frames] view of the same spectra."""
    P = (np.abs(RNG.standard_normal((B, F, LIBROSA_NFFT // 2 + 1))) + 0.01).astype(dtype)
    return P, np.ascontiguousarray(P.transpose(0, 2, 1))


@pytest.mark.optional_package("librosa")
@pytest.mark.parametrize("dtype", [F64, F32])
def test_spectral_statistics_match_librosa(dtype):
    import librosa.feature as lf
    P, S = librosa_plane(dtype)
    B, F, K = P.shape
    fstep = LIBROSA_SR / LIBROSA_NFFT
    kw = dict(S=S, sr=LIBROSA_SR, n_fft=LIBROSA_NFFT)
    cases = [(0, {}, lf.spectral_centroid(**kw)),
             (1, dict(p=2.0), lf.spectral_bandwidth(**kw, p=2)),
             (1, dict(p=3.0), lf.spectral_bandwidth(**kw, p=3)),
             (3, dict(roll=0.85), lf.spectral_rolloff(**kw, roll_percent=0.85)),
             (3, dict(roll=0.3), lf.spectral_rolloff(**kw, roll_percent=0.3)),
             (2, dict(amin=1e-6), lf.spectral_flatness(S=S, power=2.0, amin=1e-6))]
    for stat, attrs, want in cases:
        got = ffi("wispen_spectral_plane", (B, F), dtype, declared(P),
                  **spectral_attrs(stat, fstep=fstep, **attrs))
        want = want[:, 0, :].astype(F64)
        if stat == 3:
            # A running sum within rounding of the threshold may stop one bin apart.
            assert np.all(np.abs(got - want) <= fstep * 1.001), (attrs, got - want)
            assert np.mean(got == want) > 0.9
        else:
            np.testing.assert_allclose(got, want, rtol=tol(dtype, np.sqrt(K)), err_msg=str(attrs))


def librosa_contrast_bands(fmin, n_bands):
    """Per octave band of librosa's layout: the contiguous bins it ranks and its count q."""
    freq = np.arange(LIBROSA_NFFT // 2 + 1) * LIBROSA_SR / LIBROSA_NFFT
    octa = np.zeros(n_bands + 2)
    octa[1:] = fmin * 2.0 ** np.arange(n_bands + 1)
    bands = []
    for k in range(n_bands + 1):
        mask = (freq >= octa[k]) & (freq <= octa[k + 1])
        idx = np.flatnonzero(mask)
        lo, hi = idx[0] - (1 if k > 0 else 0), idx[-1] + 1
        if k == n_bands:
            hi = len(freq)
        count = hi - lo
        if k < n_bands:
            hi -= 1
        bands.append((lo, hi, int(max(np.rint(0.02 * count), 1))))
    return bands


@pytest.mark.optional_package("librosa")
@pytest.mark.parametrize("linear", [1, 0])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_contrast_matches_librosa_band_by_band(linear, dtype):
    import librosa.feature as lf
    P, S = librosa_plane(dtype)
    B, F, _ = P.shape
    want = lf.spectral_contrast(S=S, sr=LIBROSA_SR, n_fft=LIBROSA_NFFT, fmin=200.0, n_bands=6,
                                linear=bool(linear))
    # The values stay well inside the 80 dB librosa clips each side to.
    for j, (lo, hi, q) in enumerate(librosa_contrast_bands(200.0, 6)):
        got = contrast_call(P, [lo, hi], [q], amin=1e-10, linear=linear)[..., 0]
        np.testing.assert_allclose(got, want[:, j, :], rtol=tol(dtype, 16), atol=tol(dtype, 16),
                                   err_msg=f"band {j}")


@pytest.mark.optional_package("librosa")
@pytest.mark.parametrize("fl, hop", [(2048, 512), (1023, 256), (64, 64)])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_rms_matches_librosa(fl, hop, dtype):
    import librosa.feature as lf
    x = RNG.standard_normal((2, 9000)).astype(dtype)
    want = lf.rms(y=x, frame_length=fl, hop_length=hop, center=True, pad_mode="reflect",
                  dtype=dtype)[:, 0]
    got = ffi("wispen_rms", (2, want.shape[-1]), dtype, x, frame_length=I64(fl), hop=I64(hop),
              center=I64(1))
    np.testing.assert_allclose(got, want, rtol=tol(dtype, 4))


@pytest.mark.optional_package("librosa")
@pytest.mark.parametrize("dtype", [F64, F32])
def test_onset_strength_and_tonnetz_match_librosa(dtype):
    import librosa
    P, S = librosa_plane(dtype)
    B, F, _ = P.shape
    want = librosa.onset.onset_strength(S=S, lag=1, max_size=1, detrend=False, center=False,
                                        aggregate=np.mean)
    got = ffi("wispen_onset_strength", (B, F), dtype, declared(P))
    np.testing.assert_allclose(got, want, rtol=tol(dtype, 4), atol=tol(dtype))
    chroma = RNG.random((B, F, 12)).astype(dtype)
    want = librosa.feature.tonnetz(chroma=np.ascontiguousarray(chroma.transpose(0, 2, 1)))
    got = tonnetz_call(chroma).transpose(0, 2, 1)
    # librosa's basis comes from cosines of multiples of pi, ours is exact: a few ulp apart.
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(dtype, 4))


@pytest.mark.optional_package("librosa")
def test_inverse_mel_is_a_fair_answer_next_to_librosa():
    # librosa solves a non-negative least-squares problem; our clamped pseudo-inverse product
    # is one matrix product. Both must rebuild a spectrum that maps back to the same mel bands.
    import librosa
    mel_basis = librosa.filters.mel(sr=LIBROSA_SR, n_fft=LIBROSA_NFFT, n_mels=40, dtype=F64)
    S = np.abs(RNG.standard_normal((1, LIBROSA_NFFT // 2 + 1, 6))) ** 2
    M = np.einsum("mk,bkt->bmt", mel_basis, S)
    W = np.linalg.pinv(mel_basis)
    ours = ffi("wispen_inverse_mel", S.shape, F64, M, W, clamp=I64(1))
    theirs = librosa.feature.inverse.mel_to_stft(M[0], sr=LIBROSA_SR, n_fft=LIBROSA_NFFT, power=1)
    err_ours = np.linalg.norm(np.einsum("mk,bkt->bmt", mel_basis, ours) - M) / np.linalg.norm(M)
    err_theirs = np.linalg.norm(mel_basis @ theirs - M[0]) / np.linalg.norm(M)
    assert err_ours < 0.2 and err_theirs < 0.2, (err_ours, err_theirs)
