"""Run by test_amdrun_operations.py in a process of its own: _amdrun over the stand-in HIP
runtime and the hipRTC wrapper (the real hipRTC compiles every HIP kernel text for gfx90a; the
stand-in runs the code objects on the CPU executor) beside _nvrun over the stand-in CUDA driver
and NVRTC. A table of calls, one per operation family and kind (staged, resident, a gradient),
runs on both modules with the same inputs: the results must be the same bytes and match an
outside reference, and both runtimes must have seen the same launches (kernels, grids, blocks
and shared bytes). The references are numpy and scipy models, central differences of them for
the gradients of nonlinear operations, and _jaxbridge's targets for the constant-Q families and
Griffin-Lim. The conjugate-gradient inverse replays its captured iteration on both stand-ins and
falls back on the HIP side when a capture step fails. drain_pool empties the HIP pools, and the
HIP kernels are HIP programs in the shared cache folder under their "<key>_<arch>.hsaco"
names."""
import ctypes
import os
import pathlib

import numpy as np
import pytest
import scipy.signal

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools"
HIP = TOOLS / "hip_runtime" / "libwispen_hip_standin.so"
HIPRTC = TOOLS / "hip_runtime" / "libhiprtc_standin.so"
CUDA = TOOLS / "cuda_driver" / "libwispen_cuda_standin.so"
assert os.environ.get("WISPEN_NVRTC_PATH"), "run through test_amdrun_operations.py"
os.environ["WISPEN_HIP_PATH"] = str(HIP)
os.environ["WISPEN_HIPRTC_PATH"] = str(HIPRTC)
os.environ["WISPEN_CUDA_PATH"] = str(CUDA)

import _amdrun  # noqa: E402  (after the runtime paths are set)
import _nvrun  # noqa: E402

SEED = 3707
print("seed", SEED)


class Launch(ctypes.Structure):
    # The launch record both stand-ins share.
    _fields_ = [("kernel", ctypes.c_char * 128), ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                ("stream", ctypes.c_void_p), ("device", ctypes.c_int), ("from_graph", ctypes.c_int)]


class Runtime:
    """One module with its stand-in runtime: device blocks, copies and the launch log."""

    def __init__(self, module, lib_path, prefix, alloc, free, htod, dtoh, sync):
        self.module, self.lib, self.prefix = module, ctypes.CDLL(str(lib_path)), prefix
        self.alloc, self.free_fn = getattr(self.lib, alloc), getattr(self.lib, free)
        self.htod, self.dtoh, self.sync = (getattr(self.lib, n) for n in (htod, dtoh, sync))
        self.taken = []

    def control(self, name):
        return getattr(self.lib, self.prefix + name)

    def empty(self, nbytes):
        ptr = ctypes.c_uint64()
        assert self.alloc(ctypes.byref(ptr), ctypes.c_size_t(max(nbytes, 16))) == 0
        self.taken.append(ptr.value)
        return ptr.value

    def put(self, array):
        array = np.ascontiguousarray(array)
        ptr = self.empty(array.nbytes)
        assert self.htod(ctypes.c_uint64(ptr), array.ctypes.data_as(ctypes.c_void_p),
                         ctypes.c_size_t(array.nbytes)) == 0
        return ptr

    def get(self, ptr, shape, dtype):
        out = np.empty(shape, dtype)
        assert self.sync() == 0
        assert self.dtoh(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(ptr),
                         ctypes.c_size_t(out.nbytes)) == 0
        return out

    def release(self):
        for ptr in self.taken:
            assert self.free_fn(ctypes.c_uint64(ptr)) == 0
        self.taken = []

    def launches(self, with_graph=False):
        out = []
        for i in range(self.control("launch_count")()):
            rec = Launch()
            assert self.control("launch")(ctypes.c_size_t(i), ctypes.byref(rec)) == 0
            out.append((rec.kernel.decode(), tuple(rec.grid), tuple(rec.block), rec.shared_bytes) +
                       ((rec.from_graph,) if with_graph else ()))
        return out


def hip_runtime():
    rt = Runtime(_amdrun, HIP, "hip_standin_", "hipMalloc", "hipFree", "hipMemcpyHtoD",
                 "hipMemcpyDtoH", "hipDeviceSynchronize")
    assert rt.lib.hipSetDevice(0) == 0
    return rt


def cuda_runtime():
    rt = Runtime(_nvrun, CUDA, "cuda_standin_", "cuMemAlloc_v2", "cuMemFree_v2",
                 "cuMemcpyHtoD_v2", "cuMemcpyDtoH_v2", "cuCtxSynchronize")
    ctx, dev = ctypes.c_void_p(), ctypes.c_int()
    assert rt.lib.cuInit(0) == 0 and rt.lib.cuDeviceGet(ctypes.byref(dev), 0) == 0
    assert rt.lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev) == 0
    assert rt.lib.cuCtxSetCurrent(ctx) == 0
    return rt


RNG = np.random.default_rng(SEED)
X = RNG.standard_normal((2, 16))
Z16 = (RNG.standard_normal((2, 16)) + 1j * RNG.standard_normal((2, 16)))
Y = RNG.standard_normal((1, 64))

def triangle_bank(n_mels, bins):
    # Overlapping triangles: every bin in at most two bands, as the mel gradient requires.
    edges = np.linspace(0, bins - 1, n_mels + 2)
    k = np.arange(bins)
    return np.stack([np.clip(np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)), 0, None)
                     for lo, mid, hi in zip(edges, edges[1:], edges[2:])])


BANK = triangle_bank(4, 9)
A30, B5 = RNG.standard_normal((2, 30)), RNG.standard_normal((1, 5))
FILTER_B, FILTER_A = np.array([0.5, -0.25, 0.125]), np.array([-0.6, 0.2])  # stable poles
POWER = RNG.exponential(1.0, (3, 40)) ** 2
G_MEL = RNG.standard_normal((1, 4, 17))


def stft_reference(y, n_fft, hop):
    pad = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = 1 + (pad.shape[1] - n_fft) // hop
    win = scipy.signal.get_window("hann", n_fft)
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    return np.fft.rfft(pad[:, idx] * win, axis=-1).transpose(0, 2, 1)


def lfilter_call(rt):
    p, m1 = len(FILTER_A), len(FILTER_B)
    count = m1 + p + 8 * p * p
    cf = rt.empty(count * 8)
    rt.module.lfilter_pack_resident(rt.put(FILTER_B), rt.put(FILTER_A), cf, p, m1, 2)
    packed = rt.get(cf, (count,), np.float64)
    return rt.module.lfilter_staged(X, packed, p, m1)


def db_call(rt):
    out = rt.empty(POWER.nbytes)
    rt.module.db_resident(rt.put(POWER), out, 3, 40, 10.0, 1e-10, 0.0, 80.0, True, 2)
    return rt.get(out, POWER.shape, np.float64)


def db_reference():
    db = 10.0 * np.log10(np.maximum(POWER, 1e-10))
    return np.maximum(db, db.max(axis=1, keepdims=True) - 80.0)


def mel_gradient_call(rt):
    gx = rt.empty(Y.nbytes)
    rt.module.mel_adjoint_resident(rt.put(G_MEL), rt.put(Y), gx, 1, 4, 17, 4 * 17, 17, 1, BANK,
                                   16, 4, True, 64, 2.0, "power", 1e-10, "hann", 2)
    return rt.get(gx, Y.shape, np.float64)


def mel_gradient_reference():
    # Central differences of numpy's mel power spectrogram, exact up to rounding as the power
    # spectrogram is quadratic in the signal.
    def loss(y):
        return np.sum(G_MEL[0] * (BANK @ np.abs(stft_reference(y, 16, 4)[0]) ** 2))

    h, grad = 1e-3, np.zeros(Y.shape)
    for i in range(Y.shape[1]):
        step = np.zeros(Y.shape)
        step[0, i] = h
        grad[0, i] = (loss(Y + step) - loss(Y - step)) / (2 * h)
    return grad


def resident(rt, inputs, out_shape, out_dtype, launch):
    """Uploads `inputs`, runs launch(*input pointers, output pointer) and reads the output."""
    ptrs = [rt.put(a) for a in inputs]
    out = rt.empty(int(np.prod(out_shape)) * np.dtype(out_dtype).itemsize)
    launch(*ptrs, out)
    return rt.get(out, out_shape, out_dtype)


def jacobian(f, x):
    """Columns f(e_i) of a map linear in x (real x; complex or real results)."""
    basis = np.eye(x.size).reshape((x.size,) + x.shape)
    return np.stack([np.asarray(f(e)).ravel() for e in basis], axis=1)


def real_adjoint(J, g):
    """The gradient of Re<J x, g> over real x."""
    g = np.asarray(g).ravel()
    return J.real.T @ g.real + J.imag.T @ g.imag


def finite_difference_gradient(loss, x, h=1e-6):
    grad = np.zeros(x.shape)
    for i in np.ndindex(x.shape):
        step = np.zeros(x.shape)
        step[i] = h
        grad[i] = (loss(x + step) - loss(x - step)) / (2 * h)
    return grad


def istft_reference(Z, n_fft, hop, length):
    """Frame-major Z (B, frames, bins): windowed inverse frames overlap-added and divided by the
    summed squared window, the centre padding cut off."""
    win = scipy.signal.get_window("hann", n_fft)
    B, frames = Z.shape[0], Z.shape[1]
    span = n_fft + hop * (frames - 1)
    acc, norm = np.zeros((B, span)), np.zeros(span)
    for f in range(frames):
        acc[:, f * hop:f * hop + n_fft] += np.fft.irfft(Z[:, f], n_fft) * win
        norm[f * hop:f * hop + n_fft] += win ** 2
    y = acc / np.where(norm > 1e-11, norm, 1.0)
    return y[:, n_fft // 2:n_fft // 2 + length]


STFT_SHAPE = (1, 9, 17)  # bins 9, frames 17 of Y
G_STFT = RNG.standard_normal(STFT_SHAPE) + 1j * RNG.standard_normal(STFT_SHAPE)
G_Y = RNG.standard_normal(Y.shape)
Z_STFT = np.swapaxes(stft_reference(Y, 16, 4), 1, 2)  # frame-major
D_DB = RNG.uniform(-60.0, 10.0, (3, 40))
G_DB = RNG.standard_normal(POWER.shape)
Z30 = RNG.standard_normal((2, 30)) + 1j * RNG.standard_normal((2, 30))
ZB5 = RNG.standard_normal((1, 5)) + 1j * RNG.standard_normal((1, 5))


def stft_resident_call(rt):
    # Resident spectra are frame-major.
    return resident(rt, [Y], (1, 17, 9), np.complex128, lambda x, out: rt.module.stft_resident(
        x, out, 1, 64, 16, 4, True, "complex", 1e-10, "hann", 2))


def stft_adjoint_call(rt):
    return resident(rt, [G_STFT], Y.shape, np.float64,
                    lambda g, gx: rt.module.stft_adjoint_resident(
                        g, gx, 1, 9, 17, 9 * 17, 17, 1, 16, 4, True, 64, "hann", 2))


def istft_resident_call(rt):
    Z = np.ascontiguousarray(stft_reference(Y, 16, 4))  # bin-major (1, 9, 17)
    return resident(rt, [Z], Y.shape, np.float64, lambda z, y: rt.module.istft_resident(
        z, y, 1, 9, 17, 9 * 17, 17, 1, 16, 4, True, 64, "hann", 2))


def istft_adjoint_call(rt):
    return resident(rt, [G_Y], (1, 17, 9), np.complex128,
                    lambda gy, gz: rt.module.istft_adjoint_resident(gy, gz, 1, 64, 16, 4, True, 17,
                                                                    "hann", 2))


def istft_adjoint_reference():
    zero = np.zeros((1, 17, 9))
    j_re = jacobian(lambda e: istft_reference(e.astype(complex), 16, 4, 64), zero)
    j_im = jacobian(lambda e: istft_reference(1j * e, 16, 4, 64), zero)
    return (j_re.T @ G_Y.ravel() + 1j * (j_im.T @ G_Y.ravel())).reshape(1, 17, 9)


def mel_resident_call(rt):
    return resident(rt, [Y], (1, 17, 4), np.float64, lambda x, out: rt.module.mel_resident(
        x, out, 1, 64, BANK.tolist(), 16, 4, True, 2.0, "power", 1e-10, "hann", 2))


def db_inv_call(rt):
    return resident(rt, [D_DB], D_DB.shape, np.float64,
                    lambda d, out: rt.module.db_inv_resident(d, out, D_DB.size, 10.0, 1.0, 2))


def db_adjoint_call(rt):
    return resident(rt, [POWER, G_DB], POWER.shape, np.float64,
                    lambda s, g, gs: rt.module.db_adjoint_resident(s, g, gs, 3, 40, 10.0, 1e-10,
                                                                   80.0, True, 2))


def db_of(power):
    db = 10.0 * np.log10(np.maximum(power, 1e-10))
    return np.maximum(db, db.max(axis=1, keepdims=True) - 80.0)


def rms_reference(x, frame_length, hop):
    """Root mean square of the centred frames of the reflected signal."""
    pad, length = frame_length // 2, x.shape[1]
    frames = length // hop + 1
    q = np.arange(frames)[:, None] * hop - pad + np.arange(frame_length)[None, :]
    period = 2 * (length - 1)
    q = np.mod(q, period)
    q = np.where(q >= length, period - q, q)
    return np.sqrt(np.mean(x[:, q] ** 2, axis=2))


def onset_reference(S):
    d = np.maximum(0.0, np.diff(S, axis=2))
    return np.concatenate([np.zeros(S.shape[:1] + (1,)), d.mean(axis=1)], axis=1)


def tonnetz_reference(C):
    p = np.arange(12)
    basis = np.array([np.sin(p * 7 * np.pi / 6), np.cos(p * 7 * np.pi / 6),
                      np.sin(p * 3 * np.pi / 2), np.cos(p * 3 * np.pi / 2),
                      0.5 * np.sin(p * 2 * np.pi / 3), 0.5 * np.cos(p * 2 * np.pi / 3)])
    return np.einsum("dp,bpf->bdf", basis, C) / C.sum(axis=1, keepdims=True)


RMS_W = RNG.standard_normal((1, 17))
ONSET_S = RNG.standard_normal((2, 6, 5))  # (batch, bins, frames)
ONSET_W = RNG.standard_normal((2, 5))
TONNETZ_C = np.abs(RNG.standard_normal((1, 12, 5))) + 0.1
TONNETZ_W = RNG.standard_normal((5, 6))
G_POWER = RNG.standard_normal(STFT_SHAPE)
G_CONV = RNG.standard_normal((2, 34))


def rms_adjoint_call(rt):
    rms = rms_reference(Y, 16, 4)
    return resident(rt, [Y, rms, RMS_W], Y.shape, np.float64,
                    lambda x, r, w, gx: rt.module.rms_adjoint_resident(x, r, w, gx, 1, 64, 17, 16,
                                                                       4, True, 2, 0, 0))


def onset_adjoint_call(rt):
    m = np.ascontiguousarray(ONSET_S.transpose(0, 2, 1))  # frame-major rows
    got = resident(rt, [m, ONSET_W], m.shape, np.float64,
                   lambda x, w, gm: rt.module.onset_strength_adjoint_resident(x, w, gm, 2, 5, 6, 2,
                                                                              0, 0))
    return got.transpose(0, 2, 1)


def tonnetz_adjoint_call(rt):
    c = np.ascontiguousarray(TONNETZ_C[0].T)  # (rows, 12)
    return resident(rt, [c, TONNETZ_W], c.shape, np.float64,
                    lambda x, w, gc: rt.module.tonnetz_adjoint_resident(x, w, gc, 5, 2, 0, 0))


def stft_power_adjoint_call(rt):
    return resident(rt, [G_POWER, Y], Y.shape, np.float64,
                    lambda g, x, gx: rt.module.stft_adjoint_mode_resident(
                        g, x, gx, 1, 9, 17, 9 * 17, 17, 1, 16, 4, True, 64, "power", 1e-10,
                        "hann", 2))


def conv_adjoint_call(rt):
    # The adjoint for the signal of the full convolution: the slice starts len_w - 1 in.
    return resident(rt, [G_CONV, B5], A30.shape, np.float64,
                    lambda g, w, out: rt.module.conv_adjoint_resident(g, w, out, 2, 1, 34, 5, 64, 0,
                                                                      4, 30, 0, 0, 2))


def conv_adjoint_reference():
    J = jacobian(lambda a: np.convolve(a, B5[0]), A30[0])
    return np.stack([J.T @ g for g in G_CONV])


def lfilter_resident_call(rt):
    p, m1 = len(FILTER_A), len(FILTER_B)
    cf = rt.empty((m1 + p + 8 * p * p) * 8)
    rt.module.lfilter_pack_resident(rt.put(FILTER_B), rt.put(FILTER_A), cf, p, m1, 2)
    return resident(rt, [X], X.shape, np.float64,
                    lambda x, y: rt.module.lfilter_resident(x, y, cf, 2, 16, p, m1, 2))


SPEC_M = RNG.exponential(1.0, (3, 9)) + 0.01  # rows of magnitudes
SPEC_W = RNG.standard_normal(3)


def centroid(M, fstep=500.0):
    f = fstep * np.arange(M.shape[-1])
    return (M @ f) / M.sum(axis=-1)


def spectral_adjoint_call(rt):
    return resident(rt, [SPEC_M, SPEC_W], SPEC_M.shape, np.float64,
                    lambda m, g, gm: rt.module.spectral_adjoint_resident(m, g, gm, 3, 9, 0, 500.0,
                                                                         2.0, 1e-10, 2))


P_INV = np.linalg.lstsq(BANK, np.eye(4), rcond=None)[0]  # (9, 4): the bank's pseudo-inverse
M_MEL = np.abs(RNG.standard_normal((5, 4)))
G_INV = RNG.standard_normal((5, 9))
BT, BQ = np.array([0, 3, 6, 9], np.int32), np.array([1, 1, 1], np.int32)
CONTRAST_M = RNG.exponential(1.0, (4, 9)) + 0.01
CONTRAST_G = RNG.standard_normal((4, 3))
G_CEPS = RNG.standard_normal((1, 4, 17))


def contrast_reference(M, linear):
    """Per row and band: the mean of the top minus (or dB over) the mean of the bottom values."""
    out = np.empty((M.shape[0], len(BQ)))
    for k, q in enumerate(BQ):
        band = np.sort(M[:, BT[k]:BT[k + 1]], axis=1)
        vv, pv = band[:, :q].mean(axis=1), band[:, -q:].mean(axis=1)
        out[:, k] = pv - vv if linear else 10 * np.log10(np.maximum(pv, 1e-10) /
                                                         np.maximum(vv, 1e-10))
    return out


def contrast_adjoint_call(rt):
    return resident(rt, [CONTRAST_M, CONTRAST_G], CONTRAST_M.shape, np.float64,
                    lambda m, g, gm: rt.module.contrast_adjoint_resident(m, g, gm, 4, 9, BT, BQ,
                                                                         1e-10, True, 2))


def cepstra_reference(y):
    """The orthonormal DCT-II over the mel axis of the dB mel power, the first four rows."""
    import scipy.fft
    db = 10 * np.log10(BANK @ np.abs(stft_reference(y, 16, 4)) ** 2 + 1e-10)
    return scipy.fft.dct(db, type=2, norm="ortho", axis=1)[:, :4]


def cepstra_adjoint_call(rt):
    return resident(rt, [G_CEPS, Y], Y.shape, np.float64,
                    lambda g, x, gx: rt.module.cepstra_adjoint_resident(
                        g, x, gx, 1, 64, BANK.tolist(), 16, 4, True, 4, 0.0, -1.0, 1e-10, "hann",
                        2))


def inverse_mel_adjoint_call(rt):
    return resident(rt, [M_MEL, G_INV], M_MEL.shape, np.float64,
                    lambda m, g, gm: rt.module.inverse_mel_scale_adjoint_resident(
                        m, g, gm, 5, P_INV, "amd-inv", True, 2))


# (name, call on a Runtime, outside reference or None, tolerance against it)
CASES = [
    ("fft_staged", lambda rt: rt.module.fft_staged(Z16, False), lambda: np.fft.fft(Z16), 1e-12),
    ("rfft_staged", lambda rt: rt.module.rfft_staged(X), lambda: np.fft.rfft(X), 1e-12),
    ("irfft_staged", lambda rt: rt.module.irfft_staged(np.fft.rfft(X), 16), lambda: X, 1e-12),
    ("stft_staged", lambda rt: rt.module.stft_staged(Y, "hann", 16, 4, True, "complex"),
     lambda: stft_reference(Y, 16, 4), 1e-12),
    ("istft_staged",
     lambda rt: rt.module.istft_staged(np.swapaxes(stft_reference(Y, 16, 4), 1, 2), "hann", 16,
                                       4, True, 64),
     lambda: Y, 1e-11),
    ("mel_staged", lambda rt: rt.module.mel_staged(Y, "hann", BANK, 16, 4, True, 2.0, "power"),
     lambda: BANK @ np.abs(stft_reference(Y, 16, 4)) ** 2, 1e-11),
    ("conv_fft_staged", lambda rt: rt.module.conv_fft_staged(A30, B5, 64, 0, 34),
     lambda: np.stack([np.convolve(a, B5[0]) for a in A30]), 1e-11),
    ("lfilter_staged", lfilter_call,
     lambda: scipy.signal.lfilter(FILTER_B, np.concatenate([[1.0], FILTER_A]), X), 1e-11),
    ("db_resident", db_call, db_reference, 1e-11),
    ("mel_adjoint_resident", mel_gradient_call, mel_gradient_reference, 1e-9),
    ("stft_resident", stft_resident_call, lambda: Z_STFT, 1e-12),
    ("stft_adjoint_resident", stft_adjoint_call,
     lambda: real_adjoint(jacobian(lambda e: stft_reference(e, 16, 4), Y), G_STFT).reshape(Y.shape),
     1e-11),
    ("istft_resident", istft_resident_call, lambda: Y, 1e-11),
    ("istft_adjoint_resident", istft_adjoint_call, istft_adjoint_reference, 1e-11),
    ("mel_resident", mel_resident_call,
     lambda: np.swapaxes(BANK @ np.abs(stft_reference(Y, 16, 4)) ** 2, 1, 2), 1e-11),
    ("db_inv_resident", db_inv_call, lambda: 10.0 ** (D_DB / 10.0), 1e-12),
    ("db_adjoint_resident", db_adjoint_call,
     lambda: finite_difference_gradient(lambda s: np.sum(G_DB * db_of(s)), POWER, 1e-7), 1e-5),
    ("conv_cplx_staged", lambda rt: rt.module.conv_cplx_staged(Z30, ZB5, 64, 0, 34),
     lambda: np.stack([np.convolve(a, ZB5[0]) for a in Z30]), 1e-11),
    ("conv_direct_staged", lambda rt: rt.module.conv_direct_staged(A30, B5, 0, 34),
     lambda: np.stack([np.convolve(a, B5[0]) for a in A30]), 1e-12),
    ("stft_adjoint_mode_resident", stft_power_adjoint_call,
     lambda: real_adjoint(jacobian(lambda e: stft_reference(e, 16, 4), Y),
                          2 * G_POWER * stft_reference(Y, 16, 4)).reshape(Y.shape), 1e-11),
    ("conv_adjoint_resident", conv_adjoint_call, conv_adjoint_reference, 1e-12),
    ("rms_staged", lambda rt: rt.module.rms_staged(Y, 16, 4, True),
     lambda: rms_reference(Y, 16, 4), 1e-12),
    ("rms_adjoint_resident", rms_adjoint_call,
     lambda: finite_difference_gradient(lambda x: np.sum(RMS_W * rms_reference(x, 16, 4)), Y),
     1e-7),
    ("onset_strength_staged", lambda rt: rt.module.onset_strength_staged(ONSET_S),
     lambda: onset_reference(ONSET_S), 1e-12),
    ("onset_strength_adjoint_resident", onset_adjoint_call,
     lambda: finite_difference_gradient(lambda m: np.sum(ONSET_W * onset_reference(m)), ONSET_S),
     1e-7),
    ("tonnetz_staged", lambda rt: rt.module.tonnetz_staged(TONNETZ_C),
     lambda: tonnetz_reference(TONNETZ_C), 1e-12),
    ("fft_resident", lambda rt: resident(rt, [Z16], Z16.shape, np.complex128,
                                         lambda x, out: rt.module.fft_resident(x, out, 2, 16,
                                                                               False, 2, 0, 0)),
     lambda: np.fft.fft(Z16), 1e-12),
    ("rfft_resident", lambda rt: resident(rt, [X], (2, 9), np.complex128,
                                          lambda x, out: rt.module.rfft_resident(x, out, 2, 16, 2,
                                                                                 0, 0)),
     lambda: np.fft.rfft(X), 1e-12),
    ("irfft_resident", lambda rt: resident(rt, [np.fft.rfft(X)], X.shape, np.float64,
                                           lambda x, out: rt.module.irfft_resident(x, out, 2, 16,
                                                                                   2, 0, 0)),
     lambda: X, 1e-12),
    ("conv_fft_resident", lambda rt: resident(rt, [A30, B5], (2, 34), np.float64,
                                              lambda a, b, y: rt.module.conv_fft_resident(
                                                  a, b, y, 2, 1, 30, 5, 64, 0, 34, 2)),
     lambda: np.stack([np.convolve(a, B5[0]) for a in A30]), 1e-11),
    ("lfilter_resident", lfilter_resident_call,
     lambda: scipy.signal.lfilter(FILTER_B, np.concatenate([[1.0], FILTER_A]), X), 1e-11),
    ("spectral_staged", lambda rt: rt.module.spectral_staged(Y, "hann", 16, 4, True, 0, 500.0, 2.0,
                                                             1e-10, 0.85),
     lambda: centroid(np.abs(stft_reference(Y, 16, 4)).transpose(0, 2, 1)), 1e-11),
    ("spectral_adjoint_resident", spectral_adjoint_call,
     lambda: finite_difference_gradient(lambda m: np.sum(SPEC_W * centroid(m)), SPEC_M), 1e-7),
    ("inverse_mel_scale_staged",
     lambda rt: rt.module.inverse_mel_scale_staged(M_MEL, P_INV, "amd-inv", True),
     lambda: np.maximum(M_MEL @ P_INV.T, 0.0), 1e-12),
    ("inverse_mel_scale_adjoint_resident", inverse_mel_adjoint_call,
     lambda: (G_INV * (M_MEL @ P_INV.T >= 0)) @ P_INV, 1e-12),
    ("contrast_staged", lambda rt: rt.module.contrast_staged(Y, "hann", 16, 4, True, BT, BQ, 1e-10,
                                                             False),
     lambda: contrast_reference(np.abs(stft_reference(Y, 16, 4))[0].T, False).T[None], 1e-11),
    ("contrast_adjoint_resident", contrast_adjoint_call,
     lambda: finite_difference_gradient(
         lambda m: np.sum(CONTRAST_G * contrast_reference(m, True)), CONTRAST_M), 1e-7),
    ("cepstra_staged", lambda rt: rt.module.cepstra_staged(Y, "hann", BANK, 16, 4, True, 4, 0.0,
                                                           -1.0),
     lambda: cepstra_reference(Y), 1e-10),
    ("cepstra_adjoint_resident", cepstra_adjoint_call,
     lambda: finite_difference_gradient(lambda y: np.sum(G_CEPS * cepstra_reference(y)), Y),
     1e-6),
    ("tonnetz_adjoint_resident", tonnetz_adjoint_call,
     lambda: finite_difference_gradient(
         lambda c: np.sum(TONNETZ_W * tonnetz_reference(c.T[None])[0].T), TONNETZ_C[0].T), 1e-7),
]


# Float and half storage on a sample of families: (name, call, reference, tolerance).
STORAGE_CASES = [
    ("rfft_resident_float", lambda rt: resident(
        rt, [X.astype(np.float32)], (2, 9), np.complex64,
        lambda x, out: rt.module.rfft_resident(x, out, 2, 16, 1, 0, 0)),
     lambda: np.fft.rfft(X.astype(np.float32).astype(np.float64)), 2e-5),
    ("stft_resident_float", lambda rt: resident(
        rt, [Y.astype(np.float32)], (1, 17, 9), np.complex64,
        lambda x, out: rt.module.stft_resident(x, out, 1, 64, 16, 4, True, "complex", 1e-10,
                                               "hann", 1)),
     lambda: np.swapaxes(stft_reference(Y.astype(np.float32).astype(np.float64), 16, 4), 1, 2),
     2e-5),
    ("onset_strength_resident_half", lambda rt: resident(
        rt, [ONSET_S.transpose(0, 2, 1).astype(np.float16)], (2, 5), np.float16,
        lambda m, out: rt.module.onset_strength_resident(m, out, 2, 5, 6, 0, 0, 0)),
     lambda: onset_reference(ONSET_S.astype(np.float16).astype(np.float64)), 5e-3),
]


@pytest.fixture(scope="module")
def runtimes():
    # The deterministic mode orders the accumulations of the overlap-adds and gradients, so
    # that both modules' results can be compared byte for byte.
    rts = (cuda_runtime(), hip_runtime())
    for rt in rts:
        rt.module.set_deterministic(True)
    yield rts
    for rt in rts:
        rt.module.set_deterministic(False)
        rt.release()


@pytest.mark.parametrize("name, call, reference, tol", CASES, ids=[c[0] for c in CASES])
def test_both_modules_give_the_same_bytes_and_launches(runtimes, name, call, reference, tol):
    got = []
    for rt in runtimes:
        rt.control("clear_log")()
        result = np.asarray(call(rt))
        got.append((result, rt.launches()))
    (nv, nv_launches), (amd, amd_launches) = got
    assert amd.dtype == nv.dtype and amd.shape == nv.shape
    assert amd.tobytes() == nv.tobytes(), np.abs(amd - nv).max()
    assert nv_launches and amd_launches == nv_launches
    want = reference()
    assert amd.shape == want.shape
    assert np.abs(amd - want).max() <= tol * max(np.abs(want).max(), 1.0), np.abs(amd - want).max()


@pytest.mark.parametrize("name, call, reference, tol", STORAGE_CASES,
                         ids=[c[0] for c in STORAGE_CASES])
def test_float_and_half_storage_give_the_same_bytes_and_launches(runtimes, name, call, reference,
                                                                 tol):
    test_both_modules_give_the_same_bytes_and_launches(runtimes, name, call, reference, tol)


def test_drain_pool_frees_the_blocks_the_hip_pools_keep(runtimes):
    hip = runtimes[1]
    live = hip.control("live_device_blocks")
    live.restype = ctypes.c_size_t
    _amdrun.drain_pool()
    before = live()
    _amdrun.rfft_staged(X)
    assert live() > before  # the call's blocks stay cached for the next call
    _amdrun.drain_pool()
    assert live() == before


def test_hip_kernels_are_hip_texts_stored_beside_the_cuda_images(runtimes):
    # Runs after the table: every HIP kernel the calls compiled went through hipRTC once and is
    # stored in the shared cache folder under its key and the device's architecture, holding a
    # program in the HIP dialect.
    import re

    folder = pathlib.Path(os.environ["WISPEN_CACHE_DIR"]) / "kernels"
    hsaco = sorted(folder.glob("*.hsaco"))
    rtc = ctypes.CDLL(str(HIPRTC))
    assert len(hsaco) == rtc.hiprtc_standin_compiles() > len(CASES) // 2
    assert any(folder.glob("*.cubin"))
    for path in hsaco:
        assert re.fullmatch(r"[0-9a-f]{16}_gfx90a\.hsaco", path.name), path.name
        assert b"\ndialect 3\nhip\n" in path.read_bytes(), path.name


# ---------------------------------------------------------------------------------------------
# The conjugate-gradient inverse CQT: one iteration captured on a private stream and replayed by
# graph launches on both modules; on the HIP stand-in every capture step failing in turn falls
# back to direct iterations with the same bytes.

CG_FFT, CG_HOP, CG_L, CG_FRAMES, CG_ITER = 16, 4, 40, 6, 3


def cg_plan():
    import _jaxbridge
    nb = CG_FFT // 2 + 1
    octaves = [(level, CG_HOP, CG_FFT, row_lo, RNG.standard_normal((2, nb)),
                RNG.standard_normal((2, nb))) for level, row_lo in ((0, 2), (1, 0))]
    taps = scipy.signal.firwin(65, 0.5)
    taps[0::2], taps[32] = 0.0, 0.5  # half-band
    _jaxbridge.cqt_register("amd-cg", 2, list(octaves), taps)
    return dict(key="amd-cg", octaves=octaves, taps=taps)


CG = cg_plan()
CG_C = RNG.standard_normal((2, 4, CG_FRAMES)) + 1j * RNG.standard_normal((2, 4, CG_FRAMES))
CG_Y0 = RNG.standard_normal((2, CG_L))


def cg_call(rt):
    return rt.module.icqt_cg_staged(CG_C, CG_Y0, 2, list(CG["octaves"]), CG["taps"], CG["key"],
                                    4, CG_FRAMES, CG_ITER)


def cg_reference():
    from jaxbridge_targets import ffi
    return ffi("wispen_icqt_cg", (2, CG_L), np.float64, CG_C, CG_Y0, plan_key=CG["key"],
               n_iter=np.int64(CG_ITER))


def hip_log(hip):
    line = hip.control("log_line")
    line.restype = ctypes.c_char_p
    return [line(ctypes.c_size_t(i)).decode() for i in range(hip.control("log_size")())]


def hip_last_graph(hip):
    node, size = hip.control("last_graph_node"), hip.control("last_graph_size")
    node.restype, size.restype = ctypes.c_char_p, ctypes.c_size_t
    return [node(ctypes.c_size_t(i)).decode() for i in range(size())]


# Capture steps failing in turn on the HIP stand-in: the private stream, the capture's begin
# and end, instantiation, and an allocation failing inside the captured iteration.
HIP_FALLBACKS = ["hipStreamCreateWithFlags", "hipStreamBeginCapture", "hipStreamEndCapture",
                 "hipGraphInstantiate", "hipMalloc"]


def test_cg_inverse_replays_its_captured_iteration_on_both_modules(runtimes):
    nv_rt, hip = runtimes
    for rt in runtimes:
        cg_call(rt)  # kernels compiled, pools warm
    got = []
    for rt in runtimes:
        rt.control("clear_log")()
        got.append((cg_call(rt), rt.launches(with_graph=True)))
    (nv, nv_launches), (amd, amd_launches) = got
    assert amd.tobytes() == nv.tobytes(), np.abs(amd - nv).max()
    assert amd_launches == nv_launches
    assert sum(1 for launch in amd_launches if launch[-1]) > 0  # replayed from the graph
    want = cg_reference()
    assert np.abs(amd - want).max() <= 1e-9 * np.abs(want).max()
    log = hip_log(hip)
    calls = [line.split()[0] for line in log]
    assert calls.count("hipGraphLaunch") == CG_ITER
    assert log[calls.index("hipStreamBeginCapture")].endswith(" 2")  # relaxed
    assert log[calls.index("hipStreamCreateWithFlags")].endswith(" 1")  # non-blocking
    nodes = hip_last_graph(hip)
    small = [n.split()[1] for n in nodes
             if n.split()[1:] and n.split()[1] in ("wispen_vdot", "wispen_cgalpha",
                                                    "wispen_vaxpby", "wispen_cgbeta")]
    assert small == ["wispen_vdot", "wispen_cgalpha", "wispen_vaxpby", "wispen_vaxpby",
                     "wispen_vdot", "wispen_cgbeta", "wispen_vaxpby"], small
    assert not any(n.startswith(("copy HtoD", "free")) for n in nodes), nodes
    live = hip.control("live_device_blocks")
    live.restype = ctypes.c_size_t
    blocks = live()
    allocs_before_capture = calls[:calls.index("hipStreamBeginCapture")].count("hipMalloc")
    fail = hip.control("fail_after")
    fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    for symbol in HIP_FALLBACKS:
        hip.control("clear_log")()
        fail(symbol.encode(), 1, allocs_before_capture if symbol == "hipMalloc" else 0, 1)
        try:
            again = cg_call(hip)
        finally:
            hip.control("fail")(b"", 0, 0)
        assert "hipGraphLaunch" not in [line.split()[0] for line in hip_log(hip)], symbol
        np.testing.assert_array_equal(again, amd, err_msg=symbol)
        assert live() == blocks, symbol



# ---------------------------------------------------------------------------------------------
# The constant-Q families and Griffin-Lim on the plan above, against _jaxbridge's targets.

CQ_Y = RNG.standard_normal((2, CG_L))
CQ_G = RNG.standard_normal((2, 4, CG_FRAMES)) + 1j * RNG.standard_normal((2, 4, CG_FRAMES))
CLASSES = np.arange(4) % 3
CHROMA_G = RNG.standard_normal((2, 3, CG_FRAMES))
ICQT_OCTAVES = [(0, 16, 0, 2, RNG.standard_normal((2, 9)) + 1j * RNG.standard_normal((2, 9)))]
ICQT_C = RNG.standard_normal((1, 2, 4)) + 1j * RNG.standard_normal((1, 2, 4))
GL_S = np.ascontiguousarray(np.abs(Z_STFT))
GL_ANG = np.exp(2j * np.pi * RNG.random(GL_S.shape))


def jax_target(name, shape, dtype, *args, **attrs):
    from jaxbridge_targets import ffi
    return ffi(name, shape, dtype, *args, **attrs)


def cqt_of(x):
    return jax_target("wispen_cqt", (x.shape[0], 4, CG_FRAMES), np.complex128, x,
                      plan_key=CG["key"], n_bins=np.int64(4), frames=np.int64(CG_FRAMES),
                      output="complex", eps=np.float64(1e-10))


def chroma_of(x):
    import _jaxbridge
    _jaxbridge.cqt_register("amd-chroma", 2, list(CG["octaves"]), CG["taps"], classes=CLASSES,
                            n_chroma=3)
    return jax_target("wispen_chroma", (x.shape[0], 3, CG_FRAMES), np.float64, x,
                      plan_key="amd-chroma", n_bins=np.int64(4), n_chroma=np.int64(3),
                      frames=np.int64(CG_FRAMES))


def cqt_adjoint_call(rt):
    return resident(rt, [CQ_Y, CQ_G], CQ_Y.shape, np.float64,
                    lambda x, g, gx: rt.module.cqt_adjoint_resident(
                        x, g, gx, 2, CG_L, 2, list(CG["octaves"]), CG["taps"], CG["key"], 4,
                        CG_FRAMES, "complex", 1e-10, 2))


def cqt_adjoint_reference():
    J = cqt_of(np.eye(CG_L)).reshape(CG_L, -1).T
    return np.stack([real_adjoint(J, g) for g in CQ_G])


def chroma_adjoint_call(rt):
    return resident(rt, [CQ_Y, CHROMA_G], CQ_Y.shape, np.float64,
                    lambda x, g, gx: rt.module.chroma_adjoint_resident(
                        x, g, gx, 2, CG_L, 2, list(CG["octaves"]), CG["taps"], CLASSES,
                        "amd-chroma", 4, 3, CG_FRAMES, 2))


def chroma_adjoint_reference():
    # The CPU engine's gradient, which holds each frame's peak (the normaliser) fixed.
    chroma_of(CQ_Y[:1])  # the plan registered with its classes
    return jax_target("wispen_chroma_adjoint", CQ_Y.shape, np.float64, CHROMA_G, CQ_Y,
                      plan_key="amd-chroma", n_bins=np.int64(4), n_chroma=np.int64(3),
                      frames=np.int64(CG_FRAMES))


def icqt_direct_reference():
    import _jaxbridge
    _jaxbridge.icqt_register("amd-icqt", [tuple(o) for o in ICQT_OCTAVES])
    return jax_target("wispen_icqt_direct", (1, 40), np.float64, ICQT_C, plan_key="amd-icqt",
                      hop=np.int64(8), length=np.int64(40))


def griffinlim_reference():
    return jax_target("wispen_griffinlim", (1, 64), np.float64, GL_S, GL_ANG,
                      scipy.signal.get_window("hann", 16), n_fft=np.int64(16), hop=np.int64(4),
                      center=np.int64(True), n_iter=np.int64(2), momentum=np.float64(0.99),
                      length=np.int64(64))


CQ_CASES = [
    ("cqt_staged", lambda rt: rt.module.cqt_staged(CQ_Y, 2, list(CG["octaves"]), CG["taps"],
                                                   CG["key"], 4, CG_FRAMES, "complex"),
     lambda: cqt_of(CQ_Y), 1e-11),
    ("cqt_adjoint_resident", cqt_adjoint_call, cqt_adjoint_reference, 1e-11),
    ("chroma_staged", lambda rt: rt.module.chroma_staged(CQ_Y, 2, list(CG["octaves"]), CG["taps"],
                                                         CLASSES, "amd-chroma", 4, 3, CG_FRAMES),
     lambda: chroma_of(CQ_Y), 1e-11),
    ("chroma_adjoint_resident", chroma_adjoint_call, chroma_adjoint_reference, 1e-11),
    ("icqt_direct_staged", lambda rt: rt.module.icqt_direct_staged(ICQT_C, 40, 2, 4, 8,
                                                                   list(ICQT_OCTAVES), "amd-icqt"),
     icqt_direct_reference, 1e-11),
    ("griffinlim_staged", lambda rt: rt.module.griffinlim_staged(GL_S, GL_ANG, "hann", 16, 4, True,
                                                                 2, 0.99, 64),
     griffinlim_reference, 1e-11),
]


def icqt_cg_resident_call(rt):
    c, y = rt.put(CG_C), rt.put(CG_Y0)  # y starts at y0 and is updated in place
    rt.module.icqt_cg_resident(c, y, 2, CG_L, 2, list(CG["octaves"]), CG["taps"], CG["key"], 4,
                               CG_FRAMES, CG_ITER, 2)
    return rt.get(y, CG_Y0.shape, np.float64)


CQ_CASES += [
    ("cqt_resident", lambda rt: resident(rt, [CQ_Y], (2, 4, CG_FRAMES), np.complex128,
                                         lambda x, out: rt.module.cqt_resident(
                                             x, out, 2, CG_L, 2, list(CG["octaves"]), CG["taps"],
                                             CG["key"], 4, CG_FRAMES, "complex", 1e-10, 2)),
     lambda: cqt_of(CQ_Y), 1e-11),
    ("chroma_resident", lambda rt: resident(rt, [CQ_Y], (2, 3, CG_FRAMES), np.float64,
                                            lambda x, out: rt.module.chroma_resident(
                                                x, out, 2, CG_L, 2, list(CG["octaves"]),
                                                CG["taps"], CLASSES, "amd-chroma", 4, 3, CG_FRAMES,
                                                2)),
     lambda: chroma_of(CQ_Y), 1e-11),
    ("icqt_direct_resident", lambda rt: resident(rt, [ICQT_C], (1, 40), np.float64,
                                                 lambda c, y: rt.module.icqt_direct_resident(
                                                     c, y, 1, 2, 4, 8, 40, list(ICQT_OCTAVES),
                                                     "amd-icqt", 2)),
     icqt_direct_reference, 1e-11),
    ("icqt_cg_resident", icqt_cg_resident_call, cg_reference, 1e-9),
    ("griffinlim_resident", lambda rt: resident(rt, [GL_S, GL_ANG], (1, 64), np.float64,
                                                lambda s, a, y: rt.module.griffinlim_resident(
                                                    s, a, y, 1, 17, 9, 16, 4, True, 2, 0.99, 64,
                                                    "hann", 2)),
     griffinlim_reference, 1e-11),
]


@pytest.mark.parametrize("name, call, reference, tol", CQ_CASES, ids=[c[0] for c in CQ_CASES])
def test_constant_q_families_give_the_same_bytes_and_launches(runtimes, name, call, reference,
                                                              tol):
    test_both_modules_give_the_same_bytes_and_launches(runtimes, name, call, reference, tol)


def test_hip_capture_defers_work_to_the_graph_and_refuses_unsafe_calls(runtimes):
    # The stand-in's own capture rules, which the CG cases above rely on: captured fills and
    # copies run only at graph launch, in capture order, at every launch; an allocation captured
    # relaxed fails its replay once freed; the global mode refuses allocations and invalidates.
    hip = runtimes[1]
    lib = hip.lib
    u64, size = ctypes.c_uint64, ctypes.c_size_t
    stream, graph, exec_ = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    assert lib.hipStreamCreateWithFlags(ctypes.byref(stream), 1) == 0
    a, b = hip.put(np.zeros(8, np.uint8)), hip.put(np.zeros(8, np.uint8))
    assert lib.hipStreamBeginCapture(stream, 2) == 0
    assert lib.hipStreamBeginCapture(stream, 2) == 401  # already capturing
    assert lib.hipMemsetD8Async(u64(a), 7, size(8), stream) == 0
    assert lib.hipMemcpyDtoDAsync(u64(b), u64(a), size(8), stream) == 0
    assert lib.hipMemsetD8Async(u64(a), 1, size(4), stream) == 0
    assert lib.hipStreamSynchronize(stream) == 900
    np.testing.assert_array_equal(hip.get(b, (8,), np.uint8), np.zeros(8))  # nothing ran yet
    assert lib.hipStreamEndCapture(stream, ctypes.byref(graph)) == 0
    assert lib.hipGraphInstantiate(ctypes.byref(exec_), graph, None, None, size(0)) == 0
    assert hip_last_graph(hip) == ["memset 8", "copy DtoD 8", "memset 4"]
    for _ in range(2):
        assert lib.hipMemsetD8(u64(b), 0, size(8)) == 0
        assert lib.hipGraphLaunch(exec_, stream) == 0
        np.testing.assert_array_equal(hip.get(b, (8,), np.uint8), np.full(8, 7))
        np.testing.assert_array_equal(hip.get(a, (8,), np.uint8), [1, 1, 1, 1, 7, 7, 7, 7])
    assert lib.hipGraphExecDestroy(exec_) == 0 and lib.hipGraphDestroy(graph) == 0
    assert lib.hipGraphDestroy(graph) == 400  # gone
    # A relaxed capture records the allocation; its replay fails after the block is freed.
    assert lib.hipStreamBeginCapture(stream, 2) == 0
    block = u64()
    assert lib.hipMalloc(ctypes.byref(block), size(16)) == 0
    assert lib.hipMemsetD8Async(block, 3, size(16), stream) == 0
    assert lib.hipStreamEndCapture(stream, ctypes.byref(graph)) == 0
    assert lib.hipGraphInstantiate(ctypes.byref(exec_), graph, None, None, size(0)) == 0
    assert hip_last_graph(hip) == ["alloc 16", "memset 16"]
    assert lib.hipGraphLaunch(exec_, stream) == 0
    assert lib.hipFree(block) == 0
    assert lib.hipGraphLaunch(exec_, stream) == 1
    assert lib.hipGraphExecDestroy(exec_) == 0 and lib.hipGraphDestroy(graph) == 0
    # The global mode refuses an allocation and the capture ends without a graph.
    assert lib.hipStreamBeginCapture(stream, 0) == 0
    assert lib.hipMalloc(ctypes.byref(block), size(16)) == 900
    graph = ctypes.c_void_p(1)
    assert lib.hipStreamEndCapture(stream, ctypes.byref(graph)) == 901 and not graph.value
    assert lib.hipStreamEndCapture(stream, ctypes.byref(graph)) == 401  # not capturing
    assert lib.hipStreamBeginCapture(None, 2) == 900  # the default stream cannot capture
    assert lib.hipStreamDestroy(stream) == 0
