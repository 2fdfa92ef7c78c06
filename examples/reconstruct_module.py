#!/usr/bin/env python3
"""Reconstruct a slice in Python with the module zarkun, store it and show it.

    python3 reconstruct_module.py [--out DIR] [--engine fixed|double] [--kernel NAME]
    python3 reconstruct_module.py --scan SCAN [--row R] [--dr MM] [--flat F --dark D] ...

Without --scan: the same test object as reconstruct_numpy.py (a water cylinder with a
bone insert and an air hole, attenuation in 1/mm), but without files or processes in
between: the sinogram array goes straight to zarkun.reconstruct, the image is stored
with zarkun.write_tomogram (the file zarkun would write), read back with
zarkun.read_tomogram, and shown with matplotlib.

With --scan: a measured scan (an HDF5 file in the /exchange layout, or TIFF projections
with --flat and --dark) is read as sinograms with zarkun.read_scan, the rotation axis is
found with zarkun.find_center, and one detector row (the middle one unless --row) is
reconstructed at that axis and shown.

Needs the module zarkun (installed with zarkun, or PYTHONPATH=build/python), numpy and
matplotlib (on Debian: python3-numpy python3-matplotlib).
"""

import argparse
import os

import numpy as np

import zarkun
from reconstruct_numpy import BPS, DF, DR, EXPECTED, F0, N, T0, make_sinogram, region_means


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=".", help="directory for the files (default: .)")
    parser.add_argument("--engine", default="fixed", choices=["fixed", "double"])
    parser.add_argument("--kernel", default="chesler", choices=["chesler", "ramachandran", "shepp"])
    parser.add_argument("--scan", help="a measured scan: HDF5 file, TIFF folder or pattern")
    parser.add_argument("--row", type=int, help="detector row to show (default: the middle one)")
    parser.add_argument("--dr", type=float, default=1.0, help="detector pixel size (default 1)")
    parser.add_argument("--flat", help="flat fields (path, or a level) for --scan")
    parser.add_argument("--dark", help="dark fields (path, or a level, e.g. 0) for --scan")
    options = parser.parse_args(argv)
    os.makedirs(options.out, exist_ok=True)
    if options.scan:
        return from_scan(options)
    tomogram = os.path.join(options.out, "cylinder-module.tif")
    picture = os.path.join(options.out, "cylinder-module.png")

    sinogram = make_sinogram()  # M x N line integrals, axis at the detector centre
    image = zarkun.reconstruct(sinogram, dr=DR, t0=T0, engine=options.engine,
                               kernel=options.kernel)
    low, high = zarkun.write_tomogram(tomogram, image, BPS, (F0, DF), m=sinogram.shape[0],
                                      dr=DR, t0=T0, kernel=options.kernel)
    stored = zarkun.read_tomogram(tomogram)  # levels, description fields, values

    import matplotlib

    matplotlib.use("Agg")  # no display needed; drop this line in Jupyter
    import matplotlib.pyplot as plt

    half = N * DR / 2
    fig, ax = plt.subplots(figsize=(5, 4.2))
    shown = ax.imshow(image, cmap="gray", vmin=-0.005, vmax=0.055,
                      extent=(-half, half, -half, half))
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("y (mm)")
    ax.set_title(f"zarkun.reconstruct ({options.engine}, {options.kernel})")
    fig.colorbar(shown, ax=ax, label="attenuation (1/mm)")
    fig.savefig(picture, dpi=100, bbox_inches="tight")
    plt.close(fig)

    print(f"value range: {low:.6f} .. {high:.6f} 1/mm")
    means = region_means(image)
    for name, mean in means.items():
        print(f"{name:6s} {mean:.5f} 1/mm (object: {EXPECTED[name]:.5f})")
    print(f"largest difference stored - computed: {np.abs(stored.values - image).max():.2g} 1/mm")
    print(f"tomogram: {tomogram}\npicture: {picture}")
    return {"image": image, "stored": stored, "means": means, "picture": picture}


def from_scan(options):
    """A measured scan: sinograms, the axis, one reconstructed slice."""
    scan = zarkun.read_scan(options.scan, flat=options.flat, dark=options.dark)
    for note in scan.notes:  # what was read and assumed
        print(note)
    sinograms = scan.sinograms  # rows x M x N line integrals
    row = sinograms.shape[0] // 2 if options.row is None else options.row
    r0 = zarkun.find_center(sinograms)  # one axis from every row's evidence
    print(f"axis: r0/dr = {r0:.2f}, t0 = {scan.t0 + 0.0:.9g} degrees")  # + 0.0: no "-0"
    image = zarkun.reconstruct(sinograms[row], dr=options.dr, r0=r0, t0=scan.t0,
                               engine=options.engine, kernel=options.kernel)

    import matplotlib

    matplotlib.use("Agg")  # no display needed; drop this line in Jupyter
    import matplotlib.pyplot as plt

    picture = os.path.join(options.out, "scan-slice.png")
    low, high = np.percentile(image, [0.5, 99.5])
    fig, ax = plt.subplots(figsize=(5, 4.2))
    shown = ax.imshow(image, cmap="gray", vmin=low, vmax=high)
    ax.set_title(f"row {row}, r0/dr {r0:.2f}")
    fig.colorbar(shown, ax=ax, label="attenuation (1 / length unit)")
    fig.savefig(picture, dpi=100, bbox_inches="tight")
    plt.close(fig)
    print(f"picture: {picture}")
    return {"scan": scan, "r0": r0, "row": row, "image": image, "picture": picture}


if __name__ == "__main__":
    main()
