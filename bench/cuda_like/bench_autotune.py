"""Host cost of the autotuning functions of _nvrun on the stand-in CUDA driver with the real
NVRTC (its images are listed, not executed, so launches are recorded but run nothing): per tuner
on a typical shape, the candidates timed (those whose warm-up run did not fail), the distinct
kernels compiled, the launches and flush bytes enqueued, and the host time of a cold call
(compiling) and of a warm one (every kernel cached), with the warm to cold ratio. The timings
are host cost only: there is no device."""
import ctypes
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
STANDIN = ROOT / "build" / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"
os.environ["WISPEN_CUDA_PATH"] = str(STANDIN)
os.environ["WISPEN_CACHE_DIR"] = tempfile.mkdtemp(prefix="wispen_bench_autotune_")
sys.path.insert(0, str(ROOT / "build" / "python"))

import _nvrun  # noqa: E402
import numpy as np  # noqa: E402

L2_BYTES = 4 << 20  # the flush size the stand-in device reports here

# 128 triangular bands over the 1025 bins of n_fft 2048.
_EDGES = np.linspace(0, 1024, 130)
MEL_BANK = np.clip(np.minimum((np.arange(1025) - _EDGES[:-2, None]) / np.diff(_EDGES)[:-1, None],
                              (_EDGES[2:, None] - np.arange(1025)) / np.diff(_EDGES)[1:, None]),
                   0, None)

# A 7-octave CQT of 2**15 samples: 12 bins per octave, n_fft 512 at every level, hop 512 at the
# top halving with the level (64 frames each), kernel banks of one nonzero band per bin.
CQT_LEVELS = 7
CQT_FRAMES = 64
CQT_TAPS = np.where(np.arange(65) % 2 == 1, np.sinc((np.arange(65) - 32) / 2.0) / 2.0, 0.0)
CQT_TAPS[32] = 0.5


def cqt_octaves():
    items = []
    for level in range(CQT_LEVELS):
        re = np.zeros((12, 257))
        for k in range(12):
            re[k, 128 + 10 * k:132 + 10 * k] = 1.0
        items.append((level, 512 >> level, 512, 12 * level, re, np.zeros_like(re)))
    return items


TUNERS = [
    ("stft n_fft 2048 hop 512 batch 8",
     lambda p: _nvrun.stft_autotune_gpu(p, 8, 2048 * 8, 2048, 512, True, "power", 0.0, "hann", 1,
                                        iters=5, warmup=2)),
    ("mel n_fft 2048 hop 512 batch 8",
     lambda p: _nvrun.mel_autotune_gpu(p, 8, 2048 * 8, MEL_BANK, 2048, 512, True, 2.0, "power",
                                       0.0, "hann", 1, iters=5, warmup=2)),
    ("fft n 4096 batch 64", lambda p: _nvrun.fft_autotune_gpu(p, 64, 4096, 1, iters=5, warmup=2)),
    ("rfft n 4096 batch 64",
     lambda p: _nvrun.rfft_autotune_gpu(p, 64, 4096, 1, iters=5, warmup=2)),
    ("cqt 7 octaves n_fft 512 batch 8",
     lambda p: _nvrun.cqt_autotune_gpu(p, 8, 1 << 15, CQT_LEVELS, cqt_octaves(), CQT_TAPS,
                                       "bench-cqt", 12 * CQT_LEVELS, CQT_FRAMES, "magnitude",
                                       0.0, 1, iters=5, warmup=2)),
]


def flush_bytes(lib):
    n = 0
    for i in range(lib.cuda_standin_log_size()):
        line = lib.cuda_standin_log_line(i).decode()
        if line.startswith("cuMemsetD8Async") and f"{L2_BYTES} 0 " in line:
            n += 1
    return n * L2_BYTES


def main():
    if not _nvrun.nvrtc_available():
        print("bench_autotune: no NVRTC; skipped")
        return 0
    lib = ctypes.CDLL(str(STANDIN))
    lib.cuda_standin_list_foreign_images(1)
    lib.cuda_standin_set_attribute.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.cuda_standin_set_attribute(0, 38, L2_BYTES)
    lib.cuda_standin_log_line.restype = ctypes.c_char_p
    lib.cuda_standin_log_line.argtypes = [ctypes.c_size_t]
    _nvrun.fft_staged(np.zeros((1, 4), np.complex64), False)  # device 0 current
    ptr = ctypes.c_uint64()
    assert lib.cuMemAlloc_v2(ctypes.byref(ptr), ctypes.c_size_t(64 << 20)) == 0
    print(f"{'tuner':36s} {'timed':>5s} {'kernels':>7s} {'launches':>8s} {'flush MiB':>9s} "
          f"{'cold s':>7s} {'warm s':>7s} {'warm/cold':>9s}")
    for name, call in TUNERS:
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        call(ptr.value)
        cold = time.perf_counter() - start
        # Each candidate waits once after its warm-up and once after each of its two timings.
        timed = lib.cuda_standin_calls(b"cuStreamSynchronize") // 3
        kernels = lib.cuda_standin_calls(b"cuModuleLoadData")
        launches = lib.cuda_standin_launch_count()
        flushed = flush_bytes(lib)
        lib.cuda_standin_clear_log()
        start = time.perf_counter()
        call(ptr.value)
        warm = time.perf_counter() - start
        assert lib.cuda_standin_calls(b"cuModuleLoadData") == 0
        print(f"{name:36s} {timed:5d} {kernels:7d} {launches:8d} {flushed / 2**20:9.0f} "
              f"{cold:7.2f} {warm:7.3f} {warm / cold:9.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
