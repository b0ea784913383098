"""Through the test suite, every interpretable built-in model kind and tree extractor splits a row's raw output
exactly: the intercept plus the row's local effects (or a ReLU network's local linear terms) is the model's raw
output, on rows in the features' own units."""

from __future__ import annotations

import catboost
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)

from kavrin.models import (
    KvDecisionTreeClassifier,
    KvDecisionTreeRegressor,
    KvGLMTreeBoostClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeRegressor,
    KvLGBMClassifier,
    KvLGBMRegressor,
    KvMoEClassifier,
    KvMoERegressor,
    KvNeuralTreeClassifier,
    KvNeuralTreeRegressor,
    KvReLUDNNClassifier,
    KvReLUDNNRegressor,
    KvXGBClassifier,
    KvXGBRegressor,
)
from kavrin.models.wrappers.builtin.tree_effects import TreeEffectsMixin
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.catboost_trees import InterpretCATBoost
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.gbdt_trees import (
    InterpretGBDTClassifier,
    InterpretGBDTRegressor,
)
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.rf_trees import (
    InterpretRFClassifier,
    InterpretRFRegressor,
)
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import make_dataset

ROWS = (0, 7, 19)


@pytest.fixture(scope="module")
def data():
    """Features in very different units (a standardisation skipped anywhere shows at once)."""
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.normal(size=400), 0.01 * rng.normal(size=400), 1000 + 500 * rng.normal(size=400)])
    signal = X[:, 0] * (X[:, 2] > 1000) + 50 * X[:, 1] + np.abs(X[:, 2] - 1000) / 500
    frames = {}
    for kind, target in (("reg", signal + 0.1 * rng.normal(size=400)),
                         ("clf", (rng.random(400) < 1 / (1 + np.exp(1.5 - 1.5 * signal))).astype(int))):
        frame = pd.DataFrame(X, columns=["x0", "x1", "x2"])
        frame["y"] = target
        frames[kind] = make_dataset(frame, name=kind)
    return frames


def with_effects(wrapper, extractor):
    """A scikit-learn or CatBoost model wrapped as a model that the suite interprets with ``extractor``."""

    class Model(TreeEffectsMixin, wrapper):
        def _effects_extractor(self, feature_names, feature_types):
            return extractor(model=self.estimator, feature_names=feature_names, feature_types=feature_types)

    return Model


def margin(model, rows):
    return model.estimator.predict(rows, output_margin=True)


def decision(model, rows):
    return model.decision_function(rows)


def prediction(model, rows):
    return model.predict(rows)


def probability(model, rows):
    return model.predict_proba(rows)[:, 1]


def catboost_raw(model, rows):
    return model.estimator.predict(rows, prediction_type="RawFormulaVal")


def catboost_model(kind):
    return kind(iterations=40, depth=2, verbose=0, random_seed=0, thread_count=1, allow_writing_files=False)


# (data kind, model maker, the model's raw output on rows, tolerance relative to the output's spread)
FANOVA_MODELS = {
    "xgboost-reg": ("reg", lambda: KvXGBRegressor(n_estimators=40, max_depth=2, n_jobs=1), margin, 1e-5),
    "xgboost-clf": ("clf", lambda: KvXGBClassifier(n_estimators=40, max_depth=2, n_jobs=1), margin, 1e-5),
    "random-forest-reg": ("reg", lambda: with_effects(KvSKLearnRegressor, InterpretRFRegressor)(
        RandomForestRegressor(20, max_depth=2, random_state=0)), prediction, 1e-9),
    "random-forest-clf": ("clf", lambda: with_effects(KvSKLearnClassifier, InterpretRFClassifier)(
        RandomForestClassifier(20, max_depth=2, random_state=0)), probability, 1e-9),
    "gradient-boosting-reg": ("reg", lambda: with_effects(KvSKLearnRegressor, InterpretGBDTRegressor)(
        GradientBoostingRegressor(n_estimators=30, max_depth=2, random_state=0)), prediction, 1e-9),
    "gradient-boosting-clf": ("clf", lambda: with_effects(KvSKLearnClassifier, InterpretGBDTClassifier)(
        GradientBoostingClassifier(n_estimators=30, max_depth=2, random_state=0)), decision, 1e-9),
    "catboost-reg": ("reg", lambda: with_effects(KvSKLearnRegressor, InterpretCATBoost)(
        catboost_model(catboost.CatBoostRegressor)), catboost_raw, 1e-9),
    "catboost-clf": ("clf", lambda: with_effects(KvSKLearnClassifier, InterpretCATBoost)(
        catboost_model(catboost.CatBoostClassifier)), catboost_raw, 1e-9),
    "decision-tree-reg": ("reg", lambda: KvDecisionTreeRegressor(max_depth=2), prediction, 1e-9),
    "decision-tree-clf": ("clf", lambda: KvDecisionTreeClassifier(max_depth=2), probability, 1e-9),
    "lightgbm-linear-reg": ("reg", lambda: KvLGBMRegressor(n_estimators=30), prediction, 1e-9),
    "lightgbm-linear-clf": ("clf", lambda: KvLGBMClassifier(n_estimators=30), decision, 1e-9),
    "glm-tree-reg": ("reg", lambda: KvGLMTreeRegressor(), prediction, 1e-9),
    "glm-tree-clf": ("clf", lambda: KvGLMTreeClassifier(), decision, 1e-9),
    "boosted-glm-tree-reg": ("reg", lambda: KvGLMTreeBoostRegressor(n_estimators=10), prediction, 1e-9),
    "boosted-glm-tree-clf": ("clf", lambda: KvGLMTreeBoostClassifier(n_estimators=10), decision, 1e-9),
    # The network computes in float32; its effects in float64.
    "neural-tree-reg": ("reg", lambda: KvNeuralTreeRegressor(n_estimators=5, epochs=3), prediction, 1e-5),
    "neural-tree-clf": ("clf", lambda: KvNeuralTreeClassifier(n_estimators=5, epochs=3), decision, 1e-5),
}


def fitted(model, dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return model.fit(X, y.ravel())


def assert_rebuilt(parts, raw, spread, tolerance):
    assert np.all(np.isfinite(parts))
    np.testing.assert_allclose(parts, raw, rtol=0, atol=tolerance * spread)


@pytest.mark.parametrize("case", list(FANOVA_MODELS))
def test_intercept_and_local_effects_rebuild_the_raw_output(case, data, offline):
    kind, make, raw_output, tolerance = FANOVA_MODELS[case]
    dataset = data[kind]
    model = fitted(make(), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model)
    suite.interpret_fi()  # extracts the effects
    X = dataset.get_X_y_data(dataset="test")[0]
    raw = raw_output(model, X)
    spread = np.ptp(raw)
    intercept = model.fanova_extractor_.intercept_
    for row in ROWS:
        effects = suite.interpret_local_ei(sample_index=row).value["Importance"]
        features = suite.interpret_local_fi(sample_index=row, centered=False).value["Importance"]
        assert_rebuilt(intercept + np.sum(effects), raw[row], spread, tolerance)
        assert_rebuilt(intercept + np.sum(features), raw[row], spread, tolerance)


@pytest.mark.parametrize("model", [KvMoERegressor(n_clusters=2, n_estimators=30, learning_rate=0.3),
                                   KvMoEClassifier(n_clusters=2, n_estimators=30, learning_rate=0.3)],
                         ids=["moe-reg", "moe-clf"])
def test_every_expert_of_a_mixture_rebuilds_its_raw_output(model, data, offline):
    dataset = data["clf" if isinstance(model, KvMoEClassifier) else "reg"]
    suite = LocalTestSuite(dataset=dataset, model=fitted(model, dataset))
    X = dataset.get_X_y_data(dataset="test")[0]
    for row in ROWS:
        effects = suite.interpret_local_ei(sample_index=row).value
        assert list(effects) == ["0", "1"]
        for key, expert in model.estimators_.items():
            raw = margin(expert, X)
            assert_rebuilt(expert.fanova_extractor_.intercept_ + np.sum(effects[key]["Importance"]), raw[row],
                           np.ptp(raw), 1e-5)


@pytest.mark.parametrize("make, kind, raw_output", [
    (lambda: KvReLUDNNRegressor(hidden_layer_sizes=(8, 8), epochs=5), "reg", prediction),
    (lambda: KvReLUDNNClassifier(hidden_layer_sizes=(8, 8), epochs=5), "clf", decision),
], ids=["relu-reg", "relu-clf"])
def test_local_linear_terms_of_a_relu_network_rebuild_its_raw_output(make, kind, raw_output, data, offline):
    dataset = data[kind]
    model = fitted(make(), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model)
    X = dataset.get_X_y_data(dataset="test")[0]
    raw = raw_output(model, X)
    host = model.interpret(dataset)
    for row in ROWS:
        terms = suite.interpret_local_linear_fi(sample_index=row, centered=False).value["Importance"]
        bias = host.local_models(X[[row]]).bias[0]
        # The network computes in float32; its local linear models in float64.
        assert_rebuilt(bias + np.sum(terms), raw[row], np.ptp(raw), 1e-5)


@pytest.mark.parametrize("max_depth", [2, 4])
def test_the_share_the_effects_explain_is_part_of_every_result(max_depth, mlflow_home, tmp_path):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame(rng.normal(size=(600, 3)), columns=["x0", "x1", "x2"])
    frame["y"] = frame["x0"] * frame["x1"] * frame["x2"] + frame["x0"]
    dataset = make_dataset(frame, name="three-way")
    model = fitted(KvXGBRegressor(n_estimators=60, max_depth=max_depth, n_jobs=1, name="xgb"), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model, name="share")
    results = {"effect": suite.interpret_effects(features="x0", grid_size=10),
               "pair": suite.interpret_effects(features=("x0", "x1"), grid_size=10),
               "fi": suite.interpret_fi(), "ei": suite.interpret_ei(),
               "local_fi": suite.interpret_local_fi(sample_index=2), "local_ei": suite.interpret_local_ei()}
    batch = suite.interpret_effects(grid_size=10)
    share = model.explained_share_
    assert share == model.fanova_extractor_.explained_share_
    assert share < 0.99 if max_depth == 4 else share == 1.0
    charts = [result.options for result in results.values()] + list(batch.options.values())
    values = [result.value for result in results.values()] + list(batch.value.values())
    # Measured on the kept sample of the training rows, all of them here; not measured where
    # nothing is left out.
    rows = len(dataset.get_X_y_data(dataset="train")[0]) if max_depth == 4 else None
    assert model.explained_share_rows_ == rows
    for value, chart in zip(values, charts):
        assert value["Explained share"] == share and value["Explained share rows"] == rows
        note = chart["title"].get("subtext")
        if max_depth == 4:
            assert note == "The effects explain %s%% of the output's variance, measured on %d rows" % (
                format(100 * share, "0.1f"), rows)
            assert chart["grid"]["top"] == 80
        else:
            assert note is None and chart["grid"]["top"] == 60
    assert list(results["fi"].table.columns) == ["Name", "Score"]
    suite.register(name="fi", test_result=results["fi"])
    loaded = suite.load_registered_test(name="fi")["value"]
    assert loaded["Explained share"] == pytest.approx(share) and loaded["Explained share rows"] == rows
    suite.export_report(path=str(tmp_path / "report.html"))
