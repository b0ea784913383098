import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from kavrin import _native
from kavrin.testsuite.utils.distance_utils import _calculate_distance_metric, ecdf, get_data_distance
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL


def test_ecdf_is_the_share_at_or_below_each_distinct_value():
    x, y = ecdf(np.array([3.0, 1.0, np.nan, 1.0, 2.0]))
    assert x.tolist() == [1.0, 2.0, 3.0] and y.tolist() == [0.5, 0.75, 1.0]
    x, y = ecdf([])
    assert x.size == y.size == 0


def test_distances_against_scipy_and_on_empty_samples():
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=300), rng.normal(0.5, size=200)
    expected = stats.ks_2samp(a, b)
    assert _calculate_distance_metric(a, b) == (pytest.approx(expected.statistic), pytest.approx(expected.pvalue))
    assert _calculate_distance_metric(a, b, "WD1")[0] == pytest.approx(stats.wasserstein_distance(a, b))
    psi, p_value = _calculate_distance_metric(a, b, "PSI", psi_method="quantile", psi_bins=5)
    assert psi > 0 and math.isnan(p_value)
    assert _calculate_distance_metric(a, a, "PSI")[0] == 0.0
    assert all(math.isnan(value) for value in _calculate_distance_metric(np.array([]), b))
    with pytest.raises(ValueError, match="Unknown distance metric 'L2'"):
        _calculate_distance_metric(a, b, "L2")


@pytest.mark.parametrize("metric", ["PSI", "KS", "WD1"])
def test_data_distance_scores_and_charts_per_column(metric):
    rng = np.random.default_rng(1)
    n_x, n_y = 300, 200
    X = np.empty((n_x, 3), dtype=object)
    Y = np.empty((n_y, 3), dtype=object)
    X[:, 0], Y[:, 0] = rng.normal(size=n_x), rng.normal(1.0, size=n_y)
    X[:, 1], Y[:, 1] = rng.choice(["a", "b"], n_x), rng.choice(["a", "b", "c"], n_y)
    X[:, 2] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 50, n_x), unit="D")
    Y[:, 2] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 50, n_y), unit="D")
    scores, options = get_data_distance(X=X, Y=Y, x_name="Worst", y_name="Base", feature_names=["n", "c", "d"],
                                        feature_types=[NUMERICAL, CATEGORICAL, DATE], distance_metric=metric,
                                        psi_method="uniform", psi_bins=10)
    assert sorted(scores) == ["c", "d", "n"] and all(np.isfinite(list(scores.values())))
    assert list(scores.values()) == sorted(scores.values(), reverse=True)
    assert set(options) == {"summary", "density"} and list(options["density"]) == ["n", "c", "d"]
    assert all(chart["legend"]["data"] == ["Worst", "Base"] for chart in options["density"].values())
    if metric == "WD1":
        days = [np.array([value.value for value in sample]) / 86400e9 for sample in (X[:, 2], Y[:, 2])]
        assert scores["d"] == pytest.approx(stats.wasserstein_distance(*days))
    if metric == "KS":
        assert scores["n"] == pytest.approx(stats.ks_2samp(X[:, 0].astype(float), Y[:, 0].astype(float)).statistic)


_EDGE_SAMPLES = [
    np.array([-np.inf, -1.0, 0.0, 0.5, 1.0, 1.0, 2.0, 3.0, np.inf]),  # values on, between and beyond the edges
    np.random.default_rng(2).normal(size=1000),
    np.zeros(0),
]


_LARGEST = np.finfo(np.float64).max


@pytest.mark.parametrize("values", _EDGE_SAMPLES + [np.array([-_LARGEST, -1e308, 0.0, 1e308, _LARGEST])])
@pytest.mark.parametrize("inner", [
    np.array([0.0, 1.0, 1.0, 2.5]), np.array([0.3]), np.zeros(0),
    np.linspace(-1.0, 2.0, 7),  # evenly spaced: a value's bin is guessed, then settled by the edges
    np.linspace(-1.0, 2.0, 7) + np.array([0, 0, 0, 1e-12, 0, 0, 0]),
    2 * np.linspace(-0.75e308, 0.75e308, 7),  # evenly spaced, but further apart than the largest float
])
def test_counts_by_edges_match_numpy_digitize(values, inner):
    values = np.concatenate([values, inner, np.nextafter(inner, -np.inf), np.nextafter(inner, np.inf), [np.nan]])
    counts = _native.counts_by_edges(values, inner)
    np.testing.assert_array_equal(counts, np.bincount(np.digitize(values, inner), minlength=inner.size + 1))


@pytest.mark.parametrize("values", _EDGE_SAMPLES[1:] + [np.linspace(-3.0, 3.0, 7)])
@pytest.mark.parametrize("every", [1, 3])
def test_counts_by_width_match_numpy(values, every):
    low, step, n_bins = -4.0, 0.25, 24  # the top bin takes everything from 1.75 on
    counts = _native.counts_by_width(values, every, low, step, n_bins)
    codes = np.minimum(((values[::every] - low) / step).astype(np.intp), n_bins - 1)
    np.testing.assert_array_equal(counts, np.bincount(codes, minlength=n_bins))


def test_binning_refuses_bad_edges_and_widths():
    with pytest.raises(ValueError, match="increasing"):
        _native.counts_by_edges(np.ones(3), np.array([1.0, 0.0]))
    with pytest.raises(ValueError, match="increasing"):
        _native.counts_by_edges(np.ones(3), np.array([0.0, np.nan]))
    with pytest.raises(ValueError, match="step"):
        _native.counts_by_width(np.ones(3), 1, 0.0, 0.0, 4)


def test_infinite_values_leave_the_density_chart_and_the_distances_as_before():
    rng = np.random.default_rng(3)
    X = np.column_stack([np.r_[rng.normal(size=199), np.inf]])
    Y = np.column_stack([rng.normal(size=100)])
    scores, options = get_data_distance(X=X, Y=Y, x_name="a", y_name="b", feature_names=["n"],
                                        feature_types=[NUMERICAL], distance_metric="KS")
    assert scores["n"] == pytest.approx(stats.ks_2samp(X[:, 0], Y[:, 0]).statistic)
    curve = np.array(options["density"]["n"]["series"][0]["data"], dtype=float)
    assert np.isfinite(curve).all() and curve[:, 1].max() > 0


def test_scores_come_largest_first_with_missing_ones_last():
    rng = np.random.default_rng(4)
    base = rng.normal(size=(400, 1))
    # Shifts of 0.1, 2 and 0.5 in column order, a tie of two unshifted copies, and a column
    # that one sample leaves empty.
    X = np.column_stack([base + shift for shift in (0.1, 2.0, 0.5, 0.0, 0.0)] + [np.full((400, 1), np.nan)])
    Y = np.column_stack([base] * 5 + [rng.normal(size=(400, 1))])
    names = ["small", "large", "middle", "same1", "same2", "empty"]
    scores, options = get_data_distance(X=X, Y=Y, x_name="Worst", y_name="Base", feature_names=names,
                                        feature_types=[NUMERICAL] * 6, distance_metric="WD1")
    assert list(scores) == ["large", "middle", "small", "same1", "same2", "empty"]
    assert np.isnan(scores["empty"]) and list(options["density"]) == names
    # The summary keeps the largest on top (its last bar).
    assert options["summary"]["yAxis"][0]["data"][-1] == "large"
