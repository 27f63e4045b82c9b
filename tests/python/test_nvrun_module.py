"""_nvrun as a module: its definition (docstring, re-import, registration order), the argument
conversions every function shares, the runtime and device functions over the stand-in driver and
the real NVRTC, and what remains usable on a machine without a CUDA driver."""
import ctypes
import json
import sys

import numpy as np
import pytest

from nvrun_support import BUILD, STANDIN, _nvrun, run_child

DOC = "wispen CUDA runtime for numpy arrays (driver API + NVRTC)"

# Every function of the module in registration order. The families land with their operations;
# what is registered must appear in this order.
REGISTRATION_ORDER = """
abi_version available nvrtc_available device_arch device_count device_name nvrtc_version
set_deterministic drain_pool clear_tables
fft_staged rfft_staged irfft_staged fft_resident rfft_resident irfft_resident
stft_staged stft_resident stft_adjoint_resident stft_adjoint_mode_resident
istft_staged istft_resident istft_adjoint_resident griffinlim_staged griffinlim_resident
mel_staged mel_resident mel_adjoint_resident
spectral_staged spectral_reduce_resident spectral_signal_resident spectral_adjoint_resident
contrast_staged contrast_reduce_resident contrast_signal_resident contrast_adjoint_resident
rms_resident rms_adjoint_resident onset_strength_resident onset_strength_adjoint_resident
tonnetz_resident tonnetz_adjoint_resident rms_staged onset_strength_staged tonnetz_staged
db_resident db_inv_resident db_adjoint_resident
inverse_mel_scale_staged inverse_mel_scale_resident inverse_mel_scale_adjoint_resident
cepstra_staged cepstra_resident cepstra_adjoint_resident
cqt_staged cqt_resident cqt_adjoint_resident chroma_staged chroma_resident chroma_adjoint_resident
icqt_cg_staged icqt_cg_resident icqt_direct_resident icqt_direct_staged
conv_fft_staged conv_fft_resident conv_cplx_staged conv_cplx_resident conv_direct_staged
conv_direct_resident conv_adjoint_resident
lfilter_pack_resident lfilter_staged lfilter_resident
set_shape_hint shape_epoch shape_hint_clear route_explain
stft_autotune_gpu istft_autotune_gpu mel_autotune_gpu fft_autotune_gpu rfft_autotune_gpu
cqt_autotune_gpu
""".split()

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
BANDS = "typing.Annotated[numpy.typing.ArrayLike, numpy.int32]"
# The one signature line of each function built so far (pybind11 generates it; no function has
# a docstring of its own).
SIGNATURES = {
    "abi_version": "abi_version() -> int",
    "available": "available() -> bool",
    "nvrtc_available": "nvrtc_available() -> bool",
    "device_arch": f"device_arch(dev: {INT} = 0) -> str",
    "device_count": "device_count() -> int",
    "device_name": f"device_name(dev: {INT} = 0) -> str",
    "nvrtc_version": "nvrtc_version() -> tuple[int, int]",
    "set_deterministic": f"set_deterministic(on: {INT}) -> None",
    "drain_pool": "drain_pool() -> None",
    "clear_tables": "clear_tables() -> None",
    "fft_staged": "fft_staged(x: numpy.ndarray, inverse: bool) -> numpy.ndarray",
    "rfft_staged": "rfft_staged(x: numpy.ndarray) -> numpy.ndarray",
    "irfft_staged": f"irfft_staged(X: numpy.ndarray, n: {INT}) -> numpy.ndarray",
    "fft_resident": (
        f"fft_resident(x: {INT}, out: {INT}, B: {INT}, N: {INT}, inverse: bool, prec: {INT}, "
        f"dev: {INT}, stream: {INT}) -> None"
    ),
    "rfft_resident": (
        f"rfft_resident(x: {INT}, out: {INT}, B: {INT}, N: {INT}, prec: {INT}, dev: {INT}, "
        f"stream: {INT}) -> None"
    ),
    "irfft_resident": (
        f"irfft_resident(X: {INT}, out: {INT}, B: {INT}, n: {INT}, prec: {INT}, dev: {INT}, "
        f"stream: {INT}) -> None"
    ),
    "stft_staged": (
        f"stft_staged(y: object, window: object, n_fft: {INT}, hop: {INT}, center: bool, "
        f"output: str, eps: {FLOAT} = 1e-10) -> numpy.ndarray"
    ),
    "stft_resident": (
        f"stft_resident(x_ptr: {INT}, out_ptr: {INT}, batch: {INT}, length: {INT}, n_fft: {INT}, "
        f"hop: {INT}, center: bool, output: str, eps: {FLOAT}, window: object, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "stft_adjoint_resident": (
        f"stft_adjoint_resident(g_ptr: {INT}, gx_ptr: {INT}, batch: {INT}, bins: {INT}, "
        f"frames: {INT}, stride_batch: {INT}, stride_bin: {INT}, stride_frame: {INT}, "
        f"n_fft: {INT}, hop: {INT}, center: bool, length: {INT}, window: object, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "stft_adjoint_mode_resident": (
        f"stft_adjoint_mode_resident(g_ptr: {INT}, x_ptr: {INT}, gx_ptr: {INT}, batch: {INT}, "
        f"bins: {INT}, frames: {INT}, stride_batch: {INT}, stride_bin: {INT}, "
        f"stride_frame: {INT}, n_fft: {INT}, hop: {INT}, center: bool, length: {INT}, "
        f"output: str, eps: {FLOAT}, window: object, prec: {INT}, device: {INT} = 0, "
        f"stream: {INT} = 0) -> None"
    ),
    "mel_staged": (
        f"mel_staged(y: object, window: object, fb: object, n_fft: {INT}, hop: {INT}, "
        f"center: bool, power: {FLOAT}, output: str, eps: {FLOAT} = 1e-10) -> numpy.ndarray"
    ),
    "mel_resident": (
        f"mel_resident(x_ptr: {INT}, mel_ptr: {INT}, batch: {INT}, length: {INT}, fb: object, "
        f"n_fft: {INT}, hop: {INT}, center: bool, power: {FLOAT}, output: str, eps: {FLOAT}, "
        f"window: object, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "mel_adjoint_resident": (
        f"mel_adjoint_resident(g_ptr: {INT}, x_ptr: {INT}, gx_ptr: {INT}, batch: {INT}, "
        f"n_mels: {INT}, frames: {INT}, stride_batch: {INT}, stride_bin: {INT}, "
        f"stride_frame: {INT}, fb: object, n_fft: {INT}, hop: {INT}, center: bool, "
        f"length: {INT}, power: {FLOAT}, output: str, eps: {FLOAT}, window: object, "
        f"prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "conv_fft_staged": (
        f"conv_fft_staged(a: object, b: object, nf: {INT}, start: {INT}, outlen: {INT}) -> numpy.ndarray"
    ),
    "conv_fft_resident": (
        f"conv_fft_resident(a_ptr: {INT}, b_ptr: {INT}, y_ptr: {INT}, rows: {INT}, rows_b: {INT}, n: {INT}, m: {INT}, nf: {INT}, start: {INT}, outlen: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "conv_cplx_staged": (
        f"conv_cplx_staged(a: object, b: object, nf: {INT}, start: {INT}, outlen: {INT}) -> numpy.ndarray"
    ),
    "conv_cplx_resident": (
        f"conv_cplx_resident(a_ptr: {INT}, b_ptr: {INT}, y_ptr: {INT}, rows: {INT}, rows_b: {INT}, n: {INT}, m: {INT}, nf: {INT}, start: {INT}, outlen: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "conv_direct_staged": (
        f"conv_direct_staged(a: numpy.ndarray, b: numpy.ndarray, start: {INT}, outlen: {INT}) -> numpy.ndarray"
    ),
    "conv_direct_resident": (
        f"conv_direct_resident(a_ptr: {INT}, b_ptr: {INT}, y_ptr: {INT}, rows: {INT}, rows_b: {INT}, n: {INT}, m: {INT}, start: {INT}, outlen: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "conv_adjoint_resident": (
        f"conv_adjoint_resident(gy_ptr: {INT}, w_ptr: {INT}, out_ptr: {INT}, rows: {INT}, rows_w: {INT}, len_g: {INT}, len_w: {INT}, nf: {INT}, off: {INT}, sl_start: {INT}, sl_len: {INT}, sum_rows: {INT}, cplx: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "rms_resident": (
        f"rms_resident(arg0: {INT}, arg1: {INT}, arg2: {INT}, arg3: {INT}, arg4: {INT}, arg5: {INT}, arg6: {INT}, arg7: bool, arg8: {INT}, arg9: {INT}, arg10: {INT}) -> None"
    ),
    "rms_adjoint_resident": (
        f"rms_adjoint_resident(arg0: {INT}, arg1: {INT}, arg2: {INT}, arg3: {INT}, arg4: {INT}, arg5: {INT}, arg6: {INT}, arg7: {INT}, arg8: {INT}, arg9: bool, arg10: {INT}, arg11: {INT}, arg12: {INT}) -> None"
    ),
    "onset_strength_resident": (
        f"onset_strength_resident(arg0: {INT}, arg1: {INT}, arg2: {INT}, arg3: {INT}, arg4: {INT}, arg5: {INT}, arg6: {INT}, arg7: {INT}) -> None"
    ),
    "onset_strength_adjoint_resident": (
        f"onset_strength_adjoint_resident(arg0: {INT}, arg1: {INT}, arg2: {INT}, arg3: {INT}, arg4: {INT}, arg5: {INT}, arg6: {INT}, arg7: {INT}, arg8: {INT}) -> None"
    ),
    "tonnetz_resident": (
        f"tonnetz_resident(arg0: {INT}, arg1: {INT}, arg2: {INT}, arg3: {INT}, arg4: {INT}, arg5: {INT}) -> None"
    ),
    "tonnetz_adjoint_resident": (
        f"tonnetz_adjoint_resident(arg0: {INT}, arg1: {INT}, arg2: {INT}, arg3: {INT}, arg4: {INT}, arg5: {INT}, arg6: {INT}) -> None"
    ),
    "rms_staged": (
        f"rms_staged(arg0: object, arg1: {INT}, arg2: {INT}, arg3: bool) -> numpy.ndarray"
    ),
    "onset_strength_staged": (
        f"onset_strength_staged(arg0: object) -> numpy.ndarray"
    ),
    "tonnetz_staged": (
        f"tonnetz_staged(arg0: object) -> numpy.ndarray"
    ),
    "lfilter_pack_resident": (
        f"lfilter_pack_resident(b_ptr: {INT}, a_ptr: {INT}, cf_ptr: {INT}, p: {INT}, m1: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "lfilter_staged": (
        f"lfilter_staged(x: object, cf: object, p: {INT}, m1: {INT}, xh: object = None, zy: object = None) -> numpy.ndarray"
    ),
    "lfilter_resident": (
        f"lfilter_resident(x_ptr: {INT}, y_ptr: {INT}, cf_ptr: {INT}, rows: {INT}, n: {INT}, p: {INT}, m1: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0, xh_ptr: {INT} = 0, zy_ptr: {INT} = 0, threads: {INT} = 256, seq: {INT} = 16) -> None"
    ),
    "istft_staged": (
        f"istft_staged(Z: object, window: object, n_fft: {INT}, hop: {INT}, center: bool, "
        f"length: {INT} = -1) -> numpy.ndarray"
    ),
    "istft_resident": (
        f"istft_resident(z_ptr: {INT}, y_ptr: {INT}, batch: {INT}, bins: {INT}, frames: {INT}, "
        f"stride_batch: {INT}, stride_bin: {INT}, stride_frame: {INT}, n_fft: {INT}, hop: {INT}, "
        f"center: bool, length: {INT}, window: object, prec: {INT}, device: {INT} = 0, "
        f"stream: {INT} = 0) -> None"
    ),
    "istft_adjoint_resident": (
        f"istft_adjoint_resident(gy_ptr: {INT}, gz_ptr: {INT}, batch: {INT}, length: {INT}, "
        f"n_fft: {INT}, hop: {INT}, center: bool, frames: {INT}, window: object, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "griffinlim_staged": (
        f"griffinlim_staged(S: numpy.ndarray, ang: numpy.ndarray, window: object, n_fft: {INT}, "
        f"hop: {INT}, center: bool, n_iter: {INT}, momentum: {FLOAT}, length: {INT}) -> "
        "numpy.ndarray"
    ),
    "griffinlim_resident": (
        f"griffinlim_resident(s_ptr: {INT}, ang_ptr: {INT}, y_ptr: {INT}, batch: {INT}, "
        f"frames: {INT}, bins: {INT}, n_fft: {INT}, hop: {INT}, center: bool, n_iter: {INT}, "
        f"momentum: {FLOAT}, length: {INT}, window: object, prec: {INT}, device: {INT} = 0, "
        f"stream: {INT} = 0) -> None"
    ),
    "icqt_cg_resident": (
        f"icqt_cg_resident(c_ptr: {INT}, y_ptr: {INT}, batch: {INT}, length: {INT}, n_levels: {INT}, octaves: list, taps: object, plan_key: str, n_bins: {INT}, frames: {INT}, n_iter: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "icqt_cg_staged": (
        f"icqt_cg_staged(C: object, y0: object, n_levels: {INT}, octaves: list, taps: object, plan_key: str, n_bins: {INT}, frames: {INT}, n_iter: {INT}) -> numpy.ndarray"
    ),
    "icqt_direct_resident": (
        f"icqt_direct_resident(c_ptr: {INT}, y_ptr: {INT}, batch: {INT}, n_bins: {INT}, frames: {INT}, hop: {INT}, length: {INT}, octaves: list, plan_key: str, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "icqt_direct_staged": (
        f"icqt_direct_staged(C: object, length: {INT}, n_bins: {INT}, frames: {INT}, hop: {INT}, octaves: list, plan_key: str) -> numpy.ndarray"
    ),
    "inverse_mel_scale_staged": (
        "inverse_mel_scale_staged(M: object, P: object, key: str, clamp: bool) -> numpy.ndarray"
    ),
    "inverse_mel_scale_resident": (
        f"inverse_mel_scale_resident(m_ptr: {INT}, out_ptr: {INT}, frames: {INT}, P: object, key: str, clamp: bool, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "inverse_mel_scale_adjoint_resident": (
        f"inverse_mel_scale_adjoint_resident(m_ptr: {INT}, g_ptr: {INT}, gm_ptr: {INT}, frames: {INT}, P: object, key: str, clamp: bool, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "cepstra_staged": (
        f"cepstra_staged(y: object, window: object, fb: object, n_fft: {INT}, hop: {INT}, center: bool, n_out: {INT}, lifter: {FLOAT}, top_db: {FLOAT}, eps: {FLOAT} = 1e-10) -> numpy.ndarray"
    ),
    "cepstra_resident": (
        f"cepstra_resident(y_ptr: {INT}, out_ptr: {INT}, batch: {INT}, length: {INT}, fb: object, n_fft: {INT}, hop: {INT}, center: bool, n_out: {INT}, lifter: {FLOAT}, top_db: {FLOAT}, eps: {FLOAT}, window: object, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "cepstra_adjoint_resident": (
        f"cepstra_adjoint_resident(gc_ptr: {INT}, x_ptr: {INT}, gx_ptr: {INT}, batch: {INT}, length: {INT}, fb: object, n_fft: {INT}, hop: {INT}, center: bool, n_out: {INT}, lifter: {FLOAT}, top_db: {FLOAT}, eps: {FLOAT}, window: object, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "cqt_staged": (
        f"cqt_staged(y: object, n_levels: {INT}, octaves: list, taps: object, plan_key: str, n_bins: {INT}, frames: {INT}, output: str, eps: {FLOAT} = 1e-10) -> numpy.ndarray"
    ),
    "cqt_resident": (
        f"cqt_resident(x_ptr: {INT}, out_ptr: {INT}, batch: {INT}, length: {INT}, n_levels: {INT}, octaves: list, taps: object, plan_key: str, n_bins: {INT}, frames: {INT}, output: str, eps: {FLOAT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "cqt_adjoint_resident": (
        f"cqt_adjoint_resident(x_ptr: {INT}, g_ptr: {INT}, gx_ptr: {INT}, batch: {INT}, length: {INT}, n_levels: {INT}, octaves: list, taps: object, plan_key: str, n_bins: {INT}, frames: {INT}, output: str, eps: {FLOAT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "chroma_staged": (
        f"chroma_staged(y: object, n_levels: {INT}, octaves: list, taps: object, classes: object, plan_key: str, n_bins: {INT}, n_chroma: {INT}, frames: {INT}) -> numpy.ndarray"
    ),
    "chroma_resident": (
        f"chroma_resident(x_ptr: {INT}, out_ptr: {INT}, batch: {INT}, length: {INT}, n_levels: {INT}, octaves: list, taps: object, classes: object, plan_key: str, n_bins: {INT}, n_chroma: {INT}, frames: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "chroma_adjoint_resident": (
        f"chroma_adjoint_resident(x_ptr: {INT}, g_ptr: {INT}, gx_ptr: {INT}, batch: {INT}, length: {INT}, n_levels: {INT}, octaves: list, taps: object, classes: object, plan_key: str, n_bins: {INT}, n_chroma: {INT}, frames: {INT}, prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "set_shape_hint": (
        f"set_shape_hint(op: str, n_fft: {INT}, hop: {INT}, center: bool, prec: {INT}, "
        f"output: str, extra: {INT}, device: {INT}, ept: {INT}, fpb: {INT}, tpf: {INT}, "
        f"core: {INT}, var: {INT} = 0) -> None"
    ),
    "shape_epoch": "shape_epoch() -> int",
    "shape_hint_clear": "shape_hint_clear() -> None",
    "route_explain": f"route_explain(op: str, n_fft: {INT}, prec: {INT}, device: {INT} = 0) -> dict",
    "spectral_staged": (
        f"spectral_staged(y: object, window: object, n_fft: {INT}, hop: {INT}, center: bool, "
        f"stat: {INT}, fstep: {FLOAT}, p: {FLOAT}, amin: {FLOAT}, roll: {FLOAT}) -> numpy.ndarray"
    ),
    "spectral_signal_resident": (
        f"spectral_signal_resident(x_ptr: {INT}, out_ptr: {INT}, batch: {INT}, length: {INT}, "
        f"window: object, n_fft: {INT}, hop: {INT}, center: bool, stat: {INT}, fstep: {FLOAT}, "
        f"p: {FLOAT}, amin: {FLOAT}, roll: {FLOAT}, prec: {INT}, device: {INT} = 0, "
        f"stream: {INT} = 0) -> bool"
    ),
    "spectral_reduce_resident": (
        f"spectral_reduce_resident(m_ptr: {INT}, out_ptr: {INT}, rows: {INT}, n: {INT}, "
        f"stat: {INT}, fstep: {FLOAT}, p: {FLOAT}, amin: {FLOAT}, roll: {FLOAT}, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "spectral_adjoint_resident": (
        f"spectral_adjoint_resident(m_ptr: {INT}, gy_ptr: {INT}, gm_ptr: {INT}, rows: {INT}, "
        f"n: {INT}, stat: {INT}, fstep: {FLOAT}, p: {FLOAT}, amin: {FLOAT}, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "contrast_staged": (
        f"contrast_staged(y: object, window: object, n_fft: {INT}, hop: {INT}, center: bool, "
        f"bt: {BANDS}, bq: {BANDS}, amin: {FLOAT}, linear: bool) -> numpy.ndarray"
    ),
    "contrast_reduce_resident": (
        f"contrast_reduce_resident(m_ptr: {INT}, out_ptr: {INT}, rows: {INT}, n: {INT}, "
        f"bt: {BANDS}, bq: {BANDS}, amin: {FLOAT}, linear: bool, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "contrast_signal_resident": (
        f"contrast_signal_resident(x_ptr: {INT}, out_ptr: {INT}, batch: {INT}, length: {INT}, "
        f"window: object, n_fft: {INT}, hop: {INT}, center: bool, bt: {BANDS}, bq: {BANDS}, "
        f"amin: {FLOAT}, linear: bool, prec: {INT}, device: {INT} = 0, "
        f"stream: {INT} = 0) -> bool"
    ),
    "contrast_adjoint_resident": (
        f"contrast_adjoint_resident(m_ptr: {INT}, gy_ptr: {INT}, gm_ptr: {INT}, rows: {INT}, "
        f"n: {INT}, bt: {BANDS}, bq: {BANDS}, amin: {FLOAT}, linear: bool, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "db_resident": (
        f"db_resident(s_ptr: {INT}, out_ptr: {INT}, items: {INT}, n: {INT}, mul: {FLOAT}, "
        f"amin: {FLOAT}, cref: {FLOAT}, topdb: {FLOAT}, hastop: bool, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "db_inv_resident": (
        f"db_inv_resident(d_ptr: {INT}, out_ptr: {INT}, total: {INT}, mul: {FLOAT}, ref: {FLOAT}, "
        f"prec: {INT}, device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "db_adjoint_resident": (
        f"db_adjoint_resident(s_ptr: {INT}, g_ptr: {INT}, gs_ptr: {INT}, items: {INT}, n: {INT}, "
        f"mul: {FLOAT}, amin: {FLOAT}, topdb: {FLOAT}, hastop: bool, prec: {INT}, "
        f"device: {INT} = 0, stream: {INT} = 0) -> None"
    ),
    "stft_autotune_gpu": (
        f"stft_autotune_gpu(x_ptr: {INT}, batch: {INT}, length: {INT}, n_fft: {INT}, hop: {INT}, "
        f"center: bool, output: str, eps: {FLOAT}, window: object, prec: {INT}, "
        f"device: {INT} = 0, iters: {INT} = 50, warmup: {INT} = 10) -> dict"
    ),
    "istft_autotune_gpu": (
        f"istft_autotune_gpu(z_ptr: {INT}, batch: {INT}, bins: {INT}, frames: {INT}, "
        f"stride_batch: {INT}, stride_bin: {INT}, stride_frame: {INT}, n_fft: {INT}, hop: {INT}, "
        f"center: bool, window: object, prec: {INT}, device: {INT} = 0, iters: {INT} = 50, "
        f"warmup: {INT} = 10) -> dict"
    ),
    "mel_autotune_gpu": (
        f"mel_autotune_gpu(x_ptr: {INT}, batch: {INT}, length: {INT}, fb: object, n_fft: {INT}, "
        f"hop: {INT}, center: bool, power: {FLOAT}, output: str, eps: {FLOAT}, window: object, "
        f"prec: {INT}, device: {INT} = 0, iters: {INT} = 50, warmup: {INT} = 10) -> dict"
    ),
    "fft_autotune_gpu": (
        f"fft_autotune_gpu(x_ptr: {INT}, batch: {INT}, n: {INT}, prec: {INT}, device: {INT} = 0, "
        f"iters: {INT} = 50, warmup: {INT} = 10) -> dict"
    ),
    "rfft_autotune_gpu": (
        f"rfft_autotune_gpu(x_ptr: {INT}, batch: {INT}, n: {INT}, prec: {INT}, device: {INT} = 0, "
        f"iters: {INT} = 50, warmup: {INT} = 10) -> dict"
    ),
    "cqt_autotune_gpu": (
        f"cqt_autotune_gpu(x_ptr: {INT}, batch: {INT}, length: {INT}, n_levels: {INT}, "
        f"octaves: list, taps: object, plan_key: str, n_bins: {INT}, frames: {INT}, output: str, "
        f"eps: {FLOAT}, prec: {INT}, device: {INT} = 0, iters: {INT} = 20, warmup: {INT} = 5) -> dict"
    ),
}


def registered_functions(module):
    return [k for k, v in vars(module).items() if callable(v) and not k.startswith("__")]


def test_definition_and_registration_order():
    assert _nvrun.__doc__ == DOC
    assert len(REGISTRATION_ORDER) == 84 == len(set(REGISTRATION_ORDER))
    names = registered_functions(_nvrun)
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert set(SIGNATURES) <= set(names)
    for name in names:
        assert getattr(_nvrun, name).__doc__ == SIGNATURES[name] + "\n", name


def test_import_again_gives_the_same_module():
    first = sys.modules.pop("_nvrun")
    try:
        import _nvrun as again

        assert again is first
        assert registered_functions(again) == registered_functions(first)
    finally:
        sys.modules["_nvrun"] = first


def test_subinterpreters_are_refused():
    # The module's state is process-wide, so its definition declares no subinterpreter support
    # and an interpreter with its own lock refuses to load it. (_interpreters is CPython's own.)
    pytest.importorskip("_interpreters")
    out = run_child(
        f"""
        import _interpreters
        sub = _interpreters.create()
        failure = _interpreters.exec(sub, "import sys; sys.path.insert(0, {str(BUILD / 'python')!r}); import _nvrun")
        print(failure.formatted)
        """
    )
    assert out.strip() == "ImportError: module _nvrun does not support loading in subinterpreters"


@pytest.mark.parametrize(
    "call",
    [
        lambda: _nvrun.device_arch(0.0),
        lambda: _nvrun.device_arch(2**31),
        lambda: _nvrun.device_name(-(2**31) - 1),
        lambda: _nvrun.device_name(dev="0"),
        lambda: _nvrun.set_deterministic(1.0),
        lambda: _nvrun.set_deterministic(),
        lambda: _nvrun.route_explain(4, 8, 1),
        lambda: _nvrun.route_explain("fft", 8.0, 1),
        lambda: _nvrun.route_explain("fft", 8, 1, device=0, stream=0),
        lambda: _nvrun.route_explain("fft", 8, 1, n_fft=8),
        lambda: _nvrun.set_shape_hint("fft", 8, 0, True, 32, "", 0, 0, 0, 0, 0, 0, 2**40),
        lambda: _nvrun.set_shape_hint("fft", 8, 0, [], 32, "", 0, 0, 0, 0, 0, 0),
        lambda: _nvrun.abi_version(1),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(call):
    epoch = _nvrun.shape_epoch()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
    assert _nvrun.shape_epoch() == epoch


def test_accepted_argument_forms():
    # Index-like integers (numpy scalars, bools), keywords in any order, numpy and None bools.
    assert _nvrun.device_arch(np.int64(0)) == _nvrun.device_arch(dev=np.uint8(0)) == "sm_86"
    assert _nvrun.set_deterministic(True) is None
    assert _nvrun.set_deterministic(np.int32(0)) is None
    epoch = _nvrun.shape_epoch()
    _nvrun.set_shape_hint(var=1, core=0, tpf=0, fpb=0, ept=0, device=0, extra=0, output="",
                          prec=np.int16(32), center=np.bool_(True), hop=0, n_fft=64, op="fft")
    _nvrun.set_shape_hint("rfft", 64, 0, None, 32, "", 0, 0, 0, 0, 0, 0)
    assert _nvrun.shape_epoch() == epoch + 2
    assert _nvrun.route_explain(n_fft=8, device=0, prec=1, op="fft")["frame_len"] == 8


def test_runtime_functions_on_one_device():
    assert _nvrun.abi_version() == 3
    assert _nvrun.available() is True
    assert _nvrun.device_count() == 1
    assert _nvrun.device_arch() == "sm_86" and _nvrun.device_name() == "Wispen stand-in GPU 0"
    for dev in (1, 5, -1):
        assert _nvrun.device_arch(dev) == "" and _nvrun.device_name(dev) == ""
    assert _nvrun.drain_pool() is None and _nvrun.drain_pool() is None  # also on empty pools
    assert _nvrun.clear_tables() is None


def real_nvrtc_version():
    for name in ("libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"):
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            continue
        major, minor = ctypes.c_int(), ctypes.c_int()
        assert lib.nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)) == 0
        return major.value, minor.value
    return None


def test_nvrtc_queries_match_the_compiler():
    expected = real_nvrtc_version()
    assert _nvrun.nvrtc_available() is (expected is not None)
    assert _nvrun.nvrtc_version() == (expected or (0, 0))


def test_devices_of_several_architectures():
    out = run_child(
        """
        import json, _nvrun
        print(json.dumps([_nvrun.device_count()] +
                         [[_nvrun.device_arch(d), _nvrun.device_name(dev=d)] for d in range(4)]))
        """,
        WISPEN_CUDA_PATH=str(STANDIN),
        WISPEN_TEST_CUDA_DEVICES="8.6,7.5,12.0",
    )
    assert json.loads(out) == [
        3,
        ["sm_86", "Wispen stand-in GPU 0"],
        ["sm_75", "Wispen stand-in GPU 1"],
        ["sm_120", "Wispen stand-in GPU 2"],
        ["", ""],
    ]


NO_DRIVER = "wispen: no usable CUDA driver (libcuda). Install an NVIDIA driver, or set WISPEN_CUDA_PATH to the library."


def test_without_a_driver(tmp_path):
    # A fresh process whose driver path leads nowhere (this machine has no CUDA driver of its
    # own). The driver is then made findable: the device queries find it, availability stays no.
    out = run_child(
        f"""
        import json, _nvrun
        seen = {{}}
        def attempt(name, call):
            try:
                seen[name] = call()
            except Exception as e:
                seen[name] = [type(e).__name__, str(e)]
        seen["epoch0"] = _nvrun.shape_epoch()
        attempt("available", _nvrun.available)
        attempt("nvrtc_available", _nvrun.nvrtc_available)
        for name in ("device_count", "device_arch", "device_name"):
            attempt(name, getattr(_nvrun, name))
        attempt("route_explain", lambda: _nvrun.route_explain("fft", 64, 1))
        attempt("route_explain_cqt", lambda: _nvrun.route_explain("cqt", 64, 1))
        seen["calm"] = [_nvrun.set_deterministic(1), _nvrun.drain_pool(), _nvrun.clear_tables()]
        epochs = []
        for call in (lambda: _nvrun.set_shape_hint("stft", 1024, 256, True, 64, "power", 0, 0,
                                                   8, 2, 64, 0),
                     _nvrun.shape_hint_clear,
                     lambda: _nvrun.set_shape_hint("fft", 64, 0, False, 32, "", 0, 0, 0, 0, 0, 0),
                     lambda: _nvrun.set_shape_hint("fft", 64, 0, False, 32, "", 0, 0, 0, 0, 0, 0),
                     lambda: _nvrun.set_shape_hint("STFT", 64, 16, False, 32, "", 0, 0, 0, 0, 0, 0),
                     _nvrun.shape_hint_clear):
            attempt("hint", call)
            epochs.append([_nvrun.shape_epoch(), seen["hint"]])
        seen["epochs"] = epochs
        os.environ["WISPEN_CUDA_PATH"] = {str(STANDIN)!r}
        attempt("device_count_later", _nvrun.device_count)
        attempt("available_later", _nvrun.available)
        attempt("route_explain_later", lambda: _nvrun.route_explain("fft", 64, 1))
        print(json.dumps(seen))
        """,
        WISPEN_CUDA_PATH=str(tmp_path / "no-driver.so"),
    )
    seen = json.loads(out)
    no_device = ["RuntimeError", "no CUDA device available"]
    assert seen["epoch0"] == 0
    assert seen["available"] is False and seen["available_later"] is False
    assert seen["nvrtc_available"] is (real_nvrtc_version() is not None)
    for name in ("device_count", "device_arch", "device_name"):
        assert seen[name] == ["RuntimeError", NO_DRIVER], name
    assert seen["route_explain"] == seen["route_explain_cqt"] == no_device
    assert seen["calm"] == [None, None, None]
    # Every store and clear advances the epoch by one, also a repeated hint and a clear of an
    # empty table; the refused op changes nothing.
    refused = ["ValueError", "set_shape_hint: op must be stft/istft/mel/fft/rfft/cqt"]
    assert seen["epochs"] == [[1, None], [2, None], [3, None], [4, None], [4, refused], [5, None]]
    assert seen["device_count_later"] == 1
    assert seen["route_explain_later"] == no_device
