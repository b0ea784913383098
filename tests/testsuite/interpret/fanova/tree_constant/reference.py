"""A NumPy reference of the effect engine: the same computation, written plainly.

Tables are filled box by box (no difference arrays), the weights of leaves on three or more
features come from expanding the product of (p_j + h_j) term by term, each feature's shares
are counted straight from all the rows, purification is one pass of row means and column
means under the product of those shares, and values are located with ``np.searchsorted`` on
their float32 rounding.

Every axis of a table has its ordered cells and then a missing cell, which a box holds when
its leaf routes missing values of that feature its way; a missing value (NaN, or the model's
number for missing) is located there. Leaves without routes (``missing`` None) give no
missing cell: a missing value then counts in no share and its effects are NaN.
"""

from __future__ import annotations

import itertools
from collections import defaultdict

import numpy as np


def seen(values, missing_value=np.nan):
    """Values as a float32 model compares them, NaN where missing (the model's number for
    missing compared in float32 too)."""
    with np.errstate(over="ignore"):
        shown = np.asarray(values, dtype=float).astype(np.float32).astype(float)
        sentinel = np.float32(missing_value).astype(float)
    return np.where(shown == sentinel, np.nan, shown)


def locate(cuts, values, right_include, missing_value=np.nan):
    """Cell of each value on a grid of cuts; the missing cell, len(cuts) + 1, where it is missing."""
    values = seen(values, missing_value)
    cells = np.searchsorted(np.asarray(cuts, dtype=float), values, side="left" if right_include else "right")
    return np.where(np.isnan(values), len(cuts) + 1, cells)


def inside(values, lower, upper, right_include):
    return (lower < values) & (values <= upper) if right_include else (lower <= values) & (values < upper)


def leaf_list(leaves):
    """The leaves as (value, [(feature, lower, upper, holds missing), ...])."""
    offsets, feature, lower, upper, value = (leaves[key] for key in ("offsets", "feature", "lower", "upper", "value"))
    held = leaves.get("missing")
    return [(value[l], [(int(feature[c]), lower[c], upper[c], held is not None and bool(held[c]))
                        for c in range(offsets[l], offsets[l + 1])])
            for l in range(len(value))]


def indicator_weights(conditions, shares):
    """Weights of the indicator products on at most two features that the kept terms hold.

    1[x in B] = prod_j (p_j + h_j), h_j = g_j - p_j; the terms on at most two h's are
    expanded into products of indicators g_j, and the weight of each product is summed.
    """
    s = len(conditions)
    weights = defaultdict(float)
    for order in range(3):
        for kept in itertools.combinations(range(s), order):
            rest = np.prod([shares[t] for t in range(s) if t not in kept])
            for size in range(order + 1):
                for indicators in itertools.combinations(kept, size):
                    sign_part = np.prod([-shares[t] for t in kept if t not in indicators])
                    weights[indicators] += rest * sign_part
    return weights


def _cells(cuts, lower, upper, missing):
    """The cells a box's bounds on one axis cover: its ordered cells, and the missing one if held."""
    start = 0 if lower == -np.inf else np.searchsorted(cuts, lower) + 1
    stop = len(cuts) + 1 if upper == np.inf else np.searchsorted(cuts, upper) + 1
    return list(range(start, stop)) + ([len(cuts) + 1] if missing else [])


def _table(boxes, n_axes):
    """Cuts per axis and the table of a list of (bounds per axis, value) boxes."""
    cuts = []
    for axis in range(n_axes):
        bounds = [value for box, _ in boxes for value in box[axis][:2] if np.isfinite(value)]
        cuts.append(np.unique(np.asarray(bounds, dtype=float)))
    table = np.zeros(tuple(len(axis_cuts) + 2 for axis_cuts in cuts))
    for box, value in boxes:
        table[np.ix_(*(_cells(cuts[axis], *box[axis]) for axis in range(n_axes)))] += value
    return cuts, table


def shares_on(cuts, column, right_include, routed=True, missing_value=np.nan):
    """A feature's share of the rows in each cell of a grid, its missing cell last: over all
    the rows; with ``routed`` false, over those that do not miss it (the missing cell 0)."""
    cells = locate(cuts, column, right_include, missing_value)
    counts = np.bincount(cells, minlength=len(cuts) + 2).astype(float)
    if not routed:
        counts[-1] = 0.0
    return counts / counts.sum() if counts.sum() > 0 else counts


def reference_build(leaves, n_features, intercept, rows, sample, right_include, purify, missing_value=np.nan):
    """Effects {fidx: (cuts per axis, table)}, the intercept, the explained share and the
    number of rows it was measured on (None when nothing is left out): the measure from every
    row of ``rows``, the explained share over ``sample``."""
    routed = leaves.get("missing") is not None
    boxes = defaultdict(list)
    deep = []
    for value, conditions in leaf_list(leaves):
        if not conditions:
            intercept += value
            continue
        conditions = sorted(conditions)
        if len(conditions) <= 2:
            fidx = tuple(feature for feature, _, _, _ in conditions)
            boxes[fidx].append(([bounds for _, *bounds in conditions], value))
            continue
        deep.append((value, conditions))
        shares = []
        for feature, lower, upper, held in conditions:
            column = seen(rows[:, feature], missing_value)
            missing = np.isnan(column)
            if routed:
                shares.append(np.mean(inside(column, lower, upper, right_include) | (missing & held)))
            else:
                column = column[~missing]
                shares.append(np.mean(inside(column, lower, upper, right_include)) if column.size else 0.0)
        for indicators, weight in indicator_weights(conditions, shares).items():
            if not indicators:
                intercept += value * weight
                continue
            fidx = tuple(conditions[t][0] for t in indicators)
            boxes[fidx].append(([conditions[t][1:] for t in indicators], value * weight))
    effects = {fidx: _table(parts, len(fidx)) for fidx, parts in boxes.items()}
    if purify:
        intercept += _purify(effects, rows, right_include, routed, missing_value)
    if not routed:
        for _, table in effects.values():
            table[-1] = np.nan
            if table.ndim == 2:
                table[:, -1] = np.nan
    share, measured = 1.0, None
    if deep:
        share, measured = _explained_share(leaves, effects, seen(sample, missing_value), right_include)
    return effects, intercept, share, measured


def _purify(effects, rows, right_include, routed, missing_value):
    used = {feature for fidx in effects for feature in fidx}
    grids = {}
    for feature in used:
        cuts = [effects[fidx][0][axis] for fidx in effects for axis, f in enumerate(fidx) if f == feature]
        grids[feature] = np.unique(np.concatenate(cuts))
    for feature in used:
        grid = grids[feature]
        table = np.zeros(len(grid) + 2)
        if (feature,) in effects:
            old_cuts, old_table = effects[(feature,)]
            table = old_table[_coarse_cells(grid, old_cuts[0])]
        effects[(feature,)] = ([grid], table)

    def shares(cuts, feature):
        return shares_on(cuts, rows[:, feature], right_include, routed, missing_value)

    for fidx in [key for key in effects if len(key) == 2]:
        (cuts0, cuts1), table = effects[fidx]
        f, g = fidx
        share0, share1 = shares(cuts0, f), shares(cuts1, g)
        if share0.sum() == 0 or share1.sum() == 0:
            continue
        # Under a product measure, one pass of row means, then column means, settles the table.
        row_means = table @ share1
        table -= row_means[:, None]
        effects[(f,)][1][:] += row_means[_coarse_cells(grids[f], cuts0)]
        column_means = share0 @ table
        table -= column_means[None, :]
        effects[(g,)][1][:] += column_means[_coarse_cells(grids[g], cuts1)]
    moved = 0.0
    for feature in used:
        table = effects[(feature,)][1]
        share = shares(grids[feature], feature)
        if share.sum() > 0:
            mean = share @ table
            table -= mean
            moved += mean
    return moved


def _coarse_cells(fine, coarse):
    """For each cell of a fine grid, its missing cell last, the cell of a coarser grid (whose
    cuts it holds)."""
    ordered = np.concatenate([[0], np.searchsorted(coarse, fine, side="right")])
    return np.concatenate([ordered, [len(coarse) + 1]]).astype(int)


def reference_evaluate(effects, fidx, X, right_include, missing_value=np.nan):
    cuts, table = effects[fidx]
    cells = [locate(cuts[axis], X[:, feature], right_include, missing_value) for axis, feature in enumerate(fidx)]
    return table[tuple(cells)]


def reference_leaf_output(leaves, intercept, X, right_include, missing_value=np.nan):
    shown = seen(X, missing_value)
    routed = leaves.get("missing") is not None
    out = np.full(len(X), float(intercept))
    for value, conditions in leaf_list(leaves):
        mask = np.ones(len(X), dtype=bool)
        for feature, lower, upper, held in conditions:
            column = shown[:, feature]
            mask &= np.where(np.isnan(column), held, inside(column, lower, upper, right_include))
        out += value * mask
        if not routed:
            for feature, _, _, _ in conditions:
                out[np.isnan(shown[:, feature])] = np.nan
    return out


def _explained_share(leaves, effects, shown, right_include):
    rows = shown
    if leaves.get("missing") is None:
        split_on = sorted({feature for _, conditions in leaf_list(leaves) for feature, *_ in conditions})
        rows = shown[~np.any(np.isnan(shown[:, split_on]), axis=1)]
    output = reference_leaf_output(leaves, 0.0, rows, right_include)
    kept = sum(reference_evaluate(effects, fidx, rows, right_include) for fidx in effects)
    return 1.0 - np.var(output - kept) / np.var(output), len(rows)
