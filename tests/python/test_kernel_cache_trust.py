"""The kernel disk cache does not run code that another user could have planted.

A child process (the disk-cache scenario of kernel_exec_driver_test: the CUDA binding asks for a
kernel through the stand-in NVRTC and the stand-in driver, which really runs it, launches it and
checks every output value) starts with its default cache root in a fresh home directory. There,
under the file name the kernel's text gives, lies a valid image of a kernel with the same name
and parameters that writes other values. In a folder private to the user the image is loaded and
the child's check fails, which shows the plant would run; in a folder anyone could have written
it must not be loaded, nor replaced, and the child computes the right values.
"""
import ctypes
import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"
CHILD = BUILD / "tests" / "tools" / "kernel_exec" / "tests" / "kernel_exec_driver_test"
DRIVER = BUILD / "tests" / "tools" / "cuda_driver" / "libwispen_cuda_standin.so"
NVRTC = BUILD / "tests" / "tools" / "nvrtc_standin" / "libwispen_nvrtc_standin.so"
NOBODY = 65534

# Same name and parameters as the child's kernel, other results.
PLANTED = b"""
extern "C" __global__ void __launch_bounds__(128) scale_add(const float* x, float* y, float a,
                                                             int n) {
  int i = blockIdx.x * 128 + threadIdx.x;
  if (i < n) y[i] = -7.0f;
}
"""


def _stand_in_cubin(source):
    nvrtc = ctypes.CDLL(str(NVRTC))
    major, minor = ctypes.c_int(), ctypes.c_int()
    if nvrtc.nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)) != 0:
        pytest.skip("the real NVRTC (CUDA toolkit) is not installed")
    prog = ctypes.c_void_p()
    assert nvrtc.nvrtcCreateProgram(ctypes.byref(prog), source, b"planted.cu", 0, None, None) == 0
    options = (ctypes.c_char_p * 2)(b"--gpu-architecture=sm_86", b"--std=c++14")
    assert nvrtc.nvrtcCompileProgram(prog, 2, options) == 0
    size = ctypes.c_size_t()
    assert nvrtc.nvrtcGetCUBINSize(prog, ctypes.byref(size)) == 0
    image = ctypes.create_string_buffer(size.value)
    assert nvrtc.nvrtcGetCUBIN(prog, image) == 0
    nvrtc.nvrtcDestroyProgram(ctypes.byref(prog))
    return image.raw


def _host_build_cache():
    """Where the kernel executor keeps its host builds for the real user, so the children reuse
    them instead of writing into the test's home directories."""
    if os.environ.get("WISPEN_KERNEL_EXEC_CACHE"):
        return os.environ["WISPEN_KERNEL_EXEC_CACHE"]
    if os.environ.get("XDG_CACHE_HOME"):
        return os.path.join(os.environ["XDG_CACHE_HOME"], "wispen", "kernel_exec")
    return os.path.join(os.path.expanduser("~"), ".cache", "wispen", "kernel_exec")


def _run_child(home, cache_dir=None):
    env = {k: v for k, v in os.environ.items() if k not in ("WISPEN_CACHE_DIR", "XDG_CACHE_HOME")}
    env.update(WISPEN_CUDA_PATH=str(DRIVER), WISPEN_NVRTC_PATH=str(NVRTC), HOME=str(home),
               WISPEN_KEXEC_DISK_CACHE_CHILD="launch", WISPEN_KERNEL_EXEC_CACHE=_host_build_cache())
    if cache_dir is not None:
        env["WISPEN_CACHE_DIR"] = str(cache_dir)
    run = subprocess.run([str(CHILD), "--gtest_filter=DiskCacheChild.Scenario"], env=env,
                         capture_output=True, text=True, timeout=600)
    return run.returncode == 0 and "[       OK ] DiskCacheChild.Scenario" in run.stdout, run.stdout


def _tree(top):
    """Every entry below `top` (links not followed) with what shows a write or a replacement."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            st = os.lstat(os.path.join(dirpath, name))
            entries[os.path.join(dirpath, name)] = (st.st_mode, st.st_uid, st.st_size, st.st_ino,
                                                    st.st_mtime_ns)
    return entries


def _plant(root, name, image, root_mode=0o700, kernels_mode=0o700):
    kernels = root / "kernels"
    kernels.mkdir(parents=True)
    (kernels / name).write_bytes(image)
    os.chmod(kernels, kernels_mode)
    os.chmod(root, root_mode)
    return kernels


def _world_writable_kernels(home, name, image):
    kernels = _plant(home / ".cache" / "wispen_cache", name, image, kernels_mode=0o777)
    if os.geteuid() == 0:  # as found: the folder and the image belong to someone else
        os.chown(kernels / name, NOBODY, NOBODY)
        os.chown(kernels, NOBODY, NOBODY)


def _world_writable_root(home, name, image):
    _plant(home / ".cache" / "wispen_cache", name, image, root_mode=0o777)


def _linked_root(home, name, image):
    _plant(home / "elsewhere", name, image)
    (home / ".cache").mkdir()
    (home / ".cache" / "wispen_cache").symlink_to(home / "elsewhere")


def _foreign_root(home, name, image):
    if os.geteuid() != 0:
        pytest.skip("only root can hand a folder to another user")
    root = home / ".cache" / "wispen_cache"
    _plant(root, name, image)
    os.chown(root, NOBODY, NOBODY)


@pytest.mark.parametrize("layout", [_world_writable_kernels, _world_writable_root, _linked_root,
                                    _foreign_root])
def test_planted_image_in_a_folder_others_could_write_is_not_run(tmp_path, layout):
    if not CHILD.exists() or not DRIVER.exists() or not NVRTC.exists():
        pytest.skip("the stand-ins and kernel_exec_driver_test are not built")
    planted = _stand_in_cubin(PLANTED)

    probe = tmp_path / "probe"
    passed, output = _run_child(tmp_path / "probe_home", cache_dir=probe)
    assert passed, output
    (name,) = os.listdir(probe / "kernels")

    trusted = tmp_path / "trusted_home"
    _plant(trusted / ".cache" / "wispen_cache", name, planted)
    passed, output = _run_child(trusted)
    assert not passed, "the planted image should have run from a private folder"

    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    layout(home, name, planted)
    before = _tree(home)
    passed, output = _run_child(home)
    assert passed, "the planted image ran:\n" + output
    assert _tree(home) == before, "something was written or replaced below the home directory"
