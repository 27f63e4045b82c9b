"""A DFT kernel run through the stand-in NVRTC and the stand-in CUDA driver (which executes kernel
images on the CPU), driven through ctypes as the GPU module drives the driver, against numpy.fft."""
import ctypes
import pathlib

import numpy as np
import pytest

BUILD = pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools"
DRIVER = BUILD / "cuda_driver" / "libwispen_cuda_standin.so"
NVRTC = BUILD / "nvrtc_standin" / "libwispen_nvrtc_standin.so"

SOURCE = b"""
extern "C" __global__ void __launch_bounds__(128) dft(const double2* __restrict__ x,
                                                      double2* __restrict__ y, int n) {
  extern __shared__ double2 row[];
  const double2* xr = x + (long long)blockIdx.x * n;
  for (int j = threadIdx.x; j < n; j += blockDim.x) row[j] = xr[j];
  __syncthreads();
  for (int k = threadIdx.x; k < n; k += blockDim.x) {
    double re = 0.0, im = 0.0;
    for (int j = 0; j < n; ++j) {
      double s, c;
      sincospi(-2.0 * (double)((long long)j * k % n) / n, &s, &c);
      re += row[j].x * c - row[j].y * s;
      im += row[j].x * s + row[j].y * c;
    }
    y[(long long)blockIdx.x * n + k] = make_double2(re, im);
  }
}
"""


def _libraries():
    if not DRIVER.exists() or not NVRTC.exists():
        pytest.skip("stand-in libraries are not built")
    nvrtc = ctypes.CDLL(str(NVRTC))
    major, minor = ctypes.c_int(), ctypes.c_int()
    if nvrtc.nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)) != 0:
        pytest.skip("the real NVRTC (CUDA toolkit) is not installed")
    return ctypes.CDLL(str(DRIVER)), nvrtc


def _compile(nvrtc):
    prog = ctypes.c_void_p()
    assert nvrtc.nvrtcCreateProgram(ctypes.byref(prog), SOURCE, b"dft.cu", 0, None, None) == 0
    options = (ctypes.c_char_p * 2)(b"--gpu-architecture=sm_86", b"--std=c++14")
    assert nvrtc.nvrtcCompileProgram(prog, 2, options) == 0
    size = ctypes.c_size_t()
    assert nvrtc.nvrtcGetPTXSize(prog, ctypes.byref(size)) == 0
    image = ctypes.create_string_buffer(size.value)
    assert nvrtc.nvrtcGetPTX(prog, image) == 0
    nvrtc.nvrtcDestroyProgram(ctypes.byref(prog))
    return image


@pytest.mark.parametrize("n", [1, 7, 64, 100, 257])
def test_dft_kernel_matches_numpy_fft(n):
    cuda, nvrtc = _libraries()
    image = _compile(nvrtc)
    ctx, dev, module, fn = ctypes.c_void_p(), ctypes.c_int(), ctypes.c_void_p(), ctypes.c_void_p()
    assert cuda.cuInit(0) == 0
    assert cuda.cuDeviceGet(ctypes.byref(dev), 0) == 0
    assert cuda.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev) == 0
    assert cuda.cuCtxSetCurrent(ctx) == 0
    assert cuda.cuModuleLoadData(ctypes.byref(module), image) == 0
    assert cuda.cuModuleGetFunction(ctypes.byref(fn), module, b"dft") == 0

    batch = 3
    rng = np.random.default_rng(n)
    x = (rng.standard_normal((batch, n)) + 1j * rng.standard_normal((batch, n))).astype(np.complex128)
    y = np.zeros_like(x)
    dx, dy = ctypes.c_uint64(), ctypes.c_uint64()
    assert cuda.cuMemAlloc_v2(ctypes.byref(dx), ctypes.c_size_t(x.nbytes)) == 0
    assert cuda.cuMemAlloc_v2(ctypes.byref(dy), ctypes.c_size_t(y.nbytes)) == 0
    assert cuda.cuMemcpyHtoD_v2(dx, x.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(x.nbytes)) == 0
    count = ctypes.c_int(n)
    args = (ctypes.c_void_p * 3)(ctypes.addressof(dx), ctypes.addressof(dy), ctypes.addressof(count))
    shared = ctypes.c_uint(16 * n)
    assert cuda.cuLaunchKernel(fn, batch, 1, 1, 128, 1, 1, shared, None, args, None) == 0
    assert cuda.cuMemcpyDtoH_v2(y.ctypes.data_as(ctypes.c_void_p), dy, ctypes.c_size_t(y.nbytes)) == 0
    np.testing.assert_allclose(y, np.fft.fft(x, axis=1), rtol=0, atol=1e-12 * n)
    # 256 threads exceed the kernel's launch bounds: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES
    assert cuda.cuLaunchKernel(fn, batch, 1, 1, 256, 1, 1, shared, None, args, None) == 701
    cuda.cuMemFree_v2(dx)
    cuda.cuMemFree_v2(dy)
