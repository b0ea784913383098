from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from tests.data.conftest import StandInOneHot, StandInScale

import kavrin
from kavrin.data.dataset import LocalDataSet
from kavrin.data.exploration.base import DataExplorer
from kavrin.data.preprocessing.base import Preprocessing
from kavrin.data.dataset import EXPLORER, PREPROCESSING
from kavrin.utils.forwarding import forward, records, runs


class EchoAnalysis:
    """Test stand-in of an analysis: returns what it was run with."""

    def __init__(self, dataset):
        self.dataset = dataset

    def run(self, feature, dataset="main", threshold=0.5, bins=10, flag=False):
        """Echo the settings of a run."""
        return {"dataset_object": self.dataset, "feature": feature, "dataset": dataset,
                "threshold": threshold, "bins": bins, "flag": flag}


class WindowAnalysis:
    """Test stand-in of an analysis with an optional tuple argument."""

    def __init__(self, dataset):
        self.dataset = dataset

    def run(self, dataset="main", minmax_range=(0, 1), n_quantiles=1000):
        """Echo a window."""
        return minmax_range, n_quantiles


class EchoDataSet(LocalDataSet):
    @forward(EXPLORER, WindowAnalysis.run)
    def window(self, dataset: str = "main", minmax_range: tuple | None = (0, 1), n_quantiles: int = 1000):
        ...

    @forward(EXPLORER, EchoAnalysis.run)
    def echo(self, feature: str, dataset: str = "main", threshold: float = 0.5, bins: int = 10, flag=False):
        ...

    # A front method may reach a helper method of another name.
    @forward(EXPLORER, EchoAnalysis.run, method="echo")
    def echo_renamed(self, feature: str, dataset: str = "train", threshold: float = 1, bins: int = 2, flag=True): ...

    @forward(PREPROCESSING, StandInScale.run, returns=False)
    def center(self, features=None, dataset: str = "main", method: str = "center"):
        ...


@pytest.fixture
def echo_set(monkeypatch):
    monkeypatch.setattr(DataExplorer, "echo", runs(EchoAnalysis), raising=False)
    monkeypatch.setattr(DataExplorer, "window", runs(WindowAnalysis), raising=False)
    monkeypatch.setattr(Preprocessing, "center", records(StandInScale), raising=False)
    return EchoDataSet(name="echo")


@pytest.fixture
def ds(frame):
    data_set = LocalDataSet(name="toy")
    data_set.load_dataframe(frame)
    data_set.set_sample_weight("w")
    data_set.set_protected_features("group")
    return data_set


def test_package_root_exports_the_data_set():
    assert kavrin.DataSet is LocalDataSet


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((), {"experiment_name": 1}, "Argument 'experiment_name' has incorrect type (expected str, got int)"),
    (("a", "b", "c"), {}, "__init__() takes at most 3 positional arguments (4 given)"),
])
def test_constructor_checks_its_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        LocalDataSet(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_defaults_and_private_helpers():
    first, second = LocalDataSet(), LocalDataSet("named")
    assert (first.name, first.experiment_name, second.name, second.experiment_name) == (
        "dataset", "default", "named", "default")
    assert first.get_preprocessor() is first.get_preprocessor()
    assert first.get_preprocessor() is not second.get_preprocessor()
    assert first.get_preprocessor().dataset is first


def test_forwarded_call_hands_every_argument_by_name(echo_set):
    result = echo_set.echo("x", bins=3)
    assert result == {"dataset_object": echo_set, "feature": "x", "dataset": "main", "threshold": 0.5, "bins": 3,
                      "flag": False}
    assert echo_set.echo("x", "train", 1)["threshold"] == 1.0
    assert type(echo_set.echo("x", threshold=np.float32(2))["threshold"]) is float
    assert EchoDataSet.echo.__doc__ == EchoAnalysis.run.__doc__
    assert echo_set.echo_renamed("y") == {"dataset_object": echo_set, "feature": "y", "dataset": "train",
                                          "threshold": 1.0, "bins": 2, "flag": True}


@pytest.mark.parametrize("kwargs, message", [
    ({"feature": None}, "Argument 'feature' has incorrect type (expected str, got NoneType)"),
    ({"feature": "x", "bins": True}, "Argument 'bins' has incorrect type (expected int, got bool)"),
    ({"feature": "x", "dataset": np.str_("main")}, "Argument 'dataset' has incorrect type (expected str, got str_)"),
    ({"feature": "x", "threshold": "high"}, "Argument 'threshold' has incorrect type (expected float, got str)"),
])
def test_forwarded_call_refuses_wrong_types_before_forwarding(echo_set, kwargs, message):
    with pytest.raises(TypeError) as info:
        echo_set.echo(**kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        echo_set.echo("x", sample_method="random")


@pytest.mark.parametrize("kwargs, outcome", [
    ({}, ((0, 1), 1000)),
    ({"minmax_range": None}, (None, 1000)),
    ({"minmax_range": [0, 1]}, "Argument 'minmax_range' has incorrect type (expected tuple, got list)"),
    ({"n_quantiles": True}, "Argument 'n_quantiles' has incorrect type (expected int, got bool)"),
    # Checked in parameter order: the earlier argument is reported.
    ({"minmax_range": [0, 1], "n_quantiles": True}, "Argument 'minmax_range' has incorrect type (expected tuple, got list)"),
])
def test_optional_tuple_arguments(echo_set, kwargs, outcome):
    if isinstance(outcome, str):
        with pytest.raises(TypeError) as info:
            echo_set.window(**kwargs)
        assert str(info.value) == outcome
    else:
        assert echo_set.window(**kwargs) == outcome


def test_recording_method_records_the_full_settings_and_changes_no_data(echo_set, frame):
    echo_set.load_dataframe(frame)
    assert echo_set.center(features="x1") is None
    assert echo_set.get_preprocessor().steps == [
        (StandInScale, {"features": "x1", "dataset": "main", "method": "center"})]
    assert echo_set.data.equals(echo_set.raw_data)
    with pytest.raises(TypeError):
        echo_set.center(method=None)
    assert len(echo_set.get_preprocessor().steps) == 1


def record(ds, step_class, **settings):
    ds.get_preprocessor()._record(step_class, settings)


def test_preprocess_fits_a_chain_and_rebuilds_the_schema(ds, frame):
    ds.set_raw_extra_data(name="recent", data=frame.iloc[:3])
    record(ds, StandInScale, features=("x1", "x2"), dataset="main")
    record(ds, StandInOneHot, features=("colour", "group"))
    ds.preprocess()
    assert ds.all_feature_names == ["x1", "x2", "colour_blue", "colour_green", "colour_red", "w",
                                    "group_a", "group_b", "y"]
    assert ds.data["x1"].mean() == pytest.approx(0.0)
    # The columns derived from the protected "group" stay out of the model, like "group" itself.
    assert ds.feature_names == ["x1", "x2", "colour_blue", "colour_green", "colour_red"]
    assert (ds.target_feature_name, ds.sample_weight_name, ds.task_type) == ("y", "w", "Regression")
    assert ds.get_protected_data().ravel().tolist() == list(frame["group"])
    recent = ds.get_data("recent")
    assert recent.shape == (3, 9) and recent[0, 0] == pytest.approx(-4.5)
    ds.preprocess()  # extra data come from their raw tables every time
    assert np.array_equal(ds.get_data("recent"), recent)


def test_transform_and_inverse_transform_round_trip(ds, frame):
    record(ds, StandInScale)
    record(ds, StandInOneHot, features=("colour",))
    ds.preprocess()
    forward = ds.transform(frame)
    pd.testing.assert_frame_equal(forward, ds.data)
    back = ds.inverse_transform(forward)
    pd.testing.assert_frame_equal(back[frame.columns], frame, check_dtype=False)


@pytest.mark.parametrize("index", [
    pd.RangeIndex(100, 110),
    pd.Index(list("abcdefghij"), name="customer"),
    pd.Index([3, 3, 1, 1, 0, 0, 7, 7, 9, 9]),
    pd.date_range("2024-01-01", periods=10, freq="D"),
    pd.MultiIndex.from_arrays([[1] * 5 + [2] * 5, list(range(10))], names=["batch", "row"]),
])
def test_transforms_keep_the_callers_row_index(ds, frame, index):
    record(ds, StandInScale)
    record(ds, StandInOneHot, features=("colour",))
    ds.preprocess()
    labelled = frame.set_axis(index, axis=0)
    forward = ds.transform(labelled)
    pd.testing.assert_index_equal(forward.index, index)
    pd.testing.assert_frame_equal(forward.reset_index(drop=True), ds.data)
    back = ds.get_preprocessor().inverse_transform(forward)
    pd.testing.assert_frame_equal(back[frame.columns], labelled, check_dtype=False)
    # Rows taken out of order keep their own labels and values.
    shuffled = labelled.iloc[::-3]
    pd.testing.assert_frame_equal(ds.inverse_transform(ds.transform(shuffled))[frame.columns], shuffled,
                                  check_dtype=False)


def test_reset_restores_the_raw_table_and_keeps_settings(ds, frame):
    ds.set_raw_extra_data(name="recent", data=frame.iloc[:3])
    record(ds, StandInOneHot, features=("colour",))
    ds.preprocess()
    ds.set_target("x2")
    ds.reset_preprocess()
    assert ds.get_preprocessor().steps == [] and ds.data is ds.raw_data
    assert ds.all_feature_names == list(frame.columns)
    assert (ds.target_feature_name, ds.sample_weight_name) == ("x2", "w")
    assert "group" not in ds.feature_names
    assert np.array_equal(ds.get_data("recent"), frame.iloc[:3].to_numpy())


def test_a_failing_step_leaves_the_data_set_as_it_was(ds):
    record(ds, StandInScale, features="x1")
    ds.preprocess()
    fitted, data, schema = ds.get_preprocessor().fitted_steps, ds.data, ds.meta_info.to_dict()
    record(ds, StandInScale, features="x2", method="explode")
    with pytest.raises(RuntimeError, match="cannot fit"):
        ds.preprocess()
    assert ds.data is data and ds.meta_info.to_dict() == schema
    assert ds.get_preprocessor().fitted_steps == fitted


def test_a_failing_extra_transform_leaves_everything_as_it_was(ds, frame, monkeypatch):
    ds.set_raw_extra_data(name="one", data=frame.iloc[:3])
    ds.set_raw_extra_data(name="two", data=frame.iloc[3:6])
    record(ds, StandInScale, features="x1")
    ds.preprocess()
    before = {name: ds.get_data(name) for name in ds.get_data_list()}
    fitted = ds.get_preprocessor().fitted_steps
    record(ds, StandInScale, features="x2")
    calls = []
    original = Preprocessing.transform

    def transform_then_fail(self, data):
        calls.append(len(data))
        if len(calls) == 2:
            raise RuntimeError("disk full")
        return original(self, data)

    monkeypatch.setattr(Preprocessing, "transform", transform_then_fail)
    with pytest.raises(RuntimeError, match="disk full"):
        ds.preprocess()
    for name, table in before.items():
        assert np.array_equal(ds.get_data(name), table)
    assert ds.get_preprocessor().fitted_steps == fitted


def test_steps_recorded_after_preprocess_wait_for_the_next_one(ds, frame):
    ds.preprocess()
    record(ds, StandInScale)
    assert ds.data.equals(ds.raw_data)
    pd.testing.assert_frame_equal(ds.transform(frame), frame)


@pytest.mark.usefixtures("mlflow_home")
def test_save_uploads_and_load_restores_the_steps(ds, frame, tmp_path, monkeypatch):
    import mlflow

    record(ds, StandInScale)
    ds.preprocess()
    client = ds.mlflow_client
    run_id = client.create_run(client.create_experiment("prep")).info.run_id
    ds.save_preprocessing(str(tmp_path / "prep"), run_id)
    assert os.path.exists(tmp_path / "prep.pkl")
    ds.save_preprocessing(tmp_path / "prep.pkl", run_id)
    assert os.path.exists(tmp_path / "prep.pkl.pkl")
    monkeypatch.chdir(tmp_path)
    unsafe = LocalDataSet(name="../escape/me")
    unsafe.save_preprocessing(None, run_id)
    assert os.path.exists(tmp_path / "_escape_me.pkl")
    assert {item.path for item in client.list_artifacts(run_id)} == {"prep.pkl", "prep.pkl.pkl", "_escape_me.pkl"}
    other = LocalDataSet()
    other.load_dataframe(frame)
    other.load_preprocessing(str(tmp_path / "prep.pkl"))
    assert other.data.equals(other.raw_data)
    pd.testing.assert_frame_equal(other.transform(frame), ds.data)
    assert other.get_preprocessor().fitted_steps[0].dataset is other
    assert mlflow.active_run() is None


def test_save_refuses_a_missing_run_id_before_writing(ds, tmp_path):
    with pytest.raises(TypeError, match="run_id"):
        ds.save_preprocessing(str(tmp_path / "prep"), None)
    with pytest.raises(TypeError):
        ds.save_preprocessing(str(tmp_path / "prep"))
    assert not os.path.exists(tmp_path / "prep.pkl")


def test_load_refuses_a_pickle_that_is_no_preprocessing_file(ds, tmp_path):
    import pickle

    path = tmp_path / "other.pkl"
    path.write_bytes(pickle.dumps([1, 2]))
    with pytest.raises(ValueError, match="not a preprocessing file"):
        ds.load_preprocessing(path)


SAVE_AND_DIE = textwrap.dedent("""
    import os, pickle, signal, sys
    from tests.data.conftest import StandInOneHot
    from tests.utils.store_child import build_dataset

    path, run_id = sys.argv[1:]
    dataset = build_dataset()
    dataset.load_dataframe(dataset.raw_data.assign(colour=["a", "b"] * 20))
    dataset.get_preprocessor()._record(StandInOneHot, {"features": ("colour",)})
    dump = pickle.dump

    def dump_half_and_die(content, handle, *args, **kwargs):
        text = pickle.dumps(content)
        handle.write(text[: len(text) // 2])
        handle.flush()
        os.kill(os.getpid(), signal.SIGKILL)

    pickle.dump = dump_half_and_die
    dataset.save_preprocessing(path, run_id)
""")


def test_a_save_killed_while_writing_keeps_the_file_saved_before(mlflow_home, ds, frame, tmp_path):
    record(ds, StandInScale)
    ds.preprocess()
    client = ds.mlflow_client
    run_id = client.create_run(client.create_experiment("prep")).info.run_id
    ds.save_preprocessing(str(tmp_path / "prep"), run_id)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, MLFLOW_HOME=mlflow_home,
               PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    killed = subprocess.run([sys.executable, "-c", SAVE_AND_DIE, str(tmp_path / "prep"), run_id], env=env,
                            cwd=root, capture_output=True, text=True, timeout=300)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    other = LocalDataSet()
    other.load_dataframe(frame)
    other.load_preprocessing(str(tmp_path / "prep.pkl"))
    pd.testing.assert_frame_equal(other.transform(frame), ds.data)
    stored = os.path.join(mlflow_home, "mlruns", client.get_run(run_id).info.experiment_id, run_id, "artifacts",
                          "prep.pkl")
    with open(stored, "rb") as handle, open(tmp_path / "prep.pkl", "rb") as saved:
        assert handle.read() == saved.read()


@pytest.mark.parametrize("analysis, kwargs", [
    ("summary", {}), ("eda_1d", {"feature": "x0"}), ("eda_2d", {"feature_x": "x0", "feature_y": "x1"}),
    ("eda_correlation", {}), ("eda_pca", {}), ("feature_select_corr", {}), ("feature_select_xgbpfi", {}),
    ("feature_select_rcit", {}), ("detect_outlier_pca", {}), ("detect_outlier_isolation_forest", {}),
    ("detect_outlier_cblof", {}), ("subsample_random", {}), ("data_drift_test", {"dataset1": "train"}),
])
def test_every_analysis_refuses_an_empty_partition_by_name(analysis, kwargs):
    rng = np.random.default_rng(0)
    data_set = LocalDataSet(name="rows")
    data_set.load_dataframe(pd.DataFrame(rng.normal(size=(30, 4)), columns=["x0", "x1", "x2", "y"]))
    data_set.set_random_split()
    data_set.set_test_idx([])
    partition = {"dataset2" if analysis == "data_drift_test" else "dataset": "test"}
    with pytest.raises(ValueError, match="The partition 'test' has no rows"):
        getattr(data_set, analysis)(**partition, **kwargs)


def _brought_table(n=80):
    """Columns as real files bring them: dates as text, a number column with '?' for missing,
    a yes/no answer, and numbers."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=n)
    return pd.DataFrame({
        "year": pd.date_range("1935-01-01", periods=n, freq="YS").strftime("%Y-%m-%d"),
        "age": [float(age) if row % 7 else "?" for row, age in enumerate(rng.integers(1, 80, n))],
        "x": x,
        "answer": np.where(x + rng.normal(size=n) > 0, "yes", "no"),
        "value": 0.1 * np.arange(n) + x,
    })


def _brought(columns, target):
    data_set = LocalDataSet(name="brought")
    data_set.load_dataframe(_brought_table()[columns])
    data_set.set_target(target)
    data_set.set_random_split(test_ratio=0.25, random_state=0)
    return data_set


def _trained(data_set):
    from kavrin.models import KvXGBRegressor
    from kavrin.models.zoo import LocalModelZoo

    zoo = LocalModelZoo(data_set)
    zoo.add_model(KvXGBRegressor(name="xgb", n_estimators=3, n_jobs=1))
    zoo.train("xgb")
    return zoo.get_model("xgb")


def _explaining_encoded_dates(analysis):
    """``analysis`` of the suite on the feature "year", whose dates an ordinal encoding made numbers."""
    def call(data_set):
        from kavrin.testsuite.suite import LocalTestSuite

        data_set.encode_categorical(features="year")
        data_set.preprocess()
        getattr(LocalTestSuite(dataset=data_set, model=_trained(data_set)), analysis)(features="year")

    return call


def _scaled_after_imputation(data_set):
    # An earlier step may change the values, so the feature is checked when the chain is fitted.
    data_set.impute_missing(features="x")
    data_set.scale_numerical(features="year")
    data_set.preprocess()


_CLASSES = (r"The classification target 'answer' holds the values 'no' and 'yes'; classification takes two classes "
            r"labelled 0 and 1: encode the target")
_DATES_SCALED = (r"^The scaling method 'minmax' cannot scale the date feature 'year': it scales numbers\. Leave it "
                 r"out \(the default features are the numerical ones\)\.$")
_MIXED_WAYS = (r"[iI]f its text \('\?'\) marks missing values, replace it with impute_missing\(missing_values='\?'\); "
               r"if the feature holds categories, make it categorical with set_feature_type\('age', 'categorical'\) "
               r"and encode it\.$")


@pytest.mark.parametrize("columns, target, call, message", [
    (["x", "answer"], "answer", lambda ds: ds.feature_select_xgbpfi(n_repeats=1), _CLASSES),
    (["x", "answer"], "answer", lambda ds: ds.feature_select_rcit(), _CLASSES),
    (["year", "x", "value"], "value", _explaining_encoded_dates("explain_ale"),
     r"^ALE does not support date features holding numbers; 'year' is one\. Make it numerical with "
     r"set_feature_type\('year', 'numerical'\) when it holds numbers"),
    (["year", "x", "value"], "value", _explaining_encoded_dates("explain_pdp"),
     r"^Partial dependence does not support date features; 'year' is one\. Make it numerical with "
     r"set_feature_type\('year', 'numerical'\)"),
    (["year", "x", "value"], "value", _explaining_encoded_dates("interpret_effects"),
     r"^Effect interpretation does not support date features; 'year' is one\. Make it numerical with "
     r"set_feature_type\('year', 'numerical'\)"),
    (["year", "x", "value"], "value", lambda ds: ds.scale_numerical(features="year"), _DATES_SCALED),
    (["year", "x", "value"], "value", _scaled_after_imputation, _DATES_SCALED),
    (["year", "x", "value"], "value", lambda ds: ds.bin_numerical(features=("x", "year")),
     r"^The binning method 'uniform' cannot bin the date feature 'year': it bins numbers\. Leave it out"),
    (["age", "x", "value"], "value", _trained,
     r"^Model xgb takes numbers, and the feature age holds numbers and text: " + _MIXED_WAYS),
    (["age", "x", "value"], "value", lambda ds: ds.encode_categorical(features=("age",)),
     r"^The encoding method 'ordinal' cannot encode the mixed feature 'age' \(it holds numbers and text\): each of "
     r"its numbers would be a category of its own beside its text\. " + _MIXED_WAYS),
], ids=["xgbpfi-text-target", "rcit-text-target", "ale-encoded-dates", "pdp-encoded-dates",
        "effects-encoded-dates", "scaling-dates", "scaling-dates-in-a-chain", "binning-dates", "zoo-mixed",
        "encoding-mixed"])
def test_a_call_that_cannot_take_a_column_names_it_and_the_way_on(mlflow_home, columns, target, call, message):
    # A step is refused where it is recorded (no preprocess runs in those calls), unless an
    # earlier step may change the values.
    with pytest.raises(ValueError, match=message):
        call(_brought(columns, target))


@pytest.mark.parametrize("way, dtype", [
    (lambda ds: ds.impute_missing(features="age", missing_values="?"), float),
    (lambda ds: (ds.set_feature_type("age", "categorical"), ds.encode_categorical(features=("age",))), float),
    # Imputed, the feature holds numbers only: the numerical steps take it by name.
    (lambda ds: (ds.impute_missing(features="age", missing_values="?"), ds.scale_numerical(features="age")), float),
    (lambda ds: (ds.impute_missing(features="age", missing_values="?"), ds.bin_numerical(features="age")), np.int64),
], ids=["impute-the-text", "encode-as-categories", "impute-then-scale", "impute-then-bin"])
def test_the_ways_on_for_a_mixed_column_give_numbers_the_zoo_trains_on(mlflow_home, way, dtype):
    data_set = _brought(["age", "x", "value"], "value")
    way(data_set)
    data_set.preprocess()
    assert data_set.data["age"].dtype == dtype and data_set.data["age"].notna().all()
    assert np.isfinite(_trained(data_set).predict(data_set.get_X_y_data("test")[0])).all()


def test_the_way_on_that_the_zoo_names_for_a_mixed_column_of_several_texts_gives_numbers_it_trains_on(mlflow_home):
    # '?' and '' both mark missing ages (a file read keeping empty cells as text).
    table = _brought_table().assign(age=lambda frame: frame["age"].where(np.arange(len(frame)) % 5 != 2, ""))
    data_set = LocalDataSet(name="brought")
    data_set.load_dataframe(table[["age", "x", "value"]])
    data_set.set_target("value")
    data_set.set_random_split(test_ratio=0.25, random_state=0)
    with pytest.raises(ValueError, match="its texts \\('\\?', ''\\) mark missing values") as refusal:
        _trained(data_set)
    call = re.search(r"impute_missing\((.*?)\);", str(refusal.value)).group(1)
    assert call == "missing_values='?', special_values=['']"
    eval("data_set.impute_missing(features='age', " + call + ")")
    data_set.preprocess()
    assert data_set.data["age"].dtype == float and data_set.data["age"].notna().all()
    assert np.isfinite(_trained(data_set).predict(data_set.get_X_y_data("test")[0])).all()


def _suite(data_set):
    from kavrin.testsuite.suite import LocalTestSuite

    return LocalTestSuite(dataset=data_set, model=_trained(data_set))


def _encoded_dates(numerical):
    data_set = _brought(["year", "x", "value"], "value")
    data_set.encode_categorical(features="year")
    data_set.preprocess()
    if numerical:
        data_set.set_feature_type("year", "numerical")
    return data_set


@pytest.mark.parametrize("analysis", [
    lambda data_set: data_set.data_drift_test(distance_metric="WD1").table,
    lambda data_set: _suite(data_set).diagnose_slicing_accuracy(features="year").table,
    lambda data_set: _suite(data_set).diagnose_slicing_reliability(features="year").table,
], ids=["drift", "slicing", "slicing-reliability"])
def test_an_encoded_date_column_is_measured_on_its_codes_as_a_numerical_one(mlflow_home, analysis):
    # Read as dates, its codes would all be instants of 1 January 1970: one segment label, no drift.
    pd.testing.assert_frame_equal(analysis(_encoded_dates(numerical=False)), analysis(_encoded_dates(numerical=True)))


def test_an_encoded_date_column_typed_numerical_is_explained(mlflow_home):
    from kavrin.testsuite.suite import LocalTestSuite

    data_set = _brought(["year", "x", "value"], "value")
    data_set.encode_categorical(features="year")
    data_set.preprocess()
    data_set.set_feature_type("year", "numerical")
    result = LocalTestSuite(dataset=data_set, model=_trained(data_set)).explain_ale(features="year")
    assert np.isfinite(result.value["Effect"]).all() and result.value["Value"].dtype == float
