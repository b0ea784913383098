"""Residual clusters of several models on the same partition, side by side."""

from __future__ import annotations

from typing import Tuple, Union  # noqa: F401  (annotation texts)

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.utils.comparison import run_per_model
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class CompareResidualCluster(TestBase):
    """Residual-cluster comparison of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set the models are tested on.
    model : list of ModelBase
        The compared models.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_residual_cluster"

    @typed
    def run(self, dataset: str = "test", response_type: str = "abs_residual", metric: str = None,
            n_clusters: int = 10, cluster_method: str = "pam", sample_size: int = 2000, rf_n_estimators: int = 100,
            rf_max_depth: int = 5, random_state: int = 0, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_level: Union[float, int] = 0.1, alpha: float = 0.1):
        """Cluster each model's samples by how it errs on them, and put the models side by side.

        Each model gets the residual-cluster test of ``diagnose_residual_cluster`` with the
        same arguments (see there): a random forest learns the model's per-sample response,
        k-medoids clusters the samples by the forest's leaves, and the model is scored on
        every cluster. The clusters are the model's own, so cluster ids do not match across
        models.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Partition to analyse.
        response_type : {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"}, default="abs_residual"
            The per-sample response.
        metric : str, default=None
            Metric of the cluster scores; None takes "MSE" for regression and "AUC" for
            classification.
        n_clusters : int, default=10
            Number of clusters.
        cluster_method : {"pam", "alternate"}, default="pam"
            The k-medoids method.
        sample_size : int, default=2000
            Largest number of samples clustered directly.
        rf_n_estimators : int, default=100
            Number of trees of the proximity forest.
        rf_max_depth : int, default=5
            Largest depth of those trees.
        random_state : int, default=0
            Seed of the forest, the subsample and the clustering.
        n_repeats : int, default=10
            Number of perturbed copies (perturbation responses only).
        perturb_features : str or tuple of str, default=None
            Features to perturb; None perturbs every feature but the dates.
        perturb_method : {"normal", "quantile"}, default="normal"
            How the features are perturbed.
        noise_level : float, default=0.1
            Size of the perturbation.
        alpha : float, default=0.1
            Target miscoverage rate of the prediction intervals ("pi_width" only).

        Returns
        -------
        ValidationResult
            Result with key "compare_residual_cluster" and ``model`` the list of model
            names; ``value``, ``table`` and ``options`` hold, per model name, the value, the
            cluster table and the charts of that model's residual-cluster test.

        Examples
        --------
        >>> result = CompareResidualCluster(ds, [model1, model2]).run(n_clusters=5)  # doctest: +SKIP
        >>> result.table[model1.name]  # doctest: +SKIP
        """
        settings = {
            "alpha": alpha, "cluster_method": cluster_method, "dataset": dataset, "metric": metric,
            "n_clusters": n_clusters, "n_repeats": n_repeats, "noise_level": noise_level,
            "perturb_features": perturb_features, "perturb_method": perturb_method, "random_state": random_state,
            "response_type": response_type, "rf_max_depth": rf_max_depth, "rf_n_estimators": rf_n_estimators,
            "sample_size": sample_size,
        }
        names, results = run_per_model(ResidualClusterTest, self.dataset, self.model, **settings)
        return ValidationResult(
            key=self.key, data=self.dataset.name, model=names, inputs=dict(settings),
            value={name: result.value for name, result in results.items()},
            table={name: result.table for name, result in results.items()},
            options={name: result.options for name, result in results.items()})
