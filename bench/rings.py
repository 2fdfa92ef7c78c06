#!/usr/bin/env python3
"""Stripe removal: RMS errors and a ring measure per method and kind of stripe.

    /usr/bin/python3 bench/rings.py [--build build/release] [N M] [--photons I0]
    /usr/bin/python3 bench/rings.py --measure TOMOGRAM.tif [--build ...] [--centre X Y]

Makes the phantom's sinogram with zarkun_phantom (exact line integrals, and with Poisson
noise of I0 photons per sample), adds six stripes of each kind with numpy (full: every
projection; partial: a quarter to a half of them; dead: a constant column; large:
max(4, N / 128) adjacent columns), removes them with zarkun.remove_stripes (vo, fw,
none) and reconstructs with the module's double engine. For each case it prints the
RMS over the disc of the difference from the tomogram of the same sinogram without
stripes, the ratio of that RMS without removal to the RMS with it (at least 5 wanted, 3
for partial stripes), and the ring measure of the difference image. Without stripes
(fault "clean") the error is taken against the noise-free tomogram and the ratio is
that error over the error without removal (at most 1.05 wanted).

Ring measure: the mean of the image over rings one pixel wide about the axis gives a
radial profile P(r); its fine structure, P less its running median over 9 pixels, is
what rings leave (a ring artefact is a step or spike one or two pixels wide in P, which
the object's own profile rarely has over a whole circle). The measure is the RMS of that
fine structure over the disc, in the image's units; on a tomogram alone (--measure) it
also counts the object's own circular structure, so compare it between runs of the same
sample.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def ring_measure(image, centre=None):
    N = image.shape[0]
    cy, cx = centre if centre else ((N - 1) / 2, (N - 1) / 2)
    y, x = np.mgrid[0:N, 0:image.shape[1]]
    r = np.rint(np.hypot(y - cy, x - cx)).astype(int)
    R = int(min(cy, cx, N - 1 - cy, image.shape[1] - 1 - cx))
    inside = r <= R
    sums = np.bincount(r[inside], weights=image[inside], minlength=R + 1)
    counts = np.bincount(r[inside], minlength=R + 1)
    profile = sums / np.maximum(counts, 1)
    padded = np.pad(profile, 4, mode="edge")
    smooth = np.median(np.lib.stride_tricks.sliding_window_view(padded, 9), axis=1)
    fine = (profile - smooth)[3:]  # the centre's few pixels hold too few samples
    return float(np.sqrt(np.mean(fine**2)))


def add_stripes(s, fault, rng):
    M, N = s.shape
    top = s.max()
    out = s.copy()
    for c in range(6):
        k = int(N * (0.1 + 0.8 * (c + 0.5 * rng.random()) / 6))
        height = top * (0.004 + 0.012 * rng.random()) * (-1 if c % 2 else 1)
        width = max(4, N // 128) if fault == "large" else 1
        j0, j1 = 0, M
        if fault == "partial":
            j0 = int(M * 0.5 * rng.random())
            j1 = j0 + int(M * (0.25 + 0.25 * rng.random()))
        for w in range(width):
            if fault == "dead":
                out[j0:j1, k + w] = s[0, k + w] * 0.5 + height
            else:
                out[j0:j1, k + w] += height
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--measure", help="print the ring measure of this tomogram (TIFF)")
    parser.add_argument("--centre", type=float, nargs=2, help="axis as row and column")
    parser.add_argument("--photons", type=float, default=1e5)
    parser.add_argument("N", type=int, nargs="?", default=512)
    parser.add_argument("M", type=int, nargs="?", default=400)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import zarkun

    if args.measure:
        t = zarkun.read_tomogram(args.measure)
        print("%s: ring measure %.4g" % (args.measure, ring_measure(t.values, args.centre)))
        return

    N, M = args.N, args.M
    phantom = os.path.join(args.build, "bin", "zarkun_phantom")
    y, x = np.mgrid[0:N, 0:N] - (N - 1) / 2
    disc = x**2 + y**2 <= ((N - 1) / 2) ** 2

    def rms(a, b):
        return float(np.sqrt(np.mean((a - b)[disc] ** 2)))

    def tomogram(s):
        return zarkun.reconstruct(s, engine="double", threads=2)

    with tempfile.TemporaryDirectory() as work:
        def sinogram(extra):
            path = os.path.join(work, "sino")
            subprocess.run([phantom, str(N), str(M), path] + extra, check=True,
                           stdout=subprocess.DEVNULL)
            with open(path, "rb") as f:
                f.readline()
                return np.fromfile(f, "<f8").reshape(M, N)

        exact = sinogram([])
        noisy = sinogram(["--photons", str(args.photons)])
    truth_exact = tomogram(exact)
    print("N = %d, M = %d, photons %g; RMS over the disc; ratio = RMS without removal / "
          "RMS with it; ring = ring measure of the difference" % (N, M, args.photons))
    print("%-8s %-6s %-5s %10s %10s %8s %10s %8s" %
          ("fault", "noise", "method", "rms none", "rms", "ratio", "ring", "ms"))
    for noise, s in (("no", exact), ("yes", noisy)):
        truth = tomogram(s)
        for fault in ("full", "partial", "dead", "large", "clean"):
            striped = s if fault == "clean" else add_stripes(s, fault, np.random.default_rng(7))
            reference = truth_exact if fault == "clean" else truth
            plain = rms(tomogram(striped), reference)
            for method in ("vo", "fw"):
                start = time.perf_counter()
                try:
                    mended = zarkun.remove_stripes(striped, method)
                except ValueError as e:
                    print("%-8s %-6s %-5s %s" % (fault, noise, method, e))
                    continue
                ms = 1000 * (time.perf_counter() - start)
                image = tomogram(mended)
                err = rms(image, reference)
                ratio = (err / plain if plain > 0 else float("nan")) if fault == "clean" else plain / max(err, 1e-300)
                print("%-8s %-6s %-5s %10.4g %10.4g %8.3g %10.3g %8.1f" %
                      (fault, noise, method, plain, err, ratio,
                       ring_measure(image - reference), ms))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
