"""Effects of a LightGBM model trained with linear trees."""

from __future__ import annotations

import numpy as np

from kavrin.testsuite.interpret.fanova.tree_linear.base import (
    InterpretLinearTreeBase,
    LeafTable,
    binned_sums,
    binned_sums_2d,
)
from kavrin.testsuite.interpret.fanova.tree_linear.utils import search_nodes_lgbm


class InterpretLGBMLinear(InterpretLinearTreeBase):
    """Main effects and pairwise interactions of a LightGBM linear-tree model.

    Every leaf of a linear tree holds a linear model of the features its path splits on.
    The leaves whose path splits on one feature add up, bin by bin between that feature's
    cut points, into the feature's main effect; the leaves whose path splits on two
    features add up, cell by cell, into the pair's interaction. Trees of a single leaf go
    to the intercept.

    LightGBM routes a missing value (NaN) by each node's default child (as 0 where the
    feature had no missing value at training), and a leaf whose linear model reads a
    missing value outputs its constant ``leaf_value`` instead: every feature of an effect
    has a missing cell that adds up the same (see the base). The effects rebuild the
    booster's raw output (``raw_score``) on every row, missing values included.

    A leaf whose path splits on three or more features cannot be written as main effects
    and pairwise interactions: such a model (``max_depth`` above 2) is refused, as are
    categorical splits, boosters of several outputs per iteration and random-forest mode.

    Parameters
    ----------
    model : object
        The fitted LightGBM estimator (or a model exposing its ``booster_``).
    feature_names : list of str
        The model's features, in column order.
    feature_types : list of str
        Their types.
    purification : bool, default=True
        Whether to purify the effects (see the base).
    sample_size : int, default=1000
        Accepted for the extractors' common settings (see the base): the effects of linear
        leaves need no rows beyond their marginal shares.
    """

    routes_missing = True

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        dump = self.model.booster_.dump_model()
        if dump.get("num_tree_per_iteration", 1) != 1:
            raise ValueError("The LightGBM model grows %d trees per iteration (several outputs); only models of "
                             "one output can be read into effects." % dump["num_tree_per_iteration"])
        if dump.get("average_output", False):
            raise ValueError("The LightGBM model averages its trees (boosting='rf'); only boosted models, whose "
                             "trees add up, can be read into effects.")
        leaf_table = []
        for tree in dump["tree_info"]:
            records = search_nodes_lgbm(tree["tree_structure"], rule={}, lr=tree["shrinkage"],
                                        n_features=self.n_features_in_)
            leaf_table.extend(list(records))
        return leaf_table, 0

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        table = LeafTable(self.leaf_nodes_, self.n_features_in_)
        deep = np.flatnonzero(table.n_keys >= 3)
        if deep.size:
            raise ValueError("%d leaves split on three or more features (the first is leaf %d, on columns %s); their "
                             "linear models are not sums of main effects and pairwise interactions. Train with "
                             "max_depth=2." % (deep.size, deep[0], list(table.columns[deep[0]])))
        on_path = np.zeros_like(table.coef, dtype=bool)
        for position, columns in enumerate(table.columns):
            on_path[position, list(columns)] = True
        stray = table.reads & ~on_path & (table.n_keys > 0)[:, None]
        if stray.any():
            position, column = np.argwhere(stray)[0]
            raise ValueError("Leaf %d uses column %d in its linear model but does not split on it; such a leaf is "
                             "not a main effect or a pairwise interaction." % (position, column))
        mains, pairs = {}, {}
        for (column,), members in table.groups(1).items():
            values = np.column_stack([table.coef[members, column], table.intercept[members]])
            splits, sums = binned_sums(table.lower[members, column], table.upper[members, column], values)
            mains[column] = {"fidx": [column], "splits": splits, "coef": sums[:, 0], "intercept": sums[:, 1],
                             "missing_share": 0.0, "missing": float(np.sum(_missing_outputs(table, members, column)))}
        for (first, second), members in table.groups(2).items():
            values = np.column_stack([table.coef[members, first], table.coef[members, second],
                                      table.intercept[members]])
            splits1, splits2, sums = binned_sums_2d(table.lower[members, first], table.upper[members, first],
                                                    table.lower[members, second], table.upper[members, second],
                                                    values)
            pairs[(first, second)] = {"fidx": [first, second], "splits1": splits1, "splits2": splits2,
                                      "coef1": sums[..., 0], "coef2": sums[..., 1], "intercept": sums[..., 2],
                                      "missing_share1": 0.0, "missing_share2": 0.0,
                                      **_missing_lines(table, members, first, second, splits2, "1", "coef2"),
                                      **_missing_lines(table, members, second, first, splits1, "2", "coef1"),
                                      "missing12": float(np.sum(_missing_outputs(table, members, first, second)))}
        intercept = self._free_leaves(table, mains)
        self._store(mains, pairs, intercept)


def _missing_outputs(table, members, *columns):
    """What each of the ``members`` adds where ``columns`` are missing (0 for a member that
    missing values of one of them do not reach): its constant output where its linear model
    reads one of them, else its intercept (its model then reads none of its split features)."""
    reached = np.logical_and.reduce([table.holds_missing[members, column] for column in columns])
    read = np.logical_or.reduce([table.reads[members, column] for column in columns])
    return np.where(reached, np.where(read, table.missing_output[members], table.intercept[members]), 0.0)


def _missing_lines(table, members, missing, other, splits, suffix, slope):
    """The line of a pair's table where feature ``missing`` is missing, over the bins
    ``splits`` of the ``other``: per bin, the constant ("missing" and ``suffix``) and the
    slope on the other feature (that key and "_" and ``slope``), summed over the members
    that missing values reach. A member whose linear model reads the missing feature
    outputs its constant there; any other its linear model, which reads the other alone."""
    reached = members[table.holds_missing[members, missing]]
    read = table.reads[reached, missing]
    values = np.column_stack([np.where(read, table.missing_output[reached], table.intercept[reached]),
                              np.where(read, 0.0, table.coef[reached, other])])
    _, sums = binned_sums(table.lower[reached, other], table.upper[reached, other], values, splits)
    key = "missing" + suffix
    return {key: sums[:, 0], key + "_" + slope: sums[:, 1]}
