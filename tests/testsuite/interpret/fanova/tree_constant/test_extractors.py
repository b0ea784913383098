"""The tree extractors on fitted XGBoost, scikit-learn and CatBoost models, and ``search_nodes``."""

from __future__ import annotations

import re
from pathlib import Path
from types import SimpleNamespace

import catboost
import numpy as np
import pandas as pd
import pytest
import xgboost
from sklearn.ensemble import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase, count_marginals_on
from kavrin.testsuite.interpret.fanova.tree_constant.extractor import gbdt_trees, rf_trees, xgb_trees
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.catboost_trees import InterpretCATBoost
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.dt_trees import InterpretDecisionTreeEffects
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.gbdt_trees import (
    InterpretGBDTClassifier,
    InterpretGBDTRegressor,
)
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.rf_trees import (
    InterpretRFClassifier,
    InterpretRFRegressor,
)
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.xgb_trees import InterpretXGBoot
from kavrin.testsuite.interpret.fanova.tree_constant.utils import search_nodes

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4
INF = np.inf


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 4))
    X[:, 3] = np.round(X[:, 3], 1)  # many rows sit exactly on a split of this feature
    y = X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + X[:, 3] + 0.1 * rng.normal(size=600)
    return X, y, (y > 0.2).astype(int)


def xgb_regressor(X, y):
    return xgboost.XGBRegressor(n_estimators=120, max_depth=2, n_jobs=2).fit(X, y)


def xgb_classifier(X, y):
    return xgboost.XGBClassifier(n_estimators=120, max_depth=2, n_jobs=2).fit(X, y)


def xgb_logitraw(X, y):
    return xgboost.XGBClassifier(n_estimators=60, max_depth=2, objective="binary:logitraw", n_jobs=2).fit(X, y)


def catboost_model(kind):
    def fit(X, y):
        model = kind(iterations=60, depth=2, verbose=0, random_seed=0, thread_count=2, allow_writing_files=False)
        return model.fit(X, y)
    return fit


# (fit on (X, target), extractor class, the model's raw output, target index, rounding)
MODELS = {
    "xgb-regressor": (xgb_regressor, InterpretXGBoot, lambda m, X: m.predict(X, output_margin=True), 1, 1e-5),
    "xgb-classifier": (xgb_classifier, InterpretXGBoot, lambda m, X: m.predict(X, output_margin=True), 2, 1e-5),
    "xgb-logitraw": (xgb_logitraw, InterpretXGBoot, lambda m, X: m.predict(X, output_margin=True), 2, 1e-5),
    "rf-regressor": (lambda X, y: RandomForestRegressor(20, max_depth=2, random_state=0).fit(X, y),
                     InterpretRFRegressor, lambda m, X: m.predict(X), 1, 1e-9),
    "rf-classifier": (lambda X, y: RandomForestClassifier(20, max_depth=2, random_state=0).fit(X, y),
                      InterpretRFClassifier, lambda m, X: m.predict_proba(X)[:, 1], 2, 1e-9),
    "gbdt-regressor": (lambda X, y: GradientBoostingRegressor(n_estimators=40, max_depth=2, random_state=0).fit(X, y),
                       InterpretGBDTRegressor, lambda m, X: m.predict(X), 1, 1e-9),
    "gbdt-classifier": (lambda X, y: GradientBoostingClassifier(n_estimators=40, max_depth=2,
                                                                random_state=0).fit(X, y),
                        InterpretGBDTClassifier, lambda m, X: m.decision_function(X), 2, 1e-9),
    "catboost-regressor": (catboost_model(catboost.CatBoostRegressor), InterpretCATBoost,
                           lambda m, X: m.predict(X, prediction_type="RawFormulaVal"), 1, 1e-9),
    "catboost-classifier": (catboost_model(catboost.CatBoostClassifier), InterpretCATBoost,
                            lambda m, X: m.predict(X, prediction_type="RawFormulaVal"), 2, 1e-9),
}


def boundary_rows(X, cuts_by_feature):
    """Rows of X with one value moved onto a cut, one float32 step below it, or within 1e-7 of it."""
    rows = []
    for feature, cuts in cuts_by_feature.items():
        for cut in cuts:
            below = float(np.nextafter(np.float32(cut), np.float32(-np.inf)))
            for value in (cut, below, cut - 5e-8, cut + 5e-8, float(np.float32(cut))):
                row = X[len(rows) % len(X)].copy()
                row[feature] = value
                rows.append(row)
    return np.asarray(rows)


@pytest.mark.parametrize("purification", [False, True])
@pytest.mark.parametrize("kind", sorted(MODELS))
def test_effects_rebuild_the_raw_output(data, kind, purification):
    fit, extractor_class, raw_output, target, rounding = MODELS[kind]
    X = data[0]
    model = fit(X, data[target])
    extractor = extractor_class(model, NAMES, TYPES, purification=purification)
    extractor.set_data(X)
    cuts = {}
    for record in extractor.leaf_nodes_:
        for key, bounds in record["splits"].items():
            cuts.setdefault(int(key[1:]), set()).update(v for v in bounds.values() if np.isfinite(v))
    rows = np.vstack([X, boundary_rows(X, cuts)])
    expected = raw_output(model, rows)
    spread = np.ptp(expected)
    # XGBoost sums its trees in float32: compared within 1e-5 of the margin's spread.
    tolerance = rounding * spread if rounding > 1e-6 else rounding
    np.testing.assert_allclose(extractor.predict_from_effects(rows), expected, rtol=0, atol=tolerance)
    np.testing.assert_allclose(extractor.predict_from_leaves(rows), expected, rtol=0, atol=tolerance)
    assert extractor.explained_share_ == 1.0



def xgb_objective(objective, **settings):
    def fit(X, y):
        return xgboost.XGBRegressor(n_estimators=30, max_depth=2, objective=objective, n_jobs=1, **settings).fit(X, y)
    return fit


def xgb_survival_aft(X, y):
    """A booster of accelerated failure time (trained on label bounds, which the scikit-learn API has not)."""
    rows = xgboost.DMatrix(X)
    rows.set_float_info("label_lower_bound", y)
    rows.set_float_info("label_upper_bound", y)
    booster = xgboost.train({"objective": "survival:aft", "max_depth": 2, "nthread": 1}, rows, 30)
    return SimpleNamespace(get_booster=lambda: booster)


def xgb_margin(model, X):
    return model.get_booster().predict(xgboost.DMatrix(X), output_margin=True)


def gbdt(kind, **settings):
    return lambda X, y: kind(n_estimators=20, max_depth=2, random_state=0, **settings).fit(X, y)


# Models that start from another margin than their siblings above: (fit on (X, target), extractor,
# the model's raw output, target: "positive", "labels" or "any")
STARTS = {
    **{"xgb-" + objective: (xgb_objective(objective), InterpretXGBoot, xgb_margin, target) for objective, target in (
        ("reg:absoluteerror", "any"), ("reg:pseudohubererror", "any"), ("reg:squaredlogerror", "positive"),
        ("count:poisson", "positive"), ("reg:gamma", "positive"), ("reg:tweedie", "positive"),
        ("survival:cox", "positive"), ("binary:hinge", "labels"))},
    "xgb-reg:quantileerror": (xgb_objective("reg:quantileerror", quantile_alpha=0.3), InterpretXGBoot, xgb_margin,
                              "any"),
    "xgb-survival:aft": (xgb_survival_aft, InterpretXGBoot, xgb_margin, "positive"),
    **{"gbdt-" + loss: (gbdt(GradientBoostingRegressor, loss=loss), InterpretGBDTRegressor,
                        lambda m, X: m.predict(X), "any") for loss in ("absolute_error", "huber", "quantile")},
    "gbdt-exponential": (gbdt(GradientBoostingClassifier, loss="exponential"), InterpretGBDTClassifier,
                         lambda m, X: m.decision_function(X), "labels"),
    "gbdt-regressor-init-zero": (gbdt(GradientBoostingRegressor, init="zero"), InterpretGBDTRegressor,
                                 lambda m, X: m.predict(X), "any"),
    "gbdt-classifier-init-zero": (gbdt(GradientBoostingClassifier, init="zero"), InterpretGBDTClassifier,
                                  lambda m, X: m.decision_function(X), "labels"),
}


@pytest.mark.parametrize("kind", sorted(STARTS))
def test_effects_start_where_the_model_starts(data, kind):
    """Depth 2: the intercept and the effects add up to the raw output, whatever the objective
    or loss makes the model start from."""
    fit, extractor_class, raw_output, target = STARTS[kind]
    X, y, labels = data
    model = fit(X, {"positive": np.exp(y / 3), "labels": labels, "any": y}[target])
    extractor = extractor_class(model, NAMES, TYPES).set_data(X)
    expected = raw_output(model, X)
    np.testing.assert_allclose(extractor.predict_from_effects(X), expected, rtol=0, atol=1e-5 * np.ptp(expected))


@pytest.mark.parametrize("kind", ["xgb-regressor", "xgb-classifier", "xgb-logitraw"])
def test_booster_marginals_are_read_without_the_leaves(data, kind):
    """The split values read from the booster's model hold every bound of the leaves read from
    its node table: the shares counted on them give the effects of the leaves' own cut points."""
    fit, _, _, target, _ = MODELS[kind]
    X = data[0]
    model = fit(X, data[target])
    record = xgb_trees.count_booster_marginals(model, pd.DataFrame(X), n_jobs=2)
    extractor = InterpretXGBoot(model, NAMES, TYPES).set_data(X[:5], marginals=record)
    on_leaves = count_marginals_on(InterpretConstantTreeBase.split_points(extractor), X, False)
    twin = InterpretXGBoot(model, NAMES, TYPES).set_data(X[:5], marginals=on_leaves)
    np.testing.assert_array_equal(extractor._effects["tables"], twin._effects["tables"])
    assert extractor.intercept_ == twin.intercept_


@pytest.fixture(scope="module")
def few_values():
    """400 rows of four features with five values each, the first two dependent: the partial
    dependence under the product of the marginals enumerates 125 rows a value."""
    rng = np.random.default_rng(1)
    X = rng.choice([-1.0, 0.0, 0.5, 1.5, 3.0], size=(400, 4), p=[0.1, 0.3, 0.2, 0.3, 0.1])
    tied = rng.random(len(X)) < 0.5
    X[tied, 1] = X[tied, 0]
    y = X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + X[:, 3] * (X[:, 2] > 0) + 0.3 * rng.normal(size=len(X))
    return X, y, (y > np.median(y)).astype(int)


# (fit on (X, target, depth), extractor class, the model's raw output, target index, rounding)
AT_DEPTH = {
    "xgb-regressor": (lambda X, y, depth: xgboost.XGBRegressor(n_estimators=30, max_depth=depth, n_jobs=2).fit(X, y),
                      *MODELS["xgb-regressor"][1:]),
    "xgb-classifier": (lambda X, y, depth: xgboost.XGBClassifier(n_estimators=30, max_depth=depth,
                                                                 n_jobs=2).fit(X, y), *MODELS["xgb-classifier"][1:]),
    "rf-classifier": (lambda X, y, depth: RandomForestClassifier(10, max_depth=depth, random_state=0).fit(X, y),
                      *MODELS["rf-classifier"][1:]),
    "gbdt-regressor": (lambda X, y, depth: GradientBoostingRegressor(n_estimators=20, max_depth=depth,
                                                                     random_state=0).fit(X, y),
                       *MODELS["gbdt-regressor"][1:]),
    "gbdt-classifier": (lambda X, y, depth: GradientBoostingClassifier(n_estimators=20, max_depth=depth,
                                                                       random_state=0).fit(X, y),
                        *MODELS["gbdt-classifier"][1:]),
    "catboost-regressor": (lambda X, y, depth: catboost.CatBoostRegressor(
        iterations=20, depth=depth, verbose=0, random_seed=0, thread_count=2, allow_writing_files=False).fit(X, y),
        *MODELS["catboost-regressor"][1:]),
    "tree-regressor": (lambda X, y, depth: DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, y),
                       InterpretDecisionTreeEffects, lambda m, X: m.predict(X), 1, 1e-9),
}


@pytest.mark.parametrize("depth", [2, 4, 6])
@pytest.mark.parametrize("kind", sorted(AT_DEPTH))
def test_main_effects_are_the_partial_dependence_at_any_depth(few_values, kind, depth):
    """Every main effect is the model's partial dependence under the product of the features'
    marginals over the rows given, centred: enumerated from the model's own raw output, in
    float64 (XGBoost sums its trees in float32)."""
    fit, extractor_class, raw_output, target, rounding = AT_DEPTH[kind]
    X = few_values[0]
    model = fit(X, few_values[target], depth)
    extractor = extractor_class(model, NAMES, TYPES).set_data(X)
    assert (extractor.n_decomposed_leaves_ > 0) == (depth > 2)
    levels, shares = zip(*(np.unique(X[:, column], return_counts=True) for column in range(4)))
    shares = [counts / counts.sum() for counts in shares]
    for feature in range(4):
        others = [column for column in range(4) if column != feature]
        combos = np.array(np.meshgrid(*(levels[c] for c in others), indexing="ij")).reshape(3, -1).T
        weight = np.prod(np.array(np.meshgrid(*(shares[c] for c in others), indexing="ij")).reshape(3, -1), axis=0)
        probe = np.empty((len(levels[feature]) * len(combos), 4))
        probe[:, others] = np.tile(combos, (len(levels[feature]), 1))
        probe[:, feature] = np.repeat(levels[feature], len(combos))
        dependence = raw_output(model, probe).reshape(len(levels[feature]), -1) @ weight
        dependence -= shares[feature] @ dependence
        along = np.zeros((len(levels[feature]), 4))
        along[:, feature] = levels[feature]
        tolerance = rounding * np.ptp(dependence) if rounding > 1e-6 else rounding
        np.testing.assert_allclose(extractor.predict_effect(feature, along), dependence, rtol=0, atol=tolerance)


def three_classes(y):
    return np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))


def categorical_frame(X):
    frame = pd.DataFrame(X, columns=NAMES)
    frame["d"] = pd.Categorical(np.where(X[:, 3] > 0.5, "u", np.where(X[:, 3] > -0.5, "v", "w")))
    return frame


def depth_two_catboost(policy):
    return catboost.CatBoostRegressor(iterations=5, depth=2, grow_policy=policy, verbose=0, random_seed=0,
                                      thread_count=1, allow_writing_files=False)


# Models whose raw output the extractors cannot rebuild exactly: (fit on (X, y), extractor, message)
REFUSED = {
    "xgboost-dart": (lambda X, y: xgboost.XGBRegressor(n_estimators=10, max_depth=2, booster="dart", rate_drop=0.3,
                                                       n_jobs=1).fit(X, y), InterpretXGBoot, "'dart' booster"),
    "xgboost-linear": (lambda X, y: xgboost.XGBRegressor(n_estimators=5, booster="gblinear", n_jobs=1).fit(X, y),
                       InterpretXGBoot, "'gblinear' booster"),
    "xgboost-category-sets": (lambda X, y: xgboost.XGBRegressor(n_estimators=10, max_depth=2, enable_categorical=True,
                                                                n_jobs=1).fit(categorical_frame(X), y),
                              InterpretXGBoot, "category sets"),
    "xgboost-three-classes": (lambda X, y: xgboost.XGBClassifier(n_estimators=5, max_depth=2,
                                                                 n_jobs=1).fit(X, three_classes(y)),
                              InterpretXGBoot, "3 classes"),
    "catboost-depthwise": (lambda X, y: depth_two_catboost("Depthwise").fit(X, y), InterpretCATBoost,
                           "not symmetric"),
    "catboost-lossguide": (lambda X, y: depth_two_catboost("Lossguide").fit(X, y), InterpretCATBoost,
                           "not symmetric"),
    "gbdt-three-classes": (lambda X, y: GradientBoostingClassifier(n_estimators=5, max_depth=2,
                                                                   random_state=0).fit(X, three_classes(y)),
                           InterpretGBDTClassifier, "3 classes"),
    "xgboost-poisson-of-zeros": (lambda X, y: xgboost.XGBRegressor(n_estimators=3, objective="count:poisson",
                                                                   n_jobs=1).fit(X, np.zeros(len(X))),
                                 InterpretXGBoot, "'count:poisson'.*base score of 0"),
    "gbdt-init-estimator": (lambda X, y: GradientBoostingRegressor(n_estimators=5, max_depth=2, init=LinearRegression(),
                                                                   random_state=0).fit(X, y),
                            InterpretGBDTRegressor, r"init \(LinearRegression\).*start to be a constant.*init=None"),
    "catboost-categorical-features": (lambda X, y: catboost.CatBoostRegressor(
        iterations=5, depth=2, cat_features=["d"], verbose=0, random_seed=0, thread_count=1,
        allow_writing_files=False).fit(categorical_frame(X), y), InterpretCATBoost,
        "categorical features 'd' \\(cat_features\\).*train without categorical features"),
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("kind", sorted(REFUSED))
def test_models_the_effects_cannot_rebuild_are_refused(data, kind):
    fit, extractor_class, message = REFUSED[kind]
    model = fit(data[0], data[1])
    with pytest.raises(ValueError, match=message):
        extractor_class(model, NAMES, TYPES, purification=False)


def test_xgboost_routes_values_next_to_a_split_as_the_booster():
    # A split at 1.5: the float32 number just below it goes left, unlike a threshold
    # moved down by 1e-7, which would send it right.
    X = np.repeat([[1.0], [2.0]], 50, axis=0)
    model = xgboost.XGBRegressor(n_estimators=1, max_depth=1, learning_rate=1.0, n_jobs=1,
                                 base_score=0.0).fit(X, X[:, 0] * 10)
    split = float(model.get_booster().trees_to_dataframe()["Split"][0])
    extractor = InterpretXGBoot(model, ["x"], ["numerical"], purification=False)
    probes = np.array([[split], [float(np.nextafter(np.float32(split), np.float32(0)))], [split - 5e-8]])
    np.testing.assert_allclose(extractor.predict_from_effects(probes), model.predict(probes, output_margin=True),
                               atol=1e-5)
    assert extractor.leaf_nodes_[0]["splits"]["f0"]["upper"] == split


def test_xgboost_splits_integer_and_boolean_columns_where_the_booster_does():
    """The node table writes the split of an integer column rounded up to a whole number, and
    cannot write a boolean column's: the effects route every value, fractions included, by
    the booster's own split values."""
    rng = np.random.default_rng(5)
    count = pd.array(rng.integers(0, 5, 400), dtype="Int64")
    count[::6] = pd.NA  # parted from the present values by a split past the largest of them
    frame = pd.DataFrame({"x": rng.normal(size=400), "count": count,
                          "flag": pd.array(rng.random(400) > 0.5, dtype="boolean")})
    y = frame["x"] + frame["count"].astype(float).fillna(9.0) + 2 * frame["flag"].astype(float)
    model = xgboost.XGBRegressor(n_estimators=20, max_depth=2, n_jobs=1).fit(frame, y)
    assert model.get_booster().feature_types == ["float", "int", "i"]
    extractor = InterpretXGBoot(model, list(frame.columns), ["numerical"] * 3).set_data(frame)
    probe = pd.DataFrame({"x": np.zeros(45), "count": np.linspace(-1.0, 10.0, 45),
                          "flag": np.tile([0.0, 0.5, 1.0], 15)})
    expected = model.predict(probe, output_margin=True)
    np.testing.assert_allclose(extractor.predict_from_effects(probe), expected, rtol=0, atol=1e-5 * np.ptp(expected))
    assert model.get_booster().feature_types == ["float", "int", "i"]


def test_xgboost_node_arrays_and_intercept(monkeypatch):
    seen_trees = []

    def recording(**arguments):
        seen_trees.append(arguments)
        return search_nodes(**arguments)

    monkeypatch.setattr(xgb_trees, "search_nodes", recording)
    X = np.random.default_rng(1).normal(size=(300, 3))
    model = xgboost.XGBRegressor(n_estimators=2, max_depth=1, n_jobs=1).fit(X, X[:, 0])
    table = model.get_booster().trees_to_dataframe()
    extractor = InterpretXGBoot(model, ["p", "q", "r"], ["numerical"] * 3, purification=False)
    seen_trees.clear()
    records, intercept = extractor._leaf_flatting()
    assert intercept == 0 and len(records) == 4 and len(seen_trees) == 2
    tree = seen_trees[0]["tree"]
    root = table.iloc[0]
    np.testing.assert_array_equal(tree["feature"], [0, -2, -2])
    np.testing.assert_array_equal(tree["threshold"], [np.float32(root["Split"]), -2, -2])
    np.testing.assert_array_equal(tree["children_left"], [1, -2, -2])
    np.testing.assert_array_equal(tree["children_right"], [2, -2, -2])
    np.testing.assert_allclose(tree["value"], table["Gain"][:3])
    assert seen_trees[0]["lr"] == 1.0 and seen_trees[0]["rule"] == {} and seen_trees[0]["node_id"] == 0
    assert InterpretXGBoot.RIGHT_INCLUDE is False and InterpretXGBoot.FLOAT32 is False


def test_xgboost_single_leaf_trees_form_the_intercept():
    X = np.random.default_rng(2).normal(size=(100, 2))
    model = xgboost.XGBRegressor(n_estimators=3, max_depth=2, gamma=1e9, n_jobs=1, base_score=0.25).fit(X, X[:, 0])
    extractor = InterpretXGBoot(model, ["p", "q"], ["numerical"] * 2, purification=False)
    leaves = model.get_booster().trees_to_dataframe()["Gain"].sum()
    assert extractor.leaf_nodes_ == []
    assert extractor.leaf_intercept_ == pytest.approx(leaves)
    assert extractor.intercept_ == pytest.approx(leaves + 0.25)
    np.testing.assert_allclose(extractor.predict_from_effects(X), model.predict(X, output_margin=True), atol=1e-6)


# Models whose base score sits at 0 or 1, or beyond 1e-6 of it: XGBoost starts them from
# the margin of a base score held within [1e-6, 1 - 1e-6].
EDGE_BASE_SCORES = {
    "classifier-of-one-class": lambda X: xgboost.XGBClassifier(n_estimators=3, n_jobs=1).fit(X, np.zeros(len(X))),
    "logistic-target-of-ones": lambda X: xgboost.XGBRegressor(n_estimators=3, objective="reg:logistic",
                                                              n_jobs=1).fit(X, np.ones(len(X))),
    "base-score-1e-7": lambda X: xgboost.XGBClassifier(n_estimators=3, max_depth=2, base_score=1e-7,
                                                       n_jobs=1).fit(X, (X[:, 0] > 0).astype(int)),
    "base-score-0.3": lambda X: xgboost.XGBClassifier(n_estimators=3, max_depth=2, base_score=0.3,
                                                      n_jobs=1).fit(X, (X[:, 0] > 0).astype(int)),
}


@pytest.mark.parametrize("kind", sorted(EDGE_BASE_SCORES))
def test_xgboost_logistic_margins_start_where_the_booster_starts(kind):
    X = np.random.default_rng(4).normal(size=(200, 2))
    model = EDGE_BASE_SCORES[kind](X)
    extractor = InterpretXGBoot(model, ["p", "q"], ["numerical"] * 2, purification=False)
    np.testing.assert_allclose(extractor.predict_from_effects(X), model.predict(X, output_margin=True), atol=1e-5)


@pytest.mark.parametrize("named", [True, False])
def test_xgboost_feature_index_comes_from_the_booster(named):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 8))
    columns = ["x%d" % i for i in range(8)]
    model = xgboost.XGBRegressor(n_estimators=2, max_depth=1, n_jobs=1)
    model.fit(pd.DataFrame(X, columns=columns) if named else X, X[:, 7])
    records, _ = InterpretXGBoot(model, columns, ["numerical"] * 8, purification=False)._leaf_flatting()
    assert {key for record in records for key in record["splits"]} == {"f7"}


def test_random_forest_tree_weights_and_class_shares(monkeypatch, data):
    calls = []

    def recording(**arguments):
        calls.append(arguments)
        return search_nodes(**arguments)

    monkeypatch.setattr(rf_trees, "search_nodes", recording)
    X, y, labels = data
    forest = RandomForestClassifier(3, max_depth=2, random_state=0).fit(X, labels)
    extractor = InterpretRFClassifier(forest, NAMES, TYPES, purification=False)
    calls.clear()
    records, intercept = extractor._leaf_flatting()
    assert intercept == 0 and type(intercept) is int
    assert [call["lr"] for call in calls] == [1.0 / 3] * 3
    weights = forest.estimators_[0].tree_.value[:, 0, :]
    np.testing.assert_allclose(calls[0]["tree"]["value"], weights[:, 1] / weights.sum(axis=1))
    assert calls[0]["rule"] is not calls[1]["rule"]
    empty = SimpleNamespace(estimators_=[])
    assert InterpretRFRegressor(empty, NAMES, TYPES, purification=False).leaf_nodes_ == []


@pytest.mark.parametrize("prior, intercept", [(0.5, 0.0), (0.2, np.log(0.25)), (0.75, np.log(3.0))])
def test_gradient_boosting_intercepts(prior, intercept):
    classifier = SimpleNamespace(estimators_=np.empty((0, 1)), learning_rate=0.1,
                                 init_=SimpleNamespace(class_prior_=np.array([1 - prior, prior])))
    assert InterpretGBDTClassifier(classifier, NAMES, TYPES, purification=False).leaf_intercept_ == pytest.approx(
        intercept)
    regressor = SimpleNamespace(estimators_=np.empty((0, 1)), learning_rate=0.1,
                                init_=SimpleNamespace(constant_=np.array([[12.5]])))
    assert InterpretGBDTRegressor(regressor, NAMES, TYPES, purification=False).intercept_ == 12.5


def test_gradient_boosting_trees_enter_at_the_learning_rate(monkeypatch, data):
    rates = []
    monkeypatch.setattr(gbdt_trees, "search_nodes", lambda **arguments: rates.append(arguments["lr"]) or [])
    X, y, _ = data
    model = GradientBoostingRegressor(n_estimators=5, max_depth=1, learning_rate=0.1, random_state=0).fit(X, y)
    InterpretGBDTRegressor(model, NAMES, TYPES, purification=False)
    assert rates == [0.1] * 5


class FakeCatBoost:
    """The CatBoost members the extractor reads, with hand-written trees."""

    def __init__(self, splits, leaf_values, leaf_counts, borders, scale_and_bias=(1.0, 0.0), nan_mode="Min",
                 nan_treatments=None):
        self.tree_count_ = len(splits)
        self._splits = splits
        self._values = leaf_values
        self._object = SimpleNamespace(_get_tree_leaf_counts=lambda: leaf_counts)
        self._borders = borders
        self._scale_and_bias = scale_and_bias
        self._nan_mode = nan_mode
        # A feature that had no missing values in training compares them as they are.
        self._nan_treatments = nan_treatments or {feature: "AsIs" for feature in borders}

    def get_all_params(self):
        return {"nan_mode": self._nan_mode}

    def _get_nan_treatments(self):
        return self._nan_treatments

    def get_leaf_values(self):
        return np.asarray(self._values, dtype=float)

    def _get_tree_splits(self, tree, pool):
        assert pool is None
        return self._splits[tree]

    def get_borders(self):
        return self._borders

    def get_scale_and_bias(self):
        return self._scale_and_bias

    def get_cat_feature_indices(self):
        return []


def catboost_records(model):
    return InterpretCATBoost(model, ["f%d" % i for i in range(4)], ["numerical"] * 4,
                             purification=False)._leaf_flatting()


# Which of the four leaves of two splits (leaf 0 below both, leaf 3 above both) missing
# values of the first and of the second feature reach, by the model's nan_mode and the
# treatment it keeps per feature: "AsTrue" (gaps in training under "Max") above every border;
# "AsFalse" (gaps under "Min") and "AsIs" (no gaps, whatever the mode) below.
CATBOOST_MISSING_ROUTES = {
    ("Min", "AsFalse", "AsIs"): [(True, True), (False, True), (True, False), (False, False)],
    ("Max", "AsTrue", "AsTrue"): [(False, False), (True, False), (False, True), (True, True)],
    ("Max", "AsTrue", "AsIs"): [(False, True), (True, True), (False, False), (True, False)],
    ("Max", "AsIs", "AsIs"): [(True, True), (False, True), (True, False), (False, False)],
    ("Forbidden", "AsIs", "AsIs"): None,
}


@pytest.mark.parametrize("nan_mode, first, second", sorted(CATBOOST_MISSING_ROUTES))
def test_catboost_leaf_codes_and_bounds(nan_mode, first, second):
    model = FakeCatBoost([["0, bin=0.5", "3, bin=1.25"]], [1.0, 2.0, 3.0, 4.0], [4], {0: [0.5], 3: [1.25]},
                         nan_mode=nan_mode, nan_treatments={0: first, 1: "AsIs", 2: "AsIs", 3: second})
    records, intercept = catboost_records(model)
    bounds = [{key: (b["lower"], b["upper"]) for key, b in r["splits"].items()} for r in records]
    assert bounds == [{"f0": (-INF, 0.5), "f3": (-INF, 1.25)}, {"f0": (0.5, INF), "f3": (-INF, 1.25)},
                      {"f0": (-INF, 0.5), "f3": (1.25, INF)}, {"f0": (0.5, INF), "f3": (1.25, INF)}]
    assert [r["values"] for r in records] == [1.0, 2.0, 3.0, 4.0] and intercept == 0
    assert [list(r["splits"]) for r in records] == [["f0", "f3"]] * 4
    routes = [tuple(r["splits"][key].get("missing") for key in ("f0", "f3")) for r in records]
    expected = CATBOOST_MISSING_ROUTES[nan_mode, first, second]
    assert routes == (expected or [(None, None)] * 4)


def test_catboost_invalid_leaves_borders_and_offsets():
    model = FakeCatBoost([["2, bin=0.5", "2, bin=0.8"], ["1, bin=0.31"], []],
                         [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], [4, 2, 1],
                         {1: [0.1, 0.3125, 0.9], 2: [0.5, 0.8]})
    records, intercept = catboost_records(model)
    assert [(r["splits"]["f2"]["lower"], r["splits"]["f2"]["upper"]) for r in records[:3]] == [
        (-INF, 0.5), (0.5, 0.8), (0.8, INF)]
    assert [r["values"] for r in records] == [1.0, 2.0, 4.0, 5.0, 6.0]
    assert records[3]["splits"]["f1"] == {"upper": 0.3125, "lower": -INF, "missing": True}
    assert intercept == 7.0
    # A split value halfway between two borders takes the first of them.
    tie = FakeCatBoost([["0, bin=0.5"]], [1.0, 2.0], [2], {0: [0.0, 1.0]})
    assert catboost_records(tie)[0][0]["splits"]["f0"]["upper"] == 0.0
    assert catboost_records(FakeCatBoost([], [], [], {})) == ([], 0)


def test_catboost_scale_and_bias_enter_the_effects(data):
    X, y, _ = data
    model = catboost_model(catboost.CatBoostRegressor)(X, y)
    model.set_scale_and_bias(2.0, 0.5)
    extractor = InterpretCATBoost(model, NAMES, TYPES)
    extractor.set_data(X)
    np.testing.assert_allclose(extractor.predict_from_effects(X), model.predict(X, prediction_type="RawFormulaVal"),
                               atol=1e-9)


def test_catboost_is_the_pinned_release():
    # The extractor reads CatBoost's private members: it is tested against one release.
    pyproject = (Path(__file__).resolve().parents[5] / "pyproject.toml").read_text()
    pinned = re.search(r'"catboost==([0-9.]+)"', pyproject).group(1)
    assert catboost.__version__ == pinned


def test_deep_decision_tree_measures_what_it_leaves_out(data):
    X, y, _ = data
    tree = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, y)
    extractor = InterpretDecisionTreeEffects(tree, NAMES, TYPES)
    with pytest.raises(RuntimeError, match="set_data"):
        extractor.kavrin_effects_
    extractor.set_data(X)
    output = tree.predict(X)
    kept = extractor.predict_from_effects(X)
    assert extractor.explained_share_ == pytest.approx(1 - np.var(output - kept) / np.var(output), abs=1e-9)
    assert 0.5 < extractor.explained_share_ < 1.0


SMALL_TREE = {  # root splits f1 at 0.5; its right child splits f0 at 2.0 and then f1 again at 0.75
    "value": np.array([[[9.0]], [[1.0]], [[9.0]], [[9.0]], [[2.0]], [[3.0]], [[4.0]]]),
    "feature": np.array([1, -2, 0, 1, -2, -2, -2]),
    "threshold": np.array([0.5, -2, 2.0, 0.75, -2, -2, -2]),
    "children_left": np.array([1, -1, 3, 4, -1, -1, -1]),
    "children_right": np.array([2, -1, 6, 5, -1, -1, -1]),
}


def test_search_nodes_bounds_values_and_order():
    rule = {"f3": {"lower": -1.0, "upper": INF}}
    records = search_nodes(tree=SMALL_TREE, node_id=0, rule=rule, lr=0.5)
    assert rule == {"f3": {"lower": -1.0, "upper": INF}}
    assert [r["values"] for r in records] == [0.5, 1.0, 1.5, 2.0]
    assert records[0]["splits"] == {"f3": {"lower": -1.0, "upper": INF}, "f1": {"lower": -INF, "upper": 0.5}}
    assert records[1]["splits"]["f1"] == {"lower": 0.5, "upper": 0.75}
    assert records[2]["splits"]["f1"] == {"lower": 0.75, "upper": INF}
    assert records[3]["splits"]["f0"] == {"lower": 2.0, "upper": INF}
    records[0]["splits"]["f3"]["lower"] = 5.0
    assert records[1]["splits"]["f3"]["lower"] == -1.0


def test_search_nodes_on_a_root_leaf():
    leaf = {"value": np.array([3.0]), "feature": np.array([-2]), "threshold": np.array([-2.0]),
            "children_left": np.array([-1]), "children_right": np.array([-1])}
    assert search_nodes(tree=leaf, node_id=0, rule={}, lr=2.0) == [{"splits": {}, "values": 6.0}]
