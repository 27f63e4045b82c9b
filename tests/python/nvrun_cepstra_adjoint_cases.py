"""Run by test_nvrun_cepstra_adjoint.py in a process of its own (the stand-in NVRTC, whose images
the stand-in driver runs on the CPU).

_nvrun's cepstra_adjoint_resident against the cepstra gradient written out in numpy (the DCT's
transpose, the clamp with its floor's gradient handed to the row's peak, then the dB mel
gradient through the STFT's real matrix), against the CPU engine's wispen_cepstra_adjoint and
against central differences of _nvrun's own forward cepstra: with and without the clamp, a
clamp whose floor is the peak itself (top_db 0), lifter 0 and 22, double and float, and the
peak search's rule on equal maxima (the entry its tree keeps)."""
import ctypes
import os
import pathlib

import numpy as np
import pytest

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")

from nvrun_device_rows import from_device as _from_device  # noqa: E402
from nvrun_device_rows import launches as _launches  # noqa: E402
from nvrun_device_rows import to_device as _to_device  # noqa: E402
from nvrun_support import _nvrun, standin  # noqa: E402

assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), (
    "run through test_nvrun_cepstra_adjoint.py")

SEED = 3451
TOL = {np.float64: 1e-11, np.float32: 2e-5}
EPS = 1e-3
N_FFT, HOP, N_MELS, N_OUT = 16, 4, 5, 4
print("seed", SEED)


def hann(n):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)


def bank(n_mels, n_fft):
    """Overlapping triangles: every bin in at most two bands."""
    bins = n_fft // 2 + 1
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    return np.array([np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
                     for lo, mid, hi in zip(edges, edges[1:], edges[2:])])


def spectrum(x, center):
    """(B, frames, bins) complex spectrum of numpy's rfft over reflect-padded frames."""
    if center:
        x = np.pad(x, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
    frames = (x.shape[1] - N_FFT) // HOP + 1
    index = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)
    return np.fft.rfft(x[:, index] * hann(N_FFT), axis=-1)


def dct(n_out, n_mels, lifter):
    """The orthonormal DCT-II rows with the lifter as a factor per row."""
    i, j = np.arange(n_out)[:, None], np.arange(n_mels)[None, :]
    d = np.sqrt(np.where(i == 0, 1.0, 2.0) / n_mels) * np.cos(np.pi * i * (2 * j + 1) /
                                                              (2 * n_mels))
    if lifter > 0:
        d *= 1 + (lifter / 2) * np.sin(np.pi * (np.arange(n_out) + 1) / lifter)[:, None]
    return d


def search_peak(row):
    """The position the peak search keeps: each of 256 threads takes the first position of its
    largest value among positions tid, tid + 256, ...; then a tree over 128, 64, ..., 1 in which
    slot t takes slot t + s's entry only when its value is strictly larger, so on equal values
    the lower slot keeps what it holds (which may have come from a higher thread)."""
    value = np.full(256, -1e300)
    where = np.zeros(256, np.int64)
    for q, v in enumerate(row):
        if v > value[q % 256]:
            value[q % 256], where[q % 256] = v, q
    s = 128
    while s:
        take = value[s:2 * s] > value[:s]
        value[:s] = np.where(take, value[s:2 * s], value[:s])
        where[:s] = np.where(take, where[s:2 * s], where[:s])
        s //= 2
    return where[0]


def reference(x, gc, fb, center, lifter, top_db, peaks=None):
    """The gradient of sum(gc · cepstra(x)) in numpy; gc is (B, n_out, frames). `peaks`: the
    peak position of each row (by default the first maximum of the numpy dB mel)."""
    X = spectrum(x, center)
    mel = np.einsum("mk,btk->btm", fb, np.abs(X) ** 2)
    M = 10 * np.log10(mel + EPS)
    acc = np.einsum("km,bkt->btm", dct(gc.shape[1], fb.shape[0], lifter), gc)
    if top_db >= 0:
        B = x.shape[0]
        flat_m, flat_a = M.reshape(B, -1), acc.reshape(B, -1).copy()
        for b in range(B):
            keep = flat_m[b] >= flat_m[b].max() - top_db
            clamped = np.sum(flat_a[b][~keep])
            flat_a[b][~keep] = 0
            q = np.argmax(flat_m[b]) if peaks is None else peaks[b]
            flat_a[b][q] += clamped
        acc = flat_a.reshape(acc.shape)
    gp = np.einsum("mk,btm->btk", fb, acc * (10 / np.log(10)) / (mel + EPS))
    gX = 2 * gp * X
    length = x.shape[1]
    cols = spectrum(np.eye(length), center)  # (length, frames, bins)
    return (np.einsum("ltk,btk->bl", cols.real, gX.real) +
            np.einsum("ltk,btk->bl", cols.imag, gX.imag))


def close(got, want, tol):
    scale = max(np.max(np.abs(want)), 1e-300)
    err = np.max(np.abs(got - want))
    assert err <= tol * scale, (err / scale, tol)


def run(x, gc, fb, center, lifter, top_db, dtype):
    """One cepstra_adjoint_resident call on gc (B, n_out, frames); returns gx and the launches."""
    lib = standin()
    # An empty call makes device 0 current on this thread for the direct driver calls below.
    _nvrun.mel_staged(np.zeros((0, 64)), "hann", fb, N_FFT, HOP, True, 2.0, "power")
    B, length = x.shape
    ptrs = [_to_device(lib, np.ascontiguousarray(gc, dtype)), _to_device(lib, x.astype(dtype)),
            _to_device(lib, np.full((B, length), np.nan, dtype))]
    try:
        lib.cuda_standin_clear_log()
        _nvrun.cepstra_adjoint_resident(ptrs[0], ptrs[1], ptrs[2], B, length, fb, N_FFT, HOP,
                                        center, gc.shape[1], lifter, top_db, EPS, "hann",
                                        2 if dtype == np.float64 else 1)
        launches = _launches(lib)
        run.uploads = lib.cuda_standin_calls(b"cuMemcpyHtoD_v2")
        gx = _from_device(lib, ptrs[2], (B, length), dtype)
    finally:
        for p in ptrs:
            assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0
    return gx.astype(np.float64), launches


def inputs(batch, length, center, rng):
    x = rng.standard_normal((batch, length))
    frames = spectrum(x, center).shape[1]
    return x, rng.standard_normal((batch, N_OUT, frames))


def own_launches(launches, frames, batch, es, clamp):
    """The launches of this driver in order, between the forward mel's and the mel gradient's."""
    want = [("wispen_cepadj", (N_MELS * frames + 255) // 256, batch, 256, 0)]
    if clamp:
        want = ([("wispen_cepmaxi", batch, 1, 256, 4096)] + want +
                [("wispen_cepcsum", batch, 1, 256, 256 * es)])
    names = {w[0] for w in want}
    assert [r for r in launches if r[0] in names] == want, launches
    tail = [r[0] for r in launches][-2:]
    assert tail == ["mel_adjoint", "stft_adjoint_crop"], launches


# (dtype, center, batch, length, lifter, top_db): no clamp (negative, NaN), a clamp of 10 dB
# (some positions clamped, none near the floor for these seeds) and a floor at the peak itself
# (every other position clamped; the peak keeps its own gradient and receives the rest).
CASES = [
    (np.float64, True, 2, 40, 0.0, -1.0),
    (np.float64, False, 1, 41, 22.0, 10.0),
    (np.float64, True, 2, 37, 22.0, 0.0),
    (np.float32, True, 2, 40, 22.0, float("nan")),
    (np.float32, False, 2, 44, 0.0, 10.0),
]


@pytest.mark.parametrize("dtype, center, batch, length, lifter, top_db", CASES)
def test_gradient_matches_numpy_and_the_cpu_engine(dtype, center, batch, length, lifter, top_db):
    import _jaxbridge
    import jaxbridge_targets

    rng = np.random.default_rng(SEED + length)
    x, gc = inputs(batch, length, center, rng)
    x = x.astype(dtype).astype(np.float64)
    fb = bank(N_MELS, N_FFT)
    gx, launches = run(x, gc, fb, center, lifter, top_db, dtype)
    clamp = top_db >= 0
    close(gx, reference(x, gc, fb, center, lifter, top_db if clamp else -1.0), TOL[dtype])
    own_launches(launches, gc.shape[2], batch, np.dtype(dtype).itemsize, clamp)

    key = f"gpu_cep_adj_{length}_{lifter}"
    _jaxbridge.mel_register("mel_" + key, fb)
    _jaxbridge.cepstra_register(key, "mel_" + key, N_OUT, lifter)
    cpu = jaxbridge_targets.ffi(
        "wispen_cepstra_adjoint", x.shape, dtype, gc.astype(dtype), x.astype(dtype),
        hann(N_FFT).astype(dtype), plan_key=key, n_fft=np.int64(N_FFT), hop=np.int64(HOP),
        center=np.int64(center), win_kind=np.int64(0), top_db=np.float64(top_db),
        eps=np.float64(EPS))
    close(gx, np.asarray(cpu, np.float64), TOL[dtype])


@pytest.mark.parametrize("top_db, lifter", [(-1.0, 22.0), (10.0, 0.0)])
def test_gradient_matches_differences_of_the_forward_cepstra(top_db, lifter):
    """<gc, (C(x + h v) - C(x - h v)) / 2h> = <gx, v> with _nvrun's own cepstra_staged; the
    clamp's floor lies away from every value for this seed."""
    rng = np.random.default_rng(SEED + 1)
    x, gc = inputs(2, 40, True, rng)
    fb = bank(N_MELS, N_FFT)
    v = rng.standard_normal(x.shape)
    gx, _ = run(x, gc, fb, True, lifter, top_db, np.float64)
    h = 1e-6

    def cep(y):
        return _nvrun.cepstra_staged(y, "hann", fb, N_FFT, HOP, True, N_OUT, lifter, top_db, EPS)

    lhs = np.sum(gc * (cep(x + h * v) - cep(x - h * v))) / (2 * h)
    rhs = np.sum(gx * v)
    assert abs(lhs - rhs) <= 1e-6 * abs(rhs), (lhs, rhs)


def test_equal_maxima_send_the_clamped_gradient_where_the_peak_search_ends():
    """A signal of period hop, symmetric about 0 and about its last sample, gives every frame
    of the centred STFT the same samples: the loudest band's value repeats in all 53 frames
    (positions 2, 7, ..., 262 of 265, more than the search's 256 threads). Thread 0 holds no
    maximum and takes thread 64's (position 192) in the tree, which then stays in slot 0 against
    every equal value: the clamped gradient goes to 192, neither the first maximum (2) nor the
    lowest thread's (257 on thread 1)."""
    length = 209
    x = np.tile([0.9, -0.3, 0.2, -0.3], 53)[:length][None, :]
    fb = bank(N_MELS, N_FFT)
    fb[2] *= 50  # band 2 the loudest
    mel = _nvrun.mel_staged(x, "hann", fb, N_FFT, HOP, True, 2.0, "db", EPS)
    M = np.ascontiguousarray(np.asarray(mel).transpose(0, 2, 1)).reshape(1, -1)
    where = np.flatnonzero(M[0] == M[0].max())
    assert list(where) == list(range(2, 265, 5)), where
    assert search_peak(M[0]) == 192
    rng = np.random.default_rng(SEED + 2)
    gc = rng.standard_normal((1, N_OUT, 53))
    gx, launches = run(x, gc, fb, True, 0.0, 6.0, np.float64)
    own_launches(launches, 53, 1, 8, True)  # wispen_cepadj on two blocks of 256 positions
    close(gx, reference(x, gc, fb, True, 0.0, 6.0, peaks=[192]), TOL[np.float64])
    for other in (2, 257):
        wrong = reference(x, gc, fb, True, 0.0, 6.0, peaks=[other])
        assert np.max(np.abs(gx - wrong)) > 0.1 * np.max(np.abs(gx)), other


def test_the_dct_table_is_uploaded_once_per_shape_and_lifter_bits():
    """A repeated call copies nothing to the device; a lifter one bit away is a table of its own
    (one upload, the only one of that call) with a gradient equal to rounding."""
    rng = np.random.default_rng(SEED + 3)
    x, gc = inputs(1, 40, True, rng)
    fb = bank(N_MELS, N_FFT)
    uploads = []
    results = []
    for lifter in (22.0, 22.0, np.nextafter(22.0, 23.0), np.nextafter(22.0, 23.0)):
        results.append(run(x, gc, fb, True, lifter, 10.0, np.float64)[0])
        uploads.append(run.uploads)
    assert uploads[1:] == [0, 1, 0], uploads
    close(results[2], results[0], 1e-13)
