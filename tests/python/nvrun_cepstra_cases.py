"""Run by test_nvrun_cepstra.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's inverse mel scale: staged and resident projections with and without the clamp, and the
resident gradient ((g masked by M·Pᵀ >= 0)·P), against numpy (the projection, numpy's least
squares for a pseudo-inverse of a mel bank) and _jaxbridge's wispen_inverse_mel and its adjoint;
the launch shapes, the per-key P tables, and the refused calls."""
import os
import pathlib

import numpy as np
import pytest

from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_cepstra.py"

SEED = 3104
print("seed", SEED)
TOL = {np.float64: 1e-11, np.float32: 2e-5}
PREC = {np.float64: 2, np.float32: 1}


def mel_bank(n_mels, n_bins):
    """Triangular bands over the bins (overlapping, every bin in at most two bands)."""
    edges = np.linspace(0, n_bins - 1, n_mels + 2)
    bins = np.arange(n_bins)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0, np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)))


def close(got, want, dtype):
    scale = max(np.abs(want).max(), 1.0) if want.size else 1.0
    err = np.abs(got.astype(np.float64) - want).max() if want.size else 0.0
    assert err <= TOL[dtype] * scale, (err, scale)


def cpu_target(name, out_shape, dtype, *args, clamp):
    """_jaxbridge's inverse mel on planes (batch 1, bands, frames)."""
    import jaxbridge_targets
    planes = [np.ascontiguousarray(a.T[None]).astype(dtype) for a in args[:-1]]
    out = jaxbridge_targets.ffi(name, (1, out_shape[1], out_shape[0]), dtype, *planes,
                                args[-1].astype(dtype), clamp=np.int64(clamp))
    return out[0].T


# (rows, n_in, n_out): a partial last block, exactly one block, many blocks; P from numpy's
# least squares against a mel bank (so M·Pᵀ has negative entries to clamp).
SHAPES = [(5, 128, 1025), (8, 16, 32), (37, 24, 65)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rows,n_in,n_out", SHAPES)
def test_staged_projection_matches_numpy_and_the_cpu_target(rows, n_in, n_out, dtype):
    rng = np.random.default_rng(SEED + rows)
    fb = mel_bank(n_in, n_out)
    P = np.linalg.lstsq(fb, np.eye(n_in), rcond=None)[0]  # (n_out, n_in): the pseudo-inverse
    M = np.abs(rng.standard_normal((rows, n_in))).astype(dtype)
    Pq = P.astype(dtype).astype(np.float64)  # the float table rounds every entry to float
    for clamp in (False, True):
        got = _nvrun.inverse_mel_scale_staged(M, P, f"stg_{rows}_{n_in}_{n_out}", clamp)
        assert got.shape == (rows, n_out) and got.dtype == dtype and got.flags.c_contiguous
        want = M.astype(np.float64) @ Pq.T
        assert (want < 0).any()
        if clamp:
            want = np.maximum(want, 0)
            assert (got[want == 0] == 0).all()  # every negative value became exactly 0
        close(got, want, dtype)
        if rows == 37:
            close(got, cpu_target("wispen_inverse_mel", (rows, n_out), dtype, M, P, clamp=clamp),
                  dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_resident_forward_and_gradient_match_numpy_and_the_cpu_adjoint(dtype):
    lib = standin()
    rng = np.random.default_rng(SEED)
    rows, n_in, n_out = 37, 24, 65
    P = rng.standard_normal((n_out, n_in))
    M = rng.standard_normal((rows, n_in)).astype(dtype)
    g = rng.standard_normal((rows, n_out)).astype(dtype)
    Pq = P.astype(dtype).astype(np.float64)
    fwd = M.astype(np.float64) @ Pq.T
    key = f"res_{np.dtype(dtype).itemsize}"
    blocks = Blocks(lib)
    try:
        pm, pg = blocks.put(M), blocks.put(g)
        pout = blocks.empty(rows * n_out * M.itemsize)
        pgm = blocks.empty(rows * n_in * M.itemsize)
        for clamp in (False, True):
            _nvrun.inverse_mel_scale_resident(pm, pout, rows, P, key, clamp, PREC[dtype])
            close(blocks.get(pout, (rows, n_out), dtype), np.maximum(fwd, 0) if clamp else fwd,
                  dtype)
            lib.cuda_standin_clear_log()
            _nvrun.inverse_mel_scale_adjoint_resident(pm, pg, pgm, rows, P, key, clamp,
                                                      PREC[dtype])
            got = blocks.get(pgm, (rows, n_in), dtype)
            mask = fwd >= 0 if clamp else np.ones_like(fwd, bool)
            close(got, (g.astype(np.float64) * mask) @ Pq, dtype)
            cpu = cpu_target("wispen_inverse_mel_adjoint", (rows, n_in), dtype, g, M, P,
                             clamp=clamp)
            close(got, cpu, dtype)
            # The gradient is one launch, two with the clamp's mask; each covers its elements
            # with 256-thread blocks.
            want = ([("wispen_pmatmul", -(-rows * n_out // 256), 1, 256, 0)] if clamp else [])
            want.append(("wispen_pmatmul", -(-rows * n_in // 256), 1, 256, 0))
            assert launches(lib) == want
    finally:
        blocks.free()


def test_a_key_names_one_matrix_and_another_shape_under_it_is_refused():
    rng = np.random.default_rng(SEED + 1)
    M = np.abs(rng.standard_normal((4, 8)))
    P1, P2 = rng.standard_normal((16, 8)), rng.standard_normal((16, 8))
    first = _nvrun.inverse_mel_scale_staged(M, P1, "same_key", False)
    # Same key, same shape, other values: the first matrix's table serves (documented reuse).
    np.testing.assert_array_equal(_nvrun.inverse_mel_scale_staged(M, P2, "same_key", False), first)
    close(_nvrun.inverse_mel_scale_staged(M, P2, "other_key", False), M @ P2.T, np.float64)
    # The float table of the key is its own: made from P2 at its first request.
    close(_nvrun.inverse_mel_scale_staged(M.astype(np.float32), P2, "same_key", False),
          M @ P2.astype(np.float32).astype(np.float64).T, np.float32)
    # Another shape under a known key would read past the stored table: refused.
    with pytest.raises(ValueError, match=r"inverse_mel_scale: P shape \(32, 8\) differs from the "
                                         r"\(16, 8\) matrix stored under key 'same_key'"):
        _nvrun.inverse_mel_scale_staged(M, rng.standard_normal((32, 8)), "same_key", False)
    # A nested list converts like an array; an empty batch gives an empty result.
    close(_nvrun.inverse_mel_scale_staged(M.tolist(), P1.tolist(), "list_key", True),
          np.maximum(M @ P1.T, 0), np.float64)
    assert _nvrun.inverse_mel_scale_staged(np.zeros((0, 8)), P1, "same_key", False).shape == (0, 16)


@pytest.mark.parametrize("call,error,text", [
    (lambda: _nvrun.inverse_mel_scale_staged(np.zeros(8), np.zeros((4, 8)), "k1", False),
     ValueError, "expected a 2-D (rows, n_in) array"),
    (lambda: _nvrun.inverse_mel_scale_staged(np.zeros((2, 8)), np.zeros((4, 7)), "k1", False),
     ValueError, "inverse_mel_scale: P columns must match M's n_in"),
    (lambda: _nvrun.inverse_mel_scale_staged(np.zeros((2, 8)), np.zeros(8), "k1", False),
     IndexError, "invalid axis"),
    (lambda: _nvrun.inverse_mel_scale_staged(np.zeros((2, 8), np.float16), np.zeros((4, 8)),
                                             "k1", False),
     TypeError, "float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.inverse_mel_scale_resident(0, 0, 4, np.zeros(8), "k1", False, 2),
     IndexError, "invalid axis"),
    (lambda: _nvrun.inverse_mel_scale_adjoint_resident(0, 0, 0, 4, np.zeros(8), "k1", True, 0),
     ValueError, "inverse_mel_scale: half gradients compute in f32 - upcast"),
    (lambda: _nvrun.inverse_mel_scale_resident(0, 0, -1, np.zeros((4, 8)), "k2", False, 2),
     ValueError, "inverse_mel_scale: rows must be non-negative"),
    (lambda: _nvrun.inverse_mel_scale_resident(0, 0, 1, np.zeros((0, 8)), "k3", False, 2),
     ValueError, "inverse_mel_scale: P must have at least one row and column"),
    (lambda: _nvrun.inverse_mel_scale_resident(0, 0, 2**40, np.zeros((1024, 8)), "k4", False, 1),
     ValueError, "wispen_pmatmul: rows * n_out exceeds the grid.x limit"),
])
def test_refused_calls(call, error, text):
    lib = standin()
    lib.cuda_standin_clear_log()
    with pytest.raises(error, match=None) as info:
        call()
    assert str(info.value).startswith(text), str(info.value)
    assert launches(lib) == []
