"""H-statistic: zero for an additive model, a planted interaction standing out, table and chart layout."""

import numpy as np
import pytest
from sklearn.inspection import partial_dependence

from kavrin.testsuite.explain import utils as explain_utils
from kavrin.testsuite.explain.hstatistic import HStatistics
from kavrin.testsuite.explain.utils import pair_dependence
from tests.testsuite.explain.conftest import (FittedAdditive, FittedLogistic, MissingAwareAdditive, numeric_data,
                                              with_missing)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # the unused pair: 0 / 0
def test_additive_pairs_are_zero_and_a_planted_product_stands_out():
    data = numeric_data(n_rows=300, n_features=5)
    additive = HStatistics(data, FittedAdditive()).run(sample_size=200).table.to_numpy()
    pairs = ~np.eye(5, dtype=bool)
    used = np.ix_([0, 1, 2], [0, 1, 2])
    np.testing.assert_allclose(additive[used][pairs[used]], 0.0, atol=1e-9)
    # x3 and x4 play no part in the model: 0 / 0.
    assert np.isnan(additive[3, 4]) and np.isnan(additive[4, 3])
    planted = HStatistics(data, FittedAdditive(interaction=1.0)).run(sample_size=200).table
    assert planted.loc["x0", "x1"] > 0.1
    others = planted.to_numpy()[used].copy()
    others[0, 1] = others[1, 0] = np.nan
    assert np.nanmax(others) < 1e-9


def test_table_value_and_heat_map_follow_the_selection(regression_data):
    result = HStatistics(regression_data, FittedAdditive(interaction=1.0)).run(features=("x2", "x0"))
    assert result.table.index.tolist() == result.table.columns.tolist() == ["x2", "x0"]
    assert list(result.value) == ["x2", "x0"] and np.isnan(result.value["x0"]["x0"])
    assert result.value["x0"]["x2"] == result.value["x2"]["x0"]
    chart = result.options
    assert chart["xAxis"][0]["data"] == chart["yAxis"][0]["data"] == ["x2", "x0"]
    assert chart["title"]["text"] == "H-statistic" and chart["tooltip"]["precision"] == 4
    assert list(result.inputs) == ["dataset", "features", "grid_resolution", "percentiles", "random_state",
                                   "response_method", "sample_size"]
    one = HStatistics(regression_data, FittedAdditive()).run(features="x1")
    assert one.table.shape == (1, 1) and np.isnan(one.value["x1"]["x1"])


def test_a_classifier_without_classes_gets_them_from_the_whole_partition(classification_data):
    model = FittedLogistic()
    HStatistics(classification_data, model).run(sample_size=50)
    np.testing.assert_array_equal(model.classes_, [0.0, 1.0])
    kept = np.array(["no", "yes"])
    model.classes_ = kept
    HStatistics(classification_data, model).run(sample_size=50)
    assert model.classes_ is kept


def test_the_generator_is_left_alone_when_the_partition_fits(regression_data):
    np.random.seed(2)
    state = np.random.get_state()[1].copy()
    HStatistics(regression_data, FittedAdditive()).run(sample_size=400, grid_resolution=3)
    assert np.array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(sample_size=None), TypeError, "'sample_size'.*got NoneType"),
    (dict(percentiles=[0, 1]), TypeError, "'percentiles'.*expected tuple, got list"),
    (dict(features=["x0", "nope"]), ValueError, "nope"),
])
def test_refusals_come_before_any_read(regression_data, kwargs, error, message):
    with pytest.raises(error, match=message):
        HStatistics(regression_data, FittedAdditive()).run(**kwargs)
    assert regression_data.reads == []


def brute_h(predict, X, i, j, grid_i, grid_j):
    """The H-statistic of columns i and j from plain loops over the grid cells."""
    def mean_with(settings):
        rows = X.copy()
        for column, value in settings.items():
            rows[:, column] = value
        return predict(rows).mean()

    mu = predict(X).mean()
    one_i = np.array([mean_with({i: a}) for a in grid_i]) - mu
    one_j = np.array([mean_with({j: b}) for b in grid_j]) - mu
    joint = np.array([[mean_with({i: a, j: b}) for b in grid_j] for a in grid_i]) - mu
    pure = joint - one_i[:, None] - one_j[None, :]
    return np.sum(pure ** 2) / np.sum(joint ** 2)


@pytest.mark.parametrize("stacked_values", [1 << 23, 1000])
def test_pairs_equal_scikit_learns_two_way_partial_dependence(stacked_values, monkeypatch):
    monkeypatch.setattr(explain_utils, "_STACKED_VALUES", stacked_values)  # 1000: one grid value per call
    X = numeric_data(n_rows=120).partitions["test"][0]
    X[:, 2] = np.round(X[:, 2])  # few distinct values: grids of unequal length, either way round
    model = FittedAdditive(interaction=1.0)
    for first, second in ((0, 2), (2, 0), (1, 0)):
        expected = partial_dependence(model, X=X, features=[first, second], grid_resolution=7, method="brute",
                                      kind="average")
        grids = expected["grid_values"]
        joint = pair_dependence(model, X, first, grids[0], second, grids[1], "auto")
        np.testing.assert_allclose(joint, expected["average"][0], rtol=1e-12, atol=1e-12)


def test_missing_values_leave_the_grid_to_the_values_present():
    data = with_missing(numeric_data(n_rows=200), column=0, share=0.05)
    X = data.partitions["test"][0]
    model = MissingAwareAdditive()
    result = HStatistics(data, model).run(features=("x0", "x1"), grid_resolution=6)
    grid_0 = np.linspace(np.nanmin(X[:, 0]), np.nanmax(X[:, 0]), 6)
    grid_1 = np.linspace(X[:, 1].min(), X[:, 1].max(), 6)
    expected = brute_h(model.predict, X, 0, 1, grid_0, grid_1)
    assert result.table.loc["x0", "x1"] == pytest.approx(expected, rel=1e-9)
    assert expected > 0.1


def test_a_feature_with_no_value_is_refused_by_name():
    data = with_missing(numeric_data(n_rows=50), column=1, share=1.0)
    with pytest.raises(ValueError, match="^Feature 'x1' has no value in the rows used"):
        HStatistics(data, MissingAwareAdditive()).run(features=("x0", "x1"))
