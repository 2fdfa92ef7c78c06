"""The README's module example, examples/reconstruct_module.py, at work."""

import os
import sys

import numpy as np
import pytest

from conftest import SOURCE, run_program

sys.path.insert(0, os.path.join(SOURCE, "examples"))
import reconstruct_module  # noqa: E402  (after its directory is on the path)


@pytest.mark.parametrize("engine", ["fixed", "double"])
def test_example_reconstructs_the_object(tmp_path, capsys, engine):
    result = reconstruct_module.main(["--out", str(tmp_path), "--engine", engine])
    for name, mean in result["means"].items():
        assert mean == pytest.approx(reconstruct_module.EXPECTED[name], abs=0.001), name
    # The stored levels stand for the image to within half a level of the window.
    assert np.abs(result["stored"].values - result["image"]).max() <= reconstruct_module.DF / 2 + 1e-12
    assert result["stored"].dr == reconstruct_module.DR and result["stored"].m == 240
    assert os.path.getsize(result["picture"]) > 10000
    assert "picture:" in capsys.readouterr().out


def test_example_reconstructs_a_scan_at_its_axis(tmp_path, capsys):
    scan = tmp_path / "scan.h5"
    status, _, err = run_program("zarkun_phantom", [64, 48, "--scan", scan, "--rows", 3,
                                                    "--dr", 0.02, "--offset", -29.5])
    assert status == 0, err
    result = reconstruct_module.main(["--out", str(tmp_path), "--scan", str(scan), "--dr", "0.02"])
    assert result["r0"] == pytest.approx(-29.5, abs=0.5) and result["row"] == 1
    # Row 1 holds the head phantom at intensities / (1 + 1/4): the brain, most of the
    # head, at 0.2 x 0.8.
    image = result["image"]
    assert np.median(image[image > 0.1]) == pytest.approx(0.2 * 0.8, rel=0.1)
    assert os.path.getsize(result["picture"]) > 5000
    assert "axis: r0/dr = " in capsys.readouterr().out
