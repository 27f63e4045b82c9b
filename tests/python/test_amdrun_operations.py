"""_amdrun's operations on the stand-in HIP runtime and the hipRTC wrapper beside _nvrun's on the
stand-in CUDA driver and NVRTC: the table of amdrun_operation_cases.py in a fresh interpreter
(both compilers' stand-ins must be the first ones their modules load) with a fresh kernel cache
directory."""
import ctypes
import pathlib

import pytest

from nvrun_case_process import run_cases_with_standin_nvrtc

HIPRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
          "hip_runtime" / "libhiprtc_standin.so")


def test_operation_table_on_both_modules(tmp_path):
    rtc = ctypes.CDLL(str(HIPRTC))
    major, minor = ctypes.c_int(), ctypes.c_int()
    if rtc.hiprtcVersion(ctypes.byref(major), ctypes.byref(minor)) != 0:
        pytest.skip("the real hipRTC (libamdhip64.so.5) is not installed")
    run_cases_with_standin_nvrtc("amdrun_operation_cases.py", tmp_path)
