"""Mel and cepstra registration rules. Registries live for the process, so every test uses
keys of its own."""
import numpy as np
import pytest

import _jaxbridge


def mel_count():
    return _jaxbridge.cache_info()["mel_plans"]


def test_first_registration_wins_and_counts_once():
    before = mel_count()
    _jaxbridge.mel_register("reg_first", np.ones((4, 9)))
    _jaxbridge.mel_register("reg_first", np.zeros((2, 3)))  # ignored, no error
    assert mel_count() == before + 1


@pytest.mark.parametrize("key", ["reg_str", b"reg_bytes", bytearray(b"reg_bytearray")])
def test_keys_may_be_str_or_bytes(key):
    _jaxbridge.mel_register(key, np.ones((2, 3)))
    plain = key if isinstance(key, str) else bytes(key).decode()
    _jaxbridge.cepstra_register("c_" + plain, key, 1, 0.0)


@pytest.mark.parametrize("fb", [np.ones((3, 5), np.float32), np.ones((3, 5), np.int64),
                                [[1, 2], [3, 4]]])
def test_filterbanks_of_any_numeric_type(fb):
    before = mel_count()
    _jaxbridge.mel_register(f"reg_type_{np.asarray(fb).dtype}_{id(fb)}", fb)
    assert mel_count() == before + 1


@pytest.mark.parametrize("fb", [np.ones(5), np.ones((2, 3, 4)), 3.0])
def test_filterbank_must_be_2d(fb):
    before = mel_count()
    with pytest.raises(ValueError, match=r"^mel filterbank must be 2-D$"):
        _jaxbridge.mel_register("reg_bad_rank", fb)
    assert mel_count() == before


def test_unconvertible_filterbank_raises_numpys_error():
    with pytest.raises((TypeError, ValueError)) as info:
        _jaxbridge.mel_register("reg_bad_object", object())
    assert "mel filterbank" not in str(info.value)


def test_cepstra_needs_a_registered_mel_plan():
    with pytest.raises(IndexError) as info:
        _jaxbridge.cepstra_register("reg_c_missing", "reg_never_registered", 13, 22.0)
    assert str(info.value) == "invalid unordered_map<K, T> key"


@pytest.mark.parametrize("n_out, ok", [(0, False), (1, True), (40, True), (41, False), (-1, False)])
def test_cepstra_n_out_range(n_out, ok):
    _jaxbridge.mel_register("reg_mel40", np.ones((40, 257)))
    key = f"reg_c40_{n_out}"
    if ok:
        _jaxbridge.cepstra_register(key, "reg_mel40", n_out, 22.0)
    else:
        with pytest.raises(ValueError, match=r"^cepstra: n_out must be in \[1, n_bands\]$"):
            _jaxbridge.cepstra_register(key, "reg_mel40", n_out, 22.0)


def test_cepstra_is_not_counted_and_zero_row_mel_is_refused():
    _jaxbridge.mel_register("reg_empty", np.zeros((0, 5)))
    before = mel_count()
    with pytest.raises(ValueError):
        _jaxbridge.cepstra_register("reg_c_empty", "reg_empty", 1, 0.0)
    _jaxbridge.mel_register("reg_empty", np.ones((2, 5)))  # fills the unfilled entry
    _jaxbridge.cepstra_register("reg_c_empty", "reg_empty", 2, 0.0)
    assert mel_count() == before


def test_keyword_arguments_and_type_errors():
    _jaxbridge.mel_register(plan_key="reg_kw", filterbank=np.ones((2, 2)))
    _jaxbridge.cepstra_register(plan_key="reg_c_kw", mel_key="reg_kw", n_out=2, lifter=1.5)
    with pytest.raises(TypeError):
        _jaxbridge.cepstra_register("reg_c_kw2", "reg_kw", 2.5, 1.0)
    with pytest.raises(TypeError):
        _jaxbridge.mel_register(5, np.ones((2, 2)))
