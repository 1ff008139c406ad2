#!/usr/bin/env python3
"""Fuzzes the Python boundary of kavle with atheris.

Each input becomes one call of PmeRecip(...), PmeRecip.forces(...), repr() or
force_coulomb_short_range(...), with arguments of every kind (numbers, str, bytes, None,
containers, ranges, generators, numpy arrays, named tuples, and objects whose conversion methods
raise, lie about their length or call back into the module), in any number and keyword order.

What must hold:
- the call returns a result of the right shape, all floats of single precision, or raises one of
  the exceptions the module raises (TypeError, ValueError, OverflowError, RuntimeError only for a
  busy object, MemoryError only where memory cannot suffice, SystemError for an error that was not
  set) or one that the fuzzer's own objects raised, or InternalFault carrying one of the engine's
  fault messages; never a crash or a hang;
- a call whose arguments do not parse, or on a busy object, runs no conversion method;
- repeating a call with plain arguments gives the same outcome;
- afterwards every object used still gives the result of a fresh object for a fixed valid call.

Usage: boundary_fuzz.py [libFuzzer options], e.g. -max_total_time=60 -timeout=20. The engine's
fault reports go to standard error; redirect it.
"""

import collections
import gc
import json
import math
import os
import re
import sys
import warnings

import atheris
import numpy as np

import kavle

warnings.simplefilter("ignore")  # __float__ returning a float subclass and the like only warn

# --- the objects under test and what a fresh one gives ---------------------------------------

# Under AddressSanitizer a failed operator new ends the process instead of throwing: leave out
# the sizes and length hints that only fail for want of memory.
THROWING_NEW = os.environ.get("KAVLE_UNDER_SANITIZER") != "1"
NO_MEMORY = 2**40 if THROWING_NEW else 2**61  # a table size beyond memory but below the limit

FIXED_P = [[0.1, 0.2, 0.3], [0.9, 0.4, 0.6], [1.7, 1.1, 0.05]]
FIXED_Q = [1.0, -0.5, -0.5]
FIXED_SHORT = ([0.6, 0.8, 0.0], 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 0.5)

# Small grids keep a call fast; the large ones fault (or fail to allocate) before any grid exists.
TARGET_ARGS = [
    ((4, 4, 4), (1.0, 1.0, 1.0), 1.0),
    ((5, 7, 11), (2.0, 1.5, 2.5), 2.5),
    ((8, 8, 8), (2.0, 2.0, 2.0), 1.5),
    ((12, 4, 9), (1.0, 3.0, 2.0), 0.7),
    ((6, 6, 6), (-1.0, 0.0, 1e30), float("nan")),
    ((4194304,) * 3, (1.0, 1.0, 1.0), 1.0),  # the product wraps to 0
    ((1048576,) * 3, (1.0, 1.0, 1.0), 1.0),  # 2**60 values: capacity overflow
    ((2**20, 2**20, 2**19), (1.0, 1.0, 1.0), 1.0),  # 2**59 values: no memory for it
]
MEMORY_TARGET = 7


def outcome(fn):
    try:
        return ("ok", fn())
    except BaseException as e:  # noqa: BLE001 - every outcome is compared
        return (type(e), e.args)


def same_float(a, b):
    return (a != a and b != b) or (a == b and math.copysign(1.0, a) == math.copysign(1.0, b))


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return same_float(a, b)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def same_outcome(a, b):
    if a[0] == "ok" and b[0] == "ok":
        # The last bits of the energy may depend on how the pool splits its sum.
        ra, rb = a[1], b[1]
        if isinstance(ra, tuple) and len(ra) == 2 and isinstance(ra[1], float) and isinstance(rb, tuple):
            return same_value(ra[0], rb[0]) and (same_float(ra[1], rb[1]) or
                                                 math.isclose(ra[1], rb[1], rel_tol=1e-6, abs_tol=1e-30))
        return same_value(ra, rb)
    return a[0] == b[0] and a[1] == b[1]


TARGETS = [kavle.PmeRecip(*args) for args in TARGET_ARGS]
REFERENCE = [outcome(lambda a=args: kavle.PmeRecip(*a).forces(FIXED_P, FIXED_Q)) for args in TARGET_ARGS]
SHORT_REFERENCE = outcome(lambda: kavle.force_coulomb_short_range(*FIXED_SHORT))
InternalFault = REFERENCE[5][0]
assert InternalFault.__name__ == "InternalFault" and not issubclass(InternalFault, Exception)

FAULT_MESSAGES = [
    re.compile(r"assertion failed: n\.0 >= 4 && n\.1 >= 4 && n\.2 >= 4"),
    re.compile(r"assertion `left == right` failed\n  left: \d+\n right: \d+"),
    re.compile(r"capacity overflow"),
    re.compile(r"index out of bounds: the len is \d+ but the index is \d+"),
    re.compile(r"range end index \d+ out of range for slice of length \d+"),
]
BUSY = {"forces": "Already borrowed", "repr": "Already mutably borrowed"}
PARAMETERS = {
    "new": ("n", "l", "alpha"),
    "forces": ("posits", "q"),
    "short": ("dir", "dist", "inv_dist", "q_0", "q_1", "cutoff_dist", "alpha"),
}
FULL_NAMES = {"new": "PmeRecip.__new__()", "forces": "PmeRecip.forces()",
              "short": "force_coulomb_short_range()"}


class Failure(AssertionError):
    pass


# --- exceptions the fuzzer's objects raise ------------------------------------------------------

class OwnError(Exception):
    pass


class OwnTypeError(TypeError):
    pass


class OwnValueError(ValueError):
    pass


class OwnBaseError(BaseException):
    pass


def raise_type_error_with_cause():
    e = TypeError("own type error with a cause")
    e.__cause__ = OwnError("the cause")
    return e


RAISED = [
    lambda: TypeError("own type error"),
    raise_type_error_with_cause,
    lambda: OwnTypeError("own subclass"),
    lambda: ValueError("own value error"),
    lambda: OwnValueError("own value subclass"),
    lambda: IndexError("own index error"),
    lambda: ZeroDivisionError("own zero division"),
    lambda: OwnError("own error"),
    lambda: OwnBaseError("own base exception"),
]


# --- one input --------------------------------------------------------------------------------

class Input:
    """What one input has generated and seen so far."""

    def __init__(self, fdp):
        self.fdp = fdp
        self.budget = 300  # generated values; keeps every input small
        self.busy = []  # objects inside a forces call, innermost last
        self.dunders = 0  # conversion methods of the fuzzer's objects that ran
        self.raised = set()  # exception types the fuzzer's objects raised
        self.propagated_busy = 0  # busy RuntimeErrors let through by a callback
        self.propagated_fault = 0  # InternalFaults let through by a callback
        self.propagated_other = 0  # other exceptions of nested calls let through by a callback
        self.may_exhaust = False
        self.problems = []
        self.touched = set()  # indices of TARGETS used
        self.depth = 0

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def chance(self, n):
        """True with probability about 1/n."""
        return self.fdp.ConsumeIntInRange(0, n - 1) == 0

    def spend(self):
        self.budget -= 1
        return self.budget > 0

    def problem(self, text):
        self.problems.append(text)


def behaviour(inp, value_maker):
    """What one conversion method does: return a value, raise, or call back first."""
    kind = inp.int(0, 9)
    if kind <= 4:
        return ("return", value_maker(inp))
    if kind <= 6:
        return ("raise", inp.pick(RAISED))
    return ("callback", inp.int(0, 8), value_maker(inp), inp.chance(2))


def act(inp, plan):
    inp.dunders += 1
    if plan[0] == "return":
        return plan[1]
    if plan[0] == "raise":
        e = plan[1]()
        inp.raised.add(type(e))
        raise e
    _, cb, value, propagate = plan
    result = run_callback(inp, cb)
    if propagate and result[0] != "ok":
        kind, e = result
        if isinstance(e, RuntimeError) and str(e) in BUSY.values():
            inp.propagated_busy += 1
        elif isinstance(e, InternalFault):
            inp.propagated_fault += 1
        else:
            inp.propagated_other += 1
            inp.raised.add(type(e))
        raise e
    return value


# Conversion method results, good and bad.

def float_result(inp):
    return inp.pick([1.5, -1.0, 0.0, float("nan"), 1e39, 7, "not a float", np.float64(2.5),
                     FloatSub(0.25), True])


def index_result(inp):
    return inp.pick([4, 5, 8, 12, 0, 3, -1, 2**64, True, 8.0, np.int64(6), IntSub(7), "8"])


def len_result(inp):
    return inp.pick([0, 1, 2, 3, 4, 10, 2**58 if THROWING_NEW else 5, 2**62, 2**63, -1, 3.0, "3", IntSub(3)])


class FloatSub(float):
    pass


class IntSub(int):
    pass


# Objects with conversion methods. The class decides which methods exist (the interpreter's
# fallbacks depend on it); each method does what its plan says.

class WithFloat:
    def __init__(self, inp, plan):
        self.inp, self.plan = inp, plan

    def __float__(self):
        return act(self.inp, self.plan)


class WithIndex:
    def __init__(self, inp, plan):
        self.inp, self.plan = inp, plan

    def __index__(self):
        return act(self.inp, self.plan)


class WithBoth:
    def __init__(self, inp, float_plan, index_plan):
        self.inp, self.float_plan, self.index_plan = inp, float_plan, index_plan

    def __float__(self):
        return act(self.inp, self.float_plan)

    def __index__(self):
        return act(self.inp, self.index_plan)


MAX_ITEMS = 64


class Sequence:
    """A sequence over `items` whose __len__, __getitem__, __iter__ and __next__ follow plans.
    Whatever __len__ says, iteration ends after the items."""

    def __init__(self, inp, items, len_plan, item_plan, iter_plan, next_plans):
        self.inp, self.items = inp, items
        self.len_plan, self.item_plan, self.iter_plan, self.next_plans = len_plan, item_plan, iter_plan, next_plans

    def __len__(self):
        try:
            return act(self.inp, self.len_plan)
        except BaseException as e:
            e.from_len_of = self  # the length of a sequence of a kind is only a hint
            raise

    def __getitem__(self, i):
        if self.item_plan is not None:
            act(self.inp, self.item_plan)
        if not isinstance(i, int) or not 0 <= i < len(self.items):
            raise IndexError(i)
        return self.items[i]

    def __iter__(self):
        if self.iter_plan is not None:
            act(self.inp, self.iter_plan)
        return SequenceIterator(self)


class SequenceIterator:
    def __init__(self, seq):
        self.seq, self.i = seq, 0

    def __iter__(self):
        return self

    def __next__(self):
        plan = self.seq.next_plans.get(self.i)
        if plan is not None:
            act(self.seq.inp, plan)
        if self.i >= len(self.seq.items):
            raise StopIteration
        self.i += 1
        return self.seq.items[self.i - 1]


class GetitemOnly:
    """Iterated by the old protocol: __getitem__ until IndexError."""

    def __init__(self, inp, items, plan):
        self.inp, self.items, self.plan = inp, items, plan

    def __getitem__(self, i):
        if self.plan is not None:
            act(self.inp, self.plan)
        return self.items[i]


class LenAndGetitem(GetitemOnly):
    def __len__(self):
        return len(self.items)


class Mutator:
    """A number whose conversion changes the container it is in."""

    def __init__(self, inp, container, how):
        self.inp, self.container, self.how = inp, container, how

    def __float__(self):
        self.inp.dunders += 1
        if self.how == 0:
            self.container.clear()
        elif self.how == 1 and len(self.container) < MAX_ITEMS:
            self.container.append(1.0)
        elif self.how == 2 and self.container:
            self.container.pop(0)
        return 0.5


class Tuple3(tuple):
    def __getitem__(self, i):
        raise AssertionError("the items of a tuple are read from its storage")


Box = collections.namedtuple("Box", "x y z")


# --- callbacks into the module ----------------------------------------------------------------

def run_callback(inp, kind):
    """Calls into the module from a conversion method and checks what comes back."""
    busy = inp.busy[-1] if inp.busy else None
    if kind <= 1 and busy is not None:
        use = "forces" if kind == 0 else "repr"
        result = outcome_with_exception(lambda: busy.forces(FIXED_P, FIXED_Q) if kind == 0 else repr(busy))
        if not (result[0] == "raised" and type(result[1]) is RuntimeError and result[1].args == (BUSY[use],)):
            inp.problem(f"{use} on a busy object gave {result!r}")
        return result
    if kind <= 2:
        i = inp.int(0, len(TARGETS) - 1)
        target = TARGETS[i]
        inp.touched.add(i)
        result = outcome_with_exception(lambda: target.forces(FIXED_P, FIXED_Q))
        if any(target is b for b in inp.busy):
            if not (result[0] == "raised" and type(result[1]) is RuntimeError and
                    result[1].args == (BUSY["forces"],)):
                inp.problem(f"forces on busy target {i} gave {result!r}")
        elif not same_outcome(plain(result), REFERENCE[i]):
            inp.problem(f"nested forces on target {i} gave {result!r}, a fresh object {REFERENCE[i]!r}")
        return result
    if kind == 3:
        result = outcome_with_exception(lambda: kavle.force_coulomb_short_range(*FIXED_SHORT))
        if not same_outcome(plain(result), SHORT_REFERENCE):
            inp.problem(f"nested force_coulomb_short_range gave {result!r}")
        return result
    if kind == 4:
        result = outcome_with_exception(lambda: kavle.PmeRecip((2, 8, 8), (1.0, 1.0, 1.0), 1.0))
        if not (result[0] == "raised" and type(result[1]) is InternalFault):
            inp.problem(f"a grid size of 2 gave {result!r}")
        return result
    if kind == 5:
        other = kavle.PmeRecip((4, 4, 4), (1.0, 1.0, 1.0), 1.0)
        return outcome_with_exception(lambda: other.forces(FIXED_P, FIXED_Q[:2]))
    if kind == 6:
        gc.collect()
        return ("ok", None)
    if inp.depth < 2:
        inp.depth += 1
        try:
            result = run_call(inp)
        finally:
            inp.depth -= 1
        return result
    return ("ok", None)


def outcome_with_exception(fn):
    try:
        return ("ok", fn())
    except BaseException as e:  # noqa: BLE001 - handed back to the conversion method
        return ("raised", e)


def plain(result):
    return result if result[0] == "ok" else (type(result[1]), result[1].args)


# --- argument values --------------------------------------------------------------------------

HUGE_INTS = [2**61, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**1024, -(2**63), 10**400]


def gen_number(inp, depth=0):
    if not inp.spend():
        return 0.0
    k = inp.int(0, 19)
    if k <= 5:
        return inp.fdp.ConsumeRegularFloat() if inp.chance(2) else inp.fdp.ConsumeFloatInRange(-4.0, 4.0)
    if k == 6:
        return inp.pick([float("nan"), float("inf"), -float("inf"), -1.0, -0.0, 1e39, -1e39, 5e-324,
                         3.4028235e38, 3.4028236e38, 1.00000001])
    if k == 7:
        return inp.int(-5, 20)
    if k == 8:
        return inp.pick(HUGE_INTS + [NO_MEMORY])
    if k == 9:
        return inp.pick([True, False])
    if k == 10:
        return inp.pick([np.float32(0.75), np.float64(-2.5), np.int64(3), np.uint8(200), np.bool_(True),
                         np.float16(1.5), np.array(0.25), np.array([1.5]), np.array([1.0, 2.0])])
    if k == 11:
        return FloatSub(inp.fdp.ConsumeRegularFloat())
    if k == 12:
        return WithFloat(inp, behaviour(inp, float_result))
    if k == 13:
        return WithIndex(inp, behaviour(inp, index_result))
    if k == 14:
        return WithBoth(inp, behaviour(inp, float_result), behaviour(inp, index_result))
    return gen_any(inp, depth + 1)


def gen_size(inp, depth=0):
    if not inp.spend():
        return 4
    k = inp.int(0, 15)
    if k <= 8:
        return inp.int(4, 12)
    if k == 9:
        return inp.int(0, 3)
    if k == 10:
        value = inp.pick(HUGE_INTS + [NO_MEMORY, -1, -8])
        inp.may_exhaust |= value == NO_MEMORY
        return value
    if k == 11:
        return inp.pick([True, np.int64(5), np.uint16(6), np.int8(-2), IntSub(9), 8.0, "8", None])
    if k == 12:
        # An __index__ may give anything the unsigned-integer kind handles, never a large table.
        return WithIndex(inp, behaviour(inp, index_result))
    if k == 13:
        return WithBoth(inp, behaviour(inp, float_result), behaviour(inp, index_result))
    return gen_any(inp, depth + 1, sizes=True)


def gen_triple(inp, item, depth=0, sizes=False):
    """Mostly a tuple of three items of a kind, sometimes anything else a caller might pass."""
    k = inp.int(0, 11)
    items = [item(inp, depth + 1) for _ in range(3)]
    if k <= 5:
        return tuple(items)
    if k == 6:
        return Box(*items)
    if k == 7:
        return Tuple3(items)
    if k == 8:
        return tuple(items[: inp.int(0, 2)]) if inp.chance(2) else tuple(items + [item(inp, depth + 1)])
    if k == 9:
        return list(items)
    if k == 10:
        return np.array([1.0, 2.0, 3.0]) if inp.chance(2) else range(3)
    return gen_any(inp, depth + 1, sizes)


def gen_grid(inp, depth=0):
    if inp.chance(16):
        n = inp.pick([(2**61, 4, 4), (4, 2**61, 4), (4, 4, 2**64 - 1), (2**62,) * 3, (3, 2**64 - 1, 2**61),
                      (NO_MEMORY, 4, 4), (4, 4, NO_MEMORY)])
        inp.may_exhaust |= NO_MEMORY in n
        return n
    return gen_triple(inp, gen_size, depth, sizes=True)


def gen_row(inp, depth=0):
    """A three-number sequence, mostly."""
    if not inp.spend():
        return [0.0, 0.0, 0.0]
    k = inp.int(0, 15)
    if k <= 6:
        return [gen_number(inp, depth + 1) if inp.chance(3) else inp.fdp.ConsumeFloatInRange(-3.0, 3.0)
                for _ in range(3)]
    if k == 7:
        return tuple(gen_number(inp, depth + 1) for _ in range(3))
    if k == 8:
        return inp.pick([range(3), range(-1, 2), np.array([0.1, 0.2, 0.3]), np.array([1, 2, 3], dtype=np.int32),
                         "abc", b"abc", bytearray(b"\x01\x02\x03"), Box(0.5, 0.5, 0.5)])
    if k == 9:
        return [inp.fdp.ConsumeFloatInRange(-3.0, 3.0) for _ in range(inp.pick([0, 1, 2, 4, 5]))]
    if k == 10:
        items = [gen_number(inp, depth + 1) for _ in range(3)]
        return Sequence(inp, items, behaviour(inp, len_result) if inp.chance(2) else ("return", 3),
                        behaviour(inp, lambda i: None) if inp.chance(3) else None, None, {})
    if k == 11:
        return LenAndGetitem(inp, [gen_number(inp, depth + 1) for _ in range(3)],
                             behaviour(inp, lambda i: None) if inp.chance(2) else None)
    if k == 12:
        return inp.pick([{0: 1.0, 1: 2.0, 2: 3.0}, {1.0, 2.0, 3.0}, (x for x in (1.0, 2.0, 3.0)), None, 3.0])
    return gen_any(inp, depth + 1)


def gen_list_of(inp, item, depth):
    count = inp.int(0, 12) if not inp.chance(40) else MAX_ITEMS
    return [item(inp, depth + 1) for _ in range(count)]


def gen_sequence(inp, item, depth=0, numbers=False):
    """A sequence of items of a kind in one of many containers."""
    if not inp.spend():
        return []
    items = gen_list_of(inp, item, depth)
    k = inp.int(0, 17)
    if k <= 5:
        return items
    if k == 6:
        return tuple(items)
    if k == 7:
        return (x for x in items)  # refused: not a sequence
    if k == 8:
        return np.array([inp.fdp.ConsumeFloatInRange(-2.0, 2.0) for _ in range(3 * len(items))],
                        dtype=inp.pick([np.float32, np.float64])).reshape(-1, 3) if not numbers else \
            np.array([inp.fdp.ConsumeFloatInRange(-2.0, 2.0) for _ in items], dtype=inp.pick([np.float32, np.int64]))
    if k == 9:
        return inp.pick([range(len(items)), bytes(range(len(items))), bytearray(len(items))]) if numbers else \
            [inp.pick([range(3), "xyz", b"xyz"]) for _ in items]
    if k == 10:
        nexts = {inp.int(0, len(items)): behaviour(inp, lambda i: None)} if inp.chance(2) else {}
        return Sequence(inp, items, behaviour(inp, len_result),
                        None, behaviour(inp, lambda i: None) if inp.chance(3) else None, nexts)
    if k == 11:
        return GetitemOnly(inp, items, behaviour(inp, lambda i: None) if inp.chance(3) else None)
    if k == 12:
        return LenAndGetitem(inp, items, None)
    if k == 13 and numbers:
        container = list(items)
        for _ in range(inp.int(1, 2)):
            container.insert(inp.int(0, len(container)), Mutator(inp, container, inp.int(0, 2)))
        return container
    if k == 14:
        return inp.pick(["", "abc", dict.fromkeys(range(3), 1.0), set(), 5, None, b""])
    return gen_any(inp, depth + 1)


def gen_posits(inp, depth=0):
    return gen_sequence(inp, gen_row, depth)


def gen_charges(inp, depth=0):
    return gen_sequence(inp, gen_number, depth, numbers=True)


def gen_any(inp, depth=0, sizes=False):
    """Anything at all; small ints only where a grid size could come from it."""
    if depth > 3 or not inp.spend():
        return None
    k = inp.int(0, 15)
    if k == 0:
        return inp.int(-3, 12)
    if k == 1:
        return inp.pick(HUGE_INTS) if sizes or inp.chance(2) else inp.fdp.ConsumeInt(8)
    if k == 2:
        return inp.fdp.ConsumeRegularFloat()
    if k == 3:
        return inp.pick([True, False, None])
    if k == 4:
        return inp.fdp.ConsumeUnicode(inp.int(0, 4))
    if k == 5:
        return inp.fdp.ConsumeBytes(inp.int(0, 4))
    if k == 6:
        return [gen_any(inp, depth + 1, sizes) for _ in range(inp.int(0, 4))]
    if k == 7:
        return tuple(gen_any(inp, depth + 1, sizes) for _ in range(inp.int(0, 4)))
    if k == 8:
        return range(inp.int(-2, 2), inp.int(0, 6))
    if k == 9:
        return inp.pick([{}, {"a": 1}, {1, 2, 3}, frozenset(), object(), type, kavle, 1j, Ellipsis])
    if k == 10:
        return (x for x in range(inp.int(0, 4)))
    if k == 11:
        return inp.pick([np.zeros((2, 3)), np.zeros(3), np.zeros((0, 3)), np.zeros((2, 2)),
                         np.array([[1, 2, 3]], dtype=np.int64), np.array(["a", "b", "c"]), np.array(1.5)])
    if k == 12:
        return Box(*(gen_any(inp, depth + 1, sizes) for _ in range(3)))
    if k == 13:
        return TARGETS[inp.int(0, 4)]
    if k == 14:
        return gen_number(inp, depth + 1) if not sizes else gen_size(inp, depth + 1)
    return gen_row(inp, depth + 1)


GENERATORS = {
    "new": (gen_grid, lambda inp: gen_triple(inp, gen_number), gen_number),
    "forces": (gen_posits, gen_charges),
    "short": (gen_row,) + (gen_number,) * 6,
}

UNKNOWN_KEYWORDS = ["x", "N", "Posits", "alpha ", "self", "\udcff", "q0", "é", ""]


def gen_arguments(inp, which):
    """Positional values and keywords for one callable, in any number and order. Also tells
    whether the parser accepts them."""
    names = PARAMETERS[which]
    values = [g(inp) for g in GENERATORS[which]]
    shape = inp.int(0, 5)
    if shape <= 1:
        return values, {}, True
    if shape == 2:
        order = list(range(len(names)))
        for i in range(len(order) - 1, 0, -1):
            j = inp.int(0, i)
            order[i], order[j] = order[j], order[i]
        return [], {names[i]: values[i] for i in order}, True
    npos = inp.int(0, len(names) + 1)
    args = values[:npos] + ([gen_any(inp)] if npos > len(names) else [])
    rest = list(range(min(npos, len(names)), len(names)))
    for i in range(len(rest) - 1, 0, -1):
        j = inp.int(0, i)
        rest[i], rest[j] = rest[j], rest[i]
    kwargs = {}
    for i in rest:
        if not inp.chance(5):
            kwargs[names[i]] = values[i]
    if npos and inp.chance(4):
        kwargs[names[inp.int(0, min(npos, len(names)) - 1)]] = gen_any(inp)
    if inp.chance(4):
        kwargs[inp.pick(UNKNOWN_KEYWORDS)] = gen_any(inp)
    given = set(range(min(npos, len(names)))) | {names.index(k) for k in kwargs if k in names}
    parses = (npos <= len(names) and all(k in names for k in kwargs) and
              not any(names.index(k) < npos for k in kwargs if k in names) and given == set(range(len(names))))
    return args, kwargs, parses


# --- checks -----------------------------------------------------------------------------------

def is_single(x):
    return isinstance(x, float) and (x != x or float(np.float32(x)) == x)


def check_three(inp, what, value):
    if not (type(value) is list and len(value) == 3 and all(type(x) is float and is_single(x) for x in value)):
        inp.problem(f"{what}: not a list of three single-precision floats: {value!r}")


def check_result(inp, which, result):
    if which == "new":
        if type(result) is not kavle.PmeRecip or repr(result) != "PME Recip data":
            inp.problem(f"PmeRecip(...) returned {result!r}")
        return
    if which == "repr":
        if result != "PME Recip data":
            inp.problem(f"repr gave {result!r}")
        return
    if not (type(result) is tuple and len(result) == 2 and type(result[1]) is float and is_single(result[1])):
        inp.problem(f"{which}: not a pair ending in a single-precision energy: {result!r}")
        return
    if which == "short":
        check_three(inp, "force", result[0])
        return
    if type(result[0]) is not list:
        inp.problem(f"forces: the force list is a {type(result[0])}")
        return
    for row in result[0]:
        check_three(inp, "a force", row)


def check_exception(inp, which, e, counts_before):
    kind = type(e)
    if kind is InternalFault:
        if len(e.args) != 1 or not any(p.fullmatch(str(e.args[0])) for p in FAULT_MESSAGES):
            inp.problem(f"InternalFault with an unexpected message: {e.args!r}")
        return
    if kind is RuntimeError:
        if e.args not in ((BUSY["forces"],), (BUSY["repr"],)) or inp.propagated_busy == counts_before[0]:
            inp.problem(f"RuntimeError without a busy object: {e!r}")
        return
    if kind is MemoryError:
        if not (inp.may_exhaust or kind in inp.raised):
            inp.problem("MemoryError where every allocation is small")
        return
    if kind is SystemError:
        if e.args != ("attempted to fetch exception but none was set",):
            inp.problem(f"SystemError from the interpreter: {e!r}")
        return
    if kind is TypeError:
        text = str(e)
        m = re.match(r"argument '([^']*)': ", text)
        # A TypeError of a nested call that a conversion method lets through is named again.
        nested = inp.propagated_other != counts_before[2]
        if m and (m.group(1) not in PARAMETERS.get(which, ()) or
                  (text[m.end():].startswith("argument '") and not nested)):
            inp.problem(f"TypeError named wrongly: {text!r}")
        if m and text.endswith("own subclass"):
            inp.problem(f"a TypeError subclass was re-raised under a name: {text!r}")
        if m and text.endswith("own type error with a cause") and not (
                isinstance(e.__cause__, OwnError) and e.__suppress_context__):
            inp.problem(f"re-raised TypeError lost its cause: {e.__cause__!r}")
        return
    if kind in (ValueError, OverflowError) or kind in inp.raised:
        return
    inp.problem(f"unexpected exception {e!r}")


def run_call(inp, top=False):
    """Generates and makes one call; checks its outcome. Gives ("ok", result) or ("raised", e),
    with the callable's name first for a top-level call."""
    which, result = make_call(inp)
    return (which, result) if top else result


def make_call(inp):
    op = inp.int(0, 9)
    target_index = inp.int(0, len(TARGETS) - 1) if not inp.chance(2) else inp.int(0, 4)
    target = TARGETS[target_index]
    if op <= 4:
        which = "forces"
    elif op == 5:
        which = "short"
    elif op <= 7:
        which = "new"
    elif op == 8:
        which = "repr"
    else:
        which = "unbound"
    if which == "repr":
        inp.touched.add(target_index)
        busy = any(target is b for b in inp.busy)
        result = outcome_with_exception(lambda: repr(target) if inp.chance(2) else str(target))
        if busy:
            if not (result[0] == "raised" and type(result[1]) is RuntimeError and
                    result[1].args == (BUSY["repr"],)):
                inp.problem(f"repr of a busy object gave {result!r}")
        elif result[0] != "ok":
            inp.problem(f"repr raised {result[1]!r}")
        else:
            check_result(inp, "repr", result[1])
        return which, result

    params = "forces" if which == "unbound" else which
    args, kwargs, parses = gen_arguments(inp, params)
    if which == "forces":
        inp.touched.add(target_index)
        fn = target.forces
    elif which == "unbound":
        self_obj = gen_any(inp) if inp.chance(2) else target
        for i, t in enumerate(TARGETS):
            if self_obj is t:
                inp.touched.add(i)
        fn = lambda *a, **k: kavle.PmeRecip.forces(self_obj, *a, **k)  # noqa: E731
        parses = parses and type(self_obj) is kavle.PmeRecip
        target = self_obj
    elif which == "short":
        fn = kavle.force_coulomb_short_range
    else:
        fn = kavle.PmeRecip
    busy = which in ("forces", "unbound") and any(target is b for b in inp.busy)
    if which in ("forces", "unbound") and target is TARGETS[MEMORY_TARGET]:
        inp.may_exhaust = True

    counts = (inp.propagated_busy, inp.propagated_fault, inp.propagated_other)
    if params == "forces" and parses:
        given = dict(zip(PARAMETERS["forces"], args), **kwargs)
        lengths = (known_length(given["posits"]), known_length(given["q"]))
    dunders = inp.dunders
    raised_before = set(inp.raised)
    holds = which in ("forces", "unbound") and type(target) is kavle.PmeRecip
    if holds:
        inp.busy.append(target)
    try:
        result = outcome_with_exception(lambda: fn(*args, **kwargs))
    finally:
        if holds:
            inp.busy.pop()
    ran = inp.dunders - dunders

    if not parses:
        if not (result[0] == "raised" and type(result[1]) is TypeError):
            inp.problem(f"{which}: arguments that do not parse gave {result!r}")
        elif which != "unbound" and not str(result[1]).startswith(FULL_NAMES[params]):
            inp.problem(f"{which}: parse error without the full name: {result[1]!r}")
        if ran:
            inp.problem(f"{which}: {ran} conversion methods ran for arguments that do not parse")
        return which, result
    if busy:
        if not (result[0] == "raised" and type(result[1]) is RuntimeError and result[1].args == (BUSY["forces"],)):
            inp.problem(f"forces on a busy object gave {result!r}")
        if ran:
            inp.problem(f"{ran} conversion methods ran for a busy object")
        return which, result

    if result[0] == "ok":
        check_result(inp, params, result[1])
        if which == "new":
            check_new_object(inp, result[1])
    else:
        check_exception(inp, params, result[1], counts)
    if params == "forces" and result[0] == "raised" and any(
            getattr(result[1], "from_len_of", Failure) is given[p] for p in PARAMETERS["forces"]):
        inp.problem(f"the error of a length hint was raised: {result[1]!r}")
    if params == "forces":
        check_atom_count(inp, lengths, result, fault_from_callback=inp.propagated_fault != counts[1])

    # Plain arguments: the same call gives the same outcome. (Generators are used up by the
    # first call; objects with conversion methods may act differently the second time.)
    replayable = ran == 0 and inp.raised == raised_before and not any(
        isinstance(v, type(x for x in ())) for v in list(args) + list(kwargs.values()))
    if replayable and inp.depth == 0 and not inp.chance(3):
        if holds:
            inp.busy.append(target)
        try:
            again = outcome_with_exception(lambda: fn(*args, **kwargs))
        finally:
            if holds:
                inp.busy.pop()
        if inp.dunders != dunders + ran:
            replayable = False
        elif which == "new":
            if (again[0], plain(again)[0]) != (result[0], plain(result)[0]):
                inp.problem(f"PmeRecip(...) again gave {again!r} after {result!r}")
        elif not same_outcome(plain(again), plain(result)):
            inp.problem(f"{which} again gave {plain(again)!r} after {plain(result)!r}")
    return which, result


def known_length(value):
    """The number of items iteration yields, for containers that cannot change while iterated."""
    if type(value) in (tuple, range, bytes, bytearray) or (type(value) is np.ndarray and value.ndim > 0):
        return len(value)
    if type(value) is list:
        return len(value) if not any(type(x) is Mutator for x in value) else None
    return None


def check_atom_count(inp, lengths, result, fault_from_callback):
    """One force per position, and a length fault that names the two counts (as they were
    before the call: a conversion may change a list)."""
    n_posits, n_q = lengths
    if result[0] == "ok":
        if n_posits is not None and len(result[1][0]) != n_posits:
            inp.problem(f"{len(result[1][0])} forces for {n_posits} positions")
        if n_q is not None and len(result[1][0]) != n_q:
            inp.problem(f"{len(result[1][0])} forces for {n_q} charges")
        return
    e = result[1]
    m = re.fullmatch(r"assertion `left == right` failed\n  left: (\d+)\n right: (\d+)", str(e.args[0]) if
                     type(e) is InternalFault and e.args else "")
    if m and not fault_from_callback:
        left, right = int(m.group(1)), int(m.group(2))
        if left == right or (n_posits is not None and left != n_posits) or (n_q is not None and right != n_q):
            inp.problem(f"length fault {left} against {right} for {n_posits} positions and {n_q} charges")


def check_new_object(inp, obj):
    """A new object works like every other: the fixed call ends as the engine allows."""
    result = outcome(lambda: obj.forces(FIXED_P, FIXED_Q))
    if result[0] == "ok":
        check_result(inp, "forces", result[1])
    elif result[0] is InternalFault:
        if not any(p.fullmatch(result[1][0]) for p in FAULT_MESSAGES[2:]):
            inp.problem(f"a new object's fixed call faulted with {result[1]!r}")
    elif result[0] is not MemoryError:
        inp.problem(f"a new object's fixed call raised {result!r}")


# Outcomes of top-level calls by callable, written now and then to $KAVLE_FUZZ_STATS (libFuzzer
# ends the process without running exit handlers).
STATS = collections.Counter()
STATS_PATH = os.environ.get("KAVLE_FUZZ_STATS")


def count(which, result):
    STATS[f"{which}: {'ok' if result[0] == 'ok' else type(result[1]).__name__}"] += 1
    if STATS_PATH and sum(STATS.values()) % 500 == 0:
        with open(STATS_PATH, "w") as f:
            json.dump(dict(STATS), f, indent=0, sort_keys=True)


def test_one_input(data):
    STATS["inputs"] += 1
    inp = Input(atheris.FuzzedDataProvider(data))
    for _ in range(2 if inp.chance(8) else 1):  # sometimes a second call in the same state
        which, result = run_call(inp, top=True)
        count(which, result)
    for i in sorted(inp.touched):
        fixed = outcome(lambda: TARGETS[i].forces(FIXED_P, FIXED_Q))
        if not same_outcome(fixed, REFERENCE[i]):
            inp.problem(f"target {i} afterwards gave {fixed!r}, a fresh object {REFERENCE[i]!r}")
        text = outcome(lambda: repr(TARGETS[i]))
        if text != ("ok", "PME Recip data"):
            inp.problem(f"target {i} is still in use: repr gave {text!r}")
    if inp.problems:
        raise Failure("\n".join(inp.problems))


def main():
    # Coverage of the harness's own branches guides the mutations towards new kinds of calls.
    for name, value in list(globals().items()):
        if callable(value) and getattr(value, "__module__", None) == __name__ and name.startswith(
                ("gen_", "run_", "check_", "behaviour", "act")):
            globals()[name] = atheris.instrument_func(value)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
