"""Registering, listing, loading and deleting results in a real tracking store."""

from __future__ import annotations

import datetime
import math
import os

import numpy as np
import pandas as pd
import pytest
from mlflow.exceptions import MlflowException

from kavrin.testsuite import suite as suite_module
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.results import ValidationResult
from kavrin.utils.store import STATE_TAG

CHART = {"chart_id": "c1", "series": [{"type": "bar", "data": [1.0, float("nan")]}], "visualMap": None}


def _result(**fields):
    base = dict(key="diagnose_accuracy_table", data="credit", model="gbm", inputs={"dataset": "test"},
                value={"AUC": 0.8}, table=None, options=None)
    base.update(fields)
    return ValidationResult(**base)


@pytest.fixture
def suite(mlflow_home):
    return LocalTestSuite(name="credit")


def _runs(suite):
    return suite.mlflow_client.search_runs([suite.experiment_id])


def _artifacts(suite, run_id):
    return [entry.path for entry in suite.mlflow_client.list_artifacts(run_id)]


def _user_tags(run):
    return {key: value for key, value in run.data.tags.items() if not key.startswith(("mlflow.", "kavrin."))}


@pytest.mark.parametrize("kwargs, run_name, tags", [
    ({}, "acc", {}),
    ({"register_name": "acc_new"}, "acc_new", {}),
    ({"tags": {"dataset": "credit", "model": "gbm", "inputs": "{}"}}, "acc",
     {"dataset": "credit", "model": "gbm", "inputs": "{}"}),
    ({"tags": ["reviewed", "q3"]}, "acc", {"reviewed": "reviewed", "q3": "q3"}),
])
def test_registration_makes_one_run_with_one_file(suite, kwargs, run_name, tags):
    assert suite.register("acc", _result(), **kwargs) is None
    (run,) = _runs(suite)
    assert run.info.run_name == run_name and _user_tags(run) == tags
    assert run.data.tags[STATE_TAG] == "complete" and suite.list_registered_tests()["Tags"][0] == tags
    assert _artifacts(suite, run.info.run_id) == [run_name + ".json"]
    assert run.data.params == {} and run.data.metrics == {}


def test_description_is_kept_as_the_run_note(suite):
    suite.register("acc", _result(), description="champion model, Q3")
    assert _runs(suite)[0].data.tags["mlflow.note.content"] == "champion model, Q3"


def test_registering_into_an_existing_run_adds_only_the_file(suite):
    suite.register("base", _result())
    (run,) = _runs(suite)
    suite.register("base", _result(key="other"), tags={"x": "y"}, run_id=run.info.run_id, register_name="extra")
    (again,) = _runs(suite)
    assert again.info.run_name == "base" and _user_tags(again) == {}
    assert sorted(_artifacts(suite, run.info.run_id)) == ["base.json", "extra.json"]


@pytest.mark.parametrize("kwargs, message", [
    ({"name": 1}, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"register_name": b"acc"}, "Argument 'register_name' has incorrect type (expected str, got bytes)"),
    ({"description": 5}, "Argument 'description' has incorrect type (expected str, got int)"),
    ({"tags": ("a", "b")}, "Argument 'tags' has incorrect type (expected dict, got tuple)"),
    ({"run_id": 7, "tags": ("a",)}, "Argument 'tags' has incorrect type (expected dict, got tuple)"),
    ({"run_id": 7}, "Argument 'run_id' has incorrect type (expected str, got int)"),
])
def test_wrong_argument_types_create_nothing(suite, kwargs, message):
    arguments = {"name": "acc", "test_result": _result()}
    arguments.update(kwargs)
    with pytest.raises(TypeError) as error:
        suite.register(**arguments)
    assert str(error.value) == message and _runs(suite) == []


@pytest.mark.parametrize("method, arguments", [
    ("register", {"name": "../escape", "test_result": _result()}),
    ("register", {"name": "acc", "test_result": _result(), "register_name": "sub/acc"}),
    ("register", {"name": "acc", "test_result": _result(), "register_name": "c:\\acc"}),
    ("load_registered_test", {"name": "../../kavrin"}),
    ("delete_registed_test", {"name": "a/b"}),
    ("register", {"name": "", "test_result": _result()}),
    ("load_registered_test", {"name": ""}),
    ("register", {"name": "r" * 300, "test_result": _result()}),
])
def test_names_that_reach_outside_a_run_folder_are_refused(suite, method, arguments):
    with pytest.raises(ValueError, match="cannot (contain|be empty|be longer)"):
        getattr(suite, method)(**arguments)
    assert _runs(suite) == []


@pytest.mark.parametrize("name", ["it's", "50% off_", "a' or attributes.run_name != 'b", "caf\u00e9 \u2013 Q3", "x-y-z"])
def test_names_are_matched_exactly_whatever_their_characters(suite, name):
    suite.register("plain", _result())
    suite.register(name, _result(key="mine"))
    assert suite.list_registered_tests(name)["Name"].tolist() == [name]
    assert suite.load_registered_test(name)["key"] == "mine"
    suite.delete_registed_test(name)
    assert suite.load_registered_test(name) is None
    assert suite.list_registered_tests()["Name"].tolist() == ["plain"]


def test_an_unknown_run_fails_at_upload_and_creates_nothing(suite):
    with pytest.raises(MlflowException):
        suite.register("acc", _result(), run_id="0" * 32)
    assert _runs(suite) == []


def test_a_result_that_cannot_be_written_leaves_no_run(suite):
    class Partial:
        key, inputs, model, data, value, table = "k", {}, "m", "d", {}, None

    with pytest.raises(AttributeError):
        suite.register("broken", Partial())
    assert _runs(suite) == []


def test_a_failed_upload_leaves_no_run(suite, monkeypatch):
    def refuse(client, run, path):
        raise OSError("upload refused")

    monkeypatch.setattr(suite_module, "put_artifacts", refuse)
    with pytest.raises(OSError, match="upload refused"):
        suite.register("acc", _result())
    assert _runs(suite) == [] and suite.load_registered_test("acc") is None


def test_values_json_cannot_hold_register_and_load_back(suite):
    frame = pd.DataFrame({("AUC", "train"): [0.9, np.nan], ("AUC", 1): [0.8, 0.7]}, index=[0, 1])
    result = _result(
        inputs={"features": ("age", "income"), "dept": "Finance", "when": datetime.date(2024, 3, 1),
                "caf\u00e9": np.int64(2), "estimator": object()},
        value={("age", "income"): np.array([0.5, np.inf]), 3: {"nan": np.nan}},
        table=frame,
        options={("age", "income"): CHART, "single": dict(CHART, chart_id="c2")},
    )
    suite.register("acc", result)
    loaded = suite.load_registered_test("acc")
    run = _runs(suite)[0]
    assert list(loaded) == ["key", "inputs", "model", "data", "value", "options", "table", "name"]
    assert loaded["name"] == "acc-%d" % run.info.start_time
    assert loaded["inputs"]["features"] == ["age", "income"] and loaded["inputs"]["dept"] == "Finance"
    assert loaded["inputs"]["when"] == "2024-03-01" and loaded["inputs"]["caf\u00e9"] == 2
    assert loaded["inputs"]["estimator"].startswith("<object object at")
    assert loaded["value"]["age_-_-_income"] == [0.5, np.inf] and math.isnan(loaded["value"]["3"]["nan"])
    assert list(loaded["options"]) == ["age_-_-_income", "single"]
    data = loaded["options"]["age_-_-_income"]["series"][0]["data"]
    assert data[0] == 1.0 and math.isnan(data[1])
    table = loaded["table"]
    assert list(table.columns) == [("AUC", "train"), ("AUC", "1")] and list(table.index) == ["0", "1"]
    assert math.isnan(table.loc["1", ("AUC", "train")]) and table.loc["1", ("AUC", "1")] == 0.7


# A fairness table whose group "AIR" has an empty side: no rate, so no ratio.
GAPPY = pd.DataFrame({"AIR": [np.nan, np.nan], "SMD": [0.25, np.nan], "Size": [40, 0], "Group": ["female", None]},
                     index=["Protected", "Reference"])
GAPPY_VALUE = {"female": {"distance": np.nan, "scores": [0.5, np.nan, np.inf], "data_info": {"sample_idx2": None}}}
# The artifact of that result as the previous version wrote it: every missing or infinite
# number as null, the JSON of the standard.
PREVIOUS_ARTIFACT = (
    '{"key": "diagnose_fairness", "inputs": {"dataset": "test"}, "model": "gbm", "data": "credit", '
    '"value": {"female": {"distance": null, "scores": [0.5, null, null], "data_info": {"sample_idx2": null}}}, '
    '"options": null, "table": {"AIR": {"Protected": null, "Reference": null}, '
    '"SMD": {"Protected": 0.25, "Reference": null}, "Size": {"Protected": 40, "Reference": 0}, '
    '"Group": {"Protected": "female", "Reference": null}}}')


@pytest.mark.parametrize("previous", [False, True], ids=["fresh", "previous-format"])
def test_missing_numbers_load_back_as_missing_numbers(suite, monkeypatch, previous):
    if previous:
        monkeypatch.setattr(suite_module, "artifact_text", lambda result: PREVIOUS_ARTIFACT)
    suite.register("fair", _result(key="diagnose_fairness", value=GAPPY_VALUE, table=GAPPY))
    loaded = suite.load_registered_test("fair")
    table = loaded["table"]
    assert [str(dtype) for dtype in table.dtypes] == ["float64", "float64", "int64", "object"]
    assert table["AIR"].isna().all() and table["SMD"].tolist()[0] == 0.25 and math.isnan(table["SMD"].tolist()[1])
    assert table["Group"].tolist() == ["female", None] and table["Size"].tolist() == [40, 0]
    female = loaded["value"]["female"]
    assert female["data_info"] == {"sample_idx2": None}
    if not previous:
        # An earlier artifact's null in a value cannot be told from a stored None.
        assert math.isnan(female["distance"]) and female["scores"][0] == 0.5 and math.isnan(female["scores"][1])
        assert female["scores"][2] == np.inf


@pytest.mark.parametrize("table, check", [
    (None, lambda loaded: loaded is None),
    ({"train": pd.DataFrame({"a": [1]}), "test": pd.DataFrame({"a": [2]})},
     lambda loaded: list(loaded) == ["train", "test"] and loaded["test"].loc["0", "a"] == 2),
    (pd.DataFrame(index=[0, 1]), lambda loaded: loaded == {}),
])
def test_tables_load_back_by_their_stored_shape(suite, table, check):
    suite.register("t", _result(table=table))
    assert check(suite.load_registered_test("t")["table"])


DATES = pd.to_datetime(["2020-01-14", "2020-03-12", "2021-02-02"])
GRID = np.array([-2.5, 0.125, 3.0])


@pytest.mark.parametrize("table", [
    pd.DataFrame({"Value": DATES, "Effect": [-1.0, 0.0, 1.0]}),
    # Summer and winter time, and a missing date.
    pd.DataFrame({"Value": pd.to_datetime(["2020-01-14", None, "2020-07-12"]).tz_localize("Europe/Paris"),
                  "Effect": [-1.0, 0.0, 1.0]}),
    pd.DataFrame({"Value": GRID.astype(object), "Effect": [-1.0, 0.0, 1.0]}),
    # An open end and a date before 1677, beyond pandas' nanoseconds.
    pd.DataFrame({"Value": pd.Series(np.array(["9999-12-31", "NaT", "1500-01-01"], dtype="datetime64[us]")),
                  "Effect": [-1.0, 0.0, 1.0]}),
    pd.DataFrame(np.arange(9.0).reshape(3, 3), index=GRID, columns=DATES).rename_axis("x").rename_axis(
        "when", axis="columns"),
    pd.DataFrame(np.arange(9.0).reshape(3, 3), index=DATES.tz_localize("Europe/Paris"),
                 columns=pd.Index(GRID, dtype=object)).rename_axis("when").rename_axis("x", axis="columns"),
], ids=["dates", "zoned-dates", "numbers", "dates-beyond-2262", "number-by-date", "zoned-date-by-number"])
def test_effect_grids_of_numbers_and_dates_load_back_as_numbers_and_dates(suite, table):
    suite.register("ale", _result(key="explain_ale", table=table))
    suite.register("ales", _result(key="explain_ale", table=[table, table]))
    suite.register("named", _result(key="explain_ale", table={"grid": table}))
    # Row numbers stay the text they are stored as.
    expected = table.set_axis(table.index.astype(str)) if isinstance(table.index, pd.RangeIndex) else table
    for back in (suite.load_registered_test("ale")["table"], *suite.load_registered_test("ales")["table"],
                 suite.load_registered_test("named")["table"]["grid"]):
        pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_column_type=False,
                                      check_dtype=False)
        cells = [back[column].tolist() for column in back] + [back.index.tolist(), back.columns.tolist()]
        expected_cells = [expected[column].tolist() for column in expected] + [expected.index.tolist(),
                                                                              expected.columns.tolist()]
        assert [[type(cell) for cell in part] for part in cells] == [[type(cell) for cell in part]
                                                                     for part in expected_cells]


def test_other_row_labels_still_load_back_as_text(suite):
    table = pd.DataFrame({"AUC": [0.5, 0.6]}, index=pd.Index([3, 1]))
    suite.register("acc", _result(table=table))
    assert list(suite.load_registered_test("acc")["table"].index) == ["3", "1"]


@pytest.mark.parametrize("rows", [
    np.sort(np.random.default_rng(0).choice(1_000_000, 150_000, replace=False)),
    np.random.default_rng(1).permutation(50_000),
    np.array([-(2 ** 40), 0, 2 ** 40] * 30, dtype=np.int64),
    np.arange(70, dtype=np.uint16),
], ids=["sorted", "shuffled", "far-apart", "small-type"])
def test_row_lists_are_stored_compactly_and_load_back_as_lists(suite, mlflow_home, rows):
    value = [{"Segment": "[0, 1)", "Sample_ID": rows, "Size": rows.size}, {"Segment": "[1, 2]", "Sample_ID": rows[:3]}]
    suite.register("slices", _result(key="diagnose_slicing_accuracy", value=value, inputs={"sample_idx": rows}))
    loaded = suite.load_registered_test("slices")
    assert loaded["value"][0]["Sample_ID"] == rows.tolist() and loaded["inputs"]["sample_idx"] == rows.tolist()
    assert loaded["value"][1] == {"Segment": "[1, 2]", "Sample_ID": rows[:3].tolist()}
    run_id = suite.list_registered_tests()["Id"][0]
    size = os.path.getsize(os.path.join(mlflow_home, "mlruns", suite.experiment_id, run_id, "artifacts",
                                        "slices.json"))
    # The rows are stored twice: about a byte a row where they are sorted, four in any order.
    assert size < 2 * rows.size * (1 if np.all(np.diff(rows.astype(np.int64)) > 0) else 4) + 2000


def test_newest_run_of_a_name_is_loaded_and_deleted_first(suite):
    suite.register("acc", _result(key="old"))
    suite.register("acc", _result(key="new"))
    listing = suite.list_registered_tests()
    assert list(listing.columns) == ["Id", "Name", "Start Time", "Tags"] and listing["Name"].tolist() == ["acc"] * 2
    new_id, old_id = listing["Id"]
    assert suite.load_registered_test("acc")["key"] == "new"
    assert suite.load_registered_test("acc", old_id)["key"] == "old"
    suite.delete_registed_test("acc")
    assert suite.list_registered_tests()["Id"].tolist() == [old_id]
    suite.delete_registed_test("acc")
    assert suite.list_registered_tests().empty
    assert suite.delete_registed_test("acc") is None


def test_run_ids_must_belong_to_the_name_and_the_suite(suite, mlflow_home):
    suite.register("acc", _result())
    suite.register("roc", _result())
    roc_id = suite.list_registered_tests("roc")["Id"][0]
    other = LocalTestSuite(name="other")
    other.register("acc", _result())
    other_id = other.list_registered_tests()["Id"][0]
    for name, run_id in [("acc", roc_id), ("acc", other_id), ("acc", "no-such-run"), ("acc", "x' or '1'='1")]:
        assert suite.load_registered_test(name, run_id) is None
        suite.delete_registed_test(name, run_id)
    assert len(_runs(suite)) == 2 and len(_runs(other)) == 1


def test_delete_removes_the_run_then_its_folder(suite, mlflow_home, monkeypatch):
    suite.register("acc", _result())
    run_id = _runs(suite)[0].info.run_id
    folder = os.path.join(mlflow_home, "mlruns", suite.experiment_id, run_id)
    assert os.path.isdir(folder)

    def refuse(run_id):
        raise RuntimeError("store locked")

    with monkeypatch.context() as patch:
        patch.setattr(suite.mlflow_client, "delete_run", refuse)
        with pytest.raises(RuntimeError):
            suite.delete_registed_test("acc")
    assert os.path.isdir(folder) and suite.load_registered_test("acc") is not None
    suite.delete_registed_test("acc", run_id)
    assert not os.path.exists(folder) and suite.mlflow_client.get_run(run_id).info.lifecycle_stage == "deleted"


def test_a_run_without_its_file_is_neither_listed_nor_loaded(suite):
    suite.mlflow_client.create_run(suite.experiment_id, run_name="empty")
    assert suite.load_registered_test("empty") is None and suite.list_registered_tests().empty


@pytest.mark.parametrize("gone_while_exporting", [False, True])
def test_a_complete_result_whose_file_has_gone_is_left_out_with_a_warning(suite, mlflow_home, tmp_path,
                                                                          monkeypatch, gone_while_exporting):
    suite.register("acc", _result())
    suite.register("roc", _result(key="other"))
    listing = suite.list_registered_tests()
    run_id = listing.loc[listing["Name"] == "acc", "Id"].item()
    os.remove(os.path.join(mlflow_home, "mlruns", suite.experiment_id, run_id, "artifacts", "acc.json"))
    assert suite.list_registered_tests()["Name"].tolist() == ["roc"]
    assert suite.load_registered_test("acc") is None and suite.load_registered_test("acc", run_id) is None
    if gone_while_exporting:
        # Listed before the file went.
        monkeypatch.setattr(suite, "list_registered_tests", lambda: listing)
    from kavrin.dashboard.utils import report

    shown = []
    monkeypatch.setattr(report, "create_html_reprt",
                        lambda title, entries: shown.extend(entry["name"] for entry in entries) or "<html/>")
    with pytest.warns(UserWarning, match="'acc'.* has lost its file; it is left out of the report"):
        suite.export_report(str(tmp_path / "report.html"))
    assert shown == ["roc"]


def test_results_registered_in_one_suite_are_seen_by_another_of_that_name(suite, mlflow_home):
    suite.register("acc", _result())
    assert LocalTestSuite(name="credit").load_registered_test("acc")["data"] == "credit"
    assert LocalTestSuite(name="other").load_registered_test("acc") is None


@pytest.mark.parametrize("method, kwargs, message", [
    ("list_registered_tests", {"name": 3}, "Argument 'name' has incorrect type (expected str, got int)"),
    ("load_registered_test", {"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ("load_registered_test", {"name": "acc", "run_id": 1}, "Argument 'run_id' has incorrect type (expected str, got int)"),
    ("delete_registed_test", {"name": "acc", "run_id": 1}, "Argument 'run_id' has incorrect type (expected str, got int)"),
    ("export_report", {"path": None}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
])
def test_registry_argument_types(suite, method, kwargs, message):
    with pytest.raises(TypeError) as error:
        getattr(suite, method)(**kwargs)
    assert str(error.value) == message
