"""The constant-Q targets through jax.jit on plans the tests register: wispen_cqt in its four
output kinds against a numpy model of the decimation cascade, and against librosa.cqt on an
octave librosa computes at the full rate; wispen_chroma against the model and against
librosa.feature.chroma_cqt; the direct inverse against numpy and the CG inverse against
scipy.sparse.linalg.cg on the explicit normal equations; the adjoints as VJPs (check_grads)
and, for chroma, against finite differences with the frame normaliser held; the complex
adjoint identity over thread counts and block sizes; the refusals of malformed calls."""
import itertools
import os
import pathlib
import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.fft
import scipy.signal as ss
import scipy.sparse.linalg as sla
from jax.test_util import check_grads

import _jaxbridge
from jaxbridge_targets import ffi, ffi_error, register_targets

RNG = np.random.default_rng(18)
I64 = np.int64
KINDS = ["complex", "magnitude", "power", "db"]
COMPLEX = {np.float64: np.complex128, np.float32: np.complex64}
_keys = itertools.count()


def new_key(tag):
    return f"cqt-test-{tag}-{next(_keys)}"


def halfband_taps():
    """A 65-tap half-band low-pass (zero even taps but the centre)."""
    h = ss.firwin(65, 0.5)
    h[0::2] = 0.0
    h[32] = 0.5
    return h


# ---------------------------------------------------------------------------------------------
# numpy model of the cascade


def halve(x, h):
    """y[j] = h[32] x[2j] + sum over odd k of h[k] x[2j + k - 32], zeros outside the row."""
    L = x.shape[1]
    M = (L + 1) // 2
    xp = np.pad(x, ((0, 0), (32, 32 + 1)))
    idx = 2 * np.arange(M)
    y = h[32] * xp[:, idx + 32]
    for k in range(1, 64, 2):
        y = y + h[k] * xp[:, idx + k]
    return y


def frame_spectra(x, n_fft, hop, frames):
    """rfft of the unwindowed frames that start at t*hop - n_fft/2, zeros outside the row."""
    B, L = x.shape
    starts = np.arange(frames) * hop - n_fft // 2
    idx = starts[:, None] + np.arange(n_fft)[None, :]
    inside = (idx >= 0) & (idx < L)
    fr = np.where(inside[None], x[:, np.clip(idx, 0, max(L - 1, 0))], 0.0)
    return np.fft.rfft(fr, axis=-1)  # [B, frames, bins]


def model_cqt(x, plan, n_bins, frames):
    """Complex coefficients [B, n_bins, frames] in double; later octaves overwrite."""
    x = x.astype(np.float64)
    out = np.zeros((x.shape[0], n_bins, frames), np.complex128)
    cur = x
    for level in range(plan["n_levels"]):
        for (lv, hop, n_fft, bin0, re, im) in plan["octaves"]:
            if lv != level:
                continue
            spec = frame_spectra(cur, n_fft, hop, frames)
            z = spec @ (re + 1j * im).T  # [B, frames, rows]
            out[:, bin0:bin0 + re.shape[0], :] = np.transpose(z, (0, 2, 1))
        if level + 1 < plan["n_levels"]:
            cur = halve(cur, plan["taps"])
    return out


def model_chroma_raw(x, plan, frames):
    """Class sums of |Q| over every octave (overlaps add), [B, n_chroma, frames]."""
    x = x.astype(np.float64)
    out = np.zeros((x.shape[0], plan["n_chroma"], frames))
    cur = x
    for level in range(plan["n_levels"]):
        for (lv, hop, n_fft, bin0, re, im) in plan["octaves"]:
            if lv != level:
                continue
            z = np.abs(frame_spectra(cur, n_fft, hop, frames) @ (re + 1j * im).T)
            for r in range(re.shape[0]):
                out[:, plan["classes"][bin0 + r], :] += z[:, :, r]
        if level + 1 < plan["n_levels"]:
            cur = halve(cur, plan["taps"])
    return out


def kind_of(C, kind, eps=1e-10):
    p = C.real ** 2 + C.imag ** 2
    return {"complex": C, "magnitude": np.sqrt(p), "power": p,
            "db": 10 * np.log10(p + eps)}[kind]


# ---------------------------------------------------------------------------------------------
# plans


def random_plan(n_levels, rows=3, n_fft=64, hop0=32, overlap=False, n_chroma=0, sparse=True):
    """One octave per level (hop halving with the level), rows bins each, random kernels whose
    rows are non-zero on a band only; with overlap, a second level-0 octave re-covers bins."""
    nb = n_fft // 2 + 1
    octaves = []
    for level in range(n_levels):
        re, im = RNG.standard_normal((rows, nb)), RNG.standard_normal((rows, nb))
        if sparse:
            for r in range(rows):
                lo, hi = sorted(RNG.integers(0, nb, 2))
                mask = (np.arange(nb) >= lo) & (np.arange(nb) <= hi)
                re[r] *= mask
                im[r] *= mask
        octaves.append((level, max(hop0 >> level, 1), n_fft, (n_levels - 1 - level) * rows, re, im))
    n_bins = n_levels * rows
    if overlap:
        re, im = RNG.standard_normal((2, nb)), RNG.standard_normal((2, nb))
        octaves.append((0, hop0, n_fft, n_bins - 2, re, im))
    plan = dict(key=new_key("fwd"), n_levels=n_levels, octaves=octaves, taps=halfband_taps(),
                n_bins=n_bins, hop=hop0)
    if n_chroma:
        plan["classes"] = np.arange(n_bins) % n_chroma
        plan["n_chroma"] = n_chroma
    register(plan)
    return plan


def register(plan):
    kw = {}
    if "classes" in plan:
        kw = dict(classes=plan["classes"], n_chroma=plan["n_chroma"])
    _jaxbridge.cqt_register(plan["key"], plan["n_levels"], list(plan["octaves"]), plan["taps"],
                            **kw)


def frames_of(L, hop):
    return L // hop + 1


def cqt_call(plan, x, kind, frames, eps=1e-10):
    dtype = COMPLEX[x.dtype.type] if kind == "complex" else x.dtype
    return ffi("wispen_cqt", (x.shape[0], plan["n_bins"], frames), dtype, x,
               plan_key=plan["key"], n_bins=I64(plan["n_bins"]), frames=I64(frames),
               output=kind, eps=np.float64(eps))


def tol(dtype, scale):
    return 200 * np.finfo(np.dtype(dtype)).eps * scale


# ---------------------------------------------------------------------------------------------
# forward against the model

# (n_levels, B, L): one level, several levels, a long signal, very short signals (L = 1: every
# level has one sample; L = 33: every decimator output is a guarded one).
CQT_CASES = [(1, 2, 700), (3, 2, 1000), (4, 1, 20000), (3, 1, 1), (2, 3, 33), (5, 2, 97)]


@pytest.mark.parametrize("n_levels, B, L", CQT_CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cqt_matches_numpy_cascade(n_levels, B, L, dtype):
    plan = random_plan(n_levels)
    x = RNG.standard_normal((B, L)).astype(dtype)
    frames = frames_of(L, plan["hop"])
    want = model_cqt(x, plan, plan["n_bins"], frames)
    scale = np.abs(want).max() + 1e-300
    for kind in KINDS:
        got = cqt_call(plan, x, kind, frames)
        ref = kind_of(want, kind)
        if kind == "db":
            # dB is absolute in its own units; bins near zero power are ill-conditioned.
            keep = np.abs(want) > 1e-3 * scale
            np.testing.assert_allclose(got[keep], ref[keep], rtol=0, atol=tol(dtype, 1e4))
        else:
            s = scale ** 2 if kind == "power" else scale
            np.testing.assert_allclose(got, ref, rtol=0, atol=tol(dtype, s * 30), err_msg=kind)


def test_cqt_overlapping_octaves_keep_the_last_written_and_chroma_adds_both():
    plan = random_plan(2, overlap=True, n_chroma=3)
    x = RNG.standard_normal((2, 900))
    frames = frames_of(900, plan["hop"])
    got = cqt_call(plan, x, "complex", frames)
    np.testing.assert_allclose(got, model_cqt(x, plan, plan["n_bins"], frames), atol=1e-9)
    raw = model_chroma_raw(x, plan, frames)
    want = raw / np.maximum(raw.max(axis=1, keepdims=True), 1e-30)
    chroma = ffi("wispen_chroma", (2, 3, frames), np.float64, x, plan_key=plan["key"],
                 n_bins=I64(plan["n_bins"]), n_chroma=I64(99), frames=I64(frames))
    np.testing.assert_allclose(chroma, want, atol=1e-12)


def test_cqt_bins_no_octave_covers_are_zero():
    plan = random_plan(2)
    x = RNG.standard_normal((1, 500))
    frames = frames_of(500, plan["hop"])
    n_bins = plan["n_bins"] + 4
    got = ffi("wispen_cqt", (1, n_bins, frames), np.float64, x, plan_key=plan["key"],
              n_bins=I64(n_bins), frames=I64(frames), output="db", eps=np.float64(1e-10))
    assert np.all(got[:, plan["n_bins"]:, :] == 0)


# ---------------------------------------------------------------------------------------------
# librosa

SR = 22050


def librosa_top_octave_plan(hop, fmin, bins):
    """A one-level plan whose rows are librosa's own filters for these frequencies: wavelet
    filters padded to n_fft, scaled by length / n_fft, transformed, then divided by
    sqrt(length) as librosa.cqt's scale=True does. Chroma classes: bin 0 is C."""
    import librosa
    freqs = librosa.cqt_frequencies(n_bins=bins, fmin=fmin, bins_per_octave=12)
    alpha = librosa.filters._relative_bandwidth(freqs=freqs)
    basis, lengths = librosa.filters.wavelet(freqs=freqs, sr=SR, pad_fft=True, alpha=alpha,
                                             norm=1, filter_scale=1)
    n_fft = basis.shape[1]
    # librosa builds the basis in complex64 and transforms it with scipy.fft in that precision.
    basis *= lengths[:, None] / float(n_fft)
    fb = scipy.fft.fft(basis, n=n_fft, axis=1)[:, :n_fft // 2 + 1].astype(np.complex128)
    fb = fb / np.sqrt(lengths)[:, None]
    plan = dict(key=new_key("librosa"), n_levels=1, taps=halfband_taps(), n_bins=bins, hop=hop,
                octaves=[(0, hop, n_fft, 0, fb.real.copy(), fb.imag.copy())],
                classes=np.arange(bins) % 12, n_chroma=12)
    register(plan)
    return plan


@pytest.mark.optional_package("librosa")
def test_cqt_reproduces_librosa_on_a_full_rate_octave():
    import librosa
    hop, fmin = 256, librosa.note_to_hz("C7")
    plan = librosa_top_octave_plan(hop, fmin, 12)
    t = np.arange(SR // 2) / SR
    y = np.sin(2 * np.pi * 2300 * t) + 0.3 * RNG.standard_normal(t.size)
    want = librosa.cqt(y, sr=SR, hop_length=hop, fmin=fmin, n_bins=12, bins_per_octave=12,
                       pad_mode="constant", sparsity=0.0, tuning=0.0, dtype=np.complex128)
    frames = want.shape[-1]
    got = cqt_call(plan, y[None], "complex", frames)[0]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * np.abs(want).max())
    # chroma_cqt on |our CQT| with the same class map (bin 0 is C) against our chroma
    ours = ffi("wispen_chroma", (1, 12, frames), np.float64, y[None], plan_key=plan["key"],
               n_bins=I64(12), n_chroma=I64(12), frames=I64(frames))[0]
    ref = librosa.feature.chroma_cqt(C=np.abs(got), sr=SR, hop_length=hop, n_chroma=12,
                                     bins_per_octave=12, fmin=fmin)
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-12)


@pytest.mark.optional_package("librosa")
def test_cqt_over_several_levels_finds_librosa_peaks():
    """Over several levels librosa resamples with its own filter: peak bins of tones and the
    magnitude pattern agree, values not."""
    import librosa
    levels, hop = 3, 512
    fmin = librosa.note_to_hz("C5")
    n_bins = 12 * levels
    freqs = librosa.cqt_frequencies(n_bins=n_bins, fmin=fmin, bins_per_octave=12)
    alpha = librosa.filters._relative_bandwidth(freqs=freqs)
    octaves = []
    for o in range(levels):
        sl = slice(n_bins - 12 * (o + 1), n_bins - 12 * o)
        sr_o = SR / 2 ** o
        basis, lengths = librosa.filters.wavelet(freqs=freqs[sl], sr=sr_o, pad_fft=True,
                                                 alpha=alpha[sl], norm=1)
        n_fft = basis.shape[1]
        fb = np.fft.fft(basis * lengths[:, None] / n_fft, axis=1)[:, :n_fft // 2 + 1]
        full_lengths = lengths * 2 ** o
        fb = fb * np.sqrt(2 ** o) / np.sqrt(full_lengths)[:, None]
        octaves.append((o, hop >> o, n_fft, sl.start, fb.real.copy(), fb.imag.copy()))
    taps = ss.firwin(65, 0.5 * 0.9)
    taps[0::2] = 0
    taps[32] = 0.5
    taps = taps / taps.sum()
    plan = dict(key=new_key("librosa3"), n_levels=levels, taps=taps, n_bins=n_bins, hop=hop,
                octaves=octaves)
    register(plan)
    t = np.arange(2 * SR) / SR
    tones = [freqs[4], freqs[17], freqs[30]]
    y = sum(np.sin(2 * np.pi * f * t) for f in tones)
    want = np.abs(librosa.cqt(y, sr=SR, hop_length=hop, fmin=fmin, n_bins=n_bins,
                              bins_per_octave=12, pad_mode="constant", tuning=0.0))
    frames = want.shape[-1]
    got = cqt_call(plan, y[None], "magnitude", frames)[0]
    np.testing.assert_allclose(got, np.abs(model_cqt(y[None], plan, n_bins, frames))[0],
                               atol=1e-9)
    mid = slice(frames // 4, 3 * frames // 4)
    for o in range(levels):
        band = slice(12 * o, 12 * (o + 1))
        assert np.argmax(got[band, mid].mean(axis=1)) == np.argmax(want[band, mid].mean(axis=1))
    corr = np.corrcoef(got[:, mid].ravel(), want[:, mid].ravel())[0, 1]
    assert corr > 0.95, corr


# ---------------------------------------------------------------------------------------------
# inverses


def register_inverse(key, octaves):
    _jaxbridge.icqt_register(key, [tuple(o) for o in octaves])


def model_icqt_direct(C, octaves, hop, length):
    B, _, frames = C.shape
    y = np.zeros((B, length))
    for (level, n_fft, bin0, n_rows, table) in octaves:
        n_full = n_fft << level
        T = np.asarray(table).reshape(n_rows, n_fft // 2 + 1)
        S = np.einsum("brf,rj->bfj", C[:, bin0:bin0 + n_rows, :], T)
        S = np.concatenate([S, np.zeros((B, frames, n_full // 2 + 1 - S.shape[-1]))], axis=-1)
        U = np.fft.irfft(S, n=n_full, axis=-1) * 2 ** level
        A = np.zeros((B, length))
        count = np.zeros(length)
        for f in range(frames):
            s = hop * f
            n = max(min(length - s, n_full), 0)
            A[:, s:s + n] += U[:, f, :n]
            # frames whose span [hop f, hop f + n_full) holds t, cut or not
            count[s:min(s + n_full, length)] += 1
        y += A / np.maximum(count, 1)
    return y


def complex_table(rows, bins):
    return RNG.standard_normal((rows, bins)) + 1j * RNG.standard_normal((rows, bins))


# (octaves, B, n_bins, frames, hop, length): levels 0 to 2 with an odd frame length and a
# real table; a deep level whose full-rate frames (2^16 samples) are synthesised in several
# slabs that split the rows.
ICQT_CASES = [
    ([(0, 32, 0, 3, complex_table(3, 17)), (2, 16, 3, 2, RNG.standard_normal(18)),
      (1, 33, 1, 4, complex_table(4, 17))], 2, 7, 9, 24, 230),
    ([(10, 64, 0, 2, complex_table(2, 33)), (0, 64, 1, 1, complex_table(1, 33))],
     3, 2, 90, 700, 70000),
]


@pytest.mark.parametrize("case", range(len(ICQT_CASES)))
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_icqt_direct_matches_numpy(case, dtype):
    octaves, B, n_bins, frames, hop, length = ICQT_CASES[case]
    key = new_key("inv")
    register_inverse(key, octaves)
    C = (RNG.standard_normal((B, n_bins, frames)) + 1j * RNG.standard_normal((B, n_bins, frames)))
    C = C.astype(dtype)
    real = np.float64 if dtype == np.complex128 else np.float32
    got = ffi("wispen_icqt_direct", (B, length), real, C, plan_key=key, hop=I64(hop),
              length=I64(length))
    octs = [(lv, n, b0, nr, np.asarray(t, np.complex128)) for (lv, n, b0, nr, t) in octaves]
    want = model_icqt_direct(C.astype(np.complex128), octs, hop, length)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(real, 50 * np.abs(want).max()))


def explicit_operator(plan, L, frames):
    """The complex transform as a matrix [n_bins*frames, L] from unit vectors."""
    cols = ffi("wispen_cqt", (L, plan["n_bins"], frames), np.complex128, np.eye(L),
               plan_key=plan["key"], n_bins=I64(plan["n_bins"]), frames=I64(frames),
               output="complex", eps=np.float64(1e-10))
    return cols.reshape(L, -1).T


def test_icqt_cg_matches_scipy_cg_on_the_normal_equations():
    plan = random_plan(2, rows=2, n_fft=32, hop0=16, sparse=False)
    L, n_iter = 60, 7
    frames = frames_of(L, 16)
    A = explicit_operator(plan, L, frames)
    M = (A.conj().T @ A).real
    C = RNG.standard_normal((2, plan["n_bins"], frames)) + 1j * RNG.standard_normal(
        (2, plan["n_bins"], frames))
    y0 = RNG.standard_normal((2, L))
    got = ffi("wispen_icqt_cg", (2, L), np.float64, C, y0, plan_key=plan["key"],
              n_iter=I64(n_iter))
    for b in range(2):
        rhs = (A.conj().T @ C[b].reshape(-1)).real
        want, _ = sla.cg(M, rhs, x0=y0[b], maxiter=n_iter, rtol=0, atol=0)
        np.testing.assert_allclose(got[b], want, rtol=0, atol=1e-7 * np.abs(want).max())
    same = ffi("wispen_icqt_cg", (2, L), np.float64, C, y0, plan_key=plan["key"], n_iter=I64(0))
    np.testing.assert_array_equal(same, y0)


@pytest.mark.optional_package("librosa")
def test_icqt_direct_reconstructs_as_well_as_librosa():
    """On one full-rate octave, tones inside its band: the direct inverse with the least-squares
    synthesis table of the plan's own rows (frames shifted back by n_fft/2, since synthesis
    frames start at hop·f) against librosa.icqt of librosa's coefficients, by SNR."""
    import librosa
    hop, fmin = 128, librosa.note_to_hz("C7")
    plan = librosa_top_octave_plan(hop, fmin, 12)
    n_fft = plan["octaves"][0][2]
    K = plan["octaves"][0][4] + 1j * plan["octaves"][0][5]
    register_inverse(plan["key"], [(0, n_fft, 0, 12, np.linalg.pinv(K).T)])
    t = np.arange(SR // 2) / SR
    y = sum(np.sin(2 * np.pi * f * t) for f in (2200, 2600, 3300))
    C = cqt_call(plan, y[None], "complex", frames_of(y.size, hop))
    ours = ffi("wispen_icqt_direct", (1, y.size + n_fft // 2), np.float64, C,
               plan_key=plan["key"], hop=I64(hop), length=I64(y.size + n_fft // 2))[0]
    ours = ours[n_fft // 2:]
    Cl = librosa.cqt(y, sr=SR, hop_length=hop, fmin=fmin, n_bins=12, bins_per_octave=12,
                     tuning=0.0)
    theirs = librosa.icqt(Cl, sr=SR, hop_length=hop, fmin=fmin, bins_per_octave=12,
                          length=y.size)
    mid = slice(y.size // 4, 3 * y.size // 4)

    def snr(est):
        scale = np.dot(est[mid], y[mid]) / np.dot(est[mid], est[mid])
        return 10 * np.log10(np.sum(y[mid] ** 2) / np.sum((y[mid] - scale * est[mid]) ** 2))

    assert snr(ours) > snr(theirs) - 3, (snr(ours), snr(theirs))


# ---------------------------------------------------------------------------------------------
# adjoints


def cqt_fn(plan, L, frames, kind):
    """x -> the CQT of kind through the targets, with its adjoint as the VJP."""
    register_targets()
    key, n_bins = plan["key"], plan["n_bins"]
    attrs = dict(plan_key=key, n_bins=I64(n_bins), frames=I64(frames), output=kind,
                 eps=np.float64(1e-10))

    def forward(x):
        dtype = jnp.complex128 if kind == "complex" else x.dtype
        out = jax.ShapeDtypeStruct((x.shape[0], n_bins, frames), dtype)
        return jax.ffi.ffi_call("wispen_cqt", out)(x, **attrs)

    @jax.custom_vjp
    def f(x):
        return forward(x)

    def fwd(x):
        return forward(x), x

    def bwd(x, ct):
        if kind == "complex":
            ct = jnp.conj(ct)  # JAX's cotangent of a complex output is the conjugate
        out = jax.ShapeDtypeStruct(x.shape, x.dtype)
        return (jax.ffi.ffi_call("wispen_cqt_adjoint", out)(ct, x, **attrs),)

    f.defvjp(fwd, bwd)
    return f


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n_levels, overlap", [(1, False), (3, False), (2, True)])
def test_cqt_adjoint_passes_check_grads(kind, n_levels, overlap):
    plan = random_plan(n_levels, rows=2, n_fft=32, hop0=8, overlap=overlap, sparse=False)
    L = 90
    frames = frames_of(L, 8)
    f = cqt_fn(plan, L, frames, kind)
    # A signal whose coefficients keep clear of zero, where |z| and log |z|² have no usable
    # finite differences.
    rng = np.random.default_rng(n_levels * 10 + KINDS.index(kind))
    for _ in range(100):
        x = rng.standard_normal((2, L))
        z = np.abs(model_cqt(x, plan, plan["n_bins"], frames))
        if z.min() > 0.01 * z.max():
            break
    else:
        pytest.fail("no signal without near-zero coefficients")
    check_grads(f, (x,), order=1, modes=["rev"], atol=1e-5, rtol=1e-5)


def test_chroma_adjoint_is_the_gradient_with_the_normaliser_held():
    plan = random_plan(3, rows=4, n_fft=32, hop0=16, overlap=True, n_chroma=5)
    B, L = 2, 150
    frames = frames_of(L, 16)
    x = RNG.standard_normal((B, L))
    G = RNG.standard_normal((B, 5, frames))
    m = model_chroma_raw(x, plan, frames).max(axis=1, keepdims=True)

    def objective(v):
        return np.sum(G * model_chroma_raw(v, plan, frames) / m)

    got = ffi("wispen_chroma_adjoint", (B, L), np.float64, G, x, plan_key=plan["key"],
              n_bins=I64(plan["n_bins"]), n_chroma=I64(5), frames=I64(frames))
    for _ in range(3):
        v = RNG.standard_normal((B, L))
        h = 1e-6
        fd = (objective(x + h * v) - objective(x - h * v)) / (2 * h)
        np.testing.assert_allclose(np.sum(got * v), fd, rtol=1e-6, atol=1e-8)
    # a zero cotangent contributes nothing, whatever the signal
    zero = ffi("wispen_chroma_adjoint", (B, L), np.float64, np.zeros_like(G), x,
               plan_key=plan["key"], n_bins=I64(plan["n_bins"]), n_chroma=I64(5),
               frames=I64(frames))
    assert np.all(zero == 0)


IDENTITY_SCRIPT = r"""
import sys, numpy as np
sys.path[:0] = sys.argv[1:3]
import _jaxbridge
from jaxbridge_targets import ffi
rng = np.random.default_rng(5)
nb = 129
octs = [(lv, 128 >> lv, 256, 12 * (2 - lv), rng.standard_normal((12, nb)),
         rng.standard_normal((12, nb))) for lv in range(3)]
taps = rng.standard_normal(65)
_jaxbridge.cqt_register("k", 3, octs, taps)
B, L = 3, 20000
frames = L // 128 + 1
x = rng.standard_normal((B, L))
w = rng.standard_normal((B, 36, frames)) + 1j * rng.standard_normal((B, 36, frames))
a = dict(plan_key="k", n_bins=np.int64(36), frames=np.int64(frames), output="complex",
         eps=np.float64(1e-10))
Ax = ffi("wispen_cqt", (B, 36, frames), np.complex128, x, **a)
Aw = ffi("wispen_cqt_adjoint", (B, L), np.float64, w, x, **a)
lhs = np.sum(Ax.real * w.real + Ax.imag * w.imag)
rhs = np.sum(x * Aw)
assert abs(lhs - rhs) <= 1e-10 * abs(lhs), (lhs, rhs)
np.save(sys.argv[3], Aw)
"""


def test_complex_adjoint_identity_over_threads_and_blocks(tmp_path):
    here = str(pathlib.Path(__file__).parent)
    build = str(pathlib.Path(_jaxbridge.__file__).parent)
    script = tmp_path / "identity.py"
    script.write_text(IDENTITY_SCRIPT)
    results = []
    for threads, block in [("1", "256"), ("8", "16")]:
        out = tmp_path / f"aw-{threads}-{block}.npy"
        env = dict(os.environ, WISPEN_NUM_THREADS=threads, WISPEN_BLOCK_KB=block)
        subprocess.run([sys.executable, str(script), build, here, str(out)], env=env, check=True,
                       timeout=300)
        results.append(np.load(out))
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


# ---------------------------------------------------------------------------------------------
# refusals


def test_cqt_calls_refused_in_order():
    plan = random_plan(2, n_chroma=3)
    key, nbins = plan["key"], plan["n_bins"]
    x = RNG.standard_normal((2, 200))
    fr = frames_of(200, plan["hop"])
    good = dict(plan_key=key, n_bins=I64(nbins), frames=I64(fr), output="magnitude",
                eps=np.float64(1e-10))
    # output text before the key, the key before the shapes
    bad_out = ffi_error("wispen_cqt", (3,), np.float64, x[0],
                        **dict(good, output="mag", plan_key="nope"))
    assert bad_out.startswith("output must be one of"), bad_out
    assert ffi_error("wispen_cqt", (2, nbins, fr), np.float64, x,
                     **dict(good, plan_key="never-registered")) == \
        "invalid unordered_map<K, T> key"
    cases = [
        ("wispen_cqt", (2, nbins, fr), np.float64, (x[0],), {}, "cqt: signal must be"),
        ("wispen_cqt", (2, nbins, fr), np.float64, (x,), dict(n_bins=I64(nbins - 1)),
         "cqt: the plan's octaves fill"),
        ("wispen_cqt", (2, nbins, fr), np.float64, (x,), dict(n_bins=I64(0)),
         "cqt: n_bins must be in"),
        ("wispen_cqt", (2, nbins, fr + 1), np.float64, (x,), {}, "cqt: result must be"),
        ("wispen_cqt", (2, nbins, fr), np.float64, (x,), dict(output="complex"),
         "cqt: result must be"),
        ("wispen_cqt_adjoint", (2, 200), np.float64,
         (np.zeros((2, nbins, fr), np.float32), x), {}, "cqt adjoint: cotangent must be"),
        ("wispen_cqt_adjoint", (2, 199), np.float64, (np.zeros((2, nbins, fr)), x), {},
         "cqt adjoint: result must be"),
    ]
    for target, shape, dtype, args, change, text in cases:
        msg = ffi_error(target, shape, dtype, *args, **dict(good, **change))
        assert msg.startswith(text), (target, change, msg)


def test_chroma_and_inverse_calls_refused():
    no_classes = random_plan(2)
    plan = random_plan(2, n_chroma=3)
    x = RNG.standard_normal((2, 200))
    fr = frames_of(200, 32)
    ch = dict(n_bins=I64(plan["n_bins"]), n_chroma=I64(3), frames=I64(fr))
    assert ffi_error("wispen_chroma", (2, 3, fr), np.float64, x, plan_key=no_classes["key"],
                     **ch).startswith("chroma: the plan has no chroma classes")
    assert ffi_error("wispen_chroma", (2, 4, fr), np.float64, x, plan_key=plan["key"],
                     **ch).startswith("chroma: result must be [2, 3, ")
    assert ffi_error("wispen_chroma_adjoint", (2, 200), np.float64, np.zeros((2, 4, fr)), x,
                     plan_key=plan["key"], **ch).startswith("chroma adjoint: cotangent must be")
    C = np.zeros((2, plan["n_bins"], fr), np.complex128)
    # a key with only a forward half has nothing for the direct inverse
    assert ffi_error("wispen_icqt_direct", (2, 100), np.float64, C, plan_key=plan["key"],
                     hop=I64(32), length=I64(100)).startswith("icqt: the plan has no inverse")
    inv = new_key("inv-only")
    register_inverse(inv, [(1, 16, 2, 3, np.ones((3, 9)))])
    assert ffi_error("wispen_icqt_cg", (2, 100), np.float64, C, np.zeros((2, 100)),
                     plan_key=inv, n_iter=I64(3)).startswith("icqt: the plan has no forward")
    for hop, length, shape, text in [(0, 100, (2, 100), "icqt: hop must be"),
                                     (32, 100, (2, 99), "icqt: result must be"),
                                     (32, 100, (2, 100), None)]:
        args = dict(plan_key=inv, hop=I64(hop), length=I64(length))
        if text is None:
            assert ffi("wispen_icqt_direct", shape, np.float64, C, **args).shape == shape
        else:
            assert ffi_error("wispen_icqt_direct", shape, np.float64, C, **args).startswith(text)
    narrow = np.zeros((2, 4, fr), np.complex128)
    assert ffi_error("wispen_icqt_direct", (2, 100), np.float64, narrow, plan_key=inv,
                     hop=I64(32), length=I64(100)).startswith("icqt: the plan's octaves fill 5")
    assert ffi_error("wispen_icqt_cg", (2, 100), np.float64, C, np.zeros((3, 100)),
                     plan_key=plan["key"], n_iter=I64(3)).startswith("icqt: coefficients have")
    assert ffi_error("wispen_icqt_cg", (2, 100), np.float64, C, np.zeros((2, 100)),
                     plan_key=plan["key"], n_iter=I64(2 ** 40)).startswith("icqt: n_iter")


# ---------------------------------------------------------------------------------------------
# registry


def small_octave(level=0, hop=16, n_fft=32, bin0=0, rows=2):
    nb = n_fft // 2 + 1
    return (level, hop, n_fft, bin0, RNG.standard_normal((rows, nb)),
            RNG.standard_normal((rows, nb)))


def test_first_fill_wins_and_halves_are_independent():
    key = new_key("reg")
    before = _jaxbridge.cache_info()["cqt_plans"]
    _jaxbridge.icqt_register(key, [(0, 32, 0, 2, np.ones((2, 17)))])
    assert _jaxbridge.cache_info()["cqt_plans"] == before + 1
    first = small_octave()
    taps = halfband_taps()
    _jaxbridge.cqt_register(key, 1, [first], taps)
    # a filled half ignores later calls, even with arguments that could not be converted
    _jaxbridge.cqt_register(key, 3, [small_octave()], "not taps", classes="nor classes")
    _jaxbridge.icqt_register(key, [(0, 32, 0, 2, "not a table")])
    assert _jaxbridge.cache_info()["cqt_plans"] == before + 1
    x = RNG.standard_normal((1, 100))
    plan = dict(key=key, n_levels=1, octaves=[first], taps=taps, n_bins=2)
    got = cqt_call(plan, x, "complex", 7)
    np.testing.assert_allclose(got, model_cqt(x, plan, 2, 7), atol=1e-10)
    C = np.ones((1, 2, 3), np.complex128)
    y = ffi("wispen_icqt_direct", (1, 40), np.float64, C, plan_key=key, hop=I64(8),
            length=I64(40))
    assert np.all(np.isfinite(y)) and np.any(y != 0)


def oct_with(index, value, base=None):
    items = list(base or small_octave())
    items[index] = value
    return tuple(items)


NB = 17
# (n_levels, octaves, taps, classes, n_chroma, exception, text at the start of the message)
BAD_FORWARD = [
    (1, (small_octave(),), None, None, 0, TypeError, ""),
    (1, [small_octave()], "abc", None, 0, ValueError, "could not convert"),
    (1, [5], None, None, 0, TypeError, ""),
    (1, [small_octave()[:5]], None, None, 0, IndexError, ""),
    (1, [oct_with(0, 1.0)], None, None, 0, RuntimeError, ""),
    (1, [oct_with(4, np.ones(NB))], None, None, 0, IndexError, "invalid axis"),
    (1, [small_octave()], None, [0, "x"], 3, ValueError, "invalid literal"),
    (0, [small_octave()], None, None, 0, ValueError, "cqt_register: n_levels must be at least 1"),
    (1, [small_octave()], np.ones(63), None, 0, ValueError, "cqt_register: taps must hold"),
    (1, [oct_with(4, np.ones((2, NB + 1)))], None, None, 0, ValueError,
     "cqt_register: octave 0: kernel rows must have n_fft/2+1 = 17 values, got 18"),
    (1, [oct_with(5, np.ones((2, NB - 1)))], None, None, 0, ValueError,
     "cqt_register: octave 0: imaginary kernel must have"),
    (1, [oct_with(4, np.ones((0, NB)))], None, None, 0, ValueError,
     "cqt_register: octave 0: kernel must have at least 1 row"),
    (2, [small_octave(), small_octave(level=2)], None, None, 0, ValueError,
     "cqt_register: octave 1: level must be in [0, n_levels)"),
    (1, [small_octave(level=-1)], None, None, 0, ValueError, "cqt_register: octave 0: level"),
    (1, [small_octave(hop=0)], None, None, 0, ValueError, "cqt_register: octave 0: hop"),
    (1, [small_octave(bin0=-2)], None, None, 0, ValueError, "cqt_register: octave 0: bin0"),
    (1, [small_octave(bin0=3)], None, [0, 1, 2, 0], 3, ValueError,
     "cqt_register: classes must cover every octave's bins (5), got 4"),
    (1, [small_octave()], None, [0, 3], 3, ValueError,
     "cqt_register: classes must be in [0, n_chroma), got 3"),
    (1, [small_octave()], None, [0, -1], 3, ValueError, "cqt_register: classes must be in"),
]


@pytest.mark.parametrize("case", range(len(BAD_FORWARD)))
def test_failed_forward_registration_raises_and_stays_fillable(case):
    n_levels, octaves, taps, classes, n_chroma, exc, text = BAD_FORWARD[case]
    key = new_key("bad")
    taps = halfband_taps() if taps is None else taps
    with pytest.raises(exc) as info:
        _jaxbridge.cqt_register(key, n_levels, octaves, taps, classes, n_chroma)
    assert str(info.value).startswith(text), str(info.value)
    plan = dict(key=key, n_levels=1, octaves=[small_octave()], taps=halfband_taps(), n_bins=2)
    register(plan)
    x = RNG.standard_normal((1, 64))
    np.testing.assert_allclose(cqt_call(plan, x, "complex", 5), model_cqt(x, plan, 2, 5),
                               atol=1e-10)


BAD_INVERSE = [
    ((0, 32, 0, 2, np.ones((2, 17))), TypeError, ""),  # a tuple for the list
    ([(0, 32, 0, 2)], IndexError, ""),
    ([(0, 32.0, 0, 2, np.ones((2, 17)))], RuntimeError, ""),
    ([(0, 32, 0, 2, np.ones(33))], ValueError,
     "icqt_register: octave 0: table must hold n_rows * (n_fft/2+1) = 34 values, got 33"),
    ([(0, 32, 0, 0, np.ones(0))], ValueError, "icqt_register: octave 0: n_rows"),
    ([(0, 0, 0, 1, np.ones(1))], ValueError, "icqt_register: octave 0: n_fft"),
    ([(0, 32, 0, 1, np.ones(17)), (26, 64, 0, 1, np.ones(33))], ValueError,
     "icqt_register: octave 1: n_fft * 2^level exceeds int32"),
]


@pytest.mark.parametrize("case", range(len(BAD_INVERSE)))
def test_failed_inverse_registration_raises_and_stays_fillable(case):
    octaves, exc, text = BAD_INVERSE[case]
    key = new_key("badinv")
    with pytest.raises(exc) as info:
        _jaxbridge.icqt_register(key, octaves)
    assert str(info.value).startswith(text), str(info.value)
    _jaxbridge.icqt_register(key, [(1, 16, 0, 1, np.ones(9))])
    y = ffi("wispen_icqt_direct", (1, 50), np.float64, np.ones((1, 1, 2), np.complex128),
            plan_key=key, hop=I64(10), length=I64(50))
    assert np.any(y != 0)


def test_classes_none_ignores_n_chroma():
    key = new_key("nochroma")
    _jaxbridge.cqt_register(key, 1, [small_octave()], halfband_taps(), None, 12)
    assert ffi_error("wispen_chroma", (1, 12, 5), np.float64, np.zeros((1, 64)), plan_key=key,
                     n_bins=I64(2), n_chroma=I64(12), frames=I64(5)).startswith(
        "chroma: the plan has no chroma classes")


def test_registering_and_cache_info_while_targets_run():
    import threading
    plan = random_plan(4, rows=12, n_fft=256, hop0=128)
    x = jnp.asarray(RNG.standard_normal((4, 60000)))
    frames = frames_of(60000, 128)
    register_targets()
    out = jax.ShapeDtypeStruct((4, plan["n_bins"], frames), jnp.float64)
    run = jax.jit(lambda v: jax.ffi.ffi_call("wispen_cqt", out)(
        v, plan_key=plan["key"], n_bins=I64(plan["n_bins"]), frames=I64(frames),
        output="magnitude", eps=np.float64(1e-10)))
    run(x).block_until_ready()
    stop = threading.Event()
    errors = []

    def compute():
        try:
            while not stop.is_set():
                run(x).block_until_ready()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def registering(tag):
        try:
            for i in range(30):
                key = f"cqt-thread-{tag}-{i}"
                _jaxbridge.cqt_register(key, 1, [small_octave()], halfband_taps())
                _jaxbridge.icqt_register(key, [(0, 32, 0, 2, np.ones((2, 17)))])
                _jaxbridge.cache_info()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    workers = [threading.Thread(target=compute) for _ in range(2)]
    workers += [threading.Thread(target=registering, args=(t,)) for t in range(4)]
    for w in workers:
        w.start()
    for w in workers[2:]:
        w.join(timeout=120)
    stop.set()
    for w in workers[:2]:
        w.join(timeout=120)
    assert not any(w.is_alive() for w in workers)
    assert not errors, errors


def test_float_instances_agree_with_double():
    """Every target's float32 instance against its float64 instance on the same plan."""
    plan = random_plan(3, rows=4, n_fft=64, hop0=32, overlap=True, n_chroma=4)
    B, L = 2, 1500
    fr = frames_of(L, 32)
    nbins = plan["n_bins"]
    x = RNG.standard_normal((B, L))
    base = dict(plan_key=plan["key"], n_bins=I64(nbins), frames=I64(fr), eps=np.float64(1e-6))
    for kind in KINDS:
        if kind == "complex":
            g = RNG.standard_normal((B, nbins, fr)) + 1j * RNG.standard_normal((B, nbins, fr))
        else:
            g = RNG.standard_normal((B, nbins, fr))
        got = {}
        for real, cplx in COMPLEX.items():
            gg = g.astype(cplx if kind == "complex" else real)
            got[real] = ffi("wispen_cqt_adjoint", (B, L), real, gg, x.astype(real),
                            output=kind, **base)
        scale = np.abs(got[np.float64]).max()
        np.testing.assert_allclose(got[np.float32], got[np.float64], rtol=0,
                                   atol=3e-4 * scale, err_msg=kind)
    ch = dict(plan_key=plan["key"], n_bins=I64(nbins), n_chroma=I64(4), frames=I64(fr))
    G = RNG.standard_normal((B, 4, fr))
    for target, args, shape in [("wispen_chroma", (x,), (B, 4, fr)),
                                ("wispen_chroma_adjoint", (G, x), (B, L))]:
        r64 = ffi(target, shape, np.float64, *args, **ch)
        r32 = ffi(target, shape, np.float32, *[a.astype(np.float32) for a in args], **ch)
        np.testing.assert_allclose(r32, r64, rtol=0, atol=3e-4 * np.abs(r64).max(), err_msg=target)
    C = RNG.standard_normal((B, nbins, fr)) + 1j * RNG.standard_normal((B, nbins, fr))
    y0 = RNG.standard_normal((B, L))
    cg = {real: ffi("wispen_icqt_cg", (B, L), real, C.astype(cplx), y0.astype(real),
                    plan_key=plan["key"], n_iter=I64(3)) for real, cplx in COMPLEX.items()}
    np.testing.assert_allclose(cg[np.float32], cg[np.float64], rtol=0,
                               atol=3e-3 * np.abs(cg[np.float64]).max())
