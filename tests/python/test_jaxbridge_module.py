"""Module surface: docstring, function set, info and tuning calls, handler table shape."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _jaxbridge

FUNCTIONS = ["abi_version", "cache_info", "resolve_window", "mel_register", "cepstra_register",
             "set_deterministic", "set_shape_hint", "shape_hint_clear", "cqt_register",
             "icqt_register", "handlers"]


def test_docstring_and_functions():
    assert _jaxbridge.__doc__ == "wispen typed XLA FFI bridge over the shared engine kernels"
    for name in FUNCTIONS:
        assert callable(getattr(_jaxbridge, name)), name


def test_abi_version():
    assert _jaxbridge.abi_version() == 3
    with pytest.raises(TypeError):
        _jaxbridge.abi_version(1)


def test_cache_info_keys_in_order():
    info = _jaxbridge.cache_info()
    assert list(info) == ["mel_plans", "cqt_plans", "lifetime"]
    assert info["lifetime"] == "process"
    assert isinstance(info["mel_plans"], int) and isinstance(info["cqt_plans"], int)
    assert _jaxbridge.cache_info() is not info
    # Other test files register plans in this process; a fresh import has none.
    code = "import _jaxbridge; print(_jaxbridge.cache_info())"
    fresh = subprocess.run([sys.executable, "-c", code],
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                           capture_output=True, text=True, check=True).stdout.strip()
    assert fresh == "{'mel_plans': 0, 'cqt_plans': 0, 'lifetime': 'process'}"


def test_tuning_calls_accept_and_ignore():
    assert _jaxbridge.set_shape_hint("stft", 1024, hop=256) is None
    assert _jaxbridge.set_shape_hint() is None
    assert _jaxbridge.shape_hint_clear() is None
    assert _jaxbridge.set_deterministic(True) is None
    with pytest.raises(TypeError):
        _jaxbridge.set_deterministic(flag=True)  # positional only
    with pytest.raises(TypeError):
        _jaxbridge.shape_hint_clear(1)


def test_handlers_table():
    first, second = _jaxbridge.handlers(), _jaxbridge.handlers()
    assert first is not second and first == second
    # The targets built so far, in the order of the target table.
    assert list(first) == ["wispen_stft", "wispen_stft_adjoint", "wispen_stft_adjoint_mode",
                           "wispen_istft", "wispen_istft_adjoint", "wispen_mel",
                           "wispen_mel_adjoint", "wispen_cepstra", "wispen_cepstra_adjoint",
                           "wispen_fft", "wispen_rfft", "wispen_irfft", "wispen_conv_direct",
                           "wispen_conv_fft", "wispen_conv_adjoint", "wispen_griffinlim",
                           "wispen_lfilter", "wispen_cqt", "wispen_cqt_adjoint",
                           "wispen_icqt_direct", "wispen_icqt_cg", "wispen_chroma",
                           "wispen_chroma_adjoint",
                           "wispen_spectral_plane", "wispen_spectral_plane_adjoint",
                           "wispen_contrast_plane", "wispen_contrast_plane_adjoint",
                           "wispen_inverse_mel", "wispen_inverse_mel_adjoint", "wispen_rms",
                           "wispen_rms_adjoint", "wispen_onset_strength",
                           "wispen_onset_strength_adjoint", "wispen_tonnetz",
                           "wispen_tonnetz_adjoint"]
    assert all(name.startswith("wispen_") for name in first)
    for entry in first.values():
        assert list(entry) == ["cpu"]
        assert isinstance(entry["cpu"], int) and entry["cpu"] > 0
    assert len({e["cpu"] for e in first.values()}) == len(first)
