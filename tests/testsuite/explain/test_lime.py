"""LIME explainer: coefficients in the features' own units, LIME values, chart and refusals."""

import numpy as np
import pytest

from kavrin.testsuite.explain.lime_explainer import LIMEExplainer
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from tests.testsuite.explain.conftest import FrameData, Logistic


class Linear:
    name = "linear"

    def predict(self, X):
        return 2.0 * X[:, 0] - 1.0 * X[:, 1] + 3.0 * X[:, 2]


@pytest.fixture
def coded_data():
    """Two numerical features and a categorical code, plus a category every row shares."""
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=500), rng.normal(size=500), rng.integers(0, 3, size=500), np.ones(500)])
    return FrameData({"test": (X, np.zeros((500, 1)))}, ["a", "b", "code", "same"],
                     [NUMERICAL, NUMERICAL, CATEGORICAL, CATEGORICAL])


def test_coefficients_and_contributions_of_a_linear_model(coded_data):
    model = Linear()
    centred = LIMEExplainer(coded_data, model).run(sample_index=-1)
    plain = LIMEExplainer(coded_data, model).run(sample_index=-1, centered=False)
    X = coded_data.partitions["test"][0]
    coef = centred.value["Coefficient"]
    np.testing.assert_allclose(coef[:2], [2.0, -1.0], rtol=0.05)
    np.testing.assert_array_equal(coef, plain.value["Coefficient"])
    np.testing.assert_array_equal(centred.value["Value"], X[-1])
    np.testing.assert_allclose(centred.value["Contribution"][:2], coef[:2] * (X[-1, :2] - X[:, :2].mean(axis=0)))
    np.testing.assert_allclose(plain.value["Contribution"][:2], coef[:2] * X[-1, :2])
    # Categories: 1 minus the share of rows holding the sample's value, or 1 uncentred.
    share = np.mean(X[:, 2] == X[-1, 2])
    assert centred.value["Contribution"][2] == pytest.approx(coef[2] * (1 - share))
    assert plain.value["Contribution"][2] == coef[2] and centred.value["Contribution"][3] == 0.0
    assert list(centred.inputs) == ["centered", "dataset", "random_state", "sample_index"]
    assert plain.inputs["centered"] is False


def test_chart_ranks_contributions_and_names_its_stems(coded_data):
    result = LIMEExplainer(coded_data, Linear()).run(sample_index=4)
    order = np.argsort(np.abs(result.value["Contribution"]))
    names = result.value["Name"][order].tolist()
    series = result.options["series"]
    assert series[0]["type"] == "bar" and series[0]["x_value"] == names
    assert [line["data"][0][1] for line in series[1:]] == names
    assert result.table.columns.tolist() == ["Name", "Value", "Contribution", "Coefficient"]
    assert result.table["Name"].tolist() == ["a", "b", "code", "same"]
    assert result.options["tooltip"]["precision"] == 4 and "title" not in result.options


def test_classification_explains_class_one(classification_data):
    result = LIMEExplainer(classification_data, Logistic()).run()
    coef = result.value["Coefficient"]
    assert coef[0] > 0 > coef[1]  # the stand-in's class-1 probability rises with x0 and falls with x1


@pytest.mark.parametrize("kwargs, message", [
    (dict(sample_index=True), "'sample_index'.*got bool"),
    (dict(random_state=np.int64(0)), "'random_state'.*got int64"),
    (dict(random_state=None), "'random_state'.*got NoneType"),
    (dict(dataset=None), "'dataset'.*expected str"),
])
def test_wrong_types_are_refused_before_any_read(coded_data, kwargs, message):
    with pytest.raises(TypeError, match=message):
        LIMEExplainer(coded_data, Linear()).run(**kwargs)
    assert coded_data.reads == []


def test_a_sample_outside_the_partition_is_an_index_error(coded_data):
    with pytest.raises(IndexError):
        LIMEExplainer(coded_data, Linear()).run(sample_index=500)
