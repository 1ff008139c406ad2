"""The PmeRecip class: construction, representation, independence of objects, constructor faults."""

import gc

import pytest
from support import GRID_SIZE_FAULT, needs_throwing_new, same_result

import kavle

POSITS = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0], [0.9, 1.9, 0.05]]
Q = [1.0, -0.5, -0.5]


@pytest.mark.parametrize(
    "make",
    [
        lambda: kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 0.5),
        lambda: kavle.PmeRecip(alpha=0.5, l=(2.0, 2.0, 2.0), n=(8, 8, 8)),
        lambda: kavle.PmeRecip((4, 5, 6), (1, 2, 3), 2),
        lambda: kavle.PmeRecip((4, 4, 4), (0.0, -1.0, float("nan")), float("nan")),
    ],
    ids=["positional", "keywords", "odd sizes and ints", "unchecked box and alpha"],
)
def test_construct_and_represent(make):
    obj = make()
    assert type(obj) is kavle.PmeRecip
    assert repr(obj) == "PME Recip data"
    assert str(obj) == "PME Recip data"
    assert f"{obj}" == "PME Recip data"


def test_repr_is_a_new_str_each_time(recip):
    assert repr(recip) is not repr(recip)


def test_objects_are_independent():
    a = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
    b = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
    c = kavle.PmeRecip((16, 8, 8), (3.0, 2.0, 2.0), 1.0)
    expected_b = b.forces(POSITS, Q)
    assert same_result(a.forces(POSITS, Q), expected_b)
    other = c.forces(POSITS, Q)
    assert other[0] != expected_b[0]
    del a
    gc.collect()
    assert same_result(b.forces(POSITS, Q), expected_b)
    assert same_result(c.forces(POSITS, Q), other)


@pytest.mark.parametrize(
    "n, message",
    [
        ((3, 8, 8), GRID_SIZE_FAULT),
        ((8, 3, 8), GRID_SIZE_FAULT),
        ((8, 8, 3), GRID_SIZE_FAULT),
        ((0, 0, 0), GRID_SIZE_FAULT),
        ((2**61, 4, 4), "capacity overflow"),
        ((4, 2**61, 4), "capacity overflow"),
        ((4, 4, 2**64 - 1), "capacity overflow"),
    ],
)
def test_constructor_faults(n, message, internal_fault):
    with pytest.raises(internal_fault) as info:
        kavle.PmeRecip(n, (1.0, 1.0, 1.0), 1.0)
    assert info.value.args == (message,)


@needs_throwing_new
def test_constructor_out_of_memory_raises_memory_error():
    # 2**60 single-precision entries pass the size test but can never be allocated.
    with pytest.raises(MemoryError):
        kavle.PmeRecip((2**60, 4, 4), (1.0, 1.0, 1.0), 1.0)
    obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
    assert len(obj.forces(POSITS, Q)[0]) == 3


def test_later_parameters_not_examined_when_n_fails():
    with pytest.raises(TypeError) as info:
        kavle.PmeRecip([8, 8, 8], "not a tuple", "not a number")
    assert str(info.value) == "argument 'n': 'list' object cannot be converted to 'PyTuple'"
