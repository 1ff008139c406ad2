"""force_coulomb_short_range against an independent single-precision evaluation."""

import ctypes
import ctypes.util
import math

import numpy as np
import pytest
from support import is_single, same_bits

import kavle

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.argtypes = [ctypes.c_float]
_libm.expf.restype = ctypes.c_float

F = np.float32
K = F(0.56418955)


def expf(x):
    return F(_libm.expf(float(x)))


def reference(dir, dist, inv_dist, q_0, q_1, cutoff_dist, alpha):
    """The pair term evaluated step by step in single precision, each operation rounded once."""
    with np.errstate(all="ignore"):
        d = [F(c) for c in dir]
        dist, inv_dist, q_0, q_1, cutoff_dist, alpha = (F(v) for v in (dist, inv_dist, q_0, q_1, cutoff_dist, alpha))
        if dist > cutoff_dist:
            return [0.0, 0.0, 0.0], 0.0
        ar = dist * alpha
        ec = F(math.erfc(float(ar)))
        qq = q_0 * q_1
        eg = expf((-ar) * ar)
        ta = (((alpha + alpha) * eg) * K) * inv_dist
        tb = (inv_dist * ec) * inv_dist
        s = qq * (ta + tb)
        return [float(c * s) for c in d], float((qq * inv_dist) * ec)


def assert_same(got, expected):
    (force, energy), (ref_force, ref_energy) = got, expected
    assert len(force) == 3
    for g, e in zip(force, ref_force):
        assert same_bits(g, e), (force, ref_force)
    assert same_bits(energy, ref_energy), (energy, ref_energy)


nan, inf = math.nan, math.inf
CASES = [
    ("unscreened association", ([0.6, 0.8, 0.0], 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 0.0)),
    ("unit pair", ([1.0, 0.0, 0.0], 1.0, 1.0, 1.0, 1.0, 2.0, 1.0)),
    ("screened", ([0.3, -0.4, 0.5], 0.9, 1 / 0.9, -1.2, 0.8, 2.0, 1.3)),
    ("negative alpha", ([0.3, -0.4, 0.5], 0.9, 1 / 0.9, -1.2, 0.8, 2.0, -1.3)),
    ("at the cut-off", ([1.0, 2.0, -3.0], 1.5, 1 / 1.5, 1.0, 2.0, 1.5, 0.7)),
    ("equal once narrowed", ([1.0, 0.0, 0.0], 1.00000001, 1.0, 1.0, 1.0, 1.0, 0.5)),
    ("beyond the cut-off", ([1.0, 2.0, 3.0], 2.0, 0.5, nan, nan, 1.0, inf)),
    ("just beyond", ([1.0, 0.0, 0.0], 1.0000001, 1.0, 1.0, 1.0, 1.0, 0.5)),
    ("NaN dist", ([1.0, 0.0, 0.0], nan, 1.0, 1.0, 1.0, 1.0, 0.5)),
    ("NaN cut-off", ([0.2, 0.4, 0.6], 5.0, 0.2, 1.0, -1.0, nan, 0.3)),
    ("infinite cut-off", ([0.2, 0.4, 0.6], 5.0, 0.2, 1.0, -1.0, 1e39, 0.3)),
    ("large screening", ([1.0, 1.0, 1.0], 3.0, 1 / 3.0, 1.0, 1.0, 5.0, 4.0)),
    ("zero inverse distance", ([1.0, 1.0, 1.0], 0.7, 0.0, 1.0, -2.0, 5.0, 1.2)),
    ("zero direction", ([0.0, -0.0, 0.0], 0.7, 1 / 0.7, 1.0, -2.0, 5.0, 1.2)),
    ("negative distance", ([1.0, 0.5, 0.25], -0.5, 2.0, 1.0, 1.0, 1.0, 1.0)),
    ("zero distance", ([1.0, 0.5, 0.25], 0.0, 4.0, 1.0, 3.0, 1.0, 2.0)),
    ("infinite alpha", ([1.0, 0.5, 0.25], 0.5, 2.0, 1.0, 3.0, 1.0, inf)),
    ("tiny charges", ([1.0, 0.5, 0.25], 0.5, 2.0, 1e-30, 1e-20, 1.0, 1.0)),
]


@pytest.mark.parametrize("args", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_matches_reference(args):
    assert_same(kavle.force_coulomb_short_range(*args), reference(*args))


def test_random_pairs_match_reference():
    rng = np.random.default_rng(2024)
    for _ in range(500):
        direction = rng.normal(size=3) * rng.choice([1e-3, 1.0, 10.0])
        dist = rng.uniform(0.05, 4.0)
        args = (direction.tolist(), dist, 1.0 / dist * rng.choice([1.0, 1.0001]), rng.uniform(-2, 2),
                rng.uniform(-2, 2), rng.uniform(0.5, 3.5), rng.uniform(0.0, 4.0))
        assert_same(kavle.force_coulomb_short_range(*args), reference(*args))


def test_unscreened_association_example():
    force, energy = kavle.force_coulomb_short_range([0.6, 0.8, 0.0], 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 0.0)
    qq, inv = F(0.3) * F(-0.7), F(1 / 1.1)
    s = qq * (inv * inv)
    assert force[0] == float(F(0.6) * s)
    assert force[0] != float((F(0.6) * qq) * (inv * inv))  # the other grouping is one ulp away
    assert same_bits(force[2], -0.0)
    assert energy == float(qq * inv)


def test_beyond_cutoff_gives_positive_zeros():
    force, energy = kavle.force_coulomb_short_range([nan, inf, -1.0], 2.0, nan, nan, nan, 1.0, nan)
    assert all(same_bits(c, 0.0) for c in force)
    assert same_bits(energy, 0.0)


def test_nan_cutoff_never_cuts_off():
    args = [[0.3, 0.4, 0.5], 7.0, 1 / 7.0, 1.0, 1.0, nan, 0.1]
    with_nan = kavle.force_coulomb_short_range(*args)
    args[5] = inf
    assert_same(with_nan, kavle.force_coulomb_short_range(*args))
    assert with_nan[1] != 0.0


def test_direction_scales_exactly():
    args = [[0.3, -0.7, 0.2], 0.8, 1.25, 1.5, -0.5, 2.0, 1.1]
    force, energy = kavle.force_coulomb_short_range(*args)
    args[0] = [c * 8.0 for c in args[0]]
    force8, energy8 = kavle.force_coulomb_short_range(*args)
    assert force8 == [8.0 * c for c in force]
    assert same_bits(energy8, energy)


def test_results_are_single_precision_and_fresh():
    args = ([0.3, -0.4, 0.5], 0.9, 1 / 0.9, -1.2, 0.8, 2.0, 1.3)
    first = kavle.force_coulomb_short_range(*args)
    second = kavle.force_coulomb_short_range(*args)
    assert type(first) is tuple and len(first) == 2 and type(first[0]) is list and type(first[1]) is float
    assert all(type(c) is float and is_single(c) for c in first[0]) and is_single(first[1])
    assert first is not second and first[0] is not second[0]
    assert first[1] is not second[1]
    first[0][0] = 42.0
    assert kavle.force_coulomb_short_range(*args) == second

