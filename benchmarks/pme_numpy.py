"""Reciprocal-space PME forces and energy in vectorised float64 numpy.

The same algorithm as kavle's engine: order-4 B-spline spreading, a full complex 3-D FFT,
the Gaussian influence function divided by the sinc^8 B-spline moduli, three field grids
transformed back without the 1/N factor (so the forces are the negative gradient of the energy),
and interpolation with the spreading's own weights. Grids are stored with x varying fastest, as
in the engine: array axes (z, y, x).
"""

import numpy as np


def wave_vectors(n, length):
    """2 pi s / length per grid index, with s = j up to n // 2 (kept positive) and j - n above."""
    j = np.arange(n)
    s = np.where(j > n // 2, j - n, j)
    return s * (2.0 * np.pi / length)


def bspline_moduli(n):
    """(sin(theta) / theta)^8 with theta = pi min(j, n - j) / n; 1 at j = 0."""
    j = np.arange(n)
    m = np.minimum(j, n - j)
    theta = m * np.pi / n
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(m == 0, 1.0, np.sin(theta) / np.where(m == 0, 1.0, theta))
    return s**8


def stencil(posits, box, n):
    """Flat indices (atoms, 4, 4, 4) of each atom's grid points and their weight products."""
    u = posits / box * n
    f = np.floor(u)
    t = u - f
    base = f.astype(np.int64)
    t2 = t * t
    t3 = t2 * t
    a = 1.0 - t
    w = np.stack([a * a * a / 6.0, (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0,
                  (3.0 * t + (3.0 * t2 - 3.0 * t3) + 1.0) / 6.0, t3 / 6.0], axis=-1)
    pts = (base[:, :, None] + np.arange(-1, 3)) % n[:, None]
    nx, ny = n[0], n[1]
    flat = pts[:, 0, :, None, None] + nx * (pts[:, 1, None, :, None] + ny * pts[:, 2, None, None, :])
    weights = w[:, 0, :, None, None] * w[:, 1, None, :, None] * w[:, 2, None, None, :]
    return flat, weights


class PmeRecipNumpy:
    """Tables of one box and grid; forces(posits, q) returns (forces (atoms, 3), energy)."""

    def __init__(self, n, box, alpha):
        self.n = np.asarray(n, dtype=np.int64)
        self.box = np.asarray(box, dtype=np.float64)
        nx, ny, nz = (int(v) for v in self.n)
        lx, ly, lz = (float(v) for v in self.box)
        self.kx = wave_vectors(nx, lx)[None, None, :]
        self.ky = wave_vectors(ny, ly)[None, :, None]
        self.kz = wave_vectors(nz, lz)[:, None, None]
        g2 = self.kx**2 + self.ky**2 + self.kz**2
        b = bspline_moduli(nz)[:, None, None] * bspline_moduli(ny)[None, :, None] * bspline_moduli(nx)[None, None, :]
        volume = lx * ly * lz
        with np.errstate(invalid="ignore", divide="ignore"):
            influence = 4.0 * np.pi / volume * np.exp(-g2 / (4.0 * alpha * alpha)) / (b * g2)
        influence[0, 0, 0] = 0.0
        self.influence = influence
        self.shape = (nz, ny, nx)

    def forces(self, posits, q):
        posits = np.asarray(posits, dtype=np.float64)
        q = np.asarray(q, dtype=np.float64)
        flat, weights = stencil(posits, self.box, self.n)
        points = int(np.prod(self.n))
        rho = np.bincount(flat.ravel(), weights=(weights * q[:, None, None, None]).ravel(), minlength=points)
        rho_hat = np.fft.fftn(rho.reshape(self.shape))
        phi = self.influence * rho_hat
        energy = 0.5 * float(np.sum(phi.real * rho_hat.real + phi.imag * rho_hat.imag))
        out = np.empty((len(q), 3))
        for axis, g in enumerate((self.kx, self.ky, self.kz)):
            # (0 - i g) phi, brought back with no 1/N factor.
            field = np.fft.ifftn(-1j * g * phi, norm="forward").real.ravel()
            out[:, axis] = q * np.einsum("aijk,aijk->a", weights, field[flat])
        return out, energy
