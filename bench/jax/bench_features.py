"""The feature-plane targets through jax.jit against the usual CPU references in this run.

A float32 magnitude plane of 8 x 1025 bins x 5168 frames (60 s at 44.1 kHz, hop 512): the four
spectral statistics and contrast (7 bands) against librosa (when installed) and jnp versions
under jax.jit; RMS of 8 x 60 s against librosa.feature.rms and jnp; onset strength and tonnetz
(chroma 8 x 12 x 5168) against librosa and jnp; inverse mel 128 -> 1025 against numpy matmul
(OpenBLAS) and jnp; value and gradient through each adjoint against jax.grad of the jnp version.
torchaudio is not timed: its PyPI wheels pull the CUDA toolkit."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from common import agrees, best_time, print_table, register_targets  # noqa: E402

try:
    import librosa
except ImportError:
    librosa = None

B, K, F = 8, 1025, 5168
SR, NFFT, HOP = 44100, 2048, 512
FSTEP = SR / NFFT
BUDGET = 4.0
I64, F64 = np.int64, np.float64


def timed(fn):
    return best_time(lambda: jax.block_until_ready(fn()), repeats=3, budget=BUDGET)


def ffi(target, shape, dtype, **attrs):
    out = jax.ShapeDtypeStruct(tuple(shape), np.dtype(dtype))
    return lambda *a: jax.ffi.ffi_call(target, out)(*a, **attrs)


def vjp_pair(fwd_target, adj_target, out_shape, attrs, fwd_attrs=None, extra=()):
    """value_and_grad of sum(f(x)) with our adjoint as the VJP."""
    @jax.custom_vjp
    def f(x):
        return ffi(fwd_target, out_shape, x.dtype, **(fwd_attrs or attrs))(x, *extra)

    f.defvjp(lambda x: (f(x), x),
             lambda x, g: (ffi(adj_target, x.shape, x.dtype, **attrs)(g, x, *extra),))
    return jax.jit(jax.value_and_grad(lambda x: f(x).sum()))


def spectral_jnp(stat):
    f = jnp.arange(K, dtype=jnp.float32) * FSTEP

    def run(P):  # P: [B, F, K]
        D = jnp.maximum(P.sum(-1), 1e-10)
        c = (P * f).sum(-1) / D
        if stat == 0:
            return c
        if stat == 1:
            return jnp.sqrt((((f - c[..., None]) ** 2) * P).sum(-1) / D)
        if stat == 2:
            pw = jnp.maximum(P * P, 1e-10)
            return jnp.exp(jnp.log(pw).mean(-1)) / pw.mean(-1)
        cum = jnp.cumsum(P, -1)
        return jnp.argmax(cum >= 0.85 * P.sum(-1, keepdims=True), -1) * FSTEP
    return jax.jit(run)


def bench_spectral(P, rows):
    x = jnp.asarray(P.reshape(B, K, F))
    Pd = jnp.asarray(P)
    S_lib = np.ascontiguousarray(P.transpose(0, 2, 1))  # librosa's [B, K, F]
    names = ["centroid", "bandwidth", "flatness", "rolloff"]
    for stat, name in enumerate(names):
        attrs = dict(stat=I64(stat), fstep=F64(FSTEP), p=F64(2.0), amin=F64(1e-10), roll=F64(0.85))
        ours = jax.jit(ffi("wispen_spectral_plane", (B, F), np.float32, **attrs))
        ref = spectral_jnp(stat)
        want = np.asarray(ref(Pd))
        times = {}
        if agrees(name, ours(x), want, 1e-3 if stat != 3 else 1e-2):
            times["ours"] = timed(lambda: ours(x))
        else:
            continue
        times["jnp"] = timed(lambda: ref(Pd))
        if librosa is not None:
            fn = {0: lambda: librosa.feature.spectral_centroid(S=S_lib, sr=SR, n_fft=NFFT),
                  1: lambda: librosa.feature.spectral_bandwidth(S=S_lib, sr=SR, n_fft=NFFT),
                  2: lambda: librosa.feature.spectral_flatness(S=S_lib),
                  3: lambda: librosa.feature.spectral_rolloff(S=S_lib, sr=SR, n_fft=NFFT)}[stat]
            times["librosa"] = timed(fn)
        rows.append((name, times))
        if stat < 3:
            adj = {k: v for k, v in attrs.items() if k != "roll"}
            vg = vjp_pair("wispen_spectral_plane", "wispen_spectral_plane_adjoint", (B, F), adj,
                          fwd_attrs=attrs)
            gref = jax.jit(jax.value_and_grad(lambda P: ref(P).sum()))
            rows.append((name + " grad", {"ours": timed(lambda: vg(x)),
                                          "jnp": timed(lambda: gref(Pd))}))


def bench_contrast(P, rows):
    edges = np.array([0, 7, 13, 25, 49, 97, 193, 1025], np.int32)
    counts = np.maximum(1, (0.02 * np.diff(edges)).astype(np.int32))
    attrs = dict(maxpad=I64(0), amin=F64(1e-10), linear=I64(0))
    x = jnp.asarray(P.reshape(B, K, F))
    ours = jax.jit(lambda x: ffi("wispen_contrast_plane", (B, 7, F), np.float32, **attrs)(
        x, edges, counts))

    def ref(P):
        out = []
        for j in range(7):
            band = jnp.sort(P[..., edges[j]:edges[j + 1]], axis=-1)
            q = int(counts[j])
            out.append(10 * jnp.log10(jnp.maximum(band[..., -q:].mean(-1), 1e-10) /
                                      jnp.maximum(band[..., :q].mean(-1), 1e-10)))
        return jnp.stack(out, -1)
    ref = jax.jit(ref)
    Pd = jnp.asarray(P)
    if not agrees("contrast", np.asarray(ours(x)).reshape(B, F, 7), ref(Pd), 1e-3):
        return
    rows.append(("contrast", {"ours": timed(lambda: ours(x)), "jnp sort": timed(lambda: ref(Pd))}))
    vg = vjp_pair("wispen_contrast_plane", "wispen_contrast_plane_adjoint", (B, 7, F), attrs,
                  extra=(edges, counts))
    gref = jax.jit(jax.value_and_grad(lambda P: ref(P).sum()))
    rows.append(("contrast grad", {"ours": timed(lambda: vg(x)), "jnp sort": timed(lambda: gref(Pd))}))


def bench_rms(rows, rng):
    L = 60 * SR
    y = rng.standard_normal((B, L)).astype(np.float32)
    frames = L // HOP + 1
    attrs = dict(frame_length=I64(NFFT), hop=I64(HOP), center=I64(1))
    ours = jax.jit(ffi("wispen_rms", (B, frames), np.float32, **attrs))

    def ref(y):
        yp = jnp.pad(y, ((0, 0), (NFFT // 2, NFFT // 2)), mode="reflect")
        idx = jnp.arange(NFFT)[None, :] + HOP * jnp.arange(frames)[:, None]
        return jnp.sqrt(jnp.mean(yp[:, idx] ** 2, -1))
    ref = jax.jit(ref)
    yd = jnp.asarray(y)
    if not agrees("rms", ours(yd), ref(yd), 1e-4):
        return
    times = {"ours": timed(lambda: ours(yd)), "jnp": timed(lambda: ref(yd))}
    if librosa is not None:
        times["librosa"] = timed(lambda: librosa.feature.rms(y=y, frame_length=NFFT,
                                                             hop_length=HOP, center=True,
                                                             pad_mode="reflect"))
    rows.append(("rms", times))

    @jax.custom_vjp
    def f(y):
        return ours(y)
    f.defvjp(lambda y: (f(y), (y, f(y))), lambda r, g: (
        ffi("wispen_rms_adjoint", r[0].shape, r[0].dtype, **attrs)(r[0], r[1], g),))
    vg = jax.jit(jax.value_and_grad(lambda y: f(y).sum()))
    gref = jax.jit(jax.value_and_grad(lambda y: ref(y).sum()))
    rows.append(("rms grad", {"ours": timed(lambda: vg(yd)), "jnp": timed(lambda: gref(yd))}))


def bench_onset_tonnetz(P, rows, rng):
    x = jnp.asarray(P.reshape(B, K, F))
    Pd = jnp.asarray(P)
    ours = jax.jit(ffi("wispen_onset_strength", (B, F), np.float32))

    def ref(P):
        d = jnp.maximum(jnp.diff(P, axis=1), 0).mean(-1)
        return jnp.concatenate([jnp.zeros((B, 1), P.dtype), d], axis=1)
    ref = jax.jit(ref)
    if agrees("onset", ours(x), ref(Pd), 1e-4):
        times = {"ours": timed(lambda: ours(x)), "jnp": timed(lambda: ref(Pd))}
        if librosa is not None:
            S_lib = np.ascontiguousarray(P.transpose(0, 2, 1))
            times["librosa"] = timed(lambda: librosa.onset.onset_strength(
                S=S_lib, lag=1, max_size=1, detrend=False, center=False, aggregate=np.mean))
        rows.append(("onset", times))
        vg = vjp_pair("wispen_onset_strength", "wispen_onset_strength_adjoint", (B, F), {})
        gref = jax.jit(jax.value_and_grad(lambda P: ref(P).sum()))
        rows.append(("onset grad", {"ours": timed(lambda: vg(x)), "jnp": timed(lambda: gref(Pd))}))

    chroma = rng.random((B, F, 12)).astype(np.float32)
    cx, cd = jnp.asarray(chroma.reshape(B, 12, F)), jnp.asarray(chroma)
    c = np.arange(12)
    basis = jnp.asarray(np.stack([np.sin(7 * np.pi * c / 6), np.cos(7 * np.pi * c / 6),
                                  np.sin(3 * np.pi * c / 2), np.cos(3 * np.pi * c / 2),
                                  0.5 * np.sin(2 * np.pi * c / 3),
                                  0.5 * np.cos(2 * np.pi * c / 3)]).astype(np.float32))
    tours = jax.jit(ffi("wispen_tonnetz", (B, 6, F), np.float32))
    tref = jax.jit(lambda ch: jnp.einsum("rc,bfc->bfr", basis, ch) / ch.sum(-1, keepdims=True))
    if agrees("tonnetz", np.asarray(tours(cx)).reshape(B, F, 6), tref(cd), 1e-4):
        times = {"ours": timed(lambda: tours(cx)), "jnp": timed(lambda: tref(cd))}
        if librosa is not None:
            ch_lib = np.ascontiguousarray(chroma.transpose(0, 2, 1))
            times["librosa"] = timed(lambda: librosa.feature.tonnetz(chroma=ch_lib))
        rows.append(("tonnetz", times))
        vg = vjp_pair("wispen_tonnetz", "wispen_tonnetz_adjoint", (B, 6, F), {})
        gref = jax.jit(jax.value_and_grad(lambda ch: tref(ch).sum()))
        rows.append(("tonnetz grad", {"ours": timed(lambda: vg(cx)),
                                      "jnp": timed(lambda: gref(cd))}))


def bench_inverse_mel(rows, rng):
    mel = rng.random((B, 128, F)).astype(np.float32)
    W = rng.random((K, 128)).astype(np.float32)
    md, Wd = jnp.asarray(mel), jnp.asarray(W)
    ours = jax.jit(lambda m: ffi("wispen_inverse_mel", (B, K, F), np.float32, clamp=I64(1))(m, Wd))
    ref = jax.jit(lambda m: jnp.maximum(jnp.einsum("rm,bmt->brt", Wd, m), 0))
    want = np.maximum(np.matmul(W, mel), 0)
    if not agrees("inverse mel", ours(md), want, 1e-5):
        return
    rows.append(("inverse mel", {"ours": timed(lambda: ours(md)),
                                 "numpy": timed(lambda: np.maximum(np.matmul(W, mel), 0)),
                                 "jnp": timed(lambda: ref(md))}))
    vg = vjp_pair("wispen_inverse_mel", "wispen_inverse_mel_adjoint", (B, K, F),
                  dict(clamp=I64(1)), extra=(Wd,))
    gref = jax.jit(jax.value_and_grad(lambda m: ref(m).sum()))
    rows.append(("inverse mel grad", {"ours": timed(lambda: vg(md)),
                                      "jnp": timed(lambda: gref(md))}))


def main():
    register_targets()
    rng = np.random.default_rng(0)
    P = np.abs(rng.standard_normal((B, F, K))).astype(np.float32)  # [B, frames, bins] data
    rows = []
    bench_spectral(P, rows)
    bench_contrast(P, rows)
    bench_rms(rows, rng)
    bench_onset_tonnetz(P, rows, rng)
    bench_inverse_mel(rows, rng)
    if librosa is None:
        print("librosa is not installed: its columns are left out")
    print_table(f"feature planes, float32, {B} x {K} bins x {F} frames",
                ["jnp", "jnp sort", "librosa", "numpy"], rows)


if __name__ == "__main__":
    main()
