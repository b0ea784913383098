import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet


@pytest.fixture
def ds(frame):
    data_set = LocalDataSet(name="toy")
    data_set.load_dataframe(frame)
    return data_set


def test_empty_data_set_reads_out_nothing_and_refuses_data_calls():
    ds = LocalDataSet()
    assert (ds.name, ds.experiment_name, ds.data, ds.shape, ds.task_type) == ("dataset", "default", None, None, None)
    assert ds.feature_names == [] and ds.get_data_list() == [] and ds.n_features == 0
    with pytest.raises(ValueError, match="has no data"):
        ds.get_X_y_data()


def test_loading_types_columns_and_takes_the_last_as_target(ds, frame):
    assert ds.all_feature_names == list(frame.columns)
    assert ds.all_feature_types == ["numerical", "numerical", "categorical", "categorical", "categorical", "numerical"]
    assert (ds.target_feature_name, ds.task_type, ds.target_feature_index) == ("y", "Regression", 5)
    assert ds.feature_names == ["x1", "x2", "colour", "w", "group"] and ds.n_features == 5
    frame.loc[0, "x1"] = 99.0
    assert ds.data.loc[0, "x1"] == 0.0  # the loaded table is a copy


def test_load_refuses_bad_tables(ds):
    with pytest.raises(TypeError, match="expected DataFrame, got ndarray"):
        ds.load_dataframe(np.zeros((2, 2)))
    with pytest.raises(ValueError, match="distinct"):
        ds.load_dataframe(pd.DataFrame([[1, 2]], columns=["a", "a"]))
    assert ds.target_feature_name == "y"


def test_loading_types_numbers_held_as_objects_and_a_column_of_dates_texts_and_numbers():
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"c": pd.Series([pd.Timestamp("2020-01-01"), "abc", 5], dtype=object),
                                    "n": pd.Series([1, 2, 3], dtype=object), "y": [0.0, 1.0, 2.5]}))
    assert ds.all_feature_types == ["mixed", "categorical", "categorical"]


def test_integer_column_labels_become_text():
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame(np.arange(12.0).reshape(4, 3)))
    assert ds.all_feature_names == ["0", "1", "2"] and ds.target_feature_name == "2"


def test_builtin_demonstration_table_loads():
    ds = LocalDataSet()
    ds.load("TaiwanCredit")
    assert ds.task_type == "Classification" and ds.target_feature_name == "FlagDefault"
    X, y, w = ds.get_X_y_data()
    assert X.dtype == float and set(np.unique(y)) == {0.0, 1.0} and w is None


def test_partitions_and_the_array_contract(ds):
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.3, random_state=1)
    assert ds.get_data_list() == ["main", "train", "test"]
    sizes = {name: ds.get_X_y_data(dataset=name)[0].shape[0] for name in ("main", "train", "test")}
    assert sizes == {"main": 10, "train": 7, "test": 3}
    X, y, w = ds.get_X_y_data(dataset="test")
    assert X.dtype == object and X.shape[1] == len(ds.feature_names) == 4
    assert y.shape == (3, 1) and y.dtype == float and w.shape == (3,)
    full = ds.get_data(dataset="test")
    assert full.shape == (3, 6)
    assert np.array_equal(full[:, ds.all_feature_names.index("y")].astype(float), y.ravel())
    assert ds.train_x.shape == (7, 4)
    rows = set(full[:, 0]) | set(ds.get_data(dataset="train")[:, 0])
    assert rows == set(range(10))


def test_same_split_for_the_same_seed(ds, frame):
    ds.set_random_split(test_ratio=0.3, random_state=5)
    other = LocalDataSet()
    other.load_dataframe(frame)
    other.set_random_split(test_ratio=0.3, random_state=5)
    assert np.array_equal(ds.get_data("test"), other.get_data("test"))


def test_numeric_features_give_a_float_matrix(ds):
    ds.set_active_features(["x1", "x2"])
    X, _, _ = ds.get_X_y_data()
    assert X.dtype == float and X.shape == (10, 2)
    assert ds.get_data(active_feature=True).shape == (10, 3)  # the target stays active


@pytest.mark.parametrize("call, error, match", [
    (lambda ds: ds.get_X_y_data(dataset="holdout"), ValueError, "Unknown dataset 'holdout'"),
    (lambda ds: ds.get_X_y_data(dataset="test"), ValueError, "not set"),
    (lambda ds: ds.get_data(dataset=None), TypeError, "expected str, got NoneType"),
    (lambda ds: ds.get_frame(columns=["x1", "nope"]), ValueError, "'nope' is not a column of the data set; the "
                                                                    "columns are: x1, x2, colour"),
    (lambda ds: ds.set_random_split(test_ratio=1.0), ValueError, "strictly between"),
    (lambda ds: ds.set_random_split(random_state=True), TypeError, "random_state"),
    (lambda ds: ds.set_train_idx(train_idx=[0, 10]), ValueError, "outside"),
    (lambda ds: ds.set_test_idx(test_idx=[0.5]), ValueError, "integer"),
    (lambda ds: ds.set_active_samples(sample_idx=[-1]), ValueError, "outside"),
    (lambda ds: ds.set_target("nope"), ValueError, "^Invalid feature name: Feature 'nope' is not in the provided "
                                                "feature_names list. The data set's features are: x1, "),
    (lambda ds: ds.set_target(3), TypeError, "expected str, got int"),
    (lambda ds: ds.set_task_type("Ranking"), ValueError, "Invalid task type"),
    (lambda ds: ds.set_feature_type("x1", "date"), ValueError, "Invalid feature type"),
    (lambda ds: ds.set_active_features(["x1", "nope"]), ValueError, "^Invalid feature name: Feature 'nope' "),
    (lambda ds: ds.set_active_features("x1;x2".split(";")[0:1] and {"x1"}), TypeError, "features"),
])
def test_bad_input_raises_and_changes_nothing(ds, call, error, match):
    before = ds.meta_info.to_dict()
    with pytest.raises(error, match=match):
        call(ds)
    assert ds.meta_info.to_dict() == before


@pytest.mark.parametrize("column, value", [
    (["a", "b", "c", "d"], "'a'"),
    (pd.Series([1.5, None, "x", 2], dtype=object), "'x'"),
    (pd.date_range("2020-01-01", periods=4), "Timestamp"),
])
def test_a_column_becomes_numerical_only_when_its_values_read_as_numbers(column, value):
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"c": column, "y": [0.0, 1.0, 2.0, 3.0]}))
    before = ds.meta_info.to_dict()
    with pytest.raises(ValueError, match=r"Feature 'c' cannot be numerical: it holds the value %s.*, which is not a "
                                         r"number" % value):
        ds.set_feature_type("c", "numerical")
    assert ds.meta_info.to_dict() == before
    ds.summary()  # still readable


def test_numbers_held_as_text_or_beside_missing_values_can_be_numerical():
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"t": ["1", " 2.5", None, "4"], "m": pd.Series([1.5, None, 3, 4], dtype=object),
                                    "y": [0.0, 1.0, 2.0, 3.0]}))
    ds.set_feature_type("t", "numerical")
    ds.set_feature_type("m", "numerical")
    table = ds.summary().table["numerical"]
    assert table.loc["t", "mean"] == pytest.approx(7.5 / 3) and table.loc["m", "missing"] == 1


def test_a_value_of_an_extra_data_set_that_is_no_number_keeps_the_type():
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"c": pd.Series([1, 2, 3, 4], dtype=object), "y": [0.0, 1.0, 2.0, 3.0]}))
    ds.set_feature_type("c", "categorical")
    ds.set_raw_extra_data(name="late", data=pd.DataFrame({"c": [5, "n/a"], "y": [1.0, 2.0]}))
    with pytest.raises(ValueError, match="holds the value 'n/a'"):
        ds.set_feature_type("c", "numerical")
    assert ds.all_feature_types[0] == "categorical"


def test_refused_role_leaves_the_previous_role_in_place(ds):
    ds.set_sample_weight("w")
    with pytest.raises(ValueError, match="already assigned to be sample_weight"):
        ds.set_target("w")
    assert ds.target_feature_name == "y" and ds.task_type == "Regression"


def test_roles_and_types_change_the_read_outs(ds):
    ds.set_target("group")
    assert ds.task_type == "Classification" and "y" in ds.feature_names
    ds.set_task_type("Regression")
    ds.set_feature_type("x1", "categorical")
    assert ds.task_type == "Regression" and ds.all_feature_types[0] == "categorical"
    ds.set_prediction("x2")
    assert ds.prediction_name == "x2" and "x2" not in ds.feature_names


def test_active_samples_restrict_every_partition(ds):
    ds.set_train_idx(train_idx=[0, 1, 2, 3, 4])
    ds.set_test_idx(test_idx=np.array([5, 6, 7, 8, 9]))
    ds.set_active_samples(sample_idx=[0, 2, 4, 6, 8])
    assert ds.get_data("main").shape[0] == 5
    assert ds.get_data("train")[:, 0].tolist() == [0.0, 2.0, 4.0]
    assert ds.get_data("train", active_sample=False).shape[0] == 5
    assert list(ds.meta_info.inactive_sample_idx_test) == [5, 7, 9]
    ds.set_random_split(test_ratio=0.4)
    assert ds.get_data("train").shape[0] + ds.get_data("test").shape[0] == 5
    ds.set_active_samples()
    assert ds.get_data("main").shape[0] == 10


def test_a_partition_size_counts_the_rows_a_frame_would_hold(ds, frame):
    ds.set_train_idx(train_idx=[0, 1, 2, 3, 4])
    ds.set_test_idx(test_idx=np.array([5, 6, 7, 8, 9]))
    ds.set_active_samples(sample_idx=[0, 2, 4, 6, 8])
    ds.set_raw_extra_data(name="recent", data=frame.iloc[:4])
    sizes = {partition: ds.partition_size(partition) for partition in ds.get_data_list()}
    assert sizes == {partition: len(ds.get_frame(partition)) for partition in ds.get_data_list()}
    assert sizes == {"main": 5, "train": 3, "test": 2, "recent": 4}
    with pytest.raises(ValueError, match="Unknown dataset"):
        ds.partition_size("nowhere")


def test_protected_features_are_held_apart_from_the_model(ds):
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_protected_features(["group", "colour"])
    assert ds.protected_feature_names == ["group", "colour"]
    assert "group" not in ds.feature_names and "colour" not in ds.feature_names
    protected = ds.get_protected_data(dataset="test")
    assert protected.shape == (3, 2)
    assert protected[:, 1].tolist() == ds.get_data("test")[:, 2].tolist()
    assert ds.protected_data.columns.tolist() == ["group", "colour"] and ds.protected_data.loc[0, "group"] == "a"
    with pytest.raises(ValueError, match="protected"):
        ds.set_target("group")
    with pytest.raises(ValueError, match="protected"):
        ds.set_active_features(["x1", "group"])
    ds.set_protected_features(None)
    assert ds.protected_feature_names == [] and "group" in ds.feature_names
    with pytest.raises(ValueError, match="no protected features"):
        ds.get_protected_data()


@pytest.mark.parametrize("features, error", [(["nope"], ValueError), (["y"], ValueError), ([1], TypeError),
                                             ({"group"}, TypeError)])
def test_protected_features_refuse_bad_names(ds, features, error):
    with pytest.raises(error):
        ds.set_protected_features(features)
    assert ds.protected_feature_names == [] and "group" in ds.feature_names


def test_extra_data_sets(ds, frame):
    ds.set_protected_features("group")
    ds.set_raw_extra_data(name="recent", data=frame.iloc[:4][frame.columns[::-1]])
    assert ds.get_data_list() == ["main", "recent"]
    assert ds.get_data("recent").tolist() == frame.iloc[:4].to_numpy().tolist()
    assert ds.get_protected_data("recent").ravel().tolist() == ["a", "b", "a", "b"]
    with pytest.raises(ValueError, match="lacks the columns"):
        ds.set_raw_extra_data(name="bad", data=frame.drop(columns="x1"))
    with pytest.raises(ValueError, match="cannot be named"):
        ds.set_raw_extra_data(name="train", data=frame)
    with pytest.raises(ValueError, match="'recent' has no rows"):
        ds.set_raw_extra_data(name="recent", data=frame.iloc[:0])
    assert ds.get_data("recent").shape[0] == 4  # the extra dataset set before is kept
    ds.delete_extra_data("recent")
    assert ds.get_data_list() == ["main"]
    with pytest.raises(ValueError, match="Unknown extra dataset"):
        ds.delete_extra_data("recent")


def test_loading_new_data_drops_what_belonged_to_the_old_table(ds, frame):
    ds.set_random_split()
    ds.set_protected_features("group")
    ds.set_raw_extra_data(name="more", data=frame)
    ds.load_dataframe(frame)
    assert ds.get_data_list() == ["main"] and ds.protected_feature_names == []


def test_html_display_escapes_data_names():
    ds = LocalDataSet(name="<i>n</i>")
    ds.load_dataframe(pd.DataFrame({"<script>": [1.0, 2.0], "y": [1.0, 2.0]}))
    text = ds._repr_html_()
    assert "<script>" not in text and "<i>n</i>" not in text


def _typed_table(n_rows=12):
    rng = np.random.RandomState(0)
    numbers = rng.normal(size=n_rows)
    numbers[3] = np.nan
    return pd.DataFrame({
        "f": numbers,
        "i": np.arange(n_rows, dtype=np.int64),
        "b": np.arange(n_rows) % 3 == 0,
        "I": pd.array([1, None] + list(range(n_rows - 2)), dtype="Int64"),
        "B": pd.array([True, None] + [False] * (n_rows - 2), dtype="boolean"),
        "s": ["a", None] + ["b", "c"] * ((n_rows - 2) // 2),
        "S": pd.array(["x", None] + ["y"] * (n_rows - 2), dtype="string"),
        "c": pd.Categorical(["p", None] + ["q"] * (n_rows - 2)),
        "d": pd.to_datetime(["2020-01-01", None] + ["2021-02-03"] * (n_rows - 2)),
        "dz": pd.date_range("2020-01-01", periods=n_rows, tz="Europe/Zurich"),
        "w": rng.uniform(1, 2, n_rows),
        "y": rng.normal(size=n_rows),
    })


def _cells(array):
    return array.dtype, array.shape, [(type(value), str(value)) for value in array.ravel()]


@pytest.mark.parametrize("features", [None, ["f", "i", "b", "I", "B"]])
@pytest.mark.parametrize("partition", ["main", "train", "test", "extra"])
def test_arrays_hold_the_values_pandas_gives(features, partition):
    # Read straight from the columns: the values, types, shapes and row order of pandas' own
    # conversion of the partition's rows.
    table = _typed_table()
    ds = LocalDataSet()
    ds.load_dataframe(table)
    ds.set_sample_weight("w")
    ds.set_train_idx(np.array([7, 0, 3, 5, 1, 10, 8]))
    ds.set_test_idx(np.array([2, 11, 4, 6, 9]))
    ds.set_active_samples(np.array([0, 2, 3, 5, 6, 7, 8, 9, 10, 11]))  # rows 1 and 4 inactive
    ds.set_raw_extra_data("extra", table.iloc[::-1].reset_index(drop=True))
    if features is not None:
        ds.set_active_features(features)
    rows = {"main": [0, 2, 3, 5, 6, 7, 8, 9, 10, 11], "train": [7, 0, 3, 5, 10, 8], "test": [2, 11, 6, 9],
            "extra": list(range(11, -1, -1))}[partition]
    names = ds.feature_names
    expected = table.iloc[rows]

    def block(columns):
        selected = expected[columns]
        numeric = all(pd.api.types.is_numeric_dtype(dtype) and not isinstance(dtype, pd.CategoricalDtype)
                      for dtype in selected.dtypes)
        if numeric:
            return selected.to_numpy(dtype=float, na_value=np.nan)
        values = selected.to_numpy(dtype=object)
        # A nullable column's missing cells (pd.NA) come as NaN, as those of a float column.
        values[np.frompyfunc(lambda value: value is pd.NA, 1, 1)(values).astype(bool)] = np.nan
        return values

    X, y, w = ds.get_X_y_data(partition)
    assert _cells(X) == _cells(block(names))
    assert _cells(y) == _cells(block(["y"]))
    assert _cells(w) == _cells(expected["w"].to_numpy(dtype=float))
    frame = ds.get_frame(partition, names + ["y"])
    assert frame.index.equals(pd.RangeIndex(len(rows))) and frame.columns.tolist() == names + ["y"]
    pd.testing.assert_frame_equal(frame, expected[names + ["y"]].reset_index(drop=True))
    X[:], w[:] = 0, 0
    assert _cells(ds.get_X_y_data(partition)[0]) == _cells(block(names))  # the arrays are copies
    assert _cells(ds.get_X_y_data(partition)[2]) == _cells(expected["w"].to_numpy(dtype=float))


def test_a_raw_copy_shares_the_tables_and_changes_apart(ds):
    ds.set_target("y")
    ds.set_feature_type("x1", "categorical")
    ds.set_active_samples(sample_idx=[0, 1, 2, 3, 4, 5, 6, 7])
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.set_raw_extra_data(name="recent", data=ds.raw_data.iloc[:3])
    ds.scale_numerical(features=["x2"], method="standardize")
    ds.preprocess()
    copy = ds.raw_copy()
    assert copy.raw_data is ds.raw_data and copy.data is ds.raw_data and type(copy) is LocalDataSet
    assert copy.get_data_list() == ["main", "train", "test", "recent"]
    assert copy.all_feature_types[0] == "categorical" and copy.target_feature_name == "y"
    assert copy.get_data("train").shape == ds.get_data("train").shape
    assert copy.get_data("main")[:, 1].tolist() == ds.raw_data["x2"].iloc[:8].tolist()
    before = ds.to_df(raw_data=False)
    copy.set_active_samples(sample_idx=[0, 1])
    copy.set_feature_type("x1", "numerical")
    copy.scale_numerical(features=["x2"], method="minmax")
    copy.preprocess()
    assert ds.shape[0] == 10 and ds.get_data("main").shape[0] == 8 and ds.all_feature_types[0] == "categorical"
    assert ds.to_df(raw_data=False).equals(before)
