"""_amdrun as a module: its definition (docstring, re-import, registration order and signatures
beside _nvrun's), the runtime and device functions over the stand-in HIP runtime of
tests/tools/hip_runtime and the hipRTC wrapper around the real hipRTC, and what it answers on a
machine without a HIP runtime or hipRTC."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"
TOOLS = BUILD / "tests" / "tools" / "hip_runtime"
STANDIN = TOOLS / "libwispen_hip_standin.so"
HIPRTC = TOOLS / "libhiprtc_standin.so"

os.environ["WISPEN_HIP_PATH"] = str(STANDIN)
os.environ.pop("WISPEN_TEST_HIP_DEVICES", None)

import _amdrun  # noqa: E402  (after the runtime path is set)
import _nvrun  # noqa: E402

DOC = "wispen ROCm runtime for numpy arrays (HIP + hipRTC)"
# The HIP module's own first functions, then those it shares with _nvrun.
REGISTRATION_ORDER = """
abi_version available hiprtc_available hiprtc_version device_arch device_count device_name
set_deterministic drain_pool clear_tables
""".split()
# _nvrun's names of the two renamed functions.
NVRUN_NAMES = {"hiprtc_available": "nvrtc_available", "hiprtc_version": "nvrtc_version"}
NO_RUNTIME = (
    "wispen: no usable HIP runtime (libamdhip64). Install the rocm-sdk wheels (pip install "
    "wispen[rocm]), a system ROCm, or set WISPEN_HIP_PATH to the library."
)


def registered_functions(module):
    return [k for k, v in vars(module).items() if callable(v) and not k.startswith("__")]


def real_hiprtc_version():
    """hipRTC's own answer (Debian 12 keeps it in libamdhip64.so.5), or None without one."""
    try:
        lib = ctypes.CDLL("libamdhip64.so.5")
    except OSError:
        return None
    major, minor = ctypes.c_int(), ctypes.c_int()
    assert lib.hiprtcVersion(ctypes.byref(major), ctypes.byref(minor)) == 0
    return major.value, minor.value


def run_child(body, **env):
    """Runs `body` in a fresh interpreter with the built modules on its path and `env` applied
    (None removes a variable); returns what it printed, parsed as JSON."""
    child_env = dict(os.environ)
    for key, value in env.items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value
    prologue = f"import json, os, sys\nsys.path.insert(0, {str(BUILD / 'python')!r})\n"
    out = subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(body)],
        capture_output=True, text=True, timeout=120, env=child_env,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_definition_registration_order_and_signatures():
    assert _amdrun.__doc__ == DOC
    names = registered_functions(_amdrun)
    assert names[: len(REGISTRATION_ORDER)] == REGISTRATION_ORDER
    nvrun_names = registered_functions(_nvrun)
    for name in names:
        nv_name = NVRUN_NAMES.get(name, name)
        assert nv_name in nvrun_names, name
        assert getattr(_amdrun, name).__doc__ == getattr(_nvrun, nv_name).__doc__.replace(
            nv_name, name, 1
        ), name
    # Apart from the HIP module's own order of its first functions, the shared ones follow
    # _nvrun's order.
    shared = [n for n in names if n not in NVRUN_NAMES]
    assert shared == [n for n in nvrun_names if n in shared]
    # After the first ten, every function of _nvrun in its order, and nothing else.
    first = len(REGISTRATION_ORDER)
    assert len(nvrun_names) > first and names[first:] == nvrun_names[first:]


def test_import_again_gives_the_same_module():
    first = sys.modules.pop("_amdrun")
    try:
        import _amdrun as again

        assert again is first
    finally:
        sys.modules["_amdrun"] = first


@pytest.mark.parametrize(
    "call",
    [
        lambda: _amdrun.device_arch(0.0),
        lambda: _amdrun.device_name(2**31),
        lambda: _amdrun.device_name(dev="0"),
        lambda: _amdrun.set_deterministic(1.5),
        lambda: _amdrun.hiprtc_version(0),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_runtime_functions_on_the_stand_in():
    assert _amdrun.abi_version() == 3
    assert _amdrun.available() is True
    assert _amdrun.device_count() == 1
    assert _amdrun.device_arch() == _amdrun.device_arch(dev=0) == "gfx90a"
    assert _amdrun.device_name() == "Stand-in HIP device 0"
    for dev in (1, 99, -1):
        assert _amdrun.device_arch(dev) == "" and _amdrun.device_name(dev) == ""
    assert _amdrun.set_deterministic(True) is None and _amdrun.set_deterministic(0) is None
    assert _amdrun.drain_pool() is None and _amdrun.clear_tables() is None


def test_devices_of_several_architectures():
    seen = run_child(
        """
        import _amdrun
        print(json.dumps([_amdrun.device_count()] +
                         [[_amdrun.device_arch(d), _amdrun.device_name(d)] for d in range(3)]))
        """,
        WISPEN_TEST_HIP_DEVICES="gfx90a:sramecc+:xnack-,gfx1030",
    )
    assert seen == [2, ["gfx90a", "Stand-in HIP device 0"],
                    ["gfx1030", "Stand-in HIP device 1"], ["", ""]]


def test_without_hip_runtime_or_hiprtc(tmp_path):
    # A fresh process whose runtime path leads nowhere and with no hipRTC named or loaded. Both
    # are then made findable: the device queries and the hipRTC functions find them at their
    # next call, while availability keeps its first answer.
    seen = run_child(
        f"""
        import _amdrun
        seen = {{}}
        def attempt(name, call):
            try:
                seen[name] = call()
            except Exception as e:
                seen[name] = [type(e).__name__, str(e)]
        attempt("available", _amdrun.available)
        attempt("hiprtc_available", _amdrun.hiprtc_available)
        attempt("hiprtc_version", _amdrun.hiprtc_version)
        for name in ("device_count", "device_arch", "device_name"):
            attempt(name, getattr(_amdrun, name))
        seen["calm"] = [_amdrun.set_deterministic(1), _amdrun.drain_pool(), _amdrun.clear_tables()]
        import numpy as np
        attempt("rfft_staged", lambda: _amdrun.rfft_staged(np.zeros((1, 8))))
        attempt("stft_staged",
                lambda: _amdrun.stft_staged(np.zeros((1, 64)), "hann", 16, 4, True, "complex"))
        attempt("db_resident",
                lambda: _amdrun.db_resident(16, 32, 1, 4, 10.0, 1e-10, 0.0, 80.0, True, 2))
        os.environ["WISPEN_HIP_PATH"] = {str(STANDIN)!r}
        os.environ["WISPEN_HIPRTC_PATH"] = {str(HIPRTC)!r}
        attempt("device_count_later", _amdrun.device_count)
        attempt("available_later", _amdrun.available)
        attempt("hiprtc_available_later", _amdrun.hiprtc_available)
        attempt("hiprtc_version_later", _amdrun.hiprtc_version)
        print(json.dumps(seen))
        """,
        WISPEN_HIP_PATH=str(tmp_path / "no-runtime.so"),
        WISPEN_HIPRTC_PATH=None,
    )
    assert seen["available"] is False and seen["available_later"] is False
    assert seen["hiprtc_available"] is False and seen["hiprtc_version"] == [0, 0]
    for name in ("device_count", "device_arch", "device_name"):
        assert seen[name] == ["RuntimeError", NO_RUNTIME], name
    assert seen["calm"] == [None, None, None]
    for name in ("rfft_staged", "stft_staged", "db_resident"):
        assert seen[name] == ["RuntimeError", "no HIP device available"], name
    assert seen["device_count_later"] == 1
    assert seen["hiprtc_available_later"] is True
    assert seen["hiprtc_version_later"] == list(real_hiprtc_version() or (0, 0))
