"""The effect engine against its NumPy reference, on random leaves and random rows."""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest

from kavrin import _native
from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from tests.testsuite.interpret.fanova.tree_constant.reference import (
    locate,
    reference_build,
    reference_evaluate,
    reference_leaf_output,
    seen,
    shares_on,
)

N_FEATURES = 5
SENTINEL = -999.0


def extractor_class(right_include, missing_value=np.nan):
    class FromRecords(InterpretConstantTreeBase):
        RIGHT_INCLUDE = right_include

        def __init__(self, records, intercept=0.0, **settings):
            self._records = records
            self._intercept = intercept
            settings.setdefault("purification", False)
            InterpretConstantTreeBase.__init__(
                self, model=None, feature_names=["x%d" % i for i in range(N_FEATURES)],
                feature_types=["numerical"] * N_FEATURES, **settings)

        def _leaf_flatting(self):
            return self._records, self._intercept

        def _model_missing_value(self):
            return missing_value

    return FromRecords


def random_records(rng, n_leaves, max_depth, grid, routed=True):
    """Leaves with random boxes; with ``routed``, each bound holds the missing cell or not at
    random, some of them on an empty interval (a path that only missing values take)."""
    records = []
    for _ in range(n_leaves):
        depth = int(rng.integers(0, max_depth + 1))
        splits = {}
        for feature in rng.choice(N_FEATURES, size=depth, replace=False):
            low, high = np.sort(rng.choice(grid, 2, replace=False))
            if routed and rng.random() < 0.1:
                low, high = high, low
            splits["f%d" % feature] = {"lower": -np.inf if rng.random() < 0.3 else low,
                                       "upper": np.inf if rng.random() < 0.3 else high}
            if routed:
                splits["f%d" % feature]["missing"] = bool(rng.random() < 0.5)
        records.append({"splits": splits, "values": float(rng.normal())})
    return records


def random_rows(rng, n_rows, grid, missing=0.05, missing_value=np.nan):
    """Rows whose values often sit on a cut, or a float32 rounding away from one, and miss
    values (given as ``missing_value``, or a number that rounds to it in float32)."""
    rows = rng.normal(size=(n_rows, N_FEATURES))
    on_cut = rng.random(rows.shape) < 0.3
    rows[on_cut] = rng.choice(grid, size=on_cut.sum())
    nudged = rng.random(rows.shape) < 0.15
    rows[nudged] = rng.choice(grid, size=nudged.sum()) + rng.choice([-1e-9, 1e-9, -1e-6, 1e-6], size=nudged.sum())
    gaps = rng.random(rows.shape) < missing
    rows[gaps] = missing_value + rng.choice([0.0, 1e-5], size=gaps.sum())
    return rows


def packed(extractor):
    return extractor._leaves


@pytest.fixture
def grid():
    # Cut points that are float32 numbers, like every model's thresholds.
    return seen(np.round(np.random.default_rng(7).normal(size=9), 3))


# How the leaves route missing values and how the rows give them: no route (a model that
# takes no missing values), routes with NaN, routes with the model's number for missing.
ROUTES = {"none": (False, np.nan), "nan": (True, np.nan), "sentinel": (True, SENTINEL)}
CASES = [(seed, depth, right, purify, routes) for seed, depth in ((0, 2), (1, 1), (2, 3), (3, 4))
         for right in (False, True) for purify in (False, True) for routes in ROUTES]


@pytest.mark.parametrize("seed, max_depth, right_include, purify, routes", CASES)
def test_effects_match_reference(grid, seed, max_depth, right_include, purify, routes):
    routed, missing_value = ROUTES[routes]
    rng = np.random.default_rng(seed)
    records = random_records(rng, 60, max_depth, grid, routed)
    data = random_rows(rng, 1200, grid, missing_value=missing_value)
    extractor = extractor_class(right_include, missing_value)(records, intercept=0.5, purification=purify,
                                                              sample_size=300)
    assert extractor.routes_missing_ == routed
    if extractor.needs_data:
        extractor.set_data(data)
        assert extractor.sample_.shape == (300, N_FEATURES)
    expected, intercept, share, measured = reference_build(packed(extractor), N_FEATURES, 0.5, data,
                                                           extractor.sample_, right_include, purify, missing_value)
    assert sorted(expected) == sorted(extractor.effect_fidx_)
    assert extractor.intercept_ == pytest.approx(intercept, abs=1e-9)
    assert extractor.explained_share_ == pytest.approx(share, abs=1e-9)
    assert extractor.explained_share_rows_ == measured
    position = {fidx: index for index, fidx in enumerate(extractor.effect_fidx_)}
    for fidx, (cuts, table) in expected.items():
        for axis in range(len(fidx)):
            np.testing.assert_array_equal(extractor._axis_cuts(position[fidx], axis), cuts[axis])
        np.testing.assert_allclose(extractor._table(position[fidx]).reshape(table.shape), table, atol=1e-9)

    rows = random_rows(rng, 400, grid, missing_value=missing_value)
    values = extractor.predict_effects(rows, n_jobs=3)
    assert np.isfinite(values).all() == routed
    for fidx, column in zip(extractor.effect_fidx_, values.T):
        np.testing.assert_allclose(column, reference_evaluate(expected, fidx, rows, right_include, missing_value),
                                   atol=1e-9)
    np.testing.assert_array_equal(values, extractor.predict_effects(rows, n_jobs=1))
    # Several effects in one pass, in the order asked (pairs in either order), absent ones as zeros.
    absent = [[a, b] for a in range(N_FEATURES) for b in range(a) if (b, a) not in position][:1]
    asked = [list(fidx[::-1]) if len(fidx) == 2 else fidx[0] for fidx in extractor.effect_fidx_[::-1]]
    listed = extractor.predict_effect_list(asked + absent, rows, n_jobs=2)
    np.testing.assert_array_equal(listed[:, :len(asked)], values[:, ::-1])
    np.testing.assert_array_equal(listed[:, len(asked):], 0.0)
    for column, fidx in enumerate(asked + absent):
        np.testing.assert_array_equal(listed[:, column], extractor.predict_effect(fidx, rows))
    leaves_output = reference_leaf_output(packed(extractor), 0.5, rows, right_include, missing_value)
    np.testing.assert_allclose(extractor.predict_from_leaves(rows, n_jobs=2), leaves_output, atol=1e-12)
    if max_depth <= 2:
        # Exact: intercept + main effects + interactions = the ensemble's output on every
        # row (on every row without missing values where the leaves route none), before and
        # after purification.
        finite = ~np.isnan(leaves_output)
        assert finite.all() == routed
        np.testing.assert_allclose(extractor.predict_from_effects(rows)[finite], leaves_output[finite], atol=1e-9)


@pytest.mark.parametrize("right_include", [False, True])
def test_purified_effects_have_zero_weighted_means(grid, right_include):
    """Every row and column of an interaction, a cell no row falls in and the missing row and
    column too, and every main effect have zero mean under the product of the features'
    shares over all the rows, missing values counted in their own cell."""
    rng = np.random.default_rng(11)
    data = rng.normal(size=(2000, N_FEATURES))
    low, high = np.sort(grid)[[3, 4]]
    data[(data >= low) & (data <= high)] = np.nan  # no row in the cells between these cuts
    extractor = extractor_class(right_include)(random_records(rng, 80, 4, grid), purification=True,
                                               tolerance=1e-4, sample_size=100)
    extractor.set_data(data)
    assert extractor.effect_fidx_ and extractor.n_decomposed_leaves_ > 0
    for position, fidx in enumerate(extractor.effect_fidx_):
        table = extractor._table(position)
        shares = [shares_on(extractor._axis_cuts(position, axis), data[:, feature], right_include)
                  for axis, feature in enumerate(fidx)]
        bound = 1e-12 * max(1.0, np.abs(table).max())
        if len(fidx) == 1:
            assert abs(shares[0] @ table[:, 0]) < bound and (shares[0] == 0).any()
        else:
            assert np.abs(table @ shares[1]).max() < bound and np.abs(shares[0] @ table).max() < bound


def test_depth_one_effects_are_centred_partial_dependence(grid):
    """A model of single-feature leaves: purified main effects equal its partial dependence
    centred by the mean over all the rows given, not over the sample kept."""
    rng = np.random.default_rng(5)
    records = random_records(rng, 40, 1, grid)
    data = random_rows(rng, 200, grid, missing=0.1)
    extractor = extractor_class(False)(records, purification=True, sample_size=20)
    extractor.set_data(data)
    for feature in range(N_FEATURES):
        probe = data.copy()
        dependence = []
        for value in data[:, feature]:
            probe[:, feature] = value
            dependence.append(extractor.predict_from_leaves(probe).mean())
        centred = np.asarray(dependence) - np.mean(dependence)
        np.testing.assert_allclose(extractor.predict_effect(feature, data), centred, atol=1e-9)


def test_explained_share_of_deeper_leaves(grid):
    rng = np.random.default_rng(3)
    extractor = extractor_class(True)(random_records(rng, 50, 5, grid), purification=True, sample_size=400)
    extractor.set_data(random_rows(rng, 1000, grid, missing=0.2))
    sample = extractor.sample_
    output = extractor.predict_from_leaves(sample) - extractor._start
    left_out = output - extractor.predict_effects(sample).sum(axis=1)
    assert extractor.n_decomposed_leaves_ > 0
    # Every kept row counts, those missing values too.
    assert np.isnan(sample).any(axis=1).mean() > 0.5 and np.isfinite(left_out).all()
    assert extractor.explained_share_rows_ == len(sample) == 400
    assert 0 < extractor.explained_share_ < 1
    assert extractor.explained_share_ == pytest.approx(1 - np.var(left_out) / np.var(output), abs=1e-12)


def test_marginal_counts(grid):
    """Counted over every row, in any layout and on any number of threads alike, missing values
    (NaN, or the model's number for missing) apart; the record's size follows the cut points,
    not the rows."""
    rng = np.random.default_rng(4)
    extractor = extractor_class(True)(random_records(rng, 30, 3, grid), purification=True)
    data = random_rows(rng, 40000, grid)
    record = extractor.count_marginals(data, n_jobs=1)
    pointers, cuts, counts = record["cut_ptr"], record["cuts"], record["counts"]
    for feature in range(N_FEATURES):
        own = cuts[pointers[feature]:pointers[feature + 1]]
        bounds = [leaf["splits"]["f%d" % feature][side] for leaf in extractor.leaf_nodes_ for side in ("lower", "upper")
                  if "f%d" % feature in leaf["splits"]]
        np.testing.assert_array_equal(own, np.unique([bound for bound in bounds if np.isfinite(bound)]))
        cells = locate(own, data[:, feature], True)
        np.testing.assert_array_equal(counts[pointers[feature] + feature:pointers[feature + 1] + feature + 1],
                                      np.bincount(cells[cells <= len(own)], minlength=len(own) + 1))
        assert record["missing"][feature] == np.isnan(data[:, feature]).sum() > 0
    for rows in (np.asfortranarray(data), pd.DataFrame(data), data[::-1]):
        again = extractor.count_marginals(rows, n_jobs=3)
        np.testing.assert_array_equal(again["counts"], counts)
        np.testing.assert_array_equal(again["missing"], record["missing"])
    sentinel = extractor_class(True, SENTINEL)(extractor.leaf_nodes_, purification=True)
    given = sentinel.count_marginals(np.where(np.isnan(data), SENTINEL, data), n_jobs=2)
    np.testing.assert_array_equal(given["counts"], counts)
    np.testing.assert_array_equal(given["missing"], record["missing"])
    assert extractor.count_marginals(data[:10])["counts"].shape == counts.shape
    # Counted once, kept, and given back: the effects are those of counting the rows again.
    kept = pickle.loads(pickle.dumps(record))
    twin = extractor_class(True)(extractor.leaf_nodes_, purification=True)
    np.testing.assert_array_equal(twin.set_data(data[:5], marginals=kept)._effects["tables"],
                                  extractor.set_data(data)._effects["tables"])


@pytest.mark.parametrize("change, message", [
    (lambda record, other: {**record, "right_include": False}, "strictness"),
    (lambda record, other: {key: value for key, value in record.items() if key != "counts"}, "count_marginals"),
    (lambda record, other: other, "other cut points"),
])
def test_marginals_of_another_model_are_refused(grid, change, message):
    rng = np.random.default_rng(8)
    extractor = extractor_class(True)(random_records(rng, 20, 2, grid), purification=True)
    other = extractor_class(True)(random_records(rng, 20, 2, grid + 0.5))
    data = random_rows(rng, 100, grid)
    with pytest.raises(ValueError, match=message):
        extractor.set_data(data, marginals=change(extractor.count_marginals(data), other.count_marginals(data)))


def test_effects_without_data(grid):
    records = random_records(np.random.default_rng(0), 10, 2, grid, routed=False)
    raw = extractor_class(False)(records, purification=False)
    assert not raw.needs_data and raw.effect_names_
    for settings, records_used in (({"purification": True}, records),
                                   ({"purification": False}, records + [{"splits": {
                                       "f0": {"lower": 0, "upper": 1}, "f1": {"lower": 0, "upper": 1},
                                       "f2": {"lower": 0, "upper": 1}}, "values": 1.0}])):
        waiting = extractor_class(False)(records_used, **settings)
        with pytest.raises(RuntimeError, match="set_data"):
            waiting.predict_effects(np.zeros((1, N_FEATURES)))
        waiting.set_data(np.zeros((1, N_FEATURES)))
        assert waiting.predict_effects(np.zeros((1, N_FEATURES))).shape == (1, len(waiting.effect_names_))


def test_root_leaves_and_empty_ensembles():
    only_roots = extractor_class(True)([{"splits": {}, "values": 2.0}, {"splits": {}, "values": -0.5}], 1.0)
    assert only_roots.intercept_ == 2.5 and only_roots.effect_names_ == []
    np.testing.assert_array_equal(only_roots.predict_from_effects(np.ones((3, N_FEATURES))), [2.5] * 3)
    assert only_roots.predict_effect([0, 1], np.ones((2, N_FEATURES))).tolist() == [0.0, 0.0]
    assert only_roots.predict_effect_list([0, [1, 2]], np.ones((2, N_FEATURES))).tolist() == [[0.0, 0.0]] * 2


@pytest.mark.parametrize("record, message", [
    ({"splits": {"f9": {"lower": 0.0, "upper": 1.0}}, "values": 1.0}, "5 features"),
    ({"splits": {"x1": {"lower": 0.0, "upper": 1.0}}, "values": 1.0}, "split key"),
    ({"splits": {"f1": {"lower": np.nan, "upper": 1.0}}, "values": 1.0}, "missing bound"),
    ({"splits": {"f1": {"lower": 0.0, "upper": 1.0}}, "values": np.nan}, "missing value"),
    ({"splits": {"f1": {"lower": 0.0, "upper": 1.0, "missing": True}, "f2": {"lower": 0.0, "upper": 1.0}},
      "values": 1.0}, "no route for missing values"),
])
def test_bad_leaf_records_are_refused(record, message):
    with pytest.raises(ValueError, match=message):
        extractor_class(False)([record])


@pytest.mark.parametrize("X, message", [
    (np.zeros((2, 3)), "3 columns"),
    (np.zeros(5), "two-dimensional"),
    (np.array([["a"] * N_FEATURES], dtype=object), "numbers"),
])
def test_bad_rows_are_refused(grid, X, message):
    extractor = extractor_class(False)(random_records(np.random.default_rng(0), 5, 2, grid))
    with pytest.raises(ValueError, match=message):
        extractor.predict_effects(X)


@pytest.mark.parametrize("settings", [{"tolerance": 0.0}, {"sample_size": 0}, {"sample_size": True}])
def test_bad_settings_are_refused(settings):
    with pytest.raises(ValueError):
        extractor_class(False)([], **settings)


def test_tables_beyond_the_cell_limit_are_refused():
    offsets = np.array([0, 2, 4], dtype=np.int64)
    feature = np.array([0, 1, 0, 1], dtype=np.int64)
    bounds = np.array([0.0, 1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="allowed cells"):
        _native.fanova_build(offsets, feature, bounds, bounds + 10, np.ones(2), 2, 0.0, None, None, None, None,
                             False, False, 1e-3, 100, 8)




def value_shares(column):
    """The distinct values of a column as the model sees them, "missing" (NaN) last when some
    row misses it, and their shares of all the rows."""
    column = seen(column)
    missing = np.isnan(column)
    levels, counts = np.unique(column[~missing], return_counts=True)
    if missing.any():
        levels, counts = np.append(levels, np.nan), np.append(counts, missing.sum())
    return levels, counts / len(column)


def product_dependence(extractor, data, feature, points):
    """The partial dependence of the leaves' output on one feature at ``points``, under the
    product of every other feature's shares over ``data``, "missing" one more value of each,
    by enumerating the product of their distinct values (the model's float32 view of them),
    in float64."""
    others = [column for column in range(N_FEATURES) if column != feature]
    levels, weights = zip(*(value_shares(data[:, column]) for column in others))
    combos = np.array(np.meshgrid(*levels, indexing="ij")).reshape(len(others), -1).T
    weight = np.prod(np.array(np.meshgrid(*weights, indexing="ij")).reshape(len(others), -1), axis=0)
    out = []
    for point in points:
        probe = np.empty((len(combos), N_FEATURES))
        probe[:, others] = combos
        probe[:, feature] = point
        out.append(weight @ extractor.predict_from_leaves(probe))
    return np.asarray(out)


@pytest.mark.parametrize("max_depth", [2, 4])
@pytest.mark.parametrize("right_include", [False, True])
def test_main_effects_are_the_product_partial_dependence(max_depth, right_include):
    """With few distinct values a feature, dependent features and missing values: every main
    effect is the leaves' partial dependence under the product of the features' shares over
    all the rows, centred, at any depth, also between and beyond the values the rows hold;
    the effects do not change with the seed of the kept sample or the order of the rows."""
    grid = seen([-1.0, 0.25, 0.5, 0.75, 1.25])
    rng = np.random.default_rng(max_depth)
    values = np.array([-1.5, 0.0, 0.5, 1.0, 2.0])  # 0.5 sits on a cut, none between 0.5 and 0.75
    data = rng.choice(values, size=(600, N_FEATURES), p=[0.1, 0.3, 0.2, 0.3, 0.1])
    tied = rng.random(len(data)) < 0.6
    data[tied, 1] = data[tied, 0]
    data[rng.random(data.shape) < 0.03] = np.nan
    records = random_records(rng, 200, max_depth, grid)
    extractor = extractor_class(right_include)(records, intercept=0.5, purification=True, sample_size=50)
    extractor.set_data(data)
    assert (extractor.n_decomposed_leaves_ > 0) == (max_depth > 2)
    probes = np.array([-3.0, -1.0, 0.3, 0.6, 1.25, 3.0])
    for feature in range(N_FEATURES):
        levels, shares = value_shares(data[:, feature])
        assert np.isnan(levels[-1])
        points = np.concatenate([levels, probes])
        dependence = product_dependence(extractor, data, feature, points)
        centred = dependence - shares @ dependence[:len(levels)]
        along = np.zeros((len(points), N_FEATURES))
        along[:, feature] = points
        np.testing.assert_allclose(extractor.predict_effect(feature, along), centred, atol=1e-9)
    if max_depth == 2:
        rows = random_rows(rng, 300, grid, missing=0.1)
        np.testing.assert_allclose(extractor.predict_from_effects(rows), extractor.predict_from_leaves(rows),
                                   atol=1e-9)
    settings = {"intercept": 0.5, "purification": True, "sample_size": 50}
    tables = extractor._effects["tables"]
    for other in (extractor_class(right_include)(records, **settings).set_data(data, random_state=7),
                  extractor_class(right_include)(records, **settings).set_data(data[rng.permutation(len(data))])):
        np.testing.assert_array_equal(other._effects["tables"], tables)
        assert other.intercept_ == extractor.intercept_
