"""An exact TypeError raised while an argument is converted is re-raised under the parameter's name;
everything else passes unchanged."""

import sys
import traceback

import pytest

import kavle

N, L, A = (8, 8, 8), (2.0, 2.0, 2.0), 1.5
POSITS = [[0.1, 0.2, 0.3]]


class Raises:
    """Raises, from every conversion hook the module may call, the exception make() builds."""

    def __init__(self, make):
        self.make = make

    def _raise(self, *args):
        raise self.make()

    __float__ = __index__ = _raise


class SeqRaises:
    """A sequence whose __len__, __iter__ or the iterator's __next__ raises."""

    def __init__(self, make, where, items=(1.0, 2.0, 3.0)):
        self.make, self.where, self.items = make, where, list(items)

    def __len__(self):
        if self.where == "len":
            raise self.make()
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        if self.where == "iter":
            raise self.make()
        return self._next_raises() if self.where == "next" else iter(self.items)

    def _next_raises(self):
        yield self.items[0]
        raise self.make()


def _recip():
    return kavle.PmeRecip(N, L, A)


def _short(**changes):
    args = dict(dir=[1.0, 0.0, 0.0], dist=0.5, inv_dist=2.0, q_0=1.0, q_1=1.0, cutoff_dist=1.0, alpha=0.5)
    args.update(changes)
    return kavle.force_coulomb_short_range(**args)


# (label, parameter name, call raising through make)
SITES = [
    ("n item", "n", lambda make: kavle.PmeRecip((8, Raises(make), 8), L, A)),
    ("l item", "l", lambda make: kavle.PmeRecip(N, (2.0, 2.0, Raises(make)), A)),
    ("alpha", "alpha", lambda make: kavle.PmeRecip(N, L, Raises(make))),
    ("dir item", "dir", lambda make: _short(dir=[0.0, Raises(make), 0.0])),
    ("dir len", "dir", lambda make: _short(dir=SeqRaises(make, "len"))),
    ("dist", "dist", lambda make: _short(dist=Raises(make))),
    ("cutoff_dist", "cutoff_dist", lambda make: _short(cutoff_dist=Raises(make))),
    ("posits row item", "posits", lambda make: _recip().forces([[0.0, 0.0, 0.0], [0.0, 0.0, Raises(make)]],
                                                                [1.0, 1.0])),
    ("posits row len", "posits", lambda make: _recip().forces([SeqRaises(make, "len")], [1.0])),
    ("posits iter", "posits", lambda make: _recip().forces(SeqRaises(make, "iter", POSITS), [1.0])),
    ("q item", "q", lambda make: _recip().forces(POSITS, [Raises(make)])),
    ("q iter", "q", lambda make: _recip().forces(POSITS, SeqRaises(make, "iter"))),
    ("q next", "q", lambda make: _recip().forces(POSITS, SeqRaises(make, "next"))),
]
SITE_IDS = [s[0] for s in SITES]
SITE_ARGS = [s[1:] for s in SITES]


@pytest.mark.parametrize("parameter, call", SITE_ARGS, ids=SITE_IDS)
def test_exact_type_error_is_renamed_and_keeps_its_cause(parameter, call):
    cause = KeyError("the cause")
    raised = []

    def make():
        err = TypeError("boom")
        err.__cause__ = cause
        raised.append(err)
        return err

    with pytest.raises(TypeError) as info:
        call(make)
    err = info.value
    assert type(err) is TypeError
    assert err is not raised[0]
    assert err.args == (f"argument '{parameter}': boom",)
    assert err.__cause__ is cause
    assert err.__suppress_context__ is True


@pytest.mark.parametrize("parameter, call", SITE_ARGS[:4], ids=SITE_IDS[:4])
def test_exact_type_error_without_cause(parameter, call):
    with pytest.raises(TypeError) as info:
        call(lambda: TypeError("no cause"))
    assert info.value.args == (f"argument '{parameter}': no cause",)
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True


class MyTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "make",
    [lambda: MyTypeError("sub"), lambda: ValueError("value"), lambda: KeyError("key"),
     lambda: ZeroDivisionError("zero"), lambda: OverflowError("mine")],
    ids=["TypeError subclass", "ValueError", "KeyError", "ZeroDivisionError", "OverflowError"],
)
@pytest.mark.parametrize("parameter, call", SITE_ARGS, ids=SITE_IDS)
def test_other_exceptions_pass_unchanged(parameter, call, make):
    raised = []

    def recording():
        raised.append(make())
        return raised[-1]

    with pytest.raises(BaseException) as info:
        call(recording)
    assert info.value is raised[-1]
    assert str(info.value) == str(make())
    # It keeps its own traceback, down to the caller's hook that raised it.
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert frames[-1] in ("_raise", "__len__", "__iter__", "_next_raises")


def test_unprintable_type_error(monkeypatch):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    original = TypeError(Unprintable())
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with pytest.raises(TypeError) as info:
        kavle.PmeRecip(N, L, Raises(lambda: original))
    assert info.value.args == ("argument 'alpha': <unprintable TypeError object>",)
    assert len(reported) == 1
    assert reported[0].object is original
    assert type(reported[0].exc_value) is RuntimeError


def test_error_of_a_nested_call_is_renamed_by_the_outer_parameter():
    # The inner call's own renamed TypeError is an exact TypeError again when the outer
    # conversion sees it, so it gains the outer parameter's name in front.
    class Inner:
        def __float__(self):
            return kavle.force_coulomb_short_range([1.0, 0.0, 0.0], None, 1.0, 1.0, 1.0, 1.0, 1.0)[1]

    with pytest.raises(TypeError) as info:
        _short(alpha=Inner())
    assert info.value.args == ("argument 'alpha': argument 'dist': must be real number, not NoneType",)
