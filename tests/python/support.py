import os
import struct
import subprocess
import sys

import pytest

import numpy as np

GRID_SIZE_FAULT = "assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4"


def f32(x):
    """The value a number becomes when it is narrowed to single precision."""
    with np.errstate(all="ignore"):
        return float(np.float32(x))


def is_single(x):
    """True when the float is the exact widening of a single-precision value."""
    if x != x:
        return True
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0] == x
    except OverflowError:
        return False


def same_bits(a, b):
    """Bit-for-bit equality of two floats, NaNs of any payload counted equal."""
    if a != a or b != b:
        return a != a and b != b
    return struct.pack("<d", a) == struct.pack("<d", b)


# The interpreter's own conversions, called directly, give the exact exception the module must
# pass on (or re-word) for the number and unsigned-integer kinds.
def _interpreter_error(name, restype, value):
    import ctypes

    fn = getattr(ctypes.pythonapi, name)
    fn.restype = restype
    fn.argtypes = [ctypes.py_object]
    try:
        fn(value)
    except BaseException as e:  # noqa: BLE001 - whatever the interpreter raises
        return e
    raise AssertionError(f"{name}({value!r}) raised nothing")


def float_error(value):
    """The exception PyFloat_AsDouble raises for value."""
    import ctypes

    return _interpreter_error("PyFloat_AsDouble", ctypes.c_double, value)


def index_error(value):
    """The exception PyNumber_Index raises for value."""
    import ctypes

    return _interpreter_error("PyNumber_Index", ctypes.py_object, value)


def unsigned_error(value):
    """The exception PyLong_AsUnsignedLongLong raises for the int value."""
    import ctypes

    return _interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, value)


def same_result(a, b):
    """Two results of forces agree: the forces bit for bit, the energy up to its last bits, which
    may depend on how the pool splits the energy sum."""
    import math

    return a[0] == b[0] and math.isclose(a[1], b[1], rel_tol=1e-6, abs_tol=1e-30)


def run_interpreter(args, env=None, drop=(), timeout=300, **options):
    """Runs this interpreter with `args` in a fresh process that imports the same kavle as this one
    and returns the CompletedProcess; its output is captured as text unless `options` say otherwise.

    Every inherited KAVLE_* variable is removed, so that a developer's own settings cannot change a
    result: `env` gives the case's own, and `drop` removes further inherited names."""
    import kavle

    module_dir = os.path.dirname(os.path.abspath(kavle.__file__))
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("KAVLE_")}
    path = child_env.get("PYTHONPATH")
    child_env["PYTHONPATH"] = module_dir + (os.pathsep + path if path else "")
    child_env["PYTHONUNBUFFERED"] = "1"
    child_env.update(env or {})
    for name in drop:
        child_env.pop(name, None)
    options = {"capture_output": True, "text": True, "errors": "backslashreplace", **options}
    return subprocess.run([sys.executable, *args], env=child_env, timeout=timeout, **options)


# The sanitizer's shadow memory needs an unlimited address space: no RLIMIT_AS under it.
limits_address_space = pytest.mark.skipif(os.environ.get("KAVLE_UNDER_SANITIZER") == "1",
                                          reason="the sanitizer's shadow memory needs an unlimited address space")

# Under AddressSanitizer a failed operator new ends the process instead of throwing, so tests that
# exhaust memory through it cannot run there.
needs_throwing_new = pytest.mark.skipif(os.environ.get("KAVLE_UNDER_SANITIZER") == "1",
                                        reason="a failed operator new ends the process under AddressSanitizer")
