import datetime
import zoneinfo
from unittest.mock import ANY

import numpy as np
import pandas as pd
import pytest
import pytz

from kavrin.data.utils.dates import read_dates
from kavrin.testsuite.diagnose.residual_analysis import ResidualAnalysis
from vizorane.plot._convert import zone_name
from tests.testsuite.diagnose.conftest import (
    LogisticClassifierStandIn,
    classification_frame,
    make_dataset,
    regression_frame,
    true_regression_model,
)


@pytest.fixture(scope="module")
def regression():
    return make_dataset(regression_frame(200)), true_regression_model()  # 100 rows in "test"


def test_subsample_in_draw_order_and_residuals_against_a_column(regression):
    dataset, model = regression
    result = ResidualAnalysis(dataset, model).run(features="x1", sample_size=30, random_state=3)
    np.random.seed(3)
    positions = np.random.choice(100, 30, replace=False)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    assert list(result.value) == ["x1", "Residual"]
    assert np.allclose(result.value["x1"], X[positions, 1])
    assert np.allclose(result.value["Residual"], y.ravel()[positions] - model.predict(X)[positions])
    assert list(result.table.columns) == ["x1", "Residual"] and list(result.table.index) == list(range(30))
    assert result.inputs == {"dataset": "test", "features": "x1", "random_state": 3, "sample_size": 30,
                             "use_prediction": False}
    assert (result.key, result.options["title"]["text"]) == ("diagnose_residual", "Residual Plot")
    assert (result.options["xAxis"][0]["name"], result.options["yAxis"][0]["name"]) == ("x1", "Residual")
    again = ResidualAnalysis(dataset, model).run(features="x1", sample_size=30, random_state=3)
    assert np.array_equal(again.value["Residual"], result.value["Residual"])


def test_partition_of_sample_size_is_taken_whole_without_reseeding(regression):
    dataset, model = regression
    np.random.seed(11)
    expected_next = np.random.random()
    np.random.seed(11)
    result = ResidualAnalysis(dataset, model).run(features="y", sample_size=100)
    assert np.random.random() == expected_next
    _, y, _ = dataset.get_X_y_data(dataset="test")
    assert np.array_equal(result.value["y"], y.ravel())  # the target is a column too


@pytest.mark.parametrize("features", [None, "x0", "missing"])
def test_use_prediction_ignores_features(regression, features):
    dataset, model = regression
    result = ResidualAnalysis(dataset, model).run(features=features, use_prediction=True, dataset="train")
    X, _, _ = dataset.get_X_y_data(dataset="train")
    assert list(result.table.columns) == ["prediction", "Residual"]
    assert np.allclose(result.value["prediction"], model.predict(X))


def test_classification_residuals_use_the_probability_of_label_1():
    frame = pd.DataFrame({"x0": [1.0, 1.0, 1.0, 1.0], "y": [1, 0, 1, 0]})
    dataset = make_dataset(frame, test_ratio=0.5)
    model = LogisticClassifierStandIn([np.log(4.0)])  # probability 0.8
    result = ResidualAnalysis(dataset, model).run(use_prediction=True)
    _, y, _ = dataset.get_X_y_data(dataset="test")
    assert np.allclose(result.value["Residual"], np.where(y.ravel() == 1, 0.2, -0.8))


def test_column_named_residual_keeps_one_entry():
    frame = classification_frame(40)
    frame.insert(0, "Residual", np.arange(40.0))
    dataset = make_dataset(frame)
    model = LogisticClassifierStandIn([0.0, 1.0, 0.0, 0.0])
    result = ResidualAnalysis(dataset, model).run(features="Residual")
    assert list(result.value) == ["Residual"] and list(result.table.columns) == ["Residual"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "Invalid argument for features"),
    ({"features": "nope"}, ValueError, "Invalid argument for features"),
    ({"features": 1}, TypeError, r"Argument 'features' has incorrect type \(expected str, got int\)"),
    ({"features": "x0", "dataset": None}, TypeError, r"Argument 'dataset' has incorrect type \(expected str, got NoneType\)"),
    ({"features": "x0", "sample_size": True}, TypeError, r"Argument 'sample_size' has incorrect type \(expected int, got bool\)"),
    ({"features": "x0", "random_state": np.int64(1)}, TypeError, "Argument 'random_state' has incorrect type"),
    ({"features": "x0", "sample_size": -1}, ValueError, None),
])
def test_bad_arguments(regression, kwargs, error, message):
    with pytest.raises(error, match=message):
        ResidualAnalysis(*regression).run(**kwargs)


def test_empty_subsample(regression):
    result = ResidualAnalysis(*regression).run(features="x0", sample_size=0)
    assert result.table.shape == (0, 2) and len(result.value["Residual"]) == 0


def _with_dates(when):
    """The regression rows of ``regression_frame(len(when))`` with the date column "when", which
    the model does not use."""
    frame = regression_frame(len(when))
    frame.insert(3, "when", when)
    dataset = make_dataset(frame)
    dataset.set_active_features(["x0", "x1", "x2"])
    return dataset


def _chart(dataset):
    options = ResidualAnalysis(dataset, true_regression_model()).run(features="when", dataset="main").options
    return {key: value for key, value in options.items() if key != "chart_id"}


@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC", "America/Santiago"])
def test_residuals_of_a_zoned_date_chart_as_its_wall_clock_copy_in_its_zone(zone):
    zoned = pd.Series(pd.date_range("2019-03-29 23:30", periods=40, freq="11h", tz=zone))
    zoned[[2, 7]] = pd.NaT
    charts = [_chart(_with_dates(when)) for when in (zoned, zoned.dt.tz_localize(None))]
    assert charts[0]["xAxis"][0]["name"] == "when (%s)" % zone
    charts[0]["xAxis"][0]["name"] = "when"
    assert charts[0] == charts[1]
    assert charts[1]["series"][0]["data"][:3] == [["2019-03-29T23:30:00", ANY], ["2019-03-30T10:30:00", ANY],
                                                  [None, ANY]]


FAR = ["2019-01-02", "9999-12-31", "1500-01-01"] + ["2019-01-%02d" % day for day in range(3, 20)]


@pytest.mark.parametrize("when", [
    pd.Series([datetime.date.fromisoformat(day) for day in FAR], dtype=object),
    pd.Series(np.array(FAR, dtype="datetime64[s]")),
], ids=["datetime.date", "datetime64[s]"])
def test_residuals_of_far_dates_are_drawn_at_their_dates(when):
    chart = _chart(_with_dates(when))
    assert chart["xAxis"][0] == {**chart["xAxis"][0], "type": "time", "name": "when"}
    assert [point[0] for point in chart["series"][0]["data"]] == [day + "T00:00:00" for day in FAR]


@pytest.mark.parametrize("form", ["%d/%m/%Y %I:%M %p", "%m/%d/%Y %I:%M %p", "%d/%m/%y %H:%M", "%Y-%m-%d %H:%M"])
def test_residuals_of_date_texts_chart_as_their_dates(form):
    plain = pd.Series(pd.date_range("2019-03-29 23:30", periods=40, freq="11h")).sample(frac=1, random_state=0)
    plain = plain.reset_index(drop=True)
    texts = plain.dt.strftime(form)
    charts = [_chart(_with_dates(when)) for when in (texts, plain)]
    assert charts[0]["xAxis"][0]["type"] == "time"
    assert charts[0] == charts[1]


# Instants about the spring change of Europe (31 March) and the autumn one of Chile (7 April).
MOMENTS = pd.date_range("2019-03-29 21:30", periods=40, freq="5h", tz="UTC")
BERLIN, KOLKATA, SANTIAGO = "Europe/Berlin", "Asia/Kolkata", "America/Santiago"
HELD_IN = {
    "naive": [None] * 40, "UTC": ["UTC"] * 40, "Berlin": [BERLIN] * 40, "Kolkata": [KOLKATA] * 40,
    "Santiago": [SANTIAGO] * 40, "Berlin and Kolkata": [BERLIN, KOLKATA] * 20,
    "three zones and UTC": [SANTIAGO, BERLIN, KOLKATA, "UTC"] * 10, "Berlin with one UTC value": [BERLIN] * 39 + ["UTC"],
}
ZONED_AS = {
    "Timestamps": lambda moment, zone: moment.tz_convert(zone),
    "zoneinfo datetimes": lambda moment, zone: moment.to_pydatetime().astimezone(zoneinfo.ZoneInfo(zone)),
    "pytz datetimes": lambda moment, zone: moment.to_pydatetime().astimezone(pytz.timezone(zone)),
    # As a zoned column written to a file reads back.
    "texts with offsets": lambda moment, zone: moment.tz_convert(zone).isoformat(),
}


def _held(held_in, form, gaps):
    """MOMENTS held in the zones of ``held_in`` (a zone per row, None: without zone) in ``form``,
    with two gaps or none."""
    zones = HELD_IN[held_in]
    values = [moment.tz_localize(None) if zone is None else ZONED_AS[form](moment, zone)
              for moment, zone in zip(MOMENTS, zones)]
    if form == "texts with offsets":
        values = [value.isoformat() if zone is None else value for value, zone in zip(values, zones)]
    column = pd.Series(values, dtype=object)
    if gaps:
        column[[3, 17]] = None
    return column


# Date-times with a gap are a categorical feature, texts with a gap too (drawn as the texts
# they are), so texts are taken without gaps.
@pytest.mark.parametrize("held_in, form, gaps", [
    (held_in, form, gaps) for held_in in HELD_IN for form in ZONED_AS for gaps in (False, True)
    if not (gaps and form == "texts with offsets")])
def test_residuals_of_dates_are_drawn_at_the_clock_times_they_read_as(held_in, form, gaps):
    when = _held(held_in, form, gaps)
    chart = _chart(_with_dates(when))
    dates = read_dates(when)
    clocks = dates if dates.dt.tz is None else dates.dt.tz_localize(None)
    assert chart["xAxis"][0]["type"] == "time"
    assert chart["xAxis"][0]["name"] == ("when" if dates.dt.tz is None else "when (%s)" % zone_name(dates.dt.tz))
    assert [point[0] for point in chart["series"][0]["data"]] == [
        None if pd.isna(clock) else clock.strftime("%Y-%m-%dT%H:%M:%S") for clock in clocks]


def test_residuals_of_a_partition_in_one_zone_of_two_are_drawn_as_the_data_exploration_draws_them():
    """The rows of one zone of a feature held in two read as the feature's: at their clock times,
    no zone named, as the data exploration draws them."""
    dataset = _with_dates(_held("Berlin and Kolkata", "Timestamps", gaps=False))
    dataset.set_raw_extra_data(name="berlin", data=dataset.raw_data.iloc[::2].reset_index(drop=True))
    residual = ResidualAnalysis(dataset, true_regression_model()).run(features="when", dataset="berlin").options
    explored = dataset.eda_2d("when", "y", dataset="berlin").options
    assert residual["xAxis"][0]["name"] == explored["xAxis"][0]["name"] == "when"
    assert [point[0] for point in residual["series"][0]["data"]] == [point[0] for point in explored["series"][0]["data"]]
    assert residual["series"][0]["data"][0][0] == "2019-03-29T22:30:00"
