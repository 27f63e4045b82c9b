"""Run by test_nvrun_mel.py in a process of its own (_nvrun keeps the NVRTC it loads first, and
these cases need the stand-in NVRTC, whose images the stand-in driver runs on the CPU).

_nvrun's mel_staged and mel_resident on the stand-in CUDA driver, every kernel compiled by the
real NVRTC: bands against numpy (filter bank times the magnitudes or powers of the rfft of
reflect-padded, periodic-windowed frames), against _jaxbridge's wispen_mel with the same bank
and against librosa; power 1 and 2, linear and dB outputs, centred or not, power-of-two, mixed
and odd n_fft, double, float, half storage and paired half; the framed routes (the device's
opt-in shared memory forced low) give the fused route's numbers; the launch cache confirms its
hits against the whole filter bank."""
import ctypes

import numpy as np
import pytest

from framed_numpy_reference import close, periodic
from nvrun_device_rows import from_device as _from_device
from nvrun_device_rows import launches as _launches
from nvrun_support import _nvrun, standin
from standin_case_support import OPT_IN_SHARED, opt_in_shared, require_standin_nvrtc
from standin_case_support import device_block as _device_block
from standin_case_support import to_device_at as _to_device

require_standin_nvrtc("test_nvrun_mel.py")

SEED = 3131
TOL = {np.float64: 1e-11, np.float32: 2e-5, np.float16: 5e-3}
EPS = 1e-6


def bank(n_mels, n_fft):
    """Overlapping triangles over the bins (every bin in at most two bands), an empty band."""
    bins = n_fft // 2 + 1
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    fb = np.zeros((n_mels, bins))
    for m in range(n_mels):
        lo, mid, hi = edges[m:m + 3]
        fb[m] = np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
    fb[n_mels // 2] = 0.0
    return fb


def reference(y, window, fb, n_fft, hop, center, power, output):
    """(B, n_mels, frames) in float64."""
    y = y.astype(np.float64)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = (y.shape[1] - n_fft) // hop + 1
    index = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    spec = np.abs(np.fft.rfft(y[:, index] * window, axis=-1)) ** power  # (B, frames, bins)
    mel = np.einsum("mk,bfk->bmf", fb, spec)
    return 10 * np.log10(mel + EPS) if output == "db" else mel


def window_arg(spec, n_fft, rng):
    return rng.uniform(0.2, 1.0, n_fft) if spec == "array" else spec


def window_values(arg, n_fft):
    return np.asarray(arg, np.float64) if not isinstance(arg, str) else periodic(arg, n_fft)


# (n_fft, hop, center, batch, dtype, window, n_mels, outputs): power-of-two cores (Cooley-Tukey
# 256, ept16 2048 in float), an even mixed length (100), odd lengths (99 frame pair, 51 with the
# Rader prime 17). Each (power, output) pair is a kernel text of its own ("magnitude" and
# "power" share one), so each case runs one of them and the cases together run them all; the
# first case's text also serves the librosa, resident and repeated-call tests.
CASES = [
    (256, 64, True, 3, np.float64, "hann", 20, [(2.0, "power")]),
    (2048, 512, True, 1, np.float32, "array", 64, [(1.0, "magnitude"), (1.0, "power")]),
    (100, 25, False, 2, np.float32, "hamming", 12, [(2.0, "db")]),
    (99, 30, True, 3, np.float64, "blackman", 10, [(2.0, "db")]),
    (51, 13, True, 1, np.float32, "array", 8, [(1.0, "power")]),
]


@pytest.mark.parametrize("n_fft, hop, center, batch, dtype, window, n_mels, outputs", CASES)
def test_staged_mel_matches_numpy_and_the_cpu_engine(n_fft, hop, center, batch, dtype, window,
                                                     n_mels, outputs):
    rng = np.random.default_rng(SEED + n_fft + hop)
    y = rng.standard_normal((batch, 4 * n_fft + 37)).astype(dtype)
    win = window_arg(window, n_fft, rng)
    fb = bank(n_mels, n_fft)
    for power, output in outputs:
        want = reference(y, window_values(win, n_fft), fb, n_fft, hop, center, power, output)
        got = _nvrun.mel_staged(y, win, fb, n_fft, hop, center, power, output, EPS)
        frames = want.shape[2]
        assert got.shape == want.shape and got.dtype == dtype
        e = got.dtype.itemsize
        assert got.strides == (n_mels * frames * e, e, n_mels * e)
        close(got, want, TOL[dtype])
        _cpu_cross_check(got, y, win, fb, n_fft, hop, center, dtype, power, output)


def _cpu_cross_check(got, y, win, fb, n_fft, hop, center, dtype, power, output):
    import _jaxbridge
    import jaxbridge_targets
    if not hasattr(_jaxbridge, "mel_register"):
        pytest.skip("_jaxbridge has no mel_register")
    key = f"gpu_mel_{n_fft}_{fb.shape[0]}_{hop}"
    _jaxbridge.mel_register(key, fb)
    cpu = jaxbridge_targets.ffi(
        "wispen_mel", (got.shape[0], got.shape[2], got.shape[1]), dtype, y,
        window_values(win, n_fft).astype(dtype), plan_key=key, n_fft=np.int64(n_fft),
        hop=np.int64(hop), center=np.int64(center), win_kind=np.int64(0), output=output,
        power=np.float64(power), eps=np.float64(EPS))
    close(got, cpu.transpose(0, 2, 1).astype(np.float64), TOL[dtype])


def test_staged_mel_matches_librosa():
    librosa = pytest.importorskip("librosa")
    rng = np.random.default_rng(SEED)
    y = rng.standard_normal((2, 4000))
    fb = librosa.filters.mel(sr=16000, n_fft=256, n_mels=20)
    got = _nvrun.mel_staged(y, "hann", fb, 256, 64, True, 2.0, "power")
    for b in range(2):
        want = librosa.feature.melspectrogram(y=y[b], sr=16000, n_fft=256, hop_length=64,
                                              window="hann", center=True, pad_mode="reflect",
                                              power=2.0, n_mels=20)
        close(got[b], want, TOL[np.float64])


# (prec, storage dtype, n_fft, hop, power, output, window, address offset): double, float (also
# from a 4-byte aligned signal address, which must take the scalar loads), half storage, and
# prec 3 (the paired-half kernel for a power of two, an array window reaching it as half values;
# half storage in float for another length).
RESIDENT_CASES = [
    (2, np.float64, 256, 64, 2.0, "power", "hann", 0),
    (7, np.float32, 256, 64, 1.0, "power", "array", 4),
    (0, np.float16, 256, 64, 2.0, "power", "hann", 0),
    (3, np.float16, 256, 128, 1.0, "magnitude", "array", 0),
    (3, np.float16, 120, 30, 2.0, "power", "hamming", 0),
]


@pytest.mark.parametrize("prec, dtype, n_fft, hop, power, output, window, offset",
                         RESIDENT_CASES)
def test_resident_mel_per_precision(prec, dtype, n_fft, hop, power, output, window, offset):
    lib = standin()
    _nvrun.mel_staged(np.zeros((1, 64)), "hann", bank(4, 16), 16, 4, True, 2.0, "power")
    rng = np.random.default_rng(SEED + prec + n_fft)
    batch, length, n_mels = 2, 3 * n_fft + 12, 20
    y = rng.standard_normal((batch, length)).astype(dtype)
    win = window_arg(window, n_fft, rng)
    fb = bank(n_mels, n_fft)
    want = reference(y, window_values(win, n_fft), fb, n_fft, hop, True, power, output)
    frames = want.shape[2]
    pin = _to_device(lib, y, offset)
    pout = _device_block(lib, batch * frames * n_mels * np.dtype(dtype).itemsize)
    _nvrun.mel_resident(pin, pout, batch, length, fb.tolist(), n_fft, hop, True, power, output,
                        EPS, win, prec)
    got = _from_device(lib, pout, (batch, frames, n_mels), dtype).transpose(0, 2, 1)
    close(got, want, TOL[dtype])
    for p in (pin - offset, pout):
        assert lib.cuMemFree_v2(ctypes.c_uint64(p)) == 0


@pytest.fixture
def low_shared():
    """Device 0 reports 1024 bytes of opt-in shared memory: the fused mel kernels of the frames
    below do not fit and the framed routes run."""
    lib = standin()
    _nvrun.mel_staged(np.zeros((1, 64)), "hann", bank(4, 16), 16, 4, True, 2.0, "power")
    with opt_in_shared(lib, 1024, new_epoch=True):  # nothing planned before is found
        yield lib


# (n_fft, hop, dtype, power, output, chain, fused): even lengths split the half-length transform,
# odd ones run the real FFT and the bin kernel; `fused`: also run the fused kernel on the same
# shape and compare the routes.
FRAMED = [
    (512, 200, np.float64, 1.0, "db", ["wispen_frames", "wispen_fft", "wispen_rsplit",
                                       "wispen_melred"], True),
    (135, 40, np.float32, 2.0, "power", ["wispen_frames", "wispen_smode", "wispen_melred"], False),
]


@pytest.mark.parametrize("n_fft, hop, dtype, power, output, chain, fused", FRAMED)
def test_the_framed_routes_match_numpy_and_the_fused_route(low_shared, n_fft, hop, dtype, power,
                                                          output, chain, fused):
    lib = low_shared
    rng = np.random.default_rng(SEED + n_fft)
    y = rng.standard_normal((3, 5 * n_fft + 3)).astype(dtype)
    fb = bank(24, n_fft)
    want = reference(y, periodic("hann", n_fft), fb, n_fft, hop, True, power, output)
    frames = want.shape[2]
    for _ in range(2):  # the second call finds the framed marker and runs the whole chain again
        lib.cuda_standin_clear_log()
        framed = _nvrun.mel_staged(y, "hann", fb, n_fft, hop, True, power, output, EPS)
        close(framed, want, TOL[dtype])
        launches = _launches(lib)
        names = [r[0] for r in launches]
        assert names[0] == chain[0] and names[-1] == chain[-1], names
        assert all(name in names for name in chain), names
        assert launches[0][1:4] == (frames, 3, 256)
        assert launches[-1][1:4] == ((24 + 255) // 256, 3 * frames, 256)
    if not fused:
        return
    lib.cuda_standin_set_attribute(0, OPT_IN_SHARED, 1 << 20)
    _nvrun.shape_hint_clear()
    lib.cuda_standin_clear_log()
    fused = _nvrun.mel_staged(y, "hann", fb, n_fft, hop, True, power, output, EPS)
    assert [r[0] for r in _launches(lib)] == ["wispen_mel"]
    close(fused, framed.astype(np.float64), TOL[dtype])


def test_a_repeated_call_is_one_launch_and_a_changed_bank_gets_its_own_tables():
    lib = standin()
    rng = np.random.default_rng(SEED)
    y = rng.standard_normal((3, 2000))
    fb = bank(20, 256)
    want = reference(y, periodic("hann", 256), fb, 256, 64, True, 2.0, "power")
    _nvrun.mel_staged(y, "hann", fb, 256, 64, True, 2.0, "power")
    lib.cuda_standin_clear_log()
    close(_nvrun.mel_staged(y[:1], "hann", fb, 256, 64, True, 2.0, "power"), want[:1], 1e-11)
    assert lib.cuda_standin_calls(b"cuModuleGetFunction") == 0
    (first,) = _launches(lib)
    assert first[0] == "wispen_mel" and first[2] == 1
    # One weight changed in place in the middle of the bank (band 5 of 20, away from its first
    # and last 4 kB): the same array object, new content, new tables and the new numbers; and
    # back again, the old numbers.
    original = fb.copy()
    fb[5, np.argmax(fb[5])] *= 3.0
    changed = reference(y, periodic("hann", 256), fb, 256, 64, True, 2.0, "power")
    for bank_now, numbers in [(fb, changed), (original, want), (fb, changed)]:
        close(_nvrun.mel_staged(y, "hann", bank_now, 256, 64, True, 2.0, "power"), numbers, 1e-11)
