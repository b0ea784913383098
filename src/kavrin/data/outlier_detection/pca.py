"""PCA-based outlier detection: Mahalanobis distance in the leading components, or reconstruction error."""

from __future__ import annotations

import numpy as np
from sklearn.decomposition import PCA, SparsePCA

from kavrin import _native
from kavrin.data.outlier_detection._frame import detect, score_function
from kavrin.models import KvXGBRegressor
from kavrin.utils.argcheck import typed
from kavrin.utils.parallel import limit_threads, resolve_n_jobs

SCORE_METHODS = ("mahalanobis", "reconst_error")


def with_variance(variance):
    """The positions of the components that have variance. A component whose variance is at
    the rounding level of the largest has none (a direction the rows do not spread along,
    such as the sum of a category's indicator columns, or a sparse component of zeros); it
    adds no distance, as in a pseudo-inverse, instead of a score divided by 0."""
    return np.flatnonzero(variance > np.max(variance, initial=0.0) * np.finfo(float).eps)


class ODPCA:
    """Principal-component outlier scores of the rows of a data set's partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set scored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_pca"

    @staticmethod
    def _wrapper_func_mahalanobis(transform, model, explained_variance, n_selected_components, projected=None):
        """The score function; ``projected`` is the fitted partition's component scores when
        the fit computed them already."""
        k = n_selected_components

        def component_scores(pca_data):
            spread = with_variance(explained_variance[:k])
            kept = slice(k) if spread.size == k else spread
            # Sum over the kept components, in order, of score ** 2 / variance.
            return _native.weighted_square_sums(pca_data[:, kept], 1.0 / explained_variance[kept], resolve_n_jobs())

        def score(data):
            with limit_threads():
                pca_data = model.transform(data)
            return component_scores(pca_data)

        return score_function(score, transform, None if projected is None else component_scores(projected))

    @staticmethod
    def _wrapper_func_reconst(transform, model, xgbmodel, model_recon, n_selected_components, residuals=None):
        """The score function; ``residuals`` are the fitted partition's reconstruction
        residuals when the fit computed them already."""

        def residual_scores(residuals):
            with limit_threads():
                scores = model_recon.transform(residuals)
            kept = with_variance(model_recon.explained_variance_)
            return np.sum(scores[:, kept] ** 2 / model_recon.explained_variance_[kept], axis=1)

        def score(data):
            with limit_threads():
                pca_data = model.transform(data)
                predicted = xgbmodel.predict(pca_data[:, :n_selected_components])
            return residual_scores(predicted.reshape(data.shape) - data)

        return score_function(score, transform, None if residuals is None else residual_scores(residuals))

    @typed
    def run(self, dataset: str = "main", threshold: float = 0.99, cumulative_variance_threshold: float = 0.9,
            method: str = "mahalanobis", sparse_pca=False, alpha: float = 1.0, random_state: int = 0):
        """Performs outlier detection using PCA-based methods.

        The principal components of the preprocessed features (numerical ones standardised,
        categorical ones one-hot encoded) are fitted, and the leading k components kept,
        the fewest whose share of the component variance reaches
        ``cumulative_variance_threshold``. Two scores:

        - "mahalanobis": the squared Mahalanobis distance of a row in the space of the k
          components, the sum of its squared component scores over their variances;
        - "reconst_error": a gradient-boosted regressor predicts the preprocessed row from
          its k component scores; the residual is scored by its squared Mahalanobis
          distance in the principal components of the partition's residuals.

        Components without variance add no distance. A row holding an infinite value scores
        +inf and is always an outlier.

        Parameters
        ----------
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        threshold : float, default=0.99
            The quantile of the scores above which a row is an outlier.
        cumulative_variance_threshold : float, default=0.9
            The share of the component variance that the kept components must reach.
        method : {"mahalanobis", "reconst_error"}, default="mahalanobis"
            The score.
        sparse_pca : bool, default=False
            Fit a sparse PCA instead of a PCA.
        alpha : float, default=1.0
            Sparsity of the sparse PCA (ignored without ``sparse_pca``).
        random_state : int, default=0
            Seed of the component estimator.

        Returns
        -------
        ValidationResult
            key "data_outlier_pca"; ``table`` holds "outliers" (the rows scoring above the
            ``threshold`` quantile of the scores) and "non-outliers" (the others), with
            their raw feature values indexed by row position in the partition; ``func`` is
            the score function over raw feature rows laid out like the partition (higher is
            more outlying); ``options`` is the histogram of the scores with the cut marked.

        Raises
        ------
        IndexError
            When no number of components reaches ``cumulative_variance_threshold``.
        ValueError
            For an unknown ``method``.
        """
        inputs = {"alpha": alpha, "cumulative_variance_threshold": cumulative_variance_threshold,
                  "dataset": dataset, "method": method, "random_state": random_state, "sparse_pca": sparse_pca,
                  "threshold": threshold}

        def build_score(scaled_X, transform):
            model = (SparsePCA(alpha=alpha, random_state=random_state) if sparse_pca
                     else PCA(random_state=random_state))
            with limit_threads():
                if method == "mahalanobis" and not sparse_pca:
                    # Only the components are needed: the rows' scores come from the score function.
                    model.fit(scaled_X)
                elif sparse_pca:
                    # Fitted, then projected like any rows the score function gets.
                    pca_data = model.fit(scaled_X).transform(scaled_X)
                else:
                    pca_data = model.fit_transform(scaled_X)
            n_rows = scaled_X.shape[0]
            if sparse_pca:
                centred = pca_data - pca_data.mean(axis=0)
                explained_variance = np.einsum("ij,ij->j", centred, centred) / n_rows
            else:
                # The scores of a PCA are centred: their variance is the fitted one, over n.
                explained_variance = model.explained_variance_ * (n_rows - 1) / n_rows
            # The running shares of the variance; the last is exactly 1 (the whole over
            # itself), so that a threshold of 1 is reached however the sums round.
            running = np.cumsum(explained_variance)
            with np.errstate(invalid="ignore", divide="ignore"):
                shares = running / running[-1]
            reached = np.where(shares >= cumulative_variance_threshold)[0]
            if reached.size == 0:
                raise IndexError("No number of components reaches cumulative_variance_threshold=%g of the "
                                 "component variance." % cumulative_variance_threshold)
            k = int(reached[0]) + 1
            if method == "mahalanobis":
                return self._wrapper_func_mahalanobis(transform, model, explained_variance, k,
                                                      projected=pca_data if sparse_pca else None)
            if method == "reconst_error":
                with limit_threads() as n_threads:
                    xgbmodel = KvXGBRegressor(max_depth=2, n_estimators=500, n_jobs=n_threads)
                    xgbmodel.fit(pca_data[:, :k], scaled_X)
                    residuals = xgbmodel.predict(pca_data[:, :k]).reshape(scaled_X.shape) - scaled_X
                    model_recon = PCA().fit(residuals)
                    # A PCA's fit_transform may round differently from its transform (the
                    # full-SVD solver), and the scores are those of the score function.
                    same = sparse_pca or np.array_equal(model.transform(scaled_X), pca_data)
                return self._wrapper_func_reconst(transform, model, xgbmodel, model_recon, k,
                                                  residuals=residuals if same else None)
            raise ValueError("Unknown method %r; the methods are %s." % (method, ", ".join(SCORE_METHODS)))

        return detect(self, dataset, threshold, inputs, build_score)
