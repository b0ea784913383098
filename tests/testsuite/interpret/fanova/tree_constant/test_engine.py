"""The effect engine against its NumPy reference, on random leaves and random rows."""

from __future__ import annotations

import numpy as np
import pytest

from kavrin import _native
from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase, _pack_leaves
from tests.testsuite.interpret.fanova.tree_constant.reference import (
    reference_build,
    reference_evaluate,
    reference_leaf_output,
    seen,
)

N_FEATURES = 5


def extractor_class(right_include):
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

    return FromRecords


def random_records(rng, n_leaves, max_depth, grid):
    records = []
    for _ in range(n_leaves):
        depth = int(rng.integers(0, max_depth + 1))
        splits = {}
        for feature in rng.choice(N_FEATURES, size=depth, replace=False):
            low, high = np.sort(rng.choice(grid, 2, replace=False))
            splits["f%d" % feature] = {"lower": -np.inf if rng.random() < 0.3 else low,
                                       "upper": np.inf if rng.random() < 0.3 else high}
        records.append({"splits": splits, "values": float(rng.normal())})
    return records


def random_rows(rng, n_rows, grid, missing=0.05):
    """Rows whose values often sit on a cut, or a float32 rounding away from one."""
    rows = rng.normal(size=(n_rows, N_FEATURES))
    on_cut = rng.random(rows.shape) < 0.3
    rows[on_cut] = rng.choice(grid, size=on_cut.sum())
    nudged = rng.random(rows.shape) < 0.15
    rows[nudged] = rng.choice(grid, size=nudged.sum()) + rng.choice([-1e-9, 1e-9, -1e-6, 1e-6], size=nudged.sum())
    rows[rng.random(rows.shape) < missing] = np.nan
    return rows


def packed(extractor):
    return extractor._leaves


@pytest.fixture
def grid():
    # Cut points that are float32 numbers, like every model's thresholds.
    return seen(np.round(np.random.default_rng(7).normal(size=9), 3))


CASES = [(seed, depth, right, purify) for seed, depth in ((0, 2), (1, 1), (2, 3), (3, 4))
         for right in (False, True) for purify in (False, True)]


@pytest.mark.parametrize("seed, max_depth, right_include, purify", CASES)
def test_effects_match_reference(grid, seed, max_depth, right_include, purify):
    rng = np.random.default_rng(seed)
    records = random_records(rng, 60, max_depth, grid)
    sample = random_rows(rng, 300, grid)
    extractor = extractor_class(right_include)(records, intercept=0.5, purification=purify, sample_size=300)
    if extractor.needs_data:
        extractor.set_data(sample)
    expected, intercept, share = reference_build(packed(extractor), N_FEATURES, 0.5, sample, right_include,
                                                 purify, extractor.tolerance)
    assert sorted(expected) == sorted(extractor.effect_fidx_)
    assert extractor.intercept_ == pytest.approx(intercept, abs=1e-9)
    assert extractor.explained_share_ == pytest.approx(share, abs=1e-9)
    position = {fidx: index for index, fidx in enumerate(extractor.effect_fidx_)}
    for fidx, (cuts, table) in expected.items():
        for axis in range(len(fidx)):
            np.testing.assert_array_equal(extractor._axis_cuts(position[fidx], axis), cuts[axis])
        np.testing.assert_allclose(extractor._table(position[fidx]).reshape(table.shape), table, atol=1e-9)

    rows = random_rows(rng, 400, grid)
    values = extractor.predict_effects(rows, n_jobs=3)
    for fidx, column in zip(extractor.effect_fidx_, values.T):
        np.testing.assert_allclose(column, reference_evaluate(expected, fidx, rows, right_include), atol=1e-9)
    np.testing.assert_array_equal(values, extractor.predict_effects(rows, n_jobs=1))
    # Several effects in one pass, in the order asked (pairs in either order), absent ones as zeros.
    absent = [[a, b] for a in range(N_FEATURES) for b in range(a) if (b, a) not in position][:1]
    asked = [list(fidx[::-1]) if len(fidx) == 2 else fidx[0] for fidx in extractor.effect_fidx_[::-1]]
    listed = extractor.predict_effect_list(asked + absent, rows, n_jobs=2)
    np.testing.assert_array_equal(listed[:, :len(asked)], values[:, ::-1])
    np.testing.assert_array_equal(listed[:, len(asked):], 0.0)
    for column, fidx in enumerate(asked + absent):
        np.testing.assert_array_equal(listed[:, column], extractor.predict_effect(fidx, rows))
    leaves_output = reference_leaf_output(packed(extractor), 0.5, rows, right_include)
    np.testing.assert_allclose(extractor.predict_from_leaves(rows, n_jobs=2), leaves_output, atol=1e-12)
    if max_depth <= 2:
        # Exact: intercept + main effects + interactions = the ensemble's output on every
        # row without missing values, before and after purification.
        finite = ~np.isnan(leaves_output)
        np.testing.assert_allclose(extractor.predict_from_effects(rows)[finite], leaves_output[finite], atol=1e-9)


@pytest.mark.parametrize("right_include", [False, True])
def test_purified_effects_have_zero_weighted_means(grid, right_include):
    rng = np.random.default_rng(11)
    sample = random_rows(rng, 500, grid, missing=0.0)
    extractor = extractor_class(right_include)(random_records(rng, 80, 2, grid), purification=True,
                                               tolerance=1e-4, sample_size=500)
    extractor.set_data(sample)
    raw = extractor_class(right_include)(extractor.leaf_nodes_, purification=False)
    values = extractor.predict_effects(sample)
    for fidx, column, raw_column in zip(extractor.effect_fidx_, values.T, raw.predict_effects(sample).T):
        if len(fidx) == 1:
            assert abs(column.mean()) < 1e-12
            continue
        # Rows of the table (cells of either feature) have zero mean over the sampled rows.
        spread = np.ptp(extractor._table(extractor.effect_fidx_.index(fidx)))
        for axis in range(2):
            cuts = extractor.kavrin_effects_["interaction"][" & ".join("x%d" % f for f in fidx)]["splits%d" % (axis + 1)]
            cells = np.searchsorted(cuts, seen(sample[:, fidx[axis]]), side="left" if right_include else "right")
            for cell in np.unique(cells):
                assert abs(column[cells == cell].mean()) <= 1e-4 * max(spread, np.ptp(raw_column)) + 1e-12


def test_depth_one_effects_are_centred_partial_dependence(grid):
    """A model of single-feature leaves: purified main effects equal its partial dependence
    centred by the mean over the sampled rows."""
    rng = np.random.default_rng(5)
    records = random_records(rng, 40, 1, grid)
    sample = random_rows(rng, 200, grid, missing=0.0)
    extractor = extractor_class(False)(records, purification=True)
    extractor.set_data(sample)
    for feature in range(N_FEATURES):
        probe = sample.copy()
        dependence = []
        for value in sample[:, feature]:
            probe[:, feature] = value
            dependence.append(extractor.predict_from_leaves(probe).mean())
        centred = np.asarray(dependence) - np.mean(dependence)
        np.testing.assert_allclose(extractor.predict_effect(feature, sample), centred, atol=1e-9)


def test_explained_share_of_deeper_leaves(grid):
    rng = np.random.default_rng(3)
    sample = random_rows(rng, 400, grid, missing=0.0)
    extractor = extractor_class(True)(random_records(rng, 50, 5, grid), purification=True, sample_size=400)
    extractor.set_data(sample)
    output = extractor.predict_from_leaves(sample) - extractor._start
    left_out = output - extractor.predict_effects(sample).sum(axis=1)
    assert extractor.n_decomposed_leaves_ > 0
    assert 0 < extractor.explained_share_ < 1
    assert extractor.explained_share_ == pytest.approx(1 - np.var(left_out) / np.var(output), abs=1e-12)


def test_effects_without_data(grid):
    records = random_records(np.random.default_rng(0), 10, 2, grid)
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
        _native.fanova_build(offsets, feature, bounds, bounds + 10, np.ones(2), 2, 0.0, None, False, False,
                             1e-3, 100, 8)



def native_effects(effects, fidx, X, right_include):
    """The effects ``_native.fanova_build`` returned, evaluated for the rows of X."""
    positions = [list(zip(effects["feature0"], effects["feature1"])).index((f[0], f[1] if len(f) == 2 else -1))
                 for f in fidx]
    return _native.fanova_evaluate(X, X.shape[1], *(effects[key] for key in (
        "feature0", "feature1", "axis_cut_ptr", "table_ptr", "tables", "feature_cut_ptr", "feature_cuts",
        "axis_map_ptr", "axis_maps")), np.asarray(positions, dtype=np.int64), right_include, 1)


@pytest.mark.parametrize("max_depth", [2, 3])
@pytest.mark.parametrize("right_include", [False, True])
def test_cells_the_sample_misses_take_the_partial_dependence(max_depth, right_include):
    """Over a sample that misses cells of every feature's grid (each feature's values crossed
    with the others', so that the sample's joint spread is the product of its marginals), the
    purified main effects are the partial dependence of the leaves' output, centred over the
    sample, in the missed cells too; the output is still the sum of the effects."""
    grid = seen([-1.0, 0.25, 0.5, 0.75, 1.25])
    values = np.array([-1.5, 0.0, 1.0, 2.0])  # none between 0.25 and 0.75
    sample = np.array(np.meshgrid(values, values[::-1], values, indexing="ij")).reshape(3, -1).T
    records = [record for record in random_records(np.random.default_rng(6), 300, max_depth, grid)
               if all(int(key[1:]) < 3 for key in record["splits"])]
    leaves = _pack_leaves(records, 1.0, 3, False)
    effects = _native.fanova_build(leaves["offsets"], leaves["feature"], leaves["lower"], leaves["upper"],
                                   leaves["value"], 3, 0.5, sample, right_include, True, 1e-9, 100, 1 << 20)
    assert (effects["n_decomposed_leaves"] > 0) == (max_depth > 2)
    expected, intercept, _ = reference_build(leaves, 3, 0.5, sample, right_include, True, 1e-9)
    assert effects["intercept"] == pytest.approx(intercept, abs=1e-9)
    probes = np.array([-2.0, 0.0, 0.3, 0.6, 1.0, 2.0])
    rows = np.array(np.meshgrid(probes, probes, probes, indexing="ij")).reshape(3, -1).T
    fidx = sorted(expected)
    values_at = native_effects(effects, fidx, rows, right_include)
    for position, key in enumerate(fidx):
        np.testing.assert_allclose(values_at[:, position], reference_evaluate(expected, key, rows, right_include),
                                   atol=1e-9)

    def dependence(column, points):
        out = []
        for point in points:
            probe = sample.copy()
            probe[:, column] = point
            out.append(reference_leaf_output(leaves, 0.5, probe, right_include).mean())
        return np.asarray(out)

    for column in range(3):
        centred = dependence(column, probes) - dependence(column, sample[:, column]).mean()
        along = np.zeros((len(probes), 3))
        along[:, column] = probes
        np.testing.assert_allclose(native_effects(effects, [(column,)], along, right_include)[:, 0], centred,
                                   atol=1e-9)
    if max_depth == 2:
        np.testing.assert_allclose(effects["intercept"] + values_at.sum(axis=1),
                                   reference_leaf_output(leaves, 0.5, rows, right_include), atol=1e-9)
