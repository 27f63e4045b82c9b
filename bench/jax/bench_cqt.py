"""The constant-Q targets through jax.jit against the usual CPU references in this run.

Case: 8 rows x 60 s at 22050 Hz in float32, 84 bins (7 octaves of 12 from C1), hop 512, on a
plan whose octave rows are librosa's own wavelet filters (one octave per decimation level).
CQT magnitude: wispen_cqt against librosa.cqt and a jnp implementation of the same plan
(decimation by convolution, gathered frames, rfft, band products) under jax.jit. Chroma:
wispen_chroma against librosa.feature.chroma_cqt. Value and gradient of sum(|CQT|): wispen_cqt
with wispen_cqt_adjoint as its VJP against jax.value_and_grad of the jnp version. Direct
inverse: wispen_icqt_direct against librosa.icqt. CG: one iteration of wispen_icqt_cg against
one forward plus one adjoint (their ratio, near 1 when the iteration adds nothing else)."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import librosa  # noqa: E402
import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402
import scipy.signal as ss  # noqa: E402

import _jaxbridge  # noqa: E402
from common import agrees, best_time, print_table, ready, register_targets  # noqa: E402

SR, ROWS, SECONDS, HOP = 22050, 8, 60, 512
LEVELS, BPO = 7, 12
N_BINS = LEVELS * BPO
FMIN = librosa.note_to_hz("C1")
BUDGET = 30.0
I64 = np.int64


def halfband_taps():
    h = ss.firwin(65, 0.45)
    h[0::2] = 0.0
    h[32] = 0.5
    return h / h.sum()


def librosa_octaves():
    """(level, hop, n_fft, bin0, complex rows) per octave, top octave at level 0."""
    freqs = librosa.cqt_frequencies(n_bins=N_BINS, fmin=FMIN, bins_per_octave=BPO)
    alpha = librosa.filters._relative_bandwidth(freqs=freqs)
    octaves = []
    for o in range(LEVELS):
        sl = slice(N_BINS - BPO * (o + 1), N_BINS - BPO * o)
        basis, lengths = librosa.filters.wavelet(freqs=freqs[sl], sr=SR / 2 ** o, pad_fft=True,
                                                 alpha=alpha[sl], norm=1)
        n_fft = basis.shape[1]
        fb = scipy.fft.fft(basis * lengths[:, None] / n_fft, axis=1)[:, :n_fft // 2 + 1]
        fb = fb.astype(np.complex128) * np.sqrt(2 ** o) / np.sqrt(lengths * 2 ** o)[:, None]
        octaves.append((o, HOP >> o, n_fft, sl.start, fb))
    return octaves


def register_plan(key, octaves, taps):
    fwd = [(lv, hop, n_fft, b0, K.real.copy(), K.imag.copy()) for (lv, hop, n_fft, b0, K) in octaves]
    _jaxbridge.cqt_register(key, LEVELS, fwd, taps, classes=np.arange(N_BINS) % 12, n_chroma=12)
    inverse = [(lv, n_fft, b0, K.shape[0], np.linalg.pinv(K).T)
               for (lv, hop, n_fft, b0, K) in octaves]
    _jaxbridge.icqt_register(key, inverse)


def jnp_cqt_magnitude(octaves, taps, frames, dtype):
    """The same cascade in jnp for one row, under jax.lax.map over the rows."""
    h = jnp.asarray(taps, dtype)
    kernels = [jnp.asarray(K.T, jnp.complex64 if dtype == np.float32 else jnp.complex128)
               for (*_, K) in octaves]

    def one_row(x):
        cur = x
        parts = [None] * LEVELS
        for (level, hop, n_fft, bin0, _), K in zip(octaves, kernels):
            xp = jnp.pad(cur, (n_fft // 2, n_fft + hop * frames))
            idx = jnp.arange(frames)[:, None] * hop + jnp.arange(n_fft)[None, :]
            z = jnp.fft.rfft(xp[idx], axis=-1) @ K
            parts[LEVELS - 1 - level] = jnp.abs(z).T
            if level + 1 < LEVELS:
                # symmetric taps: y[j] = sum_k h[k] x[2j + k - 32] = full[2j + 32]
                full = jnp.convolve(cur, h, mode="full")
                cur = full[32::2][:(cur.shape[0] + 1) // 2]
        return jnp.concatenate(parts, axis=0)

    return lambda x: jax.lax.map(one_row, x)


def main():
    register_targets()
    rng = np.random.default_rng(0)
    t = np.arange(SECONDS * SR) / SR
    x = np.stack([np.sin(2 * np.pi * (110 * 2 ** (r / 12)) * t) + 0.1 * rng.standard_normal(t.size)
                  for r in range(ROWS)]).astype(np.float32)
    L = x.shape[1]
    frames = L // HOP + 1
    octaves = librosa_octaves()
    taps = halfband_taps()
    key = "bench-cqt"
    register_plan(key, octaves, taps)
    xd = jnp.asarray(x)
    attrs = dict(plan_key=key, n_bins=I64(N_BINS), frames=I64(frames), eps=np.float64(1e-10))
    mag_out = jax.ShapeDtypeStruct((ROWS, N_BINS, frames), jnp.float32)
    cqt_mag = jax.jit(lambda v: jax.ffi.ffi_call("wispen_cqt", mag_out)(
        v, output="magnitude", **attrs))
    jnp_mag = jax.jit(jnp_cqt_magnitude(octaves, taps, frames, np.float32))

    rows = []
    ours = np.asarray(cqt_mag(xd))
    ok_jnp = agrees("jnp cqt", jnp_mag(xd), ours, 1e-3)
    times = {"ours": best_time(lambda: ready(cqt_mag(xd)), budget=BUDGET)}
    times["librosa.cqt"] = best_time(lambda: np.abs(librosa.cqt(
        x, sr=SR, hop_length=HOP, fmin=FMIN, n_bins=N_BINS, bins_per_octave=BPO, tuning=0.0)),
        repeats=1, budget=BUDGET)
    times["jnp jit"] = best_time(lambda: ready(jnp_mag(xd)), repeats=2, budget=BUDGET) \
        if ok_jnp else None
    rows.append(("cqt magnitude", times))

    ch_out = jax.ShapeDtypeStruct((ROWS, 12, frames), jnp.float32)
    chroma = jax.jit(lambda v: jax.ffi.ffi_call("wispen_chroma", ch_out)(
        v, plan_key=key, n_bins=I64(N_BINS), n_chroma=I64(12), frames=I64(frames)))
    times = {"ours": best_time(lambda: ready(chroma(xd)), budget=BUDGET)}
    times["librosa chroma_cqt"] = best_time(lambda: librosa.feature.chroma_cqt(
        y=x, sr=SR, hop_length=HOP, fmin=FMIN, n_octaves=LEVELS, bins_per_octave=BPO,
        tuning=0.0), repeats=1, budget=BUDGET)
    rows.append(("chroma", times))

    @jax.custom_vjp
    def cqt_fn(v):
        return jax.ffi.ffi_call("wispen_cqt", mag_out)(v, output="magnitude", **attrs)

    def fwd(v):
        return cqt_fn(v), v

    def bwd(v, ct):
        out = jax.ShapeDtypeStruct(v.shape, v.dtype)
        return (jax.ffi.ffi_call("wispen_cqt_adjoint", out)(ct, v, output="magnitude", **attrs),)

    cqt_fn.defvjp(fwd, bwd)
    ours_vg = jax.jit(jax.value_and_grad(lambda v: jnp.sum(cqt_fn(v))))
    jnp_vg = jax.jit(jax.value_and_grad(lambda v: jnp.sum(jnp_cqt_magnitude(
        octaves, taps, frames, np.float32)(v))))
    g_ours = ours_vg(xd)[1]
    times = {"ours": best_time(lambda: ready(ours_vg(xd)[1]), budget=BUDGET)}
    ok = agrees("jnp grad", jnp_vg(xd)[1], g_ours, 1e-2)
    times["jax.grad jnp"] = best_time(lambda: ready(jnp_vg(xd)[1]), repeats=1,
                                      budget=BUDGET) if ok else None
    rows.append(("value and grad", times))

    c_out = jax.ShapeDtypeStruct((ROWS, N_BINS, frames), jnp.complex64)
    cqt_c = jax.jit(lambda v: jax.ffi.ffi_call("wispen_cqt", c_out)(v, output="complex", **attrs))
    C = cqt_c(xd)
    y_out = jax.ShapeDtypeStruct((ROWS, L), jnp.float32)
    icqt = jax.jit(lambda c: jax.ffi.ffi_call("wispen_icqt_direct", y_out)(
        c, plan_key=key, hop=I64(HOP), length=I64(L)))
    Cl = librosa.cqt(x, sr=SR, hop_length=HOP, fmin=FMIN, n_bins=N_BINS, bins_per_octave=BPO,
                     tuning=0.0)
    times = {"ours": best_time(lambda: ready(icqt(C)), budget=BUDGET)}
    times["librosa.icqt"] = best_time(lambda: librosa.icqt(
        Cl, sr=SR, hop_length=HOP, fmin=FMIN, bins_per_octave=BPO, tuning=0.0, length=L),
        repeats=1, budget=BUDGET)
    rows.append(("direct inverse", times))

    def cg(n):
        return jax.jit(lambda c, y0: jax.ffi.ffi_call("wispen_icqt_cg", y_out)(
            c, y0, plan_key=key, n_iter=I64(n)))

    cg1, cg3 = cg(1), cg(3)
    y0 = jnp.zeros_like(xd)
    per_iter = (best_time(lambda: ready(cg3(C, y0)), repeats=2, budget=BUDGET)
                - best_time(lambda: ready(cg1(C, y0)), repeats=2, budget=BUDGET)) / 2
    adj = jax.jit(lambda c, v: jax.ffi.ffi_call("wispen_cqt_adjoint", y_out)(
        c, v, output="complex", **attrs))
    pair = best_time(lambda: ready(adj(cqt_c(xd), xd)), budget=BUDGET)
    rows.append(("cg iteration", {"ours": per_iter, "forward+adjoint": pair}))

    print_table(f"constant-Q, {ROWS} x {SECONDS} s at {SR} Hz, {N_BINS} bins, hop {HOP}, float32",
                ["librosa.cqt", "jnp jit", "librosa chroma_cqt", "jax.grad jnp", "librosa.icqt",
                 "forward+adjoint"], rows)


if __name__ == "__main__":
    main()
