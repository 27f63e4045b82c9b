"""The filter targets through jax.jit against the usual CPU references in this run.

Convolution: 16 rows x 2^20 samples, float32 and float64, kernels of 8 to 65536 taps; ours as
wispen_conv_fft at every size and wispen_conv_direct up to 4096 taps, against
scipy.signal.convolve (method auto), fftconvolve and oaconvolve, numpy.convolve (short
kernels), and jax.scipy.signal.fftconvolve, convolve and jnp.convolve under jax.jit (the last
two, direct, up to 64 taps: XLA aborts on memory at 512). IIR filter: 16 rows x 10^6 samples at orders 1 to 12,
from rest and from histories, against scipy.signal.lfilter and a jax.lax.scan recursion under
jax.jit. torchaudio is timed only when installed (its PyPI wheels pull the CUDA toolkit)."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import jax.scipy.signal as jsig  # noqa: E402
import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402
import scipy.signal as ss  # noqa: E402

from common import best_time, print_table, ready, register_targets  # noqa: E402

ROWS, LENGTH = 16, 1 << 20
TAPS = [8, 64, 512, 4096, 65536]
ORDERS = [1, 2, 4, 8, 12]
IIR_LENGTH = 10 ** 6
BUDGET = 4.0

try:
    import torch
    import torchaudio.functional as taf
except ImportError:
    torch = None


def timed(fn, slow=False):
    return best_time(fn, repeats=1 if slow else 3, budget=BUDGET)


def conv_targets(dtype, K):
    full = LENGTH + K - 1
    nf = scipy.fft.next_fast_len(full, real=True)
    out = jax.ShapeDtypeStruct((ROWS, full), dtype)
    fft = jax.jit(lambda a, b: jax.ffi.ffi_call("wispen_conv_fft", out)(
        a, b, nf=np.int64(nf), start=np.int64(0)))
    direct = jax.jit(lambda a, b: jax.ffi.ffi_call("wispen_conv_direct", out)(
        a, b, start=np.int64(0)))
    return fft, direct


def conv_case(dtype, K, rng):
    x = rng.standard_normal((ROWS, LENGTH)).astype(dtype)
    k = rng.standard_normal((1, K)).astype(dtype)
    xd, kd = jnp.asarray(x), jnp.asarray(k)
    fft, direct = conv_targets(dtype, K)
    times = {"ours": None}
    ours_fft = timed(lambda: ready(fft(xd, kd)))
    ours_direct = timed(lambda: ready(direct(xd, kd)), slow=K >= 512) if K <= 4096 else None
    times["ours fft"] = ours_fft
    times["ours direct"] = ours_direct
    times["ours"] = min(t for t in (ours_fft, ours_direct) if t is not None)
    times["scipy auto"] = timed(lambda: ss.convolve(x, k, method="auto"), slow=True)
    times["fftconvolve"] = timed(lambda: ss.fftconvolve(x, k, axes=-1), slow=True)
    times["oaconvolve"] = timed(lambda: ss.oaconvolve(x, k, axes=-1), slow=True)
    if K <= 512:
        times["np.convolve"] = timed(lambda: [np.convolve(r, k[0]) for r in x], slow=True)
    jfft = jax.jit(jax.vmap(lambda r: jsig.fftconvolve(r, kd[0])))
    times["jsp fftconv"] = timed(lambda: ready(jfft(xd)), slow=True)
    # XLA's direct convolution of 2^20-sample rows runs out of memory at 512 taps here.
    if K <= 64:
        jconv = jax.jit(jax.vmap(lambda r: jsig.convolve(r, kd[0], method="direct")))
        jnpconv = jax.jit(jax.vmap(lambda r: jnp.convolve(r, kd[0])))
        times["jsp convolve"] = timed(lambda: ready(jconv(xd)), slow=True)
        times["jnp.convolve"] = timed(lambda: ready(jnpconv(xd)), slow=True)
    if torch is not None:
        xt, kt = torch.from_numpy(x), torch.from_numpy(k[0])
        times["torchaudio"] = timed(lambda: taf.fftconvolve(xt, kt), slow=True)
    return times


def stable_filter(order, rng):
    pairs = order // 2
    upper = rng.uniform(0.5, 0.95, pairs) * np.exp(1j * rng.uniform(0.1, 3.0, pairs))
    poles = np.concatenate([upper, np.conj(upper), rng.uniform(-0.9, 0.9, order % 2)])
    return rng.standard_normal(order + 1), np.real(np.poly(poles))


def scan_filter(b, den):
    """Direct form II transposed as a jax.lax.scan over the samples, all rows at once."""
    b = jnp.asarray(b / den[0])
    a = jnp.asarray(den / den[0])
    order = max(len(a), len(b)) - 1
    b = jnp.pad(b, (0, order + 1 - len(b)))
    a = jnp.pad(a, (0, order + 1 - len(a)))

    def step(z, xn):
        yn = b[0] * xn + z[:, 0]
        z = jnp.concatenate([z[:, 1:], jnp.zeros_like(z[:, :1])], axis=1)
        z = z + b[None, 1:] * xn[:, None] - a[None, 1:] * yn[:, None]
        return z, yn

    @jax.jit
    def run(x, zi):
        _, y = jax.lax.scan(step, zi, x.T)
        return y.T

    return run, order


def lfilter_case(dtype, order, history, rng):
    b, den = stable_filter(order, rng)
    x = rng.standard_normal((ROWS, IIR_LENGTH)).astype(dtype)
    zy = rng.standard_normal((ROWS, order)).astype(dtype)
    xh = rng.standard_normal((ROWS, order)).astype(dtype)
    out = jax.ShapeDtypeStruct(x.shape, dtype)
    ours = jax.jit(lambda *args: jax.ffi.ffi_call("wispen_lfilter", out)(
        *args, hzi=np.int64(int(history))))
    dummy = jnp.zeros(1, dtype)
    args = [jnp.asarray(v) for v in (x, b.astype(dtype), den[1:].astype(dtype))]
    hist = (jnp.asarray(xh), jnp.asarray(zy)) if history else (dummy, dummy)
    times = {"ours": timed(lambda: ready(ours(*args, dummy, *hist)))}
    zi = np.stack([ss.lfiltic(b, den, y=zy[r], x=xh[r][::-1]) for r in range(ROWS)])
    zi = zi.astype(dtype) if history else np.zeros((ROWS, order), dtype)
    times["scipy"] = timed(lambda: ss.lfilter(b.astype(dtype), den.astype(dtype), x, zi=zi),
                           slow=True)
    run, _ = scan_filter(b.astype(dtype), den.astype(dtype))
    xd, zid = jnp.asarray(x), jnp.asarray(zi)
    times["lax.scan"] = timed(lambda: ready(run(xd, zid)), slow=True)
    if torch is not None and not history:
        xt = torch.from_numpy(x)
        bt, at = torch.from_numpy(b.astype(dtype)), torch.from_numpy(den.astype(dtype))
        times["torchaudio"] = timed(lambda: taf.lfilter(xt, at, bt, clamp=False), slow=True)
    return times


def main():
    register_targets()
    rng = np.random.default_rng(0)
    only = sys.argv[1:]
    if torch is None:
        print("torch/torchaudio not installed: skipped")
    for dtype in (np.float32, np.float64):
        name = np.dtype(dtype).name
        if not only or "conv" in only:
            rows = [(f"{K} taps", conv_case(dtype, K, rng)) for K in TAPS]
            columns = list(dict.fromkeys(c for _, t in rows for c in t if c != "ours"))
            print_table(f"convolution {ROWS} x 2^20, {name} (ours = the faster of fft/direct)",
                        columns, rows)
        if not only or "lfilter" in only:
            rows = []
            for order in ORDERS:
                for history in (False, True):
                    label = f"order {order}{' hist' if history else ''}"
                    rows.append((label, lfilter_case(dtype, order, history, rng)))
            columns = list(dict.fromkeys(c for _, t in rows for c in t if c != "ours"))
            print_table(f"lfilter {ROWS} x 10^6, {name}", columns, rows)


if __name__ == "__main__":
    main()
