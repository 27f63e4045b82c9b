"""Shared pieces of the JAX bridge benchmarks: target registration and best-of-N timing."""
import time

import jax
import numpy as np

import _jaxbridge


def register_targets():
    for name, entry in _jaxbridge.handlers().items():
        jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(entry["cpu"]), platform="cpu")


def best_time(fn, repeats=5, budget=20.0):
    """Best wall time of fn() over up to `repeats` runs after one warm-up (compile) run;
    stops early once `budget` seconds are spent."""
    fn()
    best, spent = float("inf"), 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        if spent > budget:
            break
    return best


def tolerance(dtype, n):
    """What two correct transforms of length n may differ by, relative to the largest value:
    32·eps·log2(n), far above rounding and far below any wrong result."""
    return 32 * np.finfo(dtype).eps * max(np.log2(n), 1.0)


def agrees(name, got, want, tol):
    """True when got has want's shape and max|got - want| / max|want| <= tol; otherwise prints
    why the case is refused. Every benchmark checks each contender this way before timing it."""
    got, want = np.asarray(got), np.asarray(want)
    if got.shape != want.shape:
        print(f"refused {name}: shape {got.shape}, expected {want.shape}")
        return False
    scale = float(np.abs(want).max()) if want.size else 0.0
    error = float(np.abs(got - want).max()) / (scale if scale > 0 else 1.0) if want.size else 0.0
    if not np.isfinite(error) or error > tol:
        print(f"refused {name}: differs from the reference by {error:.3g} (limit {tol:.3g})")
        return False
    return True


def ready(x):
    """Waits for a JAX result (or passes a numpy one through)."""
    return x.block_until_ready() if hasattr(x, "block_until_ready") else x


def print_table(title, columns, rows):
    """rows: (label, {column: seconds or None}); ratios are reference time / ours."""
    print(title)
    header = f"{'case':>16} {'ours ms':>10}" + "".join(f" {c:>16}" for c in columns)
    print(header)
    for label, times in rows:
        ours = times["ours"]
        cells = []
        for c in columns:
            t = times.get(c)
            cells.append(f" {'-':>16}" if t is None else f" {t * 1e3:9.2f} {t / ours:5.2f}x")
        print(f"{label:>16} {ours * 1e3:10.2f}" + "".join(cells))
    print("(each reference: its time in ms and its time / ours; above 1 means ours is faster)")


def hann(n, dtype=np.float32):
    return _jaxbridge.resolve_window("hann", n).astype(dtype)
