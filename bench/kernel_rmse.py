#!/usr/bin/env python3
"""RMSE of each convolution kernel and engine against the analytic phantom.

    /usr/bin/python3 bench/kernel_rmse.py [--build build/release] [N M]

Makes the modified Shepp-Logan phantom's sinogram with zarkun_phantom (exact line
integrals), clean and with 10^4 and 10^3 photons per sample (seeds 1 to 5), reconstructs it with
the module zarkun for each kernel and engine, and prints the root-mean-square error
against the phantom sampled at the pixel centres, over the reconstruction disc.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("N", type=int, nargs="?", default=512)
    parser.add_argument("M", type=int, nargs="?", default=720)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import zarkun

    N, M = args.N, args.M
    phantom = os.path.join(args.build, "bin", "zarkun_phantom")
    y, x = np.mgrid[0:N, 0:N] - (N - 1) / 2
    disc = x**2 + y**2 <= ((N - 1) / 2) ** 2
    kernels = ["chesler", "ramachandran", "shepp"]
    with tempfile.TemporaryDirectory() as work:
        def sinogram(extra):
            path = os.path.join(work, "sino")
            subprocess.run([phantom, str(N), str(M), path, "--image", os.path.join(work, "image")]
                           + extra, check=True)
            with open(path, "rb") as f:
                f.readline()
                return np.frombuffer(f.read(), "<f8").reshape(M, N)

        data = {"clean": [sinogram([])]}
        for photons in ("1e4", "1e3"):
            data[photons + " photons"] = [sinogram(["--photons", photons, "--seed", str(s)])
                                          for s in range(1, 6)]
        truth = np.fromfile(os.path.join(work, "image"), "<f8").reshape(N, N)

    print("N = %d, M = %d; RMSE over the reconstruction disc (phantom values 0 .. 1)" % (N, M))
    print("| data | engine | " + " | ".join(kernels) + " |")
    print("|---|---|" + "---|" * len(kernels))
    for name, sinograms in data.items():
        for engine in ("fixed", "double"):
            cells = []
            for kernel in kernels:
                errors = [np.sqrt(np.mean((zarkun.reconstruct(s, engine=engine, kernel=kernel)
                                           - truth)[disc] ** 2)) for s in sinograms]
                cells.append("%.4f" % np.mean(errors))
            print("| %s | %s | %s |" % (name, engine, " | ".join(cells)))


if __name__ == "__main__":
    main()
