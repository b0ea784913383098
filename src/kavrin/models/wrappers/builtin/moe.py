"""Built-in mixture-of-experts models: interpretable boosted-tree experts weighed by a gating part."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import pairwise_distances
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from kavrin.exceptions import given_feature_names
from kavrin.models.base import ModelBaseClassifier, ModelBaseRegressor, keep_fit_if_finite
from kavrin.models.wrappers.builtin.fitting import refuse_missing
from kavrin.models.wrappers.builtin.xgb import KvXGBClassifier, KvXGBRegressor
from kavrin.utils.argcheck import type_error
from kavrin.utils.parallel import limit_threads, resolve_n_jobs
from kavrin.utils.validation import missing_as_nan


class _ConstantGate:
    """The gate of a cluster that holds every training row (probability 1) or none (0)."""

    def __init__(self, probability):
        self.probability = float(probability)

    def predict_proba(self, X):
        """Return the probabilities of "not this expert" and "this expert" for each row."""
        n_rows = np.shape(X)[0]
        return np.column_stack([np.full(n_rows, 1.0 - self.probability), np.full(n_rows, self.probability)])


def _as_matrix(X, argument="X"):
    rows = missing_as_nan(X.to_numpy() if hasattr(X, "to_numpy") else X)
    if rows.ndim != 2:
        raise ValueError("%s must be a two-dimensional matrix; got %d dimension(s)." % (argument, rows.ndim))
    try:
        return np.asarray(rows, dtype=float)
    except (TypeError, ValueError):
        raise ValueError("%s must hold numbers only: encode categorical features before fitting a mixture of "
                         "experts." % argument) from None


class _MoEModel:
    """Fitting and gating shared by the two mixture-of-experts models; holds no state of its own.

    The rows are clustered by k-means on the standardised clustering features; each cluster
    gets a gate, a logistic regression that tells its rows from the others, and an expert, a
    shallow XGBoost model fitted on every row weighed by the row's gating weight for it. A
    row's gating weights are the gates' probabilities divided by their sum; the mixture's
    output is the weighted sum of the experts' outputs.
    """

    _records_fit = True

    def _cluster_positions(self, n_features, columns):
        if self.cluster_features is None:
            return list(range(n_features))
        if isinstance(self.cluster_features, (str, int, np.integer)):
            raise ValueError("cluster_features must be a list of feature names or column positions, not a single "
                             "value: %r" % (self.cluster_features,))
        names = list(self.feature_names) if self.feature_names is not None else columns
        given = given_feature_names()
        if names is None and given is not None and len(given) == n_features:
            # A matrix from a data set (the model zoo's training rows): its features' names.
            names = list(given)
        positions = []
        for item in self.cluster_features:
            if isinstance(item, str):
                if names is None or item not in names:
                    raise ValueError("cluster_features names %r, which is not a feature; name features with "
                                     "feature_names or fit on a data frame." % item)
                positions.append(list(names).index(item))
            elif isinstance(item, (int, np.integer)) and not isinstance(item, bool) and 0 <= item < n_features:
                positions.append(int(item))
            else:
                raise ValueError("cluster_features holds %r; expected a feature name or a column position from 0 "
                                 "to %d." % (item, n_features - 1))
        if not positions or len(set(positions)) != len(positions):
            raise ValueError("cluster_features must name at least one feature, each once.")
        return positions

    def _expert(self, n_threads):
        settings = {"n_estimators": self.n_estimators, "max_depth": self.max_depth,
                    "learning_rate": self.learning_rate, "random_state": self.random_state, "n_jobs": n_threads}
        if self.monotone_constraints is not None:
            settings["monotone_constraints"] = tuple(self.monotone_constraints)
        return self._expert_class(**settings)

    def fit(self, X, y, sample_weight=None):
        """Cluster the rows, fit one gate and one expert per cluster; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Numerical features; missing values in the clustering features are refused,
            naming the columns (the experts take them in the other features).
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target (labels 0 and 1 for the classifier).
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights, used by the clustering, the gates and the experts.

        Returns
        -------
        self
        """
        if isinstance(self.n_clusters, bool) or not isinstance(self.n_clusters, numbers.Integral):
            raise type_error("n_clusters", "int", self.n_clusters)
        if self.n_clusters < 1:
            raise ValueError("n_clusters must be at least 1; got %d." % self.n_clusters)
        columns = list(X.columns) if hasattr(X, "columns") else None
        rows = _as_matrix(X)
        target = np.ravel(np.asarray(y))
        if len(target) != len(rows):
            raise ValueError("X has %d rows and y %d values." % (len(rows), len(target)))
        if len(rows) < self.n_clusters:
            raise ValueError("n_clusters (%d) is larger than the number of rows (%d)." % (self.n_clusters, len(rows)))
        weight = None if sample_weight is None else np.ravel(np.asarray(sample_weight, dtype=float))
        positions = self._cluster_positions(rows.shape[1], columns)
        # The experts route missing values; the clustering and the gates cannot take them.
        refuse_missing(self, X, rows, positions)
        n_threads = resolve_n_jobs(self.n_jobs)
        with limit_threads(n_threads):
            scaler = StandardScaler().fit(rows[:, positions])
            scaled = scaler.transform(rows[:, positions])
            kmeans = KMeans(n_clusters=int(self.n_clusters), n_init=1, random_state=self.random_state)
            labels = kmeans.fit_predict(scaled, sample_weight=weight)
            keys = [str(cluster) for cluster in range(int(self.n_clusters))]
            gates = {}
            for cluster, key in enumerate(keys):
                member = (labels == cluster).astype(int)
                if member.min() == member.max():
                    gates[key] = _ConstantGate(member[0])
                else:
                    gate = LogisticRegression(random_state=self.random_state).fit(scaled, member, sample_weight=weight)
                    gates[key] = make_pipeline(scaler, gate)
            centroids_scaled = kmeans.cluster_centers_
            gating = _normalised_gating(gates, rows[:, positions], scaler.transform, centroids_scaled)
            experts = {}
            for column, key in enumerate(keys):
                share = gating[:, column] if weight is None else gating[:, column] * weight
                expert = self._expert(n_threads)
                expert.name = "expert " + key
                experts[key] = expert.fit(rows, target, sample_weight=share)
        kept = dict(self.__dict__)
        self.cluster_features_index_ = positions
        self.scaler_ = scaler
        self.centroids_scaled_ = centroids_scaled
        self.centroids_ = scaler.inverse_transform(centroids_scaled)
        self.pr_estimators_ = gates
        self.estimators_ = experts
        self.n_features_in_ = rows.shape[1]
        self.is_fitted_ = True
        # Experts whose boosting diverged (a learning rate too large) predict no finite number,
        # or numbers whose error overflows.
        keep_fit_if_finite(self, rows, kept, target)
        self._after_fit(experts)
        return self

    def _after_fit(self, experts):
        pass

    def get_pr_weight(self, X):
        """Return the gating weights of the rows of ``X`` and the expert keys.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order.

        Returns
        -------
        weights : ndarray of shape (n_samples, n_experts)
            Each row's weight of every expert, in the order of ``estimators_``; a row's
            weights sum to 1. A row to which every gate gives probability 0 goes wholly to the
            expert of its nearest cluster centroid.
        names : list of str
            The expert keys, "0", "1", ...
        """
        rows = _as_matrix(X)
        refuse_missing(self, X, rows, self.cluster_features_index_)
        columns = rows[:, self.cluster_features_index_]
        weights = _normalised_gating(self.pr_estimators_, columns, self.scaler_.transform, self.centroids_scaled_)
        return weights, list(self.estimators_)

    def _expert_outputs(self, X, output):
        rows = _as_matrix(X)
        weights, _ = self.get_pr_weight(rows)
        outputs = np.column_stack([output(expert, rows) for expert in self.estimators_.values()])
        return np.sum(weights * outputs, axis=1)


def _normalised_gating(gates, cluster_columns, scale, centroids_scaled):
    probabilities = np.column_stack([np.asarray(gate.predict_proba(cluster_columns))[:, -1]
                                     for gate in gates.values()])
    total = probabilities.sum(axis=1)
    empty = ~(total > 0)
    if empty.any():
        # No gate claims the row (every probability underflowed far from the data): it
        # belongs to its nearest cluster, as the clustering assigns it.
        nearest = np.argmin(pairwise_distances(scale(cluster_columns[empty]), centroids_scaled), axis=1)
        probabilities[empty] = 0.0
        probabilities[np.flatnonzero(empty), nearest] = 1.0
        total[empty] = 1.0
    return probabilities / total[:, None]


_PARAMETERS = """
    Parameters
    ----------
    n_clusters : int, default=3
        Number of clusters, and so of experts and gates.
    cluster_features : list of str or int, default=None
        The features the rows are clustered and gated on (names, with ``feature_names``, a data
        frame at fitting or a data set's rows, as the model zoo gives them; or column
        positions); None for every feature.
    n_estimators : int, default=100
        Boosted trees of each expert.
    max_depth : int, default=2
        Depth of the experts' trees: depth 2 keeps every expert a sum of main effects and
        pairwise interactions.
    learning_rate : float, default=0.3
        The experts' learning rate.
    monotone_constraints : tuple of int, default=None
        One of 1, 0 or -1 per feature, handed to every expert.
    feature_names : list of str, default=None
        The features' names, in column order (needed only to name ``cluster_features``).
    random_state : int, default=0
        Seed of the clustering, the gates and the experts.
    n_jobs : int, default=None
        Threads of the fits and of the experts' predictions, as
        :func:`kavrin.utils.parallel.resolve_n_jobs` reads them (None: one thread).
    name : str, default=None
        The model's name.

    Attributes
    ----------
    estimators_ : dict
        Expert key ("0", "1", ...) to the expert, a fitted boosted-tree model whose
        ``interpret(dataset)`` gives its functional-ANOVA interpretation.
    pr_estimators_ : dict
        Expert key to its gate; the last column of ``predict_proba`` of the clustering
        columns is the gate's probability for the expert.
    cluster_features_index_ : list of int
        Column positions of the clustering features.
    scaler_ : StandardScaler
        The standardisation of the clustering features.
    centroids_, centroids_scaled_ : ndarray of shape (n_clusters, n_cluster_features)
        The cluster centroids, in the features' units and standardised.
"""


class KvMoERegressor(RegressorMixin, _MoEModel, ModelBaseRegressor):
    _expert_class = KvXGBRegressor

    def __init__(self, n_clusters=3, cluster_features=None, n_estimators=100, max_depth=2, learning_rate=0.3,
                 monotone_constraints=None, feature_names=None, random_state=0, n_jobs=None, name=None):
        self.n_clusters = n_clusters
        self.cluster_features = cluster_features
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.learning_rate = learning_rate
        self.monotone_constraints = monotone_constraints
        self.feature_names = feature_names
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.name = name

    def _predict(self, X):
        return self._expert_outputs(X, lambda expert, rows: np.ravel(expert.predict(rows)))


class KvMoEClassifier(ClassifierMixin, _MoEModel, ModelBaseClassifier):
    _expert_class = KvXGBClassifier

    __init__ = KvMoERegressor.__init__

    def _after_fit(self, experts):
        self.classes_ = next(iter(experts.values())).classes_

    def _predict_proba(self, X):
        probability = self._expert_outputs(X, lambda expert, rows: np.asarray(expert.predict_proba(rows))[:, 1])
        return np.column_stack([1.0 - probability, probability])


KvMoERegressor.__doc__ = """A mixture-of-experts regressor: boosted-tree experts weighed by cluster gates.

    The prediction is the gating-weighted sum of the experts' predictions (see
    ``get_pr_weight``).
""" + _PARAMETERS + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(200, 2))
    >>> model = KvMoERegressor(n_clusters=2, n_estimators=20).fit(X, X[:, 0] * (X[:, 1] > 0))
    >>> list(model.estimators_)
    ['0', '1']
"""

KvMoEClassifier.__doc__ = """A mixture-of-experts classifier for labels 0 and 1: boosted-tree experts weighed by
    cluster gates.

    The probability of class 1 is the gating-weighted sum of the experts' probabilities of
    class 1 (see ``get_pr_weight``); each expert's effects are on its log-odds.
""" + _PARAMETERS + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(200, 2))
    >>> model = KvMoEClassifier(n_clusters=2, n_estimators=20).fit(X, (X[:, 0] > 0).astype(int))
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
"""
