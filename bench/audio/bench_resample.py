"""Resampling speed of _audio.resample against python-soxr (soxr.resample), both measured in this
run: stereo float32 noise of 10 s, 60 s and 10 min, 44.1 kHz -> 16 kHz and 48 kHz -> 44.1 kHz, at
every res_type quality. Ours is timed twice: as it runs by default (multi-channel inputs of 1M to
4M frames are resampled one channel per worker, here the 60 s rows) and on one thread
(_audio.set_num_threads(1)). Prints wall milliseconds, each form's ratio python-soxr time / ours
(above 1: we are faster) and the CPU time of the default form relative to python-soxr's.

Two machine loads, each run pins this process to two cores:
  low   nothing else of ours runs on those cores;
  high  a busy-loop process on each of them, so every thread shares its core.
"--load low" or "--load high" selects one (default both); other arguments select cases whose label
contains one of them (e.g. "10min", "48000", "VHQ")."""
import multiprocessing
import os
import sys
import time

import numpy as np
import soxr

import _audio

LENGTHS = [("10s", 10), ("60s", 60), ("10min", 600)]
RATES = [(44100, 16000), (48000, 44100)]
QUALITIES = ["QQ", "LQ", "MQ", "HQ", "VHQ"]


def repeats(seconds):
    return 3 if seconds >= 600 else 7 if seconds >= 60 else 15


def signal(seconds, rate):
    rng = np.random.default_rng(seconds + rate)
    return (0.3 * rng.standard_normal((int(seconds * rate), 2))).astype(np.float32)


def best_times(functions, count):
    """Smallest (wall, cpu) seconds of each function over `count` rounds; every round calls
    each function once, so a change in load during the run meets all of them alike."""
    best = [[float("inf"), float("inf")] for _ in functions]
    for _ in range(count):
        for function, times in zip(functions, best):
            w, c = time.perf_counter(), time.process_time()
            function()
            times[0] = min(times[0], time.perf_counter() - w)
            times[1] = min(times[1], time.process_time() - c)
    return best


def one_thread(function):
    def call():
        _audio.set_num_threads(1)
        try:
            function()
        finally:
            _audio.set_num_threads(0)
    return call


def busy_loop(core):
    os.sched_setaffinity(0, {core})
    while True:
        pass


def start_load(cores):
    context = multiprocessing.get_context("fork")
    workers = [context.Process(target=busy_loop, args=(core,), daemon=True) for core in cores]
    for worker in workers:
        worker.start()
    time.sleep(0.5)
    return workers


def stop_load(workers):
    for worker in workers:
        worker.terminate()
    for worker in workers:
        worker.join()


def run(load, words, pinned):
    workers = start_load(sorted(pinned)) if load == "high" else []
    worst = worst_one_thread = float("inf")
    try:
        print(f"\nload {load}: pinned to cores {sorted(pinned)}, {len(workers)} busy loops")
        print(f"{'case':<26}{'ours ms':>10}{'ours-1t ms':>12}{'soxr ms':>10}"
              f"{'soxr/ours':>11}{'soxr/ours-1t':>14}{'cpu ours/soxr':>15}")
        for label, seconds in LENGTHS:
            for in_rate, out_rate in RATES:
                x = None
                for quality in QUALITIES:
                    case = f"{label} {in_rate}->{out_rate} {quality}"
                    if words and not any(w in case for w in words):
                        continue
                    if x is None:
                        x = signal(seconds, in_rate)
                    res_type = "soxr_" + quality.lower()
                    count = repeats(seconds)
                    def resample():
                        _audio.resample(x, in_rate, out_rate, res_type)

                    def reference():
                        soxr.resample(x, in_rate, out_rate, quality=quality)

                    ours, one, ref = best_times([resample, one_thread(resample), reference], count)
                    worst = min(worst, ref[0] / ours[0])
                    worst_one_thread = min(worst_one_thread, ref[0] / one[0])
                    print(f"{case:<26}{ours[0] * 1e3:10.1f}{one[0] * 1e3:12.1f}{ref[0] * 1e3:10.1f}"
                          f"{ref[0] / ours[0]:11.2f}{ref[0] / one[0]:14.2f}{ours[1] / ref[1]:15.2f}",
                          flush=True)
    finally:
        stop_load(workers)
    print(f"load {load}: smallest soxr/ours ratio {worst:.2f} (ours on one thread: {worst_one_thread:.2f})")


def main():
    argv = sys.argv[1:]
    loads = ["low", "high"]
    if "--load" in argv:
        i = argv.index("--load")
        loads = [argv[i + 1]]
        del argv[i:i + 2]
    available = sorted(os.sched_getaffinity(0))
    pinned = set(available[-2:])
    print(f"nproc {len(available)}, python-soxr {soxr.__version__}")
    os.sched_setaffinity(0, pinned)
    for load in loads:
        run(load, argv, pinned)
    return 0


if __name__ == "__main__":
    sys.exit(main())
