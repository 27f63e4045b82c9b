"""The numpy model of the multirate constant-Q transform the GPU tests compare against: the
half-band decimation cascade, boxcar frames centred by n_fft/2 zeros, and each octave's bank
applied to its level's spectra."""
import numpy as np
import scipy.signal as ss


def halfband_taps():
    """A 65-tap half-band low-pass: zero even taps but the centre."""
    h = ss.firwin(65, 0.5)
    h[0::2] = 0.0
    h[32] = 0.5
    return h


def halve(x, h):
    """y[j] = h[32] x[2j] + sum over odd k of h[k] x[2j + k - 32], zeros outside the row."""
    M = (x.shape[1] + 1) // 2
    xp = np.pad(x, ((0, 0), (32, 33)))
    idx = 2 * np.arange(M)
    y = h[32] * xp[:, idx + 32]
    for k in range(1, 64, 2):
        y = y + h[k] * xp[:, idx + k]
    return y


def frame_spectra(x, n_fft, hop, frames):
    """rfft of the unwindowed frames starting at t*hop - n_fft/2, zeros outside the row."""
    L = x.shape[1]
    idx = (np.arange(frames) * hop - n_fft // 2)[:, None] + np.arange(n_fft)[None, :]
    inside = (idx >= 0) & (idx < L)
    fr = np.where(inside[None], x[:, np.clip(idx, 0, max(L - 1, 0))], 0.0)
    return np.fft.rfft(fr, axis=-1)


def model_cqt(x, n_levels, octaves, taps, n_bins, frames, fill=0.0):
    """Complex coefficients (B, n_bins, frames) in double: levels in order, the octaves of a level
    in list order, each writing its rows (a later octave overwrites); rows no octave covers hold
    `fill`."""
    out = np.full((x.shape[0], n_bins, frames), fill, np.complex128)
    cur = x.astype(np.float64)
    for level in range(n_levels):
        for (lv, hop, n_fft, row_lo, re, im) in octaves:
            if lv == level:
                z = frame_spectra(cur, n_fft, hop, frames) @ (re + 1j * im).T
                out[:, row_lo:row_lo + re.shape[0], :] = np.transpose(z, (0, 2, 1))
        cur = halve(cur, taps)
    return out
