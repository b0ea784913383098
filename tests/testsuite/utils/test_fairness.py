import copy
import datetime
import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.utils.fairness import (
    empty_sides,
    calculate_air,
    calculate_metric,
    calculate_precision_ratio,
    calculate_recall_ratio,
    calculate_smd,
    create_grouping_variable,
    parse_group_config,
)

AGES = pd.DataFrame({"Age": [18.0, 25.0, 30.0, 45.0, 65.0, np.nan], "Gender": ["F", "M", "F", "M", "F", "M"]})


@pytest.mark.parametrize("config, label, members", [
    ("F", "Gender: F", [1, 0, 1, 0, 1, 0]),
    ("lower", "Gender: lower", [0, 0, 0, 0, 0, 0]),
    ({"lower": 18, "upper": 30, "upper_inclusive": True}, "Age: (18.0000, 30.0000]", [0, 1, 1, 0, 0, 0]),
    ({"lower": 18, "lower_inclusive": 1, "upper": 30}, "Age: [18.0000, 30.0000)", [1, 1, 0, 0, 0, 0]),
    ({"upper": 30}, "Age: (18.0000, 30.0000)", [1, 1, 0, 0, 0, 0]),
    ({"lower": 30}, "Age: (30.0000, 65.0000)", [0, 0, 0, 1, 1, 0]),
])
def test_grouping_variable_by_category_and_bounds(config, label, members):
    feature = "Gender" if isinstance(config, str) else "Age"
    text, weights = create_grouping_variable(data=AGES, config=config, feature_name=feature)
    assert text == label
    assert weights.tolist() == members and weights.dtype == float


@pytest.mark.parametrize("value, text, members", [
    (0.25, "x: 0.25", [0, 1, 0]),
    (1e-05, "x: 1e-05", [0, 0, 0]),
    (True, "x: True", [1, 0, 0]),
    # A number equals the number a text holds, as a range of the feature reads it.
    (1, "x: 1", [1, 0, 1]),
    ("1", "x: 1", [0, 0, 1]),
])
def test_category_labels_and_numeric_equality(value, text, members):
    label, weights = create_grouping_variable(data=pd.DataFrame({"x": [1.0, 0.25, "1"]}), config=value,
                                              feature_name="x")
    assert label == text and weights.tolist() == members


def test_filled_bounds_are_written_back_and_reused():
    config = {"Age": {"feature": "Age", "protected": {"upper": 30}, "reference": {"lower": 30,
                                                                                "lower_inclusive": True}}}
    first = parse_group_config(data=AGES[["Age"]].to_numpy(), feature_names=["Age"], group_config=config)
    assert config["Age"]["protected"]["lower"] == pytest.approx(18 - 1e-7)
    assert config["Age"]["reference"]["upper"] == pytest.approx(65 + 1e-7)
    assert first["Age"]["protected"].tolist() == [1, 1, 0, 0, 0, 0]
    younger = parse_group_config(data=np.array([[16.0], [17.0], [18.0], [70.0]]), feature_names=["Age"],
                                 group_config=config)
    assert younger["Age"]["protected"].tolist() == [0, 0, 1, 0]
    assert younger["Age"]["reference"].tolist() == [0, 0, 0, 0]


def test_parsed_groups_keep_order_flags_and_weights():
    data = pd.DataFrame({"Gender": ["F", "M", "F"], "w1": [0.3, 0.7, 1.0], "w2": [0.7, 0.3, 0.0]})
    config = {"z": {"by_weights": 1, "protected": "w1", "reference": "w2"},
              "a": {"feature": "Gender", "protected": "F", "reference": "X", "ignored": "x"},
              "b": {"feature": "w2", "protected": 0.3, "reference": {"lower": 0.2}}}
    parsed = parse_group_config(data=data, feature_names=["w1", "Gender", "w2"], group_config=config)
    assert list(parsed) == ["z", "a", "b"]
    assert parsed["z"]["by_weights"] == 1 and parsed["z"]["protected"].tolist() == [0.3, 0.7, 1.0]
    assert list(parsed["a"]) == ["by_weights", "protected", "reference"] and parsed["a"]["by_weights"] is None
    assert parsed["a"]["protected"].tolist() == [1.0, 0.0, 1.0]
    assert parsed["a"]["reference"].tolist() == [0.0, 0.0, 0.0]
    assert parsed["b"]["protected"].tolist() == [0.0, 1.0, 0.0]  # a category side beside a bounds side
    assert parsed["b"]["reference"].tolist() == [1.0, 1.0, 0.0]
    assert parse_group_config(data=data, feature_names=["Gender"], group_config={}) == {}


@pytest.mark.parametrize("config, error", [
    ({"g": {"feature": "Gender", "protected": ["F"], "reference": "M"}}, ValueError),
    ({"g": {"feature": "Gender", "protected": {"lower_inclusive": True}, "reference": "M"}}, ValueError),
    ({"g": {"feature": "Gender", "reference": "M"}}, KeyError),
    ({"g": {"feature": "Gender", "protected": None, "reference": "M"}}, TypeError),
    (None, AttributeError),
])
def test_badly_specified_groups(config, error):
    with pytest.raises(error):
        parse_group_config(data=AGES, feature_names=["Age", "Gender"], group_config=config)
    with pytest.raises(ValueError):
        parse_group_config(data=np.zeros((2, 3)), feature_names=["Age", "Gender"], group_config={})


@pytest.mark.parametrize("definition, message", [
    ({"feature": "Height", "protected": "F", "reference": "M"},
     "Group 'g' names the feature 'Height', not a protected feature of the data set; the protected features "
     "are: 'Age', 'Gender'."),
    ({"protected": "F", "reference": "M"}, "Group 'g' names no feature"),
    ({"by_weights": True, "protected": "w1", "reference": "Age"}, "names the weight column 'w1', not"),
    ({"by_weights": True, "protected": "w1", "reference": "w2"}, "names the weight columns 'w1', 'w2', not"),
])
def test_a_group_on_a_column_that_is_not_protected_is_refused_by_name(definition, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_group_config(data=AGES, feature_names=["Age", "Gender"], group_config={"ok": {
            "feature": "Gender", "protected": "F", "reference": "M"}, "g": definition})


# A date feature with a gap, as a data frame holds it and as a partition's protected data (an
# array of objects beside a text column) holds it.
DAYS = ["1961-04-02", "1970-01-01", "1975-06-30", None, "1990-12-31"]
DATE_HOLDERS = {
    "datetime64": lambda: pd.DataFrame({"Since": pd.to_datetime(DAYS)}),
    "date texts": lambda: pd.DataFrame({"Since": pd.Series(DAYS, dtype=object)}),
    "Timestamps among objects": lambda: pd.DataFrame(
        pd.DataFrame({"Since": pd.to_datetime(DAYS), "Gender": list("FMFMF")}).to_numpy(), columns=["Since", "Gender"]),
}


@pytest.mark.parametrize("holder", list(DATE_HOLDERS))
@pytest.mark.parametrize("config, label, members, filled", [
    ({"lower": "1970-01-01", "lower_inclusive": True}, "Since: [1970-01-01, 1990-12-31)", [0, 1, 1, 0, 1],
     {"upper": pd.Timestamp("1990-12-31") + pd.Timedelta(1, "ns")}),
    ({"upper": pd.Timestamp("1970-01-01")}, "Since: (1961-04-02, 1970-01-01)", [1, 0, 0, 0, 0],
     {"lower": pd.Timestamp("1961-04-02") - pd.Timedelta(1, "ns")}),
    ({"lower": datetime.date(1961, 4, 2), "upper": np.datetime64("1975-06-30"), "upper_inclusive": True},
     "Since: (1961-04-02, 1975-06-30]", [0, 1, 1, 0, 0], {}),
    ({"lower": "1970-01-01 12:30", "upper": datetime.datetime(1990, 12, 31)}, "Since: (1970-01-01 12:30:00, "
     "1990-12-31)", [0, 0, 1, 0, 0], {}),
    (pd.Timestamp("1970-01-01"), "Since: 1970-01-01", [0, 1, 0, 0, 0], {}),
    # The last instant of the calendar shows to the second, not rounded up into a year 10000.
    ({"lower": "1975-06-30", "upper": datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "upper_inclusive": True},
     "Since: (1975-06-30, 9999-12-31 23:59:59]", [0, 0, 0, 0, 1], {}),
], ids=["lower-text", "upper-timestamp", "date-and-datetime64", "time-of-day", "category", "last-instant"])
def test_a_date_feature_is_compared_and_labelled_as_dates(holder, config, label, members, filled):
    config = copy.deepcopy(config)
    given = copy.deepcopy(config)
    text, weights = create_grouping_variable(data=DATE_HOLDERS[holder](), config=config, feature_name="Since")
    assert text == label and weights.tolist() == members and weights.dtype == float
    # Filled-in bounds are written back as dates; given ones stay as they were given.
    assert config == ({**given, **filled} if isinstance(given, dict) else given)


@pytest.mark.parametrize("side, label, members", [
    ({"upper": 30}, "Age: (18.0000, 30.0000)", [1, 1, 0, 0, 0, 0]),
    ({"lower": 30, "lower_inclusive": True}, "Age: [30.0000, 65.0000)", [0, 0, 1, 1, 0, 1]),
    # A text category stays a text that equals the same text.
    ("30", "Age: 30", [0, 0, 1, 0, 0, 0]),
])
def test_numbers_held_as_text_are_ranged_as_those_numbers(side, label, members):
    texts = pd.DataFrame({"Age": pd.Series(["18", "25", "30", "45", None, "65.0"], dtype=object)})
    numbers = pd.DataFrame({"Age": [18.0, 25.0, 30.0, 45.0, np.nan, 65.0]})
    config, as_numbers = copy.deepcopy(side), copy.deepcopy(side)
    text, weights = create_grouping_variable(texts, config, "Age")
    assert text == label and weights.tolist() == members
    if isinstance(side, dict):
        # What the same numbers give, filled-in bound included.
        assert create_grouping_variable(numbers, as_numbers, "Age")[1].tolist() == members and config == as_numbers


@pytest.mark.parametrize("data, definition, error, message", [
    (DATE_HOLDERS["date texts"](), {"feature": "Since", "protected": {"lower": 40}, "reference": {"upper": 40}},
     TypeError, "The lower bound 40 of the protected side of group 'g' is not a date; feature 'Since' holds dates, "
     "so its bounds are dates or date texts such as '1961-04-02'."),
    (DATE_HOLDERS["datetime64"](), {"feature": "Since", "protected": {"lower": "soon"}, "reference": "1970-01-01"},
     TypeError, "The lower bound 'soon' of the protected side of group 'g' is not a date"),
    (AGES, {"feature": "Age", "protected": {"lower": 30}, "reference": {"upper": "1970-01-01"}}, TypeError,
     "The upper bound '1970-01-01' of the reference side of group 'g' is not a number; feature 'Age' holds numbers, "
     "so its bounds are numbers."),
    (pd.DataFrame({"Since": pd.to_datetime(DAYS).tz_localize("UTC")}),
     {"feature": "Since", "protected": {"upper": "1970-01-01"}, "reference": {"lower": "1970-01-01"}}, TypeError,
     "The upper bound '1970-01-01' of the protected side of group 'g' has no time zone, while the dates of feature "
     "'Since' are in UTC: give it with one, such as '1961-04-02 00:00:00+00:00'."),
    (pd.DataFrame({"Score": pd.Series(["1", "n/a", "3", "n/a", None], dtype=object)}),
     {"feature": "Score", "protected": {"upper": 2}, "reference": {"lower": 2}}, ValueError,
     "Feature 'Score' holds 2 value(s) that are neither numbers nor dates, such as 'n/a', so the protected side of "
     "group 'g' cannot be given by a range of its values: give the sides as categories of 'Score', or make every "
     "value of 'Score' a number or every one a date (a missing value belongs to neither side)."),
    # Dates written in several forms are dates all the same, not values that are none.
    (pd.DataFrame({"Since": pd.Series(["2019-10-06", "19/10/2019", "2019-11-01", None], dtype=object)}),
     {"feature": "Since", "protected": {"upper": "2019-10-06"}, "reference": {"lower": "2019-10-06"}}, ValueError,
     "Feature 'Since' holds dates written in more than one form (such as '2019-10-06' and '19/10/2019'), so the "
     "protected side of group 'g' cannot be given by a range of its values: write every date of 'Since' in one form "
     "(such as ISO dates '2019-10-06'), or give the sides as categories of 'Since'."),
    (pd.DataFrame({"Since": pd.Series(["2019-10-19", "2019-10-19 13:45:00", "soon"], dtype=object)}),
     {"feature": "Since", "protected": {"upper": "2019-10-06"}, "reference": {"lower": "2019-10-06"}}, ValueError,
     "Feature 'Since' holds 1 value(s) that are neither numbers nor dates, such as 'soon'"),
], ids=["number-for-a-date", "text-that-is-no-date", "date-for-a-number", "time-zone", "neither", "several-forms",
        "several-forms-and-no-date"])
def test_bounds_of_another_kind_than_the_feature_are_refused_by_name(data, definition, error, message):
    with pytest.raises(error, match=re.escape(message)):
        parse_group_config(data=data, feature_names=list(data.columns), group_config={"g": definition})


# -- metrics ------------------------------------------------------------------------------------

PROTECTED = np.array([1.0] * 10 + [0.0] * 10)
REFERENCE = 1.0 - PROTECTED
LABELS = np.array([1, 1, 1, 0, 0, 0, 0, 0, 0, 0] + [1] * 6 + [0] * 4)


@pytest.mark.parametrize("favorable_label, expected", [(1, 0.5), (0, 1.75), (2, 0.5), (-1, 0.5)])
def test_air_of_label_shares(favorable_label, expected):
    assert calculate_air(LABELS, PROTECTED, REFERENCE, favorable_label) == pytest.approx(expected)


@pytest.mark.parametrize("name, kwargs", [
    ("AIR", dict(prediction=LABELS, protected=np.zeros(20), reference=REFERENCE)),
    ("AIR", dict(prediction=LABELS, protected=PROTECTED, reference=np.zeros(20))),
    ("AIR", dict(prediction=np.r_[np.ones(10), np.zeros(10)], protected=PROTECTED, reference=REFERENCE)),
    ("SMD", dict(prediction=np.ones(20), protected=PROTECTED, reference=REFERENCE)),
    ("SMD", dict(prediction=np.ones(1), protected=np.ones(1), reference=np.ones(1))),
    # Rounding leaves a spread of 1e-17 in these standard deviations and as much between the means.
    ("SMD", dict(prediction=np.full(7, 0.1), protected=np.r_[1.0, np.zeros(6)], reference=np.r_[0.0, np.ones(6)])),
    ("SMD", dict(prediction=np.full(7, 0.7), protected=np.r_[1.0, np.zeros(6)], reference=np.r_[0.0, np.ones(6)])),
    ("PR", dict(y=LABELS, prediction=LABELS, protected=PROTECTED, reference=np.zeros(20))),
    ("RR", dict(y=LABELS, prediction=LABELS, protected=np.full(20, np.nan), reference=REFERENCE)),
])
def test_undefined_metrics_are_nan(name, kwargs):
    kwargs.setdefault("y", None)
    assert math.isnan(calculate_metric(metric=name, **kwargs))


def test_no_favourable_protected_prediction_gives_zero():
    assert calculate_air(np.r_[np.zeros(10), np.ones(10)], PROTECTED, REFERENCE) == 0.0


@pytest.mark.parametrize("favorable_label", [1, 0])
def test_a_perfect_classifier_has_unit_precision_and_recall_ratios(favorable_label):
    for function in (calculate_precision_ratio, calculate_recall_ratio):
        assert function(LABELS, LABELS, PROTECTED, REFERENCE, favorable_label=favorable_label) == 1.0


def test_smd_sign_scale_and_rows_outside_both_groups():
    rng = np.random.default_rng(1)
    prediction = rng.normal(size=30)
    protected = np.r_[np.ones(10), np.zeros(20)]
    reference = np.r_[np.zeros(10), np.ones(10), np.zeros(10)]
    expected = (prediction[:10].mean() - prediction[10:20].mean()) / prediction.std(ddof=1) * 100
    assert calculate_smd(prediction, protected, reference) == pytest.approx(expected)
    assert calculate_smd(prediction, protected, reference, 0) == pytest.approx(-expected)
    fewer = calculate_smd(prediction[:20], protected[:20], reference[:20])
    assert fewer != pytest.approx(expected)
    assert calculate_metric(metric="SMD", y=None, prediction=prediction, protected=protected,
                            reference=reference) == pytest.approx(expected)


def test_fractional_weights_weigh_rows():
    prediction = np.array([1.0, 0.0, 1.0, 1.0])
    protected = np.array([0.5, 0.5, 0.0, 0.0])
    reference = np.array([0.0, 0.0, 0.25, 0.25])
    assert calculate_air(prediction, protected, reference) == pytest.approx(0.5)


# Predictions 1, 0, 1, 1, 0, 1: standard deviation sqrt(4/15) (mean 2/3, squared deviations 12/9 over 5).
GAPPY = pd.DataFrame({"Gender": ["F", "M", "F", "M", "F", "M"], "w_pro": [0.5, 1.0, 0.3, 0.2, 0.0, 0.4],
                      "w_ref": [0.5, 0.0, 1.0, 0.8, 1.0, 0.6], "prediction": [1.0, 0.0, 1.0, 1.0, 0.0, 1.0]})


@pytest.mark.parametrize("metric", ["AIR", "SMD"])
@pytest.mark.parametrize("column, pro, ref", [
    # A missing third protected weight: protected 1.1 / 2.1 over the other five rows, reference 2.9 / 3.9.
    ("w_pro", (0.5 + 0.2 + 0.4) / (0.5 + 1.0 + 0.2 + 0.4), (0.5 + 1.0 + 0.8 + 0.6) / (0.5 + 1.0 + 0.8 + 1.0 + 0.6)),
    # A missing third reference weight: protected 1.4 / 2.4, reference 1.9 / 2.9 over the other five rows.
    ("w_ref", (0.5 + 0.3 + 0.2 + 0.4) / (0.5 + 1.0 + 0.3 + 0.2 + 0.4), (0.5 + 0.8 + 0.6) / (0.5 + 0.8 + 1.0 + 0.6)),
], ids=["protected-weight-missing", "reference-weight-missing"])
def test_a_missing_weight_counts_zero_on_its_side(metric, column, pro, ref):
    data = GAPPY.copy()
    data.loc[2, column] = np.nan
    parsed = parse_group_config(data=data.to_numpy(), feature_names=list(data.columns), group_config={
        "W": {"by_weights": True, "protected": "w_pro", "reference": "w_ref"}})["W"]
    expected_weights = data[column].fillna(0.0).tolist()
    assert parsed["protected" if column == "w_pro" else "reference"].tolist() == expected_weights
    expected = pro / ref if metric == "AIR" else (pro - ref) / math.sqrt(4 / 15) * 100
    prediction = data["prediction"].to_numpy()
    for weights in (parsed, {"protected": data["w_pro"].to_numpy(), "reference": data["w_ref"].to_numpy()}):
        value = calculate_metric(metric=metric, y=None, prediction=prediction, protected=weights["protected"],
                                 reference=weights["reference"])
        assert value == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("call", [
    lambda: calculate_air(LABELS, PROTECTED, REFERENCE, favorable_label=True),
    lambda: calculate_smd(LABELS, PROTECTED, REFERENCE, favorable_label=1.0),
    lambda: calculate_precision_ratio(LABELS, LABELS, PROTECTED, REFERENCE, favorable_label=np.int64(1)),
    lambda: calculate_metric("nope", LABELS, LABELS, PROTECTED, REFERENCE, favorable_label=None),
])
def test_favourable_label_must_be_an_int(call):
    with pytest.raises(TypeError, match="favorable_label"):
        call()


@pytest.mark.parametrize("metric", ["air", "KS", None])
def test_unknown_metric_names_the_allowed_ones(metric):
    with pytest.raises(ValueError, match=r"Unknown fairness metric .*'AIR', 'SMD', 'PR' and 'RR'"):
        calculate_metric(metric=metric, y=LABELS, prediction=LABELS, protected=PROTECTED, reference=REFERENCE)


def test_precision_and_recall_refuse_probabilities():
    with pytest.raises(ValueError):
        calculate_metric(metric="PR", y=LABELS, prediction=np.linspace(0.01, 0.99, 20), protected=PROTECTED,
                         reference=REFERENCE)


# -- peer: fairlearn's MetricFrame ----------------------------------------------------------------


@pytest.mark.parametrize("weighted", [False, True])
def test_ratios_match_fairlearn_metric_frame(weighted):
    from fairlearn.metrics import MetricFrame, selection_rate
    from sklearn.metrics import precision_score, recall_score

    rng = np.random.default_rng(7)
    n_rows = 2000
    groups = rng.choice(["a", "b", "c", "d"], n_rows)
    y = (rng.random(n_rows) < 0.4).astype(int)
    prediction = ((rng.random(n_rows) + 0.3 * y + 0.1 * (groups == "b")) > 0.7).astype(int)
    sample_weight = rng.uniform(0.2, 2.0, n_rows) if weighted else np.ones(n_rows)
    params = {"sample_weight": sample_weight}
    frame = MetricFrame(metrics={"AIR": selection_rate, "PR": precision_score, "RR": recall_score},
                        y_true=y, y_pred=prediction, sensitive_features=groups,
                        sample_params={"AIR": params, "PR": params, "RR": params}).by_group
    for protected_group in "bcd":
        # The weights form carries the sample weights as membership weights of each side.
        protected = sample_weight * (groups == protected_group)
        reference = sample_weight * (groups == "a")
        for metric in ("AIR", "PR", "RR"):
            ours = calculate_metric(metric=metric, y=y, prediction=prediction, protected=protected,
                                    reference=reference)
            assert ours == pytest.approx(frame.loc[protected_group, metric] / frame.loc["a", metric], rel=1e-12)


def test_undefined_side_precision_warns_like_the_library():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = calculate_precision_ratio(LABELS, np.r_[np.zeros(10), LABELS[10:]], PROTECTED, REFERENCE)
    assert value == 0.0 and caught


def test_the_sides_without_rows_are_named_and_the_configuration_is_left_as_it_was():
    data = pd.DataFrame({"SEX": [1.0, 2.0, 2.0, np.nan], "Region": ["n", "s", "n", "s"], "w": [0.0, 0.0, 1.0, 0.0]})
    config = {"SEX": {"feature": "SEX", "protected": {"lower": 1, "upper": 2, "lower_inclusive": True,
                                                      "upper_inclusive": True},
                      "reference": {"lower": 2, "upper": 2, "lower_inclusive": False, "upper_inclusive": True}},
              "Region": {"feature": "Region", "protected": "e", "reference": "n"},
              "open": {"feature": "SEX", "protected": {"upper": 1.5}, "reference": {"lower": 1.5}},
              "weights": {"by_weights": True, "protected": "w", "reference": "w"}}
    before = copy.deepcopy(config)
    assert empty_sides(data, ["SEX", "Region", "w"], config) == [("SEX", "reference"), ("Region", "protected")]
    assert config == before
    assert empty_sides(data.iloc[:2], ["SEX", "Region", "w"], config)[-2:] == [("weights", "protected"),
                                                                               ("weights", "reference")]


WEIGHT_GROUP = {"W": {"by_weights": True, "protected": "w1", "reference": "w2"}}


@pytest.mark.parametrize("w1, w2, as_array, refusal", [
    ([0.3, np.inf, 1.0, 0.0], [0.7, 0.0, 0.0, 1.0], False,
     "The weight column 'w1' of the protected side of group 'W' has 1 infinite value(s)"),
    ([0.3, 1.0, 1.0, 0.0], [-np.inf, 0.0, -np.inf, 1.0], False,
     "The weight column 'w2' of the reference side of group 'W' has 2 infinite value(s)"),
    # A partition's protected data beside a text column: a 2-D array of objects.
    ([0.3, 1.0, np.inf, 0.0], [0.7, 0.0, 0.0, 1.0], True,
     "The weight column 'w1' of the protected side of group 'W' has 1 infinite value(s)"),
    # A missing weight counts 0 and a negative one is taken as it is, as before.
    ([0.3, np.nan, 1.0, -0.5], [0.7, 0.0, np.nan, 1.0], True, None),
])
def test_an_infinite_membership_weight_is_refused_by_name(w1, w2, as_array, refusal):
    data = pd.DataFrame({"Gender": ["F", "M", "F", "M"], "w1": w1, "w2": w2})
    data = data.to_numpy() if as_array else data
    config = copy.deepcopy(WEIGHT_GROUP)
    if refusal is None:
        parsed = parse_group_config(data=data, feature_names=["Gender", "w1", "w2"], group_config=config)["W"]
        assert parsed["protected"].tolist() == [0.3, 0.0, 1.0, -0.5]
        assert parsed["reference"].tolist() == [0.7, 0.0, 0.0, 1.0]
        return
    with pytest.raises(ValueError, match=re.escape(refusal) + r"; .*drop those rows \(the data set's "
                       r"set_active_samples keeps the others.*or give that side another weight column"):
        parse_group_config(data=data, feature_names=["Gender", "w1", "w2"], group_config=config)


@pytest.mark.parametrize("w1, refusal", [
    (["0.3", "high", None, "high"], "The weight column 'w1' of the protected side of group 'W' has 2 value(s) that "
     "are not numbers, such as 'high'"),
    ([0.3, 1.0, pd.Timestamp("1970-01-01"), 0.0], "has 1 value(s) that are not numbers, such as "
     "Timestamp('1970-01-01 00:00:00')"),
    # Read as a number, the text is infinite.
    (["0.3", "inf", "1.0", "0.0"], "The weight column 'w1' of the protected side of group 'W' has 1 infinite value(s)"),
])
def test_a_membership_weight_that_is_no_number_is_refused_by_name(w1, refusal):
    data = pd.DataFrame({"Gender": ["F", "M", "F", "M"], "w1": pd.Series(w1, dtype=object), "w2": [0.7, 0.0, 0.0, 1.0]})
    with pytest.raises(ValueError, match=re.escape(refusal) + r"; fairness metrics need a finite membership weight "
                       r"for every sample \(a missing one counts 0\): drop those rows .*or give that side another"):
        parse_group_config(data=data.to_numpy(), feature_names=["Gender", "w1", "w2"],
                           group_config=copy.deepcopy(WEIGHT_GROUP))


@pytest.mark.parametrize("metric", ["AIR", "SMD"])
def test_numbers_held_as_text_weigh_as_those_numbers(metric):
    texts = GAPPY.astype({"w_pro": object})
    texts["w_pro"] = ["0.5", "1", None, "0.2", "0.0", "4e-1"]
    numbers = GAPPY.copy()
    numbers.loc[2, "w_pro"] = np.nan
    config = {"W": {"by_weights": True, "protected": "w_pro", "reference": "w_ref"}}
    values = []
    for data in (texts, numbers):
        parsed = parse_group_config(data=data.to_numpy(), feature_names=list(data.columns), group_config=config)["W"]
        values.append(calculate_metric(metric=metric, y=None, prediction=data["prediction"].to_numpy(dtype=float),
                                       protected=parsed["protected"], reference=parsed["reference"]))
    assert values[0] == values[1]


# Midnights of three days in January and February, a gap, and a time of day on the second day.
ZONED_DAYS = pd.to_datetime(["2019-01-14", "2019-02-06", "2019-02-06", None, "2019-02-06 09:30", "2019-01-14"],
                            format="ISO8601")


@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC", "America/Santiago"])
@pytest.mark.parametrize("category", [
    "2019-02-06", "2019-02-06T00:00:00", pd.Timestamp("2019-02-06"), datetime.date(2019, 2, 6),
    datetime.datetime(2019, 2, 6), np.datetime64("2019-02-06"),
], ids=["iso-text", "stored-text", "naive-timestamp", "date", "datetime", "datetime64"])
@pytest.mark.parametrize("held", ["datetime64[ns, zone]", "Timestamps among objects"])
def test_a_zone_less_date_category_names_that_midnight_in_the_features_zone(zone, category, held):
    """By hand: rows 1 and 2 are midnight of 6 February in the zone (row 4 is later that day)."""
    since = pd.Series(ZONED_DAYS.tz_localize(zone))
    data = pd.DataFrame({"Since": since if held.startswith("datetime64") else since.astype(object)})
    weights = create_grouping_variable(data, category, "Since")[1]
    assert weights.tolist() == [0, 1, 1, 0, 0, 0]
    # The same instant with its zone, as a stored zoned category comes back, holds the same rows.
    stored = pd.Timestamp("2019-02-06", tz=zone).isoformat()
    assert create_grouping_variable(data, stored, "Since")[1].tolist() == weights.tolist()


@pytest.mark.parametrize("zone, category, message", [
    ("Europe/Berlin", "2019-03-31 02:30", "The category '2019-03-31 02:30' of the protected side of group 'g' is "
     "no instant of feature 'Since': 2019-03-31 02:30:00 does not exist in Europe/Berlin, whose clocks skip it "
     "(summer time begins); the first instant after it is 2019-03-31T03:00:00+02:00. Give it with its offset from "
     "UTC, such as '2019-03-31T03:00:00+02:00'."),
    ("Europe/Berlin", pd.Timestamp("2019-10-27 02:30"), "is no instant of feature 'Since': 2019-10-27 02:30:00 "
     "occurs twice in Europe/Berlin, whose clocks go back (summer time ends): as 2019-10-27T02:30:00+02:00 and as "
     "2019-10-27T02:30:00+01:00. Give it with its offset from UTC, such as '2019-10-27T02:30:00+02:00'."),
    # Santiago's clocks skip midnight at the start of its summer time.
    ("America/Santiago", datetime.date(2019, 9, 8), "The category datetime.date(2019, 9, 8) of the protected side "
     "of group 'g' is no instant of feature 'Since': 2019-09-08 00:00:00 does not exist in America/Santiago"),
    (None, pd.Timestamp("2019-02-06", tz="Europe/Berlin"), "The category Timestamp('2019-02-06 00:00:00+0100', "
     "tz='Europe/Berlin') of the protected side of group 'g' has a time zone, while the dates of feature 'Since' "
     "have none: give it without one, such as '2019-01-14'."),
], ids=["skipped-time", "time-held-twice", "skipped-midnight", "zone-on-a-zone-less-feature"])
def test_a_category_that_names_no_instant_of_the_feature_is_refused_by_name(zone, category, message):
    since = pd.Series(ZONED_DAYS.tz_localize(zone) if zone else ZONED_DAYS)
    with pytest.raises((TypeError, ValueError), match=re.escape(message)):
        parse_group_config(data=pd.DataFrame({"Since": since}), feature_names=["Since"],
                           group_config={"g": {"feature": "Since", "protected": category, "reference": "2019-01-14"}})


# Days written in several forms, beside a gap and a placeholder.
MIXED_DAYS = {
    "ISO and day first": ["2019-02-06", "06/02/2019", "2019-01-14", "14/01/2019", None, "06/02/2019"],
    "placeholder among day-first texts": ["06/02/2019", "unknown", "14/01/2019", "14/01/2019", None, "06/02/2019"],
    "ISO with and without a time": ["2019-02-06", "2019-02-06 00:00", "2019-01-14T00:00", "2019-01-14", "",
                                    "2019-02-06T00:00:00"],
}


@pytest.mark.parametrize("holder", list(MIXED_DAYS))
@pytest.mark.parametrize("category", [
    "2019-02-06", "06/02/2019", pd.Timestamp("2019-02-06"), datetime.date(2019, 2, 6),
], ids=["iso-text", "day-first-text", "timestamp", "date"])
def test_a_date_category_names_its_rows_in_every_form_the_feature_writes_them(holder, category):
    texts = pd.Series(MIXED_DAYS[holder], dtype=object)
    data = pd.DataFrame({"Since": texts})
    by_hand = [text is not None and text.replace("06/02/2019", "2019-02-06").startswith("2019-02-06")
               for text in texts]
    if category == "06/02/2019" and holder.startswith("ISO with"):
        # Read month first, as the feature's texts decide: 2 June.
        by_hand = [False] * len(texts)
    assert create_grouping_variable(data, category, "Since")[1].tolist() == by_hand
    # The placeholder is a category of its own.
    assert create_grouping_variable(data, "unknown", "Since")[1].tolist() == [text == "unknown" for text in texts]


@pytest.mark.parametrize("values, category, members", [
    (["3", "n/a", "1", "3.0", None, "n/a"], 3, [1, 0, 0, 1, 0, 0]),
    (["3", "n/a", "1", "3.0", None, "n/a"], 1.0, [0, 0, 1, 0, 0, 0]),
    (["3", "n/a", "1", "3.0", None, "n/a"], "n/a", [0, 1, 0, 0, 0, 1]),
    # A text category stays the text it is.
    (["3", "n/a", "1", "3.0", None, "n/a"], "3", [1, 0, 0, 0, 0, 0]),
    ([3, "n/a", 1.0, "3", None, True], 1, [0, 0, 1, 0, 0, 1]),
], ids=["number", "float", "placeholder", "text", "numbers-and-texts"])
def test_a_number_category_names_the_rows_holding_it_beside_a_placeholder(values, category, members):
    data = pd.DataFrame({"Score": pd.Series(values, dtype=object)})
    assert create_grouping_variable(data, category, "Score")[1].tolist() == members


@pytest.mark.parametrize("texts", [
    ["2019-01-14", "2019-02-06 09:30", "2019-02-06T00:00", None, "2019-03-01", "2019-01-14 00:00"],
    ["14/01/2019 00:00", "06/02/2019 09:30", "06/02/2019 00:00", "", "01/03/2019 00:00", "nan"],
    ["14/01/2019 12:00 AM", "06/02/2019 09:30 AM", "06/02/2019 12:00 AM", "NaT", "01/03/2019 12:00 AM", " "],
], ids=["iso-with-and-without-times", "day-first-with-missing-texts", "12-hour-clock-with-missing-texts"])
def test_a_range_of_date_texts_holds_the_rows_of_the_same_datetime64_range(texts):
    config = {"g": {"feature": "Since", "protected": {"upper": "2019-02-06"},
                    "reference": {"lower": "2019-02-06", "lower_inclusive": True}}}
    held = pd.Series(texts, dtype=object)
    dates = pd.to_datetime(held.where(held.str.strip().str.lower().isin(["", "nan", "nat"]) == False),  # noqa: E712
                           format="mixed", dayfirst=True)
    groups = [parse_group_config(data=pd.DataFrame({"Since": column}), feature_names=["Since"],
                                 group_config=copy.deepcopy(config))["g"] for column in (held, dates)]
    for side in ("protected", "reference"):
        np.testing.assert_array_equal(groups[0][side], groups[1][side])
    assert groups[0]["protected"].tolist() == [1, 0, 0, 0, 0, float(texts[5].startswith("2019"))]
    assert groups[0]["reference"].tolist() == [0, 1, 1, 0, 1, 0]
