"""How arguments are matched to parameters, and the parser's TypeErrors."""

import pytest
from support import same_result

import kavle

NEW = "PmeRecip.__new__()"
FORCES = "PmeRecip.forces()"
SHORT = "force_coulomb_short_range()"

N, L, A = (8, 8, 8), (2.0, 2.0, 2.0), 1.5
DIR = [1.0, 0.0, 0.0]
SR = (DIR, 0.5, 2.0, 1.0, 1.0, 1.0, 0.0)  # a valid positional call

# Keyword text that UTF-8 cannot encode: shown as str() gives it after a surrogate-pass round trip.
SURROGATE = "\udcff"
SURROGATE_SHOWN = SURROGATE.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def _recip():
    return kavle.PmeRecip(N, L, A)


# (label, call, expected message): for every callable, too many positional arguments, one given
# twice, an unknown keyword and missing ones.
CASES = [
    # __new__
    ("new too many", lambda: kavle.PmeRecip(1, 2, 3, 4), f"{NEW} takes 3 positional arguments but 4 were given"),
    ("new too many before keywords", lambda: kavle.PmeRecip(1, 2, 3, 4, x=5),
     f"{NEW} takes 3 positional arguments but 4 were given"),
    ("new twice", lambda: kavle.PmeRecip(N, L, A, n=N), f"{NEW} got multiple values for argument 'n'"),
    ("new unknown keyword", lambda: kavle.PmeRecip(N, L, A, x=1), f"{NEW} got an unexpected keyword argument 'x'"),
    ("new unknown keyword before missing", lambda: kavle.PmeRecip(n=N, x=1), f"{NEW} got an unexpected keyword argument 'x'"),
    ("new unknown keyword case-sensitive", lambda: kavle.PmeRecip(N=N, l=L, alpha=A),
     f"{NEW} got an unexpected keyword argument 'N'"),
    ("new unknown keyword surrogate", lambda: kavle.PmeRecip(N, L, A, **{SURROGATE: 1}),
     f"{NEW} got an unexpected keyword argument '{SURROGATE_SHOWN}'"),
    ("new missing three", lambda: kavle.PmeRecip(), f"{NEW} missing 3 required positional arguments: 'n', 'l', and 'alpha'"),
    ("new missing two", lambda: kavle.PmeRecip(N), f"{NEW} missing 2 required positional arguments: 'l' and 'alpha'"),
    ("new missing one", lambda: kavle.PmeRecip(N, L), f"{NEW} missing 1 required positional argument: 'alpha'"),
    ("new missing by keyword", lambda: kavle.PmeRecip(l=L), f"{NEW} missing 2 required positional arguments: 'n' and 'alpha'"),
    # forces
    ("forces too many", lambda: _recip().forces([], [], []), f"{FORCES} takes 2 positional arguments but 3 were given"),
    ("forces twice", lambda: _recip().forces([], posits=[]), f"{FORCES} got multiple values for argument 'posits'"),
    ("forces twice written first", lambda: _recip().forces([], posits=[], x=1),
     f"{FORCES} got multiple values for argument 'posits'"),
    ("forces unknown keyword written first", lambda: _recip().forces([], x=1, posits=[]),
     f"{FORCES} got an unexpected keyword argument 'x'"),
    ("forces unknown keyword", lambda: _recip().forces([], [], x=1), f"{FORCES} got an unexpected keyword argument 'x'"),
    ("forces missing two", lambda: _recip().forces(), f"{FORCES} missing 2 required positional arguments: 'posits' and 'q'"),
    ("forces missing one", lambda: _recip().forces([]), f"{FORCES} missing 1 required positional argument: 'q'"),
    ("forces missing posits", lambda: _recip().forces(q=[]), f"{FORCES} missing 1 required positional argument: 'posits'"),
    # force_coulomb_short_range
    ("short too many", lambda: kavle.force_coulomb_short_range(*SR, 0.0),
     f"{SHORT} takes 7 positional arguments but 8 were given"),
    ("short twice", lambda: kavle.force_coulomb_short_range(*SR, dir=DIR),
     f"{SHORT} got multiple values for argument 'dir'"),
    ("short twice last", lambda: kavle.force_coulomb_short_range(*SR, alpha=1.0),
     f"{SHORT} got multiple values for argument 'alpha'"),
    ("short unknown keyword", lambda: kavle.force_coulomb_short_range(*SR, Alpha=1.0),
     f"{SHORT} got an unexpected keyword argument 'Alpha'"),
    ("short missing all", lambda: kavle.force_coulomb_short_range(),
     f"{SHORT} missing 7 required positional arguments: "
     "'dir', 'dist', 'inv_dist', 'q_0', 'q_1', 'cutoff_dist', and 'alpha'"),
    ("short missing skipping dist", lambda: kavle.force_coulomb_short_range(dist=1.0),
     f"{SHORT} missing 6 required positional arguments: "
     "'dir', 'inv_dist', 'q_0', 'q_1', 'cutoff_dist', and 'alpha'"),
    ("short missing one", lambda: kavle.force_coulomb_short_range(*SR[:6]),
     f"{SHORT} missing 1 required positional argument: 'alpha'"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_parse_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert info.value.args == (message,)


class Loud:
    """A value whose conversion must never run: parsing converts nothing."""

    def __float__(self):
        raise AssertionError("converted during parsing")

    def __index__(self):
        raise AssertionError("converted during parsing")


@pytest.mark.parametrize(
    "call",
    [
        lambda: kavle.PmeRecip((Loud(), 8, 8), (Loud(), 1.0, 1.0), Loud(), x=1),
        lambda: _recip().forces([[Loud(), 0.0, 0.0]], [Loud()], x=1),
        lambda: kavle.force_coulomb_short_range([Loud(), 0, 0], Loud(), Loud(), Loud(), Loud(), Loud()),
    ],
    ids=["new", "forces", "short"],
)
def test_parse_errors_come_before_any_conversion(call):
    with pytest.raises(TypeError):
        call()


KEYWORD_CALLS = [
    (lambda: kavle.PmeRecip(N, L, A), lambda: kavle.PmeRecip(alpha=A, l=L, n=N)),
    (lambda: kavle.PmeRecip(N, L, A), lambda: kavle.PmeRecip(N, alpha=A, l=L)),
]


@pytest.mark.parametrize("positional, keyword", KEYWORD_CALLS)
def test_constructor_by_keyword(positional, keyword):
    a, b = positional(), keyword()
    posits, q = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0]], [1.0, -1.0]
    assert same_result(a.forces(posits, q), b.forces(posits, q))


def test_forces_by_keyword_in_either_order(recip):
    posits, q = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0]], [0.5, -0.5]
    expected = recip.forces(posits, q)
    assert same_result(recip.forces(posits=posits, q=q), expected)
    assert same_result(recip.forces(q=q, posits=posits), expected)
    assert same_result(recip.forces(posits, q=q), expected)


def test_short_range_by_keyword_in_any_order():
    args = ([0.3, -0.4, 0.5], 0.9, 1.1, -1.2, 0.8, 2.0, 1.3)
    names = ["dir", "dist", "inv_dist", "q_0", "q_1", "cutoff_dist", "alpha"]
    expected = kavle.force_coulomb_short_range(*args)
    kw = dict(zip(names, args))
    assert kavle.force_coulomb_short_range(**kw) == expected
    assert kavle.force_coulomb_short_range(**dict(reversed(list(kw.items())))) == expected
    assert kavle.force_coulomb_short_range(*args[:3], alpha=args[6], q_1=args[4], cutoff_dist=args[5],
                                           q_0=args[3]) == expected


def test_method_through_the_class_on_another_type():
    with pytest.raises(TypeError):
        kavle.PmeRecip.forces(1, [], [])
    with pytest.raises(TypeError):
        kavle.PmeRecip.__repr__(1)
