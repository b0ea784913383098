"""The fairness panel: the group editor, the group configuration and the six tabs, driven by their handlers."""

from __future__ import annotations

import zoneinfo

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest
from tests.dashboard.dashboard_helpers import choose, drawn_charts, fail_loading, housing_frame
from tests.dashboard.widget_helpers import browser_event

import kavrin.dashboard.panels.fairness as fairness
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import FairnessPanel
from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.dates import day_start
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils.fairness import create_grouping_variable
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from kavrin.utils.results import ValidationResult

TABS = ["settings", "metrics", "diagnose", "two_sample_test", "thresholding", "binning"]
TESTS = {"metrics": "diagnose_fairness", "diagnose": "diagnose_slicing_fairness",
         "two_sample_test": "diagnose_fairness", "thresholding": "diagnose_mitigate_unfair_thresholding",
         "binning": "diagnose_mitigate_unfair_binning"}


@pytest.fixture
def experiment(model_store):
    return Experiment("E")


@pytest.fixture
def calls(monkeypatch):
    """The fairness tests the suites run, as (name, keyword arguments), in order."""
    made = []
    for name in set(TESTS.values()) | {"compare_fairness"}:
        original = getattr(LocalTestSuite, name)

        def recorded(self, *args, __name=name, __original=original, **kwargs):
            made.append((__name, kwargs))
            return __original(self, *args, **kwargs)

        monkeypatch.setattr(LocalTestSuite, name, recorded)
    return made


@pytest.fixture
def panel(experiment, calls):
    built = FairnessPanel(experiment)
    built.raise_errors = True
    built.show_panel()
    choose_models(built, ["xgb"])
    return built


def choose_models(panel, names):
    panel.model_select.v_models = list(names)
    browser_event(panel.model_select, "change_func", list(names))


def show(panel, tab):
    panel.selected_item.fire_event("change", TABS.index(tab))


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def setting(panel, key):
    row = panel.whole_panel.children[0].children[panel.param_loc]
    return dict(zip(panel.param_dict[panel.current_tab], row.children))[key]


def add_group(panel, feature, protected, reference):
    """Pick a feature, its two groups (categories, or [low, high] ranges), and click ADD."""
    if panel.select_feature.v_model != feature:
        choose(panel.select_feature, feature)
    if isinstance(protected, list):
        panel.select_protected_range.v_model, panel.select_reference_range.v_model = protected, reference
    else:
        panel.select_protected_category.v_model, panel.select_reference_category.v_model = protected, reference
    panel.add_but.fire_event("click", {})


def rows(panel):
    return [row for row in panel.group_area.children if isinstance(row, v.Row)]


def delete(row):
    row.children[3].children[0].fire_event("click", {})


# -- construction -------------------------------------------------------------------------------------


@pytest.mark.parametrize("dataset, metrics, performance", [
    ("credit", ["AIR", "PR", "RR"], CLASSIFICATION_METRICS), ("housing", ["SMD"], REGRESSION_METRICS),
])
def test_the_settings_follow_the_task_of_the_data_set(model_store, dataset, metrics, performance):
    experiment = Experiment("T-" + dataset)
    experiment.data_load(dataset)
    panel = FairnessPanel(experiment)
    settings = panel.param_dict
    assert list(settings) == TABS and settings["settings"] == {} and settings["two_sample_test"] == {}
    assert settings["metrics"]["metric"]["info"] == metrics + ["KS"]
    for tab in ("metrics", "diagnose", "thresholding", "binning"):
        assert settings[tab]["metric"]["output"] == metrics[0]
    for tab in ("thresholding", "binning"):
        assert settings[tab]["performance_metric"]["info"] == list(performance)
        assert settings[tab]["favorable_label"]["output"] == 1
    assert (settings["diagnose"]["bins"]["default"], settings["binning"]["bins"]["default"]) == ("5", "10")
    assert [tab["display_name"] for tab in panel.switch_dict.values()] == [
        "Settings", "Disparity Metrics", "Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding",
        "Bias Mitigation-Binning"]


def test_given_settings_are_kept_and_others_refused(experiment):
    given = {"metrics": {}}
    assert FairnessPanel(experiment, param_dict=given).param_dict is given
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        FairnessPanel(experiment, param_dict="AIR")


def test_the_loading_check_at_show_time_is_given_the_chosen_models(experiment, monkeypatch):
    asked = []
    original = FairnessPanel.get_loading_error

    def recorded(self, model_selected=None, require_protected=False, dataset=None):
        asked.append((model_selected, require_protected))
        return original(self, model_selected=model_selected, require_protected=require_protected, dataset=dataset)

    monkeypatch.setattr(FairnessPanel, "get_loading_error", recorded)
    FairnessPanel(experiment).show_panel()
    assert asked == [(["moe"], True)]


# -- the group editor ---------------------------------------------------------------------------------


def test_the_editor_offers_categories_or_ranges_by_the_kind_of_feature(panel):
    assert panel.select_feature.items == ["Gender", "Age", "Region", "Married"]
    first_seen = [str(value) for value in panel.ds.protected_data["Gender"].unique()]
    assert sorted(first_seen) == ["0", "1"]
    assert (panel.select_protected_category.items, panel.select_protected_category.v_model,
            panel.select_reference_category.v_model) == (first_seen, first_seen[0], first_seen[1])
    assert panel.category_type == {"Gender": int} and panel.tmp_type == "categorical"
    choose(panel.select_feature, "Age")
    age = panel.ds.protected_data["Age"]
    protected, reference = panel.select_protected_range, panel.select_reference_range
    assert (protected.min, protected.max, protected.step) == (age.min(), age.max(), 0.1)
    assert protected.v_model == [age.min(), age.median()] and reference.v_model == [age.median(), age.max()]
    assert panel.protected_cell.children == [protected] and panel.tmp_type == "numerical"
    panel.select_protected_category.v_model = first_seen[1]
    choose(panel.select_feature, "Gender")
    assert panel.select_protected_category.v_model == first_seen[0]


def test_a_category_type_comes_from_the_first_value_present(panel, calls):
    choose(panel.select_feature, "Region")
    assert panel.category_type["Region"] is str and None not in panel.select_protected_category.items
    add_group(panel, "Region", "south: coast", "north")
    assert panel.get_group_config() == {"Region": {"feature": "Region", "protected": "south: coast",
                                                   "reference": "north"}}
    show(panel, "metrics")
    assert calls[-1][1]["group_config"]["Region"]["protected"] == "south: coast"


@pytest.mark.parametrize("feature, protected, reference, message", [
    ("Gender", "1", "1", "are the same"),
    ("Gender", "0", None, "Choose a protected and a reference category"),
    ("Age", [20, 40], [20, 40], "are the same"),
    ("Age", [20, 40.0], [20.0, 40], "are the same"),
    ("Age", [20, 40], [], "Choose a protected and a reference range"),
    # Ages are whole years: nobody is between 18.1 and 18.3.
    ("Age", [18.1, 18.3], [40, 60],
     "The protected group of Age, [18.1, 18.3], holds no row of the data set: choose another range"),
    ("Age", [18.1, 18.3], [79.5, 80],
     "The protected group of Age, [18.1, 18.3], holds no row of the data set. The reference group of Age, "
     "[79.5, 80], holds no row of the data set: choose another range"),
])
def test_the_editor_refuses_a_group_that_cannot_be_tested(panel, feature, protected, reference, message):
    panel.raise_errors = False
    add_group(panel, feature, protected, reference)
    assert rows(panel) == [] and message in content(panel)[0].children[0]
    show(panel, "metrics")
    assert panel.current_tab == "settings"


def test_a_refused_group_is_named_until_the_next_one_is_added(panel):
    panel.raise_errors = False
    add_group(panel, "Gender", "1", "1")
    assert len([child for child in content(panel) if isinstance(child, v.Alert)]) == 1
    add_group(panel, "Gender", "0", "1")
    assert len(rows(panel)) == 1 and not any(isinstance(child, v.Alert) for child in content(panel))


def one_feature_panel(feature, values, p, missing=0, rows=200, numerical=False, before=None, extra=None, held=None):
    """A fairness panel on a registered classification data set whose only protected feature
    ``feature`` draws ``values`` with the chances ``p`` and misses in its first ``missing``
    rows, with a depth-2 tree as its model; ``numerical`` declares the feature numerical,
    ``before`` maps the names of protected features listed before it to their columns,
    ``extra`` maps columns to the value they hold in an extra data set of the first 20 rows,
    and ``held`` turns the drawn column into the one the data set holds."""
    from kavrin.models.wrappers.builtin.tree import KvDecisionTreeClassifier
    from kavrin.models.zoo import LocalModelZoo

    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows),
                          feature: rng.choice(values, rows, p=p)})
    frame.loc[frame.index < missing, feature] = None
    if held is not None:
        frame[feature] = held(frame[feature])
    for name, column in (before or {}).items():
        frame[name] = column
    frame["approved"] = (frame["x1"] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    dataset = LocalDataSet(name="one_feature")
    dataset.load_dataframe(frame)
    dataset.set_target("approved")
    if numerical:
        dataset.set_feature_type(feature, "numerical")
    dataset.set_protected_features(list(before or {}) + [feature])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    if extra:
        dataset.set_raw_extra_data("later", frame.iloc[:20].assign(**extra))
    dataset.register()
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvDecisionTreeClassifier(max_depth=2), name="tree")
    zoo.train("tree")
    zoo.register("tree")
    experiment = Experiment("S")
    experiment.data_load("one_feature")
    panel = FairnessPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    return panel


def test_default_ranges_that_leave_a_side_empty_are_refused(model_store):
    """A score of six values, most of them 6, with three missing values is numerical; its default
    ranges, [1, 6] and [6, 6], meet at 6, which the range below keeps: the reference group is (6, 6]."""
    panel = one_feature_panel("SCORE", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [0.08] * 5 + [0.6], missing=3)
    panel.raise_errors = False
    assert panel.tmp_type == "numerical" and panel.select_reference_range.v_model == [6, 6]
    assert (panel.protected_cell.sm, panel.reference_cell.sm) == ("6", "6")
    panel.add_but.fire_event("click", {})
    assert rows(panel) == [] and content(panel)[0].children[0] == (
        "The reference group of SCORE, (6.0, 6.0], holds no row of the data set: choose another range")


@pytest.mark.parametrize("missing", [0, 40], ids=["complete", "with-gaps"])
def test_a_categorical_feature_keeps_its_kind_and_categories_with_gaps(model_store, missing):
    panel = one_feature_panel("EDUCATION", [1.0, 2.0, 3.0, 4.0], [0.4, 0.3, 0.2, 0.1], missing=missing)
    assert panel.tmp_type == "categorical" and panel.category_type == {"EDUCATION": float}
    assert sorted(panel.select_protected_category.items) == ["1.0", "2.0", "3.0", "4.0"]
    add_group(panel, "EDUCATION", "2.0", "1.0")
    assert panel.get_group_config() == {"EDUCATION": {"feature": "EDUCATION", "protected": 2.0, "reference": 1.0}}
    show(panel, "metrics")
    air = panel.switch_dict["metrics"]["latest_result"].table.loc["AIR", "EDUCATION"]
    # By hand: the test rows predicted favourable among EDUCATION 2 over those among EDUCATION 1.
    labels = panel.models[0].predict(panel.ds.get_X_y_data(dataset="test")[0])
    education = panel.ds.get_protected_data(dataset="test")[:, 0]
    assert air == pytest.approx(labels[education == 2].mean() / labels[education == 1].mean(), rel=1e-12)
    library = panel.ts.diagnose_fairness(group_config={"E": {"feature": "EDUCATION", "protected": 2,
                                                              "reference": 1}}, metric="AIR")
    assert air == library.table.loc["AIR", "E"]


DAYS = pd.to_datetime(["1961-04-02", "1968-11-20", "1975-06-30", "1983-01-15", "1990-12-31"])


def air_and_hand_count(panel, feature, protected, reference):
    """The disparity metric the panel shows for its one group, and the one of the test rows by
    hand: the shares predicted favourable among the rows ``protected`` picks out of the
    feature's values over those among the rows ``reference`` picks."""
    show(panel, "metrics")
    air = panel.switch_dict["metrics"]["latest_result"].table.loc["AIR", feature]
    labels = panel.models[0].predict(panel.ds.get_X_y_data(dataset="test")[0])
    values = pd.Series(panel.ds.get_protected_data(dataset="test")[:, -1])
    return air, labels[protected(values)].mean() / labels[reference(values)].mean()


@pytest.mark.parametrize("held, missing", [("datetime64", 0), ("texts", 40), ("datetime.date", 40)],
                         ids=["datetime64-complete", "texts-with-gaps", "date-objects-with-gaps"])
def test_a_date_feature_is_ranged_by_days_and_grouped_by_dates(model_store, held, missing):
    values = {"datetime64": DAYS.to_numpy(), "texts": list(DAYS.strftime("%Y-%m-%d")),
              "datetime.date": np.array(DAYS.date, dtype=object)}[held]
    panel = one_feature_panel("SINCE", values, [0.1, 0.2, 0.4, 0.2, 0.1], missing=missing)
    protected, reference = panel.select_protected_range, panel.select_reference_range
    # Days since 1970-01-01: 1961-04-02 is day -3196, 1975-06-30 (the median) day 2006, 1990-12-31 day 7669.
    assert panel.tmp_type == "date" and (protected.min, protected.max, protected.step) == (-3196, 7669, 1)
    assert (protected.v_model, reference.v_model) == ([-3196, 2006], [2006, 7669])
    assert (protected.label, reference.label) == ("Protected Range: 1961-04-02 to 1975-06-30",
                                                  "Reference Range: 1975-06-30 to 1990-12-31")
    protected.v_model = [-3196, 0]
    assert protected.label == "Protected Range: 1961-04-02 to 1970-01-01"
    panel.add_but.fire_event("click", {})
    assert [fairness._cell_text(rows(panel)[0], position) for position in range(3)] == [
        "SINCE", "Protected: [1961-04-02, 1970-01-01]", "Reference: [1975-06-30, 1990-12-31]"]
    sides = panel.get_group_config()["SINCE"]
    assert sides["protected"] == {"lower": pd.Timestamp("1961-04-02"), "upper": pd.Timestamp("1970-01-01"),
                                  "lower_inclusive": True, "upper_inclusive": True}
    assert sides["reference"]["lower"] == pd.Timestamp("1975-06-30")
    air, by_hand = air_and_hand_count(panel, "SINCE", lambda since: since.isin(list(values[:2])),
                                    lambda since: since.isin(list(values[2:])))
    assert air == pytest.approx(by_hand, rel=1e-12)
    # Every other tab tests the same group of dates.
    for tab in TABS[2:]:
        show(panel, tab)
        assert panel.switch_dict[tab]["latest_result"] is not None, tab


MOMENTS = pd.to_datetime(["2019-01-03 09:30", "2019-03-10 14:00", "2019-06-15 18:45", "2019-08-01 08:00",
                          "2019-12-31 23:00"])


@pytest.mark.parametrize("held, missing", [("datetime64", 0), ("texts", 40)], ids=["datetime64-complete",
                                                                                    "texts-with-gaps"])
def test_a_range_of_days_holds_every_instant_of_its_days(model_store, held, missing):
    values = MOMENTS.to_numpy() if held == "datetime64" else list(MOMENTS.strftime("%Y-%m-%d %H:%M:%S"))
    panel = one_feature_panel("SINCE", values, [0.2] * 5, missing=missing)
    # 2019-01-03 is day 17899, 2019-06-15 day 18062; the last date ends on day 18262 (2020-01-01).
    assert (panel.select_protected_range.min, panel.select_protected_range.max) == (17899, 18262)
    add_group(panel, "SINCE", [17899, 18062], [18062, 18262])
    assert [fairness._cell_text(rows(panel)[0], position) for position in range(1, 3)] == [
        "Protected: [2019-01-03, 2019-06-15]", "Reference: [2019-06-15, 2020-01-01]"]
    # 15 June, where the ranges meet, is the protected range's last day: all of it, its evening too.
    sides = panel.get_group_config()["SINCE"]
    assert sides["protected"] == {"lower": pd.Timestamp("2019-01-03"), "upper": pd.Timestamp("2019-06-16"),
                                  "lower_inclusive": True, "upper_inclusive": False}
    assert sides["reference"] == {"lower": pd.Timestamp("2019-06-16"), "upper": pd.Timestamp("2020-01-02"),
                                  "lower_inclusive": True, "upper_inclusive": False}
    air, by_hand = air_and_hand_count(panel, "SINCE", lambda since: pd.to_datetime(since) < "2019-06-16",
                                    lambda since: pd.to_datetime(since) >= "2019-06-16")
    assert air == pytest.approx(by_hand, rel=1e-12)


FAR_DATES = ["1500-01-01", "2016-03-01", "2019-07-15", "2023-01-01", "9999-12-31"]
FAR_DATE_TIMES = ["1500-01-01", "2016-03-01T10:00", "2019-07-15T18:00", "2023-01-01T08:30", "9999-12-31"]


@pytest.mark.parametrize("values, held, protected_upper, reference_upper", [
    (FAR_DATES, "datetime64[s]", ("9999-12-31", True), ("2019-12-31", True)),
    (FAR_DATES, "datetime.date", ("9999-12-31", True), ("2019-12-31", True)),
    # With a time of day, a range of days ends with the last instant of 9999-12-31, as no day follows.
    (FAR_DATE_TIMES, "datetime64[s]", ("9999-12-31 23:59:59.999999", True), ("2020-01-01", False)),
    # The last day of the sliders is 9999-12-31, which a time of day on it does not pass.
    (FAR_DATE_TIMES[:-1] + ["9999-12-31T10:00"], "datetime.datetime", ("9999-12-31 23:59:59.999999", True),
     ("2020-01-01", False)),
], ids=["dates", "date-objects", "date-times", "date-time-objects-ending-in-the-day-of-9999-12-31"])
def test_dates_beyond_2262_are_ranged_as_the_days_they_are(model_store, values, held, protected_upper,
                                                           reference_upper):
    """An open end 9999-12-31 and a date of 1500, held at seconds or as Python dates, are days
    of the sliders as any other date is (the nanoseconds of pandas' date-times cannot hold them)."""
    values = np.array(values, dtype="datetime64[s]")
    if held != "datetime64[s]":
        values = (values.astype("datetime64[D]") if held == "datetime.date" else values).astype(object)
    panel = one_feature_panel("END", values, [0.2] * 5, missing=20)
    assert panel.tmp_type == "date"
    # 1500-01-01 is day -171664, 9999-12-31 day 2932896, 2020-01-01 day 18262.
    assert (panel.select_protected_range.min, panel.select_protected_range.max) == (-171664, 2932896)
    add_group(panel, "END", [18262, 2932896], [-171664, 18261])
    assert [fairness._cell_text(rows(panel)[0], position) for position in range(1, 3)] == [
        "Protected: [2020-01-01, 9999-12-31]", "Reference: [1500-01-01, 2019-12-31]"]
    sides = panel.get_group_config()["END"]
    assert (sides["protected"]["upper"], sides["protected"]["upper_inclusive"]) == (
        pd.Timestamp(protected_upper[0]), protected_upper[1])
    assert (sides["reference"]["upper"], sides["reference"]["upper_inclusive"]) == (
        pd.Timestamp(reference_upper[0]), reference_upper[1])
    days = lambda ends: pd.Series([None if pd.isna(end) else str(end)[:10] for end in ends])
    air, by_hand = air_and_hand_count(panel, "END", lambda ends: (days(ends) >= "2020-01-01").to_numpy(),
                                    lambda ends: (days(ends) < "2020-01-01").to_numpy())
    assert air == pytest.approx(by_hand, rel=1e-12)


# An open end held in UTC: east of UTC its clock shows the year 10000, which no date names, so
# it is a date of 9999-12-31 wherever the feature is read; west of UTC it is one on its clock.
OPEN_END = pd.Timestamp("9999-12-31 23:59:59", tz="UTC")
ENDS = ["2016-03-01", "2019-07-15 10:00", "2023-01-01 08:30"]


def _as_zoned(zone, unit):
    """The drawn column as datetime64 at ``unit`` in ``zone``, its open ends the same instants."""
    def held(column):
        instants = [None if value is None else pd.Timestamp(value).tz_convert("UTC").tz_localize(None)
                    for value in column]
        return pd.Series(np.array(instants, dtype="datetime64[%s]" % unit)).dt.tz_localize("UTC").dt.tz_convert(zone)
    return held


@pytest.mark.parametrize("zone, held", [
    ("Europe/Berlin", "Timestamps"), ("Europe/Berlin", "datetime64[us]"), ("Asia/Kolkata", "datetime64[s]"),
    ("America/Santiago", "Timestamps"), ("UTC", "datetime64[us]"), (None, "datetime64[us]"),
])
def test_a_range_of_days_up_to_9999_12_31_holds_an_open_end_held_in_utc(model_store, zone, held):
    """The previous version left the open ends out of every range in a zone east of UTC (their
    clock shows 10000-01-01, past the sliders' last day) and refused [9999-12-31, 9999-12-31] as
    holding no row."""
    if zone is None:
        values = np.array(ENDS + ["9999-12-31 23:59:59"], dtype="datetime64[us]")
        convert = None
    else:
        values = np.array([pd.Timestamp(end, tz=zone) for end in ENDS] + [OPEN_END], dtype=object)
        convert = None if held == "Timestamps" else _as_zoned(zone, held[11:-1])
    panel = one_feature_panel("END", values, [0.3, 0.3, 0.2, 0.2], missing=20, held=convert)
    assert panel.tmp_type == "date" and panel.select_protected_range.max == day_number("9999-12-31")
    add_group(panel, "END", [day_number("2020-01-01"), day_number("9999-12-31")],
              [day_number("2016-03-01"), day_number("2019-12-31")])
    add_group(panel, "END", [day_number("9999-12-31"), day_number("9999-12-31")],
              [day_number("2016-03-01"), day_number("2023-01-01")])
    assert len(rows(panel)) == 2
    show(panel, "metrics")
    table = panel.switch_dict["metrics"]["latest_result"].table
    labels = panel.models[0].predict(panel.ds.get_X_y_data(dataset="test")[0])

    def day(value):
        if pd.isna(value):
            return ""
        stamp = pd.Timestamp(value)
        if stamp.tz is None:
            return str(stamp.to_datetime64())[:10]
        return "9999-12-31" if stamp == OPEN_END else stamp.tz_convert(zone).strftime("%Y-%m-%d")

    days = pd.Series([day(value) for value in panel.ds.get_protected_data(dataset="test")[:, -1]])
    assert (days == "9999-12-31").sum() > 0
    for name, (protected, reference) in zip(panel.get_group_config(), [
            (days.between("2020-01-01", "9999-12-31"), days.between("2016-03-01", "2019-12-31")),
            (days == "9999-12-31", days.between("2016-03-01", "2023-01-01"))]):
        by_hand = labels[protected.to_numpy()].mean() / labels[reference.to_numpy()].mean()
        assert table.loc["AIR", name] == pytest.approx(by_hand, rel=1e-12), name


FAR_ROWS = ["2020-03-01", "2022-07-15", "2024-09-01", "2025-12-31", "12000-01-01"]


def far_day_number(date):
    """:func:`day_number` of a date past the calendar, which pandas reads from no text."""
    return int((np.datetime64(date, "D") - np.datetime64("1970-01-01", "D")).astype(int))


@pytest.mark.parametrize("held", ["datetime64[s]", "datetime64[us, UTC]"])
def test_the_sliders_reach_the_last_day_a_row_holds_past_the_calendar(model_store, held):
    """The previous version ended the sliders at 9999-12-31, so the rows of the year 12000 were
    in no range: [2024-07-01, 9999-12-31] left them out with no alert, and [9999-12-31,
    9999-12-31] was refused as holding no row."""
    zoned = held.endswith("UTC]")
    convert = (lambda column: column.astype("datetime64[us]").dt.tz_localize("UTC")) if zoned else None
    panel = one_feature_panel("END", np.array(FAR_ROWS, dtype="datetime64[s]"), [0.3, 0.2, 0.2, 0.2, 0.1],
                              missing=20, held=convert)
    assert panel.tmp_type == "date"
    assert (panel.select_protected_range.min, panel.select_protected_range.max) == (
        day_number("2020-03-01"), far_day_number("12000-01-01"))
    panel.raise_errors = False
    add_group(panel, "END", [day_number("2024-07-01"), far_day_number("12000-01-01")],
              [day_number("2020-01-01"), day_number("2024-06-30")])
    add_group(panel, "END", [far_day_number("12000-01-01")] * 2, [day_number("2020-01-01"), day_number("2024-06-30")])
    add_group(panel, "END", [day_number("2024-07-01"), day_number("9999-12-31")],
              [day_number("2020-01-01"), day_number("2024-06-30")])
    assert [[fairness._cell_text(row, position) for position in (1, 2)] for row in rows(panel)] == [
        ["Protected: [2024-07-01, 12000-01-01]", "Reference: [2020-01-01, 2024-06-30]"],
        ["Protected: [12000-01-01, 12000-01-01]", "Reference: [2020-01-01, 2024-06-30]"],
        ["Protected: [2024-07-01, 9999-12-31]", "Reference: [2020-01-01, 2024-06-30]"]]
    show(panel, "metrics")
    table = panel.switch_dict["metrics"]["latest_result"].table
    labels = panel.models[0].predict(panel.ds.get_X_y_data(dataset="test")[0])
    days = pd.Series([None if pd.isna(value) else str(np.datetime64(pd.Timestamp(value).asm8, "D"))
                      for value in panel.ds.get_protected_data(dataset="test")[:, -1]])
    far = days == "12000-01-01"
    recent = days.isin(["2024-09-01", "2025-12-31"])
    before = days.isin(["2020-03-01", "2022-07-15"])
    assert far.sum() > 0
    for name, protected in zip(panel.get_group_config(), [recent | far, far, recent]):
        by_hand = labels[protected.to_numpy()].mean() / labels[before.to_numpy()].mean()
        assert table.loc["AIR", name] == pytest.approx(by_hand, rel=1e-12), name


# Instants of date-time features around a clock change at or near midnight, each in its zone:
# Santiago skips 2024-09-08 00:00 (its clock goes from 23:59:59 to 01:00), Havana shows
# 2024-11-03 00:00 twice (at 01:00 its clock goes back to 00:00), Berlin turns its clock back
# at 03:00 on 2024-10-27. The ..._DAYS features hold the first instant of each day only, where
# that is no midnight (Santiago) or is the first of two (Havana).
ZONED = {
    "SANTIAGO": ("America/Santiago", ["2024-09-06T12:00-04:00", "2024-09-07T00:00-04:00", "2024-09-07T23:30-04:00",
                                      "2024-09-08T01:00-03:00", "2024-09-08T01:30-03:00", "2024-09-08T23:30-03:00",
                                      "2024-09-09T00:00-03:00", "2024-09-09T00:30-03:00", "2024-09-09T12:00-03:00"]),
    "HAVANA": ("America/Havana", ["2024-11-02T00:00-04:00", "2024-11-02T23:30-04:00", "2024-11-03T00:00-04:00",
                                  "2024-11-03T00:30-04:00", "2024-11-03T00:00-05:00", "2024-11-03T00:30-05:00",
                                  "2024-11-03T23:30-05:00", "2024-11-04T00:00-05:00", "2024-11-04T12:00-05:00"]),
    "BERLIN": ("Europe/Berlin", ["2024-10-26T00:00+02:00", "2024-10-26T23:30+02:00", "2024-10-27T00:00+02:00",
                                 "2024-10-27T02:30+02:00", "2024-10-27T02:30+01:00", "2024-10-27T23:30+01:00",
                                 "2024-10-28T00:00+01:00", "2024-10-28T00:30+01:00"]),
    "SANTIAGO_DAYS": ("America/Santiago", ["2024-09-07T00:00-04:00", "2024-09-08T01:00-03:00",
                                           "2024-09-09T00:00-03:00", "2024-09-10T00:00-03:00"]),
    "HAVANA_DAYS": ("America/Havana", ["2024-11-02T00:00-04:00", "2024-11-03T00:00-04:00", "2024-11-03T00:00-05:00",
                                       "2024-11-04T00:00-05:00", "2024-11-05T00:00-05:00"]),
    "UTC": ("UTC", ["2024-09-07T00:00Z", "2024-09-07T23:30Z", "2024-09-08T00:00Z", "2024-09-08T23:59Z",
                    "2024-09-09T00:00Z", "2024-09-09T12:00Z"]),
}
# (feature, protected days, reference days (as the sliders name them), the days each side
# holds by hand (the day where the ranges meet in the range below), and the protected and
# reference sides as the tabs name them, where shown).
ZONED_GROUPS = [
    # The protected days end before the midnight Santiago skips, and after it.
    ("SANTIAGO", ("2024-09-06", "2024-09-07"), ("2024-09-08", "2024-09-09"), ("2024-09-06", "2024-09-07"),
     ("2024-09-08", "2024-09-09"), ("[2024-09-06 00:00:00-04:00, 2024-09-08 01:00:00-03:00)",
                                    "[2024-09-08 01:00:00-03:00, 2024-09-10 00:00:00-03:00)")),
    ("SANTIAGO", ("2024-09-06", "2024-09-08"), ("2024-09-09", "2024-09-09"), ("2024-09-06", "2024-09-08"),
     ("2024-09-09", "2024-09-09"), ("[2024-09-06 00:00:00-04:00, 2024-09-09 00:00:00-03:00)",
                                    "[2024-09-09 00:00:00-03:00, 2024-09-10 00:00:00-03:00)")),
    ("SANTIAGO", ("2024-09-08", "2024-09-09"), ("2024-09-06", "2024-09-08"), ("2024-09-09", "2024-09-09"),
     ("2024-09-06", "2024-09-08"), None),
    # The protected days end before the day whose midnight Havana shows twice, and with it.
    ("HAVANA", ("2024-11-02", "2024-11-02"), ("2024-11-03", "2024-11-04"), ("2024-11-02", "2024-11-02"),
     ("2024-11-03", "2024-11-04"), ("[2024-11-02 00:00:00-04:00, 2024-11-03 00:00:00-04:00)",
                                    "[2024-11-03 00:00:00-04:00, 2024-11-05 00:00:00-05:00)")),
    ("HAVANA", ("2024-11-02", "2024-11-03"), ("2024-11-03", "2024-11-04"), ("2024-11-02", "2024-11-03"),
     ("2024-11-04", "2024-11-04"), None),
    ("BERLIN", ("2024-10-26", "2024-10-27"), ("2024-10-28", "2024-10-28"), ("2024-10-26", "2024-10-27"),
     ("2024-10-28", "2024-10-28"), None),
    ("SANTIAGO_DAYS", ("2024-09-07", "2024-09-08"), ("2024-09-09", "2024-09-10"), ("2024-09-07", "2024-09-08"),
     ("2024-09-09", "2024-09-10"), ("[2024-09-07 00:00:00-04:00, 2024-09-08 01:00:00-03:00]",
                                    "[2024-09-09 00:00:00-03:00, 2024-09-10 00:00:00-03:00]")),
    ("HAVANA_DAYS", ("2024-11-02", "2024-11-03"), ("2024-11-04", "2024-11-05"), ("2024-11-02", "2024-11-03"),
     ("2024-11-04", "2024-11-05"), None),
    ("UTC", ("2024-09-07", "2024-09-08"), ("2024-09-09", "2024-09-09"), ("2024-09-07", "2024-09-08"),
     ("2024-09-09", "2024-09-09"), None),
]


def day_number(date):
    """The day of a date feature's range slider: days since 1970-01-01."""
    return (pd.Timestamp(date) - pd.Timestamp("1970-01-01")).days


def test_a_range_of_days_holds_the_days_it_names_whatever_the_clock_does_at_midnight(model_store):
    rng = np.random.default_rng(5)

    def column(zone, instants):
        values = pd.Series(pd.to_datetime(instants, utc=True).tz_convert(zone)[rng.integers(len(instants), size=200)])
        values[rng.random(200) < 0.15] = pd.NaT
        return values

    features = {name: column(zone, instants) for name, (zone, instants) in ZONED.items()}
    panel = one_feature_panel("UTC", features.pop("UTC").to_numpy(), None, before=features)
    for feature, protected, reference, _, _, _ in ZONED_GROUPS:
        add_group(panel, feature, [day_number(day) for day in protected], [day_number(day) for day in reference])
    config = panel.get_group_config()
    for name, (_, _, _, _, _, shown) in zip(config, ZONED_GROUPS):
        if shown is not None:
            assert (fairness.side_text(config[name]["protected"]), fairness.side_text(config[name]["reference"])) \
                   == shown, name
    show(panel, "metrics")
    result = panel.switch_dict["metrics"]["latest_result"]
    labels = panel.models[0].predict(panel.ds.get_X_y_data(dataset="test")[0])
    test_rows = pd.DataFrame(panel.ds.get_protected_data(dataset="test"), columns=panel.ds.protected_feature_names)
    for name, (feature, _, _, protected, reference, _) in zip(config, ZONED_GROUPS):
        days = pd.to_datetime(test_rows[feature], utc=True).dt.tz_convert(ZONED[feature][0]).dt.strftime("%Y-%m-%d")
        by_hand = (labels[days.between(*protected).to_numpy()].mean()
                   / labels[days.between(*reference).to_numpy()].mean())
        assert result.table.loc["AIR", name] == pytest.approx(by_hand, rel=1e-12), name
    # Registered, the groups read back from the store pick the same rows.
    panel.register_test_general()
    stored = panel.experiment.fs.load_registered_test(result.key)["inputs"]["group_config"]
    again = panel.ts.diagnose_fairness(group_config=stored, metric="AIR")
    pd.testing.assert_frame_equal(again.table, result.table)


def test_numbers_held_as_text_and_declared_numerical_are_ranged_as_numbers(model_store):
    panel = one_feature_panel("YEARS", [str(year) for year in range(20, 80, 5)], [1 / 12] * 12, missing=30,
                              numerical=True)
    assert panel.tmp_type == "numerical"
    assert (panel.select_protected_range.min, panel.select_protected_range.max) == (20, 75)
    add_group(panel, "YEARS", [20, 40], [45, 75])
    air, by_hand = air_and_hand_count(panel, "YEARS", lambda years: pd.to_numeric(years).between(20, 40),
                                    lambda years: pd.to_numeric(years).between(45, 75))
    assert air == pytest.approx(by_hand, rel=1e-12)


@pytest.mark.parametrize("column, extra, refusal", [
    (np.full(200, np.nan), None, "Protected feature NOTHING has no value to form groups from: all 200 of its values "
     "are missing; choose another protected feature, or fill its values in"),
    # Dates of this table read day first; the extra data set writes them month first.
    (["19/10/2019", "05/03/2020"] * 100, {"NOTHING": "10/20/2019"}, "Protected feature NOTHING holds date texts "
     "written month first and day first (such as '10/20/2019' and '19/10/2019'), which fit no single order; write "
     "every date of it in one order (or as ISO dates such as 2019-10-06), or choose another protected feature"),
], ids=["no-value", "dates-in-both-orders"])
def test_a_feature_without_a_value_is_refused_when_chosen_and_the_others_stay_usable(model_store, column, extra,
                                                                                      refusal):
    panel = one_feature_panel("SINCE", DAYS.to_numpy(), [0.2] * 5, before={"NOTHING": column}, extra=extra)
    panel.raise_errors = False
    assert panel.select_feature.items == ["NOTHING", "SINCE"]
    assert panel.select_feature.v_model == "SINCE" and panel.tmp_type == "date"
    choose(panel.select_feature, "NOTHING")
    assert content(panel)[0].children[0] == refusal
    # The choices shown are those of SINCE, and so is the feature.
    assert panel.select_feature.v_model == "SINCE" and panel.tmp_type == "date"
    panel.add_but.fire_event("click", {})
    assert list(panel.get_group_config()) == ["SINCE"]


def test_each_tab_notes_a_side_that_holds_no_row_of_the_partition(panel, calls):
    ages = panel.ds.protected_data["Age"]
    in_test = set(pd.DataFrame(panel.ds.get_protected_data("test"), columns=panel.ds.protected_feature_names)["Age"])
    only_trained = next(int(age) for age in sorted(set(ages)) if age not in in_test)
    add_group(panel, "Age", [only_trained - 0.5, only_trained], [60, 79])
    expected = ("The protected group of Age, [%s, %d], holds no row of partition 'test': its fairness metrics are "
                "undefined (NaN) and its charts empty." % (only_trained - 0.5, only_trained))
    for tab in TABS[1:]:
        show(panel, tab)
        notes = panel.switch_dict[tab]["output_area"][0]
        assert [line.children[0] for line in notes.children[0].children] == [expected]
    choose(panel.data_select, "train")
    show(panel, "metrics")
    assert panel.switch_dict["metrics"]["output_area"][0].children == []


def test_a_new_group_sends_the_result_tabs_back_to_their_first_showing(panel):
    add_group(panel, "Gender", "0", "1")
    for tab in ("metrics", "diagnose", "two_sample_test"):
        show(panel, tab)
    add_group(panel, "Married", "True", "False")
    assert [bool(panel.switch_dict[tab]["output_area"]) for tab in TABS] == [True, False, True, False, False, False]
    row = rows(panel)[0]
    button = row.children[3].children[0]
    button.fire_event("click", {})
    button.fire_event("click", {})
    assert row.children == [] and " d-none" in panel.group_area.children[1].class_
    assert list(panel.get_group_config()) == ["Married"]


# -- the group configuration --------------------------------------------------------------------------


@pytest.mark.parametrize("text, expected", [
    ("18", 18), ("-3", -3), ("45.5", 45.5), ("3.0", 3.0), ("1e-05", 1e-05), (" 0.5 ", 0.5),
])
def test_numbers_keep_the_form_they_are_written_in(text, expected):
    number = fairness.read_number(text)
    assert number == expected and type(number) is type(expected)


@pytest.mark.parametrize("text", ["nan", "inf", "-Infinity", "abc", "", "1,5"])
def test_what_is_no_number_is_refused(text):
    with pytest.raises(ValueError, match="Cannot read the number"):
        fairness.read_number(text)


@pytest.mark.parametrize("text, kind, expected", [
    ("north", str, "north"), ("a: b", str, "a: b"), ("1", int, 1), ("2.5", float, 2.5), ("False", bool, False),
    ("True", bool, True),
])
def test_categories_take_the_type_of_their_column(text, kind, expected):
    value = fairness.read_category(text, kind)
    assert value == expected and type(value) is kind


def test_a_truth_value_must_be_spelt_out():
    with pytest.raises(ValueError, match="truth value"):
        fairness.read_category("yes", bool)


@pytest.mark.parametrize("value, text", [
    (18, "18"), (45.5, "45.5"), (3.0, "3.0"), (np.int64(2), "2"), (np.float64(0.25), "0.25"), (True, "True"),
    (None, "None"), ("east", "east"), ([18, 45.5], "[18, 45.5]"), ([np.int64(1), np.float64(2.0)], "[1, 2.0]"),
])
def test_values_are_written_in_their_shortest_form(value, text):
    assert fairness.text_form(value) == text


@pytest.mark.parametrize("protected, reference, flags", [
    # (protected lower, protected upper, reference lower, reference upper) inclusive
    ((20, 40), (40, 60), (True, True, False, True)),
    ((40, 60), (20, 40), (False, True, True, True)),
    ((20, 40), (50, 60), (True, True, True, True)),
    ((20, 45), (30, 60), (True, True, True, True)),
])
def test_only_the_meeting_point_of_two_ranges_is_left_to_the_range_below(protected, reference, flags):
    sides = fairness.range_sides(protected, reference)
    assert (sides[0]["lower"], sides[0]["upper"], sides[1]["lower"], sides[1]["upper"]) == protected + reference
    assert tuple(flag for side in sides for flag in (side["lower_inclusive"], side["upper_inclusive"])) == flags


@pytest.mark.parametrize("day, zone, start", [
    ("2024-09-08", "America/Santiago", "2024-09-08T01:00-03:00"),  # its midnight is skipped
    ("2024-09-07", "America/Santiago", "2024-09-07T00:00-04:00"),
    ("2024-11-03", "America/Havana", "2024-11-03T00:00-04:00"),  # the first of its two midnights
    ("2024-11-04", "America/Havana", "2024-11-04T00:00-05:00"),
    ("2024-10-27", "Europe/Berlin", "2024-10-27T00:00+02:00"),
    ("2024-03-31", "Europe/Berlin", "2024-03-31T00:00+01:00"),
    ("2024-03-31", "UTC", "2024-03-31T00:00+00:00"),
    ("9999-12-31", "UTC", "9999-12-31T00:00+00:00"),
    ("2024-09-08", None, "2024-09-08"),
])
@pytest.mark.parametrize("zone_of", [str, zoneinfo.ZoneInfo], ids=["named-zone", "zoneinfo-zone"])
def test_a_day_starts_with_its_first_instant_in_its_zone(day, zone, start, zone_of):
    first = day_start(fairness.read_date(day), None if zone is None else zone_of(zone))
    assert (first, first.utcoffset()) == (pd.Timestamp(start), pd.Timestamp(start).utcoffset())


def test_rows_become_the_group_configuration(panel):
    assert panel.get_group_config() == {}
    add_group(panel, "Gender", "1", "0")
    add_group(panel, "Married", "False", "True")
    add_group(panel, "Age", [20, 40], [40, 60])
    add_group(panel, "Age", [18, 45.5], [50, 79])
    add_group(panel, "Married", "False", "True")
    config = panel.get_group_config()
    married = "Married(Ref:True Pro:False)"  # two rows of one feature: named in full; the same two: one group
    assert list(config) == ["Gender", married, "Age(Ref:[40, 60] Pro:[20, 40])", "Age(Ref:[50, 79] Pro:[18, 45.5])"]
    assert config["Gender"] == {"feature": "Gender", "protected": 1, "reference": 0}
    assert config[married]["protected"] is False and config[married]["reference"] is True
    assert config["Age(Ref:[40, 60] Pro:[20, 40])"]["protected"] == {
        "lower": 20, "upper": 40, "lower_inclusive": True, "upper_inclusive": True}
    decimal = config["Age(Ref:[50, 79] Pro:[18, 45.5])"]["protected"]
    assert (type(decimal["lower"]), type(decimal["upper"])) == (int, float)
    delete(rows(panel)[2])
    delete(rows(panel)[4])
    assert list(panel.get_group_config()) == ["Gender", "Married", "Age"]
    for row in rows(panel):
        if row.children:
            delete(row)
    assert panel.get_group_config() == {}


def test_the_default_ranges_put_every_row_in_one_group(panel):
    choose(panel.select_feature, "Age")
    panel.add_but.fire_event("click", {})
    sides = panel.get_group_config()["Age"]
    data = panel.ds.protected_data
    members = [create_grouping_variable(data, dict(sides[side]), "Age")[1] for side in ("protected", "reference")]
    assert ((members[0] + members[1]) == 1).all()


def test_a_feature_is_typed_once_whatever_the_tab_switches(panel, monkeypatch):
    typed = []
    original = fairness.check_type

    def counted(frame, *args, **kwargs):
        typed.append(list(frame.columns))
        return original(frame, *args, **kwargs)

    monkeypatch.setattr(fairness, "check_type", counted)
    add_group(panel, "Married", "True", "False")
    add_group(panel, "Age", [20, 40], [40, 60])
    for _ in range(3):
        show(panel, "two_sample_test")
        show(panel, "settings")
    assert typed == [["Married"], ["Age"]]


# -- tabs -----------------------------------------------------------------------------------------------


def test_tabs_other_than_the_settings_wait_for_a_group(panel):
    panel.raise_errors = False
    show(panel, "diagnose")
    assert panel.current_tab == "settings" and panel.selected_item.v_model == 0
    assert content(panel)[0].children == ["Please set protected feature first"]
    panel.selected_item.fire_event("change", {})
    assert panel.current_tab == "settings" and content(panel) == panel.switch_dict["settings"]["output_area"]


def test_the_disparity_metrics_of_one_model(panel, calls):
    add_group(panel, "Gender", "1", "0")
    add_group(panel, "Married", "True", "False")
    show(panel, "metrics")
    config = panel.get_group_config()
    assert calls == [("diagnose_fairness", {"group_config": config, "dataset": "test", "metric": "AIR"})]
    result = panel.switch_dict["metrics"]["latest_result"]
    own = panel.ts.diagnose_fairness(group_config=config, dataset="test", metric="AIR")
    assert result.options["series"] == own.options["fairness"]["series"]
    assert result.options["figsize"] == {"height": panel.flex_height(), "width": panel.flex_width()}
    assert panel.switch_dict["metrics"]["group_config"] == config and len(drawn_charts(panel.metric_out)) == 1
    choose(setting(panel, "metric"), "KS")
    assert calls[-1][1]["metric"] is None
    shown = panel.switch_dict["metrics"]["latest_result"].options
    assert shown["series"][0]["x_value"] == ["Gender", "Married"] and shown["yAxis"][0]["name"] == "KS"
    assert [bar["value"][1] for bar in shown["series"][0]["data"]] == [
        pytest.approx(own.value[group]["distance"]) for group in ("Gender", "Married")]


@pytest.mark.parametrize("metric, chart", [("AIR", "fairness"), ("KS", "distance")])
def test_the_disparity_metrics_of_several_models_are_compared(panel, calls, metric, chart):
    choose_models(panel, ["xgb", "tree"])
    assert not panel.single_model and [item.disabled for item in panel.selected_item.children][-4:] == [True] * 4
    add_group(panel, "Gender", "1", "0")
    panel.param_dict["metrics"]["metric"]["output"] = metric
    show(panel, "metrics")
    assert calls[-1] == ("compare_fairness", {"group_config": panel.get_group_config(), "dataset": "test",
                                              "metric": None if metric == "KS" else metric})
    own = panel.ts.compare_fairness(group_config=panel.get_group_config(), metric=calls[-1][1]["metric"])
    assert panel.switch_dict["metrics"]["latest_result"].options["series"] == own.options[chart]["series"]


def test_a_tab_shows_again_what_it_showed_until_its_groups_change(panel, calls):
    add_group(panel, "Gender", "1", "0")
    add_group(panel, "Married", "True", "False")
    for _ in range(2):
        show(panel, "two_sample_test")
        show(panel, "settings")
    assert len(calls) == 1 and len(panel.two_sample_test_output_widgets.children) == 2
    # Two charts share a row, each in one of its two cards.
    assert [card.lg for card in panel.two_sample_test_output_widgets.children] == [6, 6]
    delete(rows(panel)[1])
    show(panel, "two_sample_test")
    assert len(calls) == 2 and len(panel.two_sample_test_output_widgets.children) == 1
    add_group(panel, "Married", "True", "False")
    show(panel, "two_sample_test")
    assert len(calls) == 3 and list(calls[-1][1]["group_config"]) == ["Gender", "Married"]


@pytest.mark.parametrize("tab", list(TESTS))
def test_a_failed_run_shows_its_error_and_is_retried(panel, monkeypatch, tab):
    panel.raise_errors = False
    add_group(panel, "Gender", "1", "0")
    show(panel, tab)
    assert panel.switch_dict[tab]["latest_result"] is not None
    add_group(panel, "Married", "True", "False")
    original = getattr(LocalTestSuite, TESTS[tab])
    failures = []

    def failing_once(self, **kwargs):
        if not failures:
            failures.append(kwargs)
            raise RuntimeError("the test broke")
        return original(self, **kwargs)

    monkeypatch.setattr(LocalTestSuite, TESTS[tab], failing_once)
    show(panel, tab)
    entry = panel.switch_dict[tab]
    assert content(panel)[0].children == ["the test broke"] and failures
    assert entry["latest_result"] is None and "group_config" not in entry
    show(panel, tab)
    assert panel.current_tab == tab and entry["latest_result"] is not None
    assert entry["group_config"] == panel.get_group_config()


def test_the_diagnosis_ranks_the_weakest_segments_first(panel, monkeypatch):
    features = panel.ds.feature_names

    def table(values):
        return pd.DataFrame({"Feature": [features[i % 3] for i in range(len(values))],
                             "Segment": ["[%d, %d)" % (i, i + 1) for i in range(len(values))],
                             "Size": [10] * len(values), "AIR": values, "Threshold": [0.8] * len(values),
                             "Weak": [value is not None and value < 0.8 for value in values]})

    def chart():
        return {"grid": [{"left": 0}, {"left": 0}], "xAxis": [{"axisLabel": {}}, {"axisLabel": {"rotate": 20}}]}

    made = []

    def slicing(self, **kwargs):
        first = table([0.9, None, 0.123456, 1.2, 0.95, 0.5])
        second = table([0.7, 0.99, 1.05, 0.3, None, 0.85])
        made.append(ValidationResult(key="diagnose_slicing_fairness", table={"G1": first, "G2": second},
                                     options={f: {"G1": chart(), "G2": chart()} for f in features}))
        return made[-1]

    monkeypatch.setattr(LocalTestSuite, "diagnose_slicing_fairness", slicing)
    add_group(panel, "Gender", "1", "0")
    show(panel, "diagnose")
    grid = panel.data_grid
    assert grid.headers == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak", "Group"]
    air = [row[3] for row in grid.desserts]
    assert air == [0.1235, 0.3, 0.5, 0.7, 0.85, 0.9, 0.95, 0.99, 1.05, 1.2] and len(grid.desserts) == 10
    assert [row[6] for row in grid.desserts[:3]] == ["G1", "G2", "G1"]
    result = panel.switch_dict["diagnose"]["latest_result"]
    # Room for the axes in pixels, which a narrow card keeps.
    assert result.table["G1"]["AIR"].iloc[2] == 0.123456 and result.options["grid"][0]["left"] == 70
    grid.vue_click_row(3)
    assert grid.selected_idx == 3
    shown = panel.switch_dict["diagnose"]["latest_result"].options
    assert shown is made[-1].options[features[0]]["G2"] and shown["xAxis"][1]["axisLabel"]["rotate"] == 0
    assert shown["xAxis"][1]["axisLabel"]["formatter_func"]["body"] == "return value.split(',')[0].slice(1);"
    assert shown["figsize"] == {"height": panel.flex_height(cols=2), "width": panel.flex_width()}
    panel.param_dict["diagnose"]["metric"]["output"] = "SMD"

    def smd(self, **kwargs):
        return ValidationResult(key="diagnose_slicing_fairness",
                                table={"G1": table([0.1, -0.9, None, 0.4]).rename(columns={"AIR": "SMD"}),
                                       "G2": table([0.5, -0.2, 0.95, None]).rename(columns={"AIR": "SMD"})},
                                options={f: {"G1": chart(), "G2": chart()} for f in features})

    monkeypatch.setattr(LocalTestSuite, "diagnose_slicing_fairness", smd)
    panel._update_diagnose()
    assert [row[3] for row in panel.data_grid.desserts] == [0.95, -0.9, 0.5, 0.4, -0.2, 0.1, None, None]


def test_the_diagnosis_of_the_real_slicing_test(panel, calls):
    add_group(panel, "Gender", "1", "0")
    show(panel, "diagnose")
    assert calls[-1] == ("diagnose_slicing_fairness", {
        "group_config": panel.get_group_config(), "dataset": "test", "features": [["x1"], ["x2"], ["x3"]],
        "method": "auto-xgb1", "bins": 5, "metric": "AIR"})
    assert 0 < len(panel.data_grid.desserts) <= 10 and len(drawn_charts(panel.diagnose_out2)) == 1


def test_mitigation_runs_with_its_settings(panel, calls):
    add_group(panel, "Gender", "1", "0")
    show(panel, "thresholding")
    assert calls[-1] == ("diagnose_mitigate_unfair_thresholding", {
        "group_config": panel.get_group_config(), "dataset": "test", "favorable_label": 1, "metric": "AIR",
        "performance_metric": CLASSIFICATION_METRICS[0], "proba_cutoff": 30})
    assert set(panel.switch_dict["thresholding"]["latest_result"].table) == {"Fairness", "Performance"}
    show(panel, "binning")
    choose(setting(panel, "binning_method"), "Quantile")
    assert calls[-1][1]["binning_method"] == "quantile" and calls[-1][1]["bins"] == 10
    result = panel.switch_dict["binning"]["latest_result"]
    assert isinstance(result.table, pd.DataFrame) and len(panel.binning_output_widgets.children) == 1
    # The chart of the one group spans its row, at the size of a whole row.
    chart = result.options["Gender"]
    assert chart["figsize"] == {"height": panel.flex_height(), "width": panel.flex_width()}
    assert [card.lg for card in panel.binning_output_widgets.children] == [12]


def test_a_regression_data_set_is_not_thresholded(model_store, calls):
    experiment = Experiment("R")
    experiment.data_load("housing")
    panel = FairnessPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    add_group(panel, "Gender", "1", "0")
    show(panel, "thresholding")
    (alert,) = panel.thresholding_output_widgets.children
    assert alert.children == ["Not support for regression task"] and calls == []
    assert panel.switch_dict["thresholding"]["latest_result"] is None
    show(panel, "binning")
    assert calls[-1][1]["metric"] == "SMD" and calls[-1][1]["binning_method"] == "auto-xgb1"
    assert calls[-1][1]["performance_metric"] == REGRESSION_METRICS[0]


# -- selection ------------------------------------------------------------------------------------------


def test_one_model_opens_every_tab_and_several_only_the_comparable_ones(panel):
    assert panel.single_model and panel.ts.get_model() is panel.models[0]
    assert [bool(item.disabled) for item in panel.selected_item.children] == [False] * 6
    choose_models(panel, ["xgb", "moe"])
    assert [model.name for model in panel.models] == ["xgb", "moe"] and not panel.single_model
    assert panel.ts.get_model() is None and panel.current_tab == "settings"


@pytest.mark.parametrize("failure", ["loading", "loading check"])
def test_models_that_fail_to_load_leave_the_panel_as_it_was(panel, monkeypatch, failure):
    panel.raise_errors = False
    before = (panel.models, panel.ts, panel.single_model)
    message = fail_loading(panel, monkeypatch, failure, "moe")
    choose_models(panel, ["xgb", "moe"])
    assert content(panel)[0].children == [message]
    assert (panel.models, panel.ts, panel.single_model) == before and panel.model_select.v_models == ["xgb"]
    assert [bool(item.disabled) for item in panel.selected_item.children] == [False] * 6


def test_the_groups_stay_through_tab_model_and_partition_changes(panel):
    add_group(panel, "Gender", "1", "0")
    add_group(panel, "Age", [20, 40], [40, 60])
    config, shown = panel.get_group_config(), rows(panel)
    show(panel, "metrics")
    choose_models(panel, ["tree"])
    choose(panel.data_select, "train")
    assert panel.get_group_config() == config and rows(panel) == shown
    show(panel, "metrics")
    assert panel.switch_dict["metrics"]["latest_result"].model == "tree"


def test_another_data_set_brings_its_metrics_and_a_new_editor(panel):
    add_group(panel, "Gender", "1", "0")
    choose(panel.dataset_select, "housing")
    assert panel.ds.name == "housing" and [m.name for m in panel.models] == ["xgb-reg"]
    assert panel.param_dict["metrics"]["metric"]["info"] == ["SMD", "KS"]
    assert panel.param_dict["binning"]["performance_metric"]["output"] == REGRESSION_METRICS[0]
    assert panel.select_feature.items == ["Gender"] and panel.get_group_config() == {}


def test_a_data_set_whose_model_fails_is_taken_with_the_model_named(panel, monkeypatch):
    panel.raise_errors = False
    add_group(panel, "Gender", "1", "0")
    message = fail_loading(panel, monkeypatch, "loading", "xgb-reg")
    choose(panel.dataset_select, "housing")
    # As the panel opens on housing: its model offered and named, its settings and a new editor.
    assert panel.ds.name == "housing" and panel.dataset_select.v_model == "housing"
    assert panel.model_select.items == ["xgb-reg"] and panel.model_select.v_models == ["xgb-reg"]
    assert panel.models == [] and panel.ts.get_dataset() is panel.ds and not panel.single_model
    assert panel.param_dict["metrics"]["metric"]["info"] == ["SMD", "KS"] and panel.get_group_config() == {}
    assert [bool(item.disabled) for item in panel.selected_item.children] == [False] * 2 + [True] * 4
    assert content(panel)[0].children == ["Model xgb-reg cannot be loaded: " + message]
    monkeypatch.undo()
    choose_models(panel, ["xgb-reg"])
    assert [model.name for model in panel.models] == ["xgb-reg"] and panel.single_model
    add_group(panel, "Gender", "1", "0")
    show(panel, "metrics")
    result = panel.switch_dict["metrics"]["latest_result"]
    assert not isinstance(content(panel)[0], v.Alert) and (result.data, result.model) == ("housing", "xgb-reg")


def test_a_data_set_without_protected_features_is_refused(experiment):
    plain = LocalDataSet(name="plain")
    plain.load_dataframe(housing_frame())
    plain.set_target("price")
    plain.set_random_split(test_ratio=0.3, random_state=0)
    plain.register()
    panel = FairnessPanel(experiment)
    panel.show_panel()
    panel.raise_errors = False
    before = (panel.ds, panel.models, panel.ts, panel.model_select.items, panel.data_select.items)
    choose(panel.dataset_select, "plain")
    assert (panel.ds, panel.models, panel.ts, panel.model_select.items, panel.data_select.items) == before
    assert panel.dataset_select.v_model == "credit"
    assert content(panel)[0].children == ["Dataset plain has no protected features; set them first."]


def test_the_experiment_opens_the_panel(experiment):
    tree = experiment.test_fairness()
    assert tree.children[0].children[0].children == ["Model Fairness"]
    assert tree.children[1].children[0].children[0].children[0].children[0].children[0].children == ["Fairness Settings"]


def test_texts_with_utc_offsets_are_ranged_by_the_days_they_write(model_store):
    """A zoned column read back from a file, across Berlin's end of summer time: each text's
    day is the day it writes, its midnight "+02:00" or "+01:00" (the previous version ranged
    the UTC days, 22:00 or 23:00 of the day before)."""
    texts = ["2024-10-25 00:00:00+02:00", "2024-10-26 23:30:00+02:00", "2024-10-27 00:00:00+02:00",
             "2024-10-27 02:30:00+02:00", "2024-10-27 02:30:00+01:00", "2024-10-27 23:30:00+01:00",
             "2024-10-28 00:00:00+01:00", "2024-10-28 00:30:00+01:00"]
    panel = one_feature_panel("O", texts, None, missing=20)
    assert panel.tmp_type == "date"
    assert (panel.select_protected_range.min, panel.select_protected_range.max) == (day_number("2024-10-25"),
                                                                                    day_number("2024-10-29"))
    add_group(panel, "O", [day_number("2024-10-25"), day_number("2024-10-26")],
              [day_number("2024-10-27"), day_number("2024-10-28")])
    assert [fairness._cell_text(rows(panel)[0], position) for position in range(1, 3)] == [
        "Protected: [2024-10-25, 2024-10-26]", "Reference: [2024-10-27, 2024-10-28]"]
    written = lambda values: pd.Series([value[:10] if isinstance(value, str) else None for value in values])
    air, by_hand = air_and_hand_count(panel, "O", lambda values: (written(values) <= "2024-10-26").to_numpy(),
                                    lambda values: (written(values) >= "2024-10-27").to_numpy())
    assert air == pytest.approx(by_hand, rel=1e-12)
