"""Leaf records of one fitted scikit-learn decision tree."""

from __future__ import annotations

from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from kavrin.testsuite.interpret.fanova.tree_constant.utils import (
    accepts_missing,
    class_one_share,
    search_nodes,
    sklearn_tree_arrays,
)


class InterpretDecisionTreeEffects(InterpretConstantTreeBase):
    """Functional-ANOVA effects of one fitted scikit-learn decision tree.

    A regression tree gives effects of its prediction; a two-class classification tree
    effects of the probability of class 1. Leaf intervals hold their upper end, as
    scikit-learn sends float32(x) <= threshold left; missing values go where the fitted tree
    sends them (``missing_go_to_left``). Trees deeper than two are decomposed as the base
    describes.

    Parameters
    ----------
    model : DecisionTreeRegressor or DecisionTreeClassifier
        The fitted tree.
    feature_names, feature_types, purification, tolerance, sample_size
        As for ``InterpretConstantTreeBase``.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def _leaf_flatting(self):
        tree = self.model.tree_
        values = tree.value[:, 0, :]
        if values.shape[1] > 1:
            values = class_one_share(tree)
        arrays = sklearn_tree_arrays(tree, values, routes=accepts_missing(self.model))
        return search_nodes(tree=arrays, node_id=0, rule={}, lr=1.0), 0.0
