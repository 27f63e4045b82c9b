"""_nvrun's four-step FFT route on the stand-in CUDA driver, kernels compiled by the real NVRTC
behind the stand-in NVRTC and executed on the CPU: the cases of nvrun_four_step_cases.py, run in
a fresh interpreter with a fresh kernel cache directory (the NVRTC a process loads first stays
loaded, and the other _nvrun tests of this session need the real one)."""
from nvrun_case_process import run_cases_with_standin_nvrtc


def test_four_step_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_four_step_cases.py", tmp_path)
