import numpy as np
import pandas as pd
import pytest

from kavrin.data.utils.checks import check_duplicate, check_inf, check_nan, check_type, is_date_column, is_numeric
from kavrin.data.utils.statistics import analyze_mixed


@pytest.mark.parametrize("column, expected", [
    (pd.Series([1, 2, 3, 4, 5] * 2), "categorical"),
    (pd.Series([1, 2, 3, 4, 5, 6] * 2), "numerical"),
    (pd.Series([1.0, 2.0, np.nan]), "numerical"),
    (pd.Series([1.0, 2.0, 2.0]), "categorical"),
    (pd.Series([True, False, True]), "categorical"),
    (pd.Series(["1", "2", "x"], dtype=object), "mixed"),
    (pd.Series(["1", None, "3"], dtype=object), "mixed"),
    (pd.Series(["w%d" % i for i in range(50)], dtype=object), "categorical"),
    (pd.Series([None, None], dtype=object), "categorical"),
    (pd.Series([np.nan, np.nan]), "numerical"),
    (pd.Series(pd.to_datetime(["2020-01-01", "2021-05-01"])), "date"),
    (pd.Series(["2020-01-01", "2020-03-01"], dtype=object), "date"),
    (pd.Series(["2020-01-01", None], dtype=object), "categorical"),
    # Text held as pandas "string" or "category" is typed like object text.
    (pd.Series(["w%d" % i for i in range(50)], dtype="string"), "categorical"),
    (pd.Series(["1", "2", "x"], dtype="string"), "mixed"),
    (pd.Series(["a", "b", None], dtype="category"), "categorical"),
    (pd.Series([1, 2, 3, 4, 5, 6, 7], dtype="category"), "numerical"),
])
def test_column_types(column, expected):
    assert check_type(pd.DataFrame({"c": column}))[0] == [expected]


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3], "categorical"),
    ([np.int64(1), 2.5, True, 3], "categorical"),
    (list(range(10)), "numerical"),
    ([pd.Timestamp("2020-01-01"), 5], "mixed"),
])
def test_numbers_held_as_objects_are_no_dates(values, expected):
    # pandas would read each number as nanoseconds since 1970.
    column = pd.Series(values, dtype=object)
    assert not is_date_column(column)
    assert check_type(pd.DataFrame({"c": column}))[0] == [expected]


def test_values_the_float_conversion_refuses_are_categories_of_a_mixed_column():
    column = pd.Series([pd.Timestamp("2020-01-01"), "abc", 5, 6.5, "abc"], dtype=object)
    assert check_type(pd.DataFrame({"c": column})) == (["mixed"], {"c": [pd.Timestamp("2020-01-01"), "abc"]})
    record = analyze_mixed("c", column.to_numpy()[[0, 2, 3]])
    assert record["categories"].tolist() == [pd.Timestamp("2020-01-01")] and record["counts"].tolist() == [1]
    assert record["mean"] == 5.75


def test_bound_on_categories_and_order_of_results():
    frame = pd.DataFrame({"six": [1, 2, 3, 4, 5, 6], "mix": ["1", "x", "2", "y", "x", None],
                          "pure": ["1", None, "3", "4", "5", "6"]})
    assert check_type(frame) == (["numerical", "mixed", "mixed"], {"mix": ["x", "y"]})
    assert check_type(frame, 6)[0][0] == "categorical"
    assert check_type(frame, max_categories=0)[0][0] == "numerical"
    assert check_type(pd.DataFrame()) == ([], {})


def test_rows_without_values():
    frame = pd.DataFrame({"text": pd.Series([], dtype=object), "number": pd.Series([], dtype=float)})
    assert check_type(frame)[0] == ["date", "categorical"]


@pytest.mark.parametrize("bound, received", [(None, "NoneType"), (True, "bool"), (np.int64(5), "int64"), (5.0, "float")])
def test_bound_must_be_an_integer(bound, received):
    with pytest.raises(TypeError, match=r"^Argument 'max_categories' has incorrect type \(expected int, got %s\)$" % received):
        check_type(pd.DataFrame({"a": [1]}), bound)


def test_date_test_comes_first_and_needs_every_value():
    assert is_date_column(pd.Series(["2020-01-01"] * 3 + ["2020-01-02"]))
    assert not is_date_column(pd.Series([20200101, 20200102]))
    many = pd.Series(["2020-01-%02d" % (i % 28 + 1) for i in range(40)] + ["nonsense"], dtype=object)
    assert not is_date_column(many)
    assert is_date_column(many[:-1])


def test_cell_masks():
    data = np.array([[1.0, np.inf], [np.nan, -np.inf]])
    assert check_nan(data).tolist() == [[False, False], [True, False]]
    assert check_inf(data).tolist() == [[False, True], [False, True]]
    texts = np.array(["inf", None, float("inf")], dtype=object)
    assert check_inf(texts).ravel().tolist() == [False, False, True]
    assert check_nan(texts).shape == (3, 1)
    assert check_nan(["", None]).ravel().tolist() == [False, True]


def test_duplicates_keep_every_copy_and_their_labels():
    found = check_duplicate(np.array([[1, 2], [3, 4], [1, 2]]))
    assert found.index.tolist() == [0, 2]
    assert check_duplicate(pd.DataFrame({"a": [np.nan, np.nan, 1.0]})).shape[0] == 2
    assert check_duplicate(np.array([[1], [2]])).empty
    signed_zeros = np.array([[0.0, 1.0], [-0.0, 1.0], [np.nan, 2.0], [np.nan, 2.0], [3.0, 3.0]])
    assert check_duplicate(signed_zeros).index.tolist() == [0, 1, 2, 3]
    mixed = np.array([[1, "a"], [1.0, "a"], [2, "b"], ["2", "b"]], dtype=object)
    assert check_duplicate(mixed).index.tolist() == [0, 1]


@pytest.mark.parametrize("value, expected", [
    ("3.5", True), ("1e3", True), ("nan", True), ("-Infinity", True), (" 7 ", True), (4, True), (True, True),
    ("abc", False), ("", False),
])
def test_is_numeric(value, expected):
    assert is_numeric(value) is expected


@pytest.mark.parametrize("value", [None, [1]])
def test_is_numeric_raises_for_values_without_conversion(value):
    with pytest.raises(TypeError):
        is_numeric(value)


@pytest.mark.parametrize("values", [
    [2**53, 2**53 + 1, 2**53],                      # integers beyond float precision
    [10**400, 1, -10**400],                         # integers beyond the float range
    [2**53 + 1, float(2**53), 7],                   # an integer and its float neighbour
    [np.int64(2**62 + 1), np.int64(2**62), np.int64(2**62 + 1)],
    [np.uint64(2**64 - 1), np.uint64(2**64 - 2), 3],
    [np.longdouble(1) + np.longdouble(2.0**-60), np.longdouble(1), 1.0],
    [pd.NA, 1, 2, pd.NA],
    [pd.NaT, 1, 1],
    [float("inf"), 2**60 + 1, 2**60, float("-inf")],
    [None, np.nan, 1.0, 1],
    [-0.0, 0, 0.0, np.float32(0.5), 0.5],
    [1.5, 2.5, 1.5],                                # the fast path's own case
])
def test_column_checks_agree_with_pandas_on_object_columns(values):
    # Object columns, as a table with text columns arrives (pandas cannot build a frame
    # from an object array holding 10**400, so the frame is built column by column).
    frame = pd.DataFrame({"number": pd.Series(values, dtype=object), "text": pd.Series(["t"] * len(values))})
    data = frame.copy()
    assert np.array_equal(check_nan(data), frame.isna().to_numpy())
    assert np.array_equal(check_inf(data), frame.isin([np.inf, -np.inf]).to_numpy())
    duplicated = check_duplicate(data)
    assert data.equals(frame)
    assert duplicated.index.tolist() == frame.index[frame.duplicated(keep=False)].tolist()
    assert duplicated.equals(frame.loc[frame.duplicated(keep=False)])
