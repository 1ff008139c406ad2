"""What forces returns: the shape and precision of the result and the engine's numbers."""

import gc
import math

import numpy as np
import pytest
from support import is_single, same_bits, same_result

import kavle

BOX = (2.0, 2.25, 2.5)
GRID = (32, 32, 32)
ALPHA = 3.0


def _system(count=6, seed=7):
    rng = np.random.default_rng(seed)
    posits = (rng.uniform(0.0, 1.0, (count, 3)) * np.array(BOX)).astype(np.float32).astype(float)
    charges = np.array([1.0, -1.0, 0.5, -0.5, 0.75, -0.75][:count])
    return posits, charges


def ewald_reciprocal(posits, q, box, alpha, mmax):
    """The reciprocal-space Ewald sum in double precision, straight from its definition:
    E = 2 pi / V sum_k exp(-k^2 / 4 alpha^2) / k^2 |S(k)|^2 with S(k) = sum_j q_j exp(i k.r_j),
    and F_j = -dE/dr_j."""
    box = np.asarray(box, dtype=float)
    m = np.arange(-mmax, mmax + 1)
    mx, my, mz = np.meshgrid(m, m, m, indexing="ij")
    k = 2.0 * np.pi * np.stack([mx.ravel() / box[0], my.ravel() / box[1], mz.ravel() / box[2]], axis=1)
    k = k[np.any(k != 0.0, axis=1)]
    k2 = (k * k).sum(axis=1)
    weight = np.exp(-k2 / (4.0 * alpha * alpha)) / k2
    eikr = np.exp(1j * (posits @ k.T))
    s = (q[:, None] * eikr).sum(axis=0)
    volume = box.prod()
    energy = 2.0 * np.pi / volume * (weight * np.abs(s) ** 2).sum()
    forces = 4.0 * np.pi / volume * q[:, None] * ((weight * np.imag(eikr * np.conj(s)))[:, :, None] * k).sum(axis=1)
    return energy, forces


def test_result_shape_and_precision():
    posits, q = _system()
    result = kavle.PmeRecip(GRID, BOX, ALPHA).forces(posits.tolist(), q.tolist())
    assert type(result) is tuple and len(result) == 2
    forces, energy = result
    assert type(forces) is list and len(forces) == len(q)
    for row in forces:
        assert type(row) is list and len(row) == 3
        assert all(type(c) is float and is_single(c) for c in row)
    assert type(energy) is float and is_single(energy)


def test_results_are_fresh_objects(recip):
    posits, q = [[0.1, 0.2, 0.3], [1.0, 1.5, 0.5]], [1.0, -1.0]
    first = recip.forces(posits, q)
    second = recip.forces(posits, q)
    assert first is not second
    assert first[0] is not second[0]
    assert all(a is not b for a, b in zip(first[0], second[0]))
    assert all(x is not y for a, b in zip(first[0], second[0]) for x, y in zip(a, b))
    assert first[1] is not second[1]
    kept = [list(row) for row in second[0]]
    first[0][0][0] = 99.0
    first[0].append("changed")
    assert recip.forces(posits, q)[0] == kept


@pytest.mark.parametrize("enabled", [True, False])
def test_building_the_result_starts_no_collection(recip, enabled):
    posits = [[0.01 * i, 0.02 * i, 0.03 * i] for i in range(300)]
    q = [1.0 if i % 2 == 0 else -1.0 for i in range(300)]
    starts = [0]

    def count_starts(phase, info):
        if phase == "start":
            starts[0] += 1

    threshold = gc.get_threshold()
    was_enabled = gc.isenabled()
    # A threshold the conversions' two iterators stay below and the 300 rows go beyond.
    gc.collect()
    gc.set_threshold(100)
    (gc.enable if enabled else gc.disable)()
    gc.callbacks.append(count_starts)
    try:
        result = recip.forces(posits, q)
        during = starts[0]
        state_after = gc.isenabled()
    finally:
        gc.callbacks.remove(count_starts)
        gc.set_threshold(*threshold)
        (gc.enable if was_enabled else gc.disable)()
    assert during == 0
    assert state_after is enabled
    assert len(result[0]) == 300
    # The rows are ordinary tracked lists, which a later collection sees.
    assert gc.is_tracked(result[0][0])


def test_zero_atoms(recip):
    forces, energy = recip.forces([], [])
    assert forces == []
    assert energy == 0.0


def test_cancelling_pair_gives_nothing(recip):
    forces, energy = recip.forces([[0.3, 1.1, 0.7], [0.3, 1.1, 0.7]], [0.8, -0.8])
    assert energy == 0.0
    assert all(c == 0.0 for row in forces for c in row)


def test_repeated_calls_give_identical_forces():
    posits, q = _system()
    obj = kavle.PmeRecip(GRID, BOX, ALPHA)
    first = obj.forces(posits.tolist(), q.tolist())
    for _ in range(3):
        again = obj.forces(posits.tolist(), q.tolist())
        assert again[0] == first[0]
        assert math.isclose(again[1], first[1], rel_tol=1e-6)


def test_periodic_images_give_identical_forces():
    # Dyadic positions in a box of powers of two: shifting by a box length is exact, so the
    # stencils, and with them the whole evaluation, are unchanged.
    box, grid = (2.0, 2.0, 4.0), (16, 16, 32)
    obj = kavle.PmeRecip(grid, box, 2.0)
    posits = [[0.3125, 1.5, 0.25], [1.75, 0.125, 3.0625], [0.0, 1.0, 2.5]]
    q = [1.0, -0.25, -0.75]
    base = obj.forces(posits, q)
    shifts = [(2.0, 0.0, 0.0), (-2.0, 4.0, -4.0), (4.0, -2.0, 8.0)]
    for shift in shifts:
        moved = [[p + s for p, s in zip(row, shift)] for row in posits]
        assert same_result(obj.forces(moved, q), base), shift


def test_doubling_the_charges_scales_exactly_by_four():
    posits, q = _system()
    obj = kavle.PmeRecip(GRID, BOX, ALPHA)
    forces, energy = obj.forces(posits.tolist(), q.tolist())
    forces2, energy2 = obj.forces(posits.tolist(), (2.0 * q).tolist())
    assert all(same_bits(b, 4.0 * a) for ra, rb in zip(forces, forces2) for a, b in zip(ra, rb))
    assert math.isclose(energy2, 4.0 * energy, rel_tol=1e-6)


def test_forces_are_the_negative_gradient_of_the_energy():
    posits, q = _system()
    obj = kavle.PmeRecip(GRID, BOX, ALPHA)
    forces = np.array(obj.forces(posits.tolist(), q.tolist())[0])
    scale = np.abs(forces).max()
    assert scale > 0.5
    h = 3e-3
    for i in range(len(q)):
        for axis in range(3):
            moved = posits.copy()
            moved[i, axis] = np.float32(posits[i, axis] + h)
            up, e_up = moved[i, axis], obj.forces(moved.tolist(), q.tolist())[1]
            moved[i, axis] = np.float32(posits[i, axis] - h)
            down, e_down = moved[i, axis], obj.forces(moved.tolist(), q.tolist())[1]
            gradient = (e_up - e_down) / (up - down)
            assert abs(forces[i, axis] + gradient) <= 5e-3 * scale, (i, axis, forces[i, axis], -gradient)


def test_energy_and_forces_match_the_ewald_sum():
    posits, q = _system()
    forces, energy = kavle.PmeRecip(GRID, BOX, ALPHA).forces(posits.tolist(), q.tolist())
    ref_energy, ref_forces = ewald_reciprocal(posits, q, BOX, ALPHA, mmax=16)
    assert energy == pytest.approx(ref_energy, rel=2e-4)
    assert np.abs(np.array(forces) - ref_forces).max() <= 3e-4 * np.abs(ref_forces).max()


@pytest.mark.parametrize(
    "grid, box, alpha",
    [((24, 20, 28), (2.4, 2.0, 2.8), 2.5), ((16, 16, 16), (1.0, 1.0, 1.0), 4.0)],
    ids=["uneven", "cubic"],
)
def test_other_boxes_match_the_ewald_sum(grid, box, alpha):
    rng = np.random.default_rng(11)
    posits = (rng.uniform(-0.5, 1.5, (5, 3)) * np.array(box)).astype(np.float32).astype(float)
    q = np.array([0.6, -1.1, 0.3, 0.9, -0.7])
    forces, energy = kavle.PmeRecip(grid, box, alpha).forces(posits.tolist(), q.tolist())
    ref_energy, ref_forces = ewald_reciprocal(posits, q, box, alpha, mmax=max(grid) // 2)
    assert energy == pytest.approx(ref_energy, rel=2e-3)
    assert np.abs(np.array(forces) - ref_forces).max() <= 3e-3 * np.abs(ref_forces).max()


def test_length_mismatch_is_a_fault(recip, internal_fault):
    with pytest.raises(internal_fault) as info:
        recip.forces([[0.0, 0.0, 0.0]] * 3, [1.0, -1.0])
    assert info.value.args == ("assertion `left == right` failed\n  left: 3\n right: 2",)
    with pytest.raises(internal_fault) as info:
        recip.forces([], [1.0])
    assert info.value.args == ("assertion `left == right` failed\n  left: 0\n right: 1",)


@pytest.mark.parametrize("x", [2.0**63, 1e19, 3e38])
def test_positions_at_and_beyond_two_to_the_63_saturate_alike(x):
    # Every scaled coordinate of 2^63 or more takes the same saturated grid points; -2^63 does not.
    recip = kavle.PmeRecip((4, 4, 4), (4.0, 4.0, 4.0), 1.0)
    other = [0.5, 1.2, 2.2]
    saturated = recip.forces([[1e19, 0.3, 0.7], other], [1.0, -1.0])
    assert same_result(recip.forces([[x, 0.3, 0.7], other], [1.0, -1.0]), saturated)
    negative = recip.forces([[-(2.0**63), 0.3, 0.7], other], [1.0, -1.0])
    assert negative[1] != saturated[1]


def _numpy_model():
    """The numpy version of the engine's algorithm in float64, from benchmarks/."""
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parents[2] / "benchmarks" / "pme_numpy.py"
    spec = importlib.util.spec_from_file_location("pme_numpy", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.PmeRecipNumpy


@pytest.mark.parametrize("grid", [(4, 4, 4), (16, 16, 16)])
def test_field_near_the_float_underflow(grid):
    """In a box of side 1 with alpha 0.334 the first shell's Gaussian factor is about e^-87, so
    every field value lies near the smallest normal float: the forces, near 1e-38, still follow
    the float64 algorithm and are equal and opposite."""
    posits = np.array([[0.1, 0.2, 0.3], [0.6, 0.45, 0.8]], dtype=np.float32).astype(float)
    q = np.array([1.0, -0.5])
    box = (1.0, 1.0, 1.0)
    forces, energy = kavle.PmeRecip(grid, box, 0.334).forces(posits.tolist(), q.tolist())
    expected_forces, expected_energy = _numpy_model()(grid, box, float(np.float32(0.334))).forces(posits, q)
    largest = np.abs(expected_forces).max()
    assert 0.0 < largest < 1e-37
    assert energy == pytest.approx(expected_energy, rel=1e-4)
    assert np.abs(np.array(forces) - expected_forces).max() <= 1e-3 * largest
    assert np.abs(np.array(forces[0]) + np.array(forces[1])).max() <= 1e-3 * largest
