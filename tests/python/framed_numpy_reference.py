"""The numpy pieces of the framed transforms' references in the _nvrun cases: periodic windows,
the forward STFT of reflect-padded frames, and the error bound relative to the reference's
largest value."""
import numpy as np


def periodic(name, n):
    """The periodic window `name` of length n."""
    a = 2 * np.pi * np.arange(n) / n
    return {"hann": 0.5 - 0.5 * np.cos(a), "hamming": 0.54 - 0.46 * np.cos(a),
            "blackman": 0.42 - 0.5 * np.cos(a) + 0.08 * np.cos(2 * a),
            "boxcar": np.ones(n)}[name]


def forward(x, window, n_fft, hop, center):
    """(B, bins, frames) complex spectrum of numpy's rfft over reflect-padded frames."""
    if center:
        x = np.pad(x, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = (x.shape[1] - n_fft) // hop + 1
    index = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    return np.fft.rfft(x[:, index] * window, axis=-1).transpose(0, 2, 1)


def close(got, want, tol):
    """Every value of `got` within tol times the largest magnitude of `want`."""
    scale = max(np.max(np.abs(want)), 1e-300)
    err = np.max(np.abs(got - want))
    assert err <= tol * scale, (err / scale, tol)
