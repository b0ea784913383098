"""The three feature selectors through the data set: results, tables, charts, arguments, registration."""

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from kavrin.data.feature_selection import xgb_pfi
from kavrin.data.feature_selection.rcit import FeatureSelectRCIT
from kavrin.data.utils.correlation import calculate_corr
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.testsuite.suite import LocalTestSuite
from tests.conftest import JOBLIB_BACKENDS
from tests.data.feature_selection.conftest import dataset_of, planted_frame


def test_rcit_selects_x1_and_x4_and_labels_every_step(planted_data):
    result = planted_data.feature_select_rcit()
    assert result.key == "data_fs_rcit" and result.data == "planted" and result.model is None
    assert result.inputs == {"dataset": "train", "n_forwards": 2, "n_fourier": 25, "n_fourier2": 5,
                             "random_state": 0, "threshold": 1e-06}
    assert result.value["selected"] == ["x1", "x4"]
    logs = result.value["step_logs"]
    table = result.table
    assert list(table.index) == ["x1", "x2", "x3", "x4"] and table.index.name == "Names"
    assert list(table.columns) == list(range(len(logs))) and table.columns.name == "Steps"
    first = table[0]
    assert first["x1"] == "Selected" and first["x2"] == "Pruned" and first["x3"] == first["x4"] == "Candidate"
    assert table[len(logs) - 1].tolist().count("Selected") == 2
    assert set(table.to_numpy().ravel()) <= {"Candidate", "Pruned", "Selected"}
    option = result.options
    assert option["title"]["text"] == "Feature Selection (RCIT)"
    assert option["yAxis"][0]["data"] == ["x1", "x2", "x3", "x4"] and option["xAxis"][0]["name"] == "Steps"
    codes = {(cell[0], cell[1]): cell[2] for cell in option["series"][0]["data"]}
    assert codes[(0.0, 0.0)] == -1 and codes[(0.0, 1.0)] == 1 and codes[(0.0, 2.0)] == 0
    assert planted_data.feature_select_rcit().value["selected"] == ["x1", "x4"]


def test_rcit_labels_a_p_value_at_the_threshold_as_candidate_and_logs_nothing_when_nothing_passes(
        planted_data, monkeypatch):
    log = [{"selected": [1], "p-value": np.array([0.5, 0.01, 0.01, np.nan]), "statistic": np.zeros(4)},
           {"selected": [], "p-value": np.array([np.nan, 0.3, np.nan, np.nan]), "statistic": np.zeros(4)}]
    monkeypatch.setattr(FeatureSelectRCIT, "fbedk", staticmethod(lambda *a, **k: ([], log)))
    table = planted_data.feature_select_rcit(threshold=0.01).table
    assert table[0].tolist() == ["Pruned", "Selected", "Candidate", "Pruned"]
    assert table[1].tolist() == ["Pruned"] * 4
    monkeypatch.setattr(FeatureSelectRCIT, "fbedk", staticmethod(lambda *a, **k: ([], [])))
    empty = planted_data.feature_select_rcit()
    assert empty.value == {"step_logs": [], "selected": []}
    assert empty.table.shape == (4, 0) and empty.options["series"][0]["data"] == []


def test_rcit_refuses_categorical_features_with_a_clear_error():
    frame = planted_frame(200)
    frame["colour"] = np.where(frame["x2"] > 0, "red", "blue")
    with pytest.raises(ValueError, match="numerical features"):
        dataset_of(frame).feature_select_rcit()


@pytest.mark.parametrize("call, message", [
    (lambda ds: ds.feature_select_rcit(), r"RCIT feature selection needs numerical features; encode the "
                                          r"categorical features first \(encode_categorical\)\. Features holding "
                                          r"text: 'colour'\."),
    (lambda ds: ds.feature_select_xgbpfi(), r"XGB-PFI feature selection needs numerical features; encode the "
                                            r"categorical features first \(encode_categorical\)\. Features "
                                            r"holding text: 'colour'\."),
])
def test_selectors_name_the_text_features_to_encode(call, message):
    frame = planted_frame(200)
    frame.insert(1, "colour", np.where(frame["x2"] > 0, "red", "blue"))
    with pytest.raises(ValueError, match=message):
        call(dataset_of(frame))


def test_xgbpfi_refuses_infinite_values_naming_the_features():
    frame = planted_frame(200)
    frame.loc[[3, 40], "x3"] = [np.inf, -np.inf]
    frame.loc[7, "x1"] = np.nan  # missing values are the model's to handle
    with pytest.raises(ValueError, match="cannot use infinite values; features holding some: 'x3'\\."):
        dataset_of(frame).feature_select_xgbpfi(dataset="main", n_repeats=2)


@pytest.mark.parametrize("target, task_type, message", [
    (0, "Classification", "The target of 'train' holds class 0 only: the XGB-PFI feature selection needs rows of at "
                          "least two classes."),
    (1, "Classification", "The target of 'train' holds class 1 only: the XGB-PFI feature selection needs rows of at "
                          "least two classes."),
    (2.5, "Regression", "The target of 'train' holds the value 2.5 in every row: the XGB-PFI feature selection needs "
                        "a target that varies."),
])
def test_xgbpfi_refuses_a_target_of_one_value_naming_it(target, task_type, message):
    frame = planted_frame(80)
    frame["y"] = target
    with pytest.raises(ValueError) as refused:
        dataset_of(frame, task_type=task_type).feature_select_xgbpfi(n_repeats=2)
    assert str(refused.value) == message


_MISSING = "The RCIT feature selection cannot use missing values; features holding some: %s. Its independence " \
           "tests would find such a feature unrelated to every other: impute them first (impute_missing)."


@pytest.mark.parametrize("cells, message", [
    ({"x1": np.nan}, _MISSING % "'x1'"),
    ({"x3": np.nan, "x1": np.nan, "x4": np.inf}, _MISSING % "'x1', 'x3'"),
    ({"x4": -np.inf}, "The RCIT feature selection cannot use infinite values; features holding some: 'x4'. Replace "
                      "or leave them out first (impute_missing with missing_values=numpy.inf, set_active_samples)."),
], ids=["missing", "missing-named-in-order", "infinite"])
def test_rcit_refuses_features_with_missing_or_infinite_values_by_name(cells, message, monkeypatch):
    frame = planted_frame(300)
    for column, value in cells.items():
        frame.loc[5, column] = value
    dataset = dataset_of(frame)
    # Refused before any test is made.
    monkeypatch.setattr(FeatureSelectRCIT, "fbedk", staticmethod(lambda *a, **k: pytest.fail("tested")))
    with pytest.raises(ValueError) as refused:
        dataset.feature_select_rcit(dataset="main", n_forwards=1)
    assert str(refused.value) == message


def test_rcit_selects_the_feature_it_refused_once_imputed():
    # x1 drives y; missing one value, it was found unrelated to y and dropped.
    frame = planted_frame(300)
    frame.loc[5, "x1"] = np.nan
    dataset = dataset_of(frame)
    dataset.impute_missing(features=["x1"], add_indicators=False)
    dataset.preprocess()
    assert dataset.feature_select_rcit(dataset="main", n_forwards=1).value["selected"] == ["x1"]


@pytest.mark.parametrize("fixture", ["planted_data", "planted_classification"])
def test_xgbpfi_selects_by_normalised_importance(request, fixture):
    dataset = request.getfixturevalue(fixture)
    result = dataset.feature_select_xgbpfi(n_repeats=3)
    assert result.key == "data_fs_xgbpfi"
    assert result.inputs == {"dataset": "train", "n_repeats": 3, "random_state": 0, "threshold": 0.1}
    table = result.table
    assert list(table.columns) == ["Name", "Importance", "Selected"]
    assert table["Importance"].sum() == pytest.approx(1) and table["Importance"].is_monotonic_decreasing
    assert table.iloc[0]["Name"] == "x1" and "x2" not in result.value["selected"]
    assert result.options["title"]["text"] == "Feature Selection (XGB-PFI)"
    assert result.options["yAxis"][0]["data"] == table["Name"].tolist()[::-1]


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_xgbpfi_under_the_user_joblib_backend_gives_the_same_shares(planted_data, backend, n_jobs):
    alone = planted_data.feature_select_xgbpfi(n_repeats=2).table
    with joblib.parallel_backend(backend, n_jobs=n_jobs):
        under_backend = planted_data.feature_select_xgbpfi(n_repeats=2).table
    pd.testing.assert_frame_equal(under_backend, alone, check_exact=True)


@pytest.mark.parametrize("importances, threshold, shares, selected", [
    ([0.5, 0.0, -0.2, 0.5], 0.1, [0.5, 0.0, 0.0, 0.5], ["x1", "x4"]),
    ([0.0, 0.0, 2.0, 0.0], 1.0, [0.0, 0.0, 1.0, 0.0], []),
    ([0.3, 0.1, 0.0, 0.6], 0.3, [0.3, 0.1, 0.0, 0.6], ["x4"]),
    ([0.0, -0.1, 0.0, 0.0], 0.0, [np.nan] * 4, []),
    ([0.2, 0.0, 0.3, 0.5], -1.0, [0.2, 0.0, 0.3, 0.5], ["x1", "x2", "x3", "x4"]),
])
def test_xgbpfi_shares_and_strict_threshold(planted_data, monkeypatch, importances, threshold, shares, selected):
    seen = {}

    def stand_in(**kwargs):
        seen.update(kwargs)
        return type("Result", (), {"importances_mean": np.array(importances)})

    monkeypatch.setattr(xgb_pfi, "permutation_importance", stand_in)
    result = planted_data.feature_select_xgbpfi(threshold=threshold, random_state=7)
    assert result.value["selected"] == selected
    np.testing.assert_allclose(result.table.sort_index()["Importance"], shares)
    assert seen["random_state"] == 7 and seen["n_repeats"] == 10 and seen["y"].ndim == 1
    assert seen["estimator"].get_params()["n_jobs"] == 1  # the system's own fit: one thread by default
    if np.isnan(shares).all():
        assert not result.table["Selected"].any()


def test_corr_selects_by_absolute_association_with_the_target():
    frame = planted_frame(400)
    frame["x2"] = -frame["y"] * 3 + 0.01 * frame["x2"]  # strongly negative
    frame["flat"] = 1.0
    frame["colour"] = np.where(frame["x1"] > 0, "warm", "cold")
    dataset = dataset_of(frame)
    dataset.set_feature_type("colour", "categorical")
    dataset.set_feature_type("flat", "numerical")
    result = dataset.feature_select_corr(threshold=0.3)
    assert result.key == "data_fs_corr"
    assert result.inputs == {"dataset": "train", "method": "pearson", "random_state": 0, "threshold": 0.3}
    table = result.table.set_index("Name")
    assert table.loc["x2", "Importance"] == pytest.approx(1, abs=1e-3)
    assert np.isnan(table.loc["flat", "Importance"]) and result.table["Name"].iloc[-1] == "flat"
    assert 0.3 < table.loc["colour", "Importance"] < 1  # the correlation ratio of a categorical feature
    assert result.value["selected"] == [name for name in dataset.feature_names
                                        if table.loc[name, "Importance"] > 0.3]
    assert result.options["title"]["text"] == "Feature Selection (Correlation)"
    again = dataset.feature_select_corr(threshold=0.3, random_state=5)
    assert again.table.equals(result.table) and again.inputs["random_state"] == 5
    at_threshold = dataset.feature_select_corr(threshold=float(table.loc["x1", "Importance"]))
    assert "x1" not in at_threshold.value["selected"]


def test_corr_gives_a_date_or_mixed_feature_nan_and_measures_the_others():
    frame = planted_frame(200)
    frame.insert(0, "when", pd.date_range("2020-01-01", periods=200).strftime("%Y-%m-%d"))
    frame.insert(2, "code", np.where(frame["x2"] > 1, "n/a", frame["x1"].round(1).astype(str)))
    dataset = dataset_of(frame)
    assert dataset.feature_types[:3] == ["date", "numerical", "mixed"]
    table = dataset.feature_select_corr(threshold=0.3).table.set_index("Name")
    assert np.isnan(table.loc["when", "Importance"]) and np.isnan(table.loc["code", "Importance"])
    assert not table.loc[["when", "code"], "Selected"].any() and table.loc["x1", "Selected"]

@pytest.mark.parametrize("target_kind", ["numerical", "categorical"])
@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_corr_equals_the_association_matrix_of_each_feature_with_the_target(method, target_kind):
    frame = planted_frame(150)
    frame.loc[[3, 8], "x2"] = np.nan
    frame["colour"] = np.where(frame["x1"] > 0, "warm", np.where(frame["x4"] > 0, "cold", None))
    frame["grade"] = (frame["x4"] > 0.5).astype(float)
    if target_kind == "categorical":
        frame["y"] = np.where(frame["y"] > 0.5, "high", "low")
    dataset = dataset_of(frame)
    dataset.set_feature_type("colour", "categorical")
    dataset.set_feature_type("grade", "categorical")
    dataset.set_feature_type("y", target_kind)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    names = dataset.feature_names + ["y"]
    types = dataset.feature_types + [target_kind]
    expected = [abs(calculate_corr(np.hstack([X, y]), (name, "y"), names, types, method=method).iloc[0, 1])
                for name in dataset.feature_names]
    table = dataset.feature_select_corr(method=method).table.set_index("Name")
    np.testing.assert_array_equal(table.loc[dataset.feature_names, "Importance"].to_numpy(), expected)


@pytest.mark.parametrize("method, kwargs, message", [
    ("feature_select_rcit", {"n_forwards": True}, "n_forwards"),
    ("feature_select_rcit", {"n_fourier": np.int64(25)}, "n_fourier"),
    ("feature_select_rcit", {"n_fourier2": 25.0}, "n_fourier2"),
    ("feature_select_rcit", {"dataset": None}, "dataset"),
    ("feature_select_xgbpfi", {"n_repeats": True}, "n_repeats"),
    ("feature_select_xgbpfi", {"random_state": np.int64(0)}, "random_state"),
    ("feature_select_corr", {"method": None}, "method"),
    ("feature_select_corr", {"random_state": True}, "random_state"),
    ("feature_select_corr", {"threshold": "high"}, "threshold"),
])
def test_wrongly_typed_arguments_are_refused(planted_data, method, kwargs, message):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % message):
        getattr(planted_data, method)(**kwargs)


def test_an_integer_threshold_is_recorded_as_a_float_and_docs_are_the_analyses(planted_data):
    result = planted_data.feature_select_corr(threshold=1)
    assert result.inputs["threshold"] == 1.0 and type(result.inputs["threshold"]) is float
    assert result.value["selected"] == []
    assert planted_data.feature_select_rcit.__doc__.startswith("Performs feature selection using RCIT and FBEDk")


def test_feature_selection_results_register_load_back_and_export(mlflow_home, tmp_path):
    dataset = dataset_of(planted_frame(300))
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvSKLearnRegressor(LinearRegression(), name="lr").fit(X, y.ravel())
    suite = LocalTestSuite(dataset=dataset, model=model, name="selection")
    results = {"rcit": dataset.feature_select_rcit(), "xgbpfi": dataset.feature_select_xgbpfi(n_repeats=2),
               "corr": dataset.feature_select_corr()}
    for name, result in results.items():
        suite.register(name=name, test_result=result)
    rcit = suite.load_registered_test(name="rcit")
    assert rcit["value"]["selected"] == results["rcit"].value["selected"]
    assert len(rcit["value"]["step_logs"]) == len(results["rcit"].value["step_logs"])
    corr = suite.load_registered_test(name="corr")
    assert isinstance(corr["table"], pd.DataFrame) and list(corr["table"].columns) == ["Name", "Importance",
                                                                                       "Selected"]
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert "Feature Selection (RCIT)" in page and "Feature Selection (Correlation)" in page
