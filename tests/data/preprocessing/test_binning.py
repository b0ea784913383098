from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.preprocessing.binning import NumericalBinning


@pytest.fixture
def precomputed(ds):
    step = NumericalBinning(ds)
    result = step.run(features="x2", method="precompute", bins={"x2": np.array([0.0, 10.0, 20.0, 30.0])})
    return step, result


def test_bin_numbers_and_mid_points(precomputed):
    step, result = precomputed
    values = pd.DataFrame({"x2": [-5, 0, 9.9, 10, 25, 30, 40]})
    assert step.transform(values)["x2"]["x2"].tolist() == [0, 0, 0, 1, 2, 2, 2]
    codes = pd.DataFrame({"x2": [0, 1, 2, 1.0, 1.7, -1]})
    assert step.inverse_transform(codes)["x2"]["x2"].tolist() == [5, 15, 25, 15, 15, 25]
    with pytest.raises(IndexError):
        step.inverse_transform(pd.DataFrame({"x2": [3]}))
    assert result.inputs == {"bins": {"x2": result.inputs["bins"]["x2"]}, "dataset": "main", "features": "x2",
                             "method": "precompute"}
    assert step.all_feature_names_out_ == step.all_feature_names_in_


def test_one_bin_and_uniform_bins(ds, table):
    step = NumericalBinning(ds)
    step.run(features="x2", method="precompute", bins={"x2": np.array([0.0, 4.0])})
    assert step.transform(table)["x2"]["x2"].unique().tolist() == [0]
    assert step.inverse_transform(pd.DataFrame({"x2": [0]}))["x2"]["x2"].tolist() == [2.0]
    result = step.run(bins=4)
    assert list(step.config) == ["x1", "x2"] and result.inputs["features"] is None
    edges = step.config["x2"]["bins"]
    np.testing.assert_allclose(edges, np.linspace(table["x2"].min(), table["x2"].max(), 5))
    np.testing.assert_array_equal(step.transform(table)["x2"]["x2"], np.digitize(table["x2"], edges[1:-1]))


def test_quantile_bins_hold_equal_counts(ds, table):
    step = NumericalBinning(ds)
    step.run(features=("x2",), method="quantile", bins=4)
    assert np.bincount(step.transform(table)["x2"]["x2"]).tolist() == [10, 10, 10, 10]


def test_no_numerical_column_and_refusals(table):
    ds = LocalDataSet()
    ds.load_dataframe(table[["cat", "zip"]])
    step = NumericalBinning(ds)
    step.run()
    assert step.config == {} and step.transform(table) == {}
    with pytest.raises(ValueError, match="Unknown binning method"):
        step.run(method="kmeans")
    with pytest.raises(TypeError, match="'method' has incorrect type"):
        step.run(method=None)
    assert step.config == {}
