"""_nvrun's inverse mel scale (staged, resident and the resident gradient) and cepstra on the
stand-in CUDA driver with the stand-in NVRTC: the cases of nvrun_cepstra_cases.py in a fresh
interpreter, as for the convolutions (test_nvrun_conv.py)."""
from nvrun_case_process import run_cases_with_standin_nvrtc


def test_cepstra_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_cepstra_cases.py", tmp_path)
