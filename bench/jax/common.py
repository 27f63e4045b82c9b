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
