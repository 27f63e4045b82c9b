"""Host cost of warm calls of _amdrun on the stand-in HIP runtime beside the same calls of _nvrun
on the stand-in CUDA driver, in one run: a resident dB conversion of 2 x 64 values (one launch)
and the bare binding call abi_version. Both stand-ins run kernels on the same CPU executor, so
the ratio amdrun/nvrun is the two modules' own difference (goal <= 1.10). The launches of each
call are compared too (kernels, grids, blocks, shared bytes). Each module compiles its kernels
before the timing (hipRTC behind its wrapper, the NVRTC stand-in), into a scratch cache."""
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
NVRTC = ROOT / "build" / "tests" / "tools" / "nvrtc_standin" / "libwispen_nvrtc_standin.so"
os.environ["WISPEN_NVRTC_PATH"] = str(NVRTC)
os.environ.setdefault("WISPEN_CACHE_DIR", tempfile.mkdtemp(prefix="wispen_bench_amdrun_"))
sys.path.insert(0, str(ROOT / "build" / "python"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import amdrun_operation_cases as stand_ins  # noqa: E402  (the runtimes and their device blocks)

CALLS = 2000


def best_per_call(fn, rt):
    fn()
    best = 1e30
    for _ in range(3):
        rt.control("clear_log")()
        start = time.perf_counter()
        for _ in range(CALLS):
            fn()
        best = min(best, (time.perf_counter() - start) / CALLS)
    return best


def db_call(rt, power):
    s, out = rt.put(power), rt.empty(power.nbytes)
    return lambda: rt.module.db_resident(s, out, 2, 64, 10.0, 1e-10, 0.0, 80.0, True, 2)


def main():
    if not stand_ins._amdrun.hiprtc_available() or not stand_ins._nvrun.nvrtc_available():
        print("bench_amdrun_calls: no hipRTC or NVRTC; skipped")
        return 0
    rts = {"nvrun": stand_ins.cuda_runtime(), "amdrun": stand_ins.hip_runtime()}
    power = np.random.default_rng(5).exponential(1.0, (2, 64))
    calls = [("db_resident 2x64", lambda rt: db_call(rt, power)),
             ("abi_version", lambda rt: rt.module.abi_version)]
    print(f"{'call':<20}{'nvrun us':>10}{'amdrun us':>11}{'amd/nv':>8}  same launches")
    for label, make in calls:
        times, logs = {}, {}
        for name, rt in rts.items():
            fn = make(rt)
            times[name] = best_per_call(fn, rt)
            rt.control("clear_log")()
            fn()
            logs[name] = rt.launches()
        nv, amd = times["nvrun"], times["amdrun"]
        print(f"{label:<20}{nv * 1e6:>10.2f}{amd * 1e6:>11.2f}{amd / nv:>8.2f}  "
              f"{logs['nvrun'] == logs['amdrun']}")
    for rt in rts.values():
        rt.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
