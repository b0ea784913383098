from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from kavrin.data.preprocessing.imputation import DataImputation, IndicatorImputer


def test_defaults():
    imputer = IndicatorImputer()
    assert (imputer.strategy, imputer.fill_value, imputer.add_indicators) == ("mean", None, True)
    assert np.isnan(imputer.missing_values) and imputer.special_values == []
    assert IndicatorImputer(special_values=None).special_values == []


@pytest.mark.parametrize("column, settings, fill, names", [
    # Numbers stored as text are numeric: the mean is over the numbers.
    (["1", "3", None, "5"], {}, 3.0, ["v", "v_missing_nan"]),
    ([1.0, 4.0, np.nan, 10.0], {"strategy": "median"}, 4.0, ["v", "v_missing_nan"]),
    # Ties go to the smallest value; "most frequent" is the same strategy.
    (["b", "a", "b", "a", None], {"strategy": "most_frequent"}, "a", ["v", "v_missing_nan"]),
    (["b", "a", "b", "a"], {"strategy": "most frequent"}, "a", ["v"]),
    ([1, -1, 3, -1, 8], {"missing_values": -1}, 4.0, ["v", "v_missing_-1"]),
    ([1, 999, 3, 5], {"special_values": [999]}, 3.0, ["v", "v_special_999"]),
    # One special value, a text included, stands for a list of it.
    (["x", "999", "x", "y"], {"strategy": "most_frequent", "special_values": "999"}, "x", ["v", "v_special_999"]),
    (["x", "n_a", "missing"], {"strategy": "constant", "fill_value": "z", "special_values": ["missing", "n_a", "q"]},
     "z", ["v", "v_special_missing", "v_special_n_a"]),
    ([1.0, np.nan], {"add_indicators": False}, 1.0, ["v"]),
])
def test_fill_values_and_indicator_names(column, settings, fill, names):
    frame = pd.DataFrame({"v": pd.Series(column, dtype=object)})
    before = frame.copy()
    imputer = IndicatorImputer(**settings).fit(frame)
    assert imputer.imputation_values_["v"] == fill
    assert imputer.get_feature_names_out().tolist() == names
    out = imputer.transform(frame)
    assert list(out.columns) == names and not out["v"].isna().any()
    pd.testing.assert_frame_equal(frame, before)


def test_indicators_flag_the_incoming_cells():
    frame = pd.DataFrame({"age": [1, -1, np.nan, 999, 5]})
    imputer = IndicatorImputer(missing_values=-1, special_values=[999]).fit(frame)
    new = pd.DataFrame({"age": [-1, None, 999, 2.0]})
    out = imputer.transform(new)
    assert out["age"].tolist() == [3.0, 3.0, 3.0, 2.0]
    assert out["age_missing_-1"].tolist() == [1, 1, 0, 0] and out["age_special_999"].tolist() == [0, 0, 1, 0]
    text = pd.DataFrame({"c": ["a", None, "999", "b", "a"]}, dtype=object)
    imputer = IndicatorImputer(strategy="most_frequent", special_values=["999"]).fit(text)
    out = imputer.transform(text)
    # A text column stays: missing indicators as integers, special ones as booleans.
    assert out["c"].tolist() == ["a", "a", "a", "b", "a"]
    assert out["c_missing_nan"].tolist() == [0, 1, 0, 0, 0] and out["c_special_999"].tolist() == [
        False, False, True, False, False]


def test_array_input_labels_columns_by_position():
    X = np.array([[1.0, np.nan], [3.0, 4.0]])
    imputer = IndicatorImputer().fit(X)
    assert imputer.get_feature_names_out().tolist() == ["0", "1", "1_missing_nan"]
    assert imputer.get_feature_names_out([1, 0]).tolist() == ["1", "0", "1_missing_nan"]
    assert imputer.transform(X).to_numpy().tolist() == [[1.0, 4.0, 1.0], [3.0, 4.0, 0.0]]


@pytest.mark.parametrize("column, settings, error, message", [
    (["a", "b"], {}, TypeError, "Imputation strategy 'mean' is not supported for non-numeric data types."),
    ([1.0], {"strategy": "constant"}, ValueError, "`fill_value` must be specified when `strategy='constant'`."),
    # A column with no value has no mean, median or most frequent value to fill with.
    ([np.nan, np.nan], {}, ValueError, "Feature 'v' cannot be imputed with its mean: every value of it is missing"),
    ([np.nan, np.nan], {"strategy": "median"}, ValueError, "'v' cannot be imputed with its median"),
    ([np.nan, np.nan], {"strategy": "most_frequent"}, ValueError, "'v' cannot be imputed with its most frequent value"),
    ([None, None], {"strategy": "most frequent"}, ValueError, "'v' cannot be imputed with its most frequent value"),
    ([-1.0, 9.0], {"missing_values": -1.0, "special_values": [9.0]}, ValueError, "every value of it is missing"),
])
def test_fit_refusals(column, settings, error, message):
    with pytest.raises(error, match=message):
        IndicatorImputer(**settings).fit(pd.DataFrame({"v": column}))


def test_unfitted_and_all_missing():
    with pytest.raises(NotFittedError):
        IndicatorImputer().transform(pd.DataFrame({"v": [1.0]}))
    # A constant fills a column that has no value.
    imputer = IndicatorImputer(strategy="constant", fill_value=0.0).fit(pd.DataFrame({"v": [np.nan, np.nan]}))
    assert imputer.transform(pd.DataFrame({"v": [np.nan, np.nan]}))["v"].tolist() == [0.0, 0.0]


def test_step_imputes_categorical_features_by_their_most_frequent_value(ds, table):
    step = DataImputation(ds)
    result = step.run(features=("x1", "cat"), method="median")
    assert step.config["x1"]["imputer"].strategy == "median"
    assert step.config["cat"]["imputer"].strategy == "most_frequent"
    assert step.config["cat"]["feature_names_out"] == ["cat", "cat_missing_nan"]
    assert step.all_feature_names_out_ == ["x1", "x1_missing_nan", "cat", "cat_missing_nan", "x2", "zip", "y"]
    pieces = step.transform(table)
    assert pieces["x1"]["x1"].iloc[2] == pytest.approx(table["x1"].median())
    assert pieces["x1"]["x1_missing_nan"].tolist() == table["x1"].isna().astype(float).tolist()
    assert step.inverse_transform(None) == {} and DataImputation(ds).inverse_transform(table) == {}
    assert list(result.inputs) == ["add_indicators", "dataset", "features", "fill_value", "method",
                                   "missing_values", "special_values"]
    # Strategy names are matched exactly: "Median" reaches the text column's imputer unchanged.
    with pytest.raises(TypeError, match="Imputation strategy 'Median' is not supported"):
        step.run(features="cat", method="Median")
    defaults = step.run(add_indicators=False)
    assert list(step.config) == ds.all_feature_names and step.all_feature_names_out_ == ds.all_feature_names
    assert defaults.inputs["features"] is None and np.isnan(defaults.inputs["missing_values"])


@pytest.mark.parametrize("dtype, values", [
    ("Int64", [1, None, 3, 4, 3, None]),
    ("Float64", [1, None, 3, 4, 3, None]),
    ("boolean", [True, None, False, True, True, None]),
])
@pytest.mark.parametrize("settings", [{}, {"strategy": "median"}, {"strategy": "most_frequent"},
                                      {"strategy": "constant", "fill_value": 0}, {"special_values": [3]}])
def test_nullable_numbers_impute_as_floats_with_nan(dtype, values, settings):
    # pd.NA in place of NaN: the same fill values, filled cells and indicators.
    nullable = pd.DataFrame({"v": pd.array(values, dtype=dtype)})
    plain = pd.DataFrame({"v": np.array(values, dtype=float)})
    expected = IndicatorImputer(**settings).fit(plain)
    imputer = IndicatorImputer(**settings).fit(nullable)
    assert imputer.imputation_values_ == expected.imputation_values_
    pd.testing.assert_frame_equal(imputer.transform(nullable), expected.transform(plain))


def test_data_set_imputes_nullable_numbers_beside_text():
    from kavrin.data.dataset import LocalDataSet

    table = pd.DataFrame({"n": pd.array([1, None, 3, 4] * 5, dtype="Int64"),
                          "f": pd.array([0.5, 1.5, None, 2.5] * 5, dtype="Float64"),
                          "c": ["a", "b", None, "a"] * 5, "y": np.arange(20.0)})
    ds = LocalDataSet()
    ds.load_dataframe(table)
    ds.impute_missing(features=("n", "f", "c"), method="median")
    ds.preprocess()
    data = ds.data
    assert data["n"].tolist() == [1.0, 3.0, 3.0, 4.0] * 5 and data["n_missing_nan"].tolist() == [0, 1, 0, 0] * 5
    assert data["f"].tolist() == [0.5, 1.5, 1.5, 2.5] * 5 and data["c"].tolist() == ["a", "b", "a", "a"] * 5


def _data_set(table):
    from kavrin.data.dataset import LocalDataSet

    ds = LocalDataSet()
    ds.load_dataframe(table)
    return ds


@pytest.mark.parametrize("method", ["mean", "median", "most frequent"])
@pytest.mark.parametrize("empty", [[np.nan] * 8, [None] * 8], ids=["numerical", "categorical"])
def test_a_data_set_refuses_to_impute_an_all_missing_column_from_its_values(method, empty):
    ds = _data_set(pd.DataFrame({"x": np.arange(8.0), "e": pd.Series(empty, dtype=object if empty[0] is None else float),
                                 "y": np.arange(8.0)}))
    ds.impute_missing(features=["x", "e"], method=method)
    with pytest.raises(ValueError, match="Feature 'e' cannot be imputed with its .*every value of it is missing"):
        ds.preprocess()
    # Nothing was applied.
    assert ds.data is ds.raw_data and list(ds.data.columns) == ["x", "e", "y"]


@pytest.mark.parametrize("fill_value", ["abc", "", "inf", float("nan"), "1,5"])
def test_a_constant_that_is_no_finite_number_does_not_fit_a_numerical_feature(fill_value):
    ds = _data_set(pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0] * 5, "b": [0.5, 1.5, np.nan, 2.5] * 5,
                                 "c": ["p", None, "q", "r"] * 5, "y": np.arange(20.0)}))
    assert ds.all_feature_types[:3] == ["numerical", "numerical", "categorical"]
    # Refused as it is recorded: nothing is left to fail later.
    with pytest.raises(ValueError, match=r"The constant .* does not fit the numerical features a, b, y: a constant "
                                         r"for a numerical feature must be a finite number"):
        ds.impute_missing(method="constant", fill_value=fill_value)
    assert ds.get_preprocessor().steps == [] and ds.data is ds.raw_data
    # On the categorical feature alone it is taken.
    ds.reset_preprocess()
    ds.impute_missing(features="c", method="constant", fill_value=fill_value)
    ds.preprocess()
    cell = ds.data["c"].tolist()[1]
    assert cell == fill_value or (cell != cell and fill_value != fill_value)


TEXT_AND_CODES = {"age": [31.0, np.nan, 40.0, 52.0] * 5, "deck": ["A", None, "C", "A"] * 5,
                  "code": [1, 2, None, 3] * 5, "y": np.arange(20.0)}
NOT_TEXT = "does not fit the text feature deck: a constant for a feature holding text must be a text"
NOT_NUMBERS = "does not fit the categorical feature code, which holds numbers: a constant for a feature holding numbers"


@pytest.mark.parametrize("settings, refusal", [
    ({"features": "deck", "fill_value": -7.5}, "The constant -7.5 " + NOT_TEXT),
    ({"features": ["age", "deck"], "fill_value": 0}, "The constant 0 " + NOT_TEXT),
    ({"features": "age", "fill_value": "unknown"}, "The constant 'unknown' does not fit the numerical feature age"),
    ({"features": "code", "fill_value": "unknown"}, "The constant 'unknown' " + NOT_NUMBERS),
    # By default every feature but dates and mixed ones: each kind is named.
    ({"fill_value": -1}, "The constant -1 " + NOT_TEXT),
    ({"fill_value": "n/a"}, "The constant 'n/a' does not fit the numerical features age, y: a constant for a numerical "
                            "feature must be a finite number. The constant 'n/a' " + NOT_NUMBERS),
], ids=["number-for-text", "number-for-text-and-numbers", "text-for-numerical", "text-for-category-numbers",
        "default-features-number", "default-features-text"])
def test_a_constant_of_another_kind_than_a_features_values_is_refused_as_it_is_recorded(settings, refusal):
    ds = _data_set(pd.DataFrame(TEXT_AND_CODES))
    ds.set_feature_type("code", "categorical")
    with pytest.raises(ValueError, match="^" + re.escape(refusal)):
        ds.impute_missing(method="constant", **settings)
    assert ds.get_preprocessor().steps == []
    # Recorded after another step that changes values, it is refused when the steps are fitted.
    ds.encode_categorical(features="y")
    ds.impute_missing(method="constant", **settings)
    with pytest.raises(ValueError, match="^" + re.escape(refusal)):
        ds.preprocess()
    assert ds.data is ds.raw_data


def test_a_constant_of_the_features_kind_fills_it_and_the_summaries_read_it():
    ds = _data_set(pd.DataFrame(TEXT_AND_CODES))
    ds.set_feature_type("code", "categorical")
    ds.impute_missing(features=["deck"], method="constant", fill_value="missing", add_indicators=False)
    ds.impute_missing(features=["age", "code"], method="constant", fill_value=-1, add_indicators=False)
    ds.preprocess()
    assert ds.data.iloc[1].tolist()[:2] == [-1.0, "missing"] and ds.data["code"].tolist()[2] == -1
    assert ds.summary().table["categorical"].loc["deck", "missing"] == 0
    ds.eda_1d(feature="deck")


@pytest.mark.parametrize("fill_value, filled", [("0", 0.0), (" -1.5", -1.5), ("1e3", 1000.0), (7, 7.0)])
def test_a_constant_that_reads_as_a_number_fills_a_numerical_feature(fill_value, filled):
    ds = _data_set(pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0] * 5, "y": np.arange(20.0)}))
    ds.impute_missing(features="a", method="constant", fill_value=fill_value)
    ds.preprocess()
    assert ds.data["a"].tolist()[1] == filled and ds.summary().table["numerical"].loc["a", "missing"] == 0


@pytest.mark.parametrize("dates", [
    pd.Series(pd.date_range("1935-01-01", periods=20, freq="YS")),
    pd.Series(pd.date_range("1935-01-01", periods=20, freq="YS")).dt.strftime("%Y-%m-%d"),
], ids=["datetime64", "iso-text"])
def test_the_defaults_leave_date_and_mixed_features_alone_and_a_mean_of_a_date_is_refused_by_name(mlflow_home,
                                                                                                  dates):
    from kavrin.models import KvXGBRegressor
    from kavrin.models.zoo import LocalModelZoo

    table = pd.DataFrame({"invest": np.linspace(1.0, 20.0, 20), "value": [1.0, np.nan, 3.0, 4.0] * 5,
                          "firm": ["GM", "IBM"] * 10, "mixed": ["1", "x", None, "2"] * 5, "year": dates})
    ds = _data_set(table)
    ds.set_target("invest")
    assert ds.all_feature_types == ["numerical", "numerical", "categorical", "mixed", "date"]
    ds.impute_missing()
    ds.preprocess()
    assert list(ds.get_preprocessor().fitted_steps[0].config) == ["invest", "value", "firm"]
    assert ds.data["value"].tolist()[1] == pytest.approx(8 / 3) and ds.data["value_missing_nan"].sum() == 5
    pd.testing.assert_series_equal(ds.data["year"], table["year"])
    assert ds.data["mixed"].tolist() == table["mixed"].tolist()
    # Named, a feature that is not numbers is refused a mean or a median, naming it and its type.
    for method, named in [("mean", "the date feature 'year': "), ("median", "the date feature 'year': "),
                          ("mean", "the mixed feature 'mixed' (it holds numbers and text): ")]:
        ds.reset_preprocess()
        ds.impute_missing(features=["value", named.split("'")[1]], method=method)
        with pytest.raises(ValueError, match=re.escape("The imputation method '%s' cannot fill %s" % (method, named))):
            ds.preprocess()
        assert ds.data is ds.raw_data
    # The zoo calls the dates dates.
    ds.reset_preprocess()
    ds.set_active_features(["value", "year"])
    ds.set_random_split(test_ratio=0.25, random_state=0)
    zoo = LocalModelZoo(ds)
    zoo.add_model(KvXGBRegressor(name="xgb", n_estimators=2))
    with pytest.raises(ValueError, match="^Model xgb takes numbers, and the feature year holds dates: turn it into "
                                         "numbers"):
        zoo.train("xgb")
