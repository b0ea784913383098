import math
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import UndefinedMetricWarning

from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from kavrin.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

NAMES = ["num", "cat", "day", "mix"]
TYPES = [NUMERICAL, CATEGORICAL, DATE, MIXED]


class Schema:
    """The members of a data set that the engine reads: its features, and the tables whose
    values decide how a date feature's texts read (none here)."""

    all_feature_names = NAMES
    all_feature_types = TYPES
    protected_feature_names = []
    data = None
    raw_extra_data = {}


class Slicer(SlicingTestBase):
    def __init__(self, dataset=None):
        super().__init__(dataset=Schema() if dataset is None else dataset, model=None)
        self.name = "Slicer"


def mean_of(sample_idx, target):
    return float(np.mean(target[sample_idx]))


def make_rows(n_rows=300, seed=0):
    rng = np.random.default_rng(seed)
    X = np.empty((n_rows, 4), dtype=object)
    X[:, 0] = rng.normal(size=n_rows)
    X[rng.choice(n_rows, 5, replace=False), 0] = np.nan
    X[:, 1] = rng.choice(["a", "b", "c", "d"], n_rows)
    X[:, 2] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 365, n_rows), unit="D")
    X[rng.choice(n_rows, 3, replace=False), 2] = pd.NaT
    X[:, 3] = rng.choice([1, "one"], n_rows)
    return X, rng.normal(size=n_rows)


BINS = {
    "num": np.array([-1.0, -0.3, 0.0, 0.4, 1.2]),
    "cat": ["c", "a", "zz", np.nan, "a"],  # unlisted "b" and "d", an unseen and a missing category, a repeat
    "day": np.array(["2021-01-01", "2021-04-01", "2021-04-01", "2021-10-01"], dtype="datetime64[ns]"),
}


# -- references: the per-segment masks that the engine replaces with one code per row -------------


def reference_rows_1d(X, feature, bins):
    column = X[:, NAMES.index(feature)]
    if feature == "cat":
        return [np.where(column == value)[0] for value in bins]
    idx = reference_rows_1d_codes(column, feature, bins)
    return [np.where(idx == val)[0] for val in range(len(bins) - 1)]


def reference_codes_2d(column, feature, bins):
    if feature == "cat":
        mapping = {value: position for position, value in enumerate(bins)}
        return np.array([mapping[value] for value in column]), len(bins)
    return reference_rows_1d_codes(column, feature, bins), len(bins) - 1


def reference_rows_1d_codes(column, feature, bins):
    """NumPy's bin of every value, and -1 (no segment) where the value is missing."""
    if feature == "day":
        dates = pd.to_datetime(column)
        codes = np.digitize(dates.as_unit("ns").asi8, bins=bins[1:-1].view(np.int64))
        return np.where(dates.isna(), -1, codes)
    values = column.astype(float)
    return np.where(np.isnan(values), -1, np.digitize(values, bins=bins[1:-1]))


@pytest.mark.parametrize("feature", ["num", "cat", "day"])
def test_one_feature_segments_match_the_per_segment_masks(feature):
    X, target = make_rows()
    records, table, _ = Slicer()._run(X=X, dataset="test", features=[feature], bins_dict=BINS, metric="Mean",
                                      threshold=None, score_sign=1, score_func=mean_of, target=target)
    expected = reference_rows_1d(X, feature, BINS[feature])
    assert len(records) == len(expected) == len(table)
    for record, rows in zip(records, expected):
        assert record["Sample_ID"].tolist() == rows.tolist()
        assert record["Size"] == rows.size and record["Sample_Dataset"] == "test"
        if rows.size:
            assert record["Mean"] == mean_of(rows, target)
        else:
            assert math.isnan(record["Mean"])


def test_category_records_keep_the_list_order_duplicates_and_raw_values():
    X, target = make_rows()
    records, _, options = Slicer()._run(X=X, dataset="test", features=["cat"], bins_dict=BINS, metric="Mean",
                                        threshold=0.1, score_sign=1, score_func=mean_of, target=target)
    assert [record["Segment"] for record in records][:3] == ["c", "a", "zz"]
    assert records[1]["Sample_ID"].tolist() == records[4]["Sample_ID"].tolist()
    assert [record["Size"] for record in records[2:4]] == [0, 0]  # unseen and missing categories
    assert sum(record["Size"] for record in records) < X.shape[0] + records[4]["Size"]
    assert list(records[0]) == ["Feature", "Segment", "Size", "Mean", "Sample_ID", "Sample_Dataset",
                                "Segment_Info", "Threshold", "Weak"]
    assert records[0]["Segment_Info"] == {"cat": "c"} and records[0]["Threshold"] == 0.1
    counts_bar = options["series"][1]
    assert counts_bar["x_value"] == ["c", "a", "zz", "nan", "a"]


@pytest.mark.parametrize("column, categories, sizes", [
    (np.array([1.0, 2.0, 2.5, np.nan]), [1, 2.5, "1", np.nan, True], [1, 1, 0, 0, 1]),
    (np.array(["1", 1, None, np.nan], dtype=object), [1, "1", None, np.nan], [1, 1, 1, 0]),
])
def test_categories_match_by_equality_without_conversion(column, categories, sizes):
    X = np.empty((len(column), 4), dtype=object)
    X[:, 1] = column
    records, _, options = Slicer()._run(X=X, dataset="d", features=["cat"], bins_dict={"cat": categories},
                                        metric="M", threshold=None, score_sign=1, score_func=lambda idx: 0.0)
    assert [record["Size"] for record in records] == sizes
    assert [record["Segment"] for record in records][:2] == categories[:2]


def test_numeric_categories_tick_in_their_common_form():
    X = np.zeros((2, 4), dtype=object)
    X[:, 1] = [1, 2.5]
    _, _, options = Slicer()._run(X=X, dataset="d", features=["cat"], bins_dict={"cat": [1, 2.5]}, metric="M",
                                  threshold=None, score_sign=1, score_func=lambda idx: 0.0)
    assert options["series"][0]["x_value"] == ["1.0", "2.5"]


def test_bins_hold_their_edges_and_values_beyond_them_and_missing_values_none():
    X = np.zeros((7, 4), dtype=object)
    X[:, 0] = [-5.0, -1.0, -0.3, 0.0, 1.2, 9.0, np.nan]
    X[:, 2] = [pd.NaT, pd.Timestamp("2020-01-01"), pd.Timestamp("2021-04-01"), pd.Timestamp("2021-04-01 13:00"),
               pd.Timestamp("2021-10-01"), pd.Timestamp("2030-01-01"), pd.Timestamp("2021-05-01")]
    slicer = Slicer()
    numeric, _, _ = slicer._run(X=X, dataset="d", features=["num"], bins_dict=BINS, metric="M", threshold=None,
                                score_sign=1, score_func=lambda idx: 0.0)
    assert [record["Sample_ID"].tolist() for record in numeric] == [[0, 1], [2], [3], [4, 5]]
    # The outer bins hold -5 and 9, beyond their edges: those sides show open.
    assert [record["Segment"] for record in numeric] == [
        "(-inf, -0.30)", "[-0.30, 0.00)", "[0.00, 0.40)", "[0.40, inf)"]
    assert numeric[1]["Segment_Info"] == {"num": {"type": NUMERICAL, "lower": -0.3, "upper": 0.0}}
    dates, _, _ = slicer._run(X=X, dataset="d", features=["day"], bins_dict=BINS, metric="M", threshold=None,
                              score_sign=1, score_func=lambda idx: 0.0)
    assert [record["Sample_ID"].tolist() for record in dates] == [[1], [], [2, 3, 4, 5, 6]]
    assert [record["Segment"] for record in dates] == [
        "(-inf, 2021-04-01)", "[2021-04-01, 2021-04-01)", "[2021-04-01, inf)"]
    assert dates[0]["Segment_Info"]["day"]["type"] == DATE
    assert isinstance(dates[0]["Segment_Info"]["day"]["lower"], np.datetime64)


def test_two_edges_make_one_closed_bin_and_fewer_are_refused():
    X, _ = make_rows(20)
    records, _, _ = Slicer()._run(X=X, dataset="d", features=["num"], bins_dict={"num": [0, 1]}, metric="M",
                                  threshold=None, score_sign=1, score_func=lambda idx: 0.0)
    # Every row with a value, below the first edge too (that side shows open); the 5 rows missing it are in no bin.
    assert [record["Segment"] for record in records] == ["(-inf, 1.00]"] and records[0]["Size"] == 15
    with pytest.raises(ValueError, match="'num' must hold at least two edges"):
        Slicer()._run(X=X, dataset="d", features=["num"], bins_dict={"num": [0]}, metric="M", threshold=None,
                      score_sign=1, score_func=lambda idx: 0.0)


@pytest.mark.parametrize("pair", [("num", "cat"), ("cat", "day"), ("day", "num")])
def test_grid_cells_match_the_per_cell_masks(pair):
    X, target = make_rows()
    bins = dict(BINS, cat=["a", "b", "c", "d", "a"])  # every row value listed; "a" takes its last position
    records, table, options = Slicer()._run(X=X, dataset="test", features=list(pair), bins_dict=bins,
                                            metric="Mean", threshold=0.0, score_sign=1, score_func=mean_of,
                                            target=target)
    idx1, len1 = reference_codes_2d(X[:, NAMES.index(pair[0])], pair[0], bins[pair[0]])
    idx2, len2 = reference_codes_2d(X[:, NAMES.index(pair[1])], pair[1], bins[pair[1]])
    assert len(records) == len1 * len2 == len(table)
    for val1 in range(len1):
        for val2 in range(len2):
            record = records[val1 * len2 + val2]
            rows = np.where(np.logical_and(idx1 == val1, idx2 == val2))[0]
            assert record["Sample_ID"].tolist() == rows.tolist()
            assert record["Size"] == rows.size
    assert list(records[0])[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]
    heat = next(series for series in options["series"] if series["type"] == "heatmap")
    assert len(heat["data"]) == sum(record["Size"] > 0 for record in records)  # empty cells draw nothing


def test_grid_segment_info_labels_counts_and_unlisted_values():
    X = np.zeros((4, 4), dtype=object)
    X[:, 0] = [0.5, 15.0, 15.0, 25.0]
    X[:, 1] = ["B", "C", "A", "C"]
    records, _, options = Slicer()._run(X=X, dataset="d", features=["cat", "num"],
                                        bins_dict={"cat": ["B", "A", "C"], "num": [0, 10, 20]}, metric="M",
                                        threshold=None, score_sign=1, score_func=lambda idx: float(idx.size))
    cell = records[2 * 2 + 1]  # third category, second bin
    # 25 lies beyond the last edge: the side shows open.
    assert cell["Segment1"] == "C" and cell["Segment2"] == "[10.00, inf)"
    assert cell["Sample_ID"].tolist() == [1, 3]
    assert cell["Segment_Info"] == {"cat": {"type": CATEGORICAL, "value": 2},
                                    "num": {"type": NUMERICAL, "lower": 10, "upper": 20}}
    counts_left, counts_below = options["series"][1], options["series"][2]
    assert [bar["value"][1] for bar in counts_below["data"]] == [1.0, 1.0, 2.0]
    assert [bar["value"][0] for bar in counts_left["data"]] == [1.0, 3.0]
    assert options["title"]["text"] == "Slicer with Metric M"



@pytest.mark.parametrize("categories", [["B", "A"], ["B", "A", np.nan]])
def test_grid_leaves_unlisted_and_missing_categories_out_of_every_cell(categories):
    # As in one-feature slicing: such a row belongs to no segment, on either axis.
    X = np.zeros((5, 4), dtype=object)
    X[:, 0] = [0.5, 15.0, 15.0, 25.0, 5.0]
    X[:, 1] = ["B", "C", "A", np.nan, "A"]
    records, _, options = Slicer()._run(X=X, dataset="d", features=["cat", "num"],
                                        bins_dict={"cat": categories, "num": [0, 10, 20]}, metric="M",
                                        threshold=None, score_sign=1, score_func=lambda idx: float(idx.size))
    assert len(records) == len(categories) * 2
    cells = {(record["Segment1"], record["Segment2"]): record["Sample_ID"].tolist() for record in records}
    assert cells[("B", "[0.00, 10.00)")] == [0] and cells[("A", "[10.00, inf)")] == [2]
    assert cells[("A", "[0.00, 10.00)")] == [4]
    assert sum(record["Size"] for record in records) == 3
    counts_left, counts_below = options["series"][1], options["series"][2]
    assert [bar["value"][1] for bar in counts_below["data"]][:2] == [1.0, 2.0]
    assert [bar["value"][0] for bar in counts_left["data"]] == [2.0, 3.0]


def last_segment_rows(X, feature, bins):
    """The rows of a feature's last segment, by hand: its last category, or the values present at
    or above the last bin's lower edge."""
    column = X[:, NAMES.index(feature)]
    if feature == "cat":
        return np.flatnonzero(column == bins[-1])
    values = pd.to_datetime(column) if feature == "day" else column.astype(float)
    return np.flatnonzero(np.asarray(pd.notna(values)) & np.asarray(values >= bins[-2]))


def has_value(X, feature):
    return np.asarray(pd.notna(pd.Series(X[:, NAMES.index(feature)])))


@pytest.mark.parametrize("method, bins", [
    ("uniform", 4),
    ("quantile", 4),
    ("auto-xgb1", 4),
    ("precompute", {"num": [-1.0, 0.0, 0.5, 1.0], "cat": ["a", "b", "c", "d"],
                    "day": np.array(["2021-02-01", "2021-06-01", "2021-09-01"], dtype="datetime64[ns]")}),
])
@pytest.mark.parametrize("features", [("num",), ("day",), ("num", "cat"), ("day", "num")])
def test_rows_missing_a_number_or_date_fall_in_no_segment(method, bins, features):
    X, target = make_rows()
    X[:60, 0], X[30:80, 2] = np.nan, pd.NaT  # enough missing values to fill a bin of their own
    edges, counts = get_slicing_bins(X=X, feature_names=NAMES, feature_types=TYPES, residuals=target, method=method,
                                     bins=bins, n_estimators=20)
    for feature in set(features) - {"cat"}:
        present = has_value(X, feature)
        assert counts[feature].sum() == present.sum() < len(X)
        if method != "precompute":  # cut from the values present, whose ends are the outer edges
            values = X[present, NAMES.index(feature)]
            assert edges[feature][0] == np.min(values) and edges[feature][-1] == np.max(values)
    records, _, options = Slicer()._run(X=X, dataset="d", features=list(features), bins_dict=edges, metric="M",
                                        threshold=None, score_sign=1, score_func=lambda idx: float(idx.size))
    sizes = [record["Size"] for record in records]
    if len(features) == 1:
        assert sizes == counts[features[0]].tolist()
        assert sum(sizes) == has_value(X, features[0]).sum()
        assert records[-1]["Sample_ID"].tolist() == last_segment_rows(X, features[0], edges[features[0]]).tolist()
    else:
        assert sum(sizes) == (has_value(X, features[0]) & has_value(X, features[1])).sum()
        top = np.intersect1d(*(last_segment_rows(X, feature, edges[feature]) for feature in features))
        assert records[-1]["Sample_ID"].tolist() == top.tolist()
        counts_left, counts_below = options["series"][1], options["series"][2]
        assert [bar["value"][1] for bar in counts_below["data"]] == counts[features[0]].tolist()
        assert [bar["value"][0] for bar in counts_left["data"]] == counts[features[1]].tolist()


@pytest.mark.parametrize("score_sign, threshold, expected", [
    (1, None, None),
    (1, 0.7, [0.4, 0.7]),
    (-1, 0.7, [0.7, 1.0]),
])
def test_grid_colour_range(score_sign, threshold, expected, monkeypatch):
    seen = {}
    monkeypatch.setattr(Slicer, "_visualize_2D", staticmethod(lambda **kwargs: seen.update(kwargs) or {}))
    X = np.zeros((4, 4), dtype=object)
    X[:, 0] = [0.0, 0.0, 5.0, 5.0]
    X[:, 1] = ["a", "b", "a", "b"]
    scores = iter([0.5, 0.6, 0.8, 0.9])
    Slicer()._run(X=X, dataset="d", features=["num", "cat"], bins_dict={"num": [0, 1, 10], "cat": ["a", "b"]},
                  metric="M", threshold=threshold, score_sign=score_sign, score_func=lambda idx: next(scores))
    assert seen["map_range"] == (None if expected is None else pytest.approx(expected))
    assert seen["scores"].tolist() == [[0.5, 0.6], [0.8, 0.9]]


# -- the run driver ---------------------------------------------------------------------------------


@pytest.mark.parametrize("features, evaluator", [
    (["cat"], "_eval_1D_categorical"),
    (["num"], "_eval_1D_numerical"),
    (["day"], "_eval_1D_numerical"),
    (["num", "num"], "_eval_1D_numerical"),
    (["day", "num"], "_eval_2D"),
    (["mix", "num"], "_eval_2D"),
])
def test_run_driver_cleans_the_request_and_picks_the_evaluator(features, evaluator, monkeypatch):
    calls = []

    def record(self, **kwargs):
        calls.append(kwargs)
        return [{"M": 1.0}], {"chart_id": "x"}

    for name in ("_eval_1D_categorical", "_eval_1D_numerical", "_eval_2D"):
        monkeypatch.setattr(Slicer, name, lambda self, _name=name, **kwargs: record(self, evaluator=_name, **kwargs))
    records, table, options = Slicer()._run(X="X", dataset="test", features=tuple(features), bins_dict={},
                                            metric="M", threshold=None, score_sign=-1, score_func="f", y=1,
                                            name="chart")
    call = calls[0]
    assert call["evaluator"] == evaluator
    assert call["features"] == list(dict.fromkeys(features))
    assert call["features_idx"] == [NAMES.index(feature) for feature in call["features"]]
    assert call["y"] == 1 and call["name"] == "chart"
    assert ("score_sign" in call) == (evaluator == "_eval_2D")
    assert records == [{"M": 1.0, "Weak": True}] and options == {"chart_id": "x"}


@pytest.mark.parametrize("features, error", [
    (["unknown"], ValueError),
    (["mix"], ValueError),
    (["num", "cat", "day"], ValueError),
    ([], ValueError),
])
def test_run_driver_refuses_what_it_cannot_slice(features, error):
    with pytest.raises(error):
        Slicer()._run(X=np.zeros((2, 4)), dataset="d", features=features, bins_dict={}, metric="M", threshold=None,
                      score_sign=1, score_func=lambda idx: 0.0)


def test_keywords_reach_the_score_function_and_name_only_the_charts():
    X, target = make_rows(30)
    seen = []

    def score(sample_idx, **kwargs):
        seen.append(sorted(kwargs))
        return 0.0

    _, _, options = Slicer()._run(X=X, dataset="d", features=["num"], bins_dict=BINS, metric="M", threshold=None,
                                  score_sign=1, score_func=score, target=target, name="Given")
    assert set(map(tuple, seen)) == {("target",)}
    assert options["title"]["text"] == "Given"
    _, _, options = Slicer()._run(X=X, dataset="d", features=["num"], bins_dict=BINS, metric="M", threshold=None,
                                  score_sign=1, score_func=score, target=target)
    assert options["title"]["text"] == "Slicer"


def test_segment_scorer_skips_empty_segments():
    calls = []
    assert SlicingTestBase._evaluate_segment(lambda idx, **kw: calls.append(kw) or 7.0,
                                             np.array([4, 7, 9]), y=1) == (3, 7.0)
    count, score = SlicingTestBase._evaluate_segment(lambda idx: calls.append("empty"), np.zeros(0, dtype=int))
    assert count == 0 and math.isnan(score) and calls == [{"y": 1}]


def test_segment_scorer_silences_undefined_metric_warnings_only():
    def score(sample_idx):
        warnings.warn("only one class", UndefinedMetricWarning)
        warnings.warn("something else", UserWarning)
        return 0.5

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert SlicingTestBase._evaluate_segment(score, np.arange(3)) == (3, 0.5)
        warnings.warn("outside a segment score", UndefinedMetricWarning)
    assert [(w.category, str(w.message)) for w in seen] == [
        (UserWarning, "something else"), (UndefinedMetricWarning, "outside a segment score")]


@pytest.mark.parametrize("call", [
    lambda: Slicer()._eval_1D_numerical(X=None, dataset="d", features=["num"], features_idx=[0], bins_dict={},
                                        metric="M", threshold=None, score_func=None, name=1),
    lambda: SlicingTestBase._visualize_1D_categorical([1.0], ["a"], [1], "f", "n", metric=np.str_("M")),
    lambda: SlicingTestBase._visualize_1D_numerical(np.array([1.0]), ["a"], [1], "f", "n", grid_size=10.0),
    lambda: SlicingTestBase._visualize_1D_numerical_multi({}, [], [], {}, "f", "n", grid_size=True),
    lambda: SlicingTestBase._visualize_2D(np.zeros((1, 1)), [["a"], ["b"]], [[1], [1]], ["f", "g"], "n", metric=3),
])
def test_typed_arguments_are_refused_before_any_work(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


# -- weak segments --------------------------------------------------------------------------------


@pytest.mark.parametrize("score_sign, threshold, scores, weak, order", [
    (1, None, [0.8, np.nan, 0.6], [True, True, True], [2, 0, 1]),
    (1, 0.7, [0.8, np.nan, 0.6], [False, False, True], [2, 0, 1]),
    (-1, 0.2, [0.1, 0.2, 0.3], [False, True, True], [2, 1, 0]),
    (1, np.nan, [0.1, 0.2], [False, False], [0, 1]),
    (0, 0.5, [0.1, np.nan, 0.9], [True, False, True], [2, 0, 1]),
])
def test_weak_flags_and_table_order(score_sign, threshold, scores, weak, order):
    records = [{"Feature": "f", "S": score, "Sample_ID": np.arange(2), "Sample_Dataset": "d",
                "Segment_Info": {}, "Weak": "old"} for score in scores]
    table = SlicingTestBase._identify_segment(records, score_sign, threshold, "S")
    assert [record["Weak"] for record in records] == weak
    assert all(type(record["Weak"]) is bool and "Sample_ID" in record for record in records)
    assert table.index.tolist() == order
    assert list(table.columns) == ["Feature", "S", "Weak"]


def test_records_without_row_keys_are_accepted():
    table = SlicingTestBase._identify_segment([{"S": 1.0}, {"S": 0.0}], 1, None, "S")
    assert table.to_dict("list") == {"S": [0.0, 1.0], "Weak": [True, True]}


# -- charts -----------------------------------------------------------------------------------------


def _threshold_lines(options):
    return [line["yAxis"] for series in options["series"] for line in series.get("markLine", {}).get("data", [])]


@pytest.mark.parametrize("threshold, lines", [(None, []), (0, [0]), (0.25, [0.25])])
def test_one_feature_charts_draw_scores_over_counts(threshold, lines):
    scores, ticks, counts = np.array([1.0, np.nan, 3.0, 4.0]), np.array(["a", "b", "c", "d"]), np.array([5, 0, 2, 1])
    bars = SlicingTestBase._visualize_1D_categorical(scores=scores, ticks=ticks, counts=counts, feature_name="f",
                                                     name="Title", threshold=threshold, metric="MSE")
    steps = SlicingTestBase._visualize_1D_numerical(scores=scores, ticks=ticks, counts=counts, feature_name="f",
                                                    name="Title", grid_size=5, threshold=threshold, metric=None)
    for options in (bars, steps):
        assert options["title"]["text"] == "Title" and _threshold_lines(options) == lines
        assert options["xAxis"][0]["show"] is False and options["yAxis"][1]["name"] == "Counts"
        assert [bar["value"][1] for bar in options["series"][1]["data"]] == [5, 0, 2, 1]
    assert steps["series"][0]["data"] == [[0.0, 1.0], [0.25, None], [0.5, 3.0], [0.75, 4.0], [1.0, 4.0]]
    assert len(SlicingTestBase._visualize_1D_numerical(scores, ticks, counts, "f", "n")["series"][0]["data"]) == 1000


def test_multi_model_charts_draw_one_series_per_model_in_order():
    ticks, counts = np.array(["a", "b"]), np.array([3, 4])
    scores = {"m2": np.array([0.2, 0.4]), "m1": np.array([0.9, np.nan])}
    labels = {"m1": np.array(["m1", "m1"]), "m2": np.array(["m2", "m2"])}
    bars = SlicingTestBase._visualize_1D_categorical_multi(scores=scores, ticks=ticks, counts=counts, labels=labels,
                                                           feature_name="f", name="n", threshold=0.5, metric="AUC")
    steps = SlicingTestBase._visualize_1D_numerical_multi(scores=scores, ticks=ticks, counts=counts, labels=labels,
                                                          feature_name="f", name="n", grid_size=3)
    assert bars["legend"]["data"] == ["m2", "m1"] == steps["legend"]["data"]
    assert _threshold_lines(bars) == [0.5] and _threshold_lines(steps) == []
    first = steps["series"][0]["data"]
    assert first == [[0.0, 0.2], [0.5, 0.4], [1.0, 0.4]]
    with pytest.raises(KeyError):
        SlicingTestBase._visualize_1D_categorical_multi({"x": [1.0]}, ["a"], [1], {}, "f", "n")


@pytest.mark.parametrize("multi", ["_visualize_1D_categorical_multi", "_visualize_1D_numerical_multi"])
def test_multi_model_charts_draw_their_y_axes_inside_the_picture(multi):
    import re

    from vizorane.render.export import render_svg

    ticks = np.array(["[%.2f, %.2f)" % (edge, edge + 0.4) for edge in np.arange(10) * 0.4])
    scores = {"m1": np.linspace(0.7, 0.9, 10), "m2": np.linspace(0.9, 0.7, 10)}
    labels = {name: np.array([name] * 10) for name in scores}
    option = getattr(SlicingTestBase, multi)(scores=scores, ticks=ticks, counts=np.arange(10.0) * 40,
                                             labels=labels, feature_name="f", name="n", threshold=0.8, metric="AUC")
    option["figsize"] = {"width": 712, "height": 428}
    # Each text as the export draws it: its anchor's x, and whether it ends there.
    drawn = [(text, float(x), "end" in anchor) for anchor, x, text in re.findall(
        r'<text [^>]*text-anchor="(\w+)"[^>]*(?:translate\(|matrix\([^,]*,[^,]*,[^,]*,[^,]*,)([-\d.]+)[^>]*>([^<]*)</text>',
        render_svg(option))]
    numbers = [(x, ends) for text, x, ends in drawn if re.fullmatch(r"[\d.]+", text)]
    names = [x for text, x, _ in drawn if text in ("AUC", "Counts")]
    # The scores' and the counts' axis: names and numbers, right of the picture's left edge.
    assert len(names) == 2 and min(names) > 0
    assert any(ends for _, ends in numbers) and min(x for x, ends in numbers if ends) > 20


def test_heat_map_composition():
    scores = np.array([[0.1, np.nan, 0.3]])
    options = SlicingTestBase._visualize_2D(scores=scores, ticks=[["r"], ["c1", "c2", "c3"]],
                                            counts=[np.array([9.0]), np.array([4.0, 0.0, 5.0])],
                                            feature_names=["f1", "f2", "ignored"], name=None, map_range=[0.5, 0.2])
    assert options["title"]["text"] == "None with Metric None"
    assert [series["type"] for series in options["series"]] == ["heatmap", "bar", "bar"]
    assert options["yAxis"][1]["name"] == "f2" and options["xAxis"][2]["name"] == "f1"
    assert options["xAxis"][0]["show"] is False and options["yAxis"][0]["show"] is False


def test_slicing_a_real_data_set_partition():
    from kavrin.data.dataset import LocalDataSet
    from kavrin.testsuite.utils.slicing_utils import get_slicing_bins

    X, target = make_rows(120)
    frame = pd.DataFrame({"num": X[:, 0].astype(float), "cat": X[:, 1], "day": pd.to_datetime(X[:, 2]),
                          "y": target})
    dataset = LocalDataSet()
    dataset.load_dataframe(frame)
    dataset.set_feature_type("num", NUMERICAL)
    data = dataset.get_data(dataset="main")
    bins, _ = get_slicing_bins(X=data, feature_names=dataset.all_feature_names,
                               feature_types=dataset.all_feature_types, method="quantile", bins=4)
    slicer = Slicer(dataset)
    # The rows that have the sliced values: every category is listed, a number or date may miss.
    has_num, has_day = frame["num"].notna().to_numpy(), frame["day"].notna().to_numpy()
    assert not (has_num.all() or has_day.all())
    for features, n_rows in ((["num"], has_num.sum()), (["cat"], 120), (["day"], has_day.sum()),
                             (["cat", "day"], has_day.sum()), (["num", "day"], (has_num & has_day).sum())):
        records, _, _ = slicer._run(X=data, dataset="main", features=features, bins_dict=bins, metric="Mean",
                                    threshold=None, score_sign=1, score_func=mean_of, target=target)
        assert sum(record["Size"] for record in records) == n_rows
