"""Leaf records of a fitted scikit-learn random forest."""

from __future__ import annotations

from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from kavrin.testsuite.interpret.fanova.tree_constant.utils import (
    accepts_missing,
    class_one_share,
    search_nodes,
    sklearn_tree_arrays,
)


class InterpretRF(InterpretConstantTreeBase):
    """Functional-ANOVA effects of a fitted scikit-learn random forest.

    Every tree enters with the weight one over the number of trees and the intercept is 0.
    scikit-learn casts X to float32 and sends x to the left child when x <= threshold, so
    leaf intervals hold their upper end. A forest that takes missing values routes them as
    its fitted trees store it (``missing_go_to_left``).

    Parameters
    ----------
    model : RandomForestRegressor or RandomForestClassifier
        The fitted forest.
    feature_names, feature_types, purification, tolerance, sample_size
        As for ``InterpretConstantTreeBase``.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def _walk(self, node_values):
        """Leaf records of every tree, each weighted one over the number of trees; intercept 0."""
        intercept = 0
        leaf_nodes = []
        routes = len(self.model.estimators_) > 0 and accepts_missing(self.model)
        for est in self.model.estimators_:
            weight = 1.0 / len(self.model.estimators_)
            leaf_nodes.extend(search_nodes(tree=sklearn_tree_arrays(est.tree_, node_values(est), routes), node_id=0,
                                           rule={}, lr=weight))
        return leaf_nodes, intercept


class InterpretRFRegressor(InterpretRF):
    """Functional-ANOVA effects of a fitted scikit-learn random-forest regressor; see ``InterpretRF``."""

    def _leaf_flatting(self):
        return self._walk(lambda est: est.tree_.value)


class InterpretRFClassifier(InterpretRF):
    """The unwrapper for RandomForest Classifier is different from other unwrappers, as it is on the proba level."""

    def _leaf_flatting(self):
        return self._walk(lambda est: class_one_share(est.tree_))
