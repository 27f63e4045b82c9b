"""What the host-side call benchmarks on the stand-in CUDA driver share: the best per-call time
of a warm call over three rounds (the call log cleared before each, so it does not grow), and the
driver calls one call makes, counted from the log."""
import time


def best_time(fn, calls, lib):
    """Seconds per call of `fn`, the best of three rounds of `calls` calls after one warm call."""
    fn()
    best = 1e30
    for _ in range(3):
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def call_counts(fn, lib, names):
    """How often one call of `fn` calls each driver entry point of `names`."""
    lib.cuda_standin_clear_log()
    fn()
    return [lib.cuda_standin_calls(name) for name in names]
