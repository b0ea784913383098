"""The drift test through the data set, held against direct NumPy and scipy computations."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats import gaussian_kde

from kavrin.data.dataset import LocalDataSet
from kavrin.testsuite.utils.distance_utils import _density_curves


@pytest.fixture
def ds():
    rng = np.random.RandomState(0)
    n = 400
    shift = np.r_[np.zeros(300), np.ones(100)]
    frame = pd.DataFrame({
        "a": rng.normal(size=n) + shift,
        "b": rng.exponential(size=n),
        "colour": np.where(rng.rand(n) < 0.3 + 0.4 * shift, "red", "blue"),
        "y": rng.normal(size=n),
    })
    data_set = LocalDataSet(name="drifting")
    data_set.load_dataframe(frame)
    data_set.set_train_idx(train_idx=np.arange(300))
    data_set.set_test_idx(test_idx=np.arange(300, 400))
    return data_set, frame


def numpy_psi(first, second, bins=10, method="uniform"):
    if method == "uniform":
        edges = np.linspace(min(first.min(), second.min()), max(first.max(), second.max()), bins + 1)
    else:
        edges = np.unique(np.quantile(first, np.linspace(0, 1, bins + 1)))
    n_bins = len(edges) - 1
    p = np.bincount(np.digitize(first, edges[1:-1]), minlength=n_bins) / first.size
    q = np.bincount(np.digitize(second, edges[1:-1]), minlength=n_bins) / second.size
    p, q = np.clip(p, 1e-4, None), np.clip(q, 1e-4, None)
    return np.sum((q - p) * np.log(q / p))


@pytest.mark.parametrize("psi_method, psi_bins", [("uniform", 10), ("quantile", 5)])
def test_psi_equals_numpy_on_the_same_bins(ds, psi_method, psi_bins):
    data_set, frame = ds
    result = data_set.data_drift_test(psi_method=psi_method, psi_bins=psi_bins)
    train, test = frame.iloc[:300], frame.iloc[300:]
    scores = result.value["Distance_Scores"]
    # Every column, the largest shift first.
    assert sorted(scores) == ["a", "b", "colour", "y"] and list(scores) == sorted(scores, key=lambda c: -scores[c])
    for column in ("a", "b", "y"):
        assert scores[column] == pytest.approx(numpy_psi(train[column].to_numpy(), test[column].to_numpy(),
                                                         psi_bins, psi_method))
    p = train["colour"].value_counts(normalize=True).sort_index().to_numpy()
    q = test["colour"].value_counts(normalize=True).sort_index().to_numpy()
    assert scores["colour"] == pytest.approx(np.sum((q - p) * np.log(q / p)))
    assert scores["a"] > scores["y"]


def test_ks_equals_scipy(ds):
    data_set, frame = ds
    result = data_set.data_drift_test(distance_metric="KS", name1="Base", name2="Worst")
    for column in ("a", "b", "y"):
        expected = stats.ks_2samp(frame[column].iloc[:300], frame[column].iloc[300:]).statistic
        assert result.value["Distance_Scores"][column] == pytest.approx(expected)
    wd = data_set.data_drift_test(distance_metric="WD1").value["Distance_Scores"]["b"]
    assert wd == pytest.approx(stats.wasserstein_distance(frame["b"].iloc[:300], frame["b"].iloc[300:]))


def test_result_layout_and_sample_pairs(ds):
    data_set, frame = ds
    result = data_set.data_drift_test()
    assert result.key == "data_drift" and result.data == "drifting"
    assert result.inputs == {"dataset1": "train", "dataset2": "test", "distance_metric": "PSI", "name1": None,
                             "name2": None, "psi_bins": 10, "psi_method": "uniform", "sample_idx1": None,
                             "sample_idx2": None}
    assert list(result.table.columns) == ["Distance_Scores"]
    assert list(result.table.index) == list(result.value["Distance_Scores"])
    assert sorted(result.table.index) == ["a", "b", "colour", "y"]
    assert result.table["Distance_Scores"].to_dict() == result.value["Distance_Scores"]
    assert set(result.options) == {"summary", "density"}
    assert result.options["density"]["a"]["legend"]["data"] == ["train", "test"]
    assert result.get_figure_names() == ["summary"] + [("density", name) for name in ("a", "b", "colour", "y")]
    # The same partition on both sides, each with its own rows and names.
    worst = data_set.data_drift_test(dataset1="main", dataset2="main", sample_idx1=np.arange(300, 400),
                                     sample_idx2=(0, 1, 2, 3, 4, 5), name1="Worst", name2="Base")
    assert worst.options["density"]["colour"]["legend"]["data"] == ["Worst", "Base"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"dataset1": "test"}, ValueError, "name1 and name2 should be different."),
    ({"name1": "test"}, ValueError, "name1 and name2 should be different."),
    ({"psi_bins": True}, TypeError, r"'psi_bins' has incorrect type \(expected int, got bool\)"),
    ({"psi_bins": 10.0}, TypeError, "'psi_bins' has incorrect type"),
    ({"name1": 5}, TypeError, r"'name1' has incorrect type \(expected str, got int\)"),
    ({"dataset1": None}, TypeError, "'dataset1' has incorrect type"),
    ({"sample_idx1": np.arange(3)}, ValueError, "Give both sample_idx1 and sample_idx2"),
    ({"distance_metric": "JS"}, ValueError, "Unknown distance metric 'JS'"),
    ({"psi_bins": 0}, ValueError, "psi_bins must be at least 1; got 0."),
    # A test's sample pair cut at a ratio of 0 or 1 leaves one side empty.
    ({"dataset1": "test", "sample_idx1": np.arange(0), "sample_idx2": np.arange(100), "name1": "Worst",
      "name2": "Remaining"}, ValueError,
     r"The sample 'Worst' holds no rows \(its sample_idx lists none\), so its drift cannot be measured: compare two "
     r"samples that hold rows."),
    ({"dataset1": "test", "sample_idx1": np.arange(100), "sample_idx2": np.arange(0), "name1": "Worst",
      "name2": "Remaining"}, ValueError, "The sample 'Remaining' holds no rows"),
])
def test_drift_refusals(ds, kwargs, error, message):
    with pytest.raises(error, match=message):
        ds[0].data_drift_test(**kwargs)


def test_names_differing_in_case_and_a_missing_target(ds):
    data_set, frame = ds
    assert data_set.data_drift_test(name1="Train", name2="train").value["Distance_Scores"]
    data_set.set_target(None)
    with pytest.raises(ValueError, match="set a target first"):
        data_set.data_drift_test()


def test_density_curves_follow_gaussian_kde():
    rng = np.random.RandomState(0)
    first, second = rng.normal(size=5000), rng.exponential(size=3000)
    grid, (density_1, density_2) = _density_curves([first, second])
    np.testing.assert_allclose(density_1, gaussian_kde(first)(grid), atol=0.01 * density_1.max())
    np.testing.assert_allclose(density_2, gaussian_kde(second)(grid), atol=0.01 * density_2.max())
    # A constant sample and an empty one still give curves on a grid.
    grid, (spike, empty) = _density_curves([np.full(4, 2.0), np.zeros(0)])
    assert grid.size == spike.size == empty.size and spike.max() > 0 and not empty.any()


def test_density_curves_of_values_near_the_float_limit_are_those_of_the_values_scaled_down():
    rng = np.random.RandomState(1)
    first, second = rng.normal(size=500) * 1e300, rng.exponential(size=300) * 1e300
    scale = 2.0 ** 600
    grid, curves = _density_curves([first, second])
    small_grid, small_curves = _density_curves([first / scale, second / scale])
    np.testing.assert_allclose(grid, small_grid * scale, rtol=1e-12)
    for curve, small_curve in zip(curves, small_curves):
        np.testing.assert_allclose(curve, small_curve / scale, rtol=1e-9)
    # Samples reaching the largest floats keep their grid among the floats.
    largest = np.finfo(np.float64).max
    grid, curves = _density_curves([np.array([-largest, 0.0, largest]), np.full(3, largest)])
    assert np.isfinite(grid).all() and all(np.isfinite(curve).all() and curve.max() > 0 for curve in curves)


@pytest.mark.parametrize("distance_metric, psi_method", [("PSI", "uniform"), ("PSI", "quantile"), ("KS", "uniform"),
                                                          ("WD1", "uniform")])
def test_values_near_the_float_limit_give_the_distances_of_their_halves(ds, distance_metric, psi_method):
    data_set, frame = ds
    frame.loc[[3, 310], "a"] = [1e308, -1e308]
    frame.loc[[7, 8], "b"] = [-1.7e308, 1.7e308]
    data_set.load_dataframe(frame)
    data_set.set_train_idx(train_idx=np.arange(300))
    data_set.set_test_idx(test_idx=np.arange(300, 400))
    result = data_set.data_drift_test(distance_metric=distance_metric, psi_method=psi_method)
    train, test = frame.iloc[:300], frame.iloc[300:]
    for column in ("a", "b"):
        first, second = train[column].to_numpy(), test[column].to_numpy()
        expected = {"PSI": lambda: numpy_psi(first / 2, second / 2, 10, psi_method),
                    "KS": lambda: stats.ks_2samp(first, second).statistic,
                    "WD1": lambda: 2 * stats.wasserstein_distance(first / 2, second / 2)}[distance_metric]()
        assert result.value["Distance_Scores"][column] == pytest.approx(expected)
        points = [point for series in result.options["density"][column]["series"] for point in series["data"]]
        assert np.isfinite(np.array(points, dtype=float)).all()


@pytest.mark.parametrize("psi_method, psi_bins", [("uniform", 10), ("quantile", 5)])
def test_an_infinite_value_counts_in_the_outer_bin(ds, psi_method, psi_bins):
    data_set, frame = ds
    frame.loc[[310, 320], "a"] = [np.inf, -np.inf]
    frame.loc[5, "b"] = np.inf
    data_set.load_dataframe(frame)
    data_set.set_train_idx(train_idx=np.arange(300))
    data_set.set_test_idx(test_idx=np.arange(300, 400))
    scores = data_set.data_drift_test(psi_method=psi_method, psi_bins=psi_bins).value["Distance_Scores"]
    train, test = frame.iloc[:300], frame.iloc[300:]
    for column in ("a", "b"):
        first, second = train[column].to_numpy(), test[column].to_numpy()
        # The bins of the finite values; np.digitize puts -inf first and +inf last.
        finite_first, finite_second = first[np.isfinite(first)], second[np.isfinite(second)]
        if psi_method == "uniform":
            edges = np.linspace(min(finite_first.min(), finite_second.min()),
                                max(finite_first.max(), finite_second.max()), psi_bins + 1)
        else:
            edges = np.unique(np.quantile(finite_first, np.linspace(0, 1, psi_bins + 1)))
        p = np.bincount(np.digitize(first, edges[1:-1]), minlength=len(edges) - 1) / first.size
        q = np.bincount(np.digitize(second, edges[1:-1]), minlength=len(edges) - 1) / second.size
        p, q = np.clip(p, 1e-4, None), np.clip(q, 1e-4, None)
        assert scores[column] == pytest.approx(np.sum((q - p) * np.log(q / p)))
    assert scores["a"] > 0.3


@pytest.mark.parametrize("written", ["day first", "ISO"])
def test_dates_drift_in_days_each_partition_read_as_the_whole_feature(written):
    """The test rows hold only dates that read both ways ("05/03/2020"): they read day first, as
    the train rows decide, so the Wasserstein distance is the one of the dates in days."""
    rng = np.random.RandomState(1)
    train = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.randint(0, 300, 300), unit="D")
    test = pd.to_datetime(["2020-%02d-%02d" % (month, day) for month, day in
                           zip(rng.randint(1, 13, 100), rng.randint(1, 13, 100))])
    days = train.append(test)
    texts = days.strftime("%d/%m/%Y" if written == "day first" else "%Y-%m-%d")
    frame = pd.DataFrame({"x": rng.normal(size=400), "when": texts, "y": rng.normal(size=400)})
    data_set = LocalDataSet(name="dated")
    data_set.load_dataframe(frame)
    data_set.set_train_idx(train_idx=np.arange(300))
    data_set.set_test_idx(test_idx=np.arange(300, 400))
    assert data_set.feature_types[1] == "date"
    score = data_set.data_drift_test(distance_metric="WD1").value["Distance_Scores"]["when"]
    in_days = (days - pd.Timestamp("1970-01-01")) / pd.Timedelta(1, "D")
    assert score == pytest.approx(stats.wasserstein_distance(in_days[:300], in_days[300:]), rel=1e-12)
