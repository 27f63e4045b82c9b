"""STFT of 60 s of 44.1 kHz audio, batch 16, n_fft 2048, hop 512, float32, complex output:
wispen_stft through jax.jit against jax.scipy.signal.stft, a jnp.fft framing STFT,
librosa.stft and torch.stft (each when installed), all in this run. The jnp.fft framing STFT
(reflect padding, the same window) is the reference: every contender's output is checked against
it before it is timed (jax.scipy with even extension, which is that padding, and scaled back by
the window sum it divides by), and one that differs is left out and makes the run exit with
status 1."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import jax.scipy.signal  # noqa: E402
import numpy as np  # noqa: E402

from common import (agrees, best_time, hann, print_table, ready, register_targets,  # noqa: E402
                    tolerance)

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
                                                   window="hann", boundary="even",
                                                   padded=False)[2])


def main():
    register_targets()
    rng = np.random.default_rng(0)
    x = rng.standard_normal((BATCH, RATE * SECONDS)).astype(np.float32)
    xd = jnp.asarray(x)
    w = hann(N_FFT)
    wd = jnp.asarray(w)
    times = {}
    jn = jnp_stft(wd)
    want = np.asarray(ready(jn(xd)))
    tol = tolerance(np.float32, N_FFT)
    refused = 0

    def bins_last(spectrum):  # (batch, bins, frames) -> (batch, frames, bins)
        return np.transpose(np.asarray(spectrum), (0, 2, 1))

    def contender(name, call, as_ours=lambda r: r, repeats=5):
        nonlocal refused
        if agrees(f"{name} stft", as_ours(call()), want, tol):
            times[name] = best_time(call, repeats=repeats)
        else:
            refused += 1

    ours = ours_stft(wd)
    contender("ours", lambda: ready(ours(xd)))
    if "ours" not in times:
        print("1 case refused (see above)")
        return 1
    times["jnp.fft"] = best_time(lambda: ready(jn(xd)))
    sp = scipy_stft()
    contender("jax.scipy", lambda: ready(sp(xd)), lambda r: bins_last(r) * w.sum())
    try:
        import librosa
        contender("librosa", lambda: librosa.stft(x, n_fft=N_FFT, hop_length=HOP,
                                                  pad_mode="reflect"), bins_last, repeats=2)
    except ImportError:
        print("librosa not installed: skipped")
    try:
        import torch
        xt, wt = torch.from_numpy(x), torch.from_numpy(w)
        contender("torch", lambda: torch.stft(xt, N_FFT, HOP, window=wt, center=True,
                                              pad_mode="reflect", return_complex=True),
                  lambda r: bins_last(r.numpy()))
    except ImportError:
        print("torch not installed (its PyPI wheels bring CUDA): skipped")
    del want
    columns = [c for c in ("jnp.fft", "jax.scipy", "librosa", "torch") if c in times]
    print_table(f"STFT {BATCH}x{RATE * SECONDS} float32, n_fft {N_FFT}, hop {HOP}, complex64 out",
                columns, [("stft", times)])
    if refused:
        print(f"{refused} cases refused (see above)")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
