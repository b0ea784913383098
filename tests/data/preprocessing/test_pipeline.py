"""The four steps recorded on the data set, fitted by ``preprocess``, replayed and saved."""

from __future__ import annotations

import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.preprocessing.binning import NumericalBinning
from kavrin.data.preprocessing.imputation import DataImputation
from tests.data.preprocessing.conftest import COMPLETE_ROWS, gappy_dataset, gappy_table


def record_all(ds):
    ds.impute_missing(features=("x1", "cat"), method="most frequent")
    ds.scale_numerical(features="x2", method="standardize")
    ds.bin_numerical(features="x1", method="quantile", bins=4)
    ds.encode_categorical(features=("cat", "zip"), method="onehot")


def test_recording_hands_the_full_settings_and_changes_no_data(ds):
    assert ds.impute_missing() is None and ds.bin_numerical(bins={"x1": np.array([0.0, 1.0])}) is None
    steps = ds.get_preprocessor().steps
    assert steps[0] == (DataImputation, {"features": None, "dataset": "main", "method": "mean", "fill_value": None,
                                         "missing_values": steps[0][1]["missing_values"], "special_values": None,
                                         "add_indicators": True})
    assert np.isnan(steps[0][1]["missing_values"]) and steps[1][0] is NumericalBinning
    assert ds.data.equals(ds.raw_data)
    for call, message in ((lambda: ds.scale_numerical(minmax_range=[0, 1]), "'minmax_range'"),
                          (lambda: ds.encode_categorical(method=None), "'method'"),
                          (lambda: ds.impute_missing(foo=1), "unexpected keyword")):
        with pytest.raises(TypeError, match=message):
            call()
    assert len(ds.get_preprocessor().steps) == 2
    assert ds.scale_numerical(minmax_range=None) is None and ds.encode_categorical(target=None) is None


def test_preprocess_chains_the_steps_and_replays_them(ds, table):
    ds.set_raw_extra_data(name="recent", data=table.iloc[:5])
    record_all(ds)
    ds.preprocess()
    assert ds.all_feature_names == ["x1", "x1_missing_nan", "cat_b", "cat_c", "cat_missing_nan", "x2",
                                    "zip_10001.0", "zip_94105.0", "y"]
    assert not ds.data.isna().any().any()
    assert sorted(ds.data["x1"].unique()) == [0, 1, 2, 3]
    assert ds.data["x2"].mean() == pytest.approx(0) and ds.data["cat_missing_nan"].sum() == 1
    # The numeric zip codes, fitted as numbers, are found again when a raw table is transformed.
    assert (ds.data[["zip_10001.0", "zip_94105.0"]].sum(axis=1) == (table["zip"] != "02139")).all()
    pd.testing.assert_frame_equal(ds.transform(table), ds.data, check_dtype=False)
    extra = ds.get_data(dataset="recent")
    assert extra.shape == (5, 9) and np.array_equal(extra, ds.data.iloc[:5].to_numpy())
    back = ds.inverse_transform(ds.data)
    assert list(back.columns) == list(table.columns)
    assert back["zip"].tolist() == table["zip"].astype(float).tolist()
    np.testing.assert_allclose(back["x2"], table["x2"])
    # Imputation is not undone: the filled cell keeps its filled value.
    assert back["cat"].isna().sum() == 0


def test_save_and_load_replay_the_fitted_steps(ds, table, tmp_path, mlflow_home):
    record_all(ds)
    ds.preprocess()
    expected = ds.transform(table)
    run = ds.mlflow_client.create_run(ds.mlflow_client.create_experiment("prep"))
    ds.save_preprocessing(str(tmp_path / "steps"), run_id=run.info.run_id)
    other = LocalDataSet(name="steps")
    other.load_dataframe(table)
    other.load_preprocessing(str(tmp_path / "steps.pkl"))
    pd.testing.assert_frame_equal(other.transform(table), expected)
    pd.testing.assert_frame_equal(other.inverse_transform(expected), ds.inverse_transform(expected))
    other.preprocess()
    pd.testing.assert_frame_equal(other.data, ds.data)
    ds.reset_preprocess()
    assert ds.get_preprocessor().steps == [] and ds.data.equals(ds.raw_data)


@pytest.mark.parametrize("record", [
    lambda ds: ds.impute_missing(features=("x1", "x9")),
    lambda ds: ds.scale_numerical(features="X2"),
    lambda ds: ds.bin_numerical(features=["x1", "nope"]),
    lambda ds: ds.encode_categorical(features="colour"),
])
def test_a_step_on_a_feature_that_does_not_exist_is_refused_when_recorded(ds, record):
    with pytest.raises(ValueError, match="is not a column of the data set; the columns are: x1, cat, x2, zip, y"):
        record(ds)
    assert ds.get_preprocessor().steps == []


def test_a_step_on_a_column_an_earlier_step_adds_is_checked_when_fitted(ds, table):
    ds.impute_missing(features="x1")
    ds.scale_numerical(features=("x1_missing_nan", "x2"), method="standardize")
    ds.preprocess()
    assert ds.data["x1_missing_nan"].mean() == pytest.approx(0)
    ds.scale_numerical(features="x1_missing")
    with pytest.raises(ValueError, match="'x1_missing' is not a column of the data set; the columns are: x1, "
                                         "x1_missing_nan, cat"):
        ds.preprocess()
    assert ds.data["x1_missing_nan"].mean() == pytest.approx(0)  # the data as the last preprocess left them


@pytest.mark.parametrize("record, message", [
    (lambda ds: ds.scale_numerical(features="x2", minmax_range=(-10 ** 308, 10 ** 308)),
     r"Scaling \('minmax' onto \[-1e\+308, 1e\+308\]\) of feature 'x2' gives 40 values that are not finite "
     r"\(\d+ NaN, \d+ infinite\) where 'x2' was finite; choose settings that keep them finite, such as a narrower "
     r"range\."),
    # The missing cells of x1 stay missing: only the values it had are counted.
    (lambda ds: ds.scale_numerical(features="x1", method="log1p"),
     r"Scaling \('log1p'\) of feature 'x1' gives \d+ values that are not finite \(\d+ NaN, 0 infinite\) where 'x1' "
     r"was finite"),
])
def test_a_step_that_turns_finite_values_into_none_is_refused_naming_it_and_the_feature(ds, record, message):
    ds.scale_numerical(features="x2", method="standardize")
    ds.preprocess()
    before, fitted = ds.data.copy(), ds.get_preprocessor().fitted_steps
    record(ds)
    with pytest.raises(ValueError, match=message):
        ds.preprocess()
    # The data and the fitted steps stay as the last preprocess left them.
    assert ds.data.equals(before) and ds.get_preprocessor().fitted_steps == fitted


@pytest.mark.filterwarnings("error:Mismatched null-like values:FutureWarning")
@pytest.mark.parametrize("record", [
    lambda ds: ds.encode_categorical(features=("cat", "zip")),
    lambda ds: ds.encode_categorical(features="cat", method="onehot"),
    lambda ds: ds.encode_categorical(features="cat", method="target"),
    lambda ds: ds.impute_missing(features="cat", method="most_frequent"),
], ids=["ordinal", "onehot", "target", "imputation"])
def test_a_step_takes_a_missing_none_as_a_missing_nan(table, record):
    # A table read back from a registration holds NaN where a text is missing; one built in
    # memory may hold None, and pandas' string column pd.NA: each is missing, and gives the
    # same data by every step.
    tables = {missing: table.assign(cat=table["cat"].where(table["cat"].notna(), missing))
              for missing in (None, np.nan)}
    tables[pd.NA] = table.assign(cat=table["cat"].astype("string"))
    assert tables[None]["cat"][7] is None and tables[np.nan]["cat"][7] is not None
    assert tables[pd.NA]["cat"][7] is pd.NA
    fitted = []
    for frame in tables.values():
        ds = LocalDataSet(name="steps")
        ds.load_dataframe(frame)
        record(ds)
        ds.preprocess()
        fitted.append(ds)
    assert fitted[0].all_feature_types == fitted[1].all_feature_types == fitted[2].all_feature_types
    pd.testing.assert_frame_equal(fitted[0].data, fitted[1].data)
    # Filled, a string column stays one: the same values, of its own type.
    pd.testing.assert_frame_equal(fitted[2].data, fitted[0].data, check_dtype=False)
    for ds in fitted:
        for missing, frame in tables.items():
            pd.testing.assert_frame_equal(ds.transform(frame), fitted[0].data,
                                          check_dtype=missing is not pd.NA and ds is not fitted[2])


NAN = np.nan
# The gappy table's x, text, string and date binned and encoded by hand: rows 1 and 5, which
# miss them all, stay missing in every column a feature gives.
BINNED_AND_ENCODED = pd.DataFrame({
    "x": [0, NAN, 1, 2, 2, NAN],                          # edges 1, 4, 7, 10 of the present 1, 4, 10, 7
    "text": [1, NAN, 0, 2, 0, NAN],                       # b, a, c, a in the order a, b, c
    "string_b": [1, NAN, 0, 0, 0, NAN], "string_c": [0, NAN, 0, 1, 0, NAN],
    "date": [1, NAN, 0, 2, 0, NAN],
    "y": [0, 1, 1, 0, 1, 1],
})


def record_gappy_steps(ds):
    ds.bin_numerical(features="x", bins=3)
    ds.encode_categorical(features=("text", "date"))
    ds.encode_categorical(features="string", method="onehot")


def test_missing_cells_stay_missing_through_the_chain_saved_and_loaded(tmp_path):
    table = gappy_table()[["x", "text", "string", "date", "y"]]
    ds = gappy_dataset(list(table.columns))
    record_gappy_steps(ds)
    ds.preprocess()
    pd.testing.assert_frame_equal(ds.data, BINNED_AND_ENCODED, check_dtype=False)
    ds.get_preprocessor().save(str(tmp_path / "steps.pkl"))
    other = gappy_dataset(list(table.columns), complete=True)
    other.load_preprocessing(str(tmp_path / "steps.pkl"))
    pd.testing.assert_frame_equal(other.transform(table), ds.data)
    # Back: the mid-points of x's bins and the categories, missing where they were.
    back = other.inverse_transform(ds.data)
    np.testing.assert_array_equal(back["x"], [2.5, NAN, 5.5, 8.5, 8.5, NAN])
    for name in ("text", "string", "date"):
        assert back[name].isna().tolist() == table[name].isna().tolist()
        assert back[name].iloc[COMPLETE_ROWS].tolist() == table[name].iloc[COMPLETE_ROWS].tolist()


# Files saved by the previous version, which took a missing value for a number or a category:
# gappy_steps.pkl holds the steps of record_gappy_steps fitted on the gappy table (a missing x
# in the top bin, a missing text the NaN code its encoder learnt, a missing string the one-hot
# column string_nan, a missing date -1). The others were saved by it from rows 0 to 5 of
# stored_table(): chain_steps.pkl with impute_missing(features="code", method="constant",
# fill_value=0) (a number for text, refused today), bin_numerical(features="x", bins=3),
# encode_categorical(features=("text", "word", "number", "date")) and
# encode_categorical(features=("grade", "level"), method="onehot"); target_steps.pkl with
# encode_categorical(features=("city", "town"), method="target").
STORED = Path(__file__).resolve().parent / "stored"


def stored_table():
    """Rows 0 to 5 have gaps in x, text, number, date, grade, code and city only; row 6 misses
    every feature, also those that no fitted row missed (word, level, town)."""
    return pd.DataFrame({
        "x": [1.0, NAN, 4.0, 10.0, 7.0, NAN, NAN],
        "text": np.array(["b", None, "a", "c", "a", NAN, None], dtype=object),
        "word": np.array(["b", "a", "a", "c", "b", "a", None], dtype=object),
        "number": [2.0, NAN, 1.0, 3.0, 1.0, NAN, NAN],
        "date": pd.to_datetime(["2021-02-01", None, "2021-01-01", "2021-03-01", "2021-01-01", None, None]),
        "grade": np.array(["b", None, "a", "c", "a", None, None], dtype=object),
        "level": np.array(["b", "a", "a", "c", "b", "a", None], dtype=object),
        "code": np.array(["p", None, "q", "p", None, "q", None], dtype=object),
        "city": np.array(["b", None, "a", "c", "a", None, None], dtype=object),
        "town": np.array(["b", "a", "a", "c", "b", "a", None], dtype=object),
        "y": [0, 1, 1, 0, 1, 1, 0],
    })


def gappy_steps_table():
    return gappy_table()[["x", "text", "string", "date", "y"]]


def loaded(file, table):
    """A data set of ``table`` that loaded the stored ``file``, and what loading it said."""
    ds = LocalDataSet(name="stored")
    ds.load_dataframe(table)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        ds.load_preprocessing(str(STORED / file))
    return ds, [str(warning.message) for warning in said if issubclass(warning.category, UserWarning)]


OBJECTS = {"dtype": object}
DATES = ["2021-02-01", NAN, "2021-01-01", "2021-03-01", "2021-01-01", NAN, NAN]
# Forward and back, what the previous version gave on the same calls (dates decoded as dates,
# where it gave their integer nanoseconds); imputation is not undone.
GAPPY_FORWARD = {
    "x": [0, 2, 1, 2, 2, 2],
    "text": [1, NAN, 0, 2, 0, NAN],
    "string_b": [1.0, 0, 0, 0, 0, 0], "string_c": [0.0, 0, 0, 1, 0, 0], "string_nan": [0.0, 1, 0, 0, 0, 1],
    "date": [1.0, -1, 0, 2, 0, -1],
}
GAPPY_BACK = {
    "x": [2.5, 8.5, 5.5, 8.5, 8.5, 8.5],
    "text": pd.Series(["b", NAN, "a", "c", "a", NAN], **OBJECTS),
    "string": pd.Series(["b", NAN, "a", "c", "a", NAN], **OBJECTS),
    "date": pd.to_datetime(DATES[:6]),
}
CHAIN_FORWARD = {
    "x": [0, 2, 1, 2, 2, 2, 2],
    "text": [1, NAN, 0, 2, 0, NAN, NAN],
    "word": [1.0, 0, 0, 2, 1, 0, -1],
    "number": [1, NAN, 0, 2, 0, NAN, NAN],
    "date": [1.0, -1, 0, 2, 0, -1, -1],
    "grade_b": [1.0, 0, 0, 0, 0, 0, 0], "grade_c": [0.0, 0, 0, 1, 0, 0, 0], "grade_nan": [0.0, 1, 0, 0, 0, 1, 1],
    "level_b": [1.0, 0, 0, 0, 1, 0, 0], "level_c": [0.0, 0, 0, 1, 0, 0, 0],
    "code": pd.Series(["p", 0, "q", "p", 0, "q", 0], **OBJECTS),
    "code_missing_nan": [0, 1, 0, 0, 1, 0, 1],
}
CHAIN_BACK = {
    "x": [2.5, 8.5, 5.5, 8.5, 8.5, 8.5, 8.5],
    "text": pd.Series(["b", NAN, "a", "c", "a", NAN, NAN], **OBJECTS),
    "word": pd.Series(["b", "a", "a", "c", "b", "a", None], **OBJECTS),
    "number": pd.Series([2.0, NAN, 1.0, 3.0, 1.0, NAN, NAN], **OBJECTS),
    "date": pd.to_datetime(DATES),
    "grade": pd.Series(["b", NAN, "a", "c", "a", NAN, NAN], **OBJECTS),
    "level": pd.Series(["b", "a", "a", "c", "b", "a", "a"], **OBJECTS),
    "code": pd.Series(["p", 0, "q", "p", 0, "q", 0], **OBJECTS),
}
TARGET_FORWARD = {"city": [0.0, 1, 1, 0, 1, 1, 1], "town": [0.56, 1, 1, 0, 0.56, 1, 2 / 3]}
STORED_CASES = {
    "gappy": ("gappy_steps.pkl", gappy_steps_table, "Binning (x), Encoding (text, date), Encoding (string)",
              GAPPY_FORWARD, GAPPY_BACK),
    "chain": ("chain_steps.pkl", stored_table,
              "Binning (x), Encoding (text, word, number, date), Encoding (grade, level)", CHAIN_FORWARD, CHAIN_BACK),
    "target": ("target_steps.pkl", stored_table, "Encoding (city, town)", TARGET_FORWARD, None),
}


@pytest.mark.parametrize("case", list(STORED_CASES))
def test_a_file_saved_before_transforms_forward_and_back_as_it_did_and_says_so_once(case):
    file, make_table, named, forward, back = STORED_CASES[case]
    table = make_table()
    ds, said = loaded(file, table)
    assert len(said) == 1
    assert said[0].startswith("The preprocessing file %r holds steps fitted by an earlier version: %s. They treat "
                              "missing values as that version did" % (str(STORED / file), named))
    assert said[0].endswith("Fitting them again with preprocess() gives the current treatment: a missing value "
                            "stays missing.")
    out = ds.transform(table)
    pd.testing.assert_frame_equal(out[list(forward)], pd.DataFrame(forward))
    left = [name for name in out.columns if name not in forward]
    pd.testing.assert_frame_equal(out[left], table[left])
    if back is None:
        with pytest.raises(AttributeError):  # target encoding is not undone, as before
            ds.inverse_transform(out)
        return
    restored = ds.inverse_transform(out)
    assert restored.columns.tolist() == table.columns.tolist()
    pd.testing.assert_frame_equal(restored[list(back)], pd.DataFrame(back))


def test_preprocess_after_loading_a_file_saved_before_fits_the_current_treatment(tmp_path):
    table = gappy_steps_table()
    ds, _ = loaded("gappy_steps.pkl", table)
    stored = ds.transform(table)
    ds.preprocess()
    pd.testing.assert_frame_equal(ds.data, BINNED_AND_ENCODED, check_dtype=False)
    # On complete rows both treatments agree; the stored file's string_nan column is all 0 there.
    pd.testing.assert_frame_equal(stored.drop(columns="string_nan").iloc[COMPLETE_ROWS],
                                  ds.data.iloc[COMPLETE_ROWS], check_dtype=False)
    # Saved now, the steps say which treatment they hold: loading them says nothing.
    ds.get_preprocessor().save(str(tmp_path / "steps.pkl"))
    other = gappy_dataset(list(table.columns))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        other.load_preprocessing(str(tmp_path / "steps.pkl"))
    pd.testing.assert_frame_equal(other.transform(table), ds.data)


def test_a_constant_the_earlier_version_took_is_kept_by_its_loaded_file():
    table = stored_table()
    ds, _ = loaded("chain_steps.pkl", table)
    expected = ds.transform(table)
    assert expected["code"].tolist() == ["p", 0, "q", "p", 0, "q", 0]
    ds.set_raw_extra_data("new", table)
    pd.testing.assert_frame_equal(ds.get_frame(dataset="new", columns=list(expected.columns)), expected)
    ds.bin_numerical(features="town")  # a step recorded after loading
    # Fitted again, the imputation is refused as it is today; the loaded steps stay.
    with pytest.raises(ValueError, match="The constant 0 does not fit the text feature code"):
        ds.preprocess()
    pd.testing.assert_frame_equal(ds.transform(table), expected)
