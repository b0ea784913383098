"""The interpretation host of ReLU networks: their rows grouped into local linear models."""

from __future__ import annotations

import numpy as np
import pandas as pd

import vizorane as vz
from kavrin import _native
from kavrin.testsuite.interpret.corvella.llm_profile import MAX_CHARTED_LLMS, LLMProfile
from kavrin.testsuite.interpret.corvella.llm_summary import LLMSummary
from kavrin.testsuite.interpret.fanova.global_feature_importance import GlobalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_linear_importance import LocalLinearFeatureImportance
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.testsuite.utils.metrics import safe_mean_squared_error, safe_roc_auc_score
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION
from kavrin.utils.parallel import kernel_threads, limit_threads
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index

SUMMARY_COLUMNS = ["count", "response mean", "response standard deviation", "local MSE/AUC", "global MSE/AUC"]


def local_linear_models(parameters, masks):
    """The local linear model of every activation pattern, in float64.

    Parameters
    ----------
    parameters : list of (ndarray, ndarray)
        Per layer, hidden layers first and the output layer last, its weights (units x
        inputs) and biases.
    masks : list of ndarray of bool
        Per hidden layer, one row per pattern and one column per unit: whether the unit is
        active.

    Returns
    -------
    weights : ndarray of shape (n_patterns, n_features)
    bias : ndarray of shape (n_patterns,)
        With a pattern's units fixed active or inactive the network is ``x @ weights +
        bias``: the weights are the output weights carried back through the active units,
        the bias the network's output at x = 0 with the units so fixed.
    """
    hidden, (output_weights, output_bias) = parameters[:-1], parameters[-1]
    carried = masks[-1] * output_weights[0]
    for (weights, _), mask in zip(hidden[:0:-1], masks[-2::-1]):
        carried = (carried @ weights) * mask
    weights = carried @ hidden[0][0]
    level = masks[0] * hidden[0][1]
    for (layer_weights, layer_bias), mask in zip(hidden[1:], masks[1:]):
        level = (level @ layer_weights.T + layer_bias) * mask
    return weights, level @ output_weights[0] + output_bias[0]


class LocalLinearModels:
    """The rows of one matrix grouped by activation pattern, each group with its linear model.

    Attributes
    ----------
    output : ndarray of shape (n_samples,)
        The network's raw output per row.
    group : ndarray of shape (n_samples,)
        Per row, the position of its local linear model, the models ordered by descending
        number of rows (ties by first row).
    weights : ndarray of shape (n_models, n_features)
    bias : ndarray of shape (n_models,)
    count : ndarray of shape (n_models,)
    """

    def __init__(self, model, X, n_threads=None):
        self.output, pre_activations = model.forward_with_patterns(X)
        found = _native.relu_group_patterns(pre_activations, kernel_threads(n_threads))
        order = np.argsort(-found["count"], kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(order.size)
        self.group = rank[found["group"]]
        self.count = found["count"][order]
        first_rows = found["first_row"][order]
        masks = [values[first_rows] > 0 for values in pre_activations]
        # One product per pattern and layer: the package's own work, on its thread count.
        with limit_threads():
            self.weights, self.bias = local_linear_models(model.layer_parameters(), masks)

    def rows_by_model(self):
        """Per local linear model, the positions of its rows, ascending."""
        by_model = np.argsort(self.group, kind="stable")
        return np.split(by_model, np.cumsum(self.count)[:-1])


class InterpretReLUDNN(LLMProfile, LLMSummary, GlobalFeatureImportance, LocalLinearFeatureImportance):
    """Interpretation of a ReLU network through its local linear models (LLMs).

    A ReLU network is linear wherever the set of its active hidden units stays the same.
    The rows of a partition are grouped by that activation pattern (packed bits per row,
    grouped in one pass); each group's local linear model, a bias and one weight per
    feature, reproduces the network's raw output (the log-odds for a classifier) on its
    rows. The models are ordered by their number of rows, the largest first.

    A feature's importance is the mean square of its local contribution, the local weight
    times the feature's value less its mean over the partition, as a share of the sum over
    all features.

    Parameters
    ----------
    model : KvReLUDNNRegressor or KvReLUDNNClassifier
        The fitted network.
    dataset : LocalDataSet
        The data set under test.
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    def _classification(self):
        return self.dataset.task_type == CLASSIFICATION

    def local_models(self, X):
        """Group the rows of ``X`` by activation pattern.

        Returns
        -------
        LocalLinearModels
        """
        return LocalLinearModels(self.model, np.asarray(X, dtype=float))

    def get_llm_statistics(self, X, y):
        """Return the statistics of the local linear models of the rows ``X``.

        Returns
        -------
        n_llms : int
        all_bias_weight : ndarray of shape (n_llms, 1 + n_features)
            The bias, then one weight per feature.
        sample_idx_by_llms : list of ndarray
            Per model, the positions of its rows.
        count_llms, ymean_llms, ystd_llms : ndarray of shape (n_llms,)
            Per model, its rows, and the mean and standard deviation of ``y`` over them.
        """
        models = self.local_models(X)
        target = np.asarray(y, dtype=float).reshape(-1)
        sums = np.bincount(models.group, weights=target, minlength=models.count.size)
        squares = np.bincount(models.group, weights=target ** 2, minlength=models.count.size)
        mean = sums / models.count
        spread = np.sqrt(np.maximum(squares / models.count - mean ** 2, 0.0))
        return (int(models.count.size), np.column_stack([models.bias, models.weights]), models.rows_by_model(),
                models.count.copy(), mean, spread)

    def calculate_fi(self, X):
        """Return the feature names and each feature's share of the squared local contributions.

        Returns
        -------
        names : ndarray of str
        importance : ndarray of float
        """
        rows = np.asarray(X, dtype=float)
        models = self.local_models(rows)
        contributions = models.weights[models.group] * (rows - rows.mean(axis=0))
        scores = np.mean(contributions ** 2, axis=0) if rows.shape[0] else np.zeros(rows.shape[1])
        total = scores.sum()
        return (np.asarray(self.dataset.feature_names, dtype=object),
                scores / total if total > 0 else np.zeros_like(scores))

    def calculate_local_linear_fi(self, X):
        """Return the local linear model of the network at the row ``X``.

        Returns
        -------
        names : ndarray of str
        scores : ndarray of float
            Each feature's weight times its value.
        coefficients : ndarray of float
            The local weights.
        prediction : ndarray of shape (1,)
            The prediction (the probability of class 1 for a classifier).
        """
        row = np.asarray(X, dtype=float).reshape(1, -1)
        models = self.local_models(row)
        weights = models.weights[0]
        if self._classification():
            prediction = np.asarray(self.model.predict_proba(row))[:, 1]
        else:
            prediction = np.ravel(self.model.predict(row))
        return np.asarray(self.dataset.feature_names, dtype=object), weights * row[0], weights, prediction

    def summarize(self, X, y, sample_weight):
        """Return the statistics of the top local linear models (at most 30, the most rows first).

        Returns
        -------
        pandas.DataFrame
            One row per model, indexed by its position, with the columns "count",
            "response mean", "response standard deviation", "local MSE/AUC" and
            "global MSE/AUC" (see ``run_llm_summary``); the response statistics and the
            metrics are weighted by ``sample_weight`` when given.
        """
        rows = np.asarray(X, dtype=float)
        target = np.asarray(y, dtype=float).reshape(-1)
        weight = None if sample_weight is None else np.asarray(sample_weight, dtype=float).reshape(-1)
        models = self.local_models(rows)
        classification = self._classification()
        metric = safe_roc_auc_score if classification else safe_mean_squared_error
        records = []
        for index, members in enumerate(models.rows_by_model()[:MAX_CHARTED_LLMS]):
            own = None if weight is None else weight[members]
            everywhere = rows @ models.weights[index] + models.bias[index]
            # A model whose rows hold one class has no AUC of its own.
            local = (np.nan if classification and np.unique(target[members]).size < 2
                     else metric(target[members], everywhere[members], sample_weight=own))
            records.append({
                "count": int(members.size),
                "response mean": float(np.average(target[members], weights=own)),
                "response standard deviation": float(np.sqrt(np.average(
                    (target[members] - np.average(target[members], weights=own)) ** 2, weights=own))),
                "local MSE/AUC": local,
                "global MSE/AUC": metric(target, everywhere, sample_weight=weight),
            })
        return pd.DataFrame(records, columns=SUMMARY_COLUMNS)

    @typed
    def run_llm_pc(self, dataset: str = "test"):
        """Compare the weights of a ReLU network's top local linear models across features.

        The rows of the partition are grouped into local linear models (LLMs); the weights of
        the top models (those holding the most rows, at most 30) are drawn as parallel
        coordinates: one line per model across the features.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition to use.

        Returns
        -------
        ValidationResult
            - key: "llm_pc"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset")
            - value: a dictionary with "feature_names", "count" (rows per model) and
              "weights" (one row per model, one column per feature)
            - table: the same as a data frame, one row per model: "count", "bias" and one
              column per feature
            - options: one line per model across the features

        Examples
        --------
        >>> result = ts.interpret_llm_pc()  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset}
        X = partition_rows(self.dataset, dataset)[0]
        models = self.local_models(X)
        top = min(models.count.size, MAX_CHARTED_LLMS)
        names = list(self.dataset.feature_names)
        weights = models.weights[:top]
        table = pd.DataFrame(weights, columns=names)
        table.insert(0, "bias", models.bias[:top])
        table.insert(0, "count", models.count[:top])
        value = {"feature_names": names, "count": models.count[:top], "weights": weights}
        chart = vz.lineplot(np.tile(np.asarray(names, dtype=object), top), weights.reshape(-1),
                            label=np.repeat(np.arange(top), len(names)), symbol="circle")
        chart.set_title("Weights of the top local linear models")
        chart.set_yaxis(axis_name="Weight")
        chart.set_tooltip(precision=4)
        return ValidationResult(key="llm_pc", data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=chart.render())

    @typed
    def run_llm_violin(self, feature: str = None, dataset: str = "test"):
        """Show the distribution over the rows of each feature's local weight in a ReLU network.

        Every row has the weights of its local linear model; for each feature the
        distribution of its weight over the rows of the partition is drawn as a box (median,
        quartiles, whiskers). A weight that stays the same over the rows means the feature
        acts linearly, a spread one that its effect depends on the region.

        Parameters
        ----------
        feature : str, default=None
            The one feature to show; None shows every feature.
        dataset : {"main", "train", "test"}, default="test"
            The data partition to use.

        Returns
        -------
        ValidationResult
            - key: "llm_violin"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "feature")
            - value: a dictionary with "feature_names" (those shown) and "weights" (per row
              of the partition, its local weight of each feature shown)
            - table: per feature shown, the mean, standard deviation, minimum, quartiles
              and maximum of its local weight over the rows
            - options: one box per feature shown

        Examples
        --------
        >>> result = ts.interpret_llm_violin(feature="x0")  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "feature": feature}
        names = list(self.dataset.feature_names)
        shown = names if feature is None else [names[feature_index(feature, names)]]
        X = partition_rows(self.dataset, dataset)[0]
        models = self.local_models(X)
        positions = [names.index(name) for name in shown]
        weights = models.weights[models.group][:, positions]
        table = pd.DataFrame(weights, columns=shown).describe().T.drop(columns="count")
        chart = vz.boxplot(np.repeat(np.asarray(shown, dtype=object), weights.shape[0]), weights.T.reshape(-1),
                           orient="horizontal", outliers=False)
        chart.set_title("Local linear weights")
        chart.set_xaxis(axis_name="Weight")
        chart.set_tooltip(precision=4)
        return ValidationResult(key="llm_violin", data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value={"feature_names": shown, "weights": weights}, table=table,
                                options=chart.render())
