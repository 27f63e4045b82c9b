"""Host cost of warm calls of _amdrun on the stand-in HIP runtime beside the same calls of _nvrun
on the stand-in CUDA driver, in one run: a resident dB conversion of 2 x 64 values (one launch),
the bare binding call abi_version, and one warm resident call of each operation family on the
small shapes of the operation table (tests/python/amdrun_operation_cases.py), its device blocks
taken once before the timing. Both stand-ins run kernels on the same CPU executor, so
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
FAMILY_CALLS = 30  # the family calls run their kernels on the CPU executor
ROUNDS = 3


def best_per_call(fn, rt, calls=CALLS):
    fn()
    best = 1e30
    for _ in range(3):
        rt.control("clear_log")()
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def family_calls():
    """(label, make) per family: make(rt) uploads the inputs once and returns the warm call."""
    c = stand_ins
    octaves, taps, key = list(c.CG["octaves"]), c.CG["taps"], c.CG["key"]

    def on(inputs, out_bytes, launch):
        def make(rt):
            ptrs = [rt.put(a) for a in inputs] + [rt.empty(out_bytes)]
            return lambda: launch(rt.module, *ptrs)
        return make

    return [
        ("rfft_resident", on([c.X], 2 * 9 * 16,
                             lambda m, x, o: m.rfft_resident(x, o, 2, 16, 2, 0, 0))),
        ("stft_resident", on([c.Y], 17 * 9 * 16, lambda m, x, o: m.stft_resident(
            x, o, 1, 64, 16, 4, True, "complex", 1e-10, "hann", 2))),
        ("stft_adjoint", on([c.G_STFT], 64 * 8, lambda m, g, o: m.stft_adjoint_resident(
            g, o, 1, 9, 17, 153, 17, 1, 16, 4, True, 64, "hann", 2))),
        ("istft_resident", on([c.Z_STFT], 64 * 8, lambda m, z, o: m.istft_resident(
            z, o, 1, 9, 17, 153, 1, 9, 16, 4, True, 64, "hann", 2))),
        ("istft_adjoint", on([c.G_Y], 17 * 9 * 16, lambda m, g, o: m.istft_adjoint_resident(
            g, o, 1, 64, 16, 4, True, 17, "hann", 2))),
        ("mel_resident", on([c.Y], 17 * 4 * 8, lambda m, x, o: m.mel_resident(
            x, o, 1, 64, c.BANK.tolist(), 16, 4, True, 2.0, "power", 1e-10, "hann", 2))),
        ("db_adjoint", on([c.POWER, c.G_DB], c.POWER.nbytes, lambda m, s, g, o:
                          m.db_adjoint_resident(s, g, o, 3, 40, 10.0, 1e-10, 80.0, True, 2))),
        ("conv_fft_resident", on([c.A30, c.B5], 2 * 34 * 8, lambda m, a, b, o:
                                 m.conv_fft_resident(a, b, o, 2, 1, 30, 5, 64, 0, 34, 2))),
        ("conv_adjoint", on([c.G_CONV, c.B5], c.A30.nbytes, lambda m, g, w, o:
                            m.conv_adjoint_resident(g, w, o, 2, 1, 34, 5, 64, 0, 4, 30, 0, 0, 2))),
        ("rms_adjoint", on([c.Y, c.rms_reference(c.Y, 16, 4), c.RMS_W], c.Y.nbytes,
                           lambda m, x, r, w, o: m.rms_adjoint_resident(x, r, w, o, 1, 64, 17, 16,
                                                                        4, True, 2, 0, 0))),
        ("spectral_adjoint", on([c.SPEC_M, c.SPEC_W], c.SPEC_M.nbytes, lambda m, s, g, o:
                                m.spectral_adjoint_resident(s, g, o, 3, 9, 0, 500.0, 2.0, 1e-10,
                                                            2))),
        ("cqt_resident", on([c.CQ_Y], 2 * 4 * c.CG_FRAMES * 16, lambda m, x, o: m.cqt_resident(
            x, o, 2, c.CG_L, 2, octaves, taps, key, 4, c.CG_FRAMES, "complex", 1e-10, 2))),
        ("cqt_adjoint", on([c.CQ_Y, c.CQ_G], c.CQ_Y.nbytes, lambda m, x, g, o:
                           m.cqt_adjoint_resident(x, g, o, 2, c.CG_L, 2, octaves, taps, key, 4,
                                                  c.CG_FRAMES, "complex", 1e-10, 2))),
        ("icqt_cg_resident", on([c.CG_C, c.CG_Y0], c.CG_Y0.nbytes, lambda m, cc, y, o:
                                m.icqt_cg_resident(cc, y, 2, c.CG_L, 2, octaves, taps, key, 4,
                                                   c.CG_FRAMES, 3, 2))),
    ]


def db_call(rt, power):
    s, out = rt.put(power), rt.empty(power.nbytes)
    return lambda: rt.module.db_resident(s, out, 2, 64, 10.0, 1e-10, 0.0, 80.0, True, 2)


def main():
    if not stand_ins._amdrun.hiprtc_available() or not stand_ins._nvrun.nvrtc_available():
        print("bench_amdrun_calls: no hipRTC or NVRTC; skipped")
        return 0
    rts = {"nvrun": stand_ins.cuda_runtime(), "amdrun": stand_ins.hip_runtime()}
    power = np.random.default_rng(5).exponential(1.0, (2, 64))
    calls = [("db_resident 2x64", lambda rt: db_call(rt, power), CALLS),
             ("abi_version", lambda rt: rt.module.abi_version, CALLS)]
    calls += [(label, make, FAMILY_CALLS) for label, make in family_calls()]
    for rt in rts.values():
        rt.module.set_deterministic(True)  # ordered sums: the same launches on both modules
    print(f"{'call':<20}{'nvrun us':>10}{'amdrun us':>11}{'amd/nv':>8}  same launches")
    for label, make, count in calls:
        times, logs = {name: 1e30 for name in rts}, {}
        fns = {name: make(rt) for name, rt in rts.items()}
        # The modules take turns, so that a change of the machine's load hits both alike.
        for _ in range(ROUNDS):
            for name, rt in rts.items():
                times[name] = min(times[name], best_per_call(fns[name], rt, count))
        for name, rt in rts.items():
            rt.control("clear_log")()
            fns[name]()
            logs[name] = rt.launches()
        nv, amd = times["nvrun"], times["amdrun"]
        print(f"{label:<20}{nv * 1e6:>10.2f}{amd * 1e6:>11.2f}{amd / nv:>8.2f}  "
              f"{logs['nvrun'] == logs['amdrun']}")
    for rt in rts.values():
        rt.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
