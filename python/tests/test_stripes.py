"""zarkun.remove_stripes on the phantom's sinogram with stripes added."""

import numpy as np
import pytest

import zarkun
from conftest import read_sinogram, run_program

N, M = 128, 180


@pytest.fixture(scope="module")
def sinogram(tmp_path_factory):
    path = tmp_path_factory.mktemp("stripes") / "s.dat"
    status, _, err = run_program("zarkun_phantom", [N, M, path, "--photons", 100000])
    assert status == 0, err
    return read_sinogram(path)


def test_stripes_removed_and_the_rest_untouched(sinogram):
    striped = sinogram.copy()
    columns = [30, 70, 95]
    heights = np.array([0.01, -0.008, 0.012]) * sinogram.max()
    striped[:, columns] += heights
    mended = zarkun.remove_stripes(striped)
    assert mended.shape == striped.shape and mended.dtype == np.float64
    changed = np.flatnonzero((mended != striped).any(axis=0))
    assert set(columns) <= set(changed)
    # The columns not found are returned bit for bit; the input is not touched.
    assert np.array_equal(mended[:, [k for k in range(N) if k not in changed]],
                          striped[:, [k for k in range(N) if k not in changed]])
    for k, h in zip(columns, heights):
        assert abs(np.mean(mended[:, k] - sinogram[:, k])) < 0.3 * abs(h)
    assert np.array_equal(zarkun.remove_stripes(striped, "none"), striped)
    assert not np.array_equal(zarkun.remove_stripes(striped, "fw", level=3, sigma=1.5), striped)


@pytest.mark.parametrize("method, params, message", [
    ("xx", {}, "unknown method xx"),
    ("vo", {"foo": 1}, "unknown parameter 'foo'"),
    ("vo", {"size": 4}, "size is an odd number"),
    ("fw", {"level": 9}, "too small for --rings fw level=9"),
])
def test_bad_parameters_refused(sinogram, method, params, message):
    with pytest.raises(ValueError, match=message):
        zarkun.remove_stripes(sinogram, method, **params)


def test_bad_arrays_refused():
    with pytest.raises(ValueError, match="M x N array"):
        zarkun.remove_stripes(np.zeros(5))
    with pytest.raises(ValueError, match="too small"):
        zarkun.remove_stripes(np.zeros((4, 8)))
    with pytest.raises(TypeError):
        zarkun.remove_stripes(np.zeros((180, 128)), snr="3")
