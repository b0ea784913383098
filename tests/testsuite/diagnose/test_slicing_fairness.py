"""The slicing fairness test: segment scores, group thresholds, the favourable label and result layout."""

import copy

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.utils.fairness import calculate_metric
from tests.testsuite.diagnose.conftest import LinearRegressorStandIn, make_dataset, true_classification_model
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config

PREDICTION = np.array([0.9, 0.2, 0.6, 0.4, 0.8])
PROTECTED = np.array([1.0, 1, 0, 0, 0])
REFERENCE = 1.0 - PROTECTED


@pytest.mark.parametrize("metric, favorable_label, sample_idx, expected", [
    ("AIR", 1, [0, 2, 3], 1.8),
    ("AIR", 0, [0, 2, 3], 0.2),
    ("SMD", 1, [0, 2, 3], 158.94),
    ("SMD", 0, [0, 2, 3], -158.94),
    ("AIR", 1, [0, 1, 2, 3, 4], 0.91667),
    ("SMD", 1, [0], np.nan),
])
def test_segment_score_is_the_metric_on_the_segment_rows(metric, favorable_label, sample_idx, expected):
    score = SlicingFairness._get_score_func(calculate_metric, metric)
    value = score(np.array(sample_idx), y=np.zeros(5), prediction=PREDICTION, protected=PROTECTED,
                  reference=REFERENCE, favorable_label=favorable_label)
    np.testing.assert_allclose(value, expected, rtol=1e-4)


@pytest.mark.parametrize("label", [True, np.int64(1), None, 1.0])
def test_segment_score_takes_an_integer_favourable_label_only(label):
    score = SlicingFairness._get_score_func(calculate_metric, "AIR")
    with pytest.raises(TypeError, match="favorable_label"):
        score(np.arange(5), np.zeros(5), PREDICTION, PROTECTED, REFERENCE, label)


@pytest.fixture(scope="module")
def classification():
    return fairness_dataset("classification", n_rows=400), true_classification_model()


def test_group_thresholds_are_written_into_the_configuration(classification):
    dataset, model = classification
    config = group_config()
    result = SlicingFairness(dataset, model).run(config, features="x0")
    X, y, _ = dataset.get_X_y_data(dataset="test")
    protected = pd.DataFrame(dataset.get_protected_data(dataset="test"), columns=dataset.protected_feature_names)
    gender = (protected["Gender"] == "F").to_numpy(float), (protected["Gender"] == "M").to_numpy(float)
    expected = calculate_metric("AIR", np.ravel(y), model.predict(X), *gender)
    assert config["Gender"]["Threshold"] == pytest.approx(expected)
    # The missing bounds of the age groups are filled in, as the thresholds are.
    assert config["Age"]["reference"]["lower"] == pytest.approx(protected["Age"].min() - 1e-7)
    assert set(config) == set(result.value) and all("Threshold" in entry for entry in config.values())
    assert result.inputs["group_config"] is config and result.inputs["metric"] is None
    for name, records in result.value.items():
        assert {record["Threshold"] for record in records} == {config[name]["Threshold"]}
    fixed = SlicingFairness(dataset, model).run(config, features="x0", threshold=0)
    assert [entry["Threshold"] for entry in config.values()] == [0, 0, 0]
    assert all(not record["Weak"] or record["AIR"] <= 0 for records in fixed.value.values() for record in records)


def test_smd_with_favourable_label_zero_flags_the_segments_worst_for_the_protected_group():
    # Smaller predictions are favourable; in the segment x0 >= 0 the protected rows get larger ones.
    rng = np.random.default_rng(0)
    n_rows = 600
    x0 = rng.uniform(-1, 1, n_rows)
    group = rng.choice(["P", "R"], n_rows)
    x1 = np.where((x0 >= 0) & (group == "P"), 2.0, 0.0) + rng.normal(scale=0.3, size=n_rows)
    frame = pd.DataFrame({"x0": x0, "x1": x1, "group": group, "y": x1})
    dataset = make_dataset(frame)
    dataset.set_protected_features(["group"])
    model = LinearRegressorStandIn([0.0, 1.0])
    config = {"G": {"feature": "group", "protected": "P", "reference": "R"}}
    bins = {"x0": [-1.0, 0.0, 1.0]}
    results = {label: SlicingFairness(dataset, model).run(copy.deepcopy(config), features="x0", favorable_label=label,
                                                          metric="SMD", method="precompute", bins=bins)
               for label in (0, 1)}
    favourable, unfavourable = ([record["SMD"] for record in results[label].value["G"]] for label in (1, 0))
    np.testing.assert_allclose(unfavourable, -np.array(favourable))
    assert favourable[1] > 100 > abs(favourable[0])
    # Under either label the flagged segment and the table's first row are the protected group's worst.
    assert [record["Weak"] for record in results[0].value["G"]] == [False, True]
    assert [record["Weak"] for record in results[1].value["G"]] == [True, False]
    assert results[0].table["G"].index[0] == 1 and results[1].table["G"].index[0] == 0


def test_feature_set_and_batch_layouts(classification):
    dataset, model = classification
    test = SlicingFairness(dataset, model)
    single = test.run(group_config(), features=("x0", "x1"), metric="PR")
    assert list(single.value) == list(single.table) == list(single.options) == ["Gender", "Age", "Weights"]
    assert "Feature1" in single.value["Age"][0] and single.get_figure_names() == ["Gender", "Age", "Weights"]
    assert single.options["Age"]["title"]["text"].startswith("Slicing Fairness Test (Age)")
    batch = test.run(group_config(), features=(("x1",), ("x0",), ("x1",)))
    assert list(batch.value) == list(batch.options) == ["x1", "x0"]
    assert list(batch.value["x0"]) == ["Gender", "Age", "Weights"]
    assert batch.get_figure_names()[:2] == [("x1", "Gender"), ("x1", "Age")]
    table = batch.table["Gender"]
    assert table.columns.tolist() == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]
    assert table.index.tolist() == list(range(len(table)))
    scores = table["AIR"].to_numpy()
    known = scores[~np.isnan(scores)]
    assert np.all(np.diff(known) >= 0) and np.isnan(scores[len(known):]).all()
    everything = test.run(group_config())
    assert list(everything.value) == dataset.feature_names and everything.inputs["features"] is None


@pytest.mark.parametrize("kwargs", [{"features": ("x0", ("x1",))}, {"metric": "GAP"}, {"method": "kmeans"},
                                    {"features": "x1", "method": "precompute", "bins": {"x0": [0, 1]}}])
def test_refusals_leave_the_configuration_as_it_was(classification, kwargs):
    dataset, model = classification
    config = group_config()
    with pytest.raises(ValueError):
        SlicingFairness(dataset, model).run(config, **kwargs)
    assert config == group_config()
