"""Comparisons that run one single-model test per model: accuracy table, reliability, resilience and
residual clusters."""

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.compare.accuracy_table import CompareAccuracyTable
from kavrin.testsuite.compare.reliability import CompareReliability
from kavrin.testsuite.compare.residual_cluster import CompareResidualCluster
from kavrin.testsuite.compare.resilience import CompareResilience
from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from tests.testsuite.diagnose.conftest import (
    LinearRegressorStandIn,
    LogisticClassifierStandIn,
    classification_frame,
    make_dataset,
    regression_frame,
)


@pytest.fixture(scope="module")
def classification():
    dataset = make_dataset(classification_frame(300))
    return dataset, [LogisticClassifierStandIn([2.0, -1.0, 0.0], name="good"),
                     LogisticClassifierStandIn([1.0, 0.0, 0.0], name="weak")]


@pytest.fixture(scope="module")
def regression():
    dataset = make_dataset(regression_frame(300))
    return dataset, [LinearRegressorStandIn([2.0, 0.0, 0.0], name="good"),
                     LinearRegressorStandIn([1.0, 0.5, 0.0], name="weak")]


def _names_every_model(chart, names):
    """The model axis of a chart is one of named items: every name drawn, in a window the page
    fits (and turns) to the width the chart is drawn at."""
    axis = chart["xAxis"][0]
    assert (axis["data"], axis["axisLabel"]["interval"]) == (names, 0)
    assert [zoom["xAxisIndex"] for zoom in chart["dataZoom"]] == [[0], [0]]


def test_accuracy_table_per_model(classification):
    dataset, models = classification
    result = CompareAccuracyTable(dataset, models).run(metric=("AUC", "ACC"))
    assert (result.key, result.model, result.data) == ("compare_accuracy_table", ["good", "weak"], dataset.name)
    for model in models:
        single = AccuracyTable(dataset, model).run(metric=("AUC", "ACC"))
        assert result.value[model.name] == single.value
        assert result.table.loc[model.name].equals(single.table)
    assert list(result.value) == ["good", "weak"] and list(result.value["good"]) == ["AUC", "ACC"]
    assert list(result.options) == ["AUC", "ACC"]
    chart = result.options["AUC"]
    assert chart["legend"]["data"] == ["train", "test"] and chart["yAxis"][0]["name"] == "AUC"
    _names_every_model(chart, ["good", "weak"])
    assert result.inputs == {"metric": ("AUC", "ACC"), "test_dataset": "test", "train_dataset": "train"}


def test_default_metrics_and_a_repeated_name(regression):
    dataset, models = regression
    twins = [models[0], LinearRegressorStandIn([0.0, 0.0, 0.0], name="good")]
    result = CompareAccuracyTable(dataset, twins).run()
    assert result.model == ["good", "good"] and list(result.value) == ["good"]
    assert list(result.options) == ["MSE", "MAE", "R2"]
    # The later model's scores are kept.
    assert result.value["good"] == AccuracyTable(dataset, twins[1]).run().value


@pytest.mark.parametrize("case", ["regression", "classification"])
def test_reliability_per_model_with_dashboard_chart_keys(request, case):
    dataset, models = request.getfixturevalue(case)
    result = CompareReliability(dataset, models).run(alpha=0.2, test_size=1 / 3)
    assert result.key == "compare_reliability" and list(result.table.index) == ["good", "weak"]
    for model in models:
        single = ReliabilityTest(dataset, model).run(alpha=0.2, test_size=1 / 3)
        assert result.table.loc[model.name].tolist() == single.table.iloc[0].tolist()
        assert result.value[model.name]["interval"]["Width"] == single.value["interval"]["Width"]
    for name in ("width", "coverage"):
        chart = result.options[name]
        assert isinstance(chart["xAxis"][0]["axisLabel"], dict) and isinstance(chart["legend"], dict)
        _names_every_model(chart, ["good", "weak"])
    assert result.options["coverage"]["series"][0]["markLine"]["data"][0]["yAxis"] == pytest.approx(0.8)
    assert result.inputs["test_size"] == pytest.approx(1 / 3)


def test_resilience_per_model(regression):
    dataset, models = regression
    result = CompareResilience(dataset, models).run(alphas=(0.2, 0.5, 1.0))
    assert result.key == "compare_resilience" and list(result.table.columns) == [("good", "MSE"), ("weak", "MSE")]
    for model in models:
        single = ResilienceTest(dataset, model).run(alphas=(0.2, 0.5, 1.0))
        assert result.table[(model.name, "MSE")].tolist() == single.table["MSE"].tolist()
        assert result.value[model.name][0.5]["data_info"] == single.value[0.5]["data_info"]
    assert result.options["legend"]["data"] == ["good", "weak"]
    assert (result.options["xAxis"][0]["name"], result.options["yAxis"][0]["name"]) == (
        "Fractions of Worst Samples", "MSE")


def test_residual_clusters_per_model(regression):
    dataset, models = regression
    settings = {"n_clusters": 3, "rf_n_estimators": 10}
    result = CompareResidualCluster(dataset, models).run(**settings)
    assert result.key == "compare_residual_cluster" and result.model == ["good", "weak"]
    for model in models:
        single = ResidualClusterTest(dataset, model).run(**settings)
        assert np.array_equal(result.value[model.name]["cluster_labels"], single.value["cluster_labels"])
        assert result.table[model.name].equals(single.table)
        assert list(result.options[model.name]) == list(single.options)
    assert len(result.inputs) == 14 and list(result.inputs) == sorted(result.inputs)
    assert result.get_figure_names()[0] == ("good", "cluster_residual")


@pytest.mark.parametrize("comparison, kwargs, error, message", [
    (CompareAccuracyTable, {"train_dataset": None}, TypeError, "Argument 'train_dataset' has incorrect type"),
    (CompareReliability, {"alpha": None}, TypeError, "Argument 'alpha' has incorrect type"),
    (CompareResilience, {"alphas": [0.1]}, TypeError, "Argument 'alphas' has incorrect type"),
    (CompareResidualCluster, {"n_clusters": True}, TypeError, "Argument 'n_clusters' has incorrect type"),
])
def test_argument_types(regression, comparison, kwargs, error, message):
    with pytest.raises(error, match=message):
        comparison(regression[0], regression[1]).run(**kwargs)


@pytest.mark.parametrize("comparison", [CompareAccuracyTable, CompareReliability, CompareResilience,
                                        CompareResidualCluster])
@pytest.mark.parametrize("models", [[], None])
def test_no_models_is_a_clear_error(regression, comparison, models):
    with pytest.raises(ValueError, match="no models to compare"):
        comparison(regression[0], models).run()
