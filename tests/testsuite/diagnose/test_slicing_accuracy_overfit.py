"""The slicing accuracy and slicing overfit tests, checked against pandas groupby over the same bins."""

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.metrics import mean_absolute_error, roc_auc_score

from kavrin.exceptions import InvalidArgument
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit, merge_sides
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from tests.testsuite.diagnose.slicing_data import slicing_case

CASES = {
    "regression": ("MAE", lambda y, p, w: mean_absolute_error(y, p, sample_weight=w)),
    "classification": ("AUC", lambda y, p, w: roc_auc_score(y, p, sample_weight=w)),
}
# Inner edges only matter: the outer bins take every value beyond the outer edges.
EDGES = {"x1": [-1.5, -0.5, 0.0, 0.5, 1.5]}


def groupby_reference(dataset, model, partition, feature, scorer):
    """Sizes and metric of every segment of ``feature``, by a pandas groupby over the same bins."""
    data = pd.DataFrame(dataset.get_data(dataset=partition), columns=dataset.all_feature_names)
    X, y, w = dataset.get_X_y_data(dataset=partition)
    data["target"], data["weight"] = np.ravel(y), w
    data["output"] = (model.predict(X) if dataset.task_type == "Regression" else model.predict_proba(X)[:, 1])
    if feature in EDGES:
        key = pd.cut(data[feature].astype(float), [-np.inf] + EDGES[feature][1:-1] + [np.inf], right=False)
    else:
        key = pd.Categorical(data[feature], categories=sorted(data[feature].unique()))
    grouped = data.groupby(key, observed=False)
    scores = [scorer(part["target"], part["output"], part["weight"]) for _, part in grouped]
    return grouped.size().to_numpy(), np.array(scores, dtype=float)


@pytest.mark.parametrize("test, metric", [(SlicingAccuracy, "AUC"), (SlicingAccuracy, "F1"), (SlicingOverfit, "AUC")])
def test_small_segments_score_without_a_warning_each(test, metric, recwarn):
    # Many small cells hold one class only (AUC undefined) or no predicted positive (F1
    # ill-defined); their scores fall back quietly instead of warning once per cell.
    dataset, model = slicing_case("classification", n_rows=300)
    result = test(dataset, model).run(features=("x0", "x1"), metric=metric, bins=10)
    assert not [w for w in recwarn if issubclass(w.category, UndefinedMetricWarning)]
    if metric == "AUC" and test is SlicingAccuracy:
        assert any(np.isnan(record["AUC"]) for record in result.value if record["Size"] > 0)


@pytest.mark.parametrize("task", ["regression", "classification"])
@pytest.mark.parametrize("feature", ["x1", "grade"])
def test_segments_and_gaps_match_a_pandas_groupby(task, feature):
    dataset, model = slicing_case(task, n_rows=800)
    metric, scorer = CASES[task]
    reference = {}
    for partition in ("train", "test"):
        result = SlicingAccuracy(dataset, model).run(features=feature, dataset=partition, metric=metric,
                                                     method="precompute", bins=EDGES)
        sizes, scores = groupby_reference(dataset, model, partition, feature, scorer)
        reference[partition] = sizes, scores
        np.testing.assert_array_equal([record["Size"] for record in result.value], sizes)
        np.testing.assert_allclose([record[metric] for record in result.value], scores, rtol=1e-10)
        # The table keeps record order, so that models and partitions line up row by row.
        np.testing.assert_allclose(result.table[metric].to_numpy(), scores, rtol=1e-10)
    overfit = SlicingOverfit(dataset, model).run(features=feature, metric=metric, method="precompute", bins=EDGES)
    np.testing.assert_array_equal([record["train-Size"] for record in overfit.value], reference["train"][0])
    np.testing.assert_array_equal([record["test-Size"] for record in overfit.value], reference["test"][0])
    np.testing.assert_allclose([record["GAP"] for record in overfit.value],
                               reference["test"][1] - reference["train"][1], rtol=1e-10)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_default_thresholds_are_the_whole_partition(task):
    dataset, model = slicing_case(task)
    metric, scorer = CASES[task]
    whole = {}
    for partition in ("train", "test"):
        X, y, w = dataset.get_X_y_data(dataset=partition)
        output = model.predict(X) if task == "regression" else model.predict_proba(X)[:, 1]
        whole[partition] = scorer(np.ravel(y), output, w)
        result = SlicingAccuracy(dataset, model).run(features="x0", dataset=partition, metric=metric)
        assert [record["Threshold"] for record in result.value] == [pytest.approx(whole[partition])] * 10
    overfit = SlicingOverfit(dataset, model).run(features="x0", metric=metric)
    assert overfit.value[0]["Threshold"] == pytest.approx(whole["test"] - whole["train"])
    sign = 1 if metric == "AUC" else -1
    for record in overfit.value:
        assert record["Weak"] == (record["GAP"] * sign <= record["Threshold"] * sign)


def overfit_on(feature_type, train_records, test_records, threshold, metric="ACC", sign=1, features=("X1",)):
    class Schema:
        all_feature_names = ["X1", "X2"]
        all_feature_types = [feature_type, feature_type]

    class Side:
        def __init__(self, records):
            self.value = records

    test = SlicingOverfit(Schema(), model=None)
    return test._process_results(features=features, is_batch=False, train_dataset="train", test_dataset="test",
                                 train_res=Side(train_records), test_res=Side(test_records),
                                 counts_dict={"X1": [5, 6], "X2": [7, 8]}, metric=metric, threshold=threshold,
                                 score_sign=sign)


def side(segments, sizes, scores, metric="ACC", dataset="test"):
    return [{"Feature": "X1", "Segment": segment, "Size": size, metric: score, "Sample_ID": np.arange(size),
             "Sample_Dataset": dataset, "Segment_Info": {}, "Threshold": 0.5, "Weak": False}
            for segment, size, score in zip(segments, sizes, scores)]


def test_gap_records_table_and_weak_flags():
    value, table, options = overfit_on(CATEGORICAL, side("AB", [40, 60], [0.875, 0.75], dataset="train"),
                                       side("AB", [10, 15], [0.625, 0.75]), threshold=-0.125)
    assert [record["GAP"] for record in value] == [-0.25, 0.0]
    assert [record["Weak"] for record in value] == [True, False]
    assert list(value[0]) == ["Feature", "Segment", "train-Size", "train-ACC", "test-Size", "test-ACC", "Sample_ID",
                              "Sample_Dataset", "GAP", "Threshold", "Weak"]
    assert table.index.tolist() == [0, 1]
    assert table.columns.tolist() == ["Feature", "Segment", "train-Size", "train-ACC", "test-Size", "test-ACC",
                                      "GAP", "Threshold", "Weak"]
    assert "chart_id" in options


@pytest.mark.parametrize("sign, threshold, weak", [(1, 0.25, [True, True, False]), (-1, 0.25, [False, True, True]),
                                                   (1, None, [True, True, True])])
def test_gap_equal_to_the_threshold_is_weak_for_either_sign(sign, threshold, weak):
    value, table, _ = overfit_on(NUMERICAL, side(["a", "b", "c"], [5, 5, 5], [1.0, 1.0, 1.0], dataset="train"),
                                 side(["a", "b", "c"], [5, 5, 5], [0.75, 1.25, 1.5]), threshold=threshold, sign=sign)
    assert [record["Weak"] for record in value] == weak
    assert table.index.tolist() == ([0, 1, 2] if sign > 0 else [2, 1, 0])


def test_sides_pair_by_the_place_of_their_segments_not_their_labels():
    # Both sides are cut at the same bins; labels print the rows each side holds, so they may
    # differ ("inf)" where the testing side holds rows beyond the last edge) or repeat.
    train = side(["[2.00, 5.00)", "[5.00, 5.00)", "[5.00, 20.00]"], [3, 4, 5], [0.7, 0.8, 0.9], dataset="train")
    test = side(["[2.00, 5.00)", "[5.00, 5.00)", "[5.00, inf)"], [6, 7, 8], [0.5, 0.6, 0.2])
    value, table, options = overfit_on(NUMERICAL, train, test, threshold=0.0)
    assert [record["Segment"] for record in value] == ["[2.00, 5.00)", "[5.00, 5.00)", "[5.00, 20.00]"]
    assert [(record["train-Size"], record["test-Size"]) for record in value] == [(3, 6), (4, 7), (5, 8)]
    assert [record["GAP"] for record in value] == pytest.approx([-0.2, -0.2, -0.7])
    # The chart pairs each gap and training size with its own segment.
    assert options["xAxis"][-1]["data"] == [record["Segment"] for record in value]
    with pytest.raises(ValueError, match="not cut at the same segments: 3 and 2"):
        overfit_on(NUMERICAL, train, test[:2], threshold=0.0)


def test_two_feature_chart_keeps_the_bin_order_of_the_counts():
    segments1 = ["[2.00, 5.00)", "[10.00, 20.00]"]
    segments2 = ["[0.00, 3.00)", "[3.00, 30.00]"]
    records = []
    for size, (first, second) in enumerate([(a, b) for a in segments1 for b in segments2], start=1):
        records.append({"Feature1": "X1", "Segment1": first, "Feature2": "X2", "Segment2": second, "Size": size,
                        "ACC": size / 10.0, "Sample_ID": np.arange(size), "Sample_Dataset": "test"})
    train = [dict(record, ACC=0.0) for record in records]
    value, _, options = overfit_on(NUMERICAL, train, records, threshold=0.15, features=("X1", "X2"))
    assert list(value[0])[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]
    heat = next(series for series in options["series"] if series["type"] == "heatmap")
    # Cell (i, j): the i-th segment of the first feature with the j-th of the second, in bin order.
    assert {(int(i), int(j)): gap for i, j, gap in heat["data"]} == {(0, 0): 0.1, (0, 1): 0.2, (1, 0): 0.3,
                                                                     (1, 1): 0.4}
    axes = {axis.get("name"): axis["data"] for axis in options["xAxis"] + options["yAxis"] if axis.get("name")}
    assert axes == {"X1": segments1, "X2": segments2}
    assert [options["visualMap"]["min"], options["visualMap"]["max"]] == pytest.approx([0.0, 0.15])


@pytest.mark.parametrize("test, categories, n_cells", [
    (SlicingAccuracy, {"g1", "g2", "g3", "g9"}, 40 - 3),  # binned on the partition itself
    (SlicingOverfit, {"g1", "g2", "g3"}, 40 - 8),  # binned on the training partition
])
def test_pairs_with_a_missing_or_unseen_category_leave_those_rows_out(test, categories, n_cells):
    # The partition (an extra data set) holds a category the training bins never saw, and a
    # missing one: rows whose category is not binned fall in no cell, as in one-feature slicing.
    dataset, model = slicing_case("regression", n_rows=300)
    extra = dataset.to_df().iloc[:40].copy()
    extra.loc[extra.index[:5], "grade"] = "g9"
    extra.loc[extra.index[5:8], "grade"] = np.nan
    dataset.set_raw_extra_data("later", extra)
    sides = {"dataset": "later"} if test is SlicingAccuracy else {"test_dataset": "later"}
    result = test(dataset, model).run(features=("grade", "x1"), metric="MAE", bins=3, **sides)
    sizes = [record["Size" if test is SlicingAccuracy else "later-Size"] for record in result.value]
    assert len(sizes) == len(categories) * 3 and np.nansum(sizes) == n_cells
    assert {record["Segment1"] for record in result.value} == categories


def test_merge_pairs_repeated_labels_in_order():
    train = side("AA", [1, 2], [0.5, 0.6], dataset="train")
    merged = merge_sides(train, side("AA", [3, 4], [0.7, 0.9]), "train", "test", "ACC", None)
    assert [(record["train-Size"], record["test-Size"]) for record in merged] == [(1, 3), (2, 4)]
    with pytest.raises(ValueError, match="must differ"):
        merge_sides(train, train, "train", "train", "ACC", None)


def test_feature_arguments_and_result_layout():
    dataset, model = slicing_case("regression")
    test = SlicingOverfit(dataset, model)
    result = test.run(features=(("x0",), ("grade",), ("x0",)), metric="MAE", bins=4)
    assert result.key == "diagnose_slicing_overfit" and result.data == dataset.name and result.model == model.name
    assert list(result.options) == ["x0", "grade"]
    assert [record["Feature"] for record in result.value] == ["x0"] * 4 + ["grade"] * 3
    assert result.inputs == {"bins": 4, "features": (("x0",), ("grade",), ("x0",)), "method": "uniform",
                             "metric": "MAE", "n_estimators": 1000, "test_dataset": "test", "threshold": None,
                             "train_dataset": "train"}
    default = test.run()
    assert default.inputs["metric"] is None and "test-MSE" in default.table
    assert list(default.options) == ["x0", "x1", "x2"]
    single = SlicingAccuracy(dataset, model).run(features=("x2", "x2"))
    assert "chart_id" in single.options and {record["Feature"] for record in single.value} == {"x2"}


@pytest.mark.parametrize("kwargs, error", [
    ({"features": ("x0", ("x1",))}, ValueError),
    ({"features": ("x0", "x1", "x2")}, InvalidArgument),
    ({"features": "grade", "method": "auto-xgb1"}, InvalidArgument),
    ({"method": "kmeans"}, ValueError),
    ({"train_dataset": "test"}, ValueError),
    ({"metric": "mse"}, ValueError),
    ({"features": "x1", "method": "precompute", "bins": {"x0": [0.0, 1.0]}}, ValueError),
    ({"train_dataset": None}, TypeError),
    ({"n_estimators": True}, TypeError),
])
def test_overfit_refuses_bad_arguments_before_any_slicing(kwargs, error, monkeypatch):
    dataset, model = slicing_case("regression", n_rows=100)
    monkeypatch.setattr(SlicingAccuracy, "run", lambda *args, **kw: pytest.fail("sliced despite a bad argument"))
    with pytest.raises(error):
        SlicingOverfit(dataset, model).run(**kwargs)
