"""Built-in GLM trees: decision trees whose leaves hold linear models, single or boosted."""

from __future__ import annotations

import numpy as np
from scipy.special import expit
from sklearn.tree import DecisionTreeRegressor

from kavrin.models.base import refuse_not_finite_outputs
from kavrin.models.wrappers.builtin.fitting import (
    KeptRowsEffects,
    RawOutputClassifier,
    RawOutputRegressor,
    as_matrix,
    check_positive_integers,
    standardisation,
)
from kavrin.utils.argcheck import check_exact
from kavrin.utils.parallel import limit_threads

# Newton steps of a logistic leaf model; the ridge penalty keeps each step well posed.
_LOGISTIC_STEPS = 25
# Curvature floor of the logistic loss, so that a nearly certain row does not dominate.
_MIN_HESSIAN = 1e-6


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


class GLMTree:
    """One fitted GLM tree of a boosted ensemble: its node mapping ``tree_``."""

    def __init__(self, tree):
        self.tree_ = tree

    def predict(self, X):
        return tree_output(self.tree_, as_matrix(X))


class _GLMTreeModel(KeptRowsEffects):
    """What the GLM-tree models share; holds no state of its own."""

    _boosted = False

    def _check_settings(self):
        check_exact("name", self.name, str, allow_none=True)
        check_positive_integers(self, ("max_depth", "min_samples_leaf") + (("n_estimators",) if self._boosted else ()))
        if not float(self.alpha) >= 0:
            raise ValueError("alpha must be a non-negative number; got %r" % (self.alpha,))

    def _raw_output(self, X):
        rows = self._checked_rows(X)
        if not self._boosted:
            return tree_output(self.tree_, rows)
        output = np.zeros(rows.shape[0])
        for tree, rate in zip(self.estimators_, self.learning_rates_):
            output += rate * tree_output(tree.tree_, rows)
        return output

    def _fit_parts(self, X, target, weight, classification):
        self._check_settings()
        with limit_threads(self.n_jobs):
            return self._grow(X, target, weight, classification)

    def _grow(self, X, target, weight, classification):
        scale = standardisation(X)[1]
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
            # Diverged (a learning rate too large): the next tree would fit residuals that are no numbers.
            refuse_not_finite_outputs(self, output)
            trees.append(GLMTree(tree))
            rates.append(rate)
        return {"estimators_": trees, "learning_rates_": rates}

    def _effects_extractor(self, feature_names, feature_types):
        from kavrin.testsuite.interpret.fanova.tree_linear.extractor.bglm_trees import InterpretBGLMTree

        return InterpretBGLMTree(model=self, feature_names=feature_names, feature_types=feature_types,
                                 is_boost=self._boosted)


def _single_init(self, max_depth=1, min_samples_leaf=20, alpha=1.0, n_jobs=None, name: str = None):
    self.max_depth = max_depth
    self.min_samples_leaf = min_samples_leaf
    self.alpha = alpha
    self.n_jobs = n_jobs
    self.name = name


def _boosted_init(self, n_estimators=100, learning_rate=0.1, max_depth=1, min_samples_leaf=20, alpha=1.0, n_jobs=None,
                  name: str = None):
    self.n_estimators = n_estimators
    self.learning_rate = learning_rate
    _single_init(self, max_depth, min_samples_leaf, alpha, n_jobs, name)


_LEAF_PARAMS_DOC = """    min_samples_leaf : int, default=20
        Fewest rows in a leaf.
    alpha : float, default=1.0
        Ridge penalty of the leaf models, on features divided by their standard deviation.
    n_jobs : int, default=None
        Threads of the fit's linear algebra; None takes the package default (one thread,
        see ``kavrin.utils.parallel.resolve_n_jobs``).
    name : str, default=None
        The model's name.
"""

_SINGLE_DOC = """

    Parameters
    ----------
    max_depth : int, default=1
        Depth of the tree. Its effects are pairwise interactions only while every leaf's
        path splits on one feature: a deeper tree fits, but its interpretation is refused
        when a path splits on two features.
""" + _LEAF_PARAMS_DOC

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
""" + _LEAF_PARAMS_DOC


class KvGLMTreeRegressor(_GLMTreeModel, RawOutputRegressor):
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

    __init__ = _single_init


class KvGLMTreeClassifier(_GLMTreeModel, RawOutputClassifier):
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

    __init__ = _single_init


class KvGLMTreeBoostRegressor(_GLMTreeModel, RawOutputRegressor):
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

    __init__ = _boosted_init


class KvGLMTreeBoostClassifier(_GLMTreeModel, RawOutputClassifier):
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

    __init__ = _boosted_init
