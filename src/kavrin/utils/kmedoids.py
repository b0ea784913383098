"""k-medoids clustering by PAM or alternating updates, on precomputed or computed distances."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.metrics import pairwise_distances

from kavrin import _native
from kavrin.utils.parallel import kernel_threads

_METHODS = ("pam", "alternate")
_INITS = ("heuristic", "build")


def _distinct_smallest_sums(dist, k):
    """The ``k`` points with the smallest distance sums, in that order, each at a distance
    above 0 from the ones before it; once no such point is left, the remaining places go to
    the smallest sums not yet taken."""
    order = np.argsort(dist.sum(axis=1), kind="stable")
    taken = np.zeros(dist.shape[0], dtype=bool)
    # A point is blocked once it lies at distance 0 from a taken one (itself included).
    blocked = np.zeros(dist.shape[0], dtype=bool)
    chosen = []
    for _ in range(k):
        free = np.flatnonzero(~blocked[order])
        if free.size == 0:
            break
        point = order[free[0]]
        chosen.append(point)
        taken[point] = True
        blocked |= dist[point] == 0
        blocked[point] = True
    if len(chosen) < k:
        chosen.extend(order[~taken[order]][: k - len(chosen)])
    return np.asarray(chosen, dtype=np.int64)


class KMedoids:
    """k-medoids clustering: ``n_clusters`` data points (the medoids) that minimise the sum of
    distances from every point to its nearest medoid.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters, and of medoids.
    metric : str or callable, default="euclidean"
        "precomputed" when ``fit`` and ``predict`` receive distances; otherwise any metric of
        :func:`sklearn.metrics.pairwise_distances`.
    method : {"alternate", "pam"}, default="alternate"
        "pam" swaps a medoid with a non-medoid for as long as some swap lowers the total
        distance, always taking the swap that lowers it most (each round evaluates every swap
        in one pass over the matrix, as FastPAM1 does); "alternate" assigns every point to its
        nearest medoid and moves each medoid to the member closest to the rest of its cluster,
        until nothing moves. PAM is slower and usually finds a lower total distance.
    init : {"heuristic", "build"}, default="heuristic"
        "heuristic" starts from the ``n_clusters`` points with the smallest distance sums,
        passing over a point at distance 0 from one already taken while other points remain
        (repeated points would otherwise start several medoids in one place, and all but one
        of their clusters would stay empty); "build" adds medoids greedily, each time the
        point that lowers the total distance most.
    max_iter : int, default=300
        Largest number of swaps ("pam") or rounds ("alternate").
    random_state : int, default=None
        Accepted for the interface of k-medoids estimators; both initialisations and both
        methods are deterministic, so it changes nothing.
    n_jobs : int, default=None
        Threads of the clustering loops; None or -1 uses every usable core, -2 all but one.

    Attributes
    ----------
    medoid_indices_ : numpy.ndarray of shape (n_clusters,)
        Row positions of the medoids in the data given to ``fit``; cluster c has medoid
        ``medoid_indices_[c]``.
    cluster_centers_ : numpy.ndarray of shape (n_clusters, n_features) or None
        The medoids' rows; None with ``metric="precomputed"``, where no rows exist.
    labels_ : numpy.ndarray of shape (n_samples,)
        Cluster of every point given to ``fit``: its nearest medoid, ties to the lower cluster.
    inertia_ : float
        Sum of the distances from every point to its nearest medoid.
    n_iter_ : int
        Swaps ("pam") or rounds ("alternate") made.

    Examples
    --------
    >>> import numpy as np
    >>> points = np.array([[0.0], [0.1], [0.2], [5.0], [5.1]])
    >>> model = KMedoids(n_clusters=2, method="pam", init="build").fit(points)
    >>> model.labels_.tolist(), model.medoid_indices_.tolist()
    ([0, 0, 0, 1, 1], [1, 3])
    """

    def __init__(self, n_clusters=8, metric="euclidean", method="alternate", init="heuristic", max_iter=300,
                 random_state=None, n_jobs=None):
        self.n_clusters = n_clusters
        self.metric = metric
        self.method = method
        self.init = init
        self.max_iter = max_iter
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _check_settings(self, n_points):
        if isinstance(self.n_clusters, bool) or not isinstance(self.n_clusters, numbers.Integral):
            raise TypeError("n_clusters must be an integer; got %r." % (self.n_clusters,))
        if not 1 <= self.n_clusters <= n_points:
            raise ValueError("n_clusters must lie between 1 and the number of points (%d); got %d."
                             % (n_points, self.n_clusters))
        if self.method not in _METHODS:
            raise ValueError("method must be one of %s; got %r." % (", ".join(map(repr, _METHODS)), self.method))
        if self.init not in _INITS:
            raise ValueError("init must be one of %s; got %r." % (", ".join(map(repr, _INITS)), self.init))
        if isinstance(self.max_iter, bool) or not isinstance(self.max_iter, numbers.Integral) or self.max_iter < 0:
            raise ValueError("max_iter must be a non-negative integer; got %r." % (self.max_iter,))

    def _distances(self, X):
        """The square fit distances, float64 and C-contiguous, checked."""
        if self.metric == "precomputed":
            dist = np.ascontiguousarray(X, dtype=np.float64)
            if dist.ndim != 2 or dist.shape[0] != dist.shape[1]:
                raise ValueError("With metric='precomputed', fit takes a square matrix of distances; got shape %s."
                                 % (dist.shape,))
        else:
            dist = np.ascontiguousarray(pairwise_distances(X, metric=self.metric), dtype=np.float64)
        if not np.all(np.isfinite(dist)):
            raise ValueError("The distances must be finite numbers.")
        if np.any(dist < 0):
            raise ValueError("The distances must not be negative.")
        # The kernels read a point's distances from its row; an asymmetric matrix would
        # silently mix the two directions.
        if not np.allclose(dist, dist.T, rtol=1e-12, atol=0.0):
            raise ValueError("The distance matrix must be symmetric.")
        return dist

    def fit(self, X, y=None):
        """Find the medoids of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or (n_samples, n_samples)
            The points, or their distances with ``metric="precomputed"``.
        y : None
            Ignored.

        Returns
        -------
        self
        """
        dist = self._distances(X)
        self._check_settings(dist.shape[0])
        threads = kernel_threads(self.n_jobs)
        medoids = np.empty(self.n_clusters, dtype=np.int64)
        if self.init == "build":
            _native.kmedoids_build(dist, medoids, threads)
        else:
            medoids[:] = _distinct_smallest_sums(dist, self.n_clusters)
        if self.method == "pam":
            n_iter = _native.kmedoids_pam(dist, medoids, int(self.max_iter), threads)
        else:
            n_iter = _native.kmedoids_alternate(dist, medoids, int(self.max_iter), threads)
        self.medoid_indices_ = medoids
        self.cluster_centers_ = None if self.metric == "precomputed" else np.asarray(X)[medoids]
        to_medoids = dist[:, medoids]
        self.labels_ = np.argmin(to_medoids, axis=1)
        self.inertia_ = float(to_medoids[np.arange(dist.shape[0]), self.labels_].sum())
        self.n_iter_ = int(n_iter)
        return self

    def predict(self, X):
        """The cluster of each row: that of its nearest medoid.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features), or (n_queries, n_fit_samples)
            New points, or with ``metric="precomputed"`` their distances to the points given
            to ``fit`` (one column per fit point, in fit order).

        Returns
        -------
        numpy.ndarray of shape (n_queries,)
        """
        if not hasattr(self, "medoid_indices_"):
            raise ValueError("This KMedoids instance is not fitted yet; call fit first.")
        if self.metric == "precomputed":
            X = np.asarray(X, dtype=np.float64)
            if X.ndim != 2 or X.shape[1] <= int(self.medoid_indices_.max()):
                raise ValueError("With metric='precomputed', predict takes the distances to every fit point "
                                 "(one column each); got shape %s." % (X.shape,))
            to_medoids = X[:, self.medoid_indices_]
        else:
            to_medoids = pairwise_distances(X, self.cluster_centers_, metric=self.metric)
        return np.argmin(to_medoids, axis=1)

    def fit_predict(self, X, y=None):
        """Fit on ``X`` and return ``labels_``."""
        return self.fit(X).labels_
