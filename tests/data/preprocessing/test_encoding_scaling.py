from __future__ import annotations

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.preprocessing.encoding import CategoricalEncoding
from kavrin.data.preprocessing.scaling import NumericalScaling
from tests.data.preprocessing.conftest import COMPLETE_ROWS, gappy_dataset, gappy_table


@pytest.fixture
def letters():
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"c": ["a", "b", "c", "b"] * 5, "t": np.arange(20) % 2}))
    return ds


def test_onehot_drops_the_first_category(letters):
    step = CategoricalEncoding(letters)
    step.run(features="c", method="onehot")
    assert step.config["c"]["feature_names_out"] == ["c_b", "c_c"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the encoder's note on unseen categories
        pieces = step.transform(pd.DataFrame({"c": ["a", "c", "zzz"], "t": 0}))
    assert pieces["c"].to_numpy().tolist() == [[0, 0], [0, 1], [0, 0]]
    restored = step.inverse_transform(pd.DataFrame({"c_b": [0, 1], "c_c": [0, 0], "t": 0}))
    assert restored["c"]["c"].tolist() == ["a", "b"]


def test_ordinal_codes_and_unseen_categories(letters):
    step = CategoricalEncoding(letters)
    step.run()
    assert list(step.config) == ["c", "t"]
    pieces = step.transform(pd.DataFrame({"c": ["c", "a", "new"], "t": [1, 0, 5]}))
    assert pieces["c"]["c"].tolist() == [2, 0, -1] and pieces["t"]["t"].tolist() == [1, 0, -1]
    restored = step.inverse_transform(pd.DataFrame({"c": [1, -1], "t": [0, 1]}))
    assert restored["c"]["c"].tolist() == ["b", None]


def test_numeric_text_categories_are_read_alike_when_fitting_and_transforming(ds, table):
    step = CategoricalEncoding(ds)
    step.run(features="zip")
    # Fitted as numbers: the zip codes' text must still find its categories.
    codes = step.transform(table)["zip"]["zip"]
    assert (codes >= 0).all() and codes.nunique() == 3
    # Text that reads as no zip code is a category not seen; a missing cell stays missing.
    np.testing.assert_array_equal(
        step.transform(pd.DataFrame({"zip": ["10001", 10001, "not a zip", None]}))["zip"]["zip"], [1, 1, -1, np.nan])
    onehot = CategoricalEncoding(ds)
    onehot.run(features="zip", method="onehot")
    assert onehot.transform(table)["zip"].sum(axis=1).tolist() == (table["zip"] != "02139").astype(int).tolist()


def test_target_encoding_and_its_refusals(ds, table):
    step = CategoricalEncoding(ds)
    step.run(features=("cat",), method="target")
    assert step.config["cat"]["feature_names_out"] == ["cat"]
    assert step.transform(table)["cat"].shape == (40, 1)
    with pytest.raises(AttributeError):
        step.inverse_transform(table)
    earlier = step.config
    with pytest.raises(ValueError, match="target feature overlap with features."):
        step.run(method="target")
    with pytest.raises(ValueError, match="'nope' is not in list"):
        step.run(features="cat", method="target", target="nope")
    ds.set_target(None)
    with pytest.raises(ValueError, match="target feature not specified."):
        step.run(features="cat", method="target")
    assert step.config is earlier
    # Given with another method, a target is not looked at.
    step.run(features="cat", target="nope")
    assert list(step.config) == ["cat"]


def test_an_unknown_method_fails_at_the_first_feature(letters):
    step = CategoricalEncoding(letters)
    with pytest.raises(ValueError, match="Unknown encoding method 'OneHot'"):
        step.run(method="OneHot")


@pytest.mark.parametrize("method, settings, check", [
    ("minmax", {"minmax_range": (-1, 1)}, lambda x, s: (s.min(), s.max()) == pytest.approx((-1, 1))),
    ("standardize", {}, lambda x, s: (s.mean(), s.std(ddof=0)) == pytest.approx((0, 1))),
    ("log1p", {}, lambda x, s: np.allclose(s, np.log1p(x), equal_nan=True)),
    ("square", {}, lambda x, s: np.allclose(s, x ** 2)),
    ("quantile", {"n_quantiles": 1000}, lambda x, s: (s.min(), s.max()) == pytest.approx((0, 1))),
])
def test_scaling_methods(ds, table, method, settings, check):
    step = NumericalScaling(ds)
    step.run(features="x2", method=method, **settings)
    assert step.all_feature_names_out_ == step.all_feature_names_in_
    scaled = step.transform(table)["x2"]["x2"].to_numpy()
    assert check(table["x2"].to_numpy(), scaled)
    restored = step.inverse_transform(step.transform(table)["x2"])["x2"]["x2"].to_numpy()
    expected = np.abs(table["x2"]) if method == "square" else table["x2"]
    np.testing.assert_allclose(restored, expected, atol=1e-9)


def test_scaling_defaults_and_refusals(ds):
    step = NumericalScaling(ds)
    result = step.run()
    assert list(step.config) == ["x1", "x2"]
    assert result.inputs == {"dataset": "main", "features": None, "method": "minmax", "minmax_range": (0, 1),
                             "n_quantiles": 1000}
    for kwargs, message in (({"minmax_range": [0, 1]}, "'minmax_range' has incorrect type"),
                            ({"n_quantiles": True}, "'n_quantiles' has incorrect type"),
                            ({"n_quantiles": 10.0}, "'n_quantiles' has incorrect type")):
        with pytest.raises(TypeError, match=message):
            step.run(**kwargs)
    with pytest.raises(ValueError):
        step.run(features="cat")
    with pytest.raises(ValueError, match="Unknown scaling method 'MinMax'"):
        step.run(method="MinMax")
    assert step.run(features=(), method="MinMax").value == {}


# One category of each kind that fitting never sees.
UNSEEN = {"number": 9.0, "nullable": 9, "text": "z", "string": "z", "date": pd.Timestamp("2030-01-01"),
          "category": "z"}


def gappy_and_unseen(name):
    """The gappy column of ``name`` in its own type, and a row of a category not seen in fitting."""
    column = gappy_table()[name]
    if isinstance(column.dtype, pd.CategoricalDtype):
        column = column.cat.add_categories([UNSEEN[name]])
    return pd.DataFrame({name: pd.concat([column, pd.Series([UNSEEN[name]], dtype=column.dtype)],
                                         ignore_index=True)})


@pytest.mark.filterwarnings("ignore:Found unknown categories:UserWarning")
@pytest.mark.parametrize("complete", [False, True], ids=["fitted with gaps", "fitted without"])
@pytest.mark.parametrize("name", list(UNSEEN))
def test_a_missing_cell_stays_missing_through_encoding_and_back(name, complete):
    rows = gappy_and_unseen(name)
    present = rows[name].iloc[COMPLETE_ROWS].tolist()  # b, a, c, a
    missing = [False, True, False, False, False, True]
    ds = gappy_dataset([name, "y"], complete=complete)

    ordinal = CategoricalEncoding(ds)
    ordinal.run(features=name)
    codes = ordinal.transform(rows)[name]
    np.testing.assert_array_equal(codes[name], [1, np.nan, 0, 2, 0, np.nan, -1])
    # Back: the categories, missing where the code is, and none for the unseen one's -1.
    back = ordinal.inverse_transform(codes)[name][name]
    assert back.isna().tolist() == missing + [True]
    assert back.iloc[COMPLETE_ROWS].tolist() == present

    onehot = CategoricalEncoding(ds)
    onehot.run(features=name, method="onehot")
    columns = onehot.transform(rows)[name]
    assert columns.shape == (7, 2)  # b and c; a, the first, is dropped
    np.testing.assert_array_equal(columns, [[1, 0], [np.nan, np.nan], [0, 0], [0, 1], [0, 0], [np.nan, np.nan],
                                            [0, 0]])
    # Back: all zeros is the first category, the unseen one's zeros included.
    back = onehot.inverse_transform(columns)[name][name]
    assert back.isna().tolist() == missing + [False]
    assert back.iloc[COMPLETE_ROWS + [6]].tolist() == present + [present[1]]


@pytest.mark.parametrize("complete", [False, True], ids=["fitted with gaps", "fitted without"])
def test_target_encoding_learns_from_present_categories_only(complete):
    # Present: b, a, c, a with targets 0, 1, 0, 1, a mean of 0.5; each category's targets agree,
    # so each is coded its own mean, and a category not seen the mean of 0.5.
    step = CategoricalEncoding(gappy_dataset(["text", "y"], complete=complete))
    step.run(features="text", method="target", target="y")
    np.testing.assert_allclose(step.transform(gappy_and_unseen("text"))["text"]["text"],
                               [0, np.nan, 1, 0, 1, np.nan, 0.5])


@pytest.mark.parametrize("changes, settings, message", [
    ({"cat": None}, {"features": "cat"},
     "The encoding method 'ordinal' cannot encode the categorical feature 'cat': every value of it is missing, and "
     "a missing value is no category. Leave it out, or impute it first with a constant."),
    ({}, {"features": "cat", "method": "target", "target": "x1"},
     "The target 'x1' of 'main' has 2 missing value(s); target encoding needs a finite target for every sample: "
     "drop those rows"),
], ids=["no value", "target with gaps"])
def test_what_encoding_cannot_take_is_refused_naming_it(table, changes, settings, message):
    ds = LocalDataSet(name="steps")
    ds.load_dataframe(table.assign(**changes))
    with pytest.raises(ValueError, match=re.escape(message)):
        CategoricalEncoding(ds).run(**settings)
    if settings.get("method") is None:
        # Refused as soon as the step is recorded, too.
        with pytest.raises(ValueError, match=re.escape(message)):
            ds.encode_categorical(**settings)
