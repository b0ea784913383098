import time

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.compare.robustness import CompareRobustness
from kavrin.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from kavrin.testsuite.diagnose.robustness import RobustnessTest, _FeatureProfile
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from tests.testsuite.diagnose.conftest import (
    classification_frame,
    LinearRegressorStandIn,
    make_dataset,
    regression_frame,
    true_classification_model,
    true_regression_model,
)


@pytest.fixture(scope="module")
def regression():
    return make_dataset(regression_frame(400)), true_regression_model()


@pytest.fixture(scope="module")
def mixed():
    """Two numerical features, one with ties and a missing value, and a categorical code column."""
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=2000), "b": rng.integers(0, 5, 2000).astype(float),
                          "c": rng.choice([10.0, 20.0, 30.0], 2000, p=[0.6, 0.3, 0.1]), "y": rng.normal(size=2000)})
    frame.loc[:9, "b"] = np.nan
    dataset = make_dataset(frame, test_ratio=0.5)
    dataset.set_feature_type("c", "categorical")
    X, _, _ = dataset.get_X_y_data(dataset="test")
    return dataset, X


def perturbed(dataset, X, column, **kwargs):
    """The perturbed copies of one column, one copy per column of the result."""
    test = RobustnessTest(dataset, true_regression_model())
    return test._repeat_perturb_pred(X=X, predict_func=lambda copy: copy[:, column], **kwargs)


@pytest.mark.parametrize("method", ["normal", "quantile"])
def test_no_noise_leaves_the_data_as_it_is(mixed, method):
    dataset, X = mixed
    for column in range(3):
        copies = perturbed(dataset, X, column, n_repeats=3, perturb_method=method, noise_level=0)
        assert copies.shape == (X.shape[0], 3)
        assert np.allclose(copies, X[:, [column]], equal_nan=True)


def test_normal_noise_scales_with_each_features_spread_and_touches_only_the_chosen_ones(mixed):
    dataset, X = mixed
    np.random.seed(0)
    moved = perturbed(dataset, X, 0, n_repeats=20, perturb_features="a", noise_level=0.5)
    kept = perturbed(dataset, X, 1, n_repeats=2, perturb_features=("a",), noise_level=0.5)
    assert np.std(moved - X[:, [0]]) == pytest.approx(0.5 * np.std(X[:, 0]), rel=0.05)
    assert np.allclose(kept, X[:, [1]], equal_nan=True)
    missing = np.isnan(X[:, 1])
    assert missing.any() and np.isnan(perturbed(dataset, X, 1, n_repeats=2, noise_level=0.5)[missing]).all()


def test_quantile_noise_stays_in_range_and_moves_ranks_by_at_most_the_level(mixed):
    dataset, X = mixed
    copies = perturbed(dataset, X, 0, n_repeats=5, perturb_method="quantile", noise_level=0.1)
    column = np.sort(X[:, 0])
    assert copies.min() >= column[0] and copies.max() <= column[-1]
    rank_before = np.searchsorted(column, X[:, 0]) / (column.size - 1)
    rank_after = np.searchsorted(column, copies, side="left") / (column.size - 1)
    assert np.max(np.abs(rank_after - rank_before[:, None])) <= 0.1 + 2.0 / column.size
    assert np.std(rank_after - rank_before[:, None]) == pytest.approx(0.1 / np.sqrt(3), rel=0.1)


def test_categorical_values_are_redrawn_from_their_column(mixed):
    dataset, X = mixed
    copies = perturbed(dataset, X, 2, n_repeats=10, noise_level=0.5)
    assert set(np.unique(copies)) <= {10.0, 20.0, 30.0}
    # Half the values are redrawn; a redraw lands on the value it had with that value's frequency.
    shares = [np.mean(X[:, 2] == v) for v in (10.0, 20.0, 30.0)]
    changed = np.mean(copies != X[:, [2]])
    assert changed == pytest.approx(0.5 * (1 - sum(share ** 2 for share in shares)), abs=0.03)


def test_the_noise_follows_the_global_seed(mixed):
    dataset, X = mixed
    np.random.seed(4)
    first = perturbed(dataset, X, 0, n_repeats=2)
    np.random.seed(4)
    assert np.array_equal(first, perturbed(dataset, X, 0, n_repeats=2))
    assert not np.array_equal(first, perturbed(dataset, X, 0, n_repeats=2))


@pytest.mark.parametrize("method", ["normal", "quantile"])
def test_copies_under_a_slow_model_are_those_made_one_after_another(mixed, method):
    # A copy must not change while the model reads it, and the copies must draw the random
    # numbers they would draw made one after another.
    dataset, X = mixed
    seen = []

    def slow_model(copy):
        time.sleep(0.02)
        seen.append(copy.copy())
        return copy[:, 0]

    np.random.seed(7)
    RobustnessTest(dataset, true_regression_model())._repeat_perturb_pred(
        X=X, predict_func=slow_model, n_repeats=4, perturb_method=method, noise_level=0.3)
    np.random.seed(7)
    rng = np.random.default_rng(np.random.randint(np.iinfo(np.int64).max, dtype=np.int64))
    profile = _FeatureProfile(X, [0, 1, 2], [False, False, True])
    for copy in seen:
        assert np.array_equal(copy, profile.copy(method, 0.3, rng, n_threads=1), equal_nan=True)


@pytest.mark.parametrize("noise_levels, keys", [(0.1, [0.1]), ((0.1, 0.3), [0.1, 0.3]), (1, [1])])
def test_run_scores_every_copy_and_keys_levels_as_given(regression, noise_levels, keys):
    dataset, model = regression
    result = RobustnessTest(dataset, model).run(noise_levels=noise_levels, n_repeats=4, threshold=0.25)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    assert list(result.value) == keys and result.key == "diagnose_robustness"
    assert result.table.shape == (4, 1 + len(keys))
    original = np.mean((y.ravel() - model.predict(X)) ** 2)
    assert np.allclose(result.table.iloc[:, 0], original)
    for position, level in enumerate(keys, start=1):
        outputs = pd.DataFrame(result.value[level]["score"])[["Pred %d" % j for j in range(4)]].to_numpy()
        assert outputs.shape == (X.shape[0], 4)
        assert np.allclose(result.table.iloc[:, position], ((y - outputs) ** 2).mean(axis=0))
        info = result.value[level]["data_info"]
        assert len(info["sample_idx1"]) == int(0.25 * X.shape[0]) and info["name1"] == "Worst"
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(X.shape[0]))
        growth = np.abs(y - outputs).mean(axis=1) - np.abs(y.ravel() - model.predict(X))
        assert growth[info["sample_idx1"]].min() >= growth[info["sample_idx2"]].max()
    assert result.inputs == {"dataset": "test", "metric": None, "n_repeats": 4, "noise_levels": noise_levels,
                             "perturb_features": None, "perturb_method": "normal", "random_state": 0,
                             "threshold": 0.25}
    assert result.options["title"]["text"] == "Perturbed Model Performance"
    again = RobustnessTest(dataset, model).run(noise_levels=noise_levels, n_repeats=4, threshold=0.25)
    assert again.table.equals(result.table)


def test_classification_scores_use_the_metrics_form():
    dataset = make_dataset(classification_frame(300))
    model = true_classification_model()
    result = RobustnessTest(dataset, model).run(metric="ACC", n_repeats=2, noise_levels=0.2)
    outputs = np.asarray(result.value[0.2]["score"])
    assert set(np.unique(outputs)) <= {0.0, 1.0}
    default = RobustnessTest(dataset, model).run(n_repeats=2)
    assert ((np.asarray(default.value[0.1]["score"]) > 0) & (np.asarray(default.value[0.1]["score"]) < 1)).all()
    assert default.options["yAxis"][0]["name"] == "AUC"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"threshold": 1.5}, ValueError, "threshold must lie between 0 and 1"),
    ({"threshold": None}, TypeError, "Argument 'threshold' has incorrect type"),
    ({"perturb_features": "nope"}, ValueError, "^Feature 'nope' is not in the provided feature_names list"),
    ({"perturb_features": ()}, ValueError, "at least one feature"),
    ({"perturb_method": "uniform"}, ValueError, "Invalid perturb_method"),
    ({"noise_levels": -0.1}, ValueError, "noise_level must be one non-negative number"),
    ({"noise_levels": ()}, ValueError, "at least one noise level"),
    ({"n_repeats": 0}, ValueError, "n_repeats must be a positive integer"),
    ({"n_repeats": 2.0}, TypeError, "Argument 'n_repeats' has incorrect type"),
    ({"metric": "Gini"}, ValueError, "Invalid metric name encountered."),
])
def test_bad_arguments(regression, kwargs, error, message):
    with pytest.raises(error, match=message):
        RobustnessTest(*regression).run(**kwargs)


class DateBlindModel(LinearRegressorStandIn):
    """Predicts from the numbers only, and records the date column of every copy it sees."""

    def __init__(self, name="date_blind"):
        super().__init__([2.0, 0.0], name=name)
        self.dates_seen = []

    def predict(self, X):
        self.dates_seen.append(pd.to_datetime(X[:, 1]))
        return super().predict(X[:, [0, 2]])


@pytest.fixture
def dated():
    frame = regression_frame(300, n_features=2)
    frame.insert(1, "day", pd.Timestamp("2021-01-01") + pd.to_timedelta(np.arange(300) % 90, unit="D"))
    frame.loc[3, "day"] = pd.NaT
    return make_dataset(frame)


@pytest.mark.parametrize("run", [
    lambda dataset, model: RobustnessTest(dataset, model).run(n_repeats=2),
    lambda dataset, model: SlicingRobustness(dataset, model).run(features="day", n_repeats=2),
    lambda dataset, model: CompareRobustness(dataset, [model, DateBlindModel("other")]).run(n_repeats=2),
    lambda dataset, model: CompareSlicingRobustness(dataset, [model, DateBlindModel("other")]).run(
        features="x0", n_repeats=2),
])
def test_dates_are_left_unperturbed_by_default(dated, run):
    model = DateBlindModel()
    run(dated, model)
    original = pd.to_datetime(dated.get_X_y_data(dataset="test")[0][:, 1])
    assert len(model.dates_seen) > 1
    for dates in model.dates_seen:
        assert dates.equals(original)


@pytest.mark.parametrize("perturb_features", ["day", ("x0", "day")])
def test_a_named_date_feature_is_refused(dated, perturb_features):
    with pytest.raises(ValueError, match="Date features cannot be perturbed: 'day'"):
        RobustnessTest(dated, DateBlindModel()).run(perturb_features=perturb_features)


class GapCountingModel:
    """Predicts each row's number of missing cells, and records every copy it sees."""

    def __init__(self, name="gap_counter"):
        self.name = name
        self.seen = []

    def predict(self, X):
        self.seen.append(np.array(X, copy=True))
        return pd.isna(X).sum(axis=1).astype(float)


@pytest.fixture(scope="module")
def gappy():
    """A number, a coded category and a text category, each missing in about a fifth of the rows."""
    rng = np.random.default_rng(11)
    n = 600
    frame = pd.DataFrame({"a": rng.normal(size=n), "c": rng.choice([10.0, 20.0, 30.0], n, p=[0.6, 0.3, 0.1]),
                          "t": rng.choice(["x", "y", "z"], n).astype(object), "y": rng.normal(size=n)})
    for column in ("a", "c", "t"):
        frame.loc[rng.random(n) < 0.2, column] = np.nan
    dataset = make_dataset(frame)
    dataset.set_feature_type("c", "categorical")
    dataset.set_feature_type("t", "categorical")
    return dataset


@pytest.mark.parametrize("method", ["normal", "quantile"])
@pytest.mark.parametrize("run", [
    lambda dataset, model, **noise: RobustnessTest(dataset, model).run(n_repeats=3, **noise),
    lambda dataset, model, **noise: SlicingRobustness(dataset, model).run(features="t", n_repeats=3, **noise),
    lambda dataset, model, **noise: CompareRobustness(dataset, [model, GapCountingModel("other")]).run(
        n_repeats=3, **noise),
    lambda dataset, model, **noise: CompareSlicingRobustness(dataset, [model, GapCountingModel("other")]).run(
        features="c", n_repeats=3, **noise),
], ids=["robustness", "slicing", "compare", "compare-slicing"])
def test_no_noise_draw_fills_or_empties_a_cell(gappy, run, method):
    model = GapCountingModel()
    run(gappy, model, perturb_method=method, noise_levels=1.0)
    X = gappy.get_X_y_data(dataset="test")[0]
    missing = pd.isna(X)
    assert missing.any(axis=0).all() and len(model.seen) > 1
    present_shares = []
    for copy in model.seen:
        assert np.array_equal(pd.isna(copy), missing)
        for column, categories in ((1, {10.0, 20.0, 30.0}), (2, {"x", "y", "z"})):
            assert set(copy[~missing[:, column], column]) <= categories
        present_shares.append(np.mean(copy[~missing[:, 2], 2] != X[~missing[:, 2], 2]))
    # At noise 1 every present category is drawn again from the present ones: it changes with
    # probability 1 - (sum of the squared shares of the categories among present cells).
    shares = pd.Series(X[~missing[:, 2], 2]).value_counts(normalize=True)
    numbers = ~missing[:, 0]
    perturbed = [share for copy, share in zip(model.seen, present_shares)
                 if not np.array_equal(copy[numbers, 0], X[numbers, 0])]
    assert np.mean(perturbed) == pytest.approx(1 - np.sum(shares ** 2), abs=0.05)
