"""Run by test_nvrun_cqt.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

_nvrun's constant-Q transform and chroma, staged and resident, against a numpy model of the
decimation cascade (half-band halving, unwindowed frames of the zero-padded level, the kernel
rows' dot products) and against _jaxbridge's wispen_cqt / wispen_chroma on the same octave
tuples: every output kind, one and three levels, odd lengths, length 1, batch 1 and 3, double,
float and half storage (the prec table 2 / 0 / 3 / 1 of the resident calls); the bank limits
(an all-zero and a NaN-only kernel row give 0), the rows no octave covers (kept by the resident
calls, zero in the staged results), the key base per precision and content-keyed banks, the
STFT route a core-1 hint forces, and chroma against the numpy fold and librosa's chroma_cqt of
our magnitudes."""
import itertools
import os
import pathlib

import numpy as np
import pytest

import cqt_model
from nvrun_device_rows import Blocks, launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_cqt.py"

SEED = 3507
print("seed", SEED)
RNG = np.random.default_rng(SEED)
KINDS = ["complex", "magnitude", "power", "db"]
TOL = {np.float64: 1e-11, np.float32: 2e-5, np.float16: 5e-3}
COMPLEX = {np.float64: np.complex128, np.float32: np.complex64}
N_FFT, HOP0 = 32, 16
_keys = itertools.count()


def new_key(tag):
    return f"nvcqt-{tag}-{next(_keys)}"


TAPS = cqt_model.halfband_taps()


# ---------------------------------------------------------------------------------------------
# numpy model of the cascade


def model_cqt(x, plan, frames):
    """Complex coefficients (B, n_bins, frames) in double; rows no octave covers stay NaN."""
    return cqt_model.model_cqt(x, plan["n_levels"], plan["octaves"], plan["taps"], plan["n_bins"],
                               frames, fill=np.nan)


def fold(mag, classes, n_chroma):
    """Class sums of (B, n_bins, frames) magnitudes divided by each frame's peak (>= 1e-30)."""
    raw = np.zeros((mag.shape[0], n_chroma, mag.shape[2]))
    for r, c in enumerate(classes):
        raw[:, c, :] += mag[:, r, :]
    return raw / np.maximum(raw.max(axis=1, keepdims=True), 1e-30)


def kind_of(C, kind, eps=1e-10):
    p = C.real ** 2 + C.imag ** 2
    return {"complex": C, "magnitude": np.sqrt(p), "power": p, "db": 10 * np.log10(p + eps)}[kind]


def random_bank(rows, n_fft):
    """Random kernel rows, each nonzero on a random band of bins."""
    nb = n_fft // 2 + 1
    re, im = RNG.standard_normal((rows, nb)), RNG.standard_normal((rows, nb))
    for r in range(rows):
        lo, hi = sorted(RNG.integers(0, nb, 2))
        mask = (np.arange(nb) >= lo) & (np.arange(nb) <= hi)
        re[r] *= mask
        im[r] *= mask
    return re, im


def make_plan(n_levels, rows=3, n_chroma=0, spare=0, second=False):
    """One octave per level (hop halving with the level, highest bins at level 0) of random
    kernel rows nonzero on a band; `spare` rows at the top that no octave covers; with
    `second`, another level-0 octave of n_fft 24 (not a power of two) on two more rows."""
    octaves = []
    for level in range(n_levels):
        re, im = random_bank(rows, N_FFT)
        octaves.append((level, HOP0 >> level, N_FFT, (n_levels - 1 - level) * rows, re, im))
    n_bins = n_levels * rows
    if second:
        octaves.append((0, HOP0, 24, n_bins) + random_bank(2, 24))
        n_bins += 2
    plan = dict(key=new_key("p"), n_levels=n_levels, octaves=octaves, taps=TAPS,
                n_bins=n_bins + spare)
    if n_chroma:
        plan["classes"] = np.arange(plan["n_bins"]) % n_chroma
        plan["n_chroma"] = n_chroma
    return plan


def frames_of(L):
    return L // HOP0 + 1


def twin(plan, x, kind, frames, chroma=False):
    """_jaxbridge's wispen_cqt / wispen_chroma on the same plan."""
    import _jaxbridge
    from jaxbridge_targets import ffi
    kw = dict(classes=plan["classes"], n_chroma=plan["n_chroma"]) if chroma else {}
    key = plan["key"] + "-cpu"
    _jaxbridge.cqt_register(key, plan["n_levels"], list(plan["octaves"]), plan["taps"], **kw)
    B = x.shape[0]
    if chroma:
        return ffi("wispen_chroma", (B, plan["n_chroma"], frames), x.dtype, x, plan_key=key,
                   n_bins=np.int64(plan["n_bins"]), n_chroma=np.int64(plan["n_chroma"]),
                   frames=np.int64(frames))
    dtype = COMPLEX[x.dtype.type] if kind == "complex" else x.dtype
    return ffi("wispen_cqt", (B, plan["n_bins"], frames), dtype, x, plan_key=key,
               n_bins=np.int64(plan["n_bins"]), frames=np.int64(frames), output=kind,
               eps=np.float64(1e-10))


def close(got, want, dtype, kind="complex", mask=None):
    """Max error within TOL · max|want| (dB: absolute, scale 10, where the power is not tiny);
    NaN entries of want (rows no octave covers) are not compared."""
    got = got.astype(np.complex128 if np.iscomplexobj(got) else np.float64)
    scale = 10.0 if kind == "db" else max(np.nanmax(np.abs(want)), 1e-300)
    keep = ~np.isnan(want) if mask is None else mask
    err = np.abs(got - want)[keep].max() if keep.any() else 0.0
    assert err <= TOL[dtype] * scale, (kind, err, scale)


def db_mask(C):
    p = np.abs(C) ** 2
    return ~np.isnan(C) & (p > 1e-6 * np.nanmax(p))


# ---------------------------------------------------------------------------------------------
# forward: staged against the model and the twin

# (n_levels, B, L, dtype): one level, three levels with batch 3 and an odd length, length 1
# (every level one sample), float on three levels and an odd length.
# The last: two octaves on level 0, one of them of n_fft 24 (the STFT route's mixed radix).
CQT_CASES = [(1, 1, 200, np.float64, False), (3, 3, 333, np.float64, False),
             (3, 1, 1, np.float64, False), (3, 2, 301, np.float32, False),
             (2, 1, 250, np.float64, True)]


@pytest.mark.parametrize("n_levels,B,L,dtype,second", CQT_CASES)
def test_staged_cqt_matches_the_cascade_model_and_the_cpu_twin(n_levels, B, L, dtype, second):
    plan = make_plan(n_levels, second=second)
    x = RNG.standard_normal((B, L)).astype(dtype)
    frames = frames_of(L)
    C = model_cqt(x, plan, frames)
    for kind in KINDS:
        got = _nvrun.cqt_staged(x, n_levels, plan["octaves"], TAPS, plan["key"], plan["n_bins"],
                                frames, kind)
        want_dtype = COMPLEX[dtype] if kind == "complex" else dtype
        assert got.shape == (B, plan["n_bins"], frames) and got.dtype == want_dtype
        mask = db_mask(C) if kind == "db" else None
        close(got, kind_of(C, kind), dtype, kind, mask)
        if kind in ("complex", "db") or L == 333 or second:
            close(got, twin(plan, x, kind, frames), dtype, kind, mask)


def test_an_unknown_output_text_is_complex_and_other_dtypes_run_in_float():
    plan = make_plan(1)
    x = RNG.standard_normal((1, 100))
    got = _nvrun.cqt_staged(x, 1, plan["octaves"], TAPS, plan["key"], plan["n_bins"], 7, "Power")
    assert got.dtype == np.complex128
    close(got, model_cqt(x, plan, 7), np.float64)
    # any dtype but float64 (and float16, refused) runs the float instance
    xi = np.round(100 * x).astype(np.int32)
    got = _nvrun.cqt_staged(xi, 1, plan["octaves"], TAPS, plan["key"], plan["n_bins"], 7, "db")
    assert got.dtype == np.float32
    C = model_cqt(xi, plan, 7)
    close(got, kind_of(C, "db"), np.float32, "db", db_mask(C))


# ---------------------------------------------------------------------------------------------
# resident calls: the precision table, rows no octave covers, the bank limits

# (prec, storage of x and out); prec 0 stores half, 3 and 1 float, 2 double
PREC_TABLE = [(2, np.float64), (0, np.float16), (3, np.float32), (1, np.float32)]


@pytest.mark.parametrize("prec,store", PREC_TABLE)
def test_resident_cqt_precision_table_and_uncovered_rows_keep_their_contents(prec, store):
    lib = standin()
    blocks = Blocks(lib)
    try:
        plan = make_plan(2, spare=2)
        B, L = 2, 157
        frames = frames_of(L)
        x = RNG.standard_normal((B, L)).astype(store)
        want = model_cqt(x.astype(np.float64), plan, frames)
        shape = (B, plan["n_bins"], frames)
        covered = ~np.isnan(want[0, :, 0])
        for kind in ("complex", "magnitude"):
            # half complex values are (re, im) pairs of float16
            pairs = kind == "complex" and store == np.float16
            if kind == "complex" and not pairs:
                sentinel = np.full(shape, 7 + 7j, COMPLEX[store])
            else:
                sentinel = np.full(shape + ((2,) if pairs else ()), 7, store)
            dx, dout = blocks.put(x), blocks.put(sentinel)
            lib.cuda_standin_clear_log()
            _nvrun.cqt_resident(dx, dout, B, L, 2, plan["octaves"], TAPS, plan["key"],
                                plan["n_bins"], frames, kind, 1e-10, prec)
            names = [r[0] for r in launches(lib)]
            got = blocks.get(dout, sentinel.shape, sentinel.dtype)
            assert (got[:, ~covered] == sentinel[:, ~covered]).all()
            if pairs:
                got = got[..., 0].astype(np.float64) + 1j * got[..., 1].astype(np.float64)
            close(got, kind_of(want, kind), store)
            assert names.count("wispen_hbdec") == 1
            # half input reaches level 0 through the converting pad kernel, else a 2-D copy
            assert names.count("wispen_cqtpad") == (1 if prec == 0 else 0)
    finally:
        blocks.free()


def test_zero_and_nan_only_kernel_rows_give_zero_in_every_kind():
    plan = make_plan(1, rows=4)
    re, im = plan["octaves"][0][4].copy(), plan["octaves"][0][5].copy()
    re[0, 3], im[3, 4] = 1.0, 1.0  # rows 0 and 3 keep a nonzero entry
    re[1], im[1] = 0.0, 0.0
    re[2], im[2] = 0.0, 0.0
    re[2, 5] = np.nan  # a NaN counts as zero for the band limits
    octaves = [(0, HOP0, N_FFT, 0, re, im)]
    x = RNG.standard_normal((1, 120))
    for kind, zero in (("complex", 0), ("magnitude", 0), ("power", 0), ("db", -100.0)):
        got = _nvrun.cqt_staged(x, 1, octaves, TAPS, plan["key"], 4, 8, kind)
        np.testing.assert_allclose(got[:, 1:3], zero, rtol=1e-15, atol=0, err_msg=kind)
        assert (got[:, [0, 3]] != zero).all()


def test_key_bases_per_precision_and_content_keyed_banks():
    plan = make_plan(1)
    x = RNG.standard_normal((1, 90))
    frames = frames_of(90)
    first = _nvrun.cqt_staged(x, 1, plan["octaves"], TAPS, plan["key"], 3, frames, "complex")
    close(first, model_cqt(x, plan, frames), np.float64)
    # the same key in float: the "_4" tables, built from these arrays
    got32 = _nvrun.cqt_staged(x.astype(np.float32), 1, plan["octaves"], TAPS, plan["key"], 3,
                              frames, "complex")
    close(got32, model_cqt(x, plan, frames), np.float32)
    # the same key with other kernel arrays (and more rows): the new banks are uploaded
    other = make_plan(1, rows=5)
    got = _nvrun.cqt_staged(x, 1, other["octaves"], TAPS, plan["key"], 5, frames, "complex")
    close(got, model_cqt(x, other, frames), np.float64)
    # and the first arrays again still give the first result, bit for bit, uploading nothing
    lib = standin()
    lib.cuda_standin_clear_log()
    again = _nvrun.cqt_staged(x, 1, plan["octaves"], TAPS, plan["key"], 3, frames, "complex")
    assert np.array_equal(again, first)
    assert lib.cuda_standin_calls(b"cuMemcpyHtoD_v2") == 1  # the signal only


def test_a_core_one_hint_takes_the_stft_route():
    lib = standin()
    plan = make_plan(2)
    x = RNG.standard_normal((1, 140))
    frames = frames_of(140)
    _nvrun.shape_hint_clear()
    try:
        for level in range(2):
            _nvrun.set_shape_hint("cqt", N_FFT, HOP0 >> level, False, 64, "power", 0, 0, 0, 0, 0,
                                  1)
        lib.cuda_standin_clear_log()
        got = _nvrun.cqt_staged(x, 2, plan["octaves"], TAPS, plan["key"], 6, frames, "power")
        names = [r[0] for r in launches(lib)]
    finally:
        _nvrun.shape_hint_clear()
    assert names.count("wispen_cqtred") == 2 and "wispen_cqtf" not in names
    assert names.count("wispen_hbdec") == 1
    close(got, kind_of(model_cqt(x, plan, frames), "power"), np.float64)


# ---------------------------------------------------------------------------------------------
# chroma

# (n_levels, B, L, dtype)
CHROMA_CASES = [(1, 1, 150, np.float64), (3, 3, 301, np.float64), (3, 2, 333, np.float32)]


@pytest.mark.parametrize("n_levels,B,L,dtype", CHROMA_CASES)
def test_staged_chroma_matches_the_numpy_fold_and_the_cpu_twin(n_levels, B, L, dtype):
    plan = make_plan(n_levels, rows=4, n_chroma=5)
    x = RNG.standard_normal((B, L)).astype(dtype)
    x[0, :] = 0  # a silent row: all-zero chroma
    frames = frames_of(L)
    classes = [int(c) for c in plan["classes"]]  # a list of ints converts like an int64 array
    got = _nvrun.chroma_staged(x, n_levels, plan["octaves"], TAPS, classes, plan["key"],
                               plan["n_bins"], 5, frames)
    assert got.shape == (B, 5, frames) and got.dtype == dtype
    want = fold(np.abs(model_cqt(x, plan, frames)), plan["classes"], 5)
    close(got, want, dtype)
    assert (got[0] == 0).all()
    close(got, twin(plan, x, None, frames, chroma=True), dtype)


def test_resident_chroma_in_half_storage_and_uncovered_rows_fold_nothing():
    lib = standin()
    blocks = Blocks(lib)
    try:
        plan = make_plan(2, rows=4, n_chroma=3, spare=3)
        B, L = 2, 173
        frames = frames_of(L)
        x = RNG.standard_normal((B, L)).astype(np.float16)
        mag = np.nan_to_num(np.abs(model_cqt(x.astype(np.float64), plan, frames)))
        want = fold(mag, plan["classes"], 3)
        for prec, store in ((0, np.float16), (2, np.float64)):
            dx = blocks.put(x.astype(store))
            dout = blocks.empty(B * 3 * frames * np.dtype(store).itemsize)
            # a released pool block of the magnitude block's size, nonzero in every row
            everywhere = [(0, HOP0, N_FFT, 0, np.ones((plan["n_bins"], N_FFT // 2 + 1)),
                           np.zeros((plan["n_bins"], N_FFT // 2 + 1)))]
            junk = _nvrun.cqt_staged(np.ones((B, L), np.float64 if prec == 2 else np.float32), 1,
                                     everywhere, TAPS, plan["key"] + "-junk", plan["n_bins"],
                                     frames, "magnitude")
            assert (junk != 0).all()
            if prec == 2:
                # the staged result takes that block too: its uncovered rows read zero
                staged = _nvrun.cqt_staged(np.ones((B, L)), 2, plan["octaves"], TAPS,
                                           plan["key"], plan["n_bins"], frames, "magnitude")
                assert (staged[:, -3:] == 0).all() and (staged[:, :-3] != 0).any()
                _nvrun.cqt_staged(np.ones((B, L)), 1, everywhere, TAPS, plan["key"] + "-junk",
                                  plan["n_bins"], frames, "magnitude")
            _nvrun.chroma_resident(dx, dout, B, L, 2, plan["octaves"], TAPS, plan["classes"],
                                   plan["key"], plan["n_bins"], 3, frames, prec)
            got = blocks.get(dout, (B, 3, frames), store)
            close(got, want, store)
    finally:
        blocks.free()


@pytest.mark.optional_package("librosa")
def test_chroma_equals_librosa_chroma_cqt_of_our_magnitudes():
    import librosa
    nb = N_FFT // 2 + 1
    rows = 24
    re, im = RNG.standard_normal((rows, nb)), RNG.standard_normal((rows, nb))
    octaves = [(0, HOP0, N_FFT, 0, re, im)]
    key = new_key("librosa")
    x = RNG.standard_normal((1, 400))
    frames = frames_of(400)
    mag = _nvrun.cqt_staged(x, 1, octaves, TAPS, key, rows, frames, "magnitude")[0]
    ours = _nvrun.chroma_staged(x, 1, octaves, TAPS, np.arange(rows) % 12, key, rows, 12,
                                frames)[0]
    # bin 0 is C (librosa's default fmin is C1): class = bin mod 12, the inf-norm per frame
    ref = librosa.feature.chroma_cqt(C=mag, n_chroma=12, bins_per_octave=12)
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-12)
