"""The GPU FFT planners, Rader tables and twiddle host vectors through the test probe,
recomputed with plain Python and numpy: the Bluestein rule for every length up to 100000, the
Rader spectrum against numpy.fft, modular powers against pow, the twiddle vectors against
numpy's roots of unity and the mixed-radix planner's thread counts."""

import math
import os
import pathlib
import sys

import numpy as np
import pytest

from cuda_like_probe_support import load_probe


probe = load_probe()


def _largest_prime_factors(limit):
    lpf = np.zeros(limit + 1, dtype=np.int64)
    for p in range(2, limit + 1):
        if lpf[p] == 0:
            lpf[p::p] = p  # later primes overwrite: the largest stays
    return lpf


def test_needs_bluestein_for_every_length_up_to_100000():
    limit = 100000
    n = np.arange(limit + 1)
    lpf = _largest_prime_factors(limit)
    pow2 = (n & (n - 1)) == 0
    with np.errstate(divide="ignore"):
        bound = 6.0 * np.log2(2.0 * n)
    expect = ~pow2 & (lpf > bound)
    got = probe.needs_bluestein_upto(limit)
    assert np.array_equal(got, expect), np.flatnonzero(got != expect)[:10]


@pytest.mark.parametrize("p", [17, 19, 23, 97, 257, 1009, 7919])
def test_rader_spectrum_matches_numpy_fft(p):
    g = probe.primitive_root(p)
    ginv = pow(g, p - 2, p)
    b = np.exp(-2j * np.pi * np.array([pow(ginv, m, p) for m in range(p - 1)]) / p)
    ref = np.fft.fft(b)
    got = probe.rader_tables(p)
    assert np.max(np.abs(got - ref)) <= 1e-13 * np.max(np.abs(ref))


def test_mod_pow_matches_python_pow_near_2_31():
    moduli = [46337, 46349, 65521, 2**31 - 19, 2**31 - 1]
    bases = [2, 3, 46340, 65535, 2**31 - 2, 1234567891, -7]
    exponents = [0, 1, 2, 3, 1000, 2**31 - 2]
    for m in moduli:
        for a in bases:
            for e in exponents:
                assert probe.mod_pow(a, e, m) == pow(a, e, m), (a, e, m)


@pytest.mark.parametrize("n,p", [(1024, 0), (272, 17), (1009 * 2, 1009), (1000, 0)])
def test_twiddle_vectors_match_numpy_roots(n, p):
    v = probe.fft_twiddles_host(n, p)
    m = p - 1 if p else 0
    assert v.shape == (n + 3 * m,)
    atol = 8 * np.finfo(np.float64).eps
    k = np.arange(n)
    np.testing.assert_allclose(v[:n], np.exp(-2j * np.pi * k / n), rtol=0, atol=atol)
    if p:
        j = np.arange(m)
        np.testing.assert_allclose(v[n : n + m], np.exp(-2j * np.pi * j / m), rtol=0, atol=atol)
        np.testing.assert_array_equal(v[n + m : n + 2 * m], probe.rader_tables(p))
        g = probe.primitive_root(p)
        dlog = {pow(g, e, p): e for e in range(m)}
        np.testing.assert_array_equal(v[n + 2 * m :].real, [dlog[x + 1] for x in range(m)])
        np.testing.assert_array_equal(v[n + 2 * m :].imag, [pow(g, -x, p) for x in range(m)])
    h = probe.half_spectrum_twiddles(n)
    q, half = n // 4, n // 2
    np.testing.assert_allclose(h[:q], np.exp(-2j * np.pi * np.arange(q) / half), rtol=0, atol=atol)
    np.testing.assert_allclose(h[q:], np.exp(-2j * np.pi * np.arange(half) / n), rtol=0, atol=atol)


def _smallest_radix(length):
    radices, _ = probe.factorize_fft_radices(length, False)
    return min(radices) if radices else 2


@pytest.mark.parametrize("prec,celem", [(0, 4), (1, 8), (2, 16)])
def test_mixed_radix_plans_recomputed(prec, celem):
    cap = 49152
    for n_fft in range(3, 3000):
        if n_fft & (n_fft - 1) == 0:
            continue
        plan = probe.make_ept_frame_plan(prec, n_fft, cap, 0)
        length = n_fft if n_fft % 2 else n_fft // 2
        r = _smallest_radix(length)
        tpf = min(length, 256) if r >= 7 else min(max(math.ceil(max(1, length // r) / 32) * 32, 32), 256)
        assert plan["tpf"] == tpf, n_fft
        assert plan["two_for_one"] == bool(n_fft % 2)
        too_big = celem * (length + probe.rader_scratch_elems(length)) > cap
        assert plan["core"] == (4 if too_big else 2), n_fft
        if too_big and n_fft % 2 == 0:
            assert (plan["n1"], plan["n2"]) == tuple(probe.four_step_split(length, prec, cap))
        else:
            assert plan["n1"] == plan["n2"] == 0
        assert list(plan)[:6] == ["prec", "n_fft", "hop", "pad", "sig_len", "n_frames"]


def test_coop_rader_without_a_device(tmp_path):
    # A fresh process whose driver path leads nowhere: the short cuts answer without a device,
    # every other length needs device 0 and reports its absence.
    import subprocess

    script = (
        "import os, sys\n"
        f"sys.path.insert(0, {str(pathlib.Path(probe.__file__).parent)!r})\n"
        f"os.environ['WISPEN_CUDA_PATH'] = {str(tmp_path / 'no-driver.so')!r}\n"
        "import _cuda_like_probe as p\n"
        "assert p.coop_rader_eligible(8, False) is False\n"
        "assert p.coop_rader_eligible(7, True) is False\n"
        "try:\n"
        "    p.coop_rader_eligible(9, False)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "no CUDA device available"


FIELDS = [
    "prec", "n_fft", "hop", "pad", "sig_len", "n_frames", "ept", "tpf", "fpb", "n_mels",
    "n_cep", "feature", "n_bands", "contrast_scratch", "power", "output_kind", "eps",
    "twiddles_staged", "twiddles_global", "core", "n1", "n2", "in_prec", "out_prec",
    "two_for_one", "window_mode", "deterministic", "istft_tpf", "shp_shift", "rsp_pad",
]  # fmt: skip


@pytest.mark.parametrize("n_fft", [2, 512, 2048, 34, 82, 1000, 1001, 4097])
@pytest.mark.parametrize("var", [0, 4, 48, 240, 0xF4])
def test_finished_plans_recomputed(n_fft, var):
    hint = [0, 0, 0, 0, var]
    stft = probe.make_stft_frame_plan(1, n_fft, hint)
    mel = probe.make_mel_frame_plan(1, n_fft, 1.9, hint)
    for plan in (stft, mel):
        assert list(plan)[:30] == FIELDS
        s = (var >> 4) & 15
        assert plan["shp_shift"] == {0: 4, 15: 0}.get(s, s)
        length = n_fft if plan["two_for_one"] else n_fft // 2
        assert plan["rsp_pad"] == (bool(var & 4) and probe.rader_scratch_elems(length) == 0)
        if n_fft & (n_fft - 1):
            bluestein = bool(probe.needs_bluestein_upto(length)[length])
            if bluestein:
                assert plan["core"] == 4
    assert mel["power"] == 1 and mel["n_mels"] == 64
    assert stft["power"] == 2 and stft["n_mels"] == 0
