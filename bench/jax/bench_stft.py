"""STFT of 60 s of 44.1 kHz audio, batch 16, n_fft 2048, hop 512, float32, complex output:
wispen_stft through jax.jit against jax.scipy.signal.stft, a jnp.fft framing STFT,
librosa.stft and torch.stft (each when installed), all in this run."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import jax.scipy.signal  # noqa: E402
import numpy as np  # noqa: E402

from common import best_time, hann, print_table, ready, register_targets  # noqa: E402

RATE, SECONDS, BATCH, N_FFT, HOP = 44100, 60, 16, 2048, 512


def ours_stft(window):
    def run(x):
        frames = x.shape[1] // HOP + 1
        out = jax.ShapeDtypeStruct((x.shape[0], frames, N_FFT // 2 + 1), jnp.complex64)
        return jax.ffi.ffi_call("wispen_stft", out)(
            x, window, n_fft=np.int64(N_FFT), hop=np.int64(HOP), center=np.int64(1),
            win_kind=np.int64(0), output="complex", eps=np.float64(1e-10))
    return jax.jit(run)


def jnp_stft(window):
    def run(x):
        padded = jnp.pad(x, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
        index = jnp.arange(x.shape[1] // HOP + 1)[:, None] * HOP + jnp.arange(N_FFT)
        return jnp.fft.rfft(padded[:, index] * window, axis=-1)
    return jax.jit(run)


def scipy_stft():
    return jax.jit(lambda x: jax.scipy.signal.stft(x, nperseg=N_FFT, noverlap=N_FFT - HOP,
                                                   window="hann")[2])


def main():
    register_targets()
    rng = np.random.default_rng(0)
    x = rng.standard_normal((BATCH, RATE * SECONDS)).astype(np.float32)
    xd = jnp.asarray(x)
    w = hann(N_FFT)
    wd = jnp.asarray(w)
    times = {}
    ours = ours_stft(wd)
    times["ours"] = best_time(lambda: ready(ours(xd)))
    jn = jnp_stft(wd)
    times["jnp.fft"] = best_time(lambda: ready(jn(xd)))
    sp = scipy_stft()
    times["jax.scipy"] = best_time(lambda: ready(sp(xd)))
    try:
        import librosa
        times["librosa"] = best_time(lambda: librosa.stft(x, n_fft=N_FFT, hop_length=HOP,
                                                          pad_mode="reflect"), repeats=2)
    except ImportError:
        print("librosa not installed: skipped")
    try:
        import torch
        xt, wt = torch.from_numpy(x), torch.from_numpy(w)
        times["torch"] = best_time(lambda: torch.stft(xt, N_FFT, HOP, window=wt, center=True,
                                                      pad_mode="reflect", return_complex=True))
    except ImportError:
        print("torch not installed (its PyPI wheels bring CUDA): skipped")
    columns = [c for c in ("jnp.fft", "jax.scipy", "librosa", "torch") if c in times]
    print_table(f"STFT {BATCH}x{RATE * SECONDS} float32, n_fft {N_FFT}, hop {HOP}, complex64 out",
                columns, [("stft", times)])


if __name__ == "__main__":
    main()
