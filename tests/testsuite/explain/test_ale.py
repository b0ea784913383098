"""The ALE explainer: its feature forms, sample, charts, classification scores and refusals."""

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.explain.ale import ALEExplainer
from kavrin.testsuite.explain.PyALE import ale
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from tests.testsuite.explain.conftest import Additive, FrameData, Logistic, MixedModel, mixed_rows, numeric_data


def run(data, model=None, *args, **kwargs):
    return ALEExplainer(data, model or Additive(interaction=1.0)).run(*args, **kwargs)


@pytest.mark.parametrize("features, form, names", [
    ("x1", "one", ["x1"]),
    (("x2", "x0"), "pair", ["x0", "x2"]),
    (["x1", "x0"], "pair", ["x0", "x1"]),
    (None, "group", ["x0", "x1", "x2"]),
    ([("x1", "x2"), ["x0"]], "group", ["x1", "x0"]),
])
def test_feature_forms(regression_data, features, form, names):
    result = run(regression_data, None, features, grid_resolution=5)
    assert (result.key, result.data, result.model) == ("explain_ale", "frame", "additive")
    assert list(result.inputs) == ["dataset", "features", "grid_resolution", "random_state", "response_method",
                                   "sample_size"]
    assert result.inputs["features"] is features
    if form == "one":
        assert list(result.value) == ["Value", "Effect"] and "chart_id" in result.options
        assert result.table.columns.tolist() == ["Value", "Effect"]
        assert result.options["xAxis"][0]["name"] == names[0]
    elif form == "pair":
        assert [len(grid) for grid in result.value["Value"]] == list(result.value["Effect"].shape) == [6, 6]
        assert (result.table.index.name, result.table.columns.name) == tuple(names)
        assert [result.options[axis][0]["name"] for axis in ("xAxis", "yAxis")] == names
        # Cells carry their grid values, not an even spread between the extremes.
        assert result.options["xAxis"][0]["data"] == [str(value) for value in result.value["Value"][0]]
    else:
        assert list(result.options) == names
        assert len(result.value) == len(result.table) == len(names)
        first = ALEExplainer(regression_data, Additive(1.0))._run(
            X=regression_data.partitions["test"][0], features=[names[0]],
            features_idx=[regression_data.feature_names.index(names[0])], grid_resolution=5,
            response_method="auto")
        np.testing.assert_array_equal(result.value[0]["Effect"], first[0]["Effect"])


def test_a_group_named_twice_is_computed_twice_under_one_chart(regression_data):
    result = run(regression_data, None, [("x1",), ("x1",)], grid_resolution=4)
    assert len(result.value) == 2 and list(result.options) == ["x1"]


def test_line_chart_rounds_while_the_values_keep_full_precision(regression_data):
    result = run(regression_data, None, "x0", grid_resolution=7)
    effect = result.value["Effect"]
    drawn = np.array([point[1] for point in result.options["series"][0]["data"]])
    np.testing.assert_array_equal(drawn, np.round(effect, 4))
    assert not np.array_equal(drawn, effect)
    np.testing.assert_array_equal(result.table["Effect"].to_numpy(), effect)
    assert result.options["title"]["text"] == "Accumulated Local Effects of x0"
    assert [result.options[axis][0]["name"] for axis in ("xAxis", "yAxis")] == ["x0", "Accumulated local effect"]
    assert result.options["tooltip"]["precision"] == 4
    assert result.options["yAxis"][0]["axisLine"] == {"show": False}


def test_categorical_and_date_features(mixed_data):
    categories = run(mixed_data, MixedModel(), "cat")
    assert categories.options["series"][0]["type"] == "bar"
    assert categories.value["Value"].tolist() == ["high", "low", "mid"]
    dates = run(mixed_data, MixedModel(), "day", grid_resolution=6)
    assert dates.options["series"][0]["type"] == "line" and dates.options["xAxis"][0]["type"] == "time"
    assert np.issubdtype(dates.value["Value"].dtype, np.datetime64)
    both = run(mixed_data, MixedModel(), ("num", "day"), grid_resolution=4)
    assert both.value["Effect"].shape == (5, 5)
    # Each cell of the heat map is labelled with its date, as the table shows it.
    assert both.options["yAxis"][0]["data"] == [str(pd.Timestamp(day)) for day in both.value["Value"][1]]
    np.testing.assert_allclose(both.value["Effect"], 0.0, atol=1e-9)  # the model adds the two up


class WallClockModel(MixedModel):
    """The mixed stand-in reading zoned dates at their wall-clock time."""

    def predict(self, X):
        X = np.array(X, dtype=object)
        X[:, 2] = [stamp.tz_localize(None) if stamp.tz is not None else stamp for stamp in X[:, 2]]
        return super().predict(X)


def _without_ids(options):
    return {key: value for key, value in options.items() if key != "chart_id"}


@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC", "America/Santiago"])
@pytest.mark.parametrize("features, dated", [("day", ["xAxis"]), (("num", "day"), ["yAxis"])])
def test_a_zoned_date_feature_charts_as_its_wall_clock_copy_in_its_zone(zone, features, dated):
    rows = mixed_rows(120)
    # Late in the day, where the day in UTC is another; two gaps.
    rows[:, 2] = [stamp + pd.Timedelta(hours=23, minutes=30) for stamp in rows[:, 2]]
    rows[[5, 50], 2] = pd.NaT
    zoned_rows = rows.copy()
    zoned_rows[:, 2] = [stamp.tz_localize(zone, nonexistent="shift_forward") for stamp in rows[:, 2]]
    naive_rows = zoned_rows.copy()
    naive_rows[:, 2] = [stamp.tz_localize(None) for stamp in zoned_rows[:, 2]]
    results = [run(FrameData({"test": (X, np.zeros((120, 1)))}, ["num", "cat", "day"],
                             [NUMERICAL, CATEGORICAL, DATE]), WallClockModel(), features, grid_resolution=4)
               for X in (zoned_rows, naive_rows)]
    zoned, naive = (_without_ids(result.options) for result in results)
    assert [zoned[axis][0]["name"] for axis in dated] == ["day (%s)" % zone]
    zoned[dated[0]][0]["name"] = "day"
    assert zoned == naive
    grids = [result.value["Value"] if features == "day" else result.value["Value"][1] for result in results]
    assert pd.DatetimeIndex(list(grids[0])).equals(pd.DatetimeIndex(grids[1]).tz_localize(zone))


@pytest.mark.parametrize("features", [("cat", "num"), ["num", "cat"]])
def test_a_pair_with_a_categorical_feature_is_refused(mixed_data, features):
    with pytest.raises(ValueError, match="^2D ALE does not support categorical features.$"):
        run(mixed_data, MixedModel(), features)
    mixed_data.task_type = "Ranking"
    with pytest.raises(ValueError, match="categorical"):
        run(mixed_data, MixedModel(), features)
    with pytest.raises(ValueError, match="task type"):
        run(mixed_data, MixedModel(), "cat")


def test_the_sample_is_seeded_only_when_the_partition_is_capped():
    data = numeric_data(n_rows=60)
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    whole = run(data, None, "x0", sample_size=60, random_state=9)
    assert np.array_equal(np.random.get_state()[1], state)
    capped = run(data, None, "x0", sample_size=59, random_state=9)
    np.random.seed(9)
    rows = data.partitions["test"][0][np.random.choice(60, 59, replace=False)]
    expected = ale(X=pd.DataFrame(rows, columns=data.feature_names), predict_func=Additive(1.0).predict,
                   feature=["x0"], grid_size=20)
    np.testing.assert_array_equal(capped.value["Effect"], expected["eff"].to_numpy())
    assert not np.array_equal(whole.value["Effect"], capped.value["Effect"])


def test_classification_scores_follow_the_response_method(classification_data):
    log_odds = run(classification_data, Logistic(), "x0", response_method="decision_function", grid_resolution=6)
    # The stand-in's log-odds are x0 - 2 x1: a straight line of slope 1 in x0.
    np.testing.assert_allclose(np.diff(log_odds.value["Effect"]), np.diff(log_odds.value["Value"]), atol=1e-9)
    probability = run(classification_data, Logistic(), "x0", grid_resolution=6)
    assert np.ptp(probability.value["Effect"]) < 1 < np.ptp(log_odds.value["Effect"])
    with pytest.raises(ValueError, match="predict_proba or decision_function"):
        run(classification_data, Logistic(), "x0", response_method="margin")
    regression = run(numeric_data(n_rows=50), None, "x0", response_method="margin")
    assert regression.inputs["response_method"] == "margin"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(sample_size=None), TypeError, "'sample_size' has incorrect type \\(expected int, got NoneType\\)"),
    (dict(sample_size=True), TypeError, "'sample_size'.*got bool"),
    (dict(sample_size=2.0), TypeError, "'sample_size'.*got float"),
    (dict(dataset=None, sample_size=None), TypeError, "'dataset'.*expected str"),
    (dict(random_state=np.int64(1)), TypeError, "'random_state'.*got int64"),
])
def test_wrong_types_are_refused_before_any_read(regression_data, kwargs, error, message):
    with pytest.raises(error, match=message):
        run(regression_data, None, "x0", **kwargs)
    assert regression_data.reads == []


@pytest.mark.parametrize("features", [["x0", "nope"], [("nope", "x0")], ["x0", ("x1",)], ["x0", "x1", "x2"], []])
def test_features_that_fit_no_form_are_refused(regression_data, features):
    with pytest.raises(ValueError):
        run(regression_data, None, features)


class DayRecorder(MixedModel):
    """The mixed stand-in without its date term, noting the last instant of the dates it is given."""

    last = None

    def predict(self, X):
        X = np.array(X, dtype=object)
        instants = [stamp.tz_convert("UTC").tz_localize(None) if stamp.tz is not None else stamp
                    for stamp in X[:, 2] if stamp is not pd.NaT]
        self.last = max(instants + ([] if self.last is None else [self.last]))
        return 1.5 * X[:, 0].astype(float) + np.array([self.WEIGHTS[value] for value in X[:, 1]])


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
@pytest.mark.parametrize("zone", [None, "UTC", "Europe/Berlin", "America/Santiago", "Asia/Kolkata"])
def test_a_date_past_the_year_9999_is_refused_on_the_grid_and_reaches_the_model_as_held(zone, unit):
    """A zoned one was read as a day of 1972, where its grid started, and given to the model so."""
    rows = mixed_rows(80)
    days = pd.Series(np.array(list(rows[:, 2]), dtype="datetime64[%s]" % unit))
    days[[3, 40]] = np.datetime64("12000-01-01", unit)
    days[7] = pd.NaT
    if zone is not None:
        days = days.dt.tz_localize("UTC").dt.tz_convert(zone)
    rows[:, 2] = days.to_numpy(dtype=object)
    data = FrameData({"test": (rows, np.zeros((80, 1)))}, ["num", "cat", "day"], [NUMERICAL, CATEGORICAL, DATE])
    with pytest.raises(ValueError, match=r"^Feature 'day' holds 2 date\(s\) outside 1677-09-21 to 2262-04-11, such "
                       r"as 1?\d{4}-\d\d-\d\d, which cannot be placed on a grid here: replace such placeholder"):
        run(data, DayRecorder(), "day")
    model = DayRecorder()
    result = run(data, model, "num", grid_resolution=4)
    assert model.last == pd.Timestamp(np.datetime64("12000-01-01", unit))
    np.testing.assert_allclose(np.diff(result.value["Effect"]), 1.5 * np.diff(result.value["Value"]), rtol=1e-9)
