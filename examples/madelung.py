"""The Madelung constant of rock salt (NaCl) by Ewald summation with kavle.

A 2x2x2 supercell of the conventional cubic cell (64 ions, nearest-neighbour distance 1) is
summed in two parts: the reciprocal-space part from PmeRecip.forces and the real-space part from
force_coulomb_short_range over every pair (periodic images included) within the cut-off, minus
the self energy alpha/sqrt(pi) * sum(q^2). The energy per ion pair is -M / r0.
"""

import itertools
import math
import time

import kavle

LITERATURE = 1.747565
CELLS = 2            # conventional cells along each axis
ALPHA = 2.0          # splitting parameter, 1/length
CUTOFF = 2.0         # real-space cut-off; erfc(ALPHA * CUTOFF) ~ 5e-9
GRID = 64            # reciprocal grid points along each axis


def rock_salt(cells):
    """Positions and charges of NaCl with lattice constant 2, so that r0 = 1."""
    posits, charges = [], []
    for i, j, k in itertools.product(range(2 * cells), repeat=3):
        posits.append([float(i), float(j), float(k)])
        charges.append(1.0 if (i + j + k) % 2 == 0 else -1.0)
    return posits, charges


def real_space(posits, charges, box):
    """Energy and forces of the erfc-screened pairs within the cut-off, images included."""
    n = len(posits)
    forces = [[0.0, 0.0, 0.0] for _ in range(n)]
    energy = 0.0
    reach = math.ceil(CUTOFF / box)
    shifts = list(itertools.product(range(-reach, reach + 1), repeat=3))
    for i in range(n):
        for j in range(i, n):
            for s in shifts:
                if i == j and s == (0, 0, 0):
                    continue
                d = [posits[i][a] - posits[j][a] + s[a] * box for a in range(3)]
                r = math.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2)
                if r > CUTOFF:
                    continue
                f, e = kavle.force_coulomb_short_range(d, r, 1.0 / r, charges[i], charges[j], CUTOFF, ALPHA)
                # A pair of an atom with its own image counts once for the atom, not twice.
                weight = 0.5 if i == j else 1.0
                energy += weight * e
                if i != j:
                    for a in range(3):
                        forces[i][a] += f[a]
                        forces[j][a] -= f[a]
    return energy, forces


def main():
    start = time.perf_counter()
    posits, charges = rock_salt(CELLS)
    box = 2.0 * CELLS
    pme = kavle.PmeRecip((GRID, GRID, GRID), (box, box, box), ALPHA)
    recip_forces, recip_energy = pme.forces(posits, charges)
    real_energy, real_forces = real_space(posits, charges, box)
    self_energy = ALPHA / math.sqrt(math.pi) * sum(q * q for q in charges)

    energy = recip_energy + real_energy - self_energy
    madelung = -energy / (len(posits) / 2)
    largest = max(math.sqrt(sum((recip_forces[i][a] + real_forces[i][a]) ** 2 for a in range(3)))
                  for i in range(len(posits)))
    elapsed = time.perf_counter() - start

    print(f"ions                 {len(posits)} in a box of side {box:g}, grid {GRID}^3, alpha {ALPHA:g}, cut-off {CUTOFF:g}")
    print(f"reciprocal energy    {recip_energy:.7f}")
    print(f"real-space energy    {real_energy:.7f}")
    print(f"self energy          {self_energy:.7f}")
    print(f"Madelung constant    {madelung:.7f}")
    print(f"literature value     {LITERATURE:.6f}")
    print(f"relative error       {abs(madelung - LITERATURE) / LITERATURE:.2e}")
    print(f"largest force        {largest:.2e} (zero by symmetry)")
    print(f"time                 {elapsed:.2f} s")
    if abs(madelung - LITERATURE) / LITERATURE > 1e-4:
        raise SystemExit("the Madelung constant is off by more than 1e-4")


if __name__ == "__main__":
    main()
