"""Run by test_nvrun_stft.py in a process of its own (_nvrun keeps the NVRTC it loads first, and
these cases need the stand-in NVRTC, whose images the stand-in driver runs on the CPU).

_nvrun's stft_staged and stft_resident on the stand-in CUDA driver, every kernel compiled by the
real NVRTC: spectra against numpy (rfft of reflect-padded, periodic-windowed frames), against
_jaxbridge's wispen_stft on the same input and against librosa; every output kind, centred or
not, power-of-two, mixed, odd and Rader frame lengths, several hops, batch 1 and 3, double,
float, half storage and paired half, named and array windows; the framed route (the device's
opt-in shared memory forced low); the launch cache as the driver's launch records show it."""
import ctypes

import numpy as np
import pytest

from framed_numpy_reference import periodic
from nvrun_device_rows import from_device as _from_device
from nvrun_device_rows import launches as _launches
from nvrun_support import _nvrun, standin
from standin_case_support import opt_in_shared, require_standin_nvrtc
from standin_case_support import device_block as _device_block
from standin_case_support import to_device_at as _to_device

require_standin_nvrtc("test_nvrun_stft.py")

SEED = 3030
TOL = {np.float64: 1e-11, np.float32: 2e-5, np.float16: 5e-3}
KINDS = ["complex", "magnitude", "power", "db"]
EPS = 1e-6


def reference(y, window, n_fft, hop, center):
    """(B, bins, frames) complex spectrum in float64."""
    y = y.astype(np.float64)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = (y.shape[1] - n_fft) // hop + 1
    index = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    return np.fft.rfft(y[:, index] * window, axis=-1).transpose(0, 2, 1)


def of_kind(spec, kind, eps=EPS):
    power = spec.real ** 2 + spec.imag ** 2
    return {"complex": spec, "magnitude": np.sqrt(power), "power": power,
            "db": 10 * np.log10(power + eps)}[kind]


def close(got, want, tol):
    scale = max(np.max(np.abs(want)), 1e-300)
    err = np.max(np.abs(got.astype(want.dtype) - want))
    assert err <= tol * scale, (err / scale, tol)


def window_arg(spec, n_fft, rng):
    if spec == "array":
        return rng.uniform(0.2, 1.0, n_fft)
    return spec


def window_values(arg, n_fft):
    return np.asarray(arg, np.float64) if not isinstance(arg, str) else periodic(arg, n_fft)


# (n_fft, hop, center, batch, dtype, window): power-of-two cores (warp 64, Cooley-Tukey 256,
# ept16 2048 in float, double), an even mixed length (100), odd lengths (99 frame pair, 51 with
# the Rader prime 17) and an even Rader length (34); every kind runs on every case.
CASES = [
    (64, 16, False, 3, np.float32, "boxcar"),
    (256, 64, True, 3, np.float64, "hann"),
    (256, 100, False, 1, np.float32, "hamming"),
    (2048, 512, True, 1, np.float32, "array"),
    (1024, 256, True, 1, np.float64, "array"),
    (100, 25, True, 3, np.float64, "hamming"),
    (99, 30, False, 3, np.float32, "blackman"),
    (51, 13, True, 1, np.float64, "array"),
    (34, 8, True, 3, np.float32, "hann"),
]


@pytest.mark.parametrize("n_fft, hop, center, batch, dtype, window", CASES)
def test_staged_spectra_match_numpy_and_the_cpu_engine(n_fft, hop, center, batch, dtype, window):
    import jaxbridge_targets

    rng = np.random.default_rng(SEED + n_fft + hop)
    y = rng.standard_normal((batch, 4 * n_fft + 37)).astype(dtype)
    win = window_arg(window, n_fft, rng)
    spec = reference(y, window_values(win, n_fft), n_fft, hop, center)
    bins, frames = spec.shape[1:]
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    for kind in KINDS:
        got = _nvrun.stft_staged(y, win, n_fft, hop, center, kind, EPS)
        assert got.shape == (batch, bins, frames)
        assert got.dtype == (cdtype if kind == "complex" else dtype)
        e = got.dtype.itemsize
        assert got.strides == (bins * frames * e, e, bins * e)
        close(got, of_kind(spec, kind), TOL[dtype])
        cpu = jaxbridge_targets.ffi(
            "wispen_stft", (batch, frames, bins), got.dtype, y, window_values(win, n_fft).astype(dtype),
            **jaxbridge_targets.stft_attrs(n_fft, hop, int(center), kind, EPS))
        close(got, cpu.transpose(0, 2, 1).astype(of_kind(spec, kind).dtype), TOL[dtype])


@pytest.mark.parametrize("n_fft, hop, dtype", [(512, 128, np.float64), (300, 75, np.float32)])
def test_staged_spectra_match_librosa(n_fft, hop, dtype):
    librosa = pytest.importorskip("librosa")
    rng = np.random.default_rng(SEED)
    y = rng.standard_normal((2, 3000)).astype(dtype)
    want = librosa.stft(y.astype(np.float64), n_fft=n_fft, hop_length=hop, window="hann",
                        center=True, pad_mode="reflect")
    close(_nvrun.stft_staged(y, "hann", n_fft, hop, True, "complex"), want, TOL[dtype])


# (prec, storage dtype, n_fft, hop, kind, window, address offset): double, float (also from a
# signal address that is only 4-byte aligned, which must not take the paired loads), half
# storage, and prec 3 (the paired-half kernel for a power of two, with an array window read as
# half values; half storage in float for another length). The paired-half kernel computes in
# half precision, so its dB of quiet bins is not held to the storage tolerance.
RESIDENT_CASES = [
    (2, np.float64, 128, 32, "power", "hann", 0),
    (1, np.float32, 256, 64, "complex", "array", 0),
    (7, np.float32, 256, 64, "complex", "array", 4),
    (0, np.float16, 256, 64, "magnitude", "hann", 0),
    (0, np.float16, 100, 20, "complex", "array", 0),
    (3, np.float16, 512, 128, "complex", "array", 0),
    (0, np.float16, 256, 64, "db", "hann", 0),
    (3, np.float16, 256, 64, "magnitude", "hann", 0),
    (3, np.float16, 120, 30, "power", "hamming", 0),
]


@pytest.mark.parametrize("prec, dtype, n_fft, hop, kind, window, offset", RESIDENT_CASES)
def test_resident_calls_per_precision(prec, dtype, n_fft, hop, kind, window, offset):
    lib = standin()
    _nvrun.stft_staged(np.zeros((1, 64)), "hann", 16, 4, True, "complex")  # device 0 current
    rng = np.random.default_rng(SEED + prec + n_fft)
    batch, length = 3, 3 * n_fft + 12
    y = rng.standard_normal((batch, length)).astype(dtype)
    win = window_arg(window, n_fft, rng)
    want = of_kind(reference(y, window_values(win, n_fft), n_fft, hop, True), kind)
    bins, frames = want.shape[1:]
    want = want.transpose(0, 2, 1)  # the device layout: (batch, frames, bins)
    pin = _to_device(lib, y, offset)
    shape = (batch, frames, bins) + ((2,) if kind == "complex" else ())
    pout = _device_block(lib, int(np.prod(shape)) * np.dtype(dtype).itemsize)
    _nvrun.stft_resident(pin, pout, batch, length, n_fft, hop, True, kind, EPS, win, prec)
    got = _from_device(lib, pout, shape, dtype).astype(np.float64)
    if kind == "complex":
        got = got[..., 0] + 1j * got[..., 1]
    # Half storage: the reference of the rounded input (the input rounding dominates).
    close(got, want, TOL[dtype])
    for p in (pin - offset, pout):
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


@pytest.fixture
def low_shared():
    """Device 0 reports 1024 bytes of opt-in shared memory: frames of 512 samples then run the
    framed route (their half-length FFT of 256 points takes the lane kernel)."""
    lib = standin()
    _nvrun.stft_staged(np.zeros((1, 64)), "hann", 16, 4, True, "complex")  # device 0 current
    with opt_in_shared(lib, 1024, new_epoch=True):  # nothing planned before is found
        yield lib


def test_batches_past_the_grid_limit_are_refused_before_any_launch(low_shared):
    lib = low_shared
    for n_fft, kernel in [(512, "wispen_frames"), (16, "wispen_stft")]:
        lib.cuda_standin_clear_log()
        with pytest.raises(RuntimeError, match=f"^{kernel}: batch exceeds grid.y limit$"):
            _nvrun.stft_resident(0, 0, 65536, 4 * n_fft, n_fft, n_fft, False, "power", 0.0,
                                 "hann", 1)
        assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0
    # 256 float samples: half-length FFT of 1024 bytes fits, its padded rows do not.
    with pytest.raises(ValueError, match="^stft: n_fft exceeds the device shared-memory limit$"):
        _nvrun.stft_resident(0, 0, 1, 1024, 256, 64, False, "power", 0.0, "hann", 1)
    assert lib.cuda_standin_calls(b"cuLaunchKernel") == 0


@pytest.mark.parametrize("n_fft, hop, dtype, kind", [(512, 200, np.float64, "db"),
                                                      (512, 96, np.float32, "complex")])
def test_the_framed_route_matches_numpy_and_never_takes_the_fast_path(low_shared, n_fft, hop,
                                                                      dtype, kind):
    lib = low_shared
    rng = np.random.default_rng(SEED + n_fft)
    y = rng.standard_normal((3, 5 * n_fft + 3)).astype(dtype)
    want = of_kind(reference(y, periodic("hann", n_fft), n_fft, hop, True), kind)
    frames = want.shape[2]
    for _ in range(2):  # the second call finds the staged marker and runs the whole chain again
        lib.cuda_standin_clear_log()
        close(_nvrun.stft_staged(y, "hann", n_fft, hop, True, kind, EPS), want, TOL[dtype])
        names = [r[0] for r in _launches(lib)]
        assert names == ["wispen_frames", "wispen_fft", "wispen_rsplit"], names
        frames_launch, _, split = _launches(lib)
        assert frames_launch[1:4] == (frames, 3, 256)
        assert split[1:4] == ((n_fft // 2 + 256) // 256, 3 * frames, 256)


def test_a_repeated_call_is_one_selection_and_one_launch_and_hints_plan_again():
    lib = standin()
    rng = np.random.default_rng(SEED)
    y = rng.standard_normal((3, 2000))
    want = reference(y, periodic("hann", 256), 256, 64, True)
    frames = want.shape[2]
    _nvrun.stft_staged(y, "hann", 256, 64, True, "complex")
    lib.cuda_standin_clear_log()
    close(_nvrun.stft_staged(y[:1], "hann", 256, 64, True, "complex"), want[:1], 1e-11)
    assert lib.cuda_standin_calls(b"cuModuleGetFunction") == 0
    (first,) = _launches(lib)
    assert first[0] == "wispen_stft" and first[2] == 1
    # A stored hint (new epoch) plans again: another frames-per-block shows in grid and block.
    try:
        _nvrun.set_shape_hint("stft", 256, 64, True, 64, "complex", 0, 0, 8, 1, 16, 0)
        lib.cuda_standin_clear_log()
        close(_nvrun.stft_staged(y, "hann", 256, 64, True, "complex"), want, 1e-11)
        (hinted,) = _launches(lib)
        assert hinted[1:4] == (frames, 3, 16)
    finally:
        _nvrun.shape_hint_clear()
    lib.cuda_standin_clear_log()
    _nvrun.stft_staged(y, "hann", 256, 64, True, "complex")
    assert _launches(lib)[0][1:4] == first[1:2] + (3,) + first[3:4]



def test_odd_frames_on_the_framed_route_take_the_bluestein_transform(low_shared):
    # n_fft = 1031 (prime) with 1024 bytes of opt-in shared memory: frame pairs through the
    # multi-kernel Bluestein route, whose length-M transforms each run in four steps.
    lib = low_shared
    n_fft, hop = 1031, 300
    y = np.random.default_rng(SEED + n_fft).standard_normal((2, 4 * n_fft))
    want = reference(y, periodic("hann", n_fft), n_fft, hop, True)
    lib.cuda_standin_clear_log()
    close(_nvrun.stft_staged(y, "hann", n_fft, hop, True, "complex"), want, TOL[np.float64])
    names = [r[0] for r in _launches(lib)]
    assert names[0] == "wispen_frames" and names[-1] == "wispen_smode", names
    assert names[1] == "wispen_bgpre" and names[-2] == "wispen_bgpost", names
