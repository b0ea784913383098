import copy
import datetime
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import kavrin
from kavrin.testsuite.compare.fairness import CompareFairness
from kavrin.testsuite.compare.slicing_fairness import CompareSlicingFairness
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.diagnose.mitigate_binning import MitigateUnFairBinning
from kavrin.testsuite.diagnose.mitigate_thresholding import MitigateUnFairThresholding
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.utils.distance_utils import ecdf
from kavrin.testsuite.utils.fairness import calculate_metric, parse_group_config
from kavrin.utils.results import ValidationResult
from tests.testsuite.diagnose.conftest import (classification_frame, make_dataset, true_classification_model,
                                               true_regression_model)
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config, with_protected


@pytest.fixture(scope="module")
def classification():
    dataset, model = fairness_dataset("classification"), true_classification_model()
    config = group_config()
    return dataset, model, config, FairnessTest(dataset, model).run(group_config=config, threshold=0.8)


def test_result_layout(classification):
    dataset, model, config, result = classification
    assert isinstance(result, ValidationResult) and result.key == "diagnose_fairness"
    assert (result.data, result.model) == (dataset.name, model.name)
    assert list(result.inputs) == ["dataset", "favorable_label", "group_config", "metric", "threshold"]
    assert result.inputs["group_config"] is config and result.inputs["metric"] is None
    assert list(result.options) == ["Gender", "Age", "fairness"]
    assert result.table.index.tolist() == ["AIR"] and result.table.columns.tolist() == ["Gender", "Age", "Weights"]
    weights_group = result.value["Weights"]
    assert math.isnan(weights_group["distance"]) and "data_info" not in weights_group
    assert config["Age"]["reference"]["lower"] == pytest.approx(dataset.get_protected_data("test")[:, 1].min() - 1e-7)


def test_scores_distances_and_sample_pairs(classification):
    dataset, model, config, result = classification
    X, y, _ = dataset.get_X_y_data(dataset="test")
    groups = parse_group_config(data=dataset.get_protected_data(dataset="test"),
                                feature_names=dataset.protected_feature_names, group_config=config)
    probability = model.predict_proba(X)[:, 1]
    for name, group in groups.items():
        expected = calculate_metric(metric="AIR", y=y, prediction=model.predict(X), protected=group["protected"],
                                    reference=group["reference"])
        assert result.table.loc["AIR", name] == expected
        if group["by_weights"]:
            continue
        protected_rows = np.flatnonzero(group["protected"] == 1)
        reference_rows = np.flatnonzero(group["reference"] == 1)
        ks = stats.ks_2samp(probability[reference_rows], probability[protected_rows]).statistic
        assert result.value[name]["distance"] == pytest.approx(ks)
        assert result.value[name]["data_info"] == {
            "dataset1": "test", "dataset2": "test", "sample_idx1": protected_rows.tolist(),
            "sample_idx2": reference_rows.tolist(), "name1": "Protected", "name2": "Reference"}
    threshold_line = result.options["fairness"]["series"][0]["markLine"]["data"][0]["yAxis"]
    assert threshold_line == 0.8


def test_regression_defaults_to_smd_and_compares_predictions():
    dataset, model = fairness_dataset("regression"), true_regression_model()
    result = FairnessTest(dataset, model).run(group_config={"G": {"feature": "Gender", "protected": "F",
                                                                  "reference": "M"}}, dataset="train")
    X, _, _ = dataset.get_X_y_data(dataset="train")
    gender = dataset.get_protected_data(dataset="train")[:, 0]
    prediction = model.predict(X)
    assert result.table.index.tolist() == ["SMD"]
    ks = stats.ks_2samp(prediction[gender == "M"], prediction[gender == "F"]).statistic
    assert result.value["G"]["distance"] == pytest.approx(ks)
    assert result.value["G"]["data_info"]["dataset1"] == "train"


def test_a_side_without_rows_gives_nan_and_an_empty_curve():
    dataset, model = fairness_dataset(), true_classification_model()
    config = {"Nobody": {"feature": "Gender", "protected": "X", "reference": "M"},
              "Both": {"feature": "Age", "protected": {"lower": 0}, "reference": {"upper": 100}}}
    result = FairnessTest(dataset, model).run(group_config=config)
    assert math.isnan(result.table.loc["AIR", "Nobody"]) and math.isnan(result.value["Nobody"]["distance"])
    assert result.value["Nobody"]["data_info"]["sample_idx1"] == []
    curve = result.options["Nobody"]
    assert curve["title"]["text"] == "KS = nan; p = nan (Nobody)"
    assert curve["legend"]["data"] == ["Reference"]
    both = result.value["Both"]["data_info"]
    assert both["sample_idx1"] == both["sample_idx2"] and result.value["Both"]["distance"] == 0.0


def test_empty_configuration():
    dataset, model = fairness_dataset(), true_classification_model()
    result = FairnessTest(dataset, model).run(group_config={}, metric="PR")
    assert result.value == {} and list(result.options) == ["fairness"]
    assert result.table.shape == (1, 0) and result.table.index.tolist() == ["PR"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(favorable_label=True), TypeError, "'favorable_label' has incorrect type .expected int, got bool"),
    (dict(dataset=None), TypeError, "'dataset'"),
    (dict(metric=3), TypeError, "'metric'"),
    (dict(metric="KS"), ValueError, "Unknown fairness metric 'KS'"),
    (dict(dataset="nowhere"), ValueError, "Unknown dataset"),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        FairnessTest(fairness_dataset(n_rows=40), true_classification_model()).run({}, **kwargs)


def test_chart_builders():
    title = FairnessTest._visualize_ecdf(refx=[0.1], refy=[1.0], prox=[0.2, 0.3], proy=[0.5, 1.0],
                                         metric_score=0.12345, p_value=1, group_name=7)["title"]["text"]
    assert title == "KS = 0.1235; p = 1.0000 (7)"
    bars = FairnessTest._visualize_fairness(ticks=["b", "a"], scores=[np.nan, 0.9], metric="SMD", threshold=0)
    assert bars["series"][0]["x_value"] == ["b", "a"] and bars["yAxis"][0]["name"] == "SMD"
    assert bars["series"][0]["markLine"]["data"][0]["yAxis"] == 0
    assert "markLine" not in FairnessTest._visualize_fairness(["a"], [1.0], "AIR")["series"][0]
    X = np.array([[0.0, 1.0], [1.0, 2.0], [2.0, 3.0], [3.0, 9.0]])
    scores, options = FairnessTest._visualize_distance(
        X=X, feature_names=["a", "b"], feature_types=["numerical", "numerical"],
        pgroup_weights=np.array([1, 1, 0.5, 0]), rgroup_weights=np.array([0, 1, 0, 1.0]), distance_metric="KS",
        psi_method="uniform", psi_bins=10)
    assert scores == {"a": pytest.approx(stats.ks_2samp([0.0, 1.0], [1.0, 3.0]).statistic), "b": 0.5}
    assert options["density"]["a"]["legend"]["data"] == ["Protected Samples", "Reference Samples"]


def test_a_large_group_draws_its_distribution_with_at_most_2000_points_a_line():
    rng = np.random.default_rng(4)
    reference, protected = ecdf(rng.normal(size=50_000)), ecdf(rng.normal(0.3, size=30))
    options = FairnessTest._visualize_ecdf(refx=reference[0], refy=reference[1], prox=protected[0],
                                           proy=protected[1], metric_score=0.2, p_value=0.01, group_name="g")
    lines = {series["name"]: series["data"] for series in options["series"]}
    assert len(lines["Reference"]) <= 2000 and len(lines["Protected"]) == 30
    assert lines["Reference"][0] == [reference[0][0], reference[1][0]]
    assert lines["Reference"][-1] == [reference[0][-1], reference[1][-1]]


@pytest.mark.parametrize("test", [FairnessTest, MitigateUnFairBinning, MitigateUnFairThresholding, SlicingFairness])
def test_a_group_on_an_unknown_feature_is_refused_by_every_fairness_test(classification, test):
    dataset, model = classification[:2]
    config = {"Height": {"feature": "Height", "protected": {"lower": 180}, "reference": {"upper": 180}}}
    with pytest.raises(ValueError, match="Group 'Height' names the feature 'Height', not a protected feature"):
        test(dataset, model).run(group_config=config)


WEIGHTS = {"Weights": {"by_weights": True, "protected": "w_pro", "reference": "w_ref"}}


def _slicing_threshold(dataset, model):
    config = copy.deepcopy(WEIGHTS)
    result = SlicingFairness(dataset, model).run(config, features="x0")
    # A threshold that is a number flags the segments at or below it.
    assert any(record["Weak"] for record in result.value["Weights"])
    return config["Weights"]["Threshold"]


@pytest.mark.parametrize("run, prediction", [
    (lambda ds, model: FairnessTest(ds, model).run(group_config=WEIGHTS).table.loc["AIR", "Weights"],
     lambda model, X: model.predict(X)),
    (lambda ds, model: CompareFairness(ds, [model]).run(group_config=WEIGHTS).table.loc[model.name, "Weights"],
     lambda model, X: model.predict(X)),
    (lambda ds, model: MitigateUnFairThresholding(ds, model).run(group_config=WEIGHTS, proba_cutoff=(0.3,))
     .value[0.3]["Fairness"]["Weights"], lambda model, X: (model.predict_proba(X)[:, 1] > 0.3).astype(int)),
    (lambda ds, model: _slicing_threshold(ds, model), lambda model, X: model.predict(X)),
], ids=["fairness", "compare", "thresholding", "slicing-threshold"])
@pytest.mark.parametrize("missing", [np.nan, "nan", None], ids=["NaN", "text-nan", "None"])
def test_a_missing_membership_weight_counts_zero_on_its_side(run, prediction, missing):
    frame = with_protected(classification_frame(300))
    frame[["w_pro", "w_ref"]] = frame[["w_pro", "w_ref"]].astype(object)
    frame.loc[:9, "w_pro"] = missing
    frame.loc[10:14, "w_ref"] = missing
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    model = true_classification_model()
    X = dataset.get_X_y_data(dataset="test")[0]
    protected = dataset.get_protected_data(dataset="test")[:, 2:].astype(float)
    assert np.isnan(protected).any(axis=0).all()
    # The weighted shares predicted favourable over the rows whose weight is present.
    labels = prediction(model, X)
    shares = [np.nansum(weights * labels) / np.nansum(weights) for weights in protected.T]
    assert run(dataset, model) == pytest.approx(shares[0] / shares[1], rel=1e-12)


def mirrored_weights_dataset():
    """3,000 rows whose 0/1 weight columns mirror the Gender groups, with an infinite protected
    weight in row 5."""
    frame = with_protected(classification_frame(3000))
    frame["w_pro"] = (frame["Gender"] == "F").astype(float)
    frame["w_ref"] = 1.0 - frame["w_pro"]
    frame.loc[5, "w_pro"] = np.inf
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    return dataset


MIRRORED = {"W": {"by_weights": True, "protected": "w_pro", "reference": "w_ref"},
            "G": {"feature": "Gender", "protected": "F", "reference": "M"}}


@pytest.mark.parametrize("run", [
    lambda ds, model, config: FairnessTest(ds, model).run(group_config=config, dataset="main"),
    lambda ds, model, config: CompareFairness(ds, [model]).run(group_config=config, dataset="main"),
    lambda ds, model, config: MitigateUnFairThresholding(ds, model).run(group_config=config, dataset="main"),
    lambda ds, model, config: MitigateUnFairBinning(ds, model).run(group_config=config, dataset="main"),
    lambda ds, model, config: SlicingFairness(ds, model).run(config, features="x0", dataset="main", bins=5),
    lambda ds, model, config: CompareSlicingFairness(ds, [model]).run(config, features="x0", dataset="main"),
], ids=["fairness", "compare", "thresholding", "binning", "slicing", "compare-slicing"])
def test_an_infinite_membership_weight_is_refused_by_every_fairness_analysis(run):
    config = copy.deepcopy(MIRRORED)
    with pytest.raises(ValueError, match=re.escape(
            "The weight column 'w_pro' of the protected side of group 'W' has 1 infinite value(s); fairness metrics "
            "need a finite membership weight for every sample (a missing one counts 0): drop those rows (the data "
            "set's set_active_samples keeps the others; an extra dataset is set again without them with "
            "set_raw_extra_data) or give that side another weight column of the protected features.")):
        run(mirrored_weights_dataset(), true_classification_model(), config)


@pytest.mark.parametrize("way", ["set_active_samples", "extra dataset"])
def test_without_the_infinite_weight_the_mirrored_group_scores_as_the_category_group(way):
    dataset, model = mirrored_weights_dataset(), true_classification_model()
    if way == "set_active_samples":
        dataset.set_active_samples(np.delete(np.arange(3000), 5))
        partition = "main"
    else:
        dataset.set_raw_extra_data("without row 5", dataset.raw_data.drop(index=5))
        partition = "without row 5"
    result = FairnessTest(dataset, model).run(group_config=copy.deepcopy(MIRRORED), dataset=partition)
    # By hand: the shares of the 2,999 rows predicted favourable among F over those among M.
    X = dataset.get_X_y_data(dataset=partition)[0]
    labels, gender = model.predict(X), dataset.get_protected_data(dataset=partition)[:, 0]
    assert len(labels) == 2999
    expected = labels[gender == "F"].mean() / labels[gender == "M"].mean()
    assert result.table.loc["AIR", "W"] == pytest.approx(expected, rel=1e-12)
    assert result.table.loc["AIR", "G"] == pytest.approx(expected, rel=1e-12)
    config = copy.deepcopy(MIRRORED)
    slicing = SlicingFairness(dataset, model).run(config, features="x0", dataset=partition, bins=5)
    assert config["W"]["Threshold"] == pytest.approx(expected, rel=1e-12)
    assert [record["Weak"] for record in slicing.value["W"]] == [record["Weak"] for record in slicing.value["G"]]
    assert any(record["Weak"] for record in slicing.value["G"])


def dated_dataset(held, gaps):
    """300 rows whose protected features hold dates (Since) and numbers held as text, declared
    numerical (Years), each beside a category column sorted by hand on the same values: Era
    "before" or "after" 1970, Band "young" below 40 or "old"; with ``gaps`` every seventh row
    misses both values (and so both categories)."""
    frame = classification_frame(300)
    rng = np.random.default_rng(4)
    dates = pd.Timestamp("1950-01-01") + pd.to_timedelta(rng.integers(0, 15000, 300), unit="D")
    years = rng.integers(18, 80, 300)
    era = np.where(dates < pd.Timestamp("1970-01-01"), "before", "after").astype(object)
    band = np.where(years < 40, "young", "old").astype(object)
    frame["Since"] = dates if held == "datetime64" else pd.Series(dates.strftime("%Y-%m-%d"), dtype=object)
    frame["Years"] = pd.Series(years.astype(str), dtype=object)
    missing = (np.arange(300) % 7 == 0) if gaps else np.zeros(300, dtype=bool)
    frame.loc[missing, ["Since", "Years"]] = None
    era[missing] = band[missing] = None
    frame["Era"], frame["Band"] = era, band
    dataset = make_dataset(frame[[name for name in frame.columns if name != "y"] + ["y"]])
    dataset.set_feature_type("Years", "numerical")
    dataset.set_protected_features(["Since", "Era", "Years", "Band"])
    return dataset


DATED = {"D": {"feature": "Since", "protected": {"upper": "1970-01-01"},
               "reference": {"lower": "1970-01-01", "lower_inclusive": True}},
         "E": {"feature": "Era", "protected": "before", "reference": "after"},
         "N": {"feature": "Years", "protected": {"upper": 40}, "reference": {"lower": 40, "lower_inclusive": True}},
         "B": {"feature": "Band", "protected": "young", "reference": "old"}}


def _records(table):
    return table.reset_index(drop=True).to_dict("list")


def _fairness_scores(dataset, model, config):
    result = FairnessTest(dataset, model).run(group_config=config)
    return {name: (result.table.loc["AIR", name], group["distance"], group.get("data_info"))
            for name, group in result.value.items()}


# Each fairness analysis, as the scores of every group of a configuration.
SIX_ANALYSES = pytest.mark.parametrize("run", [
    _fairness_scores,
    lambda ds, model, config: CompareFairness(ds, [model]).run(group_config=config).table.loc[model.name].to_dict(),
    lambda ds, model, config: MitigateUnFairThresholding(ds, model).run(group_config=config, proba_cutoff=5)
    .table["Fairness"].to_dict("list"),
    lambda ds, model, config: MitigateUnFairBinning(ds, model).run(group_config=config, binning_features=["x0"], bins=4)
    .table["Fairness"].to_dict("list"),
    lambda ds, model, config: {name: _records(table) for name, table in SlicingFairness(ds, model).run(
        config, features="x0", bins=4).table.items()},
    lambda ds, model, config: {name: _records(table) for name, table in CompareSlicingFairness(ds, [model]).run(
        config, features="x0", bins=4).table.items()},
], ids=["fairness", "compare", "thresholding", "binning", "slicing", "compare-slicing"])


@SIX_ANALYSES
@pytest.mark.parametrize("held, gaps", [("datetime64", False), ("date texts", True)],
                         ids=["datetime64-complete", "date-texts-with-gaps"])
def test_ranges_of_dates_and_of_numbers_held_as_text_score_as_the_same_groups_by_hand(run, held, gaps):
    scores = run(dated_dataset(held, gaps), true_classification_model(), copy.deepcopy(DATED))
    np.testing.assert_equal(scores["D"], scores["E"])
    np.testing.assert_equal(scores["N"], scores["B"])


@pytest.mark.parametrize("held, gaps", [("datetime64", True), ("date texts", False)])
def test_the_fairness_of_ranges_of_dates_and_numbers_held_as_text_is_the_hand_count(held, gaps):
    dataset, model, config = dated_dataset(held, gaps), true_classification_model(), copy.deepcopy(DATED)
    result = FairnessTest(dataset, model).run(group_config=config)
    labels = model.predict(dataset.get_X_y_data(dataset="test")[0])
    protected = dataset.get_protected_data(dataset="test")
    since, years = pd.to_datetime(pd.Series(protected[:, 0])), pd.to_numeric(pd.Series(protected[:, 2]))
    before, young = since < pd.Timestamp("1970-01-01"), years < 40
    after, old = since >= pd.Timestamp("1970-01-01"), years >= 40
    assert (before | after).sum() == len(labels) - (gaps and since.isna().sum())
    assert result.table.loc["AIR", "D"] == pytest.approx(labels[before].mean() / labels[after].mean(), rel=1e-12)
    assert result.table.loc["AIR", "N"] == pytest.approx(labels[young].mean() / labels[old].mean(), rel=1e-12)
    # The filled-in bounds are recorded as a date a nanosecond before the first one, and as a number.
    assert config["D"]["protected"]["lower"] == since.min() - pd.Timedelta(1, "ns")
    assert config["N"]["protected"]["lower"] == pytest.approx(years.min() - 1e-7)


OCTOBER_6 = pd.Timestamp("2019-10-06")


def written_dates_dataset(form, gaps, weighted=False):
    """400 rows whose protected feature When holds dates of autumn 2019 written ``form``
    ("day first": "19/10/2019"), the first test row one that reads both ways (5 March 2020,
    or 3 May read month first), beside the category Side sorted by hand around 6 October
    ("before" or "since"); with ``gaps`` every seventh row misses both, and ``weighted`` rows
    carry sample weights."""
    frame = classification_frame(400)
    rng = np.random.default_rng(6)
    days = pd.Timestamp("2019-09-01") + pd.to_timedelta(rng.integers(0, 90, 400), unit="D")
    first_test = int(make_dataset(frame).meta_info.raw_test_idx[0])
    days = days.where(np.arange(400) != first_test, pd.Timestamp("2020-03-05"))
    texts = pd.Series(days.strftime("%d/%m/%Y" if form == "day first" else "%m/%d/%Y"), dtype=object)
    side = pd.Series(np.where(days < OCTOBER_6, "before", "since"), dtype=object)
    missing = (np.arange(400) % 7 == 3) if gaps else np.zeros(400, dtype=bool)
    texts[missing] = side[missing] = None
    frame["When"], frame["Side"], frame["w"] = texts, side, rng.uniform(0.2, 3.0, 400)
    dataset = make_dataset(frame[["x0", "x1", "x2", "When", "Side", "w", "y"]])
    dataset.set_active_features(["x0", "x1", "x2", "When", "Side"] + (["w"] if weighted else []))
    if weighted:
        dataset.set_sample_weight("w")
    dataset.set_protected_features(["When", "Side"])
    assert dataset.get_protected_data("test")[0, 0] == ("05/03/2020" if form == "day first" else "03/05/2020")
    return dataset


def written_dates_config(bound):
    return {"D": {"feature": "When", "protected": {"upper": bound}, "reference": {"lower": bound,
                                                                                  "lower_inclusive": True}},
            "S": {"feature": "Side", "protected": "before", "reference": "since"}}


@SIX_ANALYSES
@pytest.mark.parametrize("form, gaps, bound, weighted", [
    ("day first", False, "06/10/2019", False),
    ("day first", True, "06/10/2019", True),
    ("day first", True, "2019-10-06", False),
    ("day first", True, datetime.date(2019, 10, 6), False),
    ("month first", True, "10/06/2019", True),
], ids=["day-first-bound", "day-first-weighted-with-gaps", "iso-bound-with-gaps", "date-bound-with-gaps",
        "month-first-weighted-with-gaps"])
def test_a_bound_in_the_form_of_its_feature_reads_as_the_feature_in_every_partition(run, form, gaps, bound,
                                                                                     weighted):
    """Every analysis reads the test rows, whose first date reads both ways, as the feature's
    other dates decide, and the bound as the feature's texts: the range scores as Side."""
    scores = run(written_dates_dataset(form, gaps, weighted), true_classification_model(),
                 written_dates_config(bound))
    np.testing.assert_equal(scores["D"], scores["S"])


def test_a_day_first_bound_gives_the_hand_count():
    dataset, model = written_dates_dataset("day first", gaps=True), true_classification_model()
    labels = model.predict(dataset.get_X_y_data(dataset="test")[0])
    when = pd.to_datetime(pd.Series(dataset.get_protected_data(dataset="test")[:, 0]), format="%d/%m/%Y")
    result = FairnessTest(dataset, model).run(group_config=written_dates_config("06/10/2019"))
    before, since = when < OCTOBER_6, when >= OCTOBER_6
    # Every row with a date is on one side, 5 March 2020 (the first test row) among the later ones.
    assert before.sum() + since.sum() == when.notna().sum() and since.iloc[0]
    assert result.table.loc["AIR", "D"] == pytest.approx(labels[before].mean() / labels[since].mean(), rel=1e-12)


def test_texts_written_in_both_orders_are_refused_for_a_range_and_stop_no_other_feature():
    frame = classification_frame(300)
    frame["When"] = pd.Series(["19/10/2019", "10/20/2019", "05/03/2020"] * 100, dtype=object)
    frame["G"] = pd.Series(["a", "c", "b"] * 100, dtype=object)
    dataset = make_dataset(frame[["x0", "x1", "x2", "When", "G", "y"]])
    dataset.set_protected_features(["When", "G"])
    model = true_classification_model()
    with pytest.raises(ValueError, match=re.escape(
            "Feature 'When' holds date texts written month first and day first (such as '10/20/2019' and "
            "'19/10/2019'), which fit no single order, so the protected side of group 'D' cannot be given by a range "
            "of its values: write every date of 'When' in one order (or as ISO dates such as '2019-10-06'), or give "
            "the sides as categories of 'When'.")):
        FairnessTest(dataset, model).run(group_config=written_dates_config("2019-10-06"))
    # Categories of the same feature, and groups on another, hold the rows they name.
    config = {"C": {"feature": "When", "protected": "19/10/2019", "reference": "05/03/2020"},
              "G": {"feature": "G", "protected": "a", "reference": "b"}}
    tables = SlicingFairness(dataset, model).run(config, features="x0", bins=4, dataset="main").table
    assert tables["C"].equals(tables["G"]) and tables["C"]["Size"].sum() == 300


END = datetime.date(9999, 12, 31)


def open_ended_dataset(held):
    """300 rows whose protected feature End holds end dates from 2015 on, one in seven the open
    end 9999-12-31 (held as ``held``), beside the category Open sorted by hand ("open" from
    2030 on, "closed" before); every eleventh row misses both."""
    frame = classification_frame(300)
    rng = np.random.default_rng(7)
    ends = [datetime.date(2015, 1, 1) + datetime.timedelta(days=int(day)) for day in rng.integers(0, 6000, 300)]
    ends = [END if row % 7 == 0 else end for row, end in enumerate(ends)]
    open_ = pd.Series(["open" if end >= datetime.date(2030, 1, 1) else "closed" for end in ends], dtype=object)
    ends = pd.Series(ends, dtype=object)
    missing = np.arange(300) % 11 == 5
    ends[missing] = open_[missing] = None
    if held == "datetime64[s]":
        ends = pd.Series(np.array([np.datetime64("NaT") if end is None else end for end in ends],
                                  dtype="datetime64[s]"))
    elif held == "ISO texts":
        ends = pd.Series([None if end is None else end.isoformat() for end in ends], dtype=object)
    frame["End"], frame["Open"] = ends, open_
    dataset = make_dataset(frame[["x0", "x1", "x2", "End", "Open", "y"]])
    dataset.set_protected_features(["End", "Open"])
    return dataset


OPEN_ENDED = {"E": {"feature": "End", "protected": {"lower": "2030-01-01", "lower_inclusive": True},
                    "reference": {"upper": datetime.date(2030, 1, 1)}},
              "O": {"feature": "Open", "protected": "open", "reference": "closed"}}


@SIX_ANALYSES
@pytest.mark.parametrize("held", ["date objects", "datetime64[s]", "ISO texts"])
def test_dates_beyond_2262_are_compared_as_the_dates_they_are(run, held):
    scores = run(open_ended_dataset(held), true_classification_model(), copy.deepcopy(OPEN_ENDED))
    np.testing.assert_equal(scores["E"], scores["O"])


@pytest.mark.parametrize("held", ["date objects", "datetime64[s]", "ISO texts"])
def test_an_open_end_date_is_counted_on_its_side_and_the_filled_bound_is_recorded(held):
    dataset, model, config = open_ended_dataset(held), true_classification_model(), copy.deepcopy(OPEN_ENDED)
    result = FairnessTest(dataset, model).run(group_config=config)
    labels = model.predict(dataset.get_X_y_data(dataset="test")[0])
    is_open = pd.Series(dataset.get_protected_data(dataset="test")[:, 1])
    assert (is_open == "open").sum() == 30 and (is_open == "closed").sum() == 106
    assert result.table.loc["AIR", "E"] == pytest.approx(
        labels[is_open == "open"].mean() / labels[is_open == "closed"].mean(), rel=1e-12)
    # The filled-in bound is the finest step beyond the last date: a microsecond past 9999-12-31.
    assert config["E"]["protected"]["upper"] == pd.Timestamp("9999-12-31 00:00:00.000001")
    slicing = SlicingFairness(dataset, model)
    if held != "datetime64[s]":
        # Typed categorical, as before (a date feature's bins count in nanoseconds): cut by its values.
        assert dataset.all_feature_types[3] == "categorical"
        assert slicing.run(copy.deepcopy(OPEN_ENDED), features="End").table["E"]["Size"].sum() == is_open.notna().sum()
        return
    # Cutting the date feature itself into bins is refused by name; the other features are cut.
    with pytest.raises(ValueError, match=re.escape("Feature 'End' holds 17 date(s) outside 1677-09-21 to "
                                                   "2262-04-11, such as 9999-12-31, which cannot be cut")):
        slicing.run(copy.deepcopy(OPEN_ENDED), features="End", bins=4)


@pytest.mark.parametrize("held", ["datetime64", "ISO texts", "day-first texts"])
def test_a_date_category_read_back_from_the_store_holds_the_same_rows(mlflow_home, held):
    """A stored configuration gives a date category back as its ISO text: on a date feature
    that text is that date."""
    frame = classification_frame(300)
    rng = np.random.default_rng(8)
    # The first or the fifteenth of a month: "15/06/2018" reads day first only.
    months = pd.Series([pd.Timestamp(2018, int(month), int(day)) for month, day in
                        zip(rng.integers(1, 9, 300), rng.choice([1, 15], 300))])
    frame["Since"] = months if held == "datetime64" else months.dt.strftime(
        "%Y-%m-%d" if held == "ISO texts" else "%d/%m/%Y").astype(object)
    dataset = make_dataset(frame[["x0", "x1", "x2", "Since", "y"]])
    dataset.set_protected_features(["Since"])
    model = true_classification_model()
    suite = kavrin.TestSuite(dataset=dataset, model=model, name="dates-" + held.replace(" ", "-"))
    config = {"June": {"feature": "Since", "protected": pd.Timestamp("2018-06-01"),
                       "reference": pd.Timestamp("2018-07-01")}}
    first = suite.diagnose_fairness(group_config=config)
    suite.register(name="june", test_result=first)
    stored = suite.load_registered_test(name="june")["inputs"]["group_config"]
    assert stored["June"]["protected"] == "2018-06-01T00:00:00"
    again = suite.diagnose_fairness(group_config=stored)
    labels = model.predict(dataset.get_X_y_data(dataset="test")[0])
    since = pd.Series(pd.to_datetime(dataset.get_protected_data(dataset="test")[:, 0], dayfirst=held != "ISO texts"))
    by_hand = labels[since == "2018-06-01"].mean() / labels[since == "2018-07-01"].mean()
    assert first.table.loc["AIR", "June"] == again.table.loc["AIR", "June"] == pytest.approx(by_hand, rel=1e-12)


@pytest.mark.parametrize("dataset, config", [
    (lambda: open_ended_dataset("date objects"), OPEN_ENDED),
    (lambda: written_dates_dataset("day first", gaps=True), written_dates_config("06/10/2019")),
], ids=["open-end-dates", "day-first-texts"])
def test_filled_bounds_read_back_from_the_store_hold_the_same_rows(mlflow_home, dataset, config):
    """A filled-in bound comes back from the store as an ISO text (a microsecond past
    9999-12-31, a nanosecond before a date): it reads as the same instant."""
    suite = kavrin.TestSuite(dataset=dataset(), model=true_classification_model(), name="bounds")
    first = suite.diagnose_fairness(group_config=copy.deepcopy(config))
    suite.register(name="bounds", test_result=first)
    stored = suite.load_registered_test(name="bounds")["inputs"]["group_config"]
    assert all(isinstance(side[key], str) for group in stored.values() for side in (group["protected"],
               group["reference"]) if isinstance(side, dict) for key in ("lower", "upper"))
    pd.testing.assert_frame_equal(suite.diagnose_fairness(group_config=stored).table, first.table)


@SIX_ANALYSES
def test_number_categories_of_numbers_held_as_text_match_those_numbers(run):
    frame = classification_frame(300)
    years = np.random.default_rng(9).integers(5, 15, 300)
    frame["Years"] = pd.Series(years.astype(str), dtype=object).where(np.arange(300) % 9 != 4, None)
    frame["Band"] = pd.Series(np.where(years == 10, "ten", np.where(years == 9, "nine", "other")),
                              dtype=object).where(np.arange(300) % 9 != 4, None)
    dataset = make_dataset(frame[["x0", "x1", "x2", "Years", "Band", "y"]])
    dataset.set_feature_type("Years", "numerical")
    dataset.set_protected_features(["Years", "Band"])
    config = {"N": {"feature": "Years", "protected": 10, "reference": 9.0},
              "T": {"feature": "Years", "protected": "10", "reference": "9"},
              "B": {"feature": "Band", "protected": "ten", "reference": "nine"}}
    scores = run(dataset, true_classification_model(), config)
    np.testing.assert_equal(scores["N"], scores["B"])
    np.testing.assert_equal(scores["T"], scores["B"])


EMPTY = {"E": {"feature": "Gender", "protected": "X", "reference": "M"},
         "G": {"feature": "Gender", "protected": "F", "reference": "M"},
         "W": {"by_weights": True, "protected": "w_pro", "reference": "w_zero"}}


@SIX_ANALYSES
def test_a_side_without_rows_is_named_by_every_fairness_analysis_and_the_other_groups_score(run):
    frame = with_protected(classification_frame(300))
    frame.insert(len(frame.columns) - 1, "w_zero", 0.0)
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref", "w_zero"])
    model = true_classification_model()
    with pytest.warns(UserWarning) as caught:
        scores = run(dataset, model, copy.deepcopy(EMPTY))
    texts = sorted({str(warning.message) for warning in caught if "holds no row" in str(warning.message)})
    assert texts == [
        "The protected side of group 'E', Gender: X, holds no row of partition 'test' (feature 'Gender' holds 2 "
        "value(s) there: 'F', 'M'), so the fairness metric of 'E' is NaN: give that side a category or a range of "
        "values that the partition holds.",
        "The reference side of group 'W' holds no row of partition 'test': its weight column 'w_zero' weighs every "
        "row 0 (or not at all), so the fairness metric of 'W' is NaN: give that side a weight column that weighs "
        "some row of the partition."]
    # The group whose sides hold rows scores as it does on its own.
    alone = run(dataset, model, {"G": copy.deepcopy(EMPTY["G"])})
    np.testing.assert_equal(scores["G"], alone["G"])


ZONED_WHEN = pd.Timestamp("2019-01-14") + pd.to_timedelta(np.random.default_rng(11).choice([0, 7, 14, 21], 300), "D")
ZONED_FORMS = {
    "datetime64[ns]": lambda days: days,
    "datetime64[s]": lambda days: pd.Series(days.to_numpy().astype("datetime64[s]")),
    "Europe/Berlin": lambda days: days.dt.tz_localize("Europe/Berlin"),
    "UTC, as to_datetime(utc=True) gives": lambda days: pd.to_datetime(days.dt.strftime("%Y-%m-%d"), utc=True),
    "America/Santiago": lambda days: days.dt.tz_localize("America/Santiago"),
    "Timestamps among objects": lambda days: days.astype(object),
    "date objects": lambda days: pd.Series([day.date() for day in days], dtype=object),
    "ISO texts": lambda days: days.dt.strftime("%Y-%m-%d").astype(object),
    "day-first texts on a 12-hour clock": lambda days: days.dt.strftime("%d/%m/%Y %I:%M %p").astype(object),
    "month-first texts with a time": lambda days: days.dt.strftime("%m/%d/%Y %H:%M").astype(object),
}


def zoned_dataset(form, gaps):
    frame = classification_frame(300)
    days = pd.Series(ZONED_WHEN)
    if gaps:
        days[np.arange(300) % 8 == 3] = pd.NaT
    frame["When"] = ZONED_FORMS[form](days)
    dataset = make_dataset(frame[["x0", "x1", "x2", "When", "y"]])
    dataset.set_protected_features(["When"])
    return dataset


ZONED_CONFIG = {"C": {"feature": "When", "protected": "2019-02-04", "reference": datetime.date(2019, 1, 14)},
                "T": {"feature": "When", "protected": pd.Timestamp("2019-01-21"), "reference": "2019-01-28T00:00:00"}}


@pytest.mark.parametrize("gaps", [False, True], ids=["complete", "with-gaps"])
@pytest.mark.parametrize("form", list(ZONED_FORMS))
def test_a_date_category_holds_the_same_rows_in_every_form_and_zone_of_its_feature(form, gaps):
    """Each form scores as the datetime64 column; by hand, the shares predicted favourable on
    the days named."""
    model = true_classification_model()
    scores = {held: FairnessTest(zoned_dataset(held, gaps), model).run(group_config=copy.deepcopy(ZONED_CONFIG),
                                                                       dataset="main").table
              for held in ("datetime64[ns]", form)}
    pd.testing.assert_frame_equal(scores[form], scores["datetime64[ns]"])
    labels = model.predict(zoned_dataset(form, gaps).get_X_y_data(dataset="main")[0])
    days = pd.Series(ZONED_WHEN).where(~((np.arange(300) % 8 == 3) & gaps))
    by_hand = labels[days == "2019-02-04"].mean() / labels[days == "2019-01-14"].mean()
    assert scores[form].loc["AIR", "C"] == pytest.approx(by_hand, rel=1e-12)


def test_a_zone_less_category_on_a_zoned_feature_holds_its_rows_after_the_store(mlflow_home):
    """The stored configuration gives the categories back as ISO texts, the zoned one with its
    offset: each holds the rows it held."""
    dataset, model = zoned_dataset("Europe/Berlin", gaps=True), true_classification_model()
    suite = kavrin.TestSuite(dataset=dataset, model=model, name="zoned")
    config = copy.deepcopy(ZONED_CONFIG)
    config["Z"] = {"feature": "When", "protected": pd.Timestamp("2019-02-04", tz="Europe/Berlin"),
                   "reference": pd.Timestamp("2019-01-14")}
    first = suite.diagnose_fairness(group_config=config, dataset="main")
    suite.register(name="zoned", test_result=first)
    stored = suite.load_registered_test(name="zoned")["inputs"]["group_config"]
    assert stored["Z"]["protected"] == "2019-02-04T00:00:00+01:00" and stored["Z"]["reference"] == "2019-01-14T00:00:00"
    again = suite.diagnose_fairness(group_config=stored, dataset="main")
    pd.testing.assert_frame_equal(again.table, first.table)
    assert first.table.loc["AIR", "Z"] == first.table.loc["AIR", "C"] and not math.isnan(first.table.loc["AIR", "C"])
