"""Isolation-forest outlier detection."""

from __future__ import annotations

from sklearn.ensemble import IsolationForest

from kavrin.data.outlier_detection._frame import detect, score_function
from kavrin.utils.argcheck import typed


class ODIsolationForest:
    """Isolation-forest outlier scores of the rows of a data set's partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set scored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_isolationforest"

    @staticmethod
    def _wrapper_func(transform, model):
        def score(data):
            return -model.decision_function(data)

        return score_function(score, transform)

    @typed
    def run(self, dataset: str = "main", threshold: float = 0.99, n_estimators: int = 100):
        """Performs outlier detection using the Isolation Forest algorithm.

        A forest of random isolation trees is fitted on the preprocessed features
        (numerical ones standardised, categorical ones one-hot encoded); a row scores the
        negated decision function of the forest, higher for rows that the trees isolate
        sooner. The forest takes no seed: it draws from NumPy's process-wide generator, so
        seed that generator for repeatable scores. A row holding an infinite value scores
        +inf and is always an outlier.

        Parameters
        ----------
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        threshold : float, default=0.99
            The quantile of the scores above which a row is an outlier.
        n_estimators : int, default=100
            The number of trees.

        Returns
        -------
        ValidationResult
            key "data_outlier_isolationforest"; ``table`` holds "outliers" (the rows scoring
            above the ``threshold`` quantile of the scores) and "non-outliers" (the others),
            with their raw feature values indexed by row position in the partition; ``func``
            is the score function over raw feature rows laid out like the partition (higher
            is more outlying); ``options`` is the histogram of the scores with the cut marked.
        """
        inputs = {"dataset": dataset, "n_estimators": n_estimators, "threshold": threshold}

        def build_score(scaled_X, transform):
            model = IsolationForest(n_estimators=n_estimators)
            model.fit(scaled_X)
            return self._wrapper_func(transform, model)

        return detect(self, dataset, threshold, inputs, build_score)
