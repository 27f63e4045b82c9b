"""_nvrun's fused CQT frame route against the STFT route a core-1 hint forces, for the fused
kernel's cores (nvrun_fused_cqt_cases.py, in a fresh interpreter with the stand-in NVRTC)."""
from nvrun_case_process import run_cases_with_standin_nvrtc


def test_fused_cqt_cases_in_a_process_with_the_standin_nvrtc(tmp_path):
    run_cases_with_standin_nvrtc("nvrun_fused_cqt_cases.py", tmp_path)
