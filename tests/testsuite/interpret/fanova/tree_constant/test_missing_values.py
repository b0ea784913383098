"""Missing values in the constant-leaf effects: "missing" is one more value of each feature, routed
as the model routes it, with its share of the rows, so that the effects are the model's on rows
with missing values too."""

from __future__ import annotations

import itertools
import pickle

import catboost
import numpy as np
import pandas as pd
import pytest
import xgboost
from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor
from sklearn.tree import DecisionTreeRegressor

from kavrin.models import KvMoERegressor, KvXGBRegressor
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.catboost_trees import InterpretCATBoost
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.dt_trees import InterpretDecisionTreeEffects
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.gbdt_trees import InterpretGBDTRegressor
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.rf_trees import InterpretRFRegressor
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.xgb_trees import InterpretXGBoot
from kavrin.testsuite.interpret.moe import InterpretMoeFANOVA
from kavrin.utils.constants import REGRESSION
from tests.models.conftest import StandInDataSet

NAMES = ["x0", "x1", "x2", "x3", "x4"]
TYPES = ["numerical"] * 5
SENTINEL = -999.0


def gappy_rows(n_rows, seed=0):
    """Independent features of four values each; x1 misses in 30% of the rows, x3 in 15%."""
    rng = np.random.default_rng(seed)
    X = rng.choice([-1.0, 0.0, 0.5, 1.5], size=(n_rows, 5), p=[0.2, 0.3, 0.3, 0.2])
    X[rng.random(n_rows) < 0.3, 1] = np.nan
    X[rng.random(n_rows) < 0.15, 3] = np.nan
    return X


def target(X):
    """1.5 x0 + x0 x1 + 2 [x1 missing] + x2 x3 + sin 2 x4, a missing value read as 1 in the products."""
    x1, x3 = (np.where(np.isnan(X[:, column]), 1.0, X[:, column]) for column in (1, 3))
    return 1.5 * X[:, 0] + X[:, 0] * x1 + 2.0 * np.isnan(X[:, 1]) + X[:, 2] * x3 + np.sin(2 * X[:, 4])


@pytest.fixture(scope="module")
def gappy():
    X = gappy_rows(4000)
    return X, target(X)


def value_shares(column):
    """A column's distinct values and "missing" (NaN) last, and their shares of all rows ("missing"
    has share 0 when no row misses it)."""
    missing = np.isnan(column)
    levels, counts = np.unique(column[~missing], return_counts=True)
    return np.append(levels, np.nan), np.append(counts, missing.sum()) / len(column)


def partial_dependence(raw_output, X, feature, missing=np.nan):
    """The model's partial dependence on ``feature`` at each of its values, "missing" included,
    under the product of every feature's shares over the rows of ``X``, enumerated from the
    model's own raw output and centred; a missing value is given to the model as ``missing``."""
    levels, shares = zip(*(value_shares(X[:, column]) for column in range(X.shape[1])))
    others = [column for column in range(X.shape[1]) if column != feature]
    combos = np.array(list(itertools.product(*(levels[column] for column in others))))
    weight = np.prod(np.array(list(itertools.product(*(shares[column] for column in others)))), axis=1)
    probe = np.empty((len(levels[feature]) * len(combos), X.shape[1]))
    probe[:, others] = np.tile(combos, (len(levels[feature]), 1))
    probe[:, feature] = np.repeat(levels[feature], len(combos))
    probe[np.isnan(probe)] = missing
    dependence = raw_output(probe).reshape(len(levels[feature]), -1) @ weight
    return levels[feature], dependence - shares[feature] @ dependence


def xgb_margin(model):
    return lambda rows: model.predict(rows, output_margin=True)


def catboost_raw(model):
    return lambda rows: model.predict(rows, prediction_type="RawFormulaVal")


def catboost_fit(nan_mode, kind=catboost.CatBoostRegressor):
    def fit(X, y, depth):
        if kind is catboost.CatBoostClassifier:
            y = (y > np.median(y)).astype(int)
        return kind(iterations=40, depth=depth, nan_mode=nan_mode, verbose=0, random_seed=0, thread_count=2,
                    allow_writing_files=False).fit(X, y)
    return fit


# (fit on (X, y, depth), extractor class, the model's raw output, rounding relative to its spread)
ENGINES = {
    "xgboost": (lambda X, y, depth: xgboost.XGBRegressor(n_estimators=40, max_depth=depth, n_jobs=2).fit(X, y),
                InterpretXGBoot, xgb_margin, 1e-5),
    "decision-tree": (lambda X, y, depth: DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, y),
                      InterpretDecisionTreeEffects, lambda model: model.predict, 1e-12),
    "random-forest": (lambda X, y, depth: RandomForestRegressor(8, max_depth=depth, random_state=0).fit(X, y),
                      InterpretRFRegressor, lambda model: model.predict, 1e-12),
    "catboost-min": (catboost_fit("Min"), InterpretCATBoost, catboost_raw, 1e-12),
    "catboost-max": (catboost_fit("Max"), InterpretCATBoost, catboost_raw, 1e-12),
    "catboost-max-classifier": (catboost_fit("Max", catboost.CatBoostClassifier), InterpretCATBoost, catboost_raw,
                                1e-12),
}


@pytest.mark.parametrize("depth", [2, 5])
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_main_effects_are_the_partial_dependence_with_missing_cells(gappy, engine, depth):
    """Every main effect, at each value of its feature and at "missing", is the model's partial
    dependence under the product of the marginals in which "missing" is one more value with its
    share of all the rows; its record holds that effect and share. At depth 2 the intercept and
    the effects rebuild the raw output on every row, those missing values included, and on new
    rows missing a feature that no training row missed (x0, x2, x4)."""
    X, y = gappy
    fit, extractor_class, raw_output, rounding = ENGINES[engine]
    model = fit(X, y, depth)
    output = raw_output(model)
    extractor = extractor_class(model, NAMES, TYPES).set_data(X)
    records = extractor.kavrin_effects_["main_effect"]
    for feature, name in enumerate(NAMES):
        levels, dependence = partial_dependence(output, X, feature)
        along = np.zeros((len(levels), 5))
        along[:, feature] = levels
        atol = max(rounding * np.ptp(dependence), 1e-12)
        np.testing.assert_allclose(extractor.predict_effect(feature, along), dependence, rtol=0, atol=atol)
        if name in records:
            share = np.isnan(X[:, feature]).mean()
            assert records[name]["missing_share"] == pytest.approx(share, abs=1e-15)
            assert records[name]["missing"] == pytest.approx(dependence[-1], abs=atol)
    if depth == 2:
        # Each feature in turn missing from 200 rows, beside the rows that miss values.
        new = np.repeat(X[:200], 5, axis=0)
        new[np.arange(len(new)), np.arange(len(new)) % 5] = np.nan
        rows = np.vstack([X[np.isnan(X).any(axis=1)], new])
        expected = output(rows)
        np.testing.assert_allclose(extractor.predict_from_effects(rows), expected, rtol=0,
                                   atol=rounding * np.ptp(expected))


def without_routes(extractor_class):
    """The extractor as it read the trees before missing values had a cell: no route."""

    class WithoutRoutes(extractor_class):
        def _leaf_flatting(self):
            records, intercept = extractor_class._leaf_flatting(self)
            for record in records:
                for bounds in record["splits"].values():
                    bounds.pop("missing")
            return records, intercept

    return WithoutRoutes


@pytest.mark.parametrize("depth", [2, 5])
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_complete_rows_give_the_effects_they_gave(gappy, engine, depth):
    """On rows that miss no value every missing cell has share 0: the tables, cut points and
    intercept are, bit for bit, those of the same trees read without routes for missing values."""
    X, y = gappy
    fit, extractor_class, _, _ = ENGINES[engine]
    model = fit(X, y, depth)
    complete = np.where(np.isnan(X), 0.25, X)
    routed = extractor_class(model, NAMES, TYPES).set_data(complete)
    plain = without_routes(extractor_class)(model, NAMES, TYPES).set_data(complete)
    assert routed.routes_missing_ and not plain.routes_missing_
    assert routed.intercept_ == plain.intercept_ and routed.explained_share_ == plain.explained_share_
    for group, effects in routed.kavrin_effects_.items():
        before = plain.kavrin_effects_[group]
        assert list(effects) == list(before)
        for name, record in effects.items():
            assert {key: value for key, value in record.items() if key.startswith("missing_share")} == (
                {"missing_share": 0.0} if group == "main_effect" else {"missing_share1": 0.0, "missing_share2": 0.0})
            for key, value in before[name].items():
                np.testing.assert_array_equal(record[key], value, strict=True)
    np.testing.assert_array_equal(routed.predict_effects(complete), plain.predict_effects(complete))


# Models that take no missing values: their effects have no missing cell and stay NaN there.
UNROUTED = {
    "gradient-boosting": lambda X, y: InterpretGBDTRegressor(
        GradientBoostingRegressor(n_estimators=20, max_depth=2, random_state=0).fit(X, y), NAMES, TYPES),
    "catboost-forbidden": lambda X, y: InterpretCATBoost(catboost_fit("Forbidden")(X, y, 2), NAMES, TYPES),
}


@pytest.mark.parametrize("kind", sorted(UNROUTED))
def test_models_that_take_no_missing_values_are_unchanged(gappy, kind):
    X, y = gappy
    complete = np.where(np.isnan(X), 0.25, X)
    extractor = UNROUTED[kind](complete, y).set_data(X)
    assert not extractor.routes_missing_
    assert all(not key.startswith("missing") for group in extractor.kavrin_effects_.values()
               for record in group.values() for key in record)
    values = extractor.predict_effect(1, X)
    np.testing.assert_array_equal(np.isnan(values), np.isnan(X[:, 1]))


def test_the_model_number_for_missing_is_read_as_missing(gappy):
    """XGBoost's ``missing=-999``: the sentinel is counted and evaluated at each feature's missing
    cell, so the effects rebuild the raw output on the rows that hold it and x1's effect there is
    the model's partial dependence at "missing", not that of a value below every cut."""
    X, y = gappy
    given = np.where(np.isnan(X), SENTINEL, X)
    model = KvXGBRegressor(n_estimators=40, max_depth=2, missing=SENTINEL, n_jobs=2).fit(given, y)
    model.extract_model_info(given, NAMES)
    assert model.missing_value_ == SENTINEL == model.fanova_extractor_.missing_value_
    np.testing.assert_array_equal(model.fanova_marginals_["missing"], np.isnan(X).sum(axis=0))
    output = xgb_margin(model.estimator)
    gaps = np.isnan(X).any(axis=1)
    expected = output(given[gaps])
    np.testing.assert_allclose(model.fanova_extractor_.predict_from_effects(given[gaps]), expected, rtol=0,
                               atol=1e-5 * np.ptp(expected))
    _, dependence = partial_dependence(output, X, 1, missing=SENTINEL)
    at_sentinel = model.predict_effect(1, np.array([[0.0, SENTINEL, 0.0, 0.0, 0.0]]))[0]
    assert at_sentinel == pytest.approx(dependence[-1], abs=1e-5 * np.ptp(dependence))
    assert np.sign(at_sentinel) == np.sign(dependence[-1]) != 0
    assert model.kavrin_effects_["main_effect"]["x1"]["missing"] == at_sentinel
    # A NaN is missing too, and follows the same route.
    assert model.predict_effect(1, np.array([[0.0, np.nan, 0.0, 0.0, 0.0]]))[0] == at_sentinel


def gappy_dataset(X, y):
    frame = pd.DataFrame(X, columns=NAMES)
    frame["y"] = y
    return StandInDataSet(frame, target="y", task_type=REGRESSION)


def bar_labels(result):
    """The text beside each bar of a local chart, by the bar's name."""
    return {item["value"][1]: item["label"]["formatter"] for item in result.options["series"][0]["data"]}


def test_local_explanations_and_importances_count_the_rows_missing_values(gappy):
    """A depth-6 model, where every feature interacts with x3: the explanation of a row missing
    only x3 is finite for every feature and adds up to its raw output; importances are the
    variances over all the rows, the missing ones included."""
    X, y = gappy
    model = KvXGBRegressor(n_estimators=40, max_depth=6, n_jobs=2).fit(X, y)
    host = model.interpret(gappy_dataset(X, y))
    row = int(np.flatnonzero(np.isnan(X[:, 3]) & ~np.isnan(X[:, 1]))[0])
    result = host.run_local_fi(sample_index=row, centered=False)
    local = result.value
    assert np.isfinite(local["Importance"]).all()
    ei = host.run_local_ei(sample_index=row)
    effects = ei.value["Importance"]
    assert np.isfinite(effects).all()
    # The missing value is written beside its bars as the effect charts label its cell; the
    # value record keeps the row's own value.
    assert np.isnan(local["Values"][3]) and bar_labels(result)["x3"] == "missing"
    expected = {name: ", ".join("missing" if part == "x3" else format(X[row, NAMES.index(part)], ".6g")
                                for part in name.split(" & ")) for name in ei.value["Name"] if "x3" in name}
    assert {name: text for name, text in bar_labels(ei).items() if "x3" in name} == expected
    assert np.sum(local["Importance"]) == pytest.approx(np.sum(effects), abs=1e-9)
    assert np.isfinite(host.run_local_fi(sample_index=row).value["Importance"]).all()

    values = model.fanova_extractor_.predict_effects(X)
    assert np.isfinite(values).all()
    names, shares = host.calculate_ei(X)
    np.testing.assert_allclose(shares, values.var(axis=0) / values.var(axis=0).sum(), rtol=1e-10)
    # Every row missing x1 reads x1's missing cell.
    np.testing.assert_array_equal(values[np.isnan(X[:, 1]), names.tolist().index("x1")],
                                  model.kavrin_effects_["main_effect"]["x1"]["missing"])


def stored_before(extractor):
    """The stored state of an extractor read and built before missing values had a cell:
    no route in its leaves, no missing share in its counts, tables without missing cells."""
    state = dict(extractor.__dict__)
    state["_leaves"] = {key: value for key, value in state["_leaves"].items() if key != "missing"}
    state["marginals_"] = {key: value for key, value in state["marginals_"].items() if key != "missing"}
    state.pop("missing_value_")
    effects = {key: value for key, value in extractor._effects.items() if key != "explained_share_rows"}
    tables, pointers, maps = [], [0], []
    for position, fidx in enumerate(extractor._fidx):
        table = extractor._table(position)
        tables.append((table[:-1] if len(fidx) == 1 else table[:-1, :-1]).ravel())
        pointers.append(pointers[-1] + tables[-1].size)
    map_pointers = effects["axis_map_ptr"]
    for axis in range(len(map_pointers) - 1):
        own = effects["axis_maps"][map_pointers[axis]:map_pointers[axis + 1]]
        maps.append(own[:-1])
    effects.update(tables=np.concatenate(tables) if tables else np.zeros(0), table_ptr=np.asarray(pointers),
                   axis_maps=np.concatenate(maps).astype(np.int32),
                   axis_map_ptr=np.concatenate([[0], np.cumsum([len(own) for own in maps])]))
    state["_effects"] = effects
    return state


def test_a_model_stored_before_keeps_its_shares_and_effects(gappy):
    """A built-in model stored before missing values had a cell: its kept extractor evaluates as
    it did (NaN at a missing value), and extracted again it keeps the shares it kept, with a
    missing share of 0, giving the effects it gave and a finite one at a missing value."""
    X, y = gappy
    model = KvXGBRegressor(n_estimators=40, max_depth=4, n_jobs=2).fit(X, y)
    model.fanova_marginals_.pop("missing")
    old = without_routes(InterpretXGBoot)(model.estimator, NAMES, TYPES).set_data(X, marginals=model.fanova_marginals_)
    model.fanova_extractor_ = type(old).__new__(InterpretXGBoot)
    model.fanova_extractor_.__dict__.update(stored_before(old))
    model.kavrin_effects_ = old.kavrin_effects_

    stored = pickle.loads(pickle.dumps(model))
    fidx_list = [0, 1, [0, 1], [1, 3], 3]
    np.testing.assert_array_equal(stored.predict_effect_list(fidx_list, X), old.predict_effect_list(fidx_list, X))
    assert np.isnan(stored.predict_effect(1, X[np.isnan(X[:, 1])])).all()

    stored.extract_model_info(X[:50], NAMES)
    assert "missing" not in stored.fanova_marginals_
    for group, effects in stored.kavrin_effects_.items():
        for name, record in effects.items():
            for key, value in old.kavrin_effects_[group][name].items():
                np.testing.assert_array_equal(record[key], value)
            assert all(record[key] == 0.0 for key in record if key.startswith("missing_share"))
    assert np.isfinite(stored.predict_effect_list(fidx_list, X)).all()


def test_the_experts_of_a_mixture_explain_rows_missing_values(gappy):
    """The experts take the missing values that the clustering features do not hold: each
    expert's effects of a row missing x1 and x3 are finite and add up to its raw output."""
    X, y = gappy
    model = KvMoERegressor(n_clusters=2, cluster_features=[0, 2], n_estimators=30).fit(X, y)
    host = InterpretMoeFANOVA(gappy_dataset(X, y), model)
    row = int(np.flatnonzero(np.isnan(X[:, 1]) & np.isnan(X[:, 3]))[0])
    effects = host.run_local_ei(sample_index=row).value
    assert list(effects) == list(model.estimators_)
    for key, expert in model.estimators_.items():
        values = effects[key]["Importance"]
        margin = expert.estimator.predict(X[[row]], output_margin=True)[0]
        assert np.isfinite(values).all()
        assert expert.fanova_extractor_.intercept_ + np.sum(values) == pytest.approx(margin, abs=1e-5)


def test_the_averaged_and_overlaid_effects_of_a_mixture_show_their_missing_cells(gappy):
    """x1, missing in 30% of the rows and read by no gate: its effect averaged over the experts
    has a missing cell, the experts' own averaged with the gates' mean weights, drawn beside
    the curve, and the experts' overlaid effects show each expert's missing cell beside its
    line, under its name; x0, a clustering feature that misses no value, has none."""
    X, y = gappy
    model = KvMoERegressor(n_clusters=2, cluster_features=[0, 2], n_estimators=30).fit(X, y)
    host = InterpretMoeFANOVA(gappy_dataset(X, y), model)
    result = host.run_effects_moe_average("x1", grid_size=5)
    keys = list(model.estimators_)
    gating = np.column_stack([model.pr_estimators_[key].predict_proba(X[:, [0, 2]])[:, -1] for key in keys])
    weights = (gating / gating.sum(axis=1, keepdims=True)).mean(axis=0)
    experts = [expert.kavrin_effects_["main_effect"]["x1"]["missing"] for expert in model.estimators_.values()]
    assert result.value["Missing"] == pytest.approx(np.average(experts, weights=weights), abs=1e-12)
    curve, cell = result.options["series"]
    assert cell["data"] == [["missing", result.value["Missing"]]] and cell["xAxisIndex"] == 1
    np.testing.assert_array_equal([point[1] for point in curve["data"]], result.value["Effect"])
    plain = host.run_effects_moe_average("x0", grid_size=5)
    assert "Missing" not in plain.value and len(plain.options["series"]) == 1

    overlaid = host.run_effects(features="x1", grid_size=5).options["all"]
    beside = {series["name"]: series["data"] for series in overlaid["series"] if series.get("xAxisIndex") == 1}
    assert beside == {key: [["missing", expert.kavrin_effects_["main_effect"]["x1"]["missing"]]]
                      for key, expert in model.estimators_.items()}
    assert overlaid["legend"]["data"] == keys
    assert all("xAxisIndex" not in series for series in host.run_effects(features="x0").options["all"]["series"])
