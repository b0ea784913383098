"""Leaf records of a fitted scikit-learn gradient-boosting model."""

from __future__ import annotations

import numpy as np

from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from kavrin.testsuite.interpret.fanova.tree_constant.utils import search_nodes, sklearn_tree_arrays


class InterpretGBDT(InterpretConstantTreeBase):
    """Functional-ANOVA effects of a fitted scikit-learn gradient-boosting model.

    Every tree enters with the model's learning rate as its weight; the intercept is the
    model's initial prediction (the log-odds of the class-1 prior for a classifier, half of
    them under the exponential loss; 0 for a model fitted with ``init="zero"``), so the
    effects rebuild ``decision_function`` (classifier) or ``predict`` (regressor). Leaf
    intervals hold their upper end, as scikit-learn sends float32(x) <= threshold left.

    Parameters
    ----------
    model : GradientBoostingRegressor or GradientBoostingClassifier
        The fitted model, with one output (regression or two classes); a classifier of
        three or more classes, and a model started by an estimator given as ``init``, are
        refused with ``ValueError``.
    feature_names, feature_types, purification, tolerance, sample_size
        As for ``InterpretConstantTreeBase``.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def _walk(self, intercept):
        stages = np.asarray(self.model.estimators_)
        if stages.ndim == 2 and stages.shape[1] != 1:
            # One tree per class and stage: the trees add up to one margin per class.
            raise ValueError("The gradient-boosting classifier has %d classes: its trees add up to one margin per "
                             "class, and effects are built for models with one output (two classes or a "
                             "regression)." % stages.shape[1])
        leaf_nodes = []
        for est in np.ravel(self.model.estimators_):
            leaf_nodes.extend(search_nodes(tree=sklearn_tree_arrays(est.tree_), node_id=0, rule={},
                                           lr=self.model.learning_rate))
        return leaf_nodes, intercept

    def _starts_at_zero(self):
        """Whether the model starts from 0 (``init="zero"``) rather than from its own initial
        estimator; an estimator given as ``init`` is refused: its predictions, the model's
        start, may differ from row to row, and no intercept holds them."""
        init = getattr(self.model, "init", None)
        if isinstance(init, str) and init == "zero":
            return True
        if init is not None:
            raise ValueError("The gradient-boosting model starts from the predictions of the estimator given as init "
                             "(%s): its effects need the model's start to be a constant. Train it with init=None "
                             "(the default) or init='zero' to interpret it." % type(init).__name__)
        return False


class InterpretGBDTRegressor(InterpretGBDT):
    """Functional-ANOVA effects of a fitted gradient-boosting regressor; see ``InterpretGBDT``."""

    def _leaf_flatting(self):
        if self._starts_at_zero():
            return self._walk(0.0)
        return self._walk(np.ravel(self.model.init_.constant_)[0])


class InterpretGBDTClassifier(InterpretGBDT):
    """Functional-ANOVA effects of a fitted two-class gradient-boosting classifier, in log-odds; see ``InterpretGBDT``."""

    def _leaf_flatting(self):
        if self._starts_at_zero():
            return self._walk(0.0)
        prior = self.model.init_.class_prior_[1]
        log_odds = np.log(prior / (1 - prior))
        # The exponential loss boosts half the log-odds, and starts there.
        return self._walk(0.5 * log_odds if getattr(self.model, "loss", None) == "exponential" else log_odds)
