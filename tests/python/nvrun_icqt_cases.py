"""Run by test_nvrun_icqt.py in a process of its own (the stand-in NVRTC, whose images the
stand-in driver runs on the CPU).

The direct inverse (icqt_direct_staged, icqt_direct_resident) against a numpy model of the
dual-frame synthesis and overlap-add and against _jaxbridge's wispen_icqt_direct on the same
octave tuples; the mended dual-table faults (a second content under one key is uploaded, not
read stale; a table of another shape under one key is refused). Few frame lengths, so few
kernel texts."""
import ctypes
import itertools
import os
import pathlib

import numpy as np
import pytest

import _jaxbridge
import cqt_model
from jaxbridge_targets import ffi
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_icqt.py"

SEED = 3535
RNG = np.random.default_rng(SEED)
TOL = {np.float64: 1e-11, np.float32: 2e-5}
CPLX = {np.float64: np.complex128, np.float32: np.complex64}
_keys = itertools.count()


def new_key(tag):
    return f"nv-icqt-{tag}-{next(_keys)}"


def _close(got, ref, tol):
    scale = max(np.max(np.abs(ref)), 1e-300)
    err = np.max(np.abs(np.asarray(got, np.float64) - ref))
    assert err <= tol * scale, (err, scale)


def model_icqt_direct(C, octaves, hop, length):
    """Per octave: dual synthesis at the octave's rate, zero bins up to the output rate, inverse
    real FFT times 2^G, overlap-add divided by the frames covering each sample."""
    B, _, frames = C.shape
    y = np.zeros((B, length))
    for (G, n_d, row_lo, rows, table) in octaves:
        H = n_d << G
        D = np.asarray(table, np.complex128).reshape(rows, n_d // 2 + 1)
        S = np.einsum("brf,rj->bfj", C[:, row_lo:row_lo + rows, :], D)
        S = np.concatenate([S, np.zeros((B, frames, H // 2 + 1 - S.shape[-1]))], axis=-1)
        U = np.fft.irfft(S, n=H, axis=-1) * 2 ** G
        acc, count = np.zeros((B, length)), np.zeros(length)
        for f in range(frames):
            s = hop * f
            n = max(min(length - s, H), 0)
            acc[:, s:s + n] += U[:, f, :n]
            count[s:min(s + H, length)] += 1
        y += acc / np.maximum(count, 1)
    return y


def table(rows, n_d, real=False):
    shape = (rows, n_d // 2 + 1)
    t = RNG.standard_normal(shape)
    return t if real else t + 1j * RNG.standard_normal(shape)


# (octaves, B, n_bins, frames, hop, length): three levels with an odd dual length, a real table
# and a flat one, samples past the last frame's span; G = 0 with hop above H (gaps); batch 1
# and 3. Frame lengths H stay in {32, 64, 66} (one inverse-FFT kernel each).
DIRECT_CASES = [
    ([(0, 32, 0, 3, table(3, 32)), (2, 16, 3, 2, table(2, 16, real=True).ravel()),
      (1, 33, 1, 4, table(4, 33))], 3, 7, 9, 24, 260),
    ([(0, 32, 1, 2, table(2, 32))], 1, 3, 4, 40, 170),
]


def _cpu_reference(octaves, C, hop, length):
    key = new_key("cpu")
    _jaxbridge.icqt_register(key, [tuple(o) for o in octaves])
    real = np.float64 if C.dtype == np.complex128 else np.float32
    return ffi("wispen_icqt_direct", (C.shape[0], length), real, C, plan_key=key,
               hop=np.int64(hop), length=np.int64(length))


def _coefficients(B, n_bins, frames):
    return RNG.standard_normal((B, n_bins, frames)) + 1j * RNG.standard_normal((B, n_bins, frames))


@pytest.mark.parametrize("case", range(len(DIRECT_CASES)))
@pytest.mark.parametrize("real", [np.float64, np.float32])
def test_direct_staged_matches_numpy_and_the_cpu_engine(case, real):
    octaves, B, n_bins, frames, hop, length = DIRECT_CASES[case]
    C = _coefficients(B, n_bins, frames).astype(CPLX[real])
    got = _nvrun.icqt_direct_staged(C, length, n_bins, frames, hop, list(octaves), new_key("st"))
    assert got.dtype == real and got.shape == (B, length)
    want = model_icqt_direct(C.astype(np.complex128), octaves, hop, length)
    _close(got, want, 50 * TOL[real])
    _close(got, _cpu_reference(octaves, C, hop, length), 50 * TOL[real])


class _Blocks:
    """Device blocks of the stand-in driver for one resident call."""

    def __init__(self):
        self.lib, self.ptrs = standin(), []

    def put(self, array):
        array = np.ascontiguousarray(array)
        ptr = ctypes.c_uint64()
        assert self.lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(array.nbytes)) == 0
        self.ptrs.append(ptr.value)
        assert self.lib.cuMemcpyHtoD_v2(ctypes.c_uint64(ptr.value),
                                        array.ctypes.data_as(ctypes.c_void_p),
                                        ctypes.c_size_t(array.nbytes)) == 0
        return ptr.value

    def get(self, ptr, like):
        out = np.empty_like(like)
        assert self.lib.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                                        ctypes.c_size_t(out.nbytes)) == 0
        return out

    def free(self):
        for p in self.ptrs:
            assert self.lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


@pytest.mark.parametrize("prec, real", [(2, np.float64), (1, np.float32)])
def test_direct_resident_overwrites_y_with_the_inverse(prec, real):
    octaves, B, n_bins, frames, hop, length = DIRECT_CASES[0]
    C = _coefficients(B, n_bins, frames).astype(CPLX[real])
    blocks = _Blocks()
    try:
        stale = np.full((B, length), 7.5, real)  # y's old content must not survive
        c_ptr, y_ptr = blocks.put(C), blocks.put(stale)
        _nvrun.icqt_direct_resident(c_ptr, y_ptr, B, n_bins, frames, hop, length, list(octaves),
                                    new_key("res"), prec)
        got = blocks.get(y_ptr, stale)
    finally:
        blocks.free()
    _close(got, model_icqt_direct(C.astype(np.complex128), octaves, hop, length), 50 * TOL[real])


def test_empty_octave_list_gives_zeros():
    y = _nvrun.icqt_direct_staged(_coefficients(2, 3, 4), 50, 3, 4, 8, [], new_key("empty"))
    np.testing.assert_array_equal(y, np.zeros((2, 50)))


def test_new_table_under_an_old_key_is_used_not_the_stale_one():
    """Two calls with one plan_key and G but other dual values: each result is the model of its
    own table (the second upload goes beside the first), and the first table still serves."""
    key, C = new_key("content"), _coefficients(1, 2, 4)
    first, second = [(0, 32, 0, 2, table(2, 32))], [(0, 32, 0, 2, table(2, 32))]
    for octaves in (first, second, first):
        got = _nvrun.icqt_direct_staged(C, 120, 2, 4, 24, octaves, key)
        _close(got, model_icqt_direct(C, octaves, 24, 120), 50 * TOL[np.float64])


def test_table_of_another_shape_under_an_old_key_is_refused():
    key, C = new_key("shape"), _coefficients(1, 3, 4)
    _nvrun.icqt_direct_staged(C, 100, 3, 4, 24, [(0, 32, 0, 2, table(2, 32))], key)
    with pytest.raises(ValueError, match=f"icqt: dual table {key}_icd0_8 holds 2 x 17 values"):
        _nvrun.icqt_direct_staged(C, 100, 3, 4, 24, [(0, 32, 0, 3, table(3, 32))], key)
    # The other precision keeps its own table under "_4".
    got = _nvrun.icqt_direct_staged(C.astype(np.complex64), 100, 3, 4, 24,
                                    [(0, 32, 0, 3, table(3, 32))], key)
    assert got.dtype == np.float32


# ---------------------------------------------------------------------------------------------
# conjugate gradients: one small plan (two levels, one frame length and hop for every level)

CG_FFT, CG_HOP, CG_L, CG_FRAMES = 16, 4, 40, 6  # the level-1 octave has 20 // 4 + 1 frames


def _cg_plan():
    nb = CG_FFT // 2 + 1
    octaves = [(level, CG_HOP, CG_FFT, row_lo, RNG.standard_normal((2, nb)),
                RNG.standard_normal((2, nb))) for level, row_lo in ((0, 2), (1, 0))]
    key = new_key("cg")
    taps = cqt_model.halfband_taps()
    _jaxbridge.cqt_register(key, 2, list(octaves), taps)
    return dict(key=key, octaves=octaves, taps=taps, n_levels=2, n_bins=4)


CG_PLAN = _cg_plan()


def _explicit_operator(plan):
    """The complex transform as a matrix [n_bins * frames, L], from the CPU engine."""
    cols = ffi("wispen_cqt", (CG_L, plan["n_bins"], CG_FRAMES), np.complex128, np.eye(CG_L),
               plan_key=plan["key"], n_bins=np.int64(plan["n_bins"]),
               frames=np.int64(CG_FRAMES), output="complex", eps=np.float64(1e-10))
    return cols.reshape(CG_L, -1).T


A_CG = _explicit_operator(CG_PLAN)


def numpy_cg(C, y0, n_iter):
    """The solver's recurrences per row on the explicit normal equations, with its guards: a row
    whose pAp (for alpha) or old r·r (for beta) is not above 1e-30 gets coefficient 0."""
    adj = lambda v: (A_CG.conj().T @ v).real  # noqa: E731
    y = y0.astype(np.float64).copy()
    r = adj(C.reshape(C.shape[0], -1).T).T - adj(A_CG @ y.T).T
    p, rs = r.copy(), np.sum(r * r, axis=1)
    for _ in range(n_iter):
        q = adj(A_CG @ p.T).T
        pap = np.sum(p * q, axis=1)
        al = np.where(pap > 1e-30, rs / np.where(pap > 1e-30, pap, 1), 0.0)
        y += al[:, None] * p
        r -= al[:, None] * q
        rs_new = np.sum(r * r, axis=1)
        beta = np.where(rs > 1e-30, rs_new / np.where(rs > 1e-30, rs, 1), 0.0)
        rs, p = rs_new, r + beta[:, None] * p
    return y


def cg_staged(C, y0, n_iter, plan=CG_PLAN):
    return _nvrun.icqt_cg_staged(C, y0, plan["n_levels"], list(plan["octaves"]), plan["taps"],
                                 plan["key"], plan["n_bins"], CG_FRAMES, n_iter)


def _cg_inputs(B, real=np.float64):
    C = _coefficients(B, CG_PLAN["n_bins"], CG_FRAMES).astype(CPLX[real])
    return C, RNG.standard_normal((B, CG_L)).astype(real)


def test_cg_matches_scipy_numpy_and_the_cpu_engine():
    import scipy.sparse.linalg as sla
    n_iter = 5
    C, y0 = _cg_inputs(3)
    got = cg_staged(C, y0, n_iter)
    M = (A_CG.conj().T @ A_CG).real
    for b in range(3):
        rhs = (A_CG.conj().T @ C[b].reshape(-1)).real
        want, _ = sla.cg(M, rhs, x0=y0[b], maxiter=n_iter, rtol=0, atol=0)
        _close(got[b], want, 1e-7)
    _close(got, numpy_cg(C, y0, n_iter), 1e-9)
    cpu = ffi("wispen_icqt_cg", (3, CG_L), np.float64, C, y0, plan_key=CG_PLAN["key"],
              n_iter=np.int64(n_iter))
    _close(got, cpu, 1e-9)
    # The float instance solves the same system.
    got32 = cg_staged(C.astype(np.complex64), y0.astype(np.float32), n_iter)
    assert got32.dtype == np.float32
    _close(got32, got, 3e-3)


def _log(lib):
    lib.cuda_standin_log_line.restype = ctypes.c_char_p
    return [lib.cuda_standin_log_line(ctypes.c_size_t(i)).decode()
            for i in range(lib.cuda_standin_log_size())]


@pytest.fixture
def deterministic():
    _nvrun.set_deterministic(True)
    yield standin()
    lib = standin()
    lib.cuda_standin_clear_failures()
    _nvrun.set_deterministic(False)


# Capture failures (symbol, calls of it to let through first): the private stream, the capture's
# begin and end, instantiation, and an allocation failing inside the captured iteration.
FALLBACKS = ["cuStreamCreate", "cuStreamBeginCapture_v2", "cuStreamEndCapture",
             "cuGraphInstantiate_v2", "cuMemAlloc_v2"]


def test_graph_path_and_every_fallback_give_the_same_bytes(deterministic):
    lib = deterministic
    lib.cuda_standin_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    n_iter = 3
    C, y0 = _cg_inputs(2)
    lib.cuda_standin_live_device_blocks.restype = ctypes.c_size_t
    cg_staged(C, y0, n_iter)  # kernels compiled, pool warm
    live = lib.cuda_standin_live_device_blocks()
    lib.cuda_standin_clear_log()
    graph = cg_staged(C, y0, n_iter)
    # The blocks taken on the private stream are freed with it, not left cached under its handle.
    assert lib.cuda_standin_live_device_blocks() == live
    log = _log(lib)
    calls = [line.split()[0] for line in log]
    begin = calls.index("cuStreamBeginCapture_v2")
    assert log[begin].endswith(" 2")  # relaxed
    assert log[calls.index("cuStreamCreate")].endswith(" 1")  # non-blocking
    assert calls.count("cuGraphLaunch") == n_iter
    assert calls.count("cuStreamWaitEvent") == 2 and calls.count("cuEventRecord") >= 2
    first_launch = calls.index("cuGraphLaunch")
    assert "cuMemcpyDtoH_v2" not in calls[begin:first_launch + n_iter]  # no host copy in the solve
    allocs_before_capture = calls[:begin].count("cuMemAlloc_v2")
    _close(graph, numpy_cg(C, y0, n_iter), 1e-9)
    lib.cuda_standin_last_graph_node.restype = ctypes.c_char_p
    lib.cuda_standin_last_graph_size.restype = ctypes.c_size_t
    nodes = [lib.cuda_standin_last_graph_node(ctypes.c_size_t(i)).decode()
             for i in range(lib.cuda_standin_last_graph_size())]
    kernels = [n.split()[1] for n in nodes if n.startswith("launch ")]
    # The eight small kernels of an iteration, in order, around the two transforms.
    small = [k for k in kernels if k in ("wispen_vdot", "wispen_cgalpha", "wispen_vaxpby",
                                         "wispen_cgbeta")]
    assert small == ["wispen_vdot", "wispen_cgalpha", "wispen_vaxpby", "wispen_vaxpby",
                     "wispen_vdot", "wispen_cgbeta", "wispen_vaxpby"], small
    assert not any(n.startswith(("copy HtoD", "free")) for n in nodes), nodes
    for symbol in FALLBACKS:
        skip = allocs_before_capture if symbol == "cuMemAlloc_v2" else 0
        lib.cuda_standin_clear_log()
        lib.cuda_standin_fail(symbol.encode(), 1, skip, 1)
        got = cg_staged(C, y0, n_iter)
        lib.cuda_standin_clear_failures()
        calls = [line.split()[0] for line in _log(lib)]
        assert "cuGraphLaunch" not in calls, symbol
        np.testing.assert_array_equal(got, graph, err_msg=symbol)
        assert lib.cuda_standin_live_device_blocks() == live, symbol


def test_one_iteration_runs_directly_and_none_keeps_y0(deterministic):
    lib = deterministic
    C, y0 = _cg_inputs(2)
    lib.cuda_standin_clear_log()
    one = cg_staged(C, y0, 1)
    calls = [line.split()[0] for line in _log(lib)]
    assert "cuStreamCreate" not in calls and "cuGraphLaunch" not in calls
    _close(one, numpy_cg(C, y0, 1), 1e-9)
    for none in (0, -3):
        np.testing.assert_array_equal(cg_staged(C, y0, none), y0)


def test_a_row_already_solved_stays_unchanged(deterministic):
    """Row 0's coefficients are the transform of its start, so (in deterministic mode) its
    residual is exactly 0: the guards give alpha = beta = 0 and the row keeps its bytes while
    row 1 moves."""
    C, y0 = _cg_inputs(2)
    C[0] = _nvrun.cqt_staged(y0[:1], CG_PLAN["n_levels"], list(CG_PLAN["octaves"]),
                             CG_PLAN["taps"], CG_PLAN["key"], CG_PLAN["n_bins"], CG_FRAMES,
                             "complex", 1e-10)[0]
    got = cg_staged(C, y0, 3)
    np.testing.assert_array_equal(got[0], y0[0])
    assert np.all(np.isfinite(got)) and np.any(got[1] != y0[1])


@pytest.mark.parametrize("prec, real", [(2, np.float64), (1, np.float32)])
def test_cg_resident_updates_y_in_place(prec, real):
    C, y0 = _cg_inputs(2, real)
    blocks = _Blocks()
    try:
        c_ptr, y_ptr = blocks.put(C), blocks.put(y0)
        _nvrun.icqt_cg_resident(c_ptr, y_ptr, 2, CG_L, CG_PLAN["n_levels"],
                                list(CG_PLAN["octaves"]), CG_PLAN["taps"], CG_PLAN["key"],
                                CG_PLAN["n_bins"], CG_FRAMES, 2, prec)
        got = blocks.get(y_ptr, y0)
    finally:
        blocks.free()
    _close(got, numpy_cg(C.astype(np.complex128), y0, 2), 1e-9 if prec == 2 else 3e-3)
