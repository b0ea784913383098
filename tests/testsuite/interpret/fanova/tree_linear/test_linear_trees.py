"""Linear-leaf tree extractors: leaf tables, binned effects, purification and the rebuild of fitted models."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from kavrin.models import (
    KvGLMTreeBoostClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeRegressor,
    KvLGBMClassifier,
    KvLGBMRegressor,
)
from kavrin.testsuite.interpret.fanova.tree_linear.extractor.bglm_trees import InterpretBGLMTree
from kavrin.testsuite.interpret.fanova.tree_linear.extractor.lgbm_linear_trees import InterpretLGBMLinear
from kavrin.testsuite.interpret.fanova.tree_linear.utils import create_basis, search_nodes_glmtree

INF = np.inf


def leaf(splits, coef, intercept):
    return {"splits": {key: {"lower": low, "upper": high} for key, (low, high) in splits.items()},
            "coef": np.asarray(coef, dtype=float), "intercept": intercept}


def from_table(extractor, records, n_features, purification=False, sample=None):
    """An extractor of ``extractor``'s class over a hand-made leaf table."""

    class Table(extractor):
        def _leaf_flatting(self):
            return records, 0

    model = SimpleNamespace(purification_sample_=sample)
    return Table(model, ["x%d" % index for index in range(n_features)], None, purification=purification)


def reference_lgbm(records, n_features):
    """The leaf table added up member by member, bin by bin (no difference arrays)."""
    groups = {}
    for record in records:
        groups.setdefault(tuple(sorted(int(key[1:]) for key in record["splits"])), []).append(record)
    mains, pairs = {}, {}
    for columns, members in groups.items():
        cuts = [np.unique([bound for member in members for bound in member["splits"]["f%d" % column].values()]
                          + [-INF, INF]) for column in columns]
        shape = tuple(len(cut) - 1 for cut in cuts)
        tables = [np.zeros(shape) for _ in range(len(columns) + 1)]
        for member in members:
            spans = []
            for column, cut in zip(columns, cuts):
                bounds = member["splits"]["f%d" % column]
                spans.append(slice(int(np.flatnonzero(cut == bounds["lower"])[0]),
                                   int(np.flatnonzero(cut == bounds["upper"])[0])))
            for position, column in enumerate(columns):
                tables[position][tuple(spans)] += member["coef"][column]
            tables[-1][tuple(spans)] += member["intercept"]
        if len(columns) == 1:
            mains[columns] = (cuts[0], tables[0], tables[1])
        else:
            pairs[columns] = (cuts[0], cuts[1], *tables)
    return mains, pairs


def random_table(seed, n_features=4, n_leaves=40):
    rng = np.random.default_rng(seed)
    grid = np.array([-INF, -1.0, 0.0, 0.5, 2.0, INF])
    records = []
    for _ in range(n_leaves):
        columns = rng.choice(n_features, size=rng.integers(1, 3), replace=False)
        splits, coef = {}, np.zeros(n_features)
        for column in columns:
            low, high = np.sort(rng.choice(len(grid), size=2, replace=True))
            splits["f%d" % column] = (grid[low], grid[high])
            coef[column] = rng.normal()
        records.append(leaf(splits, coef, rng.normal()))
    return records


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_binned_sums_match_member_by_member_sums(seed):
    records = random_table(seed)
    effects = from_table(InterpretLGBMLinear, records, 4).effects_
    mains, pairs = reference_lgbm(records, 4)
    assert [record["fidx"] for record in effects["main_effect"].values()] == [list(key) for key in sorted(mains)]
    assert [record["fidx"] for record in effects["interaction"].values()] == [list(key) for key in sorted(pairs)]
    for record in effects["main_effect"].values():
        splits, coef, intercept = mains[tuple(record["fidx"])]
        np.testing.assert_array_equal(record["splits"], splits)
        np.testing.assert_allclose(record["coef"], coef, atol=1e-12)
        np.testing.assert_allclose(record["intercept"], intercept, atol=1e-12)
    for record in effects["interaction"].values():
        splits1, splits2, coef1, coef2, intercept = pairs[tuple(record["fidx"])]
        np.testing.assert_array_equal(record["splits1"], splits1)
        np.testing.assert_array_equal(record["splits2"], splits2)
        for key, expected in (("coef1", coef1), ("coef2", coef2), ("intercept", intercept)):
            np.testing.assert_allclose(record[key], expected, atol=1e-12)


def test_main_effect_summed_over_trees():
    records = [leaf({"f0": (-INF, 1.5)}, [2, 0], 0.5), leaf({"f0": (1.5, INF)}, [-1, 0], 3),
               leaf({"f0": (-INF, 0.5)}, [0, 0], 1), leaf({"f0": (0.5, INF)}, [4, 0], -2)]
    main = from_table(InterpretLGBMLinear, records, 2).effects_["main_effect"]["x0"]
    np.testing.assert_array_equal(main["splits"], [-INF, 0.5, 1.5, INF])
    np.testing.assert_array_equal(main["coef"], [2, 6, 3])
    np.testing.assert_array_equal(main["intercept"], [1.5, -1.5, 1])


def test_glm_leaves_spread_over_pairs():
    records = [leaf({"f0": (-INF, 1.5)}, [2, 4, 6], 1), leaf({"f0": (1.5, INF)}, [-2, 0, 8], 3),
               leaf({"f2": (-INF, 0)}, [1, 0, 2], -1), leaf({"f2": (0, INF)}, [3, 1, 4], 2)]
    extractor = from_table(InterpretBGLMTree, records, 3)
    pairs = extractor.effects_["interaction"]
    assert list(pairs) == ["x0 & x1", "x0 & x2", "x1 & x2"] and extractor.effects_["main_effect"] == {}
    expected = {
        "x0 & x1": ([[1], [-1]], [[4], [0]], [[0.5], [1.5]]),
        "x0 & x2": ([[2, 4], [0, 2]], [[7, 8], [9, 10]], [[0, 1.5], [1, 2.5]]),
        "x1 & x2": ([[0, 1]], [[1, 2]], [[-0.5, 1]]),
    }
    for name, (coef1, coef2, intercept) in expected.items():
        np.testing.assert_allclose(pairs[name]["coef1"], coef1)
        np.testing.assert_allclose(pairs[name]["coef2"], coef2)
        np.testing.assert_allclose(pairs[name]["intercept"], intercept)
    point = np.array([[1.0, -2.0, 0.3]])
    assert extractor.predict_from_effects(point)[0] == pytest.approx(3 + 5 * 1.0 + 5 * -2.0 + 10 * 0.3)


def test_pairs_and_effects_follow_column_order():
    records = [leaf({"f10": (-INF, 0), "f2": (-INF, 1)}, np.eye(12)[10] + 2 * np.eye(12)[2], 1),
               leaf({"f10": (0, INF)}, np.zeros(12), 1), leaf({"f2": (1, INF)}, np.zeros(12), 1)]
    effects = from_table(InterpretLGBMLinear, records, 12).effects_
    assert list(effects["main_effect"]) == ["x2", "x10"]
    pair = effects["interaction"]["x2 & x10"]
    assert pair["fidx"] == [2, 10]
    np.testing.assert_array_equal(pair["splits1"], [-INF, 1, INF])
    np.testing.assert_array_equal(pair["coef1"], [[2, 0], [0, 0]])


@pytest.mark.parametrize(("extractor", "records", "message"), [
    (InterpretLGBMLinear, [leaf({"f0": (0, 1), "f1": (0, 1), "f2": (0, 1)}, [1, 1, 1], 0)], "three or more"),
    (InterpretBGLMTree, [leaf({"f0": (0, 1), "f1": (0, 1)}, [1, 1, 1], 0)], "two or more"),
    (InterpretLGBMLinear, [leaf({"f0": (0, 1)}, [1, 0, 3], 0)], "does not split on it"),
    (InterpretLGBMLinear, [leaf({"zero": (0, 1)}, [0, 0, 0], 0)], "not a split key"),
])
def test_leaves_that_no_pair_carries_are_refused(extractor, records, message):
    with pytest.raises(ValueError, match=message):
        from_table(extractor, records, 3)


@pytest.mark.parametrize("extractor", [InterpretLGBMLinear, InterpretBGLMTree])
def test_single_leaf_trees_join_the_intercept(extractor):
    records = [leaf({}, [0, 0.5], 2.0), leaf({"f0": (-INF, 0)}, [1, 0], 1.0), leaf({"f0": (0, INF)}, [3, 0], -1.0)]
    effects = from_table(extractor, records, 2)
    rows = np.array([[-1.0, 2.0], [0.0, 4.0], [2.0, -1.0]])
    expected = 2.0 + 0.5 * rows[:, 1] + np.where(rows[:, 0] <= 0, rows[:, 0] + 1.0, 3 * rows[:, 0] - 1.0)
    np.testing.assert_allclose(effects.predict_from_effects(rows), expected)
    assert effects.intercept_ == 2.0


def test_one_input_column_keeps_the_glm_model_as_main_effect():
    records = [leaf({"f0": (-INF, 0)}, [1], 1.0), leaf({"f0": (0, INF)}, [3], -1.0)]
    effects = from_table(InterpretBGLMTree, records, 1)
    assert list(effects.effects_["main_effect"]) == ["x0"] and effects.effects_["interaction"] == {}
    np.testing.assert_allclose(effects.predict_from_effects(np.array([[-1.0], [0.0], [2.0]])), [0.0, 1.0, 5.0])


def test_numpy_integers_select_effects():
    effects = from_table(InterpretLGBMLinear, random_table(4), 4)
    rows = np.random.default_rng(0).normal(size=(5, 4))
    column = effects.effects_["main_effect"]["x1"]["fidx"][0]
    expected = effects._predict_effect(column, rows)
    assert np.any(expected != 0)
    np.testing.assert_array_equal(effects._predict_effect(np.int64(column), rows), expected)
    np.testing.assert_array_equal(effects.predict_effect(np.int32(column), rows), expected)


# ---------------------------------------------------------------------- fitted models

RNG = np.random.default_rng(11)
X = RNG.normal(size=(600, 5))
RAW_TARGET = np.abs(X[:, 0]) * 2 + X[:, 1] * X[:, 2] + X[:, 3] - 0.5 * X[:, 4] ** 2
NAMES = ["a", "b", "c", "d", "e"]
FITTED = [
    (KvLGBMRegressor, {"n_estimators": 60}),
    (KvLGBMClassifier, {"n_estimators": 60}),
    (KvGLMTreeRegressor, {}),
    (KvGLMTreeClassifier, {}),
    (KvGLMTreeBoostRegressor, {"n_estimators": 30}),
    (KvGLMTreeBoostClassifier, {"n_estimators": 30}),
]


def fitted(cls, settings):
    classification = "Classifier" in cls.__name__
    model = cls(**settings).fit(X, (RAW_TARGET > 1).astype(int) if classification else RAW_TARGET)
    raw = model.decision_function if classification else model.predict
    return model, raw


def thresholds(model):
    """(column, threshold) of every split of the model."""
    if hasattr(model, "booster_"):
        found, stack = [], [tree["tree_structure"] for tree in model.booster_.dump_model()["tree_info"]]
        while stack:
            node = stack.pop()
            if "split_feature" in node:
                found.append((node["split_feature"], node["threshold"]))
                stack.extend([node["left_child"], node["right_child"]])
        return found
    trees = [model] if hasattr(model, "tree_") else model.estimators_
    return [(node["feature"], node["threshold"]) for tree in trees for node in tree.tree_.values()
            if not node["is_leaf"]]


@pytest.fixture(scope="module", params=FITTED, ids=[cls.__name__ for cls, _ in FITTED])
def fitted_model(request):
    return fitted(*request.param)


@pytest.mark.parametrize("purification", [False, True])
def test_effects_rebuild_the_raw_output(fitted_model, purification):
    model, raw = fitted_model
    rows = [X[:200]]
    for position, (column, threshold) in enumerate(thresholds(model)[:40]):
        # Rows exactly on a threshold must take the same branch as in the model.
        row = X[position].copy()
        row[column] = threshold
        rows.append(row[None, :])
    rows = np.vstack(rows)
    extractor = model._effects_extractor(NAMES, None)
    assert extractor.purified_ == purification or not purification
    if not purification:
        extractor = type(extractor)(model, NAMES, None, purification=False,
                                    **({"is_boost": extractor.is_boost} if hasattr(extractor, "is_boost") else {}))
    output = raw(rows)
    rebuilt = extractor.predict_from_effects(rows)
    assert np.max(np.abs(rebuilt - output)) <= 1e-9 * np.ptp(output)
    parts = extractor.intercept_ + sum(extractor.predict_effect(entry["fidx"], rows) for entry in extractor._entries())
    np.testing.assert_allclose(parts, rebuilt, atol=1e-9 * np.ptp(output))


# x1 missing in 30% of the rows and x3 in 15%, the model learning a step of its own there.
GAPS = X.copy()
GAPS[RNG.random(len(X)) < 0.3, 1] = np.nan
GAPS[RNG.random(len(X)) < 0.15, 3] = np.nan
GAPS_TARGET = RAW_TARGET + 2 * np.isnan(GAPS[:, 1])


@pytest.mark.parametrize("purification", [False, True])
@pytest.mark.parametrize("cls", [KvLGBMRegressor, KvLGBMClassifier])
def test_lightgbm_effects_rebuild_the_raw_output_on_rows_with_missing_values(cls, purification):
    classification = cls is KvLGBMClassifier
    model = cls(n_estimators=60).fit(GAPS, (GAPS_TARGET > 1).astype(int) if classification else GAPS_TARGET)
    raw = model.decision_function if classification else model.predict
    # x0 had no missing value at training (LightGBM reads its NaN as 0); a row may miss everything.
    unseen = X[:40].copy()
    unseen[:, 0] = np.nan
    unseen[::4] = np.nan
    rows = np.vstack([GAPS[:300], unseen])
    extractor = InterpretLGBMLinear(model, NAMES, None, purification=purification)
    if purification:
        extractor.set_data(GAPS)
    output = raw(rows)
    rebuilt = extractor.predict_from_effects(rows)
    assert np.isfinite(rebuilt).all()
    assert np.max(np.abs(rebuilt - output)) <= 1e-9 * np.ptp(output)
    parts = extractor.intercept_ + sum(extractor.predict_effect(entry["fidx"], rows) for entry in extractor._entries())
    np.testing.assert_allclose(parts, rebuilt, atol=1e-9 * np.ptp(output))


def test_purified_effects_have_zero_means(fitted_model):
    """Under the product of the training rows' marginals: every main effect averages to zero
    over its feature's values, and every interaction over either feature's values, wherever
    the other feature lies (also between the values seen)."""
    model, _ = fitted_model
    extractor = model._effects_extractor(NAMES, None)
    scale = np.ptp(extractor.predict_from_effects(X))
    for record in extractor.kavrin_effects_["main_effect"].values():
        assert abs(np.mean(extractor.predict_effect(record["fidx"], X))) <= 1e-9 * scale
    probes = np.linspace(-3.0, 3.0, 13)
    for record in extractor.kavrin_effects_["interaction"].values():
        for fixed, averaged in (record["fidx"], record["fidx"][::-1]):
            rows = np.zeros((len(probes) * len(X), X.shape[1]))
            rows[:, fixed] = np.repeat(probes, len(X))
            rows[:, averaged] = np.tile(X[:, averaged], len(probes))
            means = extractor.predict_effect(record["fidx"], rows).reshape(len(probes), len(X)).mean(axis=1)
            np.testing.assert_allclose(means, 0.0, atol=1e-9 * scale)


# Few distinct values a feature, with unequal shares: the partial dependence under the
# product of the marginals can be summed over every combination of the values.
LEVELS = [np.array([0.0, 1.0, 2.0, 3.0, 4.0]), np.array([-1.0, 0.5, 2.0]), np.array([0.0, 1.0, 2.0, 3.0]),
          np.array([-2.0, -1.0, 0.0, 1.0, 2.0])]


def few_values(n_rows=800, seed=3, missing=None):
    """Rows of few values a feature, and a target; ``missing`` maps a column to the share of
    its values made missing (the target reads a missing value as 1, plus a step of its own)."""
    rng = np.random.default_rng(seed)
    columns = []
    for values in LEVELS:
        weights = rng.uniform(0.5, 2.0, size=len(values))
        columns.append(rng.choice(values, size=n_rows, p=weights / weights.sum()))
    rows = np.column_stack(columns)
    for column, share in (missing or {}).items():
        rows[rng.random(n_rows) < share, column] = np.nan
    read = np.where(np.isnan(rows), 1.0, rows)
    return rows, (2 * read[:, 0] + read[:, 1] + read[:, 2] * read[:, 3] + 1.5 * np.isnan(rows[:, 1])
                  + 0.3 * rng.normal(size=n_rows))


def hand_partial_dependence(raw, rows, column):
    """Per distinct value of ``column``: the raw output averaged over every combination of
    the other features' values, weighted by the product of their shares in ``rows``; centred
    by the column's own shares. A missing value is one more value (NaN, last), with its share
    of all the rows."""
    values, shares = [], []
    for position in range(rows.shape[1]):
        found, counts = np.unique(rows[:, position], return_counts=True)
        values.append(found)
        shares.append(counts / counts.sum())
    grid = np.array(np.meshgrid(*values, indexing="ij")).reshape(rows.shape[1], -1).T
    weight = np.prod(np.array(np.meshgrid(*shares, indexing="ij")).reshape(rows.shape[1], -1), axis=0)
    dependence = []
    for value in values[column]:
        probe = grid.copy()
        probe[:, column] = value
        dependence.append(np.sum(weight * raw(probe)))
    dependence = np.asarray(dependence)
    return values[column], dependence - np.sum(shares[column] * dependence)


@pytest.mark.parametrize(("cls", "settings", "missing"), [
    (KvLGBMRegressor, {"n_estimators": 40}, {}), (KvLGBMClassifier, {"n_estimators": 40}, {}),
    (KvGLMTreeRegressor, {}, {}), (KvGLMTreeBoostClassifier, {"n_estimators": 8}, {}),
    # x0 and x1 at "missing" beside complete x2 and x3
    (KvLGBMRegressor, {"n_estimators": 40}, {0: 0.2, 1: 0.3}),
    (KvLGBMClassifier, {"n_estimators": 40}, {0: 0.2, 1: 0.3}),
], ids=["lgbm-regressor", "lgbm-classifier", "glm-tree", "glm-boost-classifier", "lgbm-regressor-missing",
        "lgbm-classifier-missing"])
def test_main_effects_are_the_partial_dependence_under_the_product_of_the_marginals(cls, settings, missing):
    rows, target = few_values(missing=missing)
    classification = "Classifier" in cls.__name__
    model = cls(**settings).fit(rows, (target > np.median(target)).astype(int) if classification else target)
    raw = model.decision_function if classification else model.predict
    names = ["w", "x", "y", "z"]
    model.extract_model_info(rows, names)
    scale = np.ptp(raw(rows))
    for column in range(rows.shape[1]):
        values, expected = hand_partial_dependence(raw, rows, column)
        probe = np.zeros((len(values), rows.shape[1]))
        probe[:, column] = values
        np.testing.assert_allclose(model.predict_effect(column, probe), expected, atol=1e-9 * scale)
        record = model.kavrin_effects_["main_effect"].get(names[column], {})
        assert record.get("missing_share", 0.0) == pytest.approx(np.mean(np.isnan(rows[:, column])), abs=1e-15)
    for record in model.kavrin_effects_["interaction"].values():
        # Pure along each feature, at its missing cell too where it has one, over the other's
        # rows, missing values and all.
        for fixed, averaged in (record["fidx"], record["fidx"][::-1]):
            probe = np.repeat(rows[:1], len(rows), axis=0)
            probe[:, averaged] = rows[:, averaged]
            for value in list(LEVELS[fixed]) + ([np.nan] if "missing12" in record else []):
                probe[:, fixed] = value
                assert abs(np.mean(model.predict_effect(record["fidx"], probe))) <= 1e-9 * scale
    # The same effects whatever the order of the rows or the seed of a draw.
    reordered = model._effects_extractor(names, None).set_data(rows[::-1][np.random.default_rng(1).permutation(
        len(rows))], random_state=7)
    for fidx in [[column] for column in range(rows.shape[1])] + [[0, 1], [2, 3], [1, 3]]:
        np.testing.assert_allclose(reordered.predict_effect(fidx, rows), model.predict_effect(fidx, rows),
                                   rtol=0, atol=1e-12 * scale)


def test_purification_waits_for_rows_when_the_model_kept_none():
    model, raw = fitted(KvGLMTreeBoostRegressor, {"n_estimators": 10})
    bare = SimpleNamespace(estimators_=model.estimators_, learning_rates_=model.learning_rates_)
    extractor = InterpretBGLMTree(bare, NAMES, None)
    with pytest.raises(RuntimeError, match="set_data"):
        extractor.predict_effect(0, X[:3])
    other = KvGLMTreeBoostRegressor(n_estimators=10).fit(X[:300], RAW_TARGET[:300])
    with pytest.raises(ValueError, match="other cut points"):
        extractor.set_data(X, marginals=other._effects_extractor(NAMES, None).count_marginals(X))
    extractor.set_data(X[:300], marginals=extractor.count_marginals(X))
    assert extractor.purified_
    np.testing.assert_allclose(extractor.predict_from_effects(X), raw(X), atol=1e-9 * np.ptp(raw(X)))


def test_deep_lightgbm_trees_are_refused():
    model = KvLGBMRegressor(n_estimators=5, max_depth=4, num_leaves=15).fit(X, RAW_TARGET)
    with pytest.raises(ValueError, match="max_depth=2"):
        model.extract_model_info(X, NAMES)


def test_glm_tree_node_search():
    tree = {"coef": np.array([[0.0, 0.0], [1.0, 2.0], [3.0, 4.0]]), "intercept": np.array([[0.0], [5.0], [6.0]]),
            "threshold": [0.5, -2, -2], "feature": [1, -2, -2], "children_left": [1, -2, -2],
            "children_right": [2, -2, -2]}
    rule = {"f0": {"lower": -1.0, "upper": 1.0}}
    records = search_nodes_glmtree(tree=tree, node_id=0, rule=rule, lr=0.5)
    assert rule == {"f0": {"lower": -1.0, "upper": 1.0}}
    assert [record["splits"] for record in records] == [
        {"f0": {"lower": -1.0, "upper": 1.0}, "f1": {"lower": -INF, "upper": 0.5}},
        {"f0": {"lower": -1.0, "upper": 1.0}, "f1": {"lower": 0.5, "upper": INF}}]
    np.testing.assert_array_equal(records[1]["coef"], [1.5, 2.0])
    assert records[1]["intercept"] == 3.0
    assert search_nodes_glmtree(tree=tree, node_id=1, rule={}, lr=1.0)[0]["splits"] == {}


def test_spline_basis():
    knots = np.r_[[0.0, 0.0], np.arange(1.0, 21.0), [21.0, 21.0]]
    basis = create_basis(np.array([[0.0], [3.5], [21.0], [np.nan]]), 1, knots)
    assert basis.shape == (4, 22)
    np.testing.assert_allclose(basis[:3].sum(axis=1), 1.0)
    np.testing.assert_allclose(basis[1, 3:5], [0.5, 0.5])
    assert np.isnan(basis[3]).all()
    assert not create_basis(np.ones((3, 1)), 1, np.full(24, 2.0)).any()


@pytest.mark.parametrize("extractor", [InterpretLGBMLinear, InterpretBGLMTree])
def test_bins_no_row_falls_in_take_the_partial_dependence(extractor):
    """Rows kept by a model (each feature's values crossed with the others', so that their
    partial dependence is the one under the product of the marginals) that miss a bin of
    every feature: every purified main effect is the partial dependence of the raw output,
    centred over the rows, in the missed bin too."""
    records = random_table(5, n_features=3, n_leaves=60)
    if extractor is InterpretBGLMTree:  # leaves on one feature, a linear model of all three
        records = [leaf({key: (bounds["lower"], bounds["upper"])}, record["coef"] + 0.5, record["intercept"])
                   for record in records for key, bounds in list(record["splits"].items())[:1]]
    values = np.array([-1.5, -0.5, 1.0, 3.0])  # none in the bin (0, 0.5]
    sample = np.array(np.meshgrid(values, values[::-1], values, indexing="ij")).reshape(3, -1).T
    purified = from_table(extractor, records, 3, purification=True, sample=sample)
    raw = from_table(extractor, records, 3)

    def dependence(column, points):
        out = []
        for point in points:
            probe = sample.copy()
            probe[:, column] = point
            out.append(raw.predict_from_effects(probe).mean())
        return np.asarray(out)

    probes = np.array([-2.0, -0.5, 0.1, 0.4, 1.0, 3.0])
    for column in range(3):
        expected = dependence(column, probes) - dependence(column, sample[:, column]).mean()
        probe = np.zeros((len(probes), 3))
        probe[:, column] = probes
        np.testing.assert_allclose(purified.predict_effect(column, probe), expected, atol=1e-9)
