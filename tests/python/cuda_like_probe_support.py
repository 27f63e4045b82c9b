"""The test probe _cuda_like_probe (built beside the modules, in build/cuda_like_probe), loaded
over the stand-in CUDA driver of tests/tools/cuda_driver: WISPEN_CUDA_PATH is set before the
probe's first device call."""
import os
import pathlib
import sys


def load_probe():
    for entry in sys.path:
        folder = pathlib.Path(entry).parent / "cuda_like_probe"
        if folder.is_dir():
            sys.path.insert(0, str(folder))
            break
    import _cuda_like_probe

    os.environ["WISPEN_CUDA_PATH"] = _cuda_like_probe.standin_path()
    return _cuda_like_probe
