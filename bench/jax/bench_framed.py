"""Framed operations on 16 x 60 s of 44.1 kHz audio, n_fft 2048, hop 512, float32, through
jax.jit, against references timed in the same run (each checked against a jnp or numpy result
before it is timed): the iSTFT against librosa.istft, jax.scipy.signal.istft and a jnp
overlap-add; the mel spectrogram (128 bands, dB) and MFCC (20) against librosa and jnp (framed
rfft, matmul, log10, jax.scipy.fft.dct); value and gradient of a loss on the mel spectrogram
against jax.grad of the jnp version; Griffin-Lim, 32 iterations on one 60 s signal, against
librosa.griffinlim and a jnp loop. torch is not installed here (its PyPI wheels pull CUDA)."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import jax.scipy.fft  # noqa: E402
import jax.scipy.signal  # noqa: E402
import numpy as np  # noqa: E402

import _jaxbridge  # noqa: E402
from common import agrees, best_time, hann, print_table, ready, register_targets  # noqa: E402

RATE, SECONDS, BATCH, N_FFT, HOP, N_MELS, N_MFCC = 44100, 60, 16, 2048, 512, 128, 20
BINS = N_FFT // 2 + 1
EPS = 1e-10


def attrs(**kw):
    return {k: (np.int64(v) if isinstance(v, (int, bool)) else v) for k, v in kw.items()}


def jnp_frames(x):
    padded = jnp.pad(x, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
    index = jnp.arange(x.shape[1] // HOP + 1)[:, None] * HOP + jnp.arange(N_FFT)
    return padded[:, index]


def jnp_istft(z, w, length):
    """z [B, frames, bins] -> [B, length] by overlap-add divided by the envelope."""
    frames = z.shape[1]
    rows = jnp.fft.irfft(z, n=N_FFT, axis=-1) * w
    total = N_FFT + (frames - 1) * HOP
    index = (jnp.arange(frames)[:, None] * HOP + jnp.arange(N_FFT)).reshape(-1)
    acc = jnp.zeros((z.shape[0], total), rows.dtype).at[:, index].add(rows.reshape(z.shape[0], -1))
    env = jnp.zeros(total, rows.dtype).at[index].add(jnp.tile(w * w, frames))
    out = jnp.where(env > 1e-30, acc / jnp.where(env > 1e-30, env, 1), acc)
    return out[:, N_FFT // 2:N_FFT // 2 + length]


def bench_istft(x, w, rows):
    import librosa
    length = x.shape[1]
    frames = length // HOP + 1
    spec = np.asarray(jax.jit(lambda a: jnp.fft.rfft(jnp_frames(a) * w, axis=-1))(x))
    z_bins = np.ascontiguousarray(np.swapaxes(spec, 1, 2))  # [B, bins, frames]
    want = np.asarray(jax.jit(jnp_istft, static_argnums=2)(spec, w, length))
    out = jax.ShapeDtypeStruct((x.shape[0], length), jnp.float32)
    ours = jax.jit(lambda z: jax.ffi.ffi_call("wispen_istft", out)(
        z, w, **attrs(n_fft=N_FFT, hop=HOP, center=1, out_len=length)))
    zd, sd = jnp.asarray(z_bins), jnp.asarray(spec)
    times = {}
    tol = 1e-4
    if agrees("ours istft", ready(ours(zd)), want, tol):
        times["ours"] = best_time(lambda: ready(ours(zd)), repeats=3)
    jn = jax.jit(jnp_istft, static_argnums=2)
    times["jnp"] = best_time(lambda: ready(jn(sd, w, length)), repeats=3)
    sp = jax.jit(lambda z: jax.scipy.signal.istft(z, nperseg=N_FFT, noverlap=N_FFT - HOP,
                                                  window="hann", boundary=True)[1])
    got = np.asarray(sp(zd / float(np.sum(w))))
    # Its output stops at (frames - 1) * hop samples; the common part is compared.
    if agrees("jax.scipy istft", got[:, :length], want[:, :got.shape[1]], 1e-3):
        times["jax.scipy"] = best_time(lambda: ready(sp(zd)), repeats=3)
    lib = lambda: librosa.istft(z_bins, hop_length=HOP, n_fft=N_FFT, window=np.asarray(w),  # noqa
                                center=True, length=length)
    if agrees("librosa istft", lib(), want, 1e-4):
        times["librosa"] = best_time(lib, repeats=1, budget=5)
    rows.append(("istft", times))


def bench_mel(x, w, rows):
    import librosa
    fb = librosa.filters.mel(sr=RATE, n_fft=N_FFT, n_mels=N_MELS).astype(np.float32)
    _jaxbridge.mel_register("bench_mel", fb)
    _jaxbridge.cepstra_register("bench_mfcc", "bench_mel", N_MFCC, 0.0)
    frames = x.shape[1] // HOP + 1
    mel_attrs = attrs(plan_key="bench_mel", n_fft=N_FFT, hop=HOP, center=1, win_kind=0,
                      output="db", power=np.float64(2.0), eps=np.float64(EPS))
    mel_out = jax.ShapeDtypeStruct((x.shape[0], frames, N_MELS), jnp.float32)
    ours_mel = jax.jit(lambda a: jax.ffi.ffi_call("wispen_mel", mel_out)(a, w, **mel_attrs))
    fbd = jnp.asarray(fb)

    def jnp_mel(a):
        power = jnp.abs(jnp.fft.rfft(jnp_frames(a) * w, axis=-1)) ** 2
        return 10 * jnp.log10(power @ fbd.T + EPS)

    jm = jax.jit(jnp_mel)
    want = np.asarray(jm(x))
    times = {}
    if agrees("ours mel", ready(ours_mel(x)), want, 1e-4):
        times["ours"] = best_time(lambda: ready(ours_mel(x)), repeats=3)
    times["jnp"] = best_time(lambda: ready(jm(x)), repeats=3)
    xn = np.asarray(x)
    lib = lambda: np.stack([librosa.power_to_db(librosa.feature.melspectrogram(  # noqa
        y=r, sr=RATE, n_fft=N_FFT, hop_length=HOP, window=np.asarray(w), pad_mode="reflect",
        n_mels=N_MELS), amin=EPS, top_db=None).T for r in xn])
    if agrees("librosa mel", lib(), want, 1e-3):
        times["librosa"] = best_time(lib, repeats=1, budget=5)
    rows.append(("mel dB", times))

    cep_attrs = attrs(plan_key="bench_mfcc", n_fft=N_FFT, hop=HOP, center=1, win_kind=0,
                      top_db=np.float64(-1.0), eps=np.float64(EPS))
    cep_out = jax.ShapeDtypeStruct((x.shape[0], N_MFCC, frames), jnp.float32)
    ours_cep = jax.jit(lambda a: jax.ffi.ffi_call("wispen_cepstra", cep_out)(a, w, **cep_attrs))
    jc = jax.jit(lambda a: jax.scipy.fft.dct(jnp_mel(a), type=2, norm="ortho", axis=-1)[..., :N_MFCC])
    want_c = np.asarray(jc(x))
    times = {}
    if agrees("ours mfcc", np.asarray(ours_cep(x)).reshape(x.shape[0], frames, N_MFCC), want_c,
              1e-3):
        times["ours"] = best_time(lambda: ready(ours_cep(x)), repeats=3)
    times["jnp"] = best_time(lambda: ready(jc(x)), repeats=3)
    lib = lambda: np.stack([librosa.feature.mfcc(S=10 * np.log10(  # noqa
        librosa.feature.melspectrogram(y=r, sr=RATE, n_fft=N_FFT, hop_length=HOP,
                                       window=np.asarray(w), pad_mode="reflect", n_mels=N_MELS)
        + EPS), n_mfcc=N_MFCC).T for r in xn])
    if agrees("librosa mfcc", lib(), want_c, 1e-3):
        times["librosa"] = best_time(lib, repeats=1, budget=5)
    rows.append(("mfcc", times))

    # Value and gradient of sum(mel_db**2 / n).
    @jax.custom_vjp
    def mel_bm(a):
        return jnp.swapaxes(jax.ffi.ffi_call("wispen_mel", mel_out)(a, w, **mel_attrs), 1, 2)

    def fwd(a):
        return mel_bm(a), a

    def bwd(a, ct):
        return (jax.ffi.ffi_call("wispen_mel_adjoint", jax.ShapeDtypeStruct(a.shape, a.dtype))(
            ct, a, w, **mel_attrs),)

    mel_bm.defvjp(fwd, bwd)
    scale = 1.0 / (x.shape[0] * frames * N_MELS)
    ours_vg = jax.jit(jax.value_and_grad(lambda a: jnp.sum(mel_bm(a) ** 2) * scale))
    jnp_vg = jax.jit(jax.value_and_grad(lambda a: jnp.sum(jnp_mel(a) ** 2) * scale))
    want_g = np.asarray(jnp_vg(x)[1])
    times = {}
    if agrees("ours mel grad", np.asarray(ours_vg(x)[1]), want_g, 1e-2):
        times["ours"] = best_time(lambda: ready(ours_vg(x)[1]), repeats=3)
    times["jnp"] = best_time(lambda: ready(jnp_vg(x)[1]), repeats=3)
    rows.append(("mel value+grad", times))


def bench_griffinlim(x, w, rows):
    import librosa
    n_iter, momentum = 32, 0.99
    signal = x[:1]
    frames = signal.shape[1] // HOP + 1
    S = np.abs(np.asarray(jax.jit(lambda a: jnp.fft.rfft(jnp_frames(a) * w, axis=-1))(signal)))
    length = (frames - 1) * HOP
    out = jax.ShapeDtypeStruct((1, length), jnp.float32)
    ours = jax.jit(lambda s, a: jax.ffi.ffi_call("wispen_griffinlim", out)(
        s, a, w, **attrs(n_fft=N_FFT, hop=HOP, center=1, n_iter=n_iter,
                         momentum=np.float64(momentum), length=0)))
    Sd = jnp.asarray(S)
    ones = jnp.ones(S.shape, jnp.complex64)
    c = momentum / (1 + momentum)

    def jnp_gl(s):
        def stft(y):
            return jnp.fft.rfft(jnp_frames(y) * w, axis=-1)

        def step(carry, _):
            angles, prev = carry
            rebuilt = stft(jnp_istft(s * angles, w, length))
            a = rebuilt - c * prev
            return (a / (jnp.abs(a) + 1e-16), rebuilt), None

        (angles, _), _ = jax.lax.scan(step, (ones, jnp.zeros_like(ones)), None, length=n_iter)
        return jnp_istft(s * angles, w, length)

    jg = jax.jit(jnp_gl)
    want = np.asarray(jg(Sd))
    times = {}
    # 32 float32 iterations with momentum drift apart by a few percent (in float64 ours and
    # librosa agree to 1e-14); a wrong result differs by far more than this.
    if agrees("ours griffinlim", ready(ours(Sd, ones)), want, 5e-2):
        times["ours"] = best_time(lambda: ready(ours(Sd, ones)), repeats=2)
    times["jnp"] = best_time(lambda: ready(jg(Sd)), repeats=2)
    lib = lambda: librosa.griffinlim(S[0].T, n_iter=n_iter, hop_length=HOP, n_fft=N_FFT,  # noqa
                                     window=np.asarray(w), center=True, pad_mode="reflect",
                                     momentum=momentum, init=None, length=None)
    if agrees("librosa griffinlim", lib()[None], want, 5e-2):
        times["librosa"] = best_time(lib, repeats=1, budget=5)
    rows.append(("griffinlim 32", times))


def main():
    register_targets()
    rng = np.random.default_rng(0)
    x = jnp.asarray(rng.standard_normal((BATCH, RATE * SECONDS)).astype(np.float32))
    w = jnp.asarray(hann(N_FFT))
    rows = []
    bench_istft(x, w, rows)
    bench_mel(x, w, rows)
    bench_griffinlim(x, w, rows)
    refused = sum("ours" not in t for _, t in rows)
    rows = [(label, t) for label, t in rows if "ours" in t]
    print_table(f"framed operations, {BATCH} x {SECONDS} s at {RATE} Hz, n_fft {N_FFT}, hop {HOP},"
                " float32", ["jnp", "jax.scipy", "librosa"], rows)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
