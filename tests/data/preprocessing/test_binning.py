from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.preprocessing.binning import NumericalBinning
from tests.data.preprocessing.conftest import gappy_dataset, gappy_table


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


@pytest.mark.parametrize("complete", [False, True], ids=["fitted with gaps", "fitted without"])
@pytest.mark.parametrize("name", ["x", "x_nullable", "x_object"])
@pytest.mark.parametrize("method, bins, edges, numbers, mid_points", [
    # The present values 1, 4, 10, 7: three bins of width 3, or two around their median 5.5.
    ("uniform", 3, [1, 4, 7, 10], [0, np.nan, 1, 2, 2, np.nan], [2.5, np.nan, 5.5, 8.5, 8.5, np.nan]),
    ("quantile", 2, [1, 5.5, 10], [0, np.nan, 0, 1, 1, np.nan], [3.25, np.nan, 3.25, 7.75, 7.75, np.nan]),
])
def test_a_missing_value_is_in_no_bin_and_stays_missing_back(name, complete, method, bins, edges, numbers,
                                                              mid_points):
    step = NumericalBinning(gappy_dataset([name, "y"], complete=complete))
    step.run(features=name, method=method, bins=bins)
    np.testing.assert_allclose(step.config[name]["bins"], edges)
    binned = step.transform(gappy_table())[name]
    np.testing.assert_array_equal(binned[name], numbers)
    np.testing.assert_array_equal(step.inverse_transform(binned)[name][name], mid_points)
    # Bin numbers held as nullable integers, with <NA> where one is missing.
    codes = pd.DataFrame({name: pd.array([0, None, len(edges) - 2], dtype="Int64")})
    np.testing.assert_array_equal(step.inverse_transform(codes)[name][name],
                                  [mid_points[0], np.nan, mid_points[3]])


def no_value_in_train():
    """A data set whose x is missing in each of the 223 rows of "train" and present in the 777 of "test"."""
    rng = np.random.RandomState(0)
    x = rng.normal(size=1000)
    x[:223] = np.nan
    ds = LocalDataSet(name="empty")
    ds.load_dataframe(pd.DataFrame({"x": x, "z": rng.normal(size=1000)}))
    ds.set_train_idx(np.arange(223))
    ds.set_test_idx(np.arange(223, 1000))
    return ds


@pytest.mark.parametrize("record, message", [
    (lambda ds: ds.bin_numerical(features="x", dataset="train"),
     "The binning method 'uniform' cannot bin the numerical feature 'x': every value of it is missing, and a missing "
     "value is in no bin. Leave it out, or impute it first with a constant."),
    (lambda ds: ds.bin_numerical(features="x", dataset="train", method="quantile", bins=4),
     "The binning method 'quantile' cannot bin the numerical feature 'x': every value of it is missing"),
    (lambda ds: ds.encode_categorical(features="x", dataset="train"),
     "The encoding method 'ordinal' cannot encode the numerical feature 'x': every value of it is missing, and a "
     "missing value is no category. Leave it out, or impute it first with a constant."),
], ids=["uniform", "quantile", "encoding"])
def test_a_feature_with_no_value_in_the_fitting_rows_is_refused_naming_it(record, message):
    # Binned before, it got the edges [nan, nan]: each of its 777 test values fell in bin 0,
    # and came back missing.
    ds = no_value_in_train()
    record(ds)
    with pytest.raises(ValueError, match=re.escape(message)):
        ds.preprocess()
    assert ds.data.equals(ds.raw_data)
    # A feature with no value at all is refused as soon as the step is recorded.
    empty = LocalDataSet(name="empty")
    empty.load_dataframe(ds.raw_data.assign(x=np.nan))
    with pytest.raises(ValueError, match=re.escape(message)):
        record(empty)
    assert empty.get_preprocessor().steps == []


def test_given_edges_still_bin_a_feature_with_no_value_in_the_fitting_rows():
    ds = no_value_in_train()
    ds.bin_numerical(features="x", dataset="train", method="precompute", bins={"x": np.array([-1.0, 0.0, 1.0])})
    ds.preprocess()
    tested = ds.raw_data["x"].iloc[223:]
    np.testing.assert_array_equal(ds.get_frame(dataset="test")["x"], (tested >= 0).astype(int))
