"""Interpretation of a mixture-of-experts model: its experts' effects and importances, their gating-weighted
average, the gating weights of one sample and the performance of each cluster."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import pairwise_distances

import vizorane as vz
from kavrin.testsuite.base import TestBase, default_metric
from kavrin.testsuite.diagnose.residual_analysis import random_subsample
from kavrin.testsuite.diagnose.residual_cluster import cluster_figure
from kavrin.testsuite.interpret.fanova.global_effects import MISSING_KEY, _beside_missing
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index, validate_features

# Rows handed to one gating call: several grid points share a call, which keeps the
# per-call overhead of the gates small next to their work, within bounded memory.
_GATING_BATCH_ROWS = 1 << 17


def _flat(values):
    return np.asarray(values).ravel()


def _unchartable(feature_type):
    return ValueError("Main effects are charted for numerical and categorical features; the feature type is %r."
                      % (feature_type,))


def _main_effect_finish(chart, feature_name):
    chart.xAxis[0].show = False
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_tooltip(precision=4)
    chart.set_xaxis(axis_name=feature_name)
    chart.set_title(feature_name)


class InterpretMoeFANOVA(TestBase):
    """Interpretation of a mixture-of-experts model through its experts' functional-ANOVA effects.

    Every expert of the model (``estimators_``, keyed by expert key) is interpreted once, when
    the object is built, by its own ``interpret(dataset)``. The per-expert views (``run_fi``,
    ``run_ei``, ``run_local_fi``, ``run_local_ei``, ``run_effects``) ask every expert and
    gather the answers under the expert keys; the mixture's own views average the experts'
    effects with the gating weights (``run_effects_moe_average``), show the gating weights of
    one sample (``run_local_moe_weights``) and score each cluster (``run_cluster_analysis``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : KvMoERegressor or KvMoEClassifier
        The fitted mixture-of-experts model.
    """

    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.__interpreter = {}
        for key, expert in self.model.estimators_.items():
            self.__interpreter[key] = expert.interpret(dataset)

    # ------------------------------------------------------------------ charts

    @staticmethod
    def _visualize_main_effects(scores, ticks, feature_name, feature_type, missing=None):
        """The chart of an averaged main effect; ``missing``, the averaged effect at the
        feature's missing cell, is drawn beside it when given, as the experts' charts draw theirs."""
        if feature_type == CATEGORICAL:
            chart = vz.barplot(x=_flat(ticks), y=_flat(scores), orient="vertical")
        elif feature_type == NUMERICAL:
            chart = vz.lineplot(_flat(ticks), _flat(scores))
        else:
            raise _unchartable(feature_type)
        _main_effect_finish(chart, feature_name)
        if missing is None:
            return chart.render()
        figure = _beside_missing(chart, feature_type, _flat(scores), missing)
        figure.set_title(feature_name)
        figure.set_tooltip(precision=4)
        return figure.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent):
        chart = vz.heatmap(outputs, extent=extent)
        chart.set_title(name)
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        return chart.render()

    @staticmethod
    def _visualize_main_effects_multi(scores, ticks, labels, feature_name, feature_type, missing=None):
        """The experts' main effects overlaid; ``missing``, by expert key, the effects at the
        feature's missing cell of the experts that have one, drawn beside the curves."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for key, score in scores.items():
            if score is None:
                continue
            grids_x_all.append(ticks[key])
            grids_y_all.append(score)
            grids_label_all.append(labels[key])
        # Experts' arrays joined end to end (an empty overlay draws nothing).
        x, y, label = (np.concatenate([_flat(item) for item in items]) if items else np.array([])
                       for items in (grids_x_all, grids_y_all, grids_label_all))
        if feature_type == CATEGORICAL:
            chart = vz.barplot(x=x, y=y, label=label, orient="vertical")
        elif feature_type == NUMERICAL:
            chart = vz.lineplot(x, y, label=label)
        else:
            raise _unchartable(feature_type)
        _main_effect_finish(chart, feature_name)
        chart.set_legend()
        if not missing:
            return chart.render()
        figure = _beside_missing(chart, feature_type, y, list(missing.values()), labels=list(missing))
        figure.set_title(feature_name)
        figure.set_tooltip(precision=4)
        return figure.render()

    # ------------------------------------------------------------------ per-expert views

    def _gather(self, operation, arguments):
        """Every expert's answer to ``operation(**arguments)``: its value, table and options,
        each keyed by expert key."""
        value, table, options = {}, {}, {}
        for expert_key, interpreter in self.__interpreter.items():
            answer = getattr(interpreter, operation)(**dict(arguments))
            value[expert_key] = answer.value
            table[expert_key] = answer.table
            options[expert_key] = answer.options
        return value, table, options

    def _per_expert(self, key, operation, inputs):
        value, table, options = self._gather(operation, inputs)
        return ValidationResult(key=key, data=self.dataset.name, model=self.model.name, inputs=inputs, value=value,
                                table=table, options=options)

    @typed
    def run_ei(self, dataset: str = "test"):
        """Global effect importance of every expert of a mixture-of-experts model.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition.

        Returns
        -------
        ValidationResult
            - key: "interpret_ei"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset")
            - value: expert key ("0", "1", ...) to that expert's {"Name": effect names,
              "Importance": their importance}
            - table: expert key to that expert's importance table
            - options: expert key to that expert's bar chart
        """
        return self._per_expert("interpret_ei", "run_ei", {"dataset": dataset})

    @typed
    def run_fi(self, dataset: str = "test"):
        """Global feature importance of every expert of a mixture-of-experts model.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition.

        Returns
        -------
        ValidationResult
            - key: "interpret_fi"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset")
            - value: expert key ("0", "1", ...) to that expert's {"Name": feature names,
              "Score": their importance}
            - table: expert key to that expert's importance table
            - options: expert key to that expert's bar chart
        """
        return self._per_expert("interpret_fi", "run_fi", {"dataset": dataset})

    @typed
    def run_local_fi(self, dataset: str = "test", sample_index: int = 0, centered=True):
        """Local feature importance of one sample, for every expert of a mixture-of-experts model.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition.
        sample_index : int, default=0
            Position of the sample in the partition.
        centered : bool, default=True
            Whether each expert centres the contributions (passed on unchanged).

        Returns
        -------
        ValidationResult
            - key: "interpret_local_fi"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("centered", "dataset", "sample_index")
            - value: expert key ("0", "1", ...) to that expert's {"Name", "Importance",
              "Values"}
            - table: expert key to that expert's table
            - options: expert key to that expert's bar-stem chart
        """
        return self._per_expert("interpret_local_fi", "run_local_fi",
                                {"centered": centered, "dataset": dataset, "sample_index": sample_index})

    @typed
    def run_local_ei(self, dataset: str = "test", sample_index: int = 0):
        """Local effect importance of one sample, for every expert of a mixture-of-experts model.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition.
        sample_index : int, default=0
            Position of the sample in the partition.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_ei"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "sample_index")
            - value: expert key ("0", "1", ...) to that expert's {"Name", "Importance",
              "Values"}
            - table: expert key to that expert's table
            - options: expert key to that expert's bar-stem chart
        """
        return self._per_expert("interpret_local_ei", "run_local_ei",
                                {"dataset": dataset, "sample_index": sample_index})

    def _normalised(self, features):
        """The requested names in the data set's column order, and their positions."""
        if isinstance(features, str):
            features = (features,)
        if features is None:
            raise TypeError("features must name one feature or a pair of features; got None.")
        feature_names = self.dataset.feature_names
        positions = []
        for name in features:
            if not isinstance(name, str):
                raise ValueError("features names one feature or a pair of features; %r is not a feature name."
                                 % (name,))
            positions.append(feature_index(name, feature_names))
        positions.sort()
        return tuple(feature_names[position] for position in positions), positions

    @typed
    def run_effects(self, features, dataset: str = "test", grid_size: int = 100):
        """Main effect or pairwise interaction of every expert of a mixture-of-experts model.

        Parameters
        ----------
        features : str or tuple
            One feature name, or a tuple of one or two feature names (a pair is computed in
            the data set's column order).
        dataset : {"main", "train", "test"}, default="test"
            The data partition whose values span the grid.
        grid_size : int, default=100
            Number of grid points of a numerical feature.

        Returns
        -------
        ValidationResult
            - key: "interpret_effects"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "features", "grid_size")
            - value: expert key ("0", "1", ...) to that expert's {"Value": the grid,
              "Effect": the effect on it, "Details"}
            - table: expert key to that expert's effect table
            - options: expert key to that expert's chart; for one feature also "all", the
              experts' main effects overlaid in one chart, with their effects at the
              feature's missing cell beside them where they have one
        """
        inputs = {"dataset": dataset, "features": features, "grid_size": grid_size}
        validate_features(features=features, feature_names=self.dataset.feature_names)
        features, features_idx = self._normalised(features)
        res_value, res_table, options = self._gather(
            "run_effects", {"features": features, "dataset": dataset, "grid_size": grid_size})
        if len(features) == 1:
            ticks_all = {key: answer["Value"] for key, answer in res_value.items()}
            scores_all = {key: answer["Effect"] for key, answer in res_value.items()}
            labels_all = {key: np.repeat(key, len(_flat(scores))) for key, scores in scores_all.items()}
            missing_all = {key: answer[MISSING_KEY] for key, answer in res_value.items() if MISSING_KEY in answer}
            options["all"] = self._visualize_main_effects_multi(
                scores=scores_all, ticks=ticks_all, labels=labels_all, feature_name=features[0],
                feature_type=self.dataset.feature_types[features_idx[0]], missing=missing_all)
        return ValidationResult(key="interpret_effects", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table, options=options)

    # ------------------------------------------------------------------ the mixture's own views

    def _paired_gates(self, keys):
        """The gating estimators in the order of the experts, paired by expert key."""
        gates = self.model.pr_estimators_
        if set(gates) != set(keys):
            raise ValueError("The model's gating estimators and experts name different experts: gates %s, experts "
                             "%s." % (list(gates), list(keys)))
        return [gates[key] for key in keys]

    @typed
    def run_effects_moe_average(self, features, dataset: str = "test", grid_size: int = 100,
                                sample_size: int = 5000, random_state: int = 0):
        """Main effect or pairwise interaction of a mixture-of-experts model, averaged over its experts
        with the gating weights.

        Each expert that holds the effect evaluates it on a common grid (an expert without it
        counts with 0). At every grid point the feature (or both features of the pair) of a
        sample of the partition's rows is set to the grid value; the gating weights of those
        rows, averaged over the rows, weigh the experts' effects at that point. Rows whose
        gating weights are all zero are left out of the average at that point (with a
        warning that says how many).

        Parameters
        ----------
        features : str or tuple
            One feature name, or a tuple of one or two feature names (a pair is computed in
            the data set's column order).
        dataset : {"main", "train", "test"}, default="test"
            The data partition.
        grid_size : int, default=100
            Number of grid points of a numerical feature.
        sample_size : int, default=5000
            Largest number of the partition's rows on which the gating weights are computed.
        random_state : int, default=0
            Seed of the row sample (numpy's global generator is seeded with it when the
            partition has more rows than ``sample_size``).

        Returns
        -------
        ValidationResult
            - key: "interpret_effects_moe_average"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "features", "grid_size", "random_state",
              "sample_size")
            - value: {"Value": the grid (for a pair, the two grids), "Effect": the averaged
              effect (for a pair, a matrix with one row per value of the first feature and
              one column per value of the second, both ascending); for a main effect whose
              feature some of the experts' training rows missed, also "Missing" (the averaged
              effect at the feature's missing cell, drawn beside the curve)}
            - table: the averaged effect as a data frame
            - options: a line chart (numerical feature), a bar chart (categorical feature) or
              a heat map (pair)

        Examples
        --------
        >>> result = ts.interpret_effects_moe_average(features=("x1", "x2"))  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "features": features, "grid_size": grid_size, "random_state": random_state,
                  "sample_size": sample_size}
        if grid_size < 1 or sample_size < 1:
            raise ValueError("grid_size and sample_size must be at least 1; got %d and %d." % (grid_size, sample_size))
        validate_features(features=features, feature_names=self.dataset.feature_names)
        features, features_idx = self._normalised(features)
        name = " & ".join(features)
        grid, effects = self._expert_effects(features, name, dataset, grid_size)
        keys = list(effects)
        gates = self._paired_gates(keys)

        X = partition_rows(self.dataset, dataset)[0]
        sample = X[random_subsample(X.shape[0], sample_size, random_state)]
        grids = [grid] if len(features) == 1 else list(grid)
        weights = self._grid_gating(sample, features_idx, grids, gates)
        stacked = np.stack([np.zeros(weights.shape[:-1]) if effect is None else effect for effect in effects.values()],
                           axis=-1)
        averaged = np.sum(weights * stacked, axis=-1) / np.sum(weights, axis=-1)
        value = {"Value": grid, "Effect": averaged}
        if len(features) == 1:
            feature_type = self.dataset.feature_types[features_idx[0]]
            missing = self._average_at_missing(X, features[0], features_idx[0], grid_size, keys, weights)
            options = self._visualize_main_effects(scores=averaged, ticks=grid, feature_name=features[0],
                                                   feature_type=feature_type, missing=missing)
            table = pd.DataFrame(value)
            if missing is not None:
                value[MISSING_KEY] = missing
        else:
            first, second = grids
            options = self._visualize_interactions(
                name=name, feature_names=features, outputs=averaged,
                extent=[np.min(first), np.max(first), np.min(second), np.max(second)])
            table = (pd.DataFrame(averaged, index=first, columns=second)
                     .rename_axis(features[0]).rename_axis(features[1], axis="columns"))
        return ValidationResult(key="interpret_effects_moe_average", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)

    def _expert_effects(self, features, name, dataset, grid_size):
        """The grid, and each expert's effect on it (None for an expert without the effect),
        its axes ascending along the grids."""
        grid, effects = None, {}
        for key, interpreter in self.__interpreter.items():
            if name in list(interpreter.get_main_effects()) + list(interpreter.get_interactions()):
                # Only the values are needed: the expert's importance and chart are not.
                grid, effect = interpreter._effect_on_grid(features, dataset, grid_size)
                effect = np.asarray(effect, dtype=float)
                # An expert's interaction holds the second feature's grid from its largest
                # value down; averaged with the gates, each column must meet its own value.
                effects[key] = effect if len(features) == 1 else effect[:, ::-1]
            else:
                effects[key] = None
        if grid is None:
            raise ValueError("This effect does not exist.")
        shape = tuple(len(axis) for axis in ([grid] if len(features) == 1 else grid))
        for key, effect in effects.items():
            if effect is not None and effect.shape != shape:
                raise ValueError("Expert %s gives the effect %s on a grid of shape %s; the others on %s."
                                 % (key, name, effect.shape, shape))
        return grid, effects

    def _average_at_missing(self, X, feature, fidx, grid_size, keys, weights):
        """The experts' effects at the feature's missing cell, averaged with the gates, or None
        when no expert's training rows missed the feature.

        The gates read only the clustering features, which hold no missing value: at the
        missing cell of any other feature they weigh the experts as at every grid point.
        """
        if np.any(np.asarray(self.model.cluster_features_index_, dtype=int) == fidx):
            return None
        cells = {key: self.__interpreter[key]._main_effect_on_grid(X, feature, fidx, grid_size,
                                                                    with_missing=True)[2] for key in keys}
        if all(cell is None for cell in cells.values()):
            return None
        # An expert without the effect counts with 0, as on the grid.
        effects = np.array([0.0 if cells[key] is None else cells[key] for key in keys])
        point = weights.reshape(-1, len(keys))[0]
        return float(np.sum(point * effects) / np.sum(point))

    def _grid_gating(self, sample, features_idx, grids, gates):
        """Mean gating weights of the sample at every grid point: an array shaped like the grid,
        with one weight per expert along its last axis.

        Only the clustering columns reach the gates, so the gates are evaluated once per
        value of the requested features that are clustering features, and once in all when
        none is.
        """
        cluster_columns = np.asarray(self.model.cluster_features_index_, dtype=int)
        base = sample[:, cluster_columns]
        shape = tuple(len(axis) for axis in grids)
        varying = [axis for axis, position in enumerate(features_idx) if np.any(cluster_columns == position)]
        point_shape = tuple(shape[axis] for axis in varying)
        points = int(np.prod(point_shape)) if varying else 1
        assignments = []
        for axis in varying:
            values = np.asarray(grids[axis])
            # The grid values of this feature at every point, points in row-major order.
            before = int(np.prod(point_shape[:varying.index(axis)]))
            after = int(np.prod(point_shape[varying.index(axis) + 1:]))
            assignments.append((np.flatnonzero(cluster_columns == features_idx[axis]),
                                np.tile(np.repeat(values, after), before)))
        weights, zero_rows, zero_points, empty_points = self._mean_gating(base, assignments, points, gates)
        if zero_rows:
            affected = zero_points * (int(np.prod(shape)) // points)
            message = ("Gating weights are all zero for %d of the %d sampled rows at %d of the %d grid points; those "
                       "rows are left out of the gating-weighted averages there." % (
                           zero_rows, len(base), affected, int(np.prod(shape))))
            if empty_points:
                message += " At %d grid points no row is left, and the average there is NaN." % (
                    empty_points * (int(np.prod(shape)) // points))
            warnings.warn(message, RuntimeWarning, stacklevel=3)
        # Broadcast the weights of the evaluated points over the whole grid.
        expand = [shape[axis] if axis in varying else 1 for axis in range(len(shape))]
        weights = weights.reshape(expand + [len(gates)])
        return np.broadcast_to(weights, shape + (len(gates),))

    @staticmethod
    def _mean_gating(base, assignments, points, gates):
        n_rows = len(base)
        weights = np.empty((points, len(gates)))
        zero_any = np.zeros(n_rows, dtype=bool)
        zero_points = empty_points = 0
        per_call = max(1, _GATING_BATCH_ROWS // max(n_rows, 1))
        for start in range(0, points, per_call):
            stop = min(points, start + per_call)
            block = np.tile(base, (stop - start, 1))
            for positions, values in assignments:
                block[:, positions] = np.repeat(values[start:stop], n_rows)[:, None]
            probability = np.stack([np.asarray(gate.predict_proba(block))[:, -1] for gate in gates], axis=-1)
            probability = probability.reshape(stop - start, n_rows, len(gates)).astype(float)
            total = probability.sum(axis=-1)
            zero = total == 0
            shares = probability / np.where(zero, 1.0, total)[..., None]
            kept = n_rows - zero.sum(axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                weights[start:stop] = shares.sum(axis=1) / kept[:, None]
            zero_any |= zero.any(axis=0)
            zero_points += int(np.count_nonzero(zero.any(axis=1)))
            empty_points += int(np.count_nonzero(kept == 0))
        return weights, int(np.count_nonzero(zero_any)), zero_points, empty_points

    @typed
    def run_local_moe_weights(self, dataset: str = "test", sample_index: int = 0):
        """Gating weights of one sample: how a mixture-of-experts model weighs its experts there.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition.
        sample_index : int, default=0
            Position of the sample in the partition.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_moe_weights"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "sample_index")
            - value: {"name": the expert names, "weight": their gating weights,
              "feature_name": the feature names, "feature_value": the sample's values}
            - table: None
            - options: a bar chart of the weights, one bar per expert

        Examples
        --------
        >>> ts.interpret_local_moe_weights(sample_index=3).plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X = partition_rows(self.dataset, dataset)[0]
        row = X[[sample_index]]
        weights, names = self.model.get_pr_weight(X=row)
        value = {"name": names, "weight": _flat(weights), "feature_name": self.dataset.feature_names,
                 "feature_value": _flat(row)}
        chart = vz.barplot(x=names, y=weights)
        chart.set_title("Weights for " + dataset + " Data with Index " + str(sample_index))
        chart.set_xaxis(axis_name="Cluster ID")
        chart.set_yaxis(axis_name="Weights")
        chart.set_tooltip(precision=4)
        return ValidationResult(key="interpret_local_moe_weights", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, options=chart.render())

    @typed
    def run_cluster_analysis(self, dataset: str = "test", metric: str = None):
        """Performance of a mixture-of-experts model on each of its clusters.

        Every sample of the partition goes to the cluster of its nearest centroid (in the
        model's standardised clustering features); each cluster gets its size, its centroid,
        the model's score on its samples and the positions of its samples and of the others
        (for a drift test between the two).

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition.
        metric : str, default=None
            The score: "MSE", "MAE" or "R2" for regression, "ACC", "AUC", "F1", "LogLoss" or
            "Brier" for classification; None for "MSE" or "AUC".

        Returns
        -------
        ValidationResult
            - key: "interpret_cluster_analysis"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "metric")
            - value: cluster number to {"score", "size", "center", "data_info": {"dataset1",
              "dataset2", "sample_idx1" (the cluster's rows), "sample_idx2" (the other rows),
              "name1", "name2"}}
            - table: one row per cluster: the score and "Size"
            - options: {"cluster_performance": bars of the clusters' scores (worst first, the
              whole partition's score as a dashed line) over bars of their sizes}

        Examples
        --------
        >>> ts.interpret_moe_cluster_analysis(metric="MAE").plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "metric": metric}
        metric = default_metric(self, metric)
        if metric is not None and not isinstance(metric, str):
            raise TypeError("The default metric must be a metric name; got %r." % (metric,))
        X, y, sample_weight = partition_rows(self.dataset, dataset, weighted=True)
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y.ravel()
        prediction = np.asarray(predict_func(X))
        average_score = score_func(y, prediction, sample_weight=sample_weight)

        model = self.model
        scaled = model.scaler_.transform(X[:, list(model.cluster_features_index_)])
        cluster_labels = np.argmin(pairwise_distances(scaled, model.centroids_scaled_, metric="euclidean"), axis=1)
        value = {}
        for cluster_id in range(model.n_clusters):
            in_cluster_idx = np.where(cluster_labels == cluster_id)[0]
            out_cluster_idx = np.where(cluster_labels != cluster_id)[0]
            if len(in_cluster_idx):
                weight = None if sample_weight is None else sample_weight[in_cluster_idx]
                score = score_func(y[in_cluster_idx], prediction[in_cluster_idx], sample_weight=weight)
            else:
                score = np.nan
            value[cluster_id] = {
                "score": score,
                "size": int(len(in_cluster_idx)),
                "center": model.centroids_[cluster_id],
                "data_info": {"dataset1": dataset, "dataset2": dataset, "sample_idx1": in_cluster_idx.tolist(),
                              "sample_idx2": out_cluster_idx.tolist(), "name1": "Cluster-" + str(cluster_id),
                              "name2": "Remaining"},
            }
        table = pd.DataFrame({cluster_id: {metric: record["score"], "Size": record["size"]}
                              for cluster_id, record in value.items()}).T.astype(float)
        return ValidationResult(key="interpret_cluster_analysis", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table,
                                options={"cluster_performance": cluster_figure(table, metric, score_sign <= 0,
                                                                               average_score, "Cluster Performance")})
