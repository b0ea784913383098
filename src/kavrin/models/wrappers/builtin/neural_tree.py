"""Built-in neural trees: boosted GLM stumps turned into a network of soft-gated trees and trained further."""

from __future__ import annotations

import numpy as np

from kavrin.models.wrappers.builtin.fitting import (
    KeptRowsEffects,
    RawOutputClassifier,
    RawOutputRegressor,
    check_positive_integers,
    standardisation,
)
from kavrin.models.wrappers.builtin.glm_tree import KvGLMTreeBoostClassifier, KvGLMTreeBoostRegressor
from kavrin.models.wrappers.builtin.tree_effects import TreeEffectsMixin
from kavrin.utils.argcheck import check_exact
from kavrin.utils.constants import NUMERICAL
from kavrin.utils.parallel import resolve_n_jobs


def _as_split_tree(tree):
    """A GLM stump as the network reads it: root, first leaf, second leaf (ids 1, 2, 3).

    A tree that found no split keeps its one linear model in both leaves of a split at 0
    on feature 0: the gates add up to one, so the tree is the same function.
    """
    nodes = list(tree.tree_.values())
    if len(nodes) == 3:
        return tree
    if len(nodes) != 1:
        raise ValueError("A neural tree is built from trees of one split; got a tree of %d nodes" % len(nodes))
    leaf = nodes[0]["estimator"]
    tree.tree_ = {1: {"is_leaf": False, "threshold": 0.0, "feature": 0, "left_child_id": 2, "right_child_id": 3},
                  2: {"is_leaf": True, "estimator": leaf}, 3: {"is_leaf": True, "estimator": leaf}}
    return tree


class _NeuralTreeModel(KeptRowsEffects):
    """What the two neural-tree models share; holds no state of its own."""

    def _check_settings(self):
        check_exact("name", self.name, str, allow_none=True)
        check_positive_integers(self, ("n_estimators", "min_samples_leaf", "epochs", "batch_size"))
        if not float(self.nn_temperature) > 0:
            raise ValueError("nn_temperature must be a positive number; got %r" % (self.nn_temperature,))

    def _scaled(self, X):
        return (self._checked_rows(X) - self.feature_mean_) / self.feature_scale_

    def _fit_parts(self, X, target, weight, classification):
        from kavrin.models.wrappers.builtin.torch_nets import NeuralTreeNet, torch_threads, train_network

        self._check_settings()
        mean, scale = standardisation(X)
        scaled = (X - mean) / scale
        booster = (KvGLMTreeBoostClassifier if classification else KvGLMTreeBoostRegressor)(
            n_estimators=self.n_estimators, learning_rate=self.learning_rate, max_depth=1,
            min_samples_leaf=self.min_samples_leaf, alpha=self.alpha, n_jobs=self.n_jobs)
        booster.fit(scaled, target, sample_weight=weight)
        trees = [_as_split_tree(tree) for tree in booster.estimators_]
        n_features = X.shape[1]
        w = np.zeros((n_features, 2 * len(trees)))
        b = np.zeros(2 * len(trees))
        thresholds, features = np.zeros(len(trees)), np.zeros(len(trees), dtype=np.int64)
        for position, tree in enumerate(trees):
            root, first, second = tree.tree_.values()
            thresholds[position], features[position] = root["threshold"], root["feature"]
            for side, leaf in enumerate((first, second)):
                w[:, 2 * position + side] = leaf["estimator"].coef_
                b[2 * position + side] = leaf["estimator"].intercept_
        net = NeuralTreeNet(w, b, thresholds, features, booster.learning_rates_, self.nn_temperature)
        with torch_threads(resolve_n_jobs(self.n_jobs)):
            train_network(net, scaled, target, weight, classification, self.epochs, self.batch_size,
                          self.nn_learning_rate, self.random_state)
        return {
            "net_": net, "estimator": booster, "split_feature_indice_list_": features.tolist(),
            "feature_mean_": mean, "feature_scale_": scale, "min_": scaled.min(axis=0), "max_": scaled.max(axis=0),
        }

    def _raw_output(self, X):
        from kavrin.models.wrappers.builtin.torch_nets import network_output, torch_threads

        with torch_threads(resolve_n_jobs(self.n_jobs)):
            return network_output(self.net_, self._scaled(X))

    def _marginals_at_fit(self, X):
        # The network reads standardised rows: its purification draws from their values.
        from kavrin.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import observed_marginals

        return observed_marginals(self._scaled(X))

    def _effects_extractor(self, feature_names, feature_types):
        from kavrin.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import (
            InterpretNeuralTree,
            observed_marginals,
        )

        # The purification draws from the values kept at fitting, not from the rows given
        # later: the effects of a fit depend on the features' names and types alone, and a
        # refit drops them.
        kept = self.__dict__.get("fanova_extractor_")
        types = [NUMERICAL] * len(feature_names) if feature_types is None else list(feature_types)
        if kept is not None and (kept.feature_names, kept.feature_types) == (list(feature_names), types):
            return kept
        rows = getattr(self, "purification_sample_", None)
        if getattr(self, "fanova_marginals_", None) is None and rows is not None:
            # A model fitted before it kept its features' values draws from the rows it kept.
            self.fanova_marginals_ = observed_marginals(self._scaled(rows))
        return InterpretNeuralTree(model=self, feature_names=feature_names, feature_types=feature_types)

    def extract_model_info(self, X, feature_names=None, feature_types=None):
        """As ``TreeEffectsMixin.extract_model_info``, with ``X`` in the features' own units:
        the network's effects live on the standardised features, so its rows are
        standardised first, as in every evaluation of the effects."""
        return TreeEffectsMixin.extract_model_info(self, self._scaled(X), feature_names, feature_types)

    def predict_effect_list(self, fidx_list, X):
        """Evaluate several effects for every row of ``X``, given in the features' own units.

        As ``TreeEffectsMixin.predict_effect_list``; the network's standardisation of the
        rows is applied here, and the effects are on the raw scale (the log-odds for the
        classifier).
        """
        return TreeEffectsMixin.predict_effect_list(self, fidx_list, self._scaled(X))


_DOC = """
    The model is a sum of ``n_estimators`` trees of one split each: tree t splits one
    feature at a threshold, and each of its two leaves holds a linear model of every
    feature; a logistic gate of the distance to the threshold, divided by
    ``nn_temperature``, blends the two leaves. The trees start as boosted GLM stumps
    (``estimator``), fitted on the features standardised by their mean and standard
    deviation; the network ``net_`` (PyTorch, on the CPU) then trains all parameters
    together, the output layer's weights starting at the trees' learning rates. Every
    parameter of the network (thresholds, leaf coefficients, ``min_``, ``max_``) lives on
    the standardised features; ``predict`` and the effect evaluations standardise the rows
    they are given. ``interpret(dataset)`` decomposes it into pairwise interactions and,
    purified, main effects (with one feature, its main effect alone); the purification
    draws from each feature's values, which a fit keeps summarised in
    ``fanova_marginals_``.

    Parameters
    ----------
    n_estimators : int, default=20
        Number of trees.
    learning_rate : float, default=0.1
        Rate of the boosted stumps after the first.
    min_samples_leaf : int, default=20
        Fewest rows in a stump's leaf.
    alpha : float, default=1.0
        Ridge penalty of the stumps' leaf models.
    nn_temperature : float, default=0.1
        Temperature of the gates, in standard deviations of the split feature.
    epochs : int, default=30
        Passes of the network's training over the data.
    batch_size : int, default=256
        Rows per step of the network's training.
    nn_learning_rate : float, default=0.005
        Adam's step size.
    random_state : int or None, default=0
        Seed of the training's batch order; None draws it unseeded.
    n_jobs : int, default=None
        PyTorch threads of a fit or a prediction; None takes the package default (one
        thread, see ``kavrin.utils.parallel.resolve_n_jobs``).
    name : str, default=None
        The model's name.
"""


class _NeuralTreeInit:
    def __init__(self, n_estimators=20, learning_rate=0.1, min_samples_leaf=20, alpha=1.0, nn_temperature=0.1,
                 epochs=30, batch_size=256, nn_learning_rate=0.005, random_state=0, n_jobs=None, name: str = None):
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.min_samples_leaf = min_samples_leaf
        self.alpha = alpha
        self.nn_temperature = nn_temperature
        self.epochs = epochs
        self.batch_size = batch_size
        self.nn_learning_rate = nn_learning_rate
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.name = name


class KvNeuralTreeRegressor(_NeuralTreeModel, RawOutputRegressor):
    __doc__ = """A neural tree for regression: soft-gated single-split trees with linear leaves.
    """ + _DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 3))
    >>> model = KvNeuralTreeRegressor(n_estimators=5, epochs=2).fit(X, np.abs(X[:, 0]) + X[:, 1])
    >>> model.predict(X[:2]).shape
    (2,)
    """

    __init__ = _NeuralTreeInit.__init__


class KvNeuralTreeClassifier(_NeuralTreeModel, RawOutputClassifier):
    __doc__ = """A neural tree for two-class classification, on the log-odds scale.
    """ + _DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 3))
    >>> model = KvNeuralTreeClassifier(n_estimators=5, epochs=2).fit(X, (X[:, 0] > 0).astype(int))
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
    """

    __init__ = _NeuralTreeInit.__init__
