"""wispen's main demo: the power spectrogram of a chirp in noise, computed by the CPU engine
through JAX (jax.jit around the wispen_stft FFI target), checked against numpy, timed against
numpy and jnp.fft STFTs in the same run, and drawn to build/demo/spectrogram.png.

Run it with `make demo` (it builds the modules first and puts build/python on the path).
"""
import pathlib
import time

import numpy as np
import jax
import jax.numpy as jnp
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import _jaxbridge  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "demo" / "spectrogram.png"

RATE = 22050
SECONDS = 20.0
N_FFT = 2048
HOP = 256


def register_wispen_targets():
    """What the package's Python layer does once: hand the handler addresses to XLA."""
    for name, entry in _jaxbridge.handlers().items():
        jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(entry["cpu"]), platform="cpu")


def chirp_in_noise(seconds, rate, seed=0):
    """A logarithmic chirp from 100 Hz to 8 kHz, a steady 3 kHz tone and white noise."""
    t = np.arange(int(seconds * rate)) / rate
    f0, f1 = 100.0, 8000.0
    k = (f1 / f0) ** (1.0 / seconds)
    phase = 2 * np.pi * f0 * (k ** t - 1) / np.log(k)
    rng = np.random.default_rng(seed)
    signal = np.sin(phase) + 0.3 * np.sin(2 * np.pi * 3000.0 * t)
    signal += 0.05 * rng.standard_normal(t.size)
    return signal.astype(np.float32)


def frames_of(length):
    return length // HOP + 1  # centred frames, even n_fft


def wispen_power_stft(window):
    """jax.jit STFT power spectrogram [batch, frames, bins] through the FFI target."""
    def run(x):
        shape = (x.shape[0], frames_of(x.shape[1]), N_FFT // 2 + 1)
        call = jax.ffi.ffi_call("wispen_stft", jax.ShapeDtypeStruct(shape, x.dtype))
        return call(x, window, n_fft=np.int64(N_FFT), hop=np.int64(HOP), center=np.int64(1),
                    win_kind=np.int64(0), output="power", eps=np.float64(1e-10))
    return jax.jit(run)


def jnp_power_stft(window):
    """The same spectrogram written with jnp: reflect padding, frame gather, jnp.fft.rfft."""
    def run(x):
        padded = jnp.pad(x, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
        index = jnp.arange(frames_of(x.shape[1]))[:, None] * HOP + jnp.arange(N_FFT)
        spec = jnp.fft.rfft(padded[:, index] * window, axis=-1)
        return jnp.abs(spec) ** 2
    return jax.jit(run)


def numpy_power_stft(x, window):
    padded = np.pad(x, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT, axis=-1)[:, ::HOP]
    return np.abs(np.fft.rfft(frames * window, axis=-1)) ** 2


def best_time(fn, repeats=5):
    fn()  # compile / warm up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def draw(power, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    db = 10 * np.log10(power[0].T + 1e-10)
    fig, ax = plt.subplots(figsize=(10, 5), dpi=120)
    extent = [0, SECONDS, 0, RATE / 2 / 1000]
    image = ax.imshow(db, origin="lower", aspect="auto", extent=extent, cmap="magma",
                      vmin=db.max() - 90, vmax=db.max())
    ax.set_xlabel("time (s)")
    ax.set_ylabel("frequency (kHz)")
    ax.set_title(f"wispen_stft power spectrogram (n_fft {N_FFT}, hop {HOP}, hann)")
    fig.colorbar(image, ax=ax, label="dB")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    register_wispen_targets()
    x = chirp_in_noise(SECONDS, RATE)[None, :]
    window32 = _jaxbridge.resolve_window("hann", N_FFT).astype(np.float32)

    ours = wispen_power_stft(window32)
    power = np.asarray(ours(x))
    want = numpy_power_stft(x.astype(np.float64), window32.astype(np.float64))
    max_error = float(np.abs(power - want).max() / want.max())

    x_device = jnp.asarray(x)
    jnp_stft = jnp_power_stft(jnp.asarray(window32))
    t_ours = best_time(lambda: ours(x_device).block_until_ready())
    t_jnp = best_time(lambda: jnp_stft(x_device).block_until_ready())
    t_numpy = best_time(lambda: numpy_power_stft(x, window32), repeats=3)

    draw(power, OUT)
    print(f"wispen_stft power {power.shape[0]}x{power.shape[1]}x{power.shape[2]} float32: "
          f"max error {max_error:.1e} of peak vs numpy; {t_ours * 1e3:.2f} ms vs "
          f"jnp.fft {t_jnp * 1e3:.2f} ms ({t_jnp / t_ours:.1f}x), numpy {t_numpy * 1e3:.2f} ms "
          f"({t_numpy / t_ours:.1f}x); wrote {OUT.relative_to(ROOT)}")
    if max_error > 1e-4:
        raise SystemExit(f"demo: spectrogram differs from numpy by {max_error:.2e}")


if __name__ == "__main__":
    main()
