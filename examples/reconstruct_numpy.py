#!/usr/bin/env python3
"""Reconstruct a slice from a numpy sinogram with zarkun and read the tomogram back.

    python3 reconstruct_numpy.py [--zarkun PATH] [--out DIR]

Computes the sinogram of a small test object (a water cylinder with a bone insert and
an air hole, attenuation in 1/mm), writes it in zarkun's sinogram format, runs zarkun
with a CT-value window, reads the 16-bit TIFF back with Pillow, turns the levels into
attenuation values (f0 + level * df) and saves a picture as a PNG file.

Needs numpy, Pillow and matplotlib (on Debian: python3-numpy python3-pil
python3-matplotlib). Pillow reads the 8- and 16-bit tomograms that zarkun writes.
"""

import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

# Geometry: N detector samples of DR mm, M projections over a half turn, the rotation
# axis at the detector centre.
N, M, DR = 256, 240, 0.1
R0_DR = -(N - 1) / 2  # detector offset in detector intervals
T0 = 0.0  # degrees

# The object: discs (centre x, centre y, radius, in mm; attenuation in 1/mm), each
# adding to what lies under it.
DISCS = [
    ("water", 0.0, 0.0, 10.0, 0.020),
    ("bone", 4.0, 2.0, 3.0, 0.030),  # 0.020 + 0.030 = 0.050 inside
    ("air", -4.0, -3.0, 2.0, -0.020),  # 0.020 - 0.020 = 0 inside
]
EXPECTED = {"water": 0.020, "bone": 0.050, "air": 0.0}

# Window: level 0 is F0, each level adds DF; 16 bits reach F0 + 65535 DF = 0.0555.
F0, DF, BPS = -0.01, 1e-6, 16


def make_sinogram():
    """M x N line integrals of the discs: attenuation (1/mm) times chord length (mm)."""
    t = np.radians(T0 + np.arange(M) * 180.0 / M)[:, None]
    s = (np.arange(N) + R0_DR) * DR  # detector positions, in mm from the axis
    sino = np.zeros((M, N))
    for _, cx, cy, radius, mu in DISCS:
        d = s[None, :] - (cx * np.cos(t) + cy * np.sin(t))
        sino += 2 * mu * np.sqrt(np.clip(radius**2 - d**2, 0, None))
    return sino


def write_sinogram(path, sino):
    """The sinogram file: a header line "N M", then M x N little-endian doubles."""
    with open(path, "wb") as f:
        f.write(b"%d %d\n" % (sino.shape[1], sino.shape[0]))
        f.write(np.ascontiguousarray(sino, dtype="<f8").tobytes())


def reconstruct(zarkun, sinogram, tomogram):
    """Runs zarkun with the window; returns the minimum and maximum it prints."""
    args = [zarkun, sinogram, repr(DR), repr(R0_DR), repr(T0), repr(F0), repr(DF), str(BPS),
            tomogram]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("zarkun: " + run.stderr.strip())
    low, high = (float(v) for v in run.stdout.split())
    return low, high


def read_tomogram(path, f0, df):
    """The tomogram's levels as values: f0 + level * df (row 0 at the top)."""
    from PIL import Image

    with Image.open(path) as image:
        levels = np.array(image)
    return f0 + levels.astype(np.float64) * df


def pixel_coordinates():
    """x and y of each pixel centre in mm (x to the right, y up, origin on the axis)."""
    h = np.arange(N)
    x = (h - (N - 1) / 2) * DR
    return np.meshgrid(x, -x)


def region_means(values):
    """Mean value over each material, 1 mm clear of every edge."""
    x, y = pixel_coordinates()
    # Signed distance to each disc's edge, negative inside.
    edge = {name: np.hypot(x - cx, y - cy) - radius for name, cx, cy, radius, _ in DISCS}
    regions = {
        "water": (edge["water"] < -1) & (edge["bone"] > 1) & (edge["air"] > 1),
        "bone": edge["bone"] < -1,
        "air": edge["air"] < -1,
    }
    return {name: float(values[inside].mean()) for name, inside in regions.items()}


def save_picture(values, path):
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    half = N * DR / 2
    fig, ax = plt.subplots(figsize=(5, 4.2))
    shown = ax.imshow(values, cmap="gray", vmin=-0.005, vmax=0.055,
                      extent=(-half, half, -half, half))
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("y (mm)")
    ax.set_title("zarkun: water, bone and air")
    fig.colorbar(shown, ax=ax, label="attenuation (1/mm)")
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zarkun", default=shutil.which("zarkun") or "zarkun",
                        help="the zarkun program (default: zarkun on PATH)")
    parser.add_argument("--out", default=".", help="directory for the files (default: .)")
    options = parser.parse_args(argv)

    os.makedirs(options.out, exist_ok=True)
    sinogram = os.path.join(options.out, "cylinder.dat")
    tomogram = os.path.join(options.out, "cylinder.tif")
    picture = os.path.join(options.out, "cylinder.png")

    write_sinogram(sinogram, make_sinogram())
    low, high = reconstruct(options.zarkun, sinogram, tomogram)
    values = read_tomogram(tomogram, F0, DF)
    save_picture(values, picture)

    print(f"zarkun value range: {low:.6f} .. {high:.6f} 1/mm")
    means = region_means(values)
    for name, mean in means.items():
        print(f"{name:6s} {mean:.5f} 1/mm (object: {EXPECTED[name]:.5f})")
    print(f"picture: {picture}")
    return {"tomogram": tomogram, "picture": picture, "range": (low, high),
            "values": values, "means": means}


if __name__ == "__main__":
    main()
