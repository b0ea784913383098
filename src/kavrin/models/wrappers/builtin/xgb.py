"""Built-in gradient-boosted tree models on XGBoost."""

from __future__ import annotations

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted

from kavrin.models.base import (
    ModelBaseClassifier,
    ModelBaseRegressor,
    params_with_hyperparameters,
    set_params_with_hyperparameters,
)
from kavrin.models.wrappers.builtin.tree_effects import TreeEffectsMixin, refresh_after_fit

_OWN_PARAMS = ("n_estimators", "max_depth", "name")


class _KvXGBModel(TreeEffectsMixin):
    """Parameter handling and effects shared by the two XGBoost models (effects of the
    booster's margin: log-odds for the classifier); holds no state of its own."""

    def __init__(self, n_estimators=100, max_depth=6, name=None, **kwargs):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.name = name
        self.hyperparameters = dict(kwargs)
        self.estimator = self._new_estimator()

    def _new_estimator(self):
        return self._estimator_class()(
            n_estimators=self.n_estimators, max_depth=self.max_depth, **self.hyperparameters
        )

    def get_params(self, deep=True):
        """Return the constructor's parameters: ``n_estimators``, ``max_depth``, ``name``, then the others.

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
        """Set parameters by their constructor names; other keys are XGBoost parameters.

        The settings take effect at the next ``fit``; a fitted model keeps its trees.

        Returns
        -------
        self
        """
        own = {key: params.pop(key) for key in _OWN_PARAMS if key in params}
        booster_params = {key: value for key, value in own.items() if key != "name"}
        booster_params.update(params)
        # Checked by the estimator first, so that a refused setting changes nothing.
        self.estimator.set_params(**booster_params)
        return set_params_with_hyperparameters(self, _OWN_PARAMS, {**own, **params})

    def __sklearn_is_fitted__(self):
        try:
            check_is_fitted(self.estimator)
        except Exception:
            return False
        return True

    def _effects_extractor(self, feature_names, feature_types):
        from kavrin.testsuite.interpret.fanova.tree_constant.extractor.xgb_trees import InterpretXGBoot

        return InterpretXGBoot(model=self.estimator, feature_names=feature_names, feature_types=feature_types)

    def _marginals_at_fit(self, X):
        # The booster's split values straight from its model, without the node table that
        # the extractor reads: fitting stays nearly as fast as the booster's own.
        from kavrin.testsuite.interpret.fanova.tree_constant.extractor.xgb_trees import count_booster_marginals

        return count_booster_marginals(self.estimator, X, n_jobs=self._fit_threads())

    @property
    def missing_value_(self):
        """The number the booster reads as missing besides NaN (its ``missing`` setting); NaN
        when it has none. The effects evaluate it at each feature's missing cell."""
        from kavrin.testsuite.interpret.fanova.tree_constant.extractor.xgb_trees import missing_value

        return missing_value(self.estimator)


class KvXGBRegressor(_KvXGBModel, RegressorMixin, ModelBaseRegressor):
    """A gradient-boosted tree regressor (XGBoost's ``XGBRegressor``).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosted trees.
    max_depth : int, default=6
        Largest depth of a tree.
    name : str, default=None
        The model's name.
    **kwargs
        Further XGBoost parameters (``learning_rate``, ``monotone_constraints``, ...).

    Notes
    -----
    A target with several columns is fitted as a multi-output regression, and
    ``predict`` then returns one column per target column.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(20, dtype=float).reshape(-1, 1)
    >>> model = KvXGBRegressor(n_estimators=20, max_depth=2).fit(X, 2 * X[:, 0])
    >>> model.predict(X).shape
    (20,)
    """

    @staticmethod
    def _estimator_class():
        from xgboost import XGBRegressor

        return XGBRegressor

    def fit(self, X, y, sample_weight=None):
        """Fit a new booster on ``X`` and ``y``; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features.
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Target; a one-column target is fitted as a single output.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y.ravel()
        estimator = self._new_estimator()
        estimator.fit(X, y, sample_weight=sample_weight)
        self.estimator = estimator
        refresh_after_fit(self, X)
        return self

    def _predict(self, X):
        return self.estimator.predict(X)


class KvXGBClassifier(_KvXGBModel, ClassifierMixin, ModelBaseClassifier):
    """A gradient-boosted tree classifier for labels 0 and 1 (XGBoost's ``XGBClassifier``).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosted trees.
    max_depth : int, default=6
        Largest depth of a tree.
    name : str, default=None
        The model's name.
    **kwargs
        Further XGBoost parameters (``learning_rate``, ``monotone_constraints``, ...).

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(20, dtype=float).reshape(-1, 1)
    >>> model = KvXGBClassifier(n_estimators=5, max_depth=1).fit(X, (X[:, 0] > 9).astype(int))
    >>> model.predict(np.array([[0.0], [19.0]]))
    array([0, 1])
    """

    @staticmethod
    def _estimator_class():
        from xgboost import XGBClassifier

        return XGBClassifier

    def fit(self, X, y, sample_weight=None):
        """Fit a new booster on ``X`` and the labels ``y``; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Labels 0 and 1.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        estimator = self._new_estimator()
        estimator.fit(X, np.ravel(y), sample_weight=sample_weight)
        self.estimator = estimator
        self.classes_ = estimator.classes_
        refresh_after_fit(self, X)
        return self

    def _predict_proba(self, X):
        return self.estimator.predict_proba(X)
