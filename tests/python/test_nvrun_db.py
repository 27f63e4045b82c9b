"""_nvrun's dB conversion, its inverse and its gradient on the stand-in CUDA driver with the
stand-in NVRTC: the cases of nvrun_db_cases.py in a fresh interpreter, as for the convolutions
(test_nvrun_conv.py)."""
from nvrun_case_process import run_cases_with_standin_nvrtc


def test_db_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_db_cases.py", tmp_path)
