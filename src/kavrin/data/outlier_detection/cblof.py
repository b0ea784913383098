"""Cluster-based local outlier factor (CBLOF) outlier detection."""

from __future__ import annotations

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.cluster import KMeans
from sklearn.mixture import GaussianMixture

from kavrin.data.outlier_detection._frame import detect, score_function
from kavrin.utils.argcheck import typed
from kavrin.utils.parallel import limit_threads

CLUSTERING_METHODS = ("kmeans", "gmm")


class ODCBLOF:
    """Cluster-based local outlier factor of the rows of a data set's partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set scored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_cblof"

    @staticmethod
    def _wrapper_func(transform, model, small_cluster_labels, large_cluster_labels, cluster_centers, cluster_sizes,
                      use_weights, fitted=None):
        """The score function; ``fitted`` is the preprocessed partition and its cluster labels
        when the fit predicted them already."""

        def labelled_scores(data, labels):
            scores = np.zeros(data.shape[0])
            small_rows = np.flatnonzero(np.isin(labels, small_cluster_labels))
            large_rows = np.flatnonzero(np.isin(labels, large_cluster_labels))
            if small_rows.size:
                distances = cdist(data[small_rows], cluster_centers[large_cluster_labels])
                scores[small_rows] = distances.min(axis=1)
            if large_rows.size:
                offsets = data[large_rows] - cluster_centers[labels[large_rows]]
                scores[large_rows] = np.sqrt(np.einsum("ij,ij->i", offsets, offsets))
            if use_weights:
                scores = scores * cluster_sizes[labels]
            return scores.ravel()

        def score(data):
            with limit_threads():
                labels = model.predict(data)
            return labelled_scores(data, labels)

        return score_function(score, transform, None if fitted is None else labelled_scores(*fitted))

    @typed
    def run(self, dataset: str = "main", threshold: float = 0.99, method: str = "kmeans", n_clusters: int = 10,
            cluster_threshold: float = 0.1, use_weights=False, random_state: int = 0):
        """Performs outlier detection using the cluster-based local outlier factor (CBLOF).

        The rows are clustered on their preprocessed features (numerical ones standardised,
        categorical ones one-hot encoded). A cluster holding more than ``cluster_threshold``
        of the rows is large; a row of a large cluster scores its distance to its cluster's
        centre, a row of a small cluster its distance to the nearest large cluster's centre.
        A row holding an infinite value scores +inf and is always an outlier.

        Parameters
        ----------
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        threshold : float, default=0.99
            The quantile of the scores above which a row is an outlier.
        method : {"kmeans", "gmm"}, default="kmeans"
            The clustering: k-means, or a Gaussian mixture (its component means as centres).
        n_clusters : int, default=10
            The number of clusters.
        cluster_threshold : float, default=0.1
            The share of the rows that a cluster must exceed to be large.
        use_weights : bool, default=False
            Multiply each score by the size of the row's own cluster.
        random_state : int, default=0
            Seed of the clustering.

        Returns
        -------
        ValidationResult
            key "data_outlier_cblof"; ``table`` holds "outliers" (the rows scoring above
            the ``threshold`` quantile of the scores) and "non-outliers" (the others), with
            their raw feature values indexed by row position in the partition; ``func`` is
            the score function over raw feature rows laid out like the partition (higher is
            more outlying); ``options`` is the histogram of the scores with the cut marked.

        Raises
        ------
        ValueError
            When no cluster is large, for an unknown ``method``, and when the partition has
            fewer rows than ``n_clusters`` (naming it).
        """
        inputs = {"cluster_threshold": cluster_threshold, "dataset": dataset, "method": method,
                  "n_clusters": n_clusters, "random_state": random_state, "threshold": threshold,
                  "use_weights": use_weights}

        def build_score(scaled_X, transform):
            if scaled_X.shape[0] < n_clusters:
                raise ValueError("CBLOF clusters the rows of %r (%d row(s)) into n_clusters=%d clusters and needs at "
                                 "least as many rows; lower n_clusters or use a larger partition."
                                 % (dataset, scaled_X.shape[0], n_clusters))
            if method == "kmeans":
                model = KMeans(n_clusters=n_clusters, random_state=random_state)
            elif method == "gmm":
                model = GaussianMixture(n_components=n_clusters, random_state=random_state)
            else:
                raise ValueError("Unknown clustering method %r; the methods are %s."
                                 % (method, ", ".join(CLUSTERING_METHODS)))
            with limit_threads():
                model.fit(scaled_X)
                data_labels = model.predict(scaled_X)
            cluster_centers = model.cluster_centers_ if method == "kmeans" else model.means_
            labels, counts = np.unique(data_labels, return_counts=True)
            large = counts / scaled_X.shape[0] > cluster_threshold
            if not large.any():
                raise ValueError("No cluster holds more than cluster_threshold=%g of the rows, so no row has a "
                                 "large cluster to be measured against; lower cluster_threshold or n_clusters."
                                 % cluster_threshold)
            cluster_sizes = np.zeros(cluster_centers.shape[0])
            cluster_sizes[labels] = counts
            return self._wrapper_func(transform, model, labels[~large], labels[large], cluster_centers,
                                      cluster_sizes, use_weights, fitted=(scaled_X, data_labels))

        return detect(self, dataset, threshold, inputs, build_score)
