"""The slicing comparisons and the robustness comparison: shared bins, aligned segments, result layout."""

import numpy as np
import pytest

from kavrin.testsuite.compare.robustness import CompareRobustness
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from kavrin.testsuite.compare.slicing_fairness import CompareSlicingFairness
from kavrin.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from kavrin.testsuite.compare.slicing_reliability import CompareSlicingReliability
from kavrin.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from tests.testsuite.diagnose.conftest import LinearRegressorStandIn, LogisticClassifierStandIn
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config
from tests.testsuite.diagnose.slicing_data import slicing_dataset

# comparison, single-model test, arguments besides the feature, partition of the bins, score key
COMPARISONS = {
    "accuracy": (CompareSlicingAccuracy, SlicingAccuracy, {}, "test", "MSE"),
    "overfit": (CompareSlicingOverfit, SlicingOverfit, {}, "train", "GAP"),
    "reliability": (CompareSlicingReliability, SlicingReliability, {"train_dataset": "train"}, "train", "Width"),
    "robustness": (CompareSlicingRobustness, SlicingRobustness, {"n_repeats": 2}, "test", "MSE"),
    "fairness": (CompareSlicingFairness, SlicingFairness, {}, "test", "SMD"),
}


@pytest.fixture(scope="module")
def regression():
    dataset = fairness_dataset("regression", n_rows=400)
    return dataset, [LinearRegressorStandIn([2.0, 0.0, 0.0], name="good"),
                     LinearRegressorStandIn([1.0, 0.5, 0.0], name="weak")]


def run(kind, dataset, models, feature, **extra):
    comparison = COMPARISONS[kind][0](dataset, models)
    arguments = dict(COMPARISONS[kind][2], **extra)
    if kind == "fairness":
        return comparison.run(group_config(), feature, **arguments)
    return comparison.run(feature, **arguments)


def records_of(kind, result, name):
    return result.value[name]["Gender"] if kind == "fairness" else result.value[name]


@pytest.mark.parametrize("kind", list(COMPARISONS))
def test_every_model_gets_its_single_test_at_the_first_models_bins(kind, regression):
    dataset, models = regression
    comparison, single, arguments, partition, score_key = COMPARISONS[kind]
    result = run(kind, dataset, models, "x1", method="quantile", bins=5)
    # The bins of the first model's residuals on the partition the comparison bins.
    X, y, w = dataset.get_X_y_data(dataset=partition)
    bins = get_slicing_bins(X=dataset.get_data(dataset=partition), residuals=np.ravel(y) - models[0].predict(X),
                            sample_weight=w, feature_names=dataset.all_feature_names,
                            feature_types=dataset.all_feature_types, method="quantile", bins=5)[0]
    assert result.model == ["good", "weak"] and list(result.value) == ["good", "weak"]
    for model in models:
        config = (group_config(),) if kind == "fairness" else ()
        alone = single(dataset, model).run(*config, features=("x1",), method="precompute", bins=bins, **arguments)
        expected = alone.value["Gender"] if kind == "fairness" else alone.value
        records = records_of(kind, result, model.name)
        assert [record["Segment"] for record in records] == [record["Segment"] for record in expected]
        np.testing.assert_allclose([record[score_key] for record in records],
                                   [record[score_key] for record in expected])
        assert len(records) == len(bins["x1"]) - 1


@pytest.mark.parametrize("kind", list(COMPARISONS))
def test_tables_and_chart_line_the_models_up_by_segment(kind, regression):
    dataset, models = regression
    score_key = COMPARISONS[kind][4]
    result = run(kind, dataset, models, "x1", threshold=0.5)
    table = result.table["Gender"] if kind == "fairness" else result.table
    options = result.options["Gender"] if kind == "fairness" else result.options
    assert list(dict.fromkeys(table.columns.get_level_values(0))) == ["good", "weak"]
    segments = [record["Segment"] for record in records_of(kind, result, "good")]
    for name in ("good", "weak"):
        records = records_of(kind, result, name)
        assert [record["Segment"] for record in records] == segments
        assert table[name]["Segment"].tolist() == segments
        np.testing.assert_allclose(table[name][score_key].to_numpy(dtype=float),
                                   [record[score_key] for record in records])
        assert "Weak" not in table[name] and "Threshold" not in table[name]
    assert options["xAxis"][-1]["data"] == segments
    assert len([series for series in options["series"] if series.get("type") == "line"]) >= 2
    assert 0.5 in [line.get("yAxis") for series in options["series"]
                   for line in (series.get("markLine") or {}).get("data", [])]


def test_a_repeated_name_keeps_the_later_model_in_the_first_place(regression):
    dataset, (good, weak) = regression
    twin = LinearRegressorStandIn([0.0, 0.0, 0.0], name="good")
    result = CompareSlicingAccuracy(dataset, [good, weak, twin]).run("x0")
    assert result.model == ["good", "weak", "good"] and list(result.value) == ["good", "weak"]
    expected = SlicingAccuracy(dataset, twin).run(features="x0", method="precompute",
                                                  bins={"x0": _edges(result.value["good"])})
    assert [r["MSE"] for r in result.value["good"]] == pytest.approx([r["MSE"] for r in expected.value],
                                                                     nan_ok=True)


def _edges(records):
    infos = [record["Segment_Info"]["x0"] for record in records]
    return [info["lower"] for info in infos] + [infos[-1]["upper"]]


def test_categorical_feature_and_classification():
    dataset = slicing_dataset("classification", n_rows=300)
    models = [LogisticClassifierStandIn([2.0, -1.0, 0.0], name="good"),
              LogisticClassifierStandIn([1.0, 0.0, 0.0], name="weak")]
    result = CompareSlicingAccuracy(dataset, models).run("grade", metric="ACC")
    assert result.inputs == {"bins": 10, "dataset": "test", "features": "grade", "method": "uniform",
                             "metric": "ACC", "n_estimators": 1000, "threshold": None}
    bars = [series for series in result.options["series"] if series["type"] == "bar"]
    assert [series["name"] for series in bars[:2]] == ["good", "weak"]
    assert result.options["xAxis"][-1]["data"] == ["g1", "g2", "g3"]
    coverage = CompareSlicingReliability(dataset, models).run("x0", metric="coverage", bins=3)
    assert coverage.options["yAxis"][0]["name"] == "Coverage" and "Coverage" in coverage.table["good"]


@pytest.mark.parametrize("kind, kwargs, error", [
    ("accuracy", {"metric": "mse"}, ValueError),
    ("reliability", {"metric": "Width"}, ValueError),
    ("reliability", {"metric": None}, TypeError),
    ("overfit", {"n_estimators": 10.0}, TypeError),
    ("robustness", {"method": "kmeans"}, ValueError),
    ("fairness", {"metric": "ACC"}, ValueError),
])
def test_refusals_come_before_any_model_is_scored(kind, kwargs, error, regression, monkeypatch):
    dataset, models = regression
    for model in models:
        monkeypatch.setattr(model, "predict", lambda X: pytest.fail("predicted despite a bad argument"))
    if kind == "robustness":
        # The bins are cut from a prediction; the bad method is refused by the binning.
        monkeypatch.undo()
        monkeypatch.setattr(SlicingRobustness, "run", lambda *a, **k: pytest.fail("scored despite a bad method"))
    with pytest.raises(error):
        run(kind, dataset, models, "x0", **kwargs)
    with pytest.raises(TypeError, match="features"):
        COMPARISONS[kind][0](dataset, models).run(*([group_config()] if kind == "fairness" else []),
                                                  ("x0", "x1"))
    with pytest.raises(ValueError, match="no models"):
        run(kind, dataset, [], "x0")
    with pytest.raises(ValueError, match="^Feature .x9. is not in the provided feature_names list"):
        run(kind, dataset, models, "x9")


def test_robustness_comparison(regression, monkeypatch):
    dataset, models = regression
    received = []
    original = RobustnessTest.run

    def spy(self, **kwargs):
        received.append(kwargs["noise_levels"])
        return original(self, **kwargs)

    monkeypatch.setattr(RobustnessTest, "run", spy)
    result = CompareRobustness(dataset, models).run(n_repeats=4)
    assert received == [[0.1], [0.1]] and result.inputs["noise_levels"] == 0.1
    assert result.model == ["good", "weak"] and list(result.value) == ["good", "weak"]
    assert list(dict.fromkeys(result.table.columns.get_level_values(0))) == ["good", "weak"]
    boxes = [series for series in result.options["series"] if series["type"] == "boxplot"]
    assert [series["name"] for series in boxes] == ["good", "weak"]
    assert result.options["xAxis"][0]["data"] == ["0.0", "0.1"]
    low = min(series["y_lim"][0] for series in result.options["series"])
    assert result.options["yAxis"][0]["min"] == pytest.approx(low)
    several = CompareRobustness(dataset, models[:1]).run(metric="MAE", n_repeats=2, noise_levels=(0.1, 0.2, 0.3))
    assert several.table["good"].shape == (2, 4) and several.options["yAxis"][0]["name"] == "MAE"
    assert several.options["xAxis"][0]["data"] == ["0.0", "0.1", "0.2", "0.3"]
    with pytest.raises(TypeError, match="n_repeats"):
        CompareRobustness(dataset, models).run(n_repeats=2.0)
