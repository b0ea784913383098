"""A NumPy reference of the effect engine: the same computation, written plainly.

Tables are filled box by box (no difference arrays), the weights of leaves on three or more
features come from expanding the product of (p_j + h_j) term by term, each feature's shares
are counted straight from all the rows, purification is one pass of row means and column
means under the product of those shares, and values are located with ``np.searchsorted`` on
their float32 rounding.
"""

from __future__ import annotations

import itertools
from collections import defaultdict

import numpy as np


def seen(values):
    """Values as a float32 model compares them."""
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=float).astype(np.float32).astype(float)


def locate(cuts, values, right_include):
    """Cell of each value on a grid of cuts; -1 where the value is missing."""
    values = seen(values)
    cells = np.searchsorted(np.asarray(cuts, dtype=float), values, side="left" if right_include else "right")
    return np.where(np.isnan(values), -1, cells)


def inside(values, lower, upper, right_include):
    return (lower < values) & (values <= upper) if right_include else (lower <= values) & (values < upper)


def leaf_list(leaves):
    """The leaves as (value, [(feature, lower, upper), ...])."""
    offsets, feature, lower, upper, value = (leaves[key] for key in ("offsets", "feature", "lower", "upper", "value"))
    return [(value[l], [(int(feature[c]), lower[c], upper[c]) for c in range(offsets[l], offsets[l + 1])])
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


def _cells(cuts, lower, upper):
    start = 0 if lower == -np.inf else np.searchsorted(cuts, lower) + 1
    stop = len(cuts) + 1 if upper == np.inf else np.searchsorted(cuts, upper) + 1
    return start, stop


def _table(boxes, n_axes):
    """Cuts per axis and the table of a list of (bounds per axis, value) boxes."""
    cuts = []
    for axis in range(n_axes):
        bounds = [value for box, _ in boxes for value in box[axis] if np.isfinite(value)]
        cuts.append(np.unique(np.asarray(bounds, dtype=float)))
    table = np.zeros(tuple(len(axis_cuts) + 1 for axis_cuts in cuts))
    for box, value in boxes:
        index = tuple(slice(*_cells(cuts[axis], *box[axis])) for axis in range(n_axes))
        table[index] += value
    return cuts, table


def shares_on(cuts, column, right_include):
    """A feature's share of the rows in each cell of a grid (missing values in none)."""
    cells = locate(cuts, column, right_include)
    cells = cells[cells >= 0]
    counts = np.bincount(cells, minlength=len(cuts) + 1).astype(float)
    return counts / counts.sum() if counts.sum() > 0 else counts


def reference_build(leaves, n_features, intercept, rows, sample, right_include, purify):
    """Effects {fidx: (cuts per axis, table)}, the intercept and the explained share: the
    measure from every row of ``rows``, the explained share over ``sample``."""
    boxes = defaultdict(list)
    deep = []
    for value, conditions in leaf_list(leaves):
        if not conditions:
            intercept += value
            continue
        conditions = sorted(conditions)
        if len(conditions) <= 2:
            fidx = tuple(feature for feature, _, _ in conditions)
            boxes[fidx].append(([(lower, upper) for _, lower, upper in conditions], value))
            continue
        deep.append((value, conditions))
        shares = []
        for feature, lower, upper in conditions:
            column = seen(rows[:, feature])
            column = column[~np.isnan(column)]
            shares.append(np.mean(inside(column, lower, upper, right_include)) if column.size else 0.0)
        for indicators, weight in indicator_weights(conditions, shares).items():
            if not indicators:
                intercept += value * weight
                continue
            fidx = tuple(conditions[t][0] for t in indicators)
            boxes[fidx].append(([conditions[t][1:] for t in indicators], value * weight))
    effects = {fidx: _table(parts, len(fidx)) for fidx, parts in boxes.items()}
    if purify:
        intercept += _purify(effects, rows, right_include)
    share = 1.0
    if deep:
        share = _explained_share(leaves, effects, seen(sample), right_include)
    return effects, intercept, share


def _purify(effects, rows, right_include):
    used = {feature for fidx in effects for feature in fidx}
    grids = {}
    for feature in used:
        cuts = [effects[fidx][0][axis] for fidx in effects for axis, f in enumerate(fidx) if f == feature]
        grids[feature] = np.unique(np.concatenate(cuts))
    for feature in used:
        grid = grids[feature]
        table = np.zeros(len(grid) + 1)
        if (feature,) in effects:
            old_cuts, old_table = effects[(feature,)]
            table = old_table[_coarse_cells(grid, old_cuts[0])]
        effects[(feature,)] = ([grid], table)
    for fidx in [key for key in effects if len(key) == 2]:
        (cuts0, cuts1), table = effects[fidx]
        f, g = fidx
        share0 = shares_on(cuts0, rows[:, f], right_include)
        share1 = shares_on(cuts1, rows[:, g], right_include)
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
        share = shares_on(grids[feature], rows[:, feature], right_include)
        if share.sum() > 0:
            mean = share @ table
            table -= mean
            moved += mean
    return moved


def _coarse_cells(fine, coarse):
    """For each cell of a fine grid, the cell of a coarser grid (whose cuts it holds)."""
    return np.concatenate([[0], np.searchsorted(coarse, fine, side="right")]).astype(int)


def reference_evaluate(effects, fidx, X, right_include):
    cuts, table = effects[fidx]
    cells = [locate(cuts[axis], X[:, feature], right_include) for axis, feature in enumerate(fidx)]
    missing = np.any([cell < 0 for cell in cells], axis=0)
    out = table[tuple(np.where(cell < 0, 0, cell) for cell in cells)]
    return np.where(missing, np.nan, out)


def reference_leaf_output(leaves, intercept, X, right_include):
    shown = seen(X)
    out = np.full(len(X), float(intercept))
    for value, conditions in leaf_list(leaves):
        mask = np.ones(len(X), dtype=bool)
        for feature, lower, upper in conditions:
            mask &= inside(shown[:, feature], lower, upper, right_include)
        out += value * mask
        for feature, _, _ in conditions:
            out[np.isnan(shown[:, feature])] = np.nan
    return out


def _explained_share(leaves, effects, shown, right_include):
    split_on = sorted({feature for _, conditions in leaf_list(leaves) for feature, _, _ in conditions})
    complete = ~np.any(np.isnan(shown[:, split_on]), axis=1)
    rows = shown[complete]
    output = reference_leaf_output(leaves, 0.0, rows, right_include)
    kept = sum(reference_evaluate(effects, fidx, rows, right_include) for fidx in effects)
    return 1.0 - np.var(output - kept) / np.var(output)
