"""Built-in gradient-boosted linear trees on LightGBM."""

from __future__ import annotations

import numpy as np

from kavrin.models.base import params_with_hyperparameters, set_params_with_hyperparameters
from kavrin.models.wrappers.builtin.fitting import (
    KeptRowsEffects,
    RawOutputClassifier,
    RawOutputRegressor,
    refuse_infinite,
)
from kavrin.utils.parallel import resolve_n_jobs

_OWN_PARAMS = ("n_estimators", "max_depth", "num_leaves", "learning_rate", "n_jobs", "name")


class _KvLGBMModel(KeptRowsEffects):
    """Parameter handling and interpretation shared by the two LightGBM models; no state of its own."""

    # LightGBM routes missing values itself.
    _takes_missing = True

    def __init__(self, n_estimators=100, max_depth=2, num_leaves=4, learning_rate=0.1, n_jobs=None, name=None,
                 **kwargs):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.num_leaves = num_leaves
        self.learning_rate = learning_rate
        self.n_jobs = n_jobs
        self.name = name
        self.hyperparameters = dict(kwargs)

    def get_params(self, deep=True):
        """Return the constructor's parameters, then the further LightGBM parameters given.

        Parameters
        ----------
        deep : bool, default=True
            Accepted and ignored.

        Returns
        -------
        dict
        """
        return params_with_hyperparameters(self, _OWN_PARAMS)

    def set_params(self, **params):
        """Set parameters by name; names other than the constructor's are LightGBM parameters.

        They take effect at the next ``fit``.

        Returns
        -------
        self
        """
        return set_params_with_hyperparameters(self, _OWN_PARAMS, params)

    def _new_estimator(self, classification):
        settings = {"verbose": -1}
        settings.update(self.hyperparameters)
        if not settings.get("linear_tree", True):
            raise ValueError("The model's trees are linear trees; linear_tree=False is not one of its settings.")
        settings.update(linear_tree=True, n_estimators=self.n_estimators, max_depth=self.max_depth,
                        num_leaves=self.num_leaves, learning_rate=self.learning_rate,
                        n_jobs=resolve_n_jobs(self.n_jobs))
        from lightgbm import LGBMClassifier, LGBMRegressor

        return (LGBMClassifier if classification else LGBMRegressor)(**settings)

    def _fit_rows(self, X):
        rows = super()._fit_rows(X)
        # A linear leaf times an infinite value is no number: refused by name here, not
        # found after the fit as predictions that are not finite.
        refuse_infinite(self, X, rows)
        return rows

    def _fit_parts(self, X, target, weight, classification):
        estimator = self._new_estimator(classification)
        estimator.fit(X, target, sample_weight=None if np.all(weight == 1) else weight)
        return {"estimator": estimator}

    def _raw_output(self, X):
        return self.estimator.predict(self._checked_rows(X), raw_score=True)

    @property
    def booster_(self):
        """The fitted LightGBM booster."""
        return self.estimator.booster_

    def _effects_extractor(self, feature_names, feature_types):
        from kavrin.testsuite.interpret.fanova.tree_linear.extractor.lgbm_linear_trees import InterpretLGBMLinear

        return InterpretLGBMLinear(model=self, feature_names=feature_names, feature_types=feature_types)


_PARAMS_DOC = """
    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosted trees.
    max_depth : int, default=2
        Largest depth of a tree. With 2 every leaf's path splits on at most two features,
        and its linear model uses only those, so the model is exactly a sum of main
        effects and pairwise interactions; deeper trees fit, but cannot be interpreted.
    num_leaves : int, default=4
        Largest number of leaves of a tree.
    learning_rate : float, default=0.1
        Shrinkage of every tree.
    n_jobs : int, default=None
        LightGBM's threads: None takes the package default (one thread, see
        ``kavrin.utils.parallel.resolve_n_jobs``), -1 every core.
    name : str, default=None
        The model's name.
    **kwargs
        Further LightGBM parameters (``linear_lambda``, ``monotone_constraints``,
        ``min_child_samples``, ...); ``verbose`` is -1 unless given.
"""


class KvLGBMRegressor(_KvLGBMModel, RawOutputRegressor):
    __doc__ = """A gradient-boosted regressor of linear trees (LightGBM with ``linear_tree=True``).

    Every leaf of a linear tree holds a linear model of the features on its path. The
    fitted LightGBM estimator is ``estimator``; ``interpret(dataset)`` decomposes it into
    main effects and pairwise interactions that add up to its prediction.
    """ + _PARAMS_DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 2))
    >>> model = KvLGBMRegressor(n_estimators=20).fit(X, X[:, 0] * np.abs(X[:, 1]))
    >>> model.predict(X[:2]).shape
    (2,)
    """


class KvLGBMClassifier(_KvLGBMModel, RawOutputClassifier):
    __doc__ = """A gradient-boosted two-class classifier of linear trees (LightGBM with ``linear_tree=True``).

    Its raw output is the log-odds of the positive class (``decision_function``), which
    its effects rebuild.
    """ + _PARAMS_DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 2))
    >>> model = KvLGBMClassifier(n_estimators=20).fit(X, (X[:, 0] > np.abs(X[:, 1])).astype(int))
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
    """
