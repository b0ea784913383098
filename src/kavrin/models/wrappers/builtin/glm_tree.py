"""Built-in GLM trees: decision trees whose leaves hold linear models, single or boosted."""

from __future__ import annotations

import numpy as np
from scipy.special import expit
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.tree import DecisionTreeRegressor

from kavrin.models.base import ModelBaseClassifier, ModelBaseRegressor
from kavrin.models.wrappers.builtin.tree_effects import TreeEffectsMixin, refresh_after_fit
from kavrin.utils.argcheck import check_exact
from kavrin.utils.parallel import limit_threads

# Newton steps of a logistic leaf model; the ridge penalty keeps each step well posed.
_LOGISTIC_STEPS = 25
# Curvature floor of the logistic loss, so that a nearly certain row does not dominate.
_MIN_HESSIAN = 1e-6


def as_matrix(X):
    """``X`` as a two-dimensional float array."""
    rows = np.asarray(X.to_numpy() if hasattr(X, "to_numpy") else X, dtype=float)
    if rows.ndim != 2:
        raise ValueError("X must be a two-dimensional matrix; got %d dimension(s)" % rows.ndim)
    return rows


def as_target(y, n_rows):
    """``y`` as a float vector of ``n_rows`` values (one column accepted)."""
    target = np.asarray(y, dtype=float)
    if target.ndim == 2 and target.shape[1] == 1:
        target = target.ravel()
    if target.shape != (n_rows,):
        raise ValueError("y must hold one value per row of X (%d); got shape %s" % (n_rows, target.shape))
    return target


def binary_labels(y, n_rows):
    """The two classes of ``y`` and ``y`` as 0 (first class) and 1 (second)."""
    labels = np.asarray(y)
    if labels.ndim == 2 and labels.shape[1] == 1:
        labels = labels.ravel()
    if labels.shape != (n_rows,):
        raise ValueError("y must hold one label per row of X (%d); got shape %s" % (n_rows, labels.shape))
    classes = np.unique(labels)
    if classes.shape[0] != 2:
        raise ValueError("A classifier needs exactly two classes in y; got %d" % classes.shape[0])
    return classes, (labels == classes[1]).astype(float)


def sample_weights(sample_weight, n_rows):
    """Sample weights as a float vector (ones when none are given)."""
    if sample_weight is None:
        return np.ones(n_rows)
    weight = np.asarray(sample_weight, dtype=float).reshape(-1)
    if weight.shape != (n_rows,) or np.any(weight < 0) or not np.all(np.isfinite(weight)):
        raise ValueError("sample_weight must hold one finite, non-negative weight per row")
    return weight


class LinearLeaf:
    """The linear model of one leaf: ``X @ coef_ + intercept_``."""

    def __init__(self, coef, intercept):
        self.coef_ = np.asarray(coef, dtype=float)
        self.intercept_ = float(intercept)

    def predict(self, X):
        return as_matrix(X) @ self.coef_ + self.intercept_


def fit_ridge(X, target, weight, alpha, scale):
    """Weighted ridge regression on the columns divided by ``scale``; returns a ``LinearLeaf``.

    Penalising the scaled coefficients makes ``alpha`` mean the same whatever the units of
    the features.
    """
    total = weight.sum()
    if total <= 0:
        return LinearLeaf(np.zeros(X.shape[1]), 0.0)
    centre = weight @ X / total
    level = weight @ target / total
    scaled = (X - centre) / scale
    gram = scaled.T @ (scaled * weight[:, None]) + alpha * np.eye(X.shape[1])
    solution = np.linalg.solve(gram, scaled.T @ (weight * (target - level)))
    coef = solution / scale
    return LinearLeaf(coef, level - centre @ coef)


def fit_logistic(X, labels, weight, alpha, scale):
    """Weighted ridge logistic regression by Newton steps; returns a ``LinearLeaf`` of log-odds."""
    share = float(np.clip(weight @ labels / max(weight.sum(), _MIN_HESSIAN), 1e-3, 1 - 1e-3))
    leaf = LinearLeaf(np.zeros(X.shape[1]), np.log(share / (1 - share)))
    for _ in range(_LOGISTIC_STEPS):
        margin = X @ leaf.coef_ + leaf.intercept_
        probability = expit(margin)
        hessian = np.maximum(probability * (1 - probability), _MIN_HESSIAN)
        leaf = fit_ridge(X, margin + (labels - probability) / hessian, weight * hessian, alpha, scale)
    return leaf


def grow_glm_tree(X, target, weight, max_depth, min_samples_leaf, alpha, scale, leaf_fit=fit_ridge):
    """Grow one GLM tree: the splits of a regression tree on ``target``, a linear model per leaf.

    Returns the node mapping ``tree_``: node id (from 1, root first, depth first with the
    left subtree first) to {"is_leaf", "estimator"} for a leaf, {"is_leaf", "threshold",
    "feature", "left_child_id", "right_child_id"} for a split. Rows whose value equals a
    threshold take the left child.
    """
    skeleton = DecisionTreeRegressor(max_depth=max_depth, min_samples_leaf=min_samples_leaf, random_state=0)
    skeleton.fit(X, target, sample_weight=weight)
    structure = skeleton.tree_
    left, right = structure.children_left, structure.children_right
    nodes = {}
    for node in range(structure.node_count):
        if left[node] < 0:
            nodes[node + 1] = {"is_leaf": True, "estimator": None}
        else:
            nodes[node + 1] = {"is_leaf": False, "threshold": float(structure.threshold[node]),
                               "feature": int(structure.feature[node]), "left_child_id": int(left[node]) + 1,
                               "right_child_id": int(right[node]) + 1}
    leaves = route(nodes, X)
    for node_id, node in nodes.items():
        if node["is_leaf"]:
            rows = leaves == node_id
            node["estimator"] = leaf_fit(X[rows], target[rows], weight[rows], alpha, scale)
    return nodes


def route(nodes, X):
    """The id of the leaf that every row of ``X`` reaches (values equal to a threshold go left)."""
    size = max(nodes) + 1
    is_leaf = np.ones(size, dtype=bool)
    feature = np.zeros(size, dtype=np.int64)
    threshold = np.zeros(size)
    left = np.zeros(size, dtype=np.int64)
    right = np.zeros(size, dtype=np.int64)
    for node_id, node in nodes.items():
        if not node["is_leaf"]:
            is_leaf[node_id] = False
            feature[node_id], threshold[node_id] = node["feature"], node["threshold"]
            left[node_id], right[node_id] = node["left_child_id"], node["right_child_id"]
    at = np.ones(X.shape[0], dtype=np.int64)
    moving = np.flatnonzero(~is_leaf[at])
    while moving.size:
        here = at[moving]
        goes_left = X[moving, feature[here]] <= threshold[here]
        at[moving] = np.where(goes_left, left[here], right[here])
        moving = moving[~is_leaf[at[moving]]]
    return at


def tree_output(nodes, X):
    """The raw output of one GLM tree on the rows of ``X``."""
    leaves = route(nodes, X)
    output = np.zeros(X.shape[0])
    for node_id in np.unique(leaves):
        rows = leaves == node_id
        output[rows] = nodes[int(node_id)]["estimator"].predict(X[rows])
    return output


def feature_scale(X):
    """Per column, the standard deviation (1 for a column that never varies)."""
    scale = np.std(X, axis=0)
    return np.where(scale > 0, scale, 1.0)


class GLMTree:
    """One fitted GLM tree of a boosted ensemble: its node mapping ``tree_``."""

    def __init__(self, tree):
        self.tree_ = tree

    def predict(self, X):
        return tree_output(self.tree_, as_matrix(X))


class _GLMTreeModel(TreeEffectsMixin):
    """What the GLM-tree models share; holds no state of its own."""

    _boosted = False

    def _check_settings(self):
        check_exact("name", self.name, str, allow_none=True)
        for key in ("max_depth", "min_samples_leaf") + (("n_estimators",) if self._boosted else ()):
            value = getattr(self, key)
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
                raise ValueError("%s must be a positive integer; got %r" % (key, value))
        if not float(self.alpha) >= 0:
            raise ValueError("alpha must be a non-negative number; got %r" % (self.alpha,))

    def _raw_output(self, X):
        rows = as_matrix(X)
        if rows.shape[1] != self.n_features_in_:
            raise ValueError("X has %d columns; the model was fitted on %d" % (rows.shape[1], self.n_features_in_))
        if not self._boosted:
            return tree_output(self.tree_, rows)
        output = np.zeros(rows.shape[0])
        for tree, rate in zip(self.estimators_, self.learning_rates_):
            output += rate * tree_output(tree.tree_, rows)
        return output

    def _fit_trees(self, X, target, weight, classification):
        self._check_settings()
        with limit_threads(self.n_jobs):
            return self._grow(X, target, weight, classification)

    def _grow(self, X, target, weight, classification):
        scale = feature_scale(X)
        settings = (self.max_depth, self.min_samples_leaf, float(self.alpha), scale)
        if not self._boosted:
            leaf_fit = fit_logistic if classification else fit_ridge
            return {"tree_": grow_glm_tree(X, target, weight, *settings, leaf_fit=leaf_fit)}
        output = np.zeros(X.shape[0])
        trees, rates = [], []
        for position in range(int(self.n_estimators)):
            # The first tree fits the target itself, at full rate: the ensemble needs no
            # constant of its own, so its trees carry the whole output.
            rate = 1.0 if position == 0 else float(self.learning_rate)
            if classification:
                probability = expit(output)
                hessian = np.maximum(probability * (1 - probability), _MIN_HESSIAN)
                tree = grow_glm_tree(X, (target - probability) / hessian, weight * hessian, *settings)
            else:
                tree = grow_glm_tree(X, target - output, weight, *settings)
            output += rate * tree_output(tree, X)
            trees.append(GLMTree(tree))
            rates.append(rate)
        return {"estimators_": trees, "learning_rates_": rates}

    def _effects_extractor(self, feature_names, feature_types):
        from kavrin.testsuite.interpret.fanova.tree_linear.extractor.bglm_trees import InterpretBGLMTree

        return InterpretBGLMTree(model=self, feature_names=feature_names, feature_types=feature_types,
                                 is_boost=self._boosted)


class _GLMTreeRegressor(_GLMTreeModel, RegressorMixin, ModelBaseRegressor):
    def fit(self, X, y, sample_weight=None):
        """Fit the model; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Numerical features.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        rows = as_matrix(X)
        fitted = self._fit_trees(rows, as_target(y, rows.shape[0]), sample_weights(sample_weight, rows.shape[0]),
                                 classification=False)
        self.__dict__.update(fitted)
        self.n_features_in_ = rows.shape[1]
        self.is_fitted_ = True
        refresh_after_fit(self, rows)
        return self

    def _predict(self, X):
        return self._raw_output(X)


class _GLMTreeClassifier(_GLMTreeModel, ClassifierMixin, ModelBaseClassifier):
    def fit(self, X, y, sample_weight=None):
        """Fit the model on two classes; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Numerical features.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Labels of two classes (the second in sorted order is the positive class).
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        rows = as_matrix(X)
        classes, labels = binary_labels(y, rows.shape[0])
        fitted = self._fit_trees(rows, labels, sample_weights(sample_weight, rows.shape[0]), classification=True)
        self.__dict__.update(fitted)
        self.classes_ = classes
        self.n_features_in_ = rows.shape[1]
        self.is_fitted_ = True
        refresh_after_fit(self, rows)
        return self

    def _decision_function(self, X):
        return self._raw_output(X)

    def _predict_proba(self, X):
        probability = expit(self._raw_output(X))
        return np.column_stack([1.0 - probability, probability])


_SINGLE_DOC = """

    Parameters
    ----------
    max_depth : int, default=1
        Depth of the tree. Its effects are pairwise interactions only while every leaf's
        path splits on one feature: a deeper tree fits, but its interpretation is refused
        when a path splits on two features.
    min_samples_leaf : int, default=20
        Fewest rows in a leaf.
    alpha : float, default=1.0
        Ridge penalty of the leaf models, on features divided by their standard deviation.
    n_jobs : int, default=None
        Threads of the fit's linear algebra; None takes the package default (one thread,
        see ``kavrin.utils.parallel.resolve_n_jobs``).
    name : str, default=None
        The model's name.
"""

_BOOSTED_DOC = """

    The first tree fits the target at full rate, each further tree the residuals (for the
    classifier, a Newton step of the log-loss) at ``learning_rate``; ``estimators_`` and
    ``learning_rates_`` hold them.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    learning_rate : float, default=0.1
        Rate of every tree after the first.
    max_depth : int, default=1
        Depth of each tree; with 1 every leaf splits on one feature, which the effects
        decompose exactly.
    min_samples_leaf : int, default=20
        Fewest rows in a leaf.
    alpha : float, default=1.0
        Ridge penalty of the leaf models, on features divided by their standard deviation.
    n_jobs : int, default=None
        Threads of the fit's linear algebra; None takes the package default (one thread,
        see ``kavrin.utils.parallel.resolve_n_jobs``).
    name : str, default=None
        The model's name.
"""


class KvGLMTreeRegressor(_GLMTreeRegressor):
    __doc__ = """A regression tree whose leaves hold ridge-regression models (one GLM tree).

    The node mapping ``tree_`` holds the fitted tree; ``interpret(dataset)`` decomposes it
    into pairwise interactions and, purified, main effects.""" + _SINGLE_DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(200, 2))
    >>> model = KvGLMTreeRegressor().fit(X, np.abs(X[:, 0]) + X[:, 1])
    >>> model.predict(X[:3]).shape
    (3,)
    """

    def __init__(self, max_depth=1, min_samples_leaf=20, alpha=1.0, n_jobs=None,
                 name: str = None):
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.alpha = alpha
        self.n_jobs = n_jobs
        self.name = name


class KvGLMTreeClassifier(_GLMTreeClassifier):
    __doc__ = """A classification tree whose leaves hold ridge logistic-regression models (one GLM tree).

    Its raw output is the log-odds of the positive class (``decision_function``).""" + _SINGLE_DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(200, 2))
    >>> model = KvGLMTreeClassifier().fit(X, (X[:, 0] * X[:, 1] > 0).astype(int))
    >>> model.predict_proba(X[:3]).shape
    (3, 2)
    """

    def __init__(self, max_depth=1, min_samples_leaf=20, alpha=1.0, n_jobs=None,
                 name: str = None):
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.alpha = alpha
        self.n_jobs = n_jobs
        self.name = name


class KvGLMTreeBoostRegressor(_GLMTreeRegressor):
    __doc__ = """Boosted GLM trees for regression: a sum of trees whose leaves hold ridge models.""" \
        + _BOOSTED_DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 3))
    >>> model = KvGLMTreeBoostRegressor(n_estimators=20).fit(X, np.abs(X[:, 0]) * X[:, 1])
    >>> len(model.estimators_)
    20
    """

    _boosted = True

    def __init__(self, n_estimators=100, learning_rate=0.1, max_depth=1, min_samples_leaf=20, alpha=1.0,
                 n_jobs=None, name: str = None):
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.alpha = alpha
        self.n_jobs = n_jobs
        self.name = name


class KvGLMTreeBoostClassifier(_GLMTreeClassifier):
    __doc__ = """Boosted GLM trees for two-class classification, on the log-odds scale.""" + _BOOSTED_DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 3))
    >>> model = KvGLMTreeBoostClassifier(n_estimators=20).fit(X, (X[:, 0] > X[:, 1] ** 2).astype(int))
    >>> model.predict(X[:3]).shape
    (3,)
    """

    _boosted = True

    def __init__(self, n_estimators=100, learning_rate=0.1, max_depth=1, min_samples_leaf=20, alpha=1.0,
                 n_jobs=None, name: str = None):
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.alpha = alpha
        self.n_jobs = n_jobs
        self.name = name
