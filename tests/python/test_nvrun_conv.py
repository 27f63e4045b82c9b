"""_nvrun's row convolutions (FFT, complex, direct, adjoint) on the stand-in CUDA driver with the
stand-in NVRTC (kernels compiled by the real NVRTC and run on the CPU): the cases of
nvrun_conv_cases.py, in a fresh interpreter with a fresh kernel cache (the NVRTC a process loads
first stays loaded, and the other _nvrun tests of this session need the real one)."""
from nvrun_case_process import run_cases_with_standin_nvrtc


def test_conv_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_conv_cases.py", tmp_path)
