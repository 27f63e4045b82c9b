"""Run by test_nvrun_cepstra.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's inverse mel scale: staged and resident projections with and without the clamp, and the
resident gradient ((g masked by M·Pᵀ >= 0)·P), against numpy (the projection, numpy's least
squares for a pseudo-inverse of a mel bank) and _jaxbridge's wispen_inverse_mel and its adjoint;
the launch shapes, the per-key P tables, and the refused calls. Cepstra (two-stage: the dB mel,
the peak, the DCT) against scipy's orthonormal DCT-II of the per-signal-clamped dB mel with the
lifter, _jaxbridge's wispen_cepstra and librosa's MFCC of our dB mel, staged and resident, on
both routes: the fused one (one launch, small power-of-two problems without a clamp) and the
two-stage one, which give the same numbers."""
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


@pytest.mark.parametrize("rows,n_in,n_out,dtype", [s + (np.float64,) for s in SHAPES] +
                         [SHAPES[0] + (np.float32,)])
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
        if rows == 37 or dtype == np.float32:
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


# ---- cepstra ----

EPS = 1e-6


def periodic_hann(n):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)


def db_mel_reference(y, fb, n_fft, hop, center, window=None):
    """(B, n_mels, frames): numpy's 10·log10(fb @ |rfft(windowed frame)|² + eps)."""
    y = y.astype(np.float64)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = (y.shape[1] - n_fft) // hop + 1
    index = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    win = periodic_hann(n_fft) if window is None else window
    spec = np.abs(np.fft.rfft(y[:, index] * win, axis=-1)) ** 2
    return 10 * np.log10(np.einsum("mk,bfk->bmf", fb, spec) + EPS)


def cepstra_reference(y, fb, n_fft, hop, center, n_out, lifter, top_db, window=None):
    """(B, n_out, frames): scipy's orthonormal DCT-II of the per-signal-clamped dB mel, liftered."""
    import scipy.fft
    db = db_mel_reference(y, fb, n_fft, hop, center, window)
    if top_db is not None and top_db >= 0:
        db = np.maximum(db, db.max(axis=(1, 2), keepdims=True) - top_db)
    n_mels = db.shape[1]
    # scipy's basis for the first n_mels rows; rows past it continue the cosines (n_out > n_mels).
    basis = scipy.fft.dct(np.eye(n_mels), type=2, norm="ortho", axis=0)
    extra = np.arange(n_mels, max(n_out, n_mels))[:, None]
    basis = np.vstack([basis, np.sqrt(2 / n_mels) *
                       np.cos(np.pi * extra * (2 * np.arange(n_mels) + 1) / (2 * n_mels))])
    c = np.einsum("km,bmf->bkf", basis[:n_out], db)
    if lifter > 0:
        k = np.arange(n_out)
        c *= (1 + (lifter / 2) * np.sin(np.pi * (k + 1) / lifter))[None, :, None]
    return c


# (n_fft, hop, center, batch, length, dtype, n_mels, n_out): a power of two in double, a mixed
# n_fft (400) in float, n_out above n_mels; top_db absent (-1 and NaN), 0 and positive; lifter 0
# and 22.
CEP_CASES = [
    (256, 64, True, 2, 1500, np.float64, 20, 13),
    (400, 160, False, 3, 2000, np.float32, 12, 16),
]


@pytest.mark.parametrize("n_fft,hop,center,batch,length,dtype,n_mels,n_out", CEP_CASES)
def test_staged_cepstra_match_scipy_dct_of_the_clamped_db_mel(n_fft, hop, center, batch, length,
                                                              dtype, n_mels, n_out):
    rng = np.random.default_rng(SEED + n_fft)
    y = rng.standard_normal((batch, length)).astype(dtype)
    y[0, : length // 2] *= 1e-3  # quiet half: the clamp bites on signal 0
    fb = mel_bank(n_mels, n_fft // 2 + 1)
    frames = (length + (n_fft if center else 0) - n_fft) // hop + 1
    lib = standin()
    for top_db, lifter in [(-1.0, 0.0), (float("nan"), 22.0), (0.0, 0.0), (40.0, 22.0)]:
        lib.cuda_standin_clear_log()
        got = _nvrun.cepstra_staged(y, "hann", fb, n_fft, hop, center, n_out, lifter, top_db,
                                    EPS)
        # Without a clamp a power-of-two n_fft is one fused launch; a clamp or n_fft 400 takes the
        # two stages, the peak kernel only with the clamp.
        names = [k[0] for k in launches(lib)]
        clamp = top_db >= 0
        if n_fft & (n_fft - 1) == 0 and not clamp:
            assert names == ["wispen_mel"], names
        else:
            assert names[-1] == "wispen_cepstra" and ("wispen_cepmax" in names) == clamp, names
        assert got.shape == (batch, n_out, frames) and got.dtype == dtype
        e = np.dtype(dtype).itemsize
        assert got.strides == (n_out * frames * e, e, n_out * e)  # frame-major memory
        want = cepstra_reference(y, fb, n_fft, hop, center, n_out, lifter, top_db)
        # dB values are ~1e2 while float32 rounds the spectrum: scale by the largest coefficient.
        close(got, want, dtype)
        if top_db == 0.0:  # every frame is the DCT of a constant: only coefficient 0 remains
            assert np.abs(got[:, 1:]).max() <= TOL[dtype] * np.abs(got).max() * 10


def test_cepstra_match_the_cpu_target_and_librosa_and_resident_equals_staged():
    lib = standin()
    librosa = pytest.importorskip("librosa")
    import _jaxbridge
    import jaxbridge_targets
    rng = np.random.default_rng(SEED + 7)
    n_fft, hop, n_out, lifter, top_db = 256, 64, 13, 22.0, 40.0
    y = rng.standard_normal((2, 1500))
    fb = mel_bank(20, n_fft // 2 + 1)
    got = _nvrun.cepstra_staged(y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db, EPS)
    unclamped = _nvrun.cepstra_staged(y, "hann", fb, n_fft, hop, True, n_out, lifter, -1.0, EPS)
    frames = got.shape[2]
    _jaxbridge.mel_register("mel_gpu_cep", fb)
    _jaxbridge.cepstra_register("gpu_cep", "mel_gpu_cep", n_out, lifter)
    cpu = jaxbridge_targets.ffi(
        "wispen_cepstra", (2, n_out, frames), np.float64, y, periodic_hann(n_fft),
        plan_key="gpu_cep", n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(1),
        win_kind=np.int64(0), top_db=np.float64(top_db), eps=np.float64(EPS))
    close(got, cpu.reshape(2, frames, n_out).transpose(0, 2, 1), np.float64)
    # librosa's MFCC of our own clamped dB mel (its DCT and lifter, not its dB conversion).
    db = 10 * np.log10(_nvrun.mel_staged(y, "hann", fb, n_fft, hop, True, 2.0, "power") + EPS)
    db = np.maximum(db, db.max(axis=(1, 2), keepdims=True) - top_db)
    for b in range(2):
        close(got[b], librosa.feature.mfcc(S=db[b], n_mfcc=n_out, lifter=lifter), np.float64)
    # The resident form writes the same frame-major coefficients; prec 0 runs in float32.
    blocks = Blocks(lib)
    try:
        for prec, dtype in [(2, np.float64), (0, np.float32)]:
            px = blocks.put(y.astype(dtype))
            pout = blocks.empty(2 * frames * n_out * np.dtype(dtype).itemsize)
            lib.cuda_standin_clear_log()
            _nvrun.cepstra_resident(px, pout, 2, 1500, fb, n_fft, hop, True, n_out, lifter,
                                    top_db, EPS, "hann", prec)
            res = blocks.get(pout, (2, frames, n_out), dtype).transpose(0, 2, 1)
            close(res, got, dtype)
            # After the mel launches: the peak (one block per signal, 256 values of shared
            # scratch) and the DCT (one thread per coefficient), in that order.
            e = np.dtype(dtype).itemsize
            assert launches(lib)[-2:] == [
                ("wispen_cepmax", 2, 1, 256, 256 * e),
                ("wispen_cepstra", -(-2 * frames * n_out // 256), 1, 256, 0)]
            # Without a clamp the call is one launch of the fused kernel, one block row per
            # signal, and gives the staged call's coefficients.
            lib.cuda_standin_clear_log()
            _nvrun.cepstra_resident(px, pout, 2, 1500, fb, n_fft, hop, True, n_out, lifter,
                                    -1.0, EPS, "hann", prec)
            (name, _, rows, _, _), = launches(lib)
            assert (name, rows) == ("wispen_mel", 2)
            res = blocks.get(pout, (2, frames, n_out), dtype).transpose(0, 2, 1)
            close(res, unclamped, dtype)
    finally:
        blocks.free()


@pytest.mark.parametrize("call,error,text", [
    (lambda: _nvrun.cepstra_staged(np.zeros(900), "hann", np.zeros((4, 129)), 256, 64, True, 13,
                                   0.0, -1.0), ValueError, "expected a 2-D (batch, samples) array"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 900)), "hann", np.zeros((4, 128)), 256, 64, True,
                                   13, 0.0, -1.0), ValueError, "mel: filterbank bins != n_fft/2+1"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 900)), "hann", np.zeros((4, 128)), 256, 64, True,
                                   13, 0.0, 80.0), ValueError, "mel: filterbank bins != n_fft/2+1"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 100)), "hann", np.zeros((4, 129)), 256, 64, True,
                                   13, 0.0, -1.0),
     ValueError, "mel: signal length must exceed pad for reflect padding"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 900)), "hann", np.zeros(129), 256, 64, True, 13,
                                   0.0, -1.0), IndexError, "invalid axis"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 900)), "hann", np.zeros((4, 129)), 256, 64, True,
                                   0, 0.0, -1.0), ValueError, "cepstra: n_out must be at least 1"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 900)), "hann", np.zeros((4, 129)), 256, 64, True,
                                   13, 0.0, -1.0, float("nan")),
     ValueError, "cepstra: eps must be finite"),
    (lambda: _nvrun.cepstra_staged(np.zeros((1, 900), np.float16), "hann", np.zeros((4, 129)),
                                   256, 64, True, 13, 0.0, -1.0),
     TypeError, "float16 input is not supported here; cast to float32"),
    (lambda: _nvrun.cepstra_resident(0, 0, -1, 900, np.zeros((4, 129)), 256, 64, True, 13, 0.0,
                                     -1.0, EPS, "hann", 2),
     ValueError, "cepstra: batch must be non-negative"),
])
def test_refused_cepstra_calls(call, error, text):
    lib = standin()
    lib.cuda_standin_clear_log()
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text), str(info.value)
    assert launches(lib) == []


MULTIPROCESSORS = 16  # driver attribute: the stand-in reports 40
SM_COUNT = 40


def blackman(n):
    k = 2 * np.pi * np.arange(n) / n
    return 0.42 - 0.5 * np.cos(k) + 0.08 * np.cos(2 * k)


# (dtype, n_fft, hop, center, window, batch, length): the float cores the fused route plans
# (warp at 512 with the kernel's own Hann, elements-per-thread-16 at 2048 with a window table);
# the double Cooley-Tukey core with staged twiddles runs in the staged test above.
FUSED_CASES = [
    (np.float32, 512, 128, True, "hann", 3, 1400),
    (np.float32, 2048, 256, False, "table", 4, 3800),
]


@pytest.mark.parametrize("dtype,n_fft,hop,center,window,batch,length", FUSED_CASES)
def test_fused_route_equals_the_two_stage_route_and_the_references(dtype, n_fft, hop, center,
                                                                   window, batch, length):
    import jaxbridge_targets
    librosa = pytest.importorskip("librosa")
    lib = standin()
    rng = np.random.default_rng(SEED + n_fft)
    y = rng.standard_normal((batch, length)).astype(dtype)
    n_mels, n_out, lifter = 12, 16, 22.0  # n_out above n_mels: further cosine rows
    fb = mel_bank(n_mels, n_fft // 2 + 1)
    win = periodic_hann(n_fft) if window == "hann" else blackman(n_fft)
    arg = "hann" if window == "hann" else win
    lib.cuda_standin_clear_log()
    fused = _nvrun.cepstra_staged(y, arg, fb, n_fft, hop, center, n_out, lifter, -1.0, EPS)
    assert [k[0] for k in launches(lib)] == ["wispen_mel"]
    # One multiprocessor serves 24 frames: this batch then takes the two stages.
    lib.cuda_standin_set_attribute(0, MULTIPROCESSORS, 1)
    try:
        lib.cuda_standin_clear_log()
        staged = _nvrun.cepstra_staged(y, arg, fb, n_fft, hop, center, n_out, lifter, -1.0, EPS)
        names = [k[0] for k in launches(lib)]
    finally:
        lib.cuda_standin_set_attribute(0, MULTIPROCESSORS, SM_COUNT)
    assert batch * fused.shape[2] > 24 and names[-1] == "wispen_cepstra", names
    close(fused, staged.astype(np.float64), dtype)
    close(fused, cepstra_reference(y, fb, n_fft, hop, center, n_out, lifter, -1.0, win), dtype)
    # librosa's DCT and lifter of numpy's dB mel, and _jaxbridge's whole chain on the CPU: both
    # give at most n_mels rows.
    db = db_mel_reference(y, fb, n_fft, hop, center, win)
    for b in range(batch):
        close(fused[b, :n_mels], librosa.feature.mfcc(S=db[b], n_mfcc=n_mels, lifter=lifter),
              dtype)
    import _jaxbridge
    _jaxbridge.mel_register(f"mel_gpu_cepf_{n_fft}", fb)
    _jaxbridge.cepstra_register(f"gpu_cepf_{n_fft}", f"mel_gpu_cepf_{n_fft}", n_mels, lifter)
    frames = fused.shape[2]
    cpu = jaxbridge_targets.ffi(
        "wispen_cepstra", (batch, n_mels, frames), dtype, y, win.astype(dtype),
        plan_key=f"gpu_cepf_{n_fft}", n_fft=np.int64(n_fft), hop=np.int64(hop),
        center=np.int64(center), win_kind=np.int64(0), top_db=np.float64(-1.0),
        eps=np.float64(EPS))
    close(fused[:, :n_mels],
          cpu.reshape(batch, frames, n_mels).transpose(0, 2, 1).astype(np.float64), dtype)


OPT_IN_SHARED = 97  # driver attribute: opt-in shared memory per block


def test_two_stage_cepstra_over_more_than_65535_frame_rows_on_the_framed_mel_route():
    """64 bytes of shared memory: no fused block fits, so the dB mel runs on the framed route,
    whose per-row kernels take their 66001 frame rows in chunks of at most 65535 grid rows; the
    peak and the DCT then cover every row. 16-point frames keep it small (4 MB of frames)."""
    lib = standin()
    rng = np.random.default_rng(SEED + 16)
    n_fft, hop, n_mels, n_out, length = 16, 1, 3, 3, 66000
    y = rng.standard_normal((1, length)).astype(np.float32)
    y[0, : length // 2] *= 1e-3  # the clamp bites in the first half
    fb = mel_bank(n_mels, n_fft // 2 + 1)
    before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 64)
    _nvrun.shape_hint_clear()
    try:
        lib.cuda_standin_clear_log()
        got = _nvrun.cepstra_staged(y, "hann", fb, n_fft, hop, True, n_out, 0.0, 40.0, EPS)
        record = launches(lib)
    finally:
        lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, before)
        _nvrun.shape_hint_clear()
    rows = length + 1
    names = [r[0] for r in record]
    assert names[0] == "wispen_frames" and names[-2:] == ["wispen_cepmax", "wispen_cepstra"], names
    for kernel in ("wispen_rsplit", "wispen_melred"):
        assert [r[2] for r in record if r[0] == kernel] == [65535, rows - 65535], record
    assert got.shape == (1, n_out, rows)
    close(got, cepstra_reference(y, fb, n_fft, hop, True, n_out, 0.0, 40.0), np.float32)
