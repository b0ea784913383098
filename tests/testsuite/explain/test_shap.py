"""SHAP explainer: exact values of an additive model, the drawn background, the class-1 column."""

import logging

import numpy as np
import pytest

from kavrin.testsuite.explain.shap_explainer import SHAPExplainer, _positive_class
from tests.testsuite.explain.conftest import Additive, Logistic, numeric_data


def terms(rows):
    """The one-feature terms of the additive stand-in (without interaction), one column each."""
    rows = np.atleast_2d(rows)
    return np.column_stack([2.0 * rows[:, 0], np.sin(rows[:, 1]), 0.5 * rows[:, 2] ** 2])


def test_reference_row_gives_each_term_against_that_row(regression_data):
    np.random.seed(1)
    state = np.random.get_state()[1].copy()
    result = SHAPExplainer(regression_data, Additive()).run(sample_index=-1, baseline_sample_index=0,
                                                            baseline_sample_size=7)
    X, baseline = regression_data.partitions["test"][0], regression_data.partitions["train"][0]
    np.testing.assert_allclose(result.value["Effect"], (terms(X[-1]) - terms(baseline[0]))[0], atol=1e-9)
    np.testing.assert_array_equal(result.value["Value"], X[-1])
    assert np.array_equal(np.random.get_state()[1], state)
    assert list(result.inputs) == ["baseline_dataset", "baseline_sample_index", "baseline_sample_size", "dataset",
                                   "random_state", "sample_index"]


def test_random_state_draws_the_background():
    data = numeric_data(n_rows=60)
    explain = SHAPExplainer(data, Additive()).run
    baseline = data.partitions["train"][0]
    first, again, other = (explain(baseline_sample_size=10, random_state=seed).value["Effect"] for seed in (3, 3, 4))
    np.random.seed(3)
    drawn = baseline[np.random.choice(60, 10, replace=False)]
    np.testing.assert_allclose(first, terms(data.partitions["test"][0][0])[0] - terms(drawn).mean(axis=0), atol=1e-9)
    np.testing.assert_array_equal(first, again)
    assert not np.allclose(first, other)


def test_classification_effects_are_those_of_class_one(classification_data):
    result = SHAPExplainer(classification_data, Logistic()).run(baseline_sample_size=30)
    model, sample = Logistic(), classification_data.partitions["test"][0][:1]
    np.random.seed(0)
    background = classification_data.partitions["train"][0][np.random.choice(400, 30, replace=False)]
    expected = model.predict_proba(sample)[0, 1] - model.predict_proba(background)[:, 1].mean()
    assert result.value["Effect"].sum() == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("raw", [
    [np.array([-0.1, -0.2, 0.3]), np.array([0.1, 0.2, -0.3])],  # one vector per output (older releases)
    np.array([[-0.1, 0.1], [-0.2, 0.2], [0.3, -0.3]]),  # a row per feature, a column per output
])
def test_both_forms_of_the_library_give_the_class_one_column(raw):
    np.testing.assert_array_equal(_positive_class(raw, 3), [0.1, 0.2, -0.3])


def test_chart_ranks_by_magnitude_and_table_keeps_feature_order(regression_data):
    result = SHAPExplainer(regression_data, Additive()).run(baseline_sample_index=3)
    effect = result.value["Effect"]
    assert result.table.columns.tolist() == ["Name", "Value", "Effect"]
    assert result.table["Name"].tolist() == ["x0", "x1", "x2"]
    bars = result.options["series"][0]
    assert bars["x_value"] == list(np.array(["x0", "x1", "x2"])[np.argsort(np.abs(effect))])
    assert result.options["tooltip"]["precision"] == 4 and "title" not in result.options
    assert logging.getLogger("shap").level == logging.WARNING


@pytest.mark.parametrize("kwargs, message", [
    (dict(sample_index=True), "'sample_index'.*got bool"),
    (dict(sample_index=np.int64(2)), "'sample_index'.*got int64"),
    (dict(sample_index=None), "'sample_index'.*got NoneType"),
    (dict(baseline_sample_index=True), "'baseline_sample_index'.*got bool"),
    (dict(baseline_dataset=None), "'baseline_dataset'.*expected str"),
])
def test_wrong_types_are_refused_before_any_read(regression_data, kwargs, message):
    with pytest.raises(TypeError, match=message):
        SHAPExplainer(regression_data, Additive()).run(**kwargs)
    assert regression_data.reads == []


def test_the_background_size_warning_is_held_back_and_nothing_else(regression_data, caplog):
    caplog.set_level(logging.WARNING, logger="shap")
    SHAPExplainer(regression_data, Additive()).run(baseline_sample_size=300)
    assert not [record for record in caplog.records if "background data samples" in record.getMessage()]
    assert logging.getLogger("shap").filters == []
    logging.getLogger("shap").warning("Using 300 background data samples could cause slower run times.")
    assert len(caplog.records) == 1
