"""Run by test_nvrun_fused_cqt.py in a process of its own with the stand-in NVRTC (the real NVRTC
compiles every kernel text; the stand-in driver runs the images on the CPU).

cqt_staged through the fused route (one wispen_cqtf per octave, no spectrum) and through the STFT
route a core-1 hint forces (the framed STFT, then wispen_cqtred), for each core the fused route
chooses: Cooley-Tukey with staged twiddles in double, the warp core (512-sample float frames) and
the 16-element core (2048-sample float frames); frame counts that are not a multiple of the
frames per block; both against a numpy model (half-band halving, unwindowed frames of the
zero-padded level, the kernel rows' dot products)."""
import os
import pathlib

import numpy as np
import pytest

import cqt_model
from nvrun_device_rows import launches
from nvrun_support import _nvrun, standin

NVRTC = (pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools" /
         "nvrtc_standin" / "libwispen_nvrtc_standin.so")
assert os.environ.get("WISPEN_NVRTC_PATH") == str(NVRTC), "run through test_nvrun_fused_cqt.py"

SEED = 3516
print("seed", SEED)
RNG = np.random.default_rng(SEED)
TOL = {np.float64: 1e-11, np.float32: 2e-5}
COMPLEX = {np.float64: np.complex128, np.float32: np.complex64}


TAPS = cqt_model.halfband_taps()


def model_cqt(x, n_levels, octaves, n_bins, frames):
    """Complex coefficients (B, n_bins, frames) in double."""
    return cqt_model.model_cqt(x, n_levels, octaves, TAPS, n_bins, frames)


def bank(rows, n_fft):
    """Kernel rows nonzero on a band each; the last one reaches the Nyquist bin."""
    nb = n_fft // 2 + 1
    re, im = RNG.standard_normal((rows, nb)), RNG.standard_normal((rows, nb))
    for r in range(rows):
        lo = (r * nb) // (rows + 1)
        hi = nb - 1 if r == rows - 1 else lo + nb // 4
        mask = (np.arange(nb) >= lo) & (np.arange(nb) <= hi)
        re[r] *= mask
        im[r] *= mask
    return re, im


def kind_of(C, kind, eps=1e-10):
    p = C.real ** 2 + C.imag ** 2
    return {"complex": C, "magnitude": np.sqrt(p), "power": p, "db": 10 * np.log10(p + eps)}[kind]


# (what, dtype, n_levels, [(level, hop, n_fft, rows)], B, L, kind)
CASES = [
    # double Cooley-Tukey, 8 frames per block at level 0 (18 frames), 8 at level 1
    ("f64 two levels", np.float64, 2, [(0, 64, 256, 5), (1, 32, 64, 4)], 3, 1100, "db"),
    ("f32 warp", np.float32, 1, [(0, 128, 512, 6)], 2, 1300, "complex"),
    ("f32 ept16", np.float32, 1, [(0, 512, 2048, 3)], 1, 2100, "power"),
]


@pytest.mark.parametrize("what,dtype,n_levels,shape,B,L,kind", CASES, ids=[c[0] for c in CASES])
def test_fused_route_equals_the_stft_route_and_the_model(what, dtype, n_levels, shape, B, L,
                                                          kind):
    lib = standin()
    octaves, row = [], 0
    for (level, hop, n_fft, rows) in shape:
        re, im = bank(rows, n_fft)
        octaves.append((level, hop, n_fft, row, re, im))
        row += rows
    n_bins = row
    frames = L // shape[0][1] + 1
    x = RNG.standard_normal((B, L)).astype(dtype)
    key = "fused-cqt-" + what.replace(" ", "-")
    bits = 64 if dtype == np.float64 else 32
    results, names = {}, {}
    _nvrun.shape_hint_clear()
    try:
        for route in ("fused", "stft"):
            if route == "stft":
                for (level, hop, n_fft, rows) in shape:
                    _nvrun.set_shape_hint("cqt", n_fft, hop, False, bits, kind, 0, 0, 0, 0, 0, 1)
            lib.cuda_standin_clear_log()
            results[route] = _nvrun.cqt_staged(x, n_levels, octaves, TAPS, key, n_bins, frames,
                                               kind)
            names[route] = [r[0] for r in launches(lib)]
    finally:
        _nvrun.shape_hint_clear()
    assert names["fused"].count("wispen_cqtf") == len(octaves), names["fused"]
    assert "wispen_cqtred" not in names["fused"] and "wispen_stft" not in names["fused"]
    assert names["stft"].count("wispen_cqtred") == len(octaves), names["stft"]
    assert "wispen_cqtf" not in names["stft"]
    fused, stft = results["fused"], results["stft"]
    assert fused.shape == (B, n_bins, frames)
    assert fused.dtype == (COMPLEX[dtype] if kind == "complex" else dtype) == stft.dtype
    want = kind_of(model_cqt(x, n_levels, octaves, n_bins, frames), kind)
    scale = 10.0 if kind == "db" else np.abs(want).max()
    for got in (fused, stft):
        err = np.abs(got.astype(want.dtype) - want).max()
        assert err <= TOL[dtype] * scale, (what, err, scale)
    assert np.abs(fused - stft).max() <= 2 * TOL[dtype] * scale
