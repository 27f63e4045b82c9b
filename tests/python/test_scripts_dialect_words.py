"""scripts/check-dialect-words on small folders made by the test: what it flags, what it lets
through, and that folders which do not exist yet pass."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-dialect-words"


def run(*folders):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, folders)],
                          capture_output=True, text=True, check=False)


FLAGGED = [
    "int i = threadIdx.x;",
    "__syncthreads();",
    "v = __shfl_xor_sync(mask, v, 1);",
    "hipStream_t s;",
    "void launch(cudaStream_t stream);",
    "#if CUDA_VERSION > 11000",
    "auto p = make_hip_plan();",
    "CUDAContext context;",
    'const char* text = "  __syncthreads();\\n";',
    'const char* text = R"(y[threadIdx.x] = 0;)";',
]

PASSED = [
    "// threadIdx, __syncthreads and cuda in a comment",
    "/* hipMalloc\n   cudaFree */ int x;",
    '#include "cuda_like/kernel_launch.h"',
    "namespace wispen::cuda_like {}",
    "#define WISPEN_CUDA_LIKE_H",
    "int chip_count = ship(relationship);",
    "int barracuda_size;",
    'const char* url = "http://example.org"; int thread_index;',
]


@pytest.mark.parametrize("line", FLAGGED)
def test_flags_dialect_words(tmp_path, line):
    (tmp_path / "kernel.cc").write_text(f"// lead\n{line}\n")
    result = run(tmp_path)
    assert result.returncode == 1
    assert f"{tmp_path / 'kernel.cc'}:2:" in result.stderr


@pytest.mark.parametrize("line", PASSED)
def test_lets_neutral_code_through(tmp_path, line):
    (tmp_path / "nested").mkdir()
    (tmp_path / "nested" / "kernel.h").write_text(line + "\n")
    result = run(tmp_path)
    assert result.returncode == 0, result.stderr


def test_every_finding_is_listed_and_other_files_are_ignored(tmp_path):
    (tmp_path / "a.cc").write_text("int a = threadIdx.x;\nhipDevice_t d;\n")
    (tmp_path / "b.h").write_text("// fine\ncudaError_t e;\n")
    (tmp_path / "notes.txt").write_text("threadIdx\n")
    result = run(tmp_path)
    assert result.returncode == 1
    lines = [l for l in result.stderr.splitlines() if ": dialect" in l]
    assert [l.split(": ")[0] for l in lines] == [
        f"{tmp_path / 'a.cc'}:1", f"{tmp_path / 'a.cc'}:2", f"{tmp_path / 'b.h'}:2"]


def test_absent_folders_pass(tmp_path):
    assert run(tmp_path / "kernels", tmp_path / "cuda_like").returncode == 0
