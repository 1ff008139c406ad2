import gc
import inspect
import weakref

import pytest

import kavle

# What the import machinery gives every extension module.
INTERPRETER_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_attributes():
    assert kavle.__name__ == "kavle"
    assert kavle.__doc__ == ""
    assert type(kavle.__all__) is list
    assert kavle.__all__ == ["PmeRecip", "force_coulomb_short_range"]
    own = set(vars(kavle)) - INTERPRETER_ATTRIBUTES
    assert own == {"__all__", "PmeRecip", "force_coulomb_short_range"}


def test_panic_exception_is_not_a_module_attribute(internal_fault):
    assert all(value is not internal_fault for value in vars(kavle).values())
    assert not hasattr(kavle, internal_fault.__name__)


def test_function_surface():
    fn = kavle.force_coulomb_short_range
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__self__ is kavle
    assert fn.__module__ == "kavle"
    assert fn.__name__ == "force_coulomb_short_range"
    assert fn.__text_signature__ == "(dir, dist, inv_dist, q_0, q_1, cutoff_dist, alpha)"
    assert fn.__doc__ is None
    params = inspect.signature(fn).parameters
    assert list(params) == ["dir", "dist", "inv_dist", "q_0", "q_1", "cutoff_dist", "alpha"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
    assert all(p.default is inspect.Parameter.empty for p in params.values())


def test_class_surface():
    cls = kavle.PmeRecip
    assert isinstance(cls, type)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "PmeRecip"
    assert cls.__qualname__ == "PmeRecip"
    assert cls.__text_signature__ == "(n, l, alpha)"
    assert cls.__doc__ == ""
    assert cls.__bases__ == (object,)
    assert list(inspect.signature(cls).parameters) == ["n", "l", "alpha"]


def test_forces_method_surface(recip):
    method = kavle.PmeRecip.forces
    assert method.__text_signature__ == "($self, posits, q)"
    assert method.__doc__ is None
    assert list(inspect.signature(method).parameters) == ["self", "posits", "q"]
    assert list(inspect.signature(recip.forces).parameters) == ["posits", "q"]


def test_class_members_are_only_the_method():
    own = set(vars(kavle.PmeRecip)) - set(vars(object))
    # The interpreter adds __doc__, __module__ and the slot wrappers; the class adds only forces.
    assert own - {"__doc__", "__module__", "__text_signature__"} == {"forces"}


def test_cannot_subclass():
    with pytest.raises(TypeError):

        class Sub(kavle.PmeRecip):  # noqa: F841
            pass


def test_objects_take_no_attributes_and_no_weak_references(recip):
    with pytest.raises(AttributeError):
        recip.anything = 1
    with pytest.raises(AttributeError):
        recip.__dict__  # noqa: B018
    with pytest.raises(TypeError):
        weakref.ref(recip)
    assert not gc.is_tracked(recip)


def test_class_itself_takes_attributes():
    kavle.PmeRecip.extra = 3
    try:
        assert kavle.PmeRecip.extra == 3
    finally:
        del kavle.PmeRecip.extra


def test_reimport_returns_the_same_module(run_python):
    result = run_python(
        """
        import sys
        import kavle
        first = kavle
        first_class = kavle.PmeRecip
        del sys.modules["kavle"]
        import kavle
        print(kavle is first, kavle.PmeRecip is first_class, kavle.__all__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True ['PmeRecip', 'force_coulomb_short_range']\n"
    assert result.stderr == ""


def test_release_prints_nothing(run_python):
    result = run_python(
        """
        import kavle
        a = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.0)
        b = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.0)
        posits, q = [[0.1, 0.2, 0.3], [1.1, 0.7, 1.9]], [1.0, -1.0]
        expected = b.forces(posits, q)
        a.forces(posits, q)
        del a
        again = b.forces(posits, q)
        print(again[0] == expected[0], abs(again[1] - expected[1]) <= 1e-6 * abs(expected[1]))
        del b
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True\n"
    assert result.stderr == ""


# Runs `code` in a second interpreter and prints what its import of kavle gave. Works with the
# 3.10-3.12 module (_xxsubinterpreters) and its 3.13+ successor (_interpreters); the legacy
# configuration lets the interpreter call the entry point, so the refusal must be the module's.
SUBINTERPRETER_HELPER = """
import importlib

def _find():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    raise SystemExit("no subinterpreter module")

_mod = _find()

def in_subinterpreter(code):
    if _mod.__name__ == "_interpreters":
        try:
            interp = _mod.create("legacy")
        except TypeError:
            interp = _mod.create()
        failure = _mod.exec(interp, code)
        if failure is not None:
            raise RuntimeError(failure)
    else:
        try:
            interp = _mod.create(isolated=False)
        except TypeError:
            interp = _mod.create()
        _mod.run_string(interp, code)

PROBE = '''
try:
    import kavle
except ImportError as e:
    print("ImportError:", e, flush=True)
else:
    print("imported", kavle.__all__, flush=True)
'''
"""


def _have_subinterpreters():
    import importlib.util

    return any(importlib.util.find_spec(n) for n in ("_interpreters", "_xxsubinterpreters"))


@pytest.mark.skipif(not _have_subinterpreters(), reason="this Python has no subinterpreter module")
def test_import_in_second_interpreter_fails(run_python):
    result = run_python(
        SUBINTERPRETER_HELPER
        + """
import kavle
in_subinterpreter(PROBE)
print(kavle.force_coulomb_short_range([1.0, 0.0, 0.0], 0.5, 2.0, 1.0, 1.0, 1.0, 0.0))
"""
    )
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("ImportError:")
    assert "subinterpreter" in first.lower()
    assert second == "([4.0, 0.0, 0.0], 2.0)"


@pytest.mark.skipif(not _have_subinterpreters(), reason="this Python has no subinterpreter module")
def test_first_import_in_subinterpreter_binds_the_module(run_python):
    result = run_python(
        SUBINTERPRETER_HELPER
        + """
in_subinterpreter(PROBE)
try:
    import kavle
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported")
"""
    )
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first == "imported ['PmeRecip', 'force_coulomb_short_range']"
    assert second.startswith("ImportError:")
    assert "subinterpreter" in second.lower()
