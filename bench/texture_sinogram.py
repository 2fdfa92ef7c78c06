#!/usr/bin/env python3
"""A textured sample's sinogram, for the rotation-axis benchmark (bench/center.sh).

    texture_sinogram.py N M c OUT RADIUS NOISE SEED [COUNT]

Writes, in the format of zarkun (header line "N M", then M x N little-endian doubles),
the exact line integrals of COUNT small discs (default 1.5 N; radius 1.5 to 8 samples,
densities 0.5 to 1.5) scattered uniformly over a disc of RADIUS samples about the
rotation axis, which projects onto detector position c (r0/dr = -c). Sample k of
projection j is the integral along x cos t + y sin t = k - c, t = j x 180 / M degrees,
as in zarkun_phantom. RADIUS above min(c, N - 1 - c) makes a sample wider than the field
of view. NOISE adds Gaussian noise of that standard deviation (0: none; the projections'
mean is about 70 and a sample to its neighbour differs by about 6 on average).

Unlike the head phantom, whose projections are dominated by a few large edges, these
projections are a dense texture of small features at every depth, which move differently
from one projection to the next: the case of most real samples.
"""
import sys

import numpy as np


def main():
    if len(sys.argv) not in (8, 9):
        sys.exit(__doc__.split("\n\n")[1].strip())
    N, M = int(sys.argv[1]), int(sys.argv[2])
    c, out = float(sys.argv[3]), sys.argv[4]
    radius, noise, seed = float(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])
    count = int(sys.argv[8]) if len(sys.argv) == 9 else N * 3 // 2
    rng = np.random.default_rng(seed)
    r = radius * np.sqrt(rng.random(count))
    a = 2 * np.pi * rng.random(count)
    x, y = r * np.cos(a), r * np.sin(a)
    rad = 1.5 + 6.5 * rng.random(count) ** 2
    density = 0.5 + rng.random(count)
    t = np.arange(M) * np.pi / M
    cos_t, sin_t = np.cos(t), np.sin(t)
    sinogram = np.zeros((M, N))
    rows = np.arange(M)[:, None]
    for i in range(count):
        centre = c + x[i] * cos_t + y[i] * sin_t  # where disc i projects, per projection
        width = int(2 * rad[i]) + 3
        k = np.floor(centre - rad[i]).astype(np.int64)[:, None] + np.arange(width)[None, :]
        d = k - centre[:, None]
        chord = 2 * np.sqrt(np.clip(rad[i] ** 2 - d * d, 0, None)) * density[i]
        inside = (k >= 0) & (k < N)
        np.add.at(sinogram, (np.broadcast_to(rows, k.shape)[inside], k[inside]), chord[inside])
    if noise > 0:
        sinogram += rng.normal(0, noise, sinogram.shape)
    with open(out, "wb") as f:
        f.write(b"%d %d\n" % (N, M))
        f.write(sinogram.astype("<f8").tobytes())


if __name__ == "__main__":
    main()
