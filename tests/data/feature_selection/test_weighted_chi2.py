"""The Lindsay-Pilla-Basak distribution function against momentchi2's own lpb4."""

import math
import warnings

import momentchi2
import numpy as np
import pytest

from kavrin.data.feature_selection.weighted_chi2 import lpb4


def reference_lpb4(monkeypatch, coeff, x):
    # momentchi2 0.1.8 needs numpy.math, which NumPy 2 removed: restored for this call only.
    with monkeypatch.context() as patch:
        patch.setattr(np, "math", math, raising=False)
        return momentchi2.lpb4(coeff, x)


@pytest.mark.parametrize("coeff, x", [
    ([1.5, 1.5, 0.5, 0.5], 10.203),
    ([1.5, 1.5, 0.5, 0.5], 0.627),
    (np.array([1.5, 1.5, 0.5, 0.5]), np.array([0.627, 10.203])),
    ([1.5, 1.5, 0.5, 0.5], [0.627, 10.203]),
    (np.array([0.9, 0.41, 0.22, 0.13, 0.08, 0.05, 0.02, 0.011]), 3.7),
    (np.array([3.1, 0.6, 0.6, 0.2, 0.05]), 25.0),
    (np.linspace(1.0, 0.01, 25), 2.0),
])
def test_matches_momentchi2(monkeypatch, coeff, x):
    ours = lpb4(coeff, x)
    reference = reference_lpb4(monkeypatch, coeff, x)
    assert type(ours) is type(reference)
    np.testing.assert_allclose(ours, reference, rtol=1e-12)
    assert not hasattr(np, "math")


def test_fewer_weights_than_moments_use_hbe_with_momentchi2s_warning(monkeypatch):
    with pytest.warns(UserWarning, match="Pathological case, less than 4"):
        ours = lpb4([0.5, 0.3, 0.2], 2.708)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert ours == reference_lpb4(monkeypatch, [0.5, 0.3, 0.2], 2.708) == momentchi2.hbe([0.5, 0.3, 0.2], 2.708)


@pytest.mark.parametrize("coeff, x, message", [
    ([1.0, -1.0, 1.0, 1.0], 1.0, "coefficients need to be strictly > 0"),
    ([1.0, 1.0, 1.0, 1.0], 0.0, "x value needs to be strictly > 0"),
])
def test_non_positive_weights_or_quantiles_are_refused(coeff, x, message):
    with pytest.raises(Exception, match=message):
        lpb4(coeff, x)
