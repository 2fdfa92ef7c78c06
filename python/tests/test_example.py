"""The README's module example, examples/reconstruct_module.py, at work."""

import os
import sys

import numpy as np
import pytest

from conftest import SOURCE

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
