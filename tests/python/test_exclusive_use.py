"""A running forces call holds its object exclusively; nested uses of the same object fail, other
objects work, and the object is free again on every way out."""

import pytest
from support import same_result

import kavle

N, L, A = (8, 8, 8), (2.0, 2.0, 2.0), 1.5
POSITS = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0]]
Q = [1.0, -1.0]


class Hook:
    """A number whose conversion runs `action` first."""

    def __init__(self, action, value=1.0):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


class IterHook:
    """A sequence whose iteration runs `action` first."""

    def __init__(self, action, items):
        self.action, self.items = action, items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.action()
        return iter(self.items)


def _attempt(log, key, fn):
    try:
        log[key] = ("ok", fn())
    except BaseException as e:  # noqa: BLE001 - record whatever the nested call raised
        log[key] = ("raised", e)


# Where the caller's code runs during the outer call: (label, make outer arguments from an action)
SITES = [
    ("posits item", lambda act: ([[0.1, Hook(act, 0.2), 0.3], POSITS[1]], Q)),
    ("posits iteration", lambda act: (IterHook(act, POSITS), Q)),
    ("q item", lambda act: (POSITS, [1.0, Hook(act, -1.0)])),
    ("q iteration", lambda act: (POSITS, IterHook(act, Q))),
]


@pytest.mark.parametrize("site", [s[1] for s in SITES], ids=[s[0] for s in SITES])
def test_nested_use_during_a_conversion(site):
    obj = kavle.PmeRecip(N, L, A)
    other = kavle.PmeRecip(N, L, A)
    expected = other.forces(POSITS, Q)
    log = {}

    def nested():
        _attempt(log, "forces", lambda: obj.forces(POSITS, Q))
        _attempt(log, "forces bad args", lambda: obj.forces("not", "examined"))
        _attempt(log, "forces missing arg", lambda: obj.forces(POSITS))
        _attempt(log, "repr", lambda: repr(obj))
        _attempt(log, "str", lambda: str(obj))
        _attempt(log, "other forces", lambda: other.forces(POSITS, Q))
        _attempt(log, "other repr", lambda: repr(other))
        _attempt(log, "short range", lambda: kavle.force_coulomb_short_range([1.0, 0.0, 0.0], 0.5, 2.0,
                                                                              1.0, 1.0, 1.0, 0.0))

    result = obj.forces(*site(nested))

    for key, message in [("forces", "Already borrowed"), ("forces bad args", "Already borrowed"),
                         ("repr", "Already mutably borrowed"), ("str", "Already mutably borrowed")]:
        kind, err = log[key]
        assert kind == "raised" and type(err) is RuntimeError, key
        assert err.args == (message,), key
    # Arguments are parsed before the object's use is examined.
    kind, err = log["forces missing arg"]
    assert kind == "raised" and type(err) is TypeError
    assert str(err) == "PmeRecip.forces() missing 1 required positional argument: 'q'"
    assert log["other forces"][0] == "ok" and same_result(log["other forces"][1], expected)
    assert log["other repr"] == ("ok", "PME Recip data")
    assert log["short range"] == ("ok", ([4.0, 0.0, 0.0], 2.0))

    # The outer call was not disturbed, and the object is free afterwards.
    assert same_result(result, expected)
    assert repr(obj) == "PME Recip data"
    assert same_result(obj.forces(POSITS, Q), expected)


@pytest.mark.parametrize("site", [s[1] for s in SITES], ids=[s[0] for s in SITES])
def test_escaping_runtime_error_passes_unchanged_and_frees_the_object(site):
    obj = kavle.PmeRecip(N, L, A)
    seen = []

    def nested():
        try:
            obj.forces(POSITS, Q)
        except RuntimeError as e:
            seen.append(e)
            raise

    with pytest.raises(RuntimeError) as info:
        obj.forces(*site(nested))
    assert info.value is seen[0]
    assert str(info.value) == "Already borrowed"
    assert repr(obj) == "PME Recip data"
    assert same_result(obj.forces(POSITS, Q), kavle.PmeRecip(N, L, A).forces(POSITS, Q))


@pytest.mark.parametrize(
    "fail",
    [
        lambda obj: obj.forces("abc", Q),
        lambda obj: obj.forces(POSITS, [1.0, None]),
        lambda obj: obj.forces([[1.0, 2.0]], Q),
        lambda obj: obj.forces(POSITS, [1.0, Hook(lambda: 1 / 0)]),
    ],
    ids=["posits refused", "q refused", "row length", "caller's exception"],
)
def test_object_is_free_after_a_failed_conversion(fail):
    obj = kavle.PmeRecip(N, L, A)
    with pytest.raises(Exception):
        fail(obj)
    assert repr(obj) == "PME Recip data"
    assert same_result(obj.forces(POSITS, Q), kavle.PmeRecip(N, L, A).forces(POSITS, Q))


def test_object_is_free_after_a_fault(internal_fault):
    obj = kavle.PmeRecip(N, L, A)
    with pytest.raises(internal_fault):
        obj.forces(POSITS + [[0.0, 0.0, 0.0]], Q)
    assert repr(obj) == "PME Recip data"
    assert same_result(obj.forces(POSITS, Q), kavle.PmeRecip(N, L, A).forces(POSITS, Q))


def test_object_is_free_after_memory_exhaustion():
    # nx*ny*nz = 2**59 grid values of 8 bytes: below the capacity limit, beyond any memory.
    obj = kavle.PmeRecip((2**20, 2**20, 2**19), (1.0, 1.0, 1.0), 1.0)
    for _ in range(2):
        with pytest.raises(MemoryError):
            obj.forces([[0.5, 0.5, 0.5]], [1.0])
        assert repr(obj) == "PME Recip data"


def test_panic_escaping_from_a_conversion_frees_the_object(internal_fault):
    obj = kavle.PmeRecip(N, L, A)

    def faulting():
        kavle.PmeRecip((2, 2, 2), (1.0, 1.0, 1.0), 0.5)

    with pytest.raises(internal_fault) as info:
        obj.forces(POSITS, [1.0, Hook(faulting)])
    assert info.value.args == ("assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4",)
    assert repr(obj) == "PME Recip data"
    assert same_result(obj.forces(POSITS, Q), kavle.PmeRecip(N, L, A).forces(POSITS, Q))
