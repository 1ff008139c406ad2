"""The panic exception that carries an internal fault to Python."""

import pytest
from support import GRID_SIZE_FAULT, same_result

import kavle

POSITS = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0]]
Q = [1.0, -1.0]


def test_caught_by_base_exception_only():
    def attempt():
        try:
            kavle.PmeRecip((3, 8, 8), (1.0, 1.0, 1.0), 1.0)
        except Exception:
            return "caught by except Exception"
        return "no exception"

    with pytest.raises(BaseException) as info:
        attempt()
    assert not isinstance(info.value, Exception)
    assert info.value.args == (GRID_SIZE_FAULT,)
    assert str(info.value) == GRID_SIZE_FAULT


def test_exception_type(internal_fault):
    assert internal_fault.__mro__ == (internal_fault, BaseException, object)
    assert f"{internal_fault.__module__}.{internal_fault.__qualname__}" == "kavle.InternalFault"
    assert isinstance(internal_fault.__doc__, str) and internal_fault.__doc__.strip()


def _huge_grid_forces(size):
    obj = kavle.PmeRecip((size, size, size), (1.0, 1.0, 1.0), 1.0)
    return obj.forces([[0.0, 0.0, 0.0]], [1.0])


FAULTS = [
    ("grid size", lambda: kavle.PmeRecip((8, 8, 2), (1.0, 1.0, 1.0), 1.0), GRID_SIZE_FAULT),
    ("grid size of True", lambda: kavle.PmeRecip((8, True, 8), (1.0, 1.0, 1.0), 1.0), GRID_SIZE_FAULT),
    ("table too large", lambda: kavle.PmeRecip((4, 4, 2**61), (1.0, 1.0, 1.0), 1.0), "capacity overflow"),
    ("lengths differ", lambda: kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), 1.0).forces([[0.0, 0.0, 0.0]] * 2, [1.0]),
     "assertion `left == right` failed\n  left: 2\n right: 1"),
    ("grid too large", lambda: _huge_grid_forces(2**20), "capacity overflow"),
    # 2**66 grid values wrap to none: the first stencil point of an atom at the origin,
    # (n-1, n-1, n-1), has the wrapped flat index 2**64 - 1.
    ("grid product wraps", lambda: _huge_grid_forces(2**22),
     "index out of bounds: the len is 0 but the index is 18446744073709551615"),
    ("length hint", lambda: kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), 1.0).forces(POSITS, _Hint(2**62)),
     "capacity overflow"),
]


class _Hint:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return Q[i]

    def __iter__(self):
        return iter(Q)


@pytest.mark.parametrize("call, message", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_every_fault_raises_the_one_type(call, message, internal_fault):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is internal_fault
    assert info.value.args == (message,)
    # The process and the module go on.
    obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
    assert same_result(obj.forces(POSITS, Q), kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5).forces(POSITS, Q))


class Unprintable:
    def __str__(self):
        raise RuntimeError("cannot print")


class RaisesFromFloat:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def test_panic_raised_by_python_code_is_resumed(internal_fault, capfd):
    capfd.readouterr()
    mine = internal_fault("raised by Python code")
    with pytest.raises(BaseException) as info:
        kavle.force_coulomb_short_range([1.0, 0.0, 0.0], RaisesFromFloat(mine), 1.0, 1.0, 1.0, 1.0, 1.0)
    assert type(info.value) is internal_fault
    assert info.value is not mine
    assert info.value.args == ("raised by Python code",)
    err = capfd.readouterr().err
    assert "Python stack trace below:" in err
    assert "panicked at" not in err


def test_unprintable_panic_is_resumed_with_a_fixed_text(internal_fault, capfd):
    with pytest.raises(BaseException) as info:
        kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), RaisesFromFloat(internal_fault(Unprintable())))
    assert type(info.value) is internal_fault
    assert info.value.args == ("Unwrapped panic from Python code",)
    assert "Python stack trace below:" in capfd.readouterr().err


def test_subclass_of_the_panic_passes_unchanged(internal_fault, capfd):
    class Derived(internal_fault):
        pass

    capfd.readouterr()
    mine = Derived("derived")
    with pytest.raises(BaseException) as info:
        kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), RaisesFromFloat(mine))
    assert info.value is mine
    assert "Python stack trace below:" not in capfd.readouterr().err


def test_panic_from_a_nested_fault_keeps_its_message(internal_fault):
    class Faulting:
        def __float__(self):
            kavle.PmeRecip((2, 2, 2), (1.0, 1.0, 1.0), 0.5)
            return 1.0

    inner = []

    class Recording:
        def __float__(self):
            try:
                return Faulting().__float__()
            except BaseException as e:
                inner.append(e)
                raise

    with pytest.raises(BaseException) as info:
        kavle.force_coulomb_short_range([1.0, 0.0, 0.0], Recording(), 1.0, 1.0, 1.0, 1.0, 1.0)
    assert type(info.value) is internal_fault and type(inner[0]) is internal_fault
    assert info.value is not inner[0]
    assert info.value.args == inner[0].args == (GRID_SIZE_FAULT,)
