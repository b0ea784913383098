"""Segment labels of a numerical feature read as exactly their segment's rows: each edge with the
digits it needs (two decimals where they hold), labels that differ, an outer side open where its
segment holds rows beyond its edge; and segments found by their place, not by their text."""

import re

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer

from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.data.dataset import LocalDataSet
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from kavrin.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from kavrin.testsuite.diagnose import slicing_overfit
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils import slicing_base
from kavrin.testsuite.utils.slicing_base import SlicingTestBase, range_labels
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from kavrin.utils.constants import NUMERICAL
from tests.testsuite.diagnose.conftest import (LinearRegressorStandIn, LogisticClassifierStandIn, make_dataset,
                                               regression_frame)
from tests.testsuite.diagnose.fairness_data import group_config, with_protected

# -- the labels of given edges and rows -----------------------------------------------------------


def extents(*bins):
    """The (lowest, highest) row of each bin, None for an empty one."""
    return [low for low, _ in bins], [high for _, high in bins]


EMPTY = (None, None)


@pytest.mark.parametrize("edges, bins, labels", [
    # Two decimals hold: the labels print as they always did.
    ([-3.0, -1.5, 0.0], [(-3.0, -2.0), (-1.5, 0.0)], ["[-3.00, -1.50)", "[-1.50, 0.00]"]),
    ([1.0, 10.0, 20.0], [(1.0, 5.0), (10.0, 20.0)], ["[1.00, 10.00)", "[10.00, 20.00]"]),
    # The minimum 7.729 would fall below "7.73"; the maximum 23.216 above "23.22" would not.
    ([7.729, 9.28, 23.216], [(7.729, 9.1), (9.3, 23.216)], ["[7.729, 9.28)", "[9.28, 23.22]"]),
    ([7.1, 9.28, 23.214], [(7.1, 9.1), (9.3, 23.214)], ["[7.10, 9.28)", "[9.28, 23.214]"]),
    # A row between the edge and its two-decimal text: one decimal more keeps it on its side.
    ([0.0, 0.0149, 0.03], [(0.0, 0.0145), (0.0149, 0.03)], ["[0.00, 0.0149)", "[0.0149, 0.03]"]),
    ([0.0, 0.0151, 0.03], [(0.0, 0.01505), (0.0151, 0.03)], ["[0.00, 0.0151)", "[0.0151, 0.03]"]),
    # Edges that print alike at two decimals differ, empty bins too.
    ([0.0, 0.011, 0.013, 0.016, 0.05], [(0.0, 0.0), EMPTY, EMPTY, (0.02, 0.05)],
     ["[0.00, 0.01)", "[0.01, 0.013)", "[0.013, 0.02)", "[0.02, 0.05]"]),
    # Large and negative numbers, and edges the float grid alone tells apart.
    ([1e6, 1e6 + 1e-4, 1e6 + 2e-4], [(1e6, 1e6 + 5e-5), (1e6 + 1.5e-4, 1e6 + 2e-4)],
     ["[1000000.00, 1000000.0001)", "[1000000.0001, 1000000.0002]"]),
    ([0.1, 0.30000000000000004, 0.5], [(0.1, 0.3), (0.4, 0.5)], ["[0.10, 0.30000000000000004)",
                                                                  "[0.30000000000000004, 0.50]"]),
    # A repeated edge leaves an empty bin between its two copies, printed alike.
    ([0.0, 1.0, 1.0, 2.0], [(0.0, 0.5), EMPTY, (1.0, 2.0)], ["[0.00, 1.00)", "[1.00, 1.00)", "[1.00, 2.00]"]),
    ([7.7251, 7.7251], [(7.7251, 7.7251)], ["[7.7251, 7.7251]"]),
    # Rows beyond the outer edges (a partition cut at another's edges): those sides open.
    ([0.0, 1.0, 2.0], [(-4.0, 0.5), (1.0, 9.0)], ["(-inf, 1.00)", "[1.00, inf)"]),
    ([0.0, 1.0], [(-4.0, 9.0)], ["(-inf, inf)"]),
    ([0.0, 1.0, 2.0], [(0.0, 0.5), (1.5, 2.0)], ["[0.00, 1.00)", "[1.00, 2.00]"]),
    # Rows beyond an outer edge but within its printed text: the side stays closed.
    ([0.3621, 0.63, 1.0], [(0.3602, 0.5), (0.7, 1.0)], ["[0.36, 0.63)", "[0.63, 1.00]"]),
    ([0.0, 1.0, 4.886], [(0.0, 0.5), (1.0, 4.889)], ["[0.00, 1.00)", "[1.00, 4.89]"]),
    ([0.3621, 0.63, 1.0], [(0.3592, 0.5), (0.7, 1.0)], ["(-inf, 0.63)", "[0.63, 1.00]"]),
    # An infinite row is held by its side.
    ([0.0, 1.0, 2.0], [(-np.inf, 0.5), (1.0, np.inf)], ["[-inf, 1.00)", "[1.00, inf]"]),
    ([0.0, 1.0, 2.0], [(-4.0, 0.5), (1.0, np.inf)], ["(-inf, 1.00)", "[1.00, inf]"]),
    # No rows at all: the edges as they are.
    ([0.0, 0.5, 1.0], [EMPTY, EMPTY], ["[0.00, 0.50)", "[0.50, 1.00]"]),
    ([np.nan, np.nan], [EMPTY], ["[nan, nan]"]),
])
def test_numeric_edges_print_the_digits_their_rows_need(edges, bins, labels):
    assert range_labels(np.array(edges), extents(*bins), is_date=False) == labels


def ns(text):
    return pd.Timestamp(text).value


@pytest.mark.parametrize("edges, bins, labels", [
    # A quantile's float noise is left out where no row lies in it.
    (["1969-01-01", "1969-03-12 04:48:00.000000012", "1972-11-04 00:00:00.000000064"],
     [("1969-01-01", "1969-03-12"), ("1969-03-13", "1972-11-04")],
     ["[1969-01-01, 1969-03-12 04:48:00)", "[1969-03-12 04:48:00, 1972-11-04]"]),
    (["2019-01-01", "2030-02-25 10:17:08.571428608", "2031-01-01"], [("2019-01-01", "2020-01-01"),
                                                                        ("2030-03-01", "2031-01-01")],
     ["[2019-01-01, 2030-02-25 10:17:08.571429)", "[2030-02-25 10:17:08.571429, 2031-01-01]"]),
    # A row within the noise keeps the exact edge.
    (["1969-01-01", "1969-03-12 04:48:00.000000012", "1970-01-01"],
     [("1969-01-01", "1969-03-12 04:48:00.000000005"), ("1969-03-12 04:48:00.000000012", "1970-01-01")],
     ["[1969-01-01, 1969-03-12 04:48:00.000000012)", "[1969-03-12 04:48:00.000000012, 1970-01-01]"]),
    # Exact edges print as they did.
    (["2021-01-01", "2021-04-01", "2021-10-01 12:30:00.5"], [("2021-01-01", "2021-02-01"),
                                                             ("2021-04-01", "2021-10-01 12:30:00.5")],
     ["[2021-01-01, 2021-04-01)", "[2021-04-01, 2021-10-01 12:30:00.500]"]),
    (["2021-01-01", "2021-04-01"], [("2020-01-01", "2022-01-01")], ["(-inf, inf)"]),
    # A closing day holds the rows later on that day.
    (["2021-01-01", "2021-04-01", "2021-12-22"], [("2021-01-01", "2021-02-01"), ("2021-04-01", "2021-12-22 10:00")],
     ["[2021-01-01, 2021-04-01)", "[2021-04-01, 2021-12-22]"]),
    (["2021-01-01", "2021-04-01", "2021-12-22"], [("2021-01-01", "2021-02-01"), ("2021-04-01", "2021-12-23")],
     ["[2021-01-01, 2021-04-01)", "[2021-04-01, inf)"]),
])
def test_date_edges_print_without_the_float_noise_of_their_cut(edges, bins, labels):
    stamps = np.array([ns(edge) for edge in edges]).view("datetime64[ns]")
    held = extents(*[(ns(low), ns(high)) for low, high in bins])
    assert range_labels(stamps, held, is_date=True) == labels


# -- every label of a slicing reads as its rows ----------------------------------------------------


SCALES = {
    "tiny spread": lambda rng, n: 0.001 + 1e-4 * rng.random(n),
    "small": lambda rng, n: rng.gamma(2.0, 0.003, n),
    "large": lambda rng, n: 1e6 * rng.lognormal(0.0, 1.0, n),
    "negative": lambda rng, n: -50.0 - 20.0 * rng.random(n),
    "integer-valued": lambda rng, n: rng.integers(0, 40, n).astype(float),
    "with a gap": lambda rng, n: np.where(rng.random(n) < 0.5, rng.normal(-100, 1, n), rng.normal(100, 1, n)),
    "near a million": lambda rng, n: 1e6 + 1e-3 * rng.random(n),
    "heavy tail": lambda rng, n: rng.pareto(1.5, n),
    "three decimals": lambda rng, n: np.round(rng.normal(10.0, 3.0, n), 3),
}
MODEL = LinearRegressorStandIn([2.0, 0.0, 0.0], name="good")
OTHER = LinearRegressorStandIn([1.5, 0.5, 0.0], name="other")


def scale_dataset(scale, weights, n_rows=600, seed=0):
    """Regression rows with the feature "v" at ``scale`` (not a model feature, a few values
    missing) and an extra partition "later" whose "v" runs past the data set's at both ends."""

    def rows(n, seed):
        rng = np.random.default_rng(seed)
        frame = with_protected(regression_frame(n, seed), seed)
        values = SCALES[scale](rng, n)
        frame.insert(3, "v", np.where(rng.random(n) < 0.02, np.nan, values))
        frame.insert(4, "w", rng.uniform(0.5, 2.0, n))
        return frame

    frame = rows(n_rows, seed)
    dataset = make_dataset(frame)
    dataset.set_feature_type("v", NUMERICAL)
    if weights:
        dataset.set_sample_weight("w")
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    dataset.set_active_features(["x0", "x1", "x2"])
    later = rows(200, seed + 1)
    spread = np.nanmax(frame["v"]) - np.nanmin(frame["v"])
    later.loc[:9, "v"] = np.nanmin(frame["v"]) - spread * np.linspace(0.01, 0.5, 10)
    later.loc[10:19, "v"] = np.nanmax(frame["v"]) + spread * np.linspace(0.01, 0.5, 10)
    dataset.set_raw_extra_data("later", later)
    return dataset


def column(dataset, partition):
    data = dataset.get_data(dataset=partition, active_sample=True, active_feature=False)
    return data[:, dataset.all_feature_names.index("v")].astype(float)


def rows_read_in(label, values):
    """Positions of the ``values`` that a reader takes to lie within ``label``."""
    lower, upper = label[1:-1].split(", ")
    inside = ~np.isnan(values)
    if lower != "-inf":
        inside &= values >= float(lower)
    if upper != "inf":
        inside &= (values <= float(upper)) if label.endswith("]") else (values < float(upper))
    return np.flatnonzero(inside)


def two_decimal_labels(edges):
    """The labels at two decimals throughout, outer sides closed."""
    texts = ["%.2f" % edge for edge in edges]
    return ["[%s, %s%s" % (texts[i], texts[i + 1], ")" if i < len(edges) - 2 else "]")
            for i in range(len(edges) - 1)]


def check_labels(labels, edges, held):
    """``labels`` differ, and each reads as its rows on every partition (``held``: partition's
    values and each label's rows); a label differs from its two-decimal form only where that
    form, or a neighbour's with which it shares an edge, misstates rows or repeats a label."""
    assert len(set(labels)) == len(labels), labels
    old = two_decimal_labels(edges)
    wrong = [old.count(text) > 1 for text in old]
    for values, rows in held:
        for position, label in enumerate(labels):
            assert np.array_equal(rows_read_in(label, values), np.sort(rows[position])), label
            wrong[position] |= not np.array_equal(rows_read_in(old[position], values), np.sort(rows[position]))
    for position, label in enumerate(labels):
        if label != old[position]:
            assert any(wrong[max(position - 1, 0):position + 2]), (label, old[position])


CASES = [(scale, method, position % 2 == 0) for position, (scale, method) in enumerate(
    (scale, method) for scale in SCALES for method in ("uniform", "quantile"))]


@pytest.mark.parametrize("scale, method, weights", CASES)
def test_each_label_reads_as_its_rows_and_keeps_two_decimals_where_they_hold(scale, method, weights):
    dataset = scale_dataset(scale, weights)
    for partition in ("train", "test"):
        records = SlicingAccuracy(dataset, MODEL).run(features="v", dataset=partition, method=method, bins=10).value
        edges = [record["Segment_Info"]["v"]["lower"] for record in records] + [
            records[-1]["Segment_Info"]["v"]["upper"]]
        check_labels([record["Segment"] for record in records], edges,
                     [(column(dataset, partition), [record["Sample_ID"] for record in records])])
    compared = CompareSlicingAccuracy(dataset, [MODEL, OTHER]).run("v", method=method, bins=10).value
    assert [record["Segment"] for record in compared["other"]] == [record["Segment"] for record in records]
    # A pair: the cells of each segment of "v" hold its rows.
    cells = SlicingAccuracy(dataset, MODEL).run(features=("x1", "v"), method=method, bins=4).value
    values = column(dataset, "test")
    for label in {record["Segment2"] for record in cells}:
        rows = np.concatenate([record["Sample_ID"] for record in cells if record["Segment2"] == label])
        assert np.array_equal(rows_read_in(label, values), np.sort(rows)), label


def outer_sides_hold(labels, values):
    """Whether the outer sides of ``labels`` are open, or closed on a printed edge that holds
    every one of the ``values`` beyond it."""
    lower, upper = labels[0][1:].split(", ")[0], labels[-1][:-1].split(", ")[1]
    return ((lower == "-inf" or float(lower) <= np.nanmin(values))
            and (upper == "inf" or float(upper) >= np.nanmax(values)))


@pytest.mark.parametrize("scale, method, weights", CASES[::3])
def test_labels_cut_on_one_partition_name_the_rows_of_another(scale, method, weights):
    # "later" runs past the training edges at both ends: its outer segments are open, unless
    # the printed edge holds the rows beyond the training ones.
    dataset = scale_dataset(scale, weights)
    overfit = SlicingOverfit(dataset, MODEL).run(features="v", test_dataset="later", method=method, bins=10).value
    labels = [record["Segment"] for record in overfit]
    later, train = column(dataset, "later"), column(dataset, "train")
    assert outer_sides_hold(labels, later)
    assert len(set(labels)) == len(labels)
    # The labels hold both sides' rows: the testing rows and as many training rows as they count.
    for label, record in zip(labels, overfit):
        assert np.array_equal(rows_read_in(label, later), np.sort(record["Sample_ID"])), label
        assert rows_read_in(label, train).size == record["train-Size"], label
    # Scored on the training partition's own edges, as "precompute" bins.
    bins = get_slicing_bins(dataset.get_data(dataset="train", active_sample=True, active_feature=False),
                            dataset.all_feature_names, dataset.all_feature_types, method=method, bins=10)[0]
    records = SlicingAccuracy(dataset, MODEL).run(features="v", dataset="later", method="precompute",
                                                  bins={"v": bins["v"]}).value
    for record in records:
        assert np.array_equal(rows_read_in(record["Segment"], later), np.sort(record["Sample_ID"]))
    assert outer_sides_hold([record["Segment"] for record in records], later)
    compared = CompareSlicingOverfit(dataset, [MODEL, OTHER]).run("v", test_dataset="later", method=method)
    assert [record["Segment"] for record in compared.value["good"]] == labels
    assert [record["Segment"] for record in compared.value["other"]] == labels


ANALYSES = {
    "fairness": lambda dataset, method: [record for records in SlicingFairness(dataset, MODEL).run(
        group_config(), features="v", method=method).value.values() for record in records],
    "reliability": lambda dataset, method: SlicingReliability(dataset, MODEL).run(features="v", method=method).value,
    "robustness": lambda dataset, method: SlicingRobustness(dataset, MODEL).run(features="v", method=method,
                                                                                n_repeats=2).value,
}


@pytest.mark.parametrize("analysis, scale, method", [
    (analysis, scale, method) for position, analysis in enumerate(ANALYSES)
    for scale, method in (("small", ("uniform", "quantile")[position % 2]), ("near a million", "quantile"))])
def test_every_slicing_analysis_labels_the_rows_it_scores(analysis, scale, method):
    dataset = scale_dataset(scale, weights=analysis != "reliability")
    records = ANALYSES[analysis](dataset, method)
    values = column(dataset, records[0]["Sample_Dataset"])
    # The rows scored (all of the partition's, or those a reliability test holds out).
    scored = np.concatenate([record["Sample_ID"] for record in records])
    labels = list(dict.fromkeys(record["Segment"] for record in records))
    assert len(labels) == len(records) // (len(group_config()) if analysis == "fairness" else 1)
    for record in records:
        inside = rows_read_in(record["Segment"], values)
        assert np.array_equal(inside[np.isin(inside, scored)], np.sort(record["Sample_ID"])), record["Segment"]


def test_a_pair_of_small_scale_features_charts_every_cell_of_its_overfit():
    # At two decimals most segments of both features printed alike, and the chart lost cells.
    frame = regression_frame(600)
    rng = np.random.default_rng(5)
    frame.insert(3, "v", 0.001 + 1e-4 * rng.random(600))
    frame.insert(4, "u", rng.gamma(2.0, 0.003, 600))
    dataset = make_dataset(frame)
    dataset.set_active_features(["x0", "x1", "x2"])
    result = SlicingOverfit(dataset, MODEL).run(features=("v", "u"), bins=10)
    train = SlicingAccuracy(dataset, MODEL).run(features=("v", "u"), dataset="train", bins=10).value
    assert len(result.value) == 100 == len({(record["Segment1"], record["Segment2"]) for record in result.value})
    assert [record["train-Size"] for record in result.value] == [record["Size"] for record in train]
    heat = next(series for series in result.options["series"] if series["type"] == "heatmap")
    drawn = {(int(i), int(j)): gap for i, j, gap in heat["data"]}
    gaps = {divmod(cell, 10): record["GAP"] for cell, record in enumerate(result.value)
            if not np.isnan(record["GAP"])}
    assert drawn == pytest.approx(gaps)


# -- a real data set -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def cancer():
    """scikit-learn's breast cancer rows, split 0.3 with seed 0, and two fixed classifiers."""
    frame = load_breast_cancer(as_frame=True).frame
    dataset = LocalDataSet(name="cancer")
    dataset.load_dataframe(frame)
    dataset.set_target("target")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    dataset.set_active_features(["mean radius", "mean texture"])
    return dataset, [Centred([-1.0, -0.1], name="target"), Centred([-0.8, -0.2], name="challenger")]


class Centred(LogisticClassifierStandIn):
    """A fixed logistic model of the mean radius and texture, around their means."""

    def predict_proba(self, X):
        return super().predict_proba(np.asarray(X, dtype=float) - [14.0, 19.0])


@pytest.mark.parametrize("feature", ["smoothness error", "mean radius", "fractal dimension error"])
@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_small_scale_features_of_a_real_data_set_label_their_rows(cancer, feature, method):
    dataset, models = cancer
    data = dataset.get_data(dataset="test", active_sample=True, active_feature=False)
    values = data[:, dataset.all_feature_names.index(feature)].astype(float)
    records = SlicingAccuracy(dataset, models[0]).run(features=feature, method=method, metric="ACC").value
    labels = [record["Segment"] for record in records]
    assert len(set(labels)) == len(labels)
    for label, record in zip(labels, records):
        assert np.array_equal(rows_read_in(label, values), record["Sample_ID"]), label
    if feature == "mean radius":
        assert labels[0].startswith("[7.729, ")


def test_testing_rows_beyond_the_training_edge_but_within_its_text_keep_the_side_closed(cancer):
    # The lowest testing row (0.3602) lies below the training partition's (0.3628), not below "0.36".
    dataset, models = cancer
    records = SlicingOverfit(dataset, models[0]).run(features="texture error", method="quantile", metric="ACC").value
    assert records[0]["Segment"] == "[0.36, 0.63)"
    for partition, size in (("test", "test-Size"), ("train", "train-Size")):
        data = dataset.get_data(dataset=partition, active_sample=True, active_feature=False)
        values = data[:, dataset.all_feature_names.index("texture error")].astype(float)
        assert [rows_read_in(record["Segment"], values).size for record in records] == [
            record[size] for record in records]


@pytest.mark.parametrize("weakness", ["performance", "overfit", "reliability", "robustness"])
def test_the_weakness_comparison_shows_each_models_record_of_the_segment_chosen(cancer, weakness, mlflow_home):
    dataset, models = cancer
    analysis = WeaknessSlicing(dataset, models[0])
    analysis.slicing_diagnose(compared_models=[models[1]], features=("smoothness error", "mean radius"), bins=10,
                              metric=weakness, performance_metric="ACC")
    size = "test-Size" if weakness == "overfit" else "Size"
    for segment_id, record in enumerate(analysis.result.value):
        chosen = analysis.plot_compare_marginal(record["Feature"], segment_id)
        # Every model is scored on the target's segments: the same rows, at the same place.
        assert set(chosen.value) == {"target", "challenger"}
        for name, row in chosen.value.items():
            assert (row["Feature"], row["Segment"], row[size]) == (record["Feature"], record["Segment"], record[size])
    # As the panel registers the segment's comparison, it loads back.
    suite = LocalTestSuite(name="weakness")
    suite.register("segment", chosen)
    assert suite.load_registered_test("segment")["value"]["challenger"][size] == record[size]


# -- segments found by their place where their labels read alike -----------------------------------


@pytest.fixture
def labels_alike(monkeypatch):
    """Every bin labelled at two decimals, however close its edges: the segments of a feature
    spread over less than a hundredth read alike."""

    def alike(edges, extents, is_date, zone=None):
        return two_decimal_labels(np.asarray(edges, dtype=float))

    # The slicing tests label their bins through this one function, the overfit test once more
    # with the rows of both partitions.
    monkeypatch.setattr(slicing_base, "range_labels", alike)
    monkeypatch.setattr(slicing_overfit, "range_labels", alike)


def check_same_record(record, expected):
    """``record`` holds the keys and values of ``expected``, floats to rounding and NaN as NaN."""
    assert set(record) == set(expected)
    for key, value in expected.items():
        if isinstance(value, float):
            assert record[key] == pytest.approx(value, nan_ok=True), key
        else:
            assert record[key] == value, key


@pytest.mark.parametrize("weakness", ["performance", "overfit", "reliability", "robustness"])
def test_where_labels_read_alike_the_weakness_comparison_shows_the_chosen_segments_records(labels_alike, weakness,
                                                                                           mlflow_home):
    dataset = scale_dataset("tiny spread", weights=weakness != "reliability")
    analysis = WeaknessSlicing(dataset, MODEL)
    analysis.slicing_diagnose(compared_models=[OTHER], features=("x0", "v"), bins=4, metric=weakness)
    ids = [segment_id for segment_id, record in enumerate(analysis.result.value) if record["Feature"] == "v"]
    labels = [analysis.result.value[segment_id]["Segment"] for segment_id in ids]
    # The segments of "v" follow those of x0; the first three read as one.
    assert ids == [4, 5, 6, 7] and labels[1:3] == labels[:2] and labels[3] != labels[0]
    for place, segment_id in enumerate(ids):
        target = analysis.result.value[segment_id]
        chosen = analysis.plot_compare_marginal("v", segment_id)
        assert chosen.inputs["segment"] == target["Segment"]
        for name in ("good", "other"):
            # The comparison's table lays the models' segments out row by row, in segment order.
            row = chosen.table[name].iloc[place]
            check_same_record({key: chosen.value[name][key] for key in row.index}, row.to_dict())
        # The target, compared, is scored on the rows of its own record.
        assert all(chosen.value["good"][key] == target[key] for key in target if key.endswith("Size"))
    # The second of the three, as the panel registers it, loads back as itself.
    chosen = analysis.plot_compare_marginal("v", ids[1])
    suite = LocalTestSuite(name="weakness")
    suite.register("segment", chosen)
    loaded = suite.load_registered_test("segment")
    for name in ("good", "other"):
        check_same_record(loaded["value"][name], chosen.value[name])
        row = loaded["table"][name].iloc[1]
        check_same_record({key: loaded["value"][name][key] for key in row.index}, row.to_dict())


def test_the_pair_that_stopped_the_overfit_test_is_charted_and_stored(cancer, mlflow_home):
    dataset, models = cancer
    result = SlicingOverfit(dataset, models[0]).run(features=("fractal dimension error", "mean radius"),
                                                    metric="ACC")
    assert len(result.value) == 100
    suite = LocalTestSuite(name="labels")
    suite.register("overfit", result)
    loaded = suite.load_registered_test("overfit")
    assert [record["Segment1"] for record in loaded["value"]] == [record["Segment1"] for record in result.value]
    assert loaded["table"]["Segment2"].tolist() == result.table["Segment2"].tolist()


# -- the chart ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("width", [593, 420, 900])
@pytest.mark.parametrize("builder", ["_visualize_1D_numerical", "_visualize_1D_categorical"])
def test_the_reference_value_is_drawn_inside_the_chart(builder, width):
    from vizorane.render.export import render_svg

    ticks = np.array(["[%.2f, %.2f)" % (edge, edge + 0.4) for edge in np.arange(10) * 0.4])
    option = getattr(SlicingTestBase, builder)(scores=np.linspace(0.7, 0.95, 10), ticks=ticks,
                                               counts=np.arange(10.0) * 40, feature_name="f", name="n",
                                               threshold=0.86, metric="AUC")
    option["figsize"] = {"width": width, "height": 300}
    svg = render_svg(option)
    texts = re.findall(r'<text [^>]*text-anchor="(\w+)"[^>]*translate\(([-\d.]+) [^>]*>([^<]*)</text>', svg)
    reference = [(anchor, float(x)) for anchor, x, text in texts if text == "0.86"]
    assert reference
    for anchor, x in reference:
        # A value written rightwards from x would need its width of room; one ending at x none.
        assert x <= width and (anchor == "end" or x + 30 <= width)
