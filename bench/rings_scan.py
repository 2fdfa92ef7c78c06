#!/usr/bin/env python3
"""Ring, stripe and zinger removal on faulty phantom scans, against the same scans clean.

    /usr/bin/python3 bench/rings_scan.py [--build build] [--sizes 512 2048] [--markdown]

For each size N (M = N / 2 projections over a half turn, one detector row, dr = 4 / N so
that the line integrals stay below about 2), without and with photon noise, writes the
raw scan of the phantom clean and with each kind of fault alone and all together
(zarkun_phantom --scan, fault seed 1), converts every scan with zarkun_sino (the faulty
ones also with each removal that fits the fault: --rings vo, --rings fw, --zingers 5),
reconstructs one slice with zarkun (16 bits over the fixed window -1.5 .. 3.5, so that a
level stands for 7.6e-5; brighter or darker pixels are clamped, which understates the
error of a bad tomogram, never that of a good one) and prints, over the reconstruction
disc, the RMS of (tomogram - clean tomogram) without removal and with it, their ratio,
and the ring measure of bench/rings.py (when that script is there) of the same
differences, so that the object's own circular structure does not count.

The clean rows ("none" as the fault) show what a removal does to a scan without faults:
there the RMS is that of the tomogram with the removal against the tomogram without it,
as a share of the RMS of the clean noisy tomogram against the noise-free one, and the
ring measure of (tomogram with the removal - tomogram without it).
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

F0, DF = -1.5, 5.0 / 65536

# Fault options of zarkun_phantom, and the removals tried on each, with the least
# improvement aimed at (RMS without removal over RMS with it).
FAULTS = [
    ("gain errors 1%", ["--gain-errors", "0.01"], 5),
    ("drift 2%, middle third", ["--gain-drift", "0.02"], 3),
    ("4 dead columns", ["--dead-columns", "4"], 5),
    ("4 hot columns", ["--hot-columns", "4"], 5),
    ("4 saturated columns", ["--saturated-columns", "4"], 5),
    ("zingers 2e-4", ["--zingers", "2e-4"], 5),
    ("all together", ["--gain-errors", "0.01", "--gain-drift", "0.02", "--dead-columns", "4",
                      "--hot-columns", "4", "--saturated-columns", "4", "--zingers", "2e-4"], 3),
]
STRIPES = [["--rings", "vo"], ["--rings", "fw"]]
ZINGERS = [["--zingers", "5"]]
ALL = [["--rings", "vo", "--zingers", "5"], ["--rings", "fw", "--zingers", "5"]]


def removals(name):
    if name.startswith("zingers"):
        return ZINGERS
    if name == "all together":
        return ALL
    return STRIPES


def ring_measure_function(root):
    """The ring measure of bench/rings.py, or None."""
    path = os.path.join(root, "bench", "rings.py")
    if not os.path.exists(path):
        return None
    found = importlib.util.spec_from_file_location("rings_bench", path)
    module = importlib.util.module_from_spec(found)
    try:
        found.loader.exec_module(module)
    except Exception:  # noqa: BLE001 - a script that does not load gives no measure
        return None
    for name in ("ring_measure", "ring_strength", "rings_measure"):
        if hasattr(module, name):
            return getattr(module, name)
    return None


class Bench:
    def __init__(self, build, work):
        self.bin = os.path.join(build, "bin")
        self.work = work

    def run(self, program, args):
        done = subprocess.run([os.path.join(self.bin, program)] + [str(a) for a in args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout + done.stderr

    def scan(self, name, N, M, noise, faults):
        path = os.path.join(self.work, name + ".h5")
        args = [N, M, "--scan", path, "--rows", 1, "--dr", 4.0 / N]
        if noise:
            args += ["--noise", "--seed", 1]
        status, text = self.run("zarkun_phantom", args + faults)
        if status != 0:
            sys.exit("zarkun_phantom failed: " + text.strip())
        return path

    def tomogram(self, scan, N, options):
        """The slice of the scan converted with the options; None when zarkun_sino
        refuses them (a removal not there yet)."""
        out = tempfile.mkdtemp(dir=self.work)
        status, text = self.run("zarkun_sino", [scan, out] + options)
        if status != 0:
            return None, text.strip().splitlines()[-1] if text.strip() else "failed"
        sino = os.path.join(out, "sino_0000.dat")
        slice_path = os.path.join(out, "slice.tif")
        status, text = self.run("zarkun", [sino, 4.0 / N, -(N - 1) / 2, 0, F0, DF, 16, slice_path])
        if status != 0:
            sys.exit("zarkun failed: " + text.strip())
        levels = np.array(Image.open(slice_path), dtype=np.float64)
        return F0 + levels * DF, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048])
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    measure = ring_measure_function(root)
    ring = (lambda image: "%.3g" % measure(image)) if measure else (lambda image: "-")

    print("kernel %s; M = N / 2, one row, dr = 4 / N; RMS over the disc against the clean "
          "tomogram" % os.uname().release)
    print("| N | noise | fault | removal | RMS without | RMS with | ratio | aim | rings "
          "without, with |")
    print("|---|---|---|---|---|---|---|---|---|")
    worst = None
    with tempfile.TemporaryDirectory(prefix="zarkun-rings-") as work:
        bench = Bench(args.build, work)
        for N in args.sizes:
            M = N // 2
            y, x = np.mgrid[0:N, 0:N] - (N - 1) / 2
            disc = x ** 2 + y ** 2 <= ((N - 1) / 2) ** 2

            def rms(a, b):
                return float(np.sqrt(np.mean((a - b)[disc] ** 2)))

            exact, _ = bench.tomogram(bench.scan("exact", N, M, False, []), N, [])
            for noise in (False, True):
                clean_scan = bench.scan("clean", N, M, noise, [])
                clean, _ = bench.tomogram(clean_scan, N, [])
                label = "yes" if noise else "no"
                # Removal on the clean scan: what it changes, against the error that is
                # there anyway (the noise; without noise, the counts' rounding).
                base = rms(clean, exact)
                for options in STRIPES + ZINGERS:
                    removed, why = bench.tomogram(clean_scan, N, options)
                    if removed is None:
                        print("| %d | %s | none | %s | - | - | - | | not run: %s |"
                              % (N, label, " ".join(options), why))
                        continue
                    change = rms(removed, exact)
                    growth = change / base - 1 if base > 0 else 0.0
                    # Without noise the clean tomogram is the noise-free one: no aim.
                    mark = " **missed**" if noise and growth > 0.05 else ""
                    print("| %d | %s | none | %s | %.3g (vs exact) | %.3g (vs exact) | %+.1f %%%s | "
                          "%s | -, %s |"
                          % (N, label, " ".join(options), base, change, 100 * growth, mark,
                             "<= +5 %" if noise else "-", ring(removed - clean)))
                for name, faults, aim in FAULTS:
                    faulty_scan = bench.scan("faulty", N, M, noise, faults + ["--fault-seed", 1])
                    faulty, _ = bench.tomogram(faulty_scan, N, [])
                    before = rms(faulty, clean)
                    for options in removals(name):
                        removed, why = bench.tomogram(faulty_scan, N, options)
                        if removed is None:
                            print("| %d | %s | %s | %s | %.3g | - | - | %dx | not run: %s |"
                                  % (N, label, name, " ".join(options), before, aim, why))
                            continue
                        after = rms(removed, clean)
                        ratio = before / after if after > 0 else float("inf")
                        mark = "" if ratio >= aim else " **missed**"
                        print("| %d | %s | %s | %s | %.3g | %.3g | %.1fx%s | %dx | %s, %s |"
                              % (N, label, name, " ".join(options), before, after, ratio, mark,
                                 aim, ring(faulty - clean), ring(removed - clean)))
                        if worst is None or ratio / aim < worst[0]:
                            worst = (ratio / aim, "N = %d, noise %s, %s, %s: %.1fx (aim %dx)"
                                     % (N, label, name, " ".join(options), ratio, aim))
                    sys.stdout.flush()
    if worst:
        print("worst case against its aim: " + worst[1])


if __name__ == "__main__":
    main()
