"""Weakness slicing: every feature sliced by the suite's slicing test of the weakness, ranked worst first."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, Ridge
from tests.dashboard.dashboard_helpers import small_dataset

from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness


@pytest.fixture(scope="module")
def fitted():
    dataset = small_dataset("weak", rows=200)
    zoo = LocalModelZoo(dataset=dataset)
    for name, estimator in (("lr", LinearRegression()), ("ridge", Ridge(alpha=50))):
        zoo.add_model(KvSKLearnRegressor(estimator, name=name))
        zoo.train(name)
    return dataset, zoo.get_model("lr"), zoo.get_model("ridge")


# The weakness, the slicing test that measures it (with the arguments the analysis passes it),
# the score column and whether a higher score is better.
CASES = [
    ("performance", lambda d, m: SlicingAccuracy(d, m).run(dataset="test", metric="MAE", method="uniform", bins=4),
     "MAE", False),
    ("overfit", lambda d, m: SlicingOverfit(d, m).run(train_dataset="train", test_dataset="test", metric="MAE",
                                                      method="uniform", bins=4), "GAP", False),
    ("reliability", lambda d, m: SlicingReliability(d, m).run(train_dataset="test", test_dataset="test",
                                                              metric="width", method="uniform", bins=4),
     "Width", False),
    ("robustness", lambda d, m: SlicingRobustness(d, m).run(dataset="test", metric="MAE", method="uniform", bins=4),
     "MAE", False),
]


@pytest.mark.parametrize("weakness, direct, score, higher_is_better", CASES, ids=[case[0] for case in CASES])
def test_the_segments_are_the_slicing_test_own_ranked_worst_first(fitted, weakness, direct, score,
                                                                     higher_is_better):
    dataset, model, _ = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    analysis.slicing_diagnose(compared_models=[], dataset="test", method="uniform", features=None, bins=4,
                              metric=weakness, performance_metric="MAE")
    table = analysis.result.table
    expected = direct(dataset, model).value
    # Every segment of every model feature, each label naming its record.
    assert len(table) == len(expected) == 8
    for label, row in table.iterrows():
        assert (row["Feature"], row["Segment"]) == (expected[label]["Feature"], expected[label]["Segment"])
        assert row[score] == pytest.approx(expected[label][score], nan_ok=True)
    scores = table[score].dropna().to_numpy()
    assert list(scores) == sorted(scores, reverse=not higher_is_better)


def test_segments_without_a_score_come_last(fitted):
    dataset, model, _ = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    analysis.slicing_diagnose(dataset="test", bins=30, metric="performance", performance_metric="MSE")
    missing = analysis.result.table["MSE"].isna().to_numpy()
    assert missing.any() and not missing[:np.argmax(missing)].any() and missing[np.argmax(missing):].all()


@pytest.mark.parametrize("arguments, message", [
    ({"bins": 0}, "bins must be at least 1"),
    ({"metric": "speed"}, "Unknown weakness 'speed'"),
    ({"metric": "overfit", "dataset": "train"}, "partitions must differ"),
])
def test_runs_that_cannot_be_made_are_refused_clearly(fitted, arguments, message):
    dataset, model, _ = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    with pytest.raises(ValueError, match=message):
        analysis.slicing_diagnose(**arguments)
    assert analysis.result is None


def test_a_segment_chart_for_the_target_alone(fitted):
    dataset, model, _ = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    analysis.slicing_diagnose(dataset="test", bins=4)
    label = analysis.result.table.index[2]
    feature, segment = analysis.result.table.loc[label, ["Feature", "Segment"]]
    record = analysis.plot_marginal(feature=feature, segment_id=label, figsize=(416, 249))
    assert record.key == "diagnose_slicing_accuracy" and record.model == "lr"
    assert record.options["figsize"] == {"width": 416, "height": 249}
    assert record.options["title"]["text"].endswith(": %s %s" % (feature, segment))
    assert record.value["Segment"] == segment and "Sample_ID" not in record.value
    assert record.inputs["feature"] == feature and record.inputs["segment"] == segment
    assert set(record.table["Feature"]) == {feature}
    # The analysis's own chart stays as the test drew it; without a size the chart keeps it.
    assert analysis.result.options[feature]["figsize"] != record.options["figsize"]
    unsized = analysis.plot_marginal(feature=feature, segment_id=label)
    assert unsized.options["figsize"] == analysis.result.options[feature]["figsize"]


def test_a_segment_chart_beside_the_compared_models_runs_the_comparison_once_per_feature(fitted, monkeypatch):
    dataset, model, other = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    analysis.slicing_diagnose(compared_models=[other], dataset="test", bins=4, performance_metric="MAE")
    runs = []
    original = CompareSlicingAccuracy.run

    def counted(self, **kwargs):
        runs.append(kwargs)
        return original(self, **kwargs)

    monkeypatch.setattr(CompareSlicingAccuracy, "run", counted)
    table = analysis.result.table
    label = int(table.index[0])
    feature, segment = table.loc[label, ["Feature", "Segment"]]
    record = analysis.plot_compare_marginal(feature=feature, segment_id=label, figsize=(416, 249))
    analysis.plot_compare_marginal(feature=feature, segment_id=label, figsize=(416, 249))
    assert runs == [{"dataset": "test", "metric": "MAE", "features": feature, "method": "uniform", "bins": 4}]
    direct = original(CompareSlicingAccuracy(dataset, [model, other]), features=feature, dataset="test",
                      metric="MAE", bins=4)
    assert record.key == "compare_slicing_accuracy" and record.model == ["lr", "ridge"]
    for name in ("lr", "ridge"):
        expected = [row for row in direct.value[name] if row["Segment"] == segment][0]
        assert record.value[name]["MAE"] == expected["MAE"]
    assert record.value["lr"]["MAE"] == table.loc[label, "MAE"]


def test_segment_charts_need_a_run_and_a_segment_of_that_feature(fitted):
    dataset, model, _ = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    with pytest.raises(ValueError, match="no slicing result"):
        analysis.plot_marginal(feature="x1", segment_id=0)
    analysis.slicing_diagnose(dataset="test", bins=4)
    other = "x2" if analysis.result.value[0]["Feature"] == "x1" else "x1"
    with pytest.raises(ValueError, match="is not in the last slicing result"):
        analysis.plot_marginal(feature=other, segment_id=0)
    with pytest.raises(ValueError, match="no models to compare"):
        analysis.plot_compare_marginal(feature=analysis.result.value[0]["Feature"], segment_id=0)


def test_named_features_are_each_sliced_alone(fitted):
    dataset, model, _ = fitted
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    analysis.slicing_diagnose(dataset="test", features="x2", bins=3)
    assert isinstance(analysis.result.table, pd.DataFrame) and set(analysis.result.table["Feature"]) == {"x2"}


def _by_x1_and_x2(X):
    X = np.asarray(X, dtype=object)
    return 2.0 * X[:, 0].astype(float) - X[:, 1].astype(float)


# The last date of a date feature that no segment can be cut from, in each zone and resolution.
FAR_ENDS = {"naive at microseconds": ("9999-12-31", "us", None), "UTC at microseconds": ("9999-12-31", "us", "UTC"),
            "Berlin at seconds": ("12000-01-01", "s", "Europe/Berlin"),
            "Kolkata at milliseconds": ("12000-01-01", "ms", "Asia/Kolkata"),
            "Santiago at seconds": ("9999-12-31T23:59:59", "s", "America/Santiago")}


def far_dataset(form, far_rows):
    """The small data set with a date feature End among the model's features: days of 2015 to
    2023 with gaps, and the far end of ``form`` in the rows ``far_rows``."""
    dataset = small_dataset("far", rows=200)
    frame = dataset.raw_data
    last, unit, zone = FAR_ENDS[form]
    end = pd.Series((pd.Timestamp("2015-01-01") + pd.to_timedelta(np.arange(200) * 15, unit="D")).to_numpy()
                    .astype("datetime64[%s]" % unit))
    end[far_rows] = np.datetime64(last, unit)
    end[np.arange(200) % 11 == 4] = pd.NaT
    if zone is not None:
        end = end.dt.tz_localize("UTC").dt.tz_convert(zone)
    far = LocalDataSet(name="far")
    far.load_dataframe(frame.assign(End=end)[["x1", "x2", "End", "y"]])
    far.set_random_split(test_ratio=0.3, random_state=0)
    assert far.feature_names == ["x1", "x2", "End"] and far.feature_types[2] == "date"
    return far


# The reliability test fits its residual models on the model's features, which takes no date.
SLICED = {
    "performance": lambda d, m, f: SlicingAccuracy(d, m).run(dataset="test", metric="MAE", features=f, bins=4),
    "overfit": lambda d, m, f: SlicingOverfit(d, m).run(train_dataset="train", test_dataset="test", metric="MAE",
                                                        features=f, bins=4),
    "robustness": lambda d, m, f: SlicingRobustness(d, m).run(dataset="test", metric="MAE", features=f, bins=4),
}


@pytest.mark.parametrize("weakness", list(SLICED))
@pytest.mark.parametrize("form", list(FAR_ENDS))
def test_a_feature_of_far_dates_is_left_out_by_name_and_the_others_are_sliced(form, weakness):
    """A date beyond 2262 in one feature refused the whole run; each feature is sliced as it
    is when named alone: the others as the library slices them, that one refused by name."""
    dataset = far_dataset(form, far_rows=np.arange(200) % 7 == 3)
    model = KvRegressor(_by_x1_and_x2, name="by-hand")
    analysis = WeaknessSlicing(dataset=dataset, model=model)
    np.random.seed(0)
    analysis.slicing_diagnose(dataset="test", method="uniform", features=None, bins=4, metric=weakness,
                              performance_metric="MAE")
    with pytest.raises(ValueError) as refused:
        SLICED[weakness](dataset, model, "End")
    assert list(analysis.left_out) == ["End"] and analysis.left_out["End"] == str(refused.value)
    assert re.match(r"Feature 'End' holds \d+ date\(s\) outside 1677-09-21 to 2262-04-11", str(refused.value))
    np.random.seed(0)
    expected = SLICED[weakness](dataset, model, (("x1",), ("x2",))).value
    table = analysis.result.table
    assert set(table["Feature"]) == {"x1", "x2"} and len(table) == len(expected)
    score = [column for column in table.columns if column not in ("Feature", "Segment", "Size", "train-Size",
                                                                  "test-Size", "Threshold", "Weak")][-1]
    for label, row in table.iterrows():
        assert (row["Feature"], row["Segment"]) == (expected[label]["Feature"], expected[label]["Segment"])
        assert row[score] == pytest.approx(expected[label][score], nan_ok=True)


@pytest.mark.parametrize("weakness, left_out", [("performance", []), ("overfit", ["End"])])
def test_far_dates_the_partitions_sliced_do_not_hold_leave_the_feature_in(weakness, left_out):
    """Far dates in training rows alone: the test rows are cut as they are, while an overfit run
    cuts its segments from the training rows."""
    dataset = far_dataset("Berlin at seconds", far_rows=small_dataset("far", rows=200).meta_info.raw_train_idx[:5])
    analysis = WeaknessSlicing(dataset=dataset, model=KvRegressor(_by_x1_and_x2, name="by-hand"))
    analysis.slicing_diagnose(dataset="test", bins=4, metric=weakness, performance_metric="MAE")
    assert list(analysis.left_out) == left_out
    assert ("End" in set(analysis.result.table["Feature"])) == (not left_out)


def test_named_far_dates_are_refused_as_the_library_refuses_them():
    dataset = far_dataset("UTC at microseconds", far_rows=np.arange(200) % 7 == 3)
    analysis = WeaknessSlicing(dataset=dataset, model=KvRegressor(_by_x1_and_x2, name="by-hand"))
    with pytest.raises(ValueError, match=r"^Feature 'End' holds \d+ date\(s\) outside"):
        analysis.slicing_diagnose(dataset="test", features=("x1", "End"), bins=4)
    assert analysis.result is None and analysis.left_out == {}
