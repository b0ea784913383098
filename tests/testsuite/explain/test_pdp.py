"""Partial dependence explainer: one feature, a pair, every feature, categories and refusals."""

import numpy as np
import pytest

from kavrin.testsuite.explain.pdp import PDPExplainer
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from tests.testsuite.explain.conftest import (FittedAdditive, FittedLogistic, FrameData, MissingAwareAdditive,
                                              numeric_data, with_missing)


def test_one_feature_of_an_additive_model_follows_its_term(regression_data):
    result = PDPExplainer(regression_data, FittedAdditive()).run("x0", grid_resolution=5)
    assert result.key == "explain_pdp" and result.value["Value"].size == 5
    np.testing.assert_allclose(np.diff(result.value["Effect"]), 2.0 * np.diff(result.value["Value"]))
    assert result.options["series"][0]["type"] == "line" and result.options["xAxis"][0]["name"] == "x0"
    assert result.options["title"]["text"] == "Partial Dependence"
    assert list(result.inputs) == ["dataset", "features", "grid_resolution", "percentiles", "random_state",
                                   "response_method", "sample_size"]


def test_a_pair_and_every_feature(regression_data):
    pair = PDPExplainer(regression_data, FittedAdditive()).run(("x1", "x0"), grid_resolution=4)
    assert pair.value["Effect"].shape == (4, 4)
    assert (pair.table.index.name, pair.table.columns.name) == ("x0", "x1")
    assert pair.options["xAxis"][0]["data"] == [str(value) for value in pair.value["Value"][0]]
    every = PDPExplainer(regression_data, FittedAdditive()).run(grid_resolution=4)
    assert list(every.options) == ["x0", "x1", "x2"] and len(every.table) == 3


def test_categories_are_their_own_grid_and_dates_are_refused():
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=200), rng.integers(0, 3, size=200).astype(float), rng.normal(size=200)])
    data = FrameData({"test": (X, np.zeros((200, 1)))}, ["x0", "x1", "x2"], [NUMERICAL, CATEGORICAL, DATE])
    result = PDPExplainer(data, FittedAdditive()).run("x1")
    assert result.value["Value"].tolist() == [0.0, 1.0, 2.0] and result.options["series"][0]["type"] == "bar"
    with pytest.raises(ValueError, match="date"):
        PDPExplainer(data, FittedAdditive()).run("x2")


def test_classification_averages_the_class_one_probability(classification_data):
    result = PDPExplainer(classification_data, FittedLogistic()).run("x1", grid_resolution=6)
    effect = result.value["Effect"]
    assert np.all((effect > 0) & (effect < 1)) and np.all(np.diff(effect) < 0)


def test_missing_values_leave_the_grid_to_the_values_present():
    data = with_missing(numeric_data(n_rows=200), column=0, share=0.05)
    X = data.partitions["test"][0]
    result = PDPExplainer(data, MissingAwareAdditive(interaction=0.0)).run("x0", grid_resolution=5)
    np.testing.assert_allclose(result.value["Value"], np.linspace(np.nanmin(X[:, 0]), np.nanmax(X[:, 0]), 5))
    np.testing.assert_allclose(np.diff(result.value["Effect"]), 2.0 * np.diff(result.value["Value"]))
    few = X.copy()
    few[:, 1] = np.where(np.isnan(few[:, 0]), np.nan, np.round(few[:, 1]))
    data.partitions["test"] = (few, data.partitions["test"][1])
    pair = PDPExplainer(data, MissingAwareAdditive(interaction=0.0)).run(("x0", "x1"), grid_resolution=10)
    assert pair.value["Value"][1].tolist() == np.unique(few[~np.isnan(few[:, 1]), 1]).tolist()
    assert np.isfinite(pair.value["Effect"]).all()
