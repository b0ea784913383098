"""Clusters of samples on which a model errs alike: random-forest leaf proximity of a residual response, k-medoids."""

from __future__ import annotations

from typing import Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.ensemble import RandomForestRegressor

from kavrin import _native
from kavrin.testsuite.base import TestBase, default_metric
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_analysis import random_subsample
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.utils.metrics import (get_scorer_funcs, reference_prediction, scores_reference_prediction,
                                            unsupported_task)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.kmedoids import KMedoids
from kavrin.utils.parallel import kernel_threads, limit_threads
from kavrin.utils.progress import progress
from kavrin.utils.results import ValidationResult

RESPONSE_TYPES = ("abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width")
_CLUSTER_METHODS = ("pam", "alternate")
_CODE_TYPES = (np.uint8, np.uint16, np.uint32)


def leaf_codes(*leaves):
    """Leaf indices (as a forest's ``apply`` gives them) in the narrowest unsigned type that
    holds all of them, C-contiguous, one array per argument; only equality matters to the
    distance, so the narrowing changes no distance and packs more trees per instruction."""
    arrays = [np.asarray(leaf) for leaf in leaves]
    largest = max((int(array.max()) for array in arrays if array.size), default=0)
    if min((int(array.min()) for array in arrays if array.size), default=0) < 0:
        raise ValueError("Leaf indices must not be negative.")
    for dtype in _CODE_TYPES:
        if largest <= np.iinfo(dtype).max:
            return [np.ascontiguousarray(array, dtype=dtype) for array in arrays]
    raise ValueError("Leaf indices above 2**32 - 1 are not supported.")


def leaf_hamming(leaves_a, leaves_b):
    """Hamming distances between the leaf vectors of two sets of rows: for each pair, the
    share of trees in which the two rows reach different leaves (rows of ``leaves_a`` down,
    rows of ``leaves_b`` across)."""
    codes_a, codes_b = leaf_codes(leaves_a, leaves_b)
    if codes_a.ndim != 2 or codes_b.ndim != 2:
        raise ValueError("Leaf indices must form one row per sample and one column per tree.")
    out = np.empty((codes_a.shape[0], codes_b.shape[0]), dtype=np.float64)
    _native.leaf_hamming(codes_a, codes_b, out, kernel_threads())
    return out


def grow_forest(forest, X, y, sample_weight, bar=None):
    """Fit ``forest``; with a progress bar, in about ten blocks of trees, advancing it by each block.

    A forest grown block by block (``warm_start``) draws each tree's seed as one fitted at
    once does, so it is the same forest.
    """
    if bar is None:
        forest.fit(X, y, sample_weight=sample_weight)
        return forest
    total = forest.n_estimators
    block = max(1, -(-total // 10))
    grown = 0
    forest.set_params(warm_start=True)
    try:
        while grown < total:
            forest.set_params(n_estimators=min(total, grown + block))
            forest.fit(X, y, sample_weight=sample_weight)
            bar.update(forest.n_estimators - grown)
            grown = forest.n_estimators
    finally:
        forest.set_params(warm_start=False, n_estimators=total)
    return forest


class _ClusterAssigner:
    """Assigns rows to the clusters of one run: the cluster of the nearest medoid by the
    Hamming distance of the forest's leaves.

    Only the medoids' leaf vectors are kept: a row's distances to the other subsample
    members never decide its cluster, so memory stays linear in the rows assigned.
    """

    def __init__(self, forest, medoid_leaves):
        self.forest = forest
        self.medoid_leaves = medoid_leaves

    def __call__(self, X):
        return np.argmin(leaf_hamming(self.forest.apply(X), self.medoid_leaves), axis=1)


def cluster_figure(res_table, sort_column, descending, line, title):
    """The bars of one table column per cluster above the cluster sizes, in one order."""
    argidx = np.argsort(res_table[sort_column].values.ravel())
    if descending:
        argidx = argidx[::-1]
    labels = np.array(res_table.index)[argidx].astype(str)
    options_up = vz.barplot(x=labels, y=res_table[sort_column].values[argidx])
    options_up.set_tooltip(precision=4)
    options_up.set_xaxis(show=False)
    options_up.set_yaxis(axis_name=sort_column)
    options_up.add_hline(y=line, line_type="dashed", color="red")
    options_down = vz.barplot(x=labels, y=res_table["Size"].values[argidx])
    options_down.set_tooltip(precision=4)
    options_down.set_xaxis(axis_name="Cluster ID")
    options_down.set_yaxis(axis_name="Size")
    options = vz.SubPlots([options_up, options_down], subplots_grid=[10, 10],
                          subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    options.set_title(title)
    return options.render()


class ResidualClusterTest(TestBase):
    """Residual clustering of one model on one data set: groups of samples with alike errors.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual_cluster"

    @staticmethod
    def get_pairwise_distances(rf_model, X, subidx=None):
        """Leaf-proximity distances between the rows of ``X`` and the rows at ``subidx``.

        Parameters
        ----------
        rf_model : fitted forest
            Any fitted tree ensemble offering ``apply`` (one leaf index per row and tree).
        X : array-like of shape (n_rows, n_features)
            The rows.
        subidx : array-like of int, default=None
            Row positions of ``X`` to measure against, in the order of the columns; None
            takes every row.

        Returns
        -------
        numpy.ndarray of shape (n_rows, len(subidx))
            Entry (i, j): the share of trees in which row i and row ``subidx[j]`` reach
            different leaves (0: they share every leaf).
        """
        leaves = rf_model.apply(X)
        reference = leaves if subidx is None else leaves[np.asarray(subidx)]
        return leaf_hamming(leaves, reference)

    @typed
    def run(self, dataset: str = "test", response_type: str = "abs_residual", metric: str = None,
            n_clusters: int = 10, cluster_method: str = "pam", sample_size: int = 2000, rf_n_estimators: int = 100,
            rf_max_depth: int = 5, random_state: int = 0, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_level: Union[float, int] = 0.1, alpha: float = 0.1):
        """Cluster the samples by how the model errs on them and score the model per cluster.

        Each sample gets a response (its absolute or squared residual, their average over
        randomly perturbed copies of the features, or the width of its conformal
        prediction interval). A random forest learns the response from the features; two
        samples are close when they reach the same leaves in many of its trees (the
        distance is the share of trees in which their leaves differ). The samples are
        clustered by k-medoids on those distances, and the model is scored on every
        cluster.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Partition to analyse; an extra data set's name is accepted too.
        response_type : {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"}, default="abs_residual"
            The per-sample response:

            - "abs_residual", "sq_residual": the absolute or squared residual, target minus
              prediction (the probability of label 1 for classification);
            - "abs_residual_perturb", "sq_residual_perturb": the same, averaged over
              ``n_repeats`` perturbed copies of the features (see the perturbation
              arguments);
            - "pi_width": the width of the sample's split-conformal prediction interval
              (the size of its prediction set for classification), calibrated at ``alpha``
              on the test partition. With ``dataset`` "test" the reliability test splits
              that partition, and only its evaluated half is clustered.
        metric : str, default=None
            Metric of the cluster scores: "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss"
            or "Brier". None takes "MSE" for regression and "AUC" for classification.
        n_clusters : int, default=10
            Number of clusters.
        cluster_method : {"pam", "alternate"}, default="pam"
            The k-medoids method: "pam" swaps medoids while a swap lowers the total
            distance; "alternate" alternates assignment and medoid updates (faster, usually
            a higher total distance).
        sample_size : int, default=2000
            Largest number of samples clustered directly. From a larger partition a random
            subsample (NumPy's global generator seeded with ``random_state``) is clustered,
            and every sample then joins the cluster of its nearest medoid.
        rf_n_estimators : int, default=100
            Number of trees of the proximity forest.
        rf_max_depth : int, default=5
            Largest depth of those trees.
        random_state : int, default=0
            Seed of the forest, the subsample and the clustering.
        n_repeats : int, default=10
            Number of perturbed copies (perturbation responses only).
        perturb_features : str or tuple of str, default=None
            Features to perturb; None perturbs every feature but the dates (perturbation responses
            only).
        perturb_method : {"normal", "quantile"}, default="normal"
            "normal" adds Gaussian noise of ``noise_level`` times each feature's standard
            deviation; "quantile" moves each value by up to ``noise_level`` in its
            feature's quantile space (perturbation responses only).
        noise_level : float, default=0.1
            Size of the perturbation (perturbation responses only).
        alpha : float, default=0.1
            Target miscoverage rate of the prediction intervals ("pi_width" only).

        Returns
        -------
        ValidationResult
            Result with key "diagnose_residual_cluster":

            - ``value``: "feature_importance" (the forest's importances), "cluster_X",
              "cluster_y" and "cluster_sample_weight" (the clustered samples),
              "cluster_labels" (each sample's cluster), "cluster_pred_func" (assigns new
              rows to the clusters) and "clusters": per cluster id its "score", "size",
              "residual" (mean response) and "data_info" (the cluster's samples against all
              others, as positions within ``dataset``);
            - ``table``: per cluster its score, size and mean response, highest mean
              response first;
            - ``options``: "cluster_residual" and "cluster_performance" (the mean response
              and the score per cluster above the cluster sizes, dashed lines at the overall
              values) and "feature_importance" (the forest's importances).

        Notes
        -----
        Sample weights weigh the forest, the overall average response and every score;
        the mean response of a cluster is unweighted. An empty cluster has NaN score and
        response. The perturbed copies draw from NumPy's global generator without
        reseeding it.

        Examples
        --------
        >>> result = ResidualClusterTest(ds, model).run(n_clusters=5)  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        >>> ds.data_drift_test(**result.value["clusters"][0]["data_info"])  # doctest: +SKIP
        """
        inputs = {
            "alpha": alpha,
            "cluster_method": cluster_method,
            "dataset": dataset,
            "metric": metric,
            "n_clusters": n_clusters,
            "n_repeats": n_repeats,
            "noise_level": noise_level,
            "perturb_features": perturb_features,
            "perturb_method": perturb_method,
            "random_state": random_state,
            "response_type": response_type,
            "rf_max_depth": rf_max_depth,
            "rf_n_estimators": rf_n_estimators,
            "sample_size": sample_size,
        }
        # Refused before the data are read, rather than after two predictions of the partition.
        if response_type not in RESPONSE_TYPES:
            raise ValueError("Invalid response_type " + repr(response_type) + "; expected one of "
                             + ", ".join(map(repr, RESPONSE_TYPES)) + ".")
        if cluster_method not in _CLUSTER_METHODS:
            raise ValueError("Invalid cluster_method " + repr(cluster_method) + "; expected one of "
                             + ", ".join(map(repr, _CLUSTER_METHODS)) + ".")
        task_type = self.dataset.task_type
        metric = default_metric(self, metric)
        resi_predict_func = self._residual_prediction_func(task_type)

        X, y, sample_weight = self._checked_data(dataset, weighted=True)
        self._require_numerical_features(X, "the residual cluster test's random forest")
        self._require_finite_features(X, "the residual cluster test's random forest")
        perturbed = response_type in ("abs_residual_perturb", "sq_residual_perturb")
        # Steps: each perturbed copy predicted, each tree of the forest grown.
        bar = progress(total=(n_repeats if perturbed else 0) + rf_n_estimators, desc="Residual clusters",
                       unit="step")
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        prediction = predict_func(X)
        sample_idx = np.arange(X.shape[0])
        target = np.ravel(y)

        if response_type in ("abs_residual", "sq_residual"):
            # The metric's prediction is the reference one unless it scores other outputs.
            if scores_reference_prediction(task_type, metric):
                resi_prediction = np.ravel(np.asarray(prediction))
            else:
                resi_prediction = resi_predict_func(X)
            residual = target - resi_prediction
            response = np.abs(residual) if response_type == "abs_residual" else residual ** 2
        elif response_type in ("abs_residual_perturb", "sq_residual_perturb"):
            test_obj = RobustnessTest(dataset=self.dataset, model=self.model)
            prediction_all = test_obj._repeat_perturb_pred(
                X=X, predict_func=resi_predict_func, n_repeats=n_repeats, perturb_features=perturb_features,
                perturb_method=perturb_method, noise_level=noise_level, bar=bar)
            residual = target.reshape(-1, 1) - prediction_all
            response = np.mean(np.abs(residual) if response_type == "abs_residual_perturb" else residual ** 2, axis=1)
        else:
            test_obj = ReliabilityTest(dataset=self.dataset, model=self.model)
            res = test_obj.run(train_dataset="test", test_dataset=dataset, alpha=alpha)
            # Only the rows the reliability test evaluated are analysed; their targets,
            # features, predictions in the metric's form and weights are those rows' own.
            sample_idx = np.asarray(res.value["interval"]["sample_idx"], dtype=np.int64)
            response = np.asarray(res.value["interval"]["Width"], dtype=float)
            X, y, target = X[sample_idx], np.asarray(y)[sample_idx], target[sample_idx]
            prediction = np.asarray(prediction)[sample_idx]
            if sample_weight is not None:
                sample_weight = np.asarray(sample_weight)[sample_idx]

        average_response = np.average(response, weights=sample_weight)
        average_score = score_func(target, prediction, sample_weight=sample_weight)

        rf_model, res_value = self._cluster(
            X=X, y=y, target=target, prediction=prediction, response=response, sample_weight=sample_weight,
            sample_idx=sample_idx, score_func=score_func, dataset=dataset, n_clusters=n_clusters,
            cluster_method=cluster_method, sample_size=sample_size, rf_n_estimators=rf_n_estimators,
            rf_max_depth=rf_max_depth, random_state=random_state, bar=bar)
        bar.close()

        res_table = pd.DataFrame({
            cluster: {metric: record["score"], "Size": record["size"], response_type: record["residual"]}
            for cluster, record in res_value["clusters"].items()
        }).T.sort_values(response_type, ascending=False)
        options_all = {
            "cluster_residual": self._cluster_figure(
                res_table, sort_column=response_type, descending=True, line=average_response,
                title="Cluster Residual"),
            "cluster_performance": self._cluster_figure(
                res_table, sort_column=metric, descending=score_sign <= 0, line=average_score,
                title="Cluster Performance"),
            "feature_importance": self._importance_chart(rf_model.feature_importances_, response_type),
        }
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value, table=res_table, options=options_all)

    def _residual_prediction_func(self, task_type):
        """The prediction the residual responses are taken from: the predicted value, or the
        probability of label 1; the model is looked up on the test at each call."""
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise unsupported_task(task_type)
        return lambda X: reference_prediction(self.model, task_type, X)

    def _cluster(self, X, y, target, prediction, response, sample_weight, sample_idx, score_func, dataset,
                 n_clusters, cluster_method, sample_size, rf_n_estimators, rf_max_depth, random_state, bar=None):
        """Fit the proximity forest, cluster, label every sample and describe the clusters.
        ``bar``, a progress bar, advances by one per tree grown."""
        # The forest is the test's own model: its thread count holds up on a busy machine.
        with limit_threads() as n_threads:
            rf_model = RandomForestRegressor(n_estimators=rf_n_estimators, max_depth=rf_max_depth,
                                             random_state=random_state, n_jobs=n_threads)
            grow_forest(rf_model, X, response, sample_weight, bar)
            leaves = rf_model.apply(X)
        n_rows = X.shape[0]
        subidx = random_subsample(n_rows, sample_size, random_state)
        # Only the block among the subsample and every row's distances to the medoids are
        # needed; the n x m matrix of all rows against the subsample is never built.
        block = leaf_hamming(leaves[subidx], leaves[subidx])
        kmedoids = KMedoids(n_clusters=n_clusters, method=cluster_method, metric="precomputed",
                            random_state=random_state).fit(block)
        cluster_pred_func = _ClusterAssigner(rf_model, leaves[subidx[kmedoids.medoid_indices_]])
        cluster_labels = np.argmin(leaf_hamming(leaves, cluster_pred_func.medoid_leaves), axis=1)

        res_value = {
            "feature_importance": rf_model.feature_importances_,
            "cluster_X": X,
            "cluster_y": y,
            "cluster_sample_weight": sample_weight,
            "cluster_labels": cluster_labels,
            "cluster_pred_func": cluster_pred_func,
            "clusters": {},
        }
        positions = np.arange(n_rows)
        for cluster in range(n_clusters):
            idx = np.where(cluster_labels == cluster)[0]
            rest = np.setdiff1d(positions, idx)
            if idx.size:
                weights = None if sample_weight is None else np.asarray(sample_weight)[idx]
                score = score_func(target[idx], np.asarray(prediction)[idx], sample_weight=weights)
                residual = response[idx].mean()
            else:
                score = residual = np.nan
            res_value["clusters"][cluster] = {
                "score": score,
                "size": int(idx.size),
                "residual": residual,
                "data_info": {
                    "dataset1": dataset,
                    "dataset2": dataset,
                    "sample_idx1": sample_idx[idx].tolist(),
                    "sample_idx2": sample_idx[rest].tolist(),
                    "name1": "Cluster-" + str(cluster),
                    "name2": "Remaining",
                },
            }
        return rf_model, res_value

    _cluster_figure = staticmethod(cluster_figure)

    def _importance_chart(self, importances, response_type):
        importances = np.asarray(importances)
        sort_idx = np.argsort(importances)
        options = vz.barplot(x=np.array(self.dataset.feature_names)[sort_idx], y=importances[sort_idx],
                             orient="horizontal")
        options.set_title("Feature Importance for RF " + response_type + " Model")
        options.set_tooltip(precision=4)
        return options.render()
