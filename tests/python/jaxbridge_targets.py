"""Registers the _jaxbridge handlers with XLA and calls them through jax.jit, as the package's
Python layer does. Shared by the test_jaxbridge_* files that go through JAX."""
import functools

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import _jaxbridge  # noqa: E402


@functools.cache
def register_targets():
    for name, entry in _jaxbridge.handlers().items():
        jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(entry["cpu"]), platform="cpu")
    return True


def ffi(target, out_shape, out_dtype, *args, **attrs):
    """Runs `target` on `args` inside jax.jit and returns the result as a numpy array."""
    register_targets()
    result = jax.ShapeDtypeStruct(tuple(out_shape), np.dtype(out_dtype))
    call = jax.jit(lambda *a: jax.ffi.ffi_call(target, result)(*a, **attrs))
    return np.asarray(call(*args))


def ffi_error(target, out_shape, out_dtype, *args, **attrs):
    """The error text of a refused call (the part after XLA's status code)."""
    try:
        ffi(target, out_shape, out_dtype, *args, **attrs)
    except jax.errors.JaxRuntimeError as e:
        text = str(e)
        assert text.startswith("INVALID_ARGUMENT: "), text
        return text[len("INVALID_ARGUMENT: "):]
    raise AssertionError(f"{target} accepted a malformed call")


def stft_attrs(n_fft, hop, center, output, eps=1e-10, win_kind=0):
    return dict(n_fft=np.int64(n_fft), hop=np.int64(hop), center=np.int64(center),
                win_kind=np.int64(win_kind), output=output, eps=np.float64(eps))
