"""Effects of GLM-tree models: one tree, or a boosted ensemble, whose leaves hold linear models."""

from __future__ import annotations

import numpy as np

from kavrin.testsuite.interpret.fanova.tree_linear.base import (
    InterpretLinearTreeBase,
    LeafTable,
    binned_sums,
)
from kavrin.testsuite.interpret.fanova.tree_linear.utils import child_positions, search_records


class InterpretBGLMTree(InterpretLinearTreeBase):
    """Pairwise interactions of a GLM-tree model, single or boosted.

    A leaf of a GLM tree holds a linear model of every feature, valid where its path leads.
    The leaves whose path splits on one feature s add up, bin by bin between the cut points
    of s, into one linear model per bin; that model is then spread over the pairs that s
    forms with every other column j: the pair (s, j) receives the whole coefficient of j
    and an even share, one (n - 1)-th for n columns, of the intercept and of the
    coefficient of s, so that the shares add up to the bin's model. The effects are thus
    interactions, named by the two features in column order; purification then moves
    their additive parts into main effects. Trees of a single leaf go to the intercept and
    their slopes to main effects, and with one input column the split feature's model is
    its main effect. The effects rebuild the model's raw output on every row without
    missing values.

    A leaf whose path splits on two or more features holds terms of three features (its
    linear model times both splits) and is refused: fit with ``max_depth=1``.

    Parameters
    ----------
    model : object
        The fitted GLM-tree model: boosted, it holds ``estimators_`` and
        ``learning_rates_``; single, it is one tree. Each tree holds ``tree_``, node id
        (counted from 1, root first) to node: "is_leaf", a leaf's "estimator" (with
        ``coef_`` and ``intercept_``), an internal node's "threshold", "feature",
        "left_child_id" and "right_child_id".
    feature_names : list of str
        The model's features, in column order.
    feature_types : list of str
        Their types.
    purification : bool, default=True
        Whether to purify the effects (see the base).
    sample_size : int, default=1000
        Accepted for the extractors' common settings (see the base): the effects of linear
        leaves need no rows beyond their marginal shares.
    is_boost : bool, default=True
        Whether the model is a boosted ensemble.
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000, is_boost=True):
        self.is_boost = is_boost
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        coefs, intercepts, thresholds, features, children = [], [], [], [], []
        if self.is_boost:
            trees, learning_rates = self.model.estimators_, self.model.learning_rates_
        else:
            trees, learning_rates = [self.model], [1.0]
        for tree in trees:
            nodes = tree.tree_
            coefs.append(np.vstack([np.ravel(node["estimator"].coef_) if node["is_leaf"]
                                    else np.zeros(self.n_features_in_) for node in nodes.values()]))
            intercepts.append(np.vstack([np.atleast_1d(node["estimator"].intercept_) if node["is_leaf"]
                                         else np.zeros(1) for node in nodes.values()]))
            thresholds.append([-2 if node["is_leaf"] else node["threshold"] for node in nodes.values()])
            features.append([-2 if node["is_leaf"] else node["feature"] for node in nodes.values()])
            children.append(child_positions(nodes))
        # Every tree is read before the first search: a malformed tree fails the whole
        # flattening before any leaf record is made.
        return search_records(coefs, intercepts, thresholds, features, children, learning_rates), 0

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        n_features = self.n_features_in_
        table = LeafTable(self.leaf_nodes_, n_features)
        deep = np.flatnonzero(table.n_keys >= 2)
        if deep.size:
            raise ValueError("%d leaves split on two or more features (the first is leaf %d, on columns %s); their "
                             "linear models hold terms of three features, which pairwise interactions cannot carry. "
                             "Fit the GLM trees with max_depth=1." % (deep.size, deep[0], list(table.columns[deep[0]])))
        # Per split feature s: per bin of its cut points, the summed linear model (n slopes, then the intercept).
        binned = {}
        for (split,), members in table.groups(1).items():
            values = np.column_stack([table.coef[members], table.intercept[members]])
            binned[split] = binned_sums(table.lower[members, split], table.upper[members, split], values)
        mains, pairs = {}, {}
        if n_features == 1:
            # No partner to share with: the split feature's model is its main effect.
            for split, (splits, sums) in binned.items():
                mains[split] = {"fidx": [split], "splits": splits, "coef": sums[:, 0], "intercept": sums[:, 1]}
        share = 1.0 / max(n_features - 1, 1)
        unbounded = np.array([-np.inf, np.inf])
        for first in range(n_features):
            for second in range(first + 1, n_features):
                if first not in binned and second not in binned:
                    continue
                splits1, splits2 = unbounded, unbounded
                coef1, coef2, intercept = np.zeros((1, 1)), np.zeros((1, 1)), np.zeros((1, 1))
                if first in binned:
                    splits1, sums = binned[first]
                    coef1 = coef1 + sums[:, [first]] * share
                    coef2 = coef2 + sums[:, [second]]
                    intercept = intercept + sums[:, [n_features]] * share
                if second in binned:
                    splits2, sums = binned[second]
                    coef1 = coef1 + sums[:, first][None, :]
                    coef2 = coef2 + sums[:, second][None, :] * share
                    intercept = intercept + sums[:, n_features][None, :] * share
                pairs[(first, second)] = {"fidx": [first, second], "splits1": splits1, "splits2": splits2,
                                          "coef1": coef1, "coef2": coef2, "intercept": intercept}
        intercept = self._free_leaves(table, mains)
        self._store(mains, pairs, intercept)
