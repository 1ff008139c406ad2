"""Conversion of arguments by parameter kind: what is accepted, what it becomes, and the refusals."""

import array
import collections
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from support import f32, float_error, index_error, needs_throwing_new, same_bits, same_result, unsigned_error

import kavle

N, L, A = (8, 8, 8), (2.0, 2.0, 2.0), 1.5
POSITS = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0]]
Q = [1.0, 2.0]
FLT_MAX = float(np.finfo(np.float32).max)


def as_number(x):
    """The number kind's value of x, read back exactly: with alpha = 0, unit charges and a unit
    erfc, the energy is inv_dist itself."""
    return kavle.force_coulomb_short_range([1.0, 0.0, 0.0], 0.5, x, 1.0, 1.0, 1.0, 0.0)[1]


def as_dir(d):
    """The three-number sequence's values of d: with a unit scale the force is dir itself."""
    return kavle.force_coulomb_short_range(d, 0.5, 1.0, 1.0, 1.0, 1.0, 0.0)[0]


def short(**changes):
    args = dict(dir=[1.0, 0.0, 0.0], dist=0.5, inv_dist=2.0, q_0=1.0, q_1=1.0, cutoff_dist=1.0, alpha=0.0)
    args.update(changes)
    return kavle.force_coulomb_short_range(**args)


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class StrictInt(int):
    """An int subclass is read as an int; its own conversion methods must not be called."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass called")

    def __int__(self):
        raise AssertionError("__int__ of an int subclass called")


class MyFloat(float):
    pass


class MyStr(str):
    pass


class Holder:
    class NotSeq:
        pass


class NameRaises(type):
    """Gives its classes a __qualname__ that is not a str."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 5
        return super().__getattribute__(name)


class Anonymous(metaclass=NameRaises):
    pass


# --- number kind -----------------------------------------------------------------------------

NUMBERS = [
    (True, 1.0),
    (False, 0.0),
    (-1.0, -1.0),
    (FloatLike(-1.0), -1.0),
    (3, 3.0),
    (IndexOnly(7), 7.0),
    (MyFloat(0.75), 0.75),
    (0.1, f32(0.1)),
    (Fraction(1, 3), f32(1 / 3)),
    (Decimal("2.5"), 2.5),
    (np.float64(0.3), f32(0.3)),
    (np.int32(5), 5.0),
    (1e39, math.inf),
    (-1e39, -math.inf),
    (2**1023, math.inf),
    (3.4028235e38, FLT_MAX),
    (3.4028236e38, math.inf),
    (1e-46, 0.0),
    (-1e-46, -0.0),
    (-0.0, -0.0),
    (math.nan, math.nan),
]


@pytest.mark.parametrize("value, expected", NUMBERS, ids=[repr(v) for v, _ in NUMBERS])
def test_number_kind(value, expected):
    assert same_bits(as_number(value), expected)


# --- unsigned integer kind -------------------------------------------------------------------

@pytest.mark.parametrize(
    "n",
    [
        (IndexOnly(8), 8, 8),
        (8, np.int64(8), 8),
        (8, 8, StrictInt(8)),
        collections.namedtuple("Grid", "x y z")(8, 8, 8),
    ],
    ids=["__index__", "numpy int", "int subclass", "named tuple"],
)
def test_unsigned_integer_kind_accepts(n):
    expected = kavle.PmeRecip(N, L, A).forces(POSITS, Q)
    assert same_result(kavle.PmeRecip(n, L, A).forces(POSITS, Q), expected)


@pytest.mark.parametrize(
    "n, message",
    [
        ((True, 8, 8), "assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4"),
        ((2**64 - 1, 8, 8), "capacity overflow"),
    ],
    ids=["True is 1", "all ones is a value"],
)
def test_unsigned_integer_kind_hands_the_value_to_the_engine(n, message, internal_fault):
    # Accepted by the conversion, refused by the engine.
    with pytest.raises(internal_fault) as info:
        kavle.PmeRecip(n, L, A)
    assert info.value.args == (message,)


def test_three_tuple_items_come_from_the_tuple_storage():
    class NoIndexing(tuple):
        def __getitem__(self, i):
            raise AssertionError("__getitem__ of a tuple subclass called")

        def __len__(self):
            raise AssertionError("__len__ of a tuple subclass called")

    expected = kavle.PmeRecip(N, L, A).forces(POSITS, Q)
    got = kavle.PmeRecip(NoIndexing(N), NoIndexing(L), A).forces(POSITS, Q)
    assert same_result(got, expected)


def test_named_tuple_box():
    Box = collections.namedtuple("Box", "x y z")
    expected = kavle.PmeRecip(N, (2.0, 2.5, 3.0), A).forces(POSITS, Q)
    assert same_result(kavle.PmeRecip(N, Box(2.0, 2.5, 3.0), A).forces(POSITS, Q), expected)


# --- three-number sequences ------------------------------------------------------------------

class ThreeItems:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        return [0.5, 0.25, 0.125][i]


DIRS = [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]),
    ((1, 2, 3), [1.0, 2.0, 3.0]),
    (range(3), [0.0, 1.0, 2.0]),
    (b"\x01\x02\x03", [1.0, 2.0, 3.0]),
    (bytearray(b"\x04\x05\x06"), [4.0, 5.0, 6.0]),
    (array.array("d", [0.1, 0.2, 0.3]), [f32(0.1), f32(0.2), f32(0.3)]),
    (np.array([0.1, -0.2, 1e39]), [f32(0.1), f32(-0.2), math.inf]),
    ([True, False, IndexOnly(2)], [1.0, 0.0, 2.0]),
    (ThreeItems(), [0.5, 0.25, 0.125]),
]


@pytest.mark.parametrize("d, expected", DIRS, ids=[type(d).__name__ for d, _ in DIRS])
def test_three_number_sequence_kind(d, expected):
    got = as_dir(d)
    assert type(got) is list
    assert all(same_bits(g, e) for g, e in zip(got, expected)) and len(got) == 3


def test_three_number_sequence_reads_and_converts_items_in_order():
    events = []

    class Item:
        def __init__(self, i):
            self.i = i

        def __float__(self):
            events.append(("float", self.i))
            return float(self.i)

    class Logged:
        def __len__(self):
            events.append(("len",))
            return 3

        def __getitem__(self, i):
            events.append(("getitem", i))
            return Item(i)

    assert as_dir(Logged()) == [0.0, 1.0, 2.0]
    assert events == [("len",), ("getitem", 0), ("float", 0), ("getitem", 1), ("float", 1),
                      ("getitem", 2), ("float", 2)]


# --- sequences of a kind ---------------------------------------------------------------------

class LyingLength:
    """Reports one length, iterates another."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


SEQUENCES_OF_CHARGES = [
    ("tuple", (1.0, 2.0)),
    ("bytes", b"\x01\x02"),
    ("bytearray", bytearray([1, 2])),
    ("range", range(1, 3)),
    ("numpy", np.array([1.0, 2.0])),
    ("array", array.array("f", [1.0, 2.0])),
    ("ints", [1, 2]),
    ("floats, then others", [1.0, FloatLike(2.0)]),
    ("others, then floats", (IndexOnly(1), 2.0)),
    ("float subclasses", [MyFloat(1.0), np.float64(2.0)]),
    ("len 10", LyingLength([1.0, 2.0], 10)),
    ("len 0", LyingLength([1.0, 2.0], 0)),
    ("len raises ValueError", LyingLength([1.0, 2.0], ValueError("no length"))),
    ("len raises TypeError", LyingLength([1.0, 2.0], TypeError("no length"))),
    ("len too large to reserve", LyingLength([1.0, 2.0], 2**40)),
]


def _cases(table):
    return [pytest.param(value, id=name, marks=needs_throwing_new if "too large to reserve" in name else ())
            for name, value in table]


@pytest.mark.parametrize("q", _cases(SEQUENCES_OF_CHARGES))
def test_sequence_of_numbers_kind(recip, q):
    assert same_result(recip.forces(POSITS, q), recip.forces(POSITS, Q))


SEQUENCES_OF_POSITIONS = [
    ("tuples", tuple(tuple(p) for p in POSITS)),
    ("numpy", np.array(POSITS)),
    ("mixed rows", [np.array(POSITS[0]), tuple(POSITS[1])]),
    ("float rows, then others", (POSITS[0], [FloatLike(1.5), 0.25, 1.0])),
    ("float rows, then a row of ints", [POSITS[0], [MyFloat(1.5), 0.25, True]]),
    ("len 10", LyingLength(POSITS, 10)),
    ("len raises", LyingLength(POSITS, KeyError("no length"))),
    ("len too large to reserve", LyingLength(POSITS, 2**59)),
]


@pytest.mark.parametrize("posits", _cases(SEQUENCES_OF_POSITIONS))
def test_sequence_of_positions_kind(recip, posits):
    assert same_result(recip.forces(posits, Q), recip.forces(POSITS, Q))


def test_integer_rows_read_as_floats(recip):
    assert same_result(recip.forces([[1, 0, 1], [0, 1, 0]], Q), recip.forces([[1.0, 0.0, 1.0], [0.0, 1.0, 0.0]], Q))


def test_length_comes_from_iteration(recip, internal_fault):
    # A hint of one with three items: three atoms, so three charges are needed.
    three = LyingLength(POSITS + [[0.5, 0.5, 0.5]], 1)
    forces, _ = recip.forces(three, [1.0, 2.0, -3.0])
    assert len(forces) == 3
    with pytest.raises(internal_fault):
        recip.forces(three, Q)


def test_items_are_converted_as_they_arrive(recip):
    events = []

    class Charge:
        def __init__(self, i):
            self.i = i

        def __float__(self):
            events.append(("float", self.i))
            return 1.0

    class Charges:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise AssertionError("items are taken by iteration")

        def __iter__(self):
            for i in range(2):
                events.append(("next", i))
                yield Charge(i)

    recip.forces(POSITS, Charges())
    assert events == [("next", 0), ("float", 0), ("next", 1), ("float", 1)]


class StrictFloat(float):
    """A float subclass is read as a float; its own conversion method must not be called."""

    def __float__(self):
        raise AssertionError("__float__ of a float subclass called")


@pytest.mark.parametrize("container", [list, tuple])
def test_float_subclass_items_are_read_as_their_value(recip, container):
    posits = container(container(StrictFloat(x) for x in row) for row in POSITS)
    q = container(StrictFloat(x) for x in Q)
    assert same_result(recip.forces(posits, q), recip.forces(POSITS, Q))


class Converting:
    """A number whose first conversion runs `action` first, which may change what is being converted."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        action, self.action = self.action, lambda: None
        action()
        return self.value


# Changes made to a list by the conversion of its item at `at`, after the items before it.
LIST_CHANGES = {
    "grows": lambda seq, at: seq.extend(seq[:2]),
    "loses its last item": lambda seq, at: seq.pop(),
    "loses an item already taken": lambda seq, at: seq.pop(0),
    "gains an item in front": lambda seq, at: seq.insert(0, seq[-1]),
    "ends after the item": lambda seq, at: seq.__delitem__(slice(at + 1, None)),
    "is emptied": lambda seq, at: seq.clear(),
}


def positions(count):
    return [[0.1 + 0.2 * i, 0.3, 1.7 - 0.1 * i] for i in range(count)]


def charges_changing(change, at=3):
    q = [0.5, -0.25, 1.0, 0.0, -1.5, 0.75, 0.25]
    q[at] = Converting(0.125, lambda: change(q, at))
    return q


def positions_changing(change, at=3):
    p = positions(7)
    p[at] = [Converting(0.3, lambda: change(p, at)), 0.2, 0.1]
    return p


# In each test, Python's own iteration of an identical argument gives the items that the
# conversion must take.
@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_charge_list_changed_while_it_is_converted(recip, change):
    expected = [float(x) for x in charges_changing(change)]
    posits = positions(len(expected))
    assert same_result(recip.forces(posits, charges_changing(change)), recip.forces(posits, expected))


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_position_list_changed_while_it_is_converted(recip, change):
    expected = [[float(row[i]) for i in range(3)] for row in positions_changing(change)]
    q = [1.0 - 0.25 * i for i in range(len(expected))]
    assert same_result(recip.forces(positions_changing(change), q), recip.forces(expected, q))


ROW_CHANGES = {
    "a later item replaced": lambda row: row.__setitem__(2, 0.9),
    "shortened": lambda row: row.pop(),
    "emptied": lambda row: row.clear(),
}


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the exception is the outcome
        return type(e), e.args


@pytest.mark.parametrize("change", ROW_CHANGES.values(), ids=ROW_CHANGES.keys())
def test_position_row_changed_while_it_is_converted(recip, change):
    def rows():
        row = [Converting(0.3, lambda: change(row)), 0.2, 0.1]
        return [[0.5, 0.5, 0.5], row, [0.25, 0.75, 1.0]]

    q = [1.0, -0.5, -0.5]
    expected = outcome(lambda: [[float(row[i]) for i in range(3)] for row in rows()])
    got = outcome(lambda: recip.forces(rows(), q))
    if isinstance(expected, tuple):
        assert got == expected
    else:
        assert same_result(got, recip.forces(expected, q))


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.forces(POSITS, LyingLength(Q, 2**62)),  # 4 bytes a number
        lambda r: r.forces(LyingLength(POSITS, 2**60), Q),  # 12 bytes a row
    ],
    ids=["q", "posits"],
)
def test_length_hint_beyond_addressable_storage(recip, internal_fault, call):
    with pytest.raises(internal_fault) as info:
        call(recip)
    assert info.value.args == ("capacity overflow",)
    assert same_result(recip.forces(POSITS, Q), kavle.PmeRecip(N, L, A).forces(POSITS, Q))


# --- refusals --------------------------------------------------------------------------------

def named(parameter, text):
    return f"argument '{parameter}': {text}"


def refusal(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


def _gen():
    yield 1.0


# (label, call, exception type, message). A message of None means the interpreter's own
# exception, whose type and text are checked against the interpreter's conversion.
REFUSALS = [
    # three-tuples
    ("n list", lambda: kavle.PmeRecip([8, 8, 8], L, A), TypeError, named("n", refusal("list", "PyTuple"))),
    ("n range", lambda: kavle.PmeRecip(range(8, 11), L, A), TypeError, named("n", refusal("range", "PyTuple"))),
    ("l list", lambda: kavle.PmeRecip(N, [2.0, 2.0, 2.0], A), TypeError, named("l", refusal("list", "PyTuple"))),
    ("n short", lambda: kavle.PmeRecip((8, 8), L, A), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    ("n long", lambda: kavle.PmeRecip((8, 8, 8, 8), L, A), ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    ("l empty", lambda: kavle.PmeRecip(N, (), A), ValueError,
     "expected tuple of length 3, but got tuple of length 0"),
    # unsigned integers
    ("n float", lambda: kavle.PmeRecip((8.0, 8, 8), L, A), TypeError, named("n", str(index_error(8.0)))),
    ("n str", lambda: kavle.PmeRecip((8, "8", 8), L, A), TypeError, named("n", str(index_error("8")))),
    ("n negative", lambda: kavle.PmeRecip((8, 8, -8), L, A), OverflowError, str(unsigned_error(-8))),
    ("n 2**64", lambda: kavle.PmeRecip((2**64, 8, 8), L, A), OverflowError, str(unsigned_error(2**64))),
    ("n negative __index__", lambda: kavle.PmeRecip((IndexOnly(-8), 8, 8), L, A), OverflowError,
     str(unsigned_error(-8))),
    # numbers
    ("l str", lambda: kavle.PmeRecip(N, ("x", 2.0, 2.0), A), TypeError, named("l", str(float_error("x")))),
    ("l 2**1024", lambda: kavle.PmeRecip(N, (2**1024, 2.0, 2.0), A), OverflowError, str(float_error(2**1024))),
    ("alpha str", lambda: kavle.PmeRecip(N, L, "x"), TypeError, named("alpha", str(float_error("x")))),
    ("alpha None", lambda: kavle.PmeRecip(N, L, None), TypeError, named("alpha", str(float_error(None)))),
    ("alpha list", lambda: kavle.PmeRecip(N, L, [1.5]), TypeError, named("alpha", str(float_error([1.5])))),
] + [
    (f"{p} str", (lambda p=p: short(**{p: "x"})), TypeError, named(p, str(float_error("x"))))
    for p in ("dist", "inv_dist", "q_0", "q_1", "cutoff_dist", "alpha")
] + [
    ("dist 2**1024", lambda: short(dist=2**1024), OverflowError, str(float_error(2**1024))),
    ("alpha 2**1024", lambda: short(alpha=-(2**1024)), OverflowError, str(float_error(-(2**1024)))),
    # three-number sequences
    ("dir dict", lambda: short(dir={}), TypeError, named("dir", refusal("dict", "Sequence"))),
    ("dir set", lambda: short(dir={1.0, 2.0, 3.0}), TypeError, named("dir", refusal("set", "Sequence"))),
    ("dir int", lambda: short(dir=5), TypeError, named("dir", refusal("int", "Sequence"))),
    ("dir generator", lambda: short(dir=_gen()), TypeError, named("dir", refusal("generator", "Sequence"))),
    ("dir qualname", lambda: short(dir=Holder.NotSeq()), TypeError,
     named("dir", refusal("Holder.NotSeq", "Sequence"))),
    ("dir unreadable type name", lambda: short(dir=Anonymous()), TypeError,
     named("dir", refusal("<failed to extract type name>", "Sequence"))),
    ("dir two", lambda: short(dir=[1.0, 2.0]), ValueError, "expected a sequence of length 3 (got 2)"),
    ("dir four", lambda: short(dir=(1.0, 2.0, 3.0, 4.0)), ValueError, "expected a sequence of length 3 (got 4)"),
    ("dir str of two", lambda: short(dir="ab"), ValueError, "expected a sequence of length 3 (got 2)"),
    ("dir str of three", lambda: short(dir="abc"), TypeError, named("dir", str(float_error("a")))),
    ("dir None item", lambda: short(dir=[0.0, None, 0.0]), TypeError, named("dir", str(float_error(None)))),
    # sequences
    ("posits str", lambda: kavle.PmeRecip(N, L, A).forces("abc", Q), TypeError,
     named("posits", "Can't extract `str` to `Vec`")),
    ("posits str subclass", lambda: kavle.PmeRecip(N, L, A).forces(MyStr("abc"), Q), TypeError,
     named("posits", "Can't extract `str` to `Vec`")),
    ("q str", lambda: kavle.PmeRecip(N, L, A).forces(POSITS, "ab"), TypeError,
     named("q", "Can't extract `str` to `Vec`")),
    ("both str", lambda: kavle.PmeRecip(N, L, A).forces("abc", "ab"), TypeError,
     named("posits", "Can't extract `str` to `Vec`")),
    ("posits dict", lambda: kavle.PmeRecip(N, L, A).forces({}, Q), TypeError,
     named("posits", refusal("dict", "Sequence"))),
    ("posits int", lambda: kavle.PmeRecip(N, L, A).forces(5, Q), TypeError,
     named("posits", refusal("int", "Sequence"))),
    ("q generator", lambda: kavle.PmeRecip(N, L, A).forces(POSITS, _gen()), TypeError,
     named("q", refusal("generator", "Sequence"))),
    ("q dict", lambda: kavle.PmeRecip(N, L, A).forces(POSITS, {1: 2}), TypeError,
     named("q", refusal("dict", "Sequence"))),
    ("posits row of two", lambda: kavle.PmeRecip(N, L, A).forces([[1.0, 2.0]], "not examined"), ValueError,
     "expected a sequence of length 3 (got 2)"),
    ("posits row of four", lambda: kavle.PmeRecip(N, L, A).forces([[0.0] * 3, [1.0] * 4], Q), ValueError,
     "expected a sequence of length 3 (got 4)"),
    ("posits row str", lambda: kavle.PmeRecip(N, L, A).forces(["abc"], [1.0]), TypeError,
     named("posits", str(float_error("a")))),
    ("posits row dict", lambda: kavle.PmeRecip(N, L, A).forces([{}], [1.0]), TypeError,
     named("posits", refusal("dict", "Sequence"))),
    ("posits row int", lambda: kavle.PmeRecip(N, L, A).forces([5], [1.0]), TypeError,
     named("posits", refusal("int", "Sequence"))),
    ("q None item", lambda: kavle.PmeRecip(N, L, A).forces(POSITS, [1.0, None]), TypeError,
     named("q", str(float_error(None)))),
    ("q list item", lambda: kavle.PmeRecip(N, L, A).forces(POSITS, [[1.0], 2.0]), TypeError,
     named("q", str(float_error([1.0])))),
    ("q 2**1024 item", lambda: kavle.PmeRecip(N, L, A).forces(POSITS, [1.0, 2**1024]), OverflowError,
     str(float_error(2**1024))),
]


@pytest.mark.parametrize("call, exc_type, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals(call, exc_type, message):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc_type
    assert info.value.args == (message,)
    if exc_type is TypeError and message.startswith("argument '"):
        assert info.value.__cause__ is None
        assert info.value.__suppress_context__ is True


class Recorder:
    """A number that records its conversion."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __float__(self):
        self.log.append(self.name)
        return 1.0


def test_constructor_converts_in_parameter_order():
    log = []
    with pytest.raises(TypeError) as info:
        kavle.PmeRecip(alpha=Recorder(log, "alpha"), l=(Recorder(log, "l"), 1.0, 1.0), n=[8, 8, 8])
    assert str(info.value).startswith("argument 'n': ")
    assert log == []
    with pytest.raises(TypeError) as info:
        kavle.PmeRecip(alpha="x", l=(Recorder(log, "l0"), Recorder(log, "l1"), Recorder(log, "l2")), n=N)
    assert str(info.value).startswith("argument 'alpha': ")
    assert log == ["l0", "l1", "l2"]


def test_short_range_converts_in_parameter_order():
    log = []
    with pytest.raises(TypeError) as info:
        kavle.force_coulomb_short_range(alpha="x", cutoff_dist=Recorder(log, "cutoff_dist"), dir={},
                                        q_1=Recorder(log, "q_1"), q_0=Recorder(log, "q_0"),
                                        inv_dist=Recorder(log, "inv_dist"), dist=Recorder(log, "dist"))
    assert str(info.value).startswith("argument 'dir': ")
    assert log == []
    with pytest.raises(TypeError) as info:
        kavle.force_coulomb_short_range(alpha=Recorder(log, "alpha"), cutoff_dist=Recorder(log, "cutoff_dist"),
                                        dir=[1.0, 0.0, 0.0], q_1=Recorder(log, "q_1"), q_0="x",
                                        inv_dist=Recorder(log, "inv_dist"), dist=Recorder(log, "dist"))
    assert str(info.value).startswith("argument 'q_0': ")
    assert log == ["dist", "inv_dist"]


def test_forces_converts_posits_before_q(recip):
    log = []

    class Charges:
        def __len__(self):
            log.append("len")
            return 1

        def __getitem__(self, i):
            return 1.0

        def __iter__(self):
            log.append("iter")
            return iter([1.0])

    with pytest.raises(TypeError) as info:
        recip.forces(q=Charges(), posits=[[Recorder(log, "x"), None, 0.0]])
    assert str(info.value).startswith("argument 'posits': ")
    assert log == ["x"]
