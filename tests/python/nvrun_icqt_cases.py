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
