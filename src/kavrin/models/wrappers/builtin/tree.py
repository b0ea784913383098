"""Built-in decision-tree models, drawn as trees and interpreted through their effects."""

from __future__ import annotations

import numpy as np
from sklearn.base import clone
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kavrin.models.wrappers.builtin.tree_effects import TreeEffectsMixin, refresh_after_fit
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.utils.argcheck import check_exact


def _clone_tree(model):
    # get_params lists the tree's own settings; a clone keeps the model's name too.
    params = {key: clone(value, safe=False) for key, value in model.get_params(deep=False).items()}
    return type(model)(name=model.name, **params)


class _DecisionTreeModel(TreeEffectsMixin):
    """What the two decision-tree models share; holds no state of its own."""

    def get_params(self, deep=True):
        """Return the decision tree's own parameters (``get_params`` of the scikit-learn tree)."""
        return self.estimator.get_params(deep=deep)

    def fit(self, X, y, sample_weight=None):
        """Fit the tree in place and keep a sample of the training rows for its effects.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target (labels 0 and 1 for the classifier).
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y.ravel()
        self.estimator.fit(X, y, sample_weight=sample_weight)
        refresh_after_fit(self, X)
        return self

    def _effects_extractor(self, feature_names, feature_types):
        from kavrin.testsuite.interpret.fanova.tree_constant.extractor.dt_trees import (
            InterpretDecisionTreeEffects,
        )

        return InterpretDecisionTreeEffects(model=self.estimator, feature_names=feature_names,
                                            feature_types=feature_types)

    __sklearn_clone__ = _clone_tree


class KvDecisionTreeRegressor(_DecisionTreeModel, KvSKLearnRegressor):
    """A decision-tree regressor (scikit-learn's ``DecisionTreeRegressor``).

    The fitted tree is ``estimator``; ``decision_path`` and every other member of the tree
    are read from it. The test suite draws it (``interpret_global_tree``,
    ``interpret_local_tree``) and interprets it through its main effects and pairwise
    interactions (``interpret(dataset)``).

    Parameters
    ----------
    name : str, default=None
        The model's name.
    max_depth : int, default=3
        Largest depth of the tree: a shallow tree stays readable.
    **kwargs
        Further ``DecisionTreeRegressor`` parameters.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(20, dtype=float).reshape(-1, 1)
    >>> KvDecisionTreeRegressor(max_depth=1).fit(X, (X[:, 0] > 9) * 1.0).predict([[3.0], [15.0]])
    array([0., 1.])
    """

    def __init__(self, name: str = None, max_depth=3, **kwargs):
        check_exact("name", name, str, allow_none=True)
        KvSKLearnRegressor.__init__(self, estimator=DecisionTreeRegressor(max_depth=max_depth, **kwargs), name=name)


class KvDecisionTreeClassifier(_DecisionTreeModel, KvSKLearnClassifier):
    """A decision-tree classifier for labels 0 and 1 (scikit-learn's ``DecisionTreeClassifier``).

    The fitted tree is ``estimator``; its effects are those of the probability of class 1.

    Parameters
    ----------
    name : str, default=None
        The model's name.
    max_depth : int, default=3
        Largest depth of the tree.
    **kwargs
        Further ``DecisionTreeClassifier`` parameters.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(20, dtype=float).reshape(-1, 1)
    >>> KvDecisionTreeClassifier(max_depth=1).fit(X, (X[:, 0] > 9).astype(int)).predict([[3.0], [15.0]])
    array([0, 1])
    """

    def __init__(self, name: str = None, max_depth=3, **kwargs):
        check_exact("name", name, str, allow_none=True)
        KvSKLearnClassifier.__init__(self, estimator=DecisionTreeClassifier(max_depth=max_depth, **kwargs),
                                     name=name)
