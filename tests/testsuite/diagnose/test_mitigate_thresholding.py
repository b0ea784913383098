import numpy as np
import pytest
from sklearn.metrics import accuracy_score, f1_score

from kavrin.testsuite.diagnose.mitigate_thresholding import MitigateUnFairThresholding
from kavrin.testsuite.utils.fairness import calculate_metric, parse_group_config
from tests.testsuite.diagnose.conftest import true_classification_model, true_regression_model
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config

GENDER = {"Gender": {"feature": "Gender", "protected": "F", "reference": "M"}}


@pytest.fixture(scope="module")
def setup():
    dataset, model = fairness_dataset("classification"), true_classification_model()
    config = group_config()
    return dataset, model, config, MitigateUnFairThresholding(dataset, model).run(group_config=config)


def test_default_cutoffs_tables_and_charts(setup):
    dataset, model, config, result = setup
    assert result.key == "diagnose_mitigate_unfair_thresholding"
    assert list(result.inputs) == ["dataset", "favorable_label", "group_config", "metric", "performance_metric",
                                   "proba_cutoff"]
    assert result.inputs["metric"] is None and result.inputs["proba_cutoff"] == 20
    expected_cutoffs = [k / 21 for k in range(1, 21)]
    fairness, performance = result.table["Fairness"], result.table["Performance"]
    assert fairness.index.name == performance.index.name == "Threshold"
    assert fairness.index.tolist() == pytest.approx(expected_cutoffs)
    assert fairness.columns.tolist() == ["Gender", "Age", "Weights"] and performance.columns.tolist() == ["ACC"]
    chart = result.options["Age"]
    assert list(result.options) == ["Gender", "Age", "Weights"]
    assert chart["legend"]["data"] == ["AIR", "ACC"] and chart["xAxis"][0]["name"] == "Cut-off Value"
    assert chart["title"]["text"] == "Age"


def test_scores_at_each_cutoff(setup):
    dataset, model, config, result = setup
    X, y, weights = dataset.get_X_y_data(dataset="test")
    groups = parse_group_config(data=dataset.get_protected_data(dataset="test"),
                                feature_names=dataset.protected_feature_names, group_config=config)
    probability = model.predict_proba(X)[:, 1]
    for cutoff, entry in result.value.items():
        labels = (probability > cutoff).astype(int)
        assert entry["Performance"]["ACC"] == pytest.approx(accuracy_score(y.ravel(), labels, sample_weight=weights))
        for name, group in groups.items():
            expected = calculate_metric(metric="AIR", y=y, prediction=labels, protected=group["protected"],
                                        reference=group["reference"])
            assert entry["Fairness"][name] == pytest.approx(expected, nan_ok=True)
            assert result.table["Fairness"].loc[cutoff, name] == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize("proba_cutoff, keys", [
    ((0.7, 0.3), [0.7, 0.3]),
    ([0.4, 0.4], [0.4]),
    (True, [0.5]),
    (np.array([0.2, 0.6]), [0.2, 0.6]),
])
def test_given_cutoffs_keep_their_order(proba_cutoff, keys):
    dataset, model = fairness_dataset(n_rows=60), true_classification_model()
    result = MitigateUnFairThresholding(dataset, model).run(group_config=GENDER, metric="RR",
                                                            performance_metric="AUC", proba_cutoff=proba_cutoff)
    assert list(result.value) == pytest.approx(keys)
    assert result.table["Performance"].columns.tolist() == ["AUC"]
    points = result.options["Gender"]["series"][0]["data"]
    assert len(points) == (len(proba_cutoff) if not isinstance(proba_cutoff, bool) else 1)


def test_a_probability_at_the_cutoff_is_label_zero():
    class Fixed:
        name = "fixed"

        def predict_proba(self, X):
            probability = np.where(np.arange(len(X)) % 2 == 0, 0.5, 0.9)
            return np.column_stack([1 - probability, probability])

        def predict(self, X):
            raise AssertionError("the cut-off labels are scored, not the model's")

    dataset = fairness_dataset(n_rows=40)
    result = MitigateUnFairThresholding(dataset, Fixed()).run(group_config={}, proba_cutoff=(0.5,),
                                                              performance_metric="F1")
    X, y, weights = dataset.get_X_y_data(dataset="test")
    labels = (np.arange(len(X)) % 2 == 1).astype(int)
    assert result.value[0.5]["Performance"]["F1"] == pytest.approx(f1_score(y.ravel(), labels))


@pytest.mark.parametrize("config, proba_cutoff, error, message", [
    (GENDER, 0, ValueError, "proba_cutoff gives no cut-off"),
    (GENDER, [], ValueError, "proba_cutoff gives no cut-off"),
    (GENDER, -1, ValueError, "proba_cutoff gives no cut-off"),
    (GENDER, -5, ValueError, "Number of samples"),
    (GENDER, 0.5, TypeError, "proba_cutoff"),
    (GENDER, np.int64(3), TypeError, "proba_cutoff"),
])
def test_unusable_cutoffs(config, proba_cutoff, error, message):
    dataset, model = fairness_dataset(n_rows=40), true_classification_model()
    with pytest.raises(error, match=message):
        MitigateUnFairThresholding(dataset, model).run(group_config=config, proba_cutoff=proba_cutoff)


def test_no_cutoffs_and_no_groups_give_empty_tables():
    dataset, model = fairness_dataset(n_rows=40), true_classification_model()
    result = MitigateUnFairThresholding(dataset, model).run(group_config={}, proba_cutoff=0)
    assert result.value == {} and result.options == {}
    assert result.table["Performance"].shape == (0, 1) and result.table["Fairness"].shape == (0, 0)


@pytest.mark.parametrize("dataset_kind, kwargs, error, message", [
    ("regression", {}, ValueError, "This test is only used for binary classification tasks."),
    ("regression", dict(performance_metric="R3"), ValueError, "Invalid metric name encountered."),
    ("classification", dict(metric="KS"), ValueError, "Unknown fairness metric 'KS'"),
    ("classification", dict(favorable_label=True), TypeError, "favorable_label"),
    ("classification", dict(dataset=None), TypeError, "dataset"),
])
def test_refusals(dataset_kind, kwargs, error, message):
    dataset = fairness_dataset(dataset_kind, n_rows=40)
    model = true_classification_model() if dataset_kind == "classification" else true_regression_model()
    with pytest.raises(error, match=message):
        MitigateUnFairThresholding(dataset, model).run(GENDER, **kwargs)
