"""_nvrun's spectral contrast (sort and histogram kernels, gradient, fused and staged forms) on
the stand-in CUDA driver with the stand-in NVRTC: the cases of nvrun_contrast_cases.py in a fresh
interpreter, as for the spectral statistics (test_nvrun_spectral.py)."""
from nvrun_case_process import run_cases_with_standin_nvrtc


def test_contrast_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_contrast_cases.py", tmp_path)
