"""Resilience of a model: its performance on the worst fractions of a partition under four rankings."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.model_selection import train_test_split
from xgboost import XGBClassifier, XGBRegressor

from kavrin.testsuite.base import TestBase, default_metric
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.utils.argcheck import typed
from kavrin.utils.parallel import limit_threads
from kavrin.utils.results import ValidationResult

_METHODS = ("worst-sample", "outer-sample", "hard-sample", "worst-cluster")
WORST_NAME, REMAINING_NAME = "Non-resilient", "Remaining"
# The rankings that fit models of their own (PCA, XGBoost, k-means) on the features.
_FITTED_METHODS = ("outer-sample", "hard-sample", "worst-cluster")


def smallest_fraction(total):
    """The smallest fraction of three decimals that cuts at least one of ``total`` samples
    (a fraction alpha keeps ``int(total * alpha)``), as text."""
    fraction = math.ceil(1000 / total) / 1000
    while int(fraction * total) < 1:
        fraction += 0.001
    return "%g" % fraction


def _worst_count(total, alpha):
    """How many samples the fraction ``alpha`` puts in the worst set of ``total`` (a negative
    fraction cuts from the end of the ranking)."""
    return len(range(total)[:int(total * alpha)])


def _require_worst_samples(total, alphas, given, dataset):
    """Refuse a fraction whose worst set is empty: it has no score, only NaN."""
    for alpha in alphas:
        if _worst_count(total, alpha) > 0:
            continue
        cause = ("The fraction %g of alphas" % alpha if given
                 else "The default fraction %g (alphas None takes 0.1 to 1.0)" % alpha)
        way = "pass alphas of at least %s" % smallest_fraction(total)
        if not given:
            way = "test a partition of at least %d samples, or %s" % (math.ceil(1 / alpha), way)
        raise ValueError("%s leaves the %s samples empty (0 of the %d samples of partition %r), so there is no "
                         "score to compute: %s." % (cause, WORST_NAME, total, dataset, way))


def _filled(X):
    """A float copy of ``X`` whose missing values hold their column's median (0 for a
    column with no value), for the rankings whose libraries refuse missing values."""
    X = np.array(X, dtype=float)
    missing = np.isnan(X)
    if missing.any():
        present = np.where(missing, 0.0, 1.0).sum(axis=0) > 0
        median = np.zeros(X.shape[1])
        median[present] = np.nanmedian(X[:, present], axis=0)
        X[missing] = np.broadcast_to(median, X.shape)[missing]
    return X


class ResilienceTest(TestBase):
    """Resilience diagnosis of one model on one data set: its score on its worst samples.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_resilience"

    # -- rankings: the higher the worstness, the earlier a sample comes --------------------------

    @staticmethod
    def _eval_worst_samples(y, prediction):
        """Worstness by the absolute residual of each sample."""
        return np.abs(np.ravel(y) - np.ravel(prediction))

    @staticmethod
    def _eval_outer_samples(X):
        """Worstness by the squared Mahalanobis distance of each sample from the column means.

        The distance is summed over the principal components; components without variance
        (a constant feature, collinear columns, more features than rows) carry no distance
        and are left out, so that the scores stay finite. A missing feature value counts as
        its column's median (0 in a column with no value), for this ranking only.
        """
        X = _filled(X)
        # Data without variance is handled below; the library's ratio of zero variances is not used.
        with limit_threads(), np.errstate(divide="ignore", invalid="ignore"):
            pca = PCA(random_state=0).fit(X)
            coordinates = pca.transform(X)
        variance = pca.explained_variance_
        # Components below the rank tolerance hold rounding noise, whose tiny variances
        # would otherwise blow a handful of rows up to the top of the ranking.
        tolerance = np.max(variance, initial=0.0) * max(X.shape) * np.finfo(float).eps
        kept = variance > tolerance
        return np.sum(coordinates[:, kept] ** 2 / variance[kept], axis=1)

    @staticmethod
    @typed
    def _eval_hard_samples(X, y, random_state: int = 0):
        """Worstness by how hard a sample is to learn: the probability that a meta-model
        trained on half of the rows calls it one of the larger-residual half of a fresh
        regressor's errors on those rows."""
        train_X, test_X, train_y, test_y = train_test_split(X, y, test_size=0.5, random_state=random_state)
        with limit_threads() as n_threads:
            regressor = XGBRegressor(n_estimators=100, max_depth=8, random_state=random_state, n_jobs=n_threads)
            regressor.fit(train_X, train_y)
            residuals = np.abs(np.ravel(test_y) - np.ravel(regressor.predict(test_X)))
            sorted_idx = np.argsort(residuals)[::-1]
            n_test = test_X.shape[0]
            hard_sample_idx = sorted_idx[:int(n_test * 0.5)]
            hardness_indicator = np.zeros(np.shape(test_y)[0], dtype=int)
            hardness_indicator[hard_sample_idx] = 1
            classifier = XGBClassifier(n_estimators=100, max_depth=8, random_state=random_state, n_jobs=n_threads)
            classifier.fit(test_X, hardness_indicator)
            return classifier.predict_proba(X)[:, 1]

    @staticmethod
    @typed
    def _eval_worst_cluster(X, y, prediction, n_clusters=10, random_state: int = 0):
        """Worstness by the mean absolute residual of each sample's k-means cluster.

        The clusters are found with every missing feature value taken as its column's
        median (0 in a column with no value); the residuals are the model's own.
        """
        abs_residual = np.abs(np.ravel(y) - np.ravel(prediction)).astype(float)
        with limit_threads():
            labels = KMeans(n_clusters=n_clusters, random_state=random_state).fit(_filled(X)).labels_
        totals = np.bincount(labels, weights=abs_residual, minlength=n_clusters)
        counts = np.bincount(labels, minlength=n_clusters)
        cluster_mean = np.divide(totals, counts, out=np.zeros_like(totals), where=counts > 0)
        return cluster_mean[labels]

    # -- the test ----------------------------------------------------------------------------

    @typed
    def run(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
            alphas: tuple = None, n_clusters: int = 10, random_state: int = 0):
        """Evaluate model resilience by analyzing performance on challenging data subsets.

        The samples of one partition are ranked from worst to best, the ranking is cut at
        each fraction of ``alphas``, and the model is scored on the worst samples of each
        fraction alone. A score that degrades steeply as the fraction shrinks marks a model
        that is fragile on part of its data.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Partition to test; an extra data set's name is accepted too.
        method : {"worst-sample", "outer-sample", "hard-sample", "worst-cluster"}, default="worst-sample"
            How samples are ranked:

            - "worst-sample": by the model's absolute residual;
            - "outer-sample": by the squared Mahalanobis distance from the centre of the
              data, in principal-component space (the model plays no part);
            - "hard-sample": by how hard the sample is to learn for a pair of fresh
              XGBoost meta-models (the model plays no part);
            - "worst-cluster": by the mean absolute residual of the sample's k-means
              cluster.
        metric : str, default=None
            Metric of the score: "MSE", "MAE" or "R2" for regression, "ACC", "AUC", "F1",
            "LogLoss" or "Brier" for classification. None takes "MSE" for regression and
            "AUC" for classification.
        alphas : tuple of float, default=None
            Fractions of worst samples, in the order to report them. None takes 0.1, 0.2,
            ..., 1.0.
        n_clusters : int, default=10
            Number of clusters of "worst-cluster".
        random_state : int, default=0
            Seed of "hard-sample" and "worst-cluster".

        Returns
        -------
        ValidationResult
            Result with key "diagnose_resilience":

            - ``value``: one entry per fraction, keyed by the fraction, holding "score"
              (the metric on the worst samples of that fraction, without a sign applied)
              and "data_info" (the worst samples as "sample_idx1", named "Non-resilient",
              worst first, and the remaining ones as "sample_idx2", named "Remaining", as
              positions within ``dataset``);
            - ``table``: the scores, one row per fraction, in one column named after the
              metric;
            - ``options``: the score over the fraction of worst samples.

        Notes
        -----
        A fraction cuts ``int(n * alpha)`` samples of the n in the partition; the worst sets
        of the fractions are nested. When the data set has sample weights, the scores are
        weighted by them; the rankings ignore them.

        The rankings' own models (PCA, k-means, the XGBoost meta-models) run on one
        thread, so that the test keeps its speed on a machine whose cores are busy; the
        model under test keeps its own settings.

        Missing feature values are allowed. "outer-sample" and "worst-cluster" take each
        of them as its column's median (0 in a column with no value) to compute the
        ranking; the model still predicts from the data as they are, and "hard-sample"
        leaves them to XGBoost, which handles them natively.

        Raises
        ------
        ValueError
            If ``dataset`` has no rows or its target a missing or infinite value, or a
            fraction cuts no sample of it (0.05 of 15 samples), naming the smallest fraction
            that cuts one, before the model predicts.

        Examples
        --------
        Compare the worst tenth of the samples with the rest by the data set's drift test:

        >>> result = ResilienceTest(ds, model).run(method="worst-sample")  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        >>> ds.data_drift_test(**result.value[0.1]["data_info"])  # doctest: +SKIP
        """
        inputs = {
            "alphas": alphas,
            "dataset": dataset,
            "method": method,
            "metric": metric,
            "n_clusters": n_clusters,
            "random_state": random_state,
        }
        if alphas is None:
            alphas = tuple(float(a) for a in np.round(0.1 * np.arange(1, 11), 1))
        metric = default_metric(self, metric)

        X, y, sample_weight = self._checked_data(dataset, weighted=True)
        _require_worst_samples(np.shape(X)[0], alphas, inputs["alphas"] is not None, dataset)
        if method in _FITTED_METHODS:
            self._require_numerical_features(X, "the resilience test's " + repr(method) + " ranking")
        _, score_func, predict_func = get_scorer_funcs(self.model, metric)
        prediction = predict_func(X)
        worstness = self._worstness(method, X, y, prediction, n_clusters, random_state)

        target, prediction = np.ravel(y), np.ravel(prediction)
        # The ranking is the same for every fraction, so the worst sets are nested.
        sorted_idx = np.argsort(worstness)[::-1]
        value = {}
        for alpha in alphas:
            n_worst_samples = int(len(worstness) * alpha)
            worst_sample_idx = sorted_idx[:n_worst_samples]
            remaining_sample_idx = sorted_idx[n_worst_samples:]
            score_kwargs = {"y": target[worst_sample_idx], "prediction": prediction[worst_sample_idx]}
            if sample_weight is not None:
                score_kwargs["sample_weight"] = np.ravel(sample_weight)[worst_sample_idx]
            value[alpha] = {
                "score": score_func(**score_kwargs),
                "data_info": {
                    "dataset1": dataset,
                    "dataset2": dataset,
                    "sample_idx1": worst_sample_idx.tolist(),
                    "sample_idx2": remaining_sample_idx.tolist(),
                    "name1": WORST_NAME,
                    "name2": REMAINING_NAME,
                },
            }

        table = pd.DataFrame({metric: [entry["score"] for entry in value.values()]}, index=list(value))
        chart = vz.lineplot(x=list(table.index), y=table.values)
        chart.set_tooltip(precision=4)
        chart.set_title("Resilience Performance")
        chart.set_xaxis(axis_name="Fractions of Worst Samples")
        chart.set_yaxis(axis_name=metric)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=chart.render())

    def _worstness(self, method, X, y, prediction, n_clusters, random_state):
        if method == "worst-sample":
            return self._eval_worst_samples(y=y, prediction=prediction)
        if method == "outer-sample":
            return self._eval_outer_samples(X=X)
        if method == "hard-sample":
            return self._eval_hard_samples(X=X, y=y, random_state=random_state)
        if method == "worst-cluster":
            return self._eval_worst_cluster(X, y, prediction=prediction, n_clusters=n_clusters,
                                            random_state=random_state)
        raise ValueError("Invalid method " + repr(method) + "; expected one of "
                         + ", ".join(repr(name) for name in _METHODS) + ".")

