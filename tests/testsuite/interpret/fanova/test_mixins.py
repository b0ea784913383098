"""The effect and importance mixins, on a stand-in host whose numbers are fixed."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.exceptions import InvalidArgument
from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA
from kavrin.testsuite.interpret.fanova.global_effect_importance import GlobalEffectImportance
from kavrin.testsuite.interpret.fanova.global_effects import GlobalEffects
from kavrin.testsuite.interpret.fanova.global_feature_importance import GlobalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_effect_importance import LocalEffectImportance
from kavrin.testsuite.interpret.fanova.local_feature_importance import LocalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_linear_importance import LocalLinearFeatureImportance
from kavrin.utils.constants import CATEGORICAL, REGRESSION
from tests.models.conftest import StandInDataSet


class EffectModel:
    """Main effects 2a and b^2 and the interaction a*b; records every predict_effect call."""

    name = "effects-model"
    kavrin_effects_ = {"main_effect": {"a": {"fidx": [0]}, "b": {"fidx": [1]}},
                       "interaction": {"a & b": {"fidx": [0, 1]}}}

    def __init__(self):
        self.calls = []

    def predict_effect(self, fidx, X):
        self.calls.append((fidx, np.array(X)))
        if np.ndim(fidx) == 0:
            return 2 * X[:, 0] if fidx == 0 else X[:, 1] ** 2
        return X[:, fidx[0]] * X[:, fidx[1]]


class Host(GlobalEffects, GlobalFeatureImportance, GlobalEffectImportance, LocalFeatureImportance,
           LocalEffectImportance, LocalLinearFeatureImportance):
    main_means = np.array([1.0, 2.0, 3.0])

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model
        self.main_effect_calls = 0

    def calculate_ei(self, X):
        return np.array(["a", "b", "c", "a & b"]), np.array([0.1234, 0.5, 0.0, 0.3766])

    def calculate_fi(self, X):
        return np.array(["a", "b", "c"]), np.array([0.2, -0.5, 0.1])

    def calculate_local_fi(self, X):
        return np.array(["a", "b", "c"]), np.array([3.0, -5.0, 1.0]), np.array([0.123456])

    def predict_main_effect(self, X):
        self.main_effect_calls += 1
        return np.tile(self.main_means, (len(X), 1))

    def calculate_local_ei(self, X):
        assert X.shape == (1, 3)
        return np.array(["a", "b", "a & b"]), np.array([1.0, 2.0, 3.0]), np.array([2.0, -3.0, 0.5]), -3

    def calculate_local_linear_fi(self, X):
        assert X.ndim == 1
        return np.array(["a", "b", "c"]), np.array([99.0, 99.0, 99.0]), np.array([1.0, 2.0, -1.0]), np.array([2.5])


@pytest.fixture
def host():
    frame = pd.DataFrame({"a": [1.0, 2.0, 2.0, 1.0], "b": [10.0, 30.0, 20.0, 10.0], "c": [0.5, 1.5, 2.5, 3.5],
                          "y": [3.0, 1.0, 0.0, 2.0]})
    dataset = StandInDataSet(frame, target="y", task_type=REGRESSION, name="fixed-data",
                             feature_types={"a": CATEGORICAL, "b": CATEGORICAL})
    return Host(dataset, EffectModel())


def bar_names(options):
    return [item["name"] if isinstance(item, dict) else item for item in options["yAxis"][0]["data"]]


def test_batch_of_every_main_effect(host):
    result = host.run_effects()
    assert result.key == "interpret_effect" and result.inputs == {"dataset": "test", "features": None,
                                                                  "grid_size": 200}
    assert list(result.value) == list(result.table) == list(result.options) == ["a", "b", "c"]
    assert not any(len(np.atleast_1d(fidx)) == 2 for fidx, _ in host.model.calls)
    np.testing.assert_array_equal(result.value["c"]["Value"], np.linspace(0.5, 3.5, 200))
    assert result.value["a"]["Details"] is host.model.kavrin_effects_["main_effect"]
    assert result.options["a"]["series"][0]["type"] == "bar" and result.options["c"]["series"][0]["type"] == "line"
    # c has no main effect in the model: zeros, a share of 0, and no model call.
    assert result.value["c"]["Effect"].tolist() == [0.0] * 200
    assert result.options["c"]["title"]["text"] == "c (0.0 %)"
    assert result.options["a"]["title"]["text"] == "a (12.3 %)"
    # Both axes say what they show.
    assert [(options["xAxis"][0]["name"], options["yAxis"][0]["name"]) for options in result.options.values()] == [
        ("a", "Main effect"), ("b", "Main effect"), ("c", "Main effect")]


@pytest.mark.parametrize("features, keys", [(("a",), None), ("a", None), ((("a",),), ["a"]),
                                            (("a", "a"), None), ((("a",), ("a",), ("b",)), ["a", "b"])])
def test_forms_of_the_features_argument(host, features, keys):
    result = host.run_effects(features=features)
    assert result.inputs["features"] == features
    if keys is None:
        assert list(result.table.columns) == ["Value", "Effect"]
        np.testing.assert_array_equal(result.value["Effect"], [2.0, 4.0])
    else:
        assert list(result.value) == keys


def test_interaction_grid_probe_and_orientation(host):
    result = host.run_effects(features=("b", "a"))
    fidx, probe = host.model.calls[-1]
    assert fidx == [0, 1]
    assert probe[:, :2].tolist() == [[1, 30], [2, 30], [1, 20], [2, 20], [1, 10], [2, 10]]
    assert result.table.index.tolist() == [1.0, 2.0] and result.table.columns.tolist() == [30.0, 20.0, 10.0]
    assert (result.table.index.name, result.table.columns.name) == ("a", "b")
    np.testing.assert_array_equal(result.value["Effect"], [[30, 20, 10], [60, 40, 20]])
    assert [grid.tolist() for grid in result.value["Value"]] == [[1.0, 2.0], [10.0, 20.0, 30.0]]
    options = result.options
    assert options["title"]["text"] == "a & b (37.7 %)"
    assert (options["xAxis"][0]["name"], options["yAxis"][0]["name"]) == ("a", "b")
    # Each drawn cell stands at the labels of its own grid values.
    x_labels, y_labels = options["xAxis"][0]["data"], options["yAxis"][0]["data"]
    cells = {(float(x_labels[int(i)]), float(y_labels[int(j)])): value for i, j, value in options["series"][0]["data"]}
    assert cells[(2.0, 30.0)] == 60 and cells[(1.0, 10.0)] == 10


def test_absent_interaction_is_zero_without_a_model_call(host):
    host.model.kavrin_effects_ = {"main_effect": {}}
    result = host.run_effects(features=("a", "c"), grid_size=3)
    assert host.model.calls == [] and result.value["Details"] == {}
    assert result.value["Effect"].shape == (2, 3) and not result.value["Effect"].any()


@pytest.mark.parametrize("features, error, message", [
    (("a", "b", "c"), InvalidArgument, "1 or 2 elements"),
    ((("a", "b"),), InvalidArgument, "Invalid element"),
    (["a"], InvalidArgument, "string, tuple, or None"),
    (("a", ("b",)), InvalidArgument, "mix"),
    ((), InvalidArgument, "one feature or a pair"),
])
def test_refused_features(host, features, error, message):
    with pytest.raises(error, match=message):
        host.run_effects(features=features)


@pytest.mark.parametrize("call", [lambda h: h.run_effects(grid_size=200.0), lambda h: h.run_effects(grid_size=True),
                                  lambda h: h.run_effects(dataset=None), lambda h: h.run_fi(dataset=1),
                                  lambda h: h.run_local_fi(sample_index=True),
                                  lambda h: h.run_local_ei(sample_index=np.int64(0)),
                                  lambda h: h.run_local_linear_fi(dataset=None)])
def test_typed_arguments(host, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(host)
    assert host.model.calls == []


@pytest.mark.parametrize("run, key, column, title", [("run_fi", "interpret_fi", "Score", "Feature Importance"),
                                                     ("run_ei", "interpret_ei", "Importance", "Effect Importance")])
def test_global_importance(host, run, key, column, title):
    result = getattr(host, run)()
    assert result.key == key and result.inputs == {"dataset": "test"}
    assert (result.data, result.model) == ("fixed-data", "effects-model")
    assert list(result.table.columns) == ["Name", column]
    assert result.options["title"]["text"] == title
    if run == "run_fi":
        assert result.table["Score"].tolist() == [0.2, -0.5, 0.1]
        assert bar_names(result.options) == ["c", "a", "b"]


def test_importance_chart_edge_cases():
    options = GlobalFeatureImportance._visualize_fi(np.array(["a", "b", "c"]), np.array([np.nan, 1.0, -2.0]))
    assert bar_names(options) == ["b", "c", "a"]
    assert GlobalEffectImportance._visualize_ei(np.array([]), np.array([]))["series"][0]["data"] == []


class Unequal(Host):
    def calculate_fi(self, X):
        return np.array(["a", "b"]), np.array([1.0])


def test_mismatched_importances_build_no_result(host):
    with pytest.raises(ValueError):
        Unequal(host.dataset, host.model).run_fi()


@pytest.mark.parametrize("centered, expected", [(True, [2.0, -7.0, -2.0]), (False, [3.0, -5.0, 1.0]),
                                                (0, [3.0, -5.0, 1.0]), (None, [3.0, -5.0, 1.0]),
                                                ("yes", [2.0, -7.0, -2.0])])
def test_local_feature_importance(host, centered, expected):
    result = host.run_local_fi(centered=centered)
    assert result.key == "interpret_fi_local"
    assert result.inputs == {"centered": centered, "dataset": "test", "sample_index": 0}
    assert result.table["Importance"].tolist() == expected
    assert result.table["Values"].tolist() == [1.0, 10.0, 0.5]
    assert host.main_effect_calls == (1 if centered else 0)
    assert result.options["title"]["text"] == "Predicted: 0.1235 | Actual: 3.0000"


def test_local_rows_from_the_end_and_out_of_range(host):
    assert host.run_local_fi(sample_index=-1, centered=False).table["Values"].tolist() == [1.0, 10.0, 3.5]
    with pytest.raises(IndexError):
        host.run_local_ei(sample_index=4)


def test_local_effect_importance(host):
    result = host.run_local_ei(sample_index=1)
    assert result.key == "interpret_local_ei" and result.inputs == {"dataset": "test", "sample_index": 1}
    assert result.table["Name"].tolist() == ["a", "b", "a & b"]
    assert bar_names(result.options) == ["a & b", "a", "b"]
    assert result.options["title"]["text"] == "Predicted: -3.0000 | Actual: 1.0000"


def test_local_linear_importance(host):
    result = host.run_local_linear_fi()
    assert result.key == "interpret_local_linear_fi"
    assert result.inputs == {"centered": True, "dataset": "test", "sample_index": 0}
    means = np.array([1.5, 17.5, 2.0])
    np.testing.assert_allclose(result.table["Importance"].astype(float), [1.0, 2.0, -1.0] * (np.array([1.0, 10.0, 0.5]) - means))
    assert list(result.table.columns) == ["Name", "Importance", "Values", "Coefficients"]
    assert result.options["title"]["text"] == "Predicted: 2.5000 | Actual: 3.0000"
    plain = host.run_local_linear_fi(centered=False)
    assert plain.table["Importance"].tolist() == [1.0, 20.0, -0.5]
    # Bars by magnitude (c, a, b), each stem anchored to its own feature's label.
    assert bar_names(plain.options) == ["c", "a", "b"]
    stems = [series for series in plain.options["series"] if series["type"] == "line"]
    assert [(stem["data"][0][1], stem["data"][1][0]) for stem in stems] == [("c", -1.0), ("a", 1.0), ("b", 2.0)]


def test_local_linear_importance_of_a_mean_row(host):
    host.dataset._frame.loc[0, ["a", "b", "c"]] = [1.5, 17.5, 2.0]
    host.dataset._frame.loc[3, ["a", "b", "c"]] = [1.5, 17.5, 2.0]
    host.dataset._frame.loc[1:2, "a"] = [1.5, 1.5]
    host.dataset._frame.loc[1:2, "b"] = [17.5, 17.5]
    host.dataset._frame.loc[1:2, "c"] = [2.0, 2.0]
    assert host.run_local_linear_fi().table["Importance"].tolist() == [0.0, 0.0, 0.0]


def test_grid_of_a_numerical_column_with_missing_values(host):
    host.dataset._frame.loc[1, "c"] = np.nan
    assert host.run_effects(features="c", grid_size=4).value["Value"].tolist() == [0.5, 1.5, 2.5, 3.5]


class MissingContributions(Host):
    def predict_main_effect(self, X):
        contributions = np.tile(self.main_means, (len(X), 1))
        contributions[1] = [np.nan, 8.0, np.nan]
        contributions[2, 2] = np.nan
        return contributions


def test_centring_skips_the_rows_where_a_contribution_is_missing(host):
    # Means over the defined rows: a (1, 1, 1), b (2, 8, 2, 2), c (3, 3).
    result = MissingContributions(host.dataset, host.model).run_local_fi()
    assert result.table["Importance"].tolist() == [2.0, -8.5, -2.0]


def test_functional_anova_host_on_a_model_of_the_bare_interface(host):
    # A model with kavrin_effects_ and predict_effect alone: its effects are asked one at a time.
    fanova = InterpretFANOVA(model=host.model, dataset=host.dataset)
    result = fanova.run_ei()
    X = host.dataset.get_X_y_data(dataset="test")[0].astype(float)
    variances = np.var([2 * X[:, 0], X[:, 1] ** 2, X[:, 0] * X[:, 1]], axis=1)
    np.testing.assert_allclose(result.value["Importance"], variances / variances.sum())
    assert [np.ndim(fidx) for fidx, _ in host.model.calls] == [0, 0, 1]
    # A model that reports no explained share gets none in its results.
    assert list(result.value) == ["Name", "Importance"] and "subtext" not in result.options["title"]
