"""Main effects and pairwise interactions of an interpretable model, charted over a grid."""

from __future__ import annotations


import numpy as np
import pandas as pd

import vizorane as vz
from kavrin.exceptions import InvalidArgument
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import validate_features


def _grid(column, feature_type, grid_size):
    """Grid values of one feature over a partition's column."""
    if feature_type == NUMERICAL:
        values = np.asarray(column, dtype=float)
        return np.linspace(np.nanmin(values), np.nanmax(values), grid_size)
    if feature_type == CATEGORICAL:
        return np.unique(column)
    raise ValueError("Effects are charted for numerical and categorical features; the feature type is %r."
                     % (feature_type,))


def _probe(X, n_rows, n_features):
    # Text categories go through an object matrix; numbers stay numbers.
    dtype = object if np.asarray(X).dtype == object else float
    return np.zeros((n_rows, n_features), dtype=dtype)


def _arity_error(features):
    return InvalidArgument("An effect is one feature or a pair of features; got %d features." % len(features))


def _importance(effect_names, effect_importance, name):
    return effect_importance[list(effect_names).index(name)]


class GlobalEffects:
    """Charts of a model's main effects and pairwise interactions on one data partition.

    A mixin of interpretation hosts: the host holds ``dataset`` and ``model`` and supplies
    ``calculate_ei(X)`` (effect names and their importance shares); the model supplies
    ``kavrin_effects_`` and ``predict_effect(fidx=..., X=...)``.
    """

    @staticmethod
    def _visualize_main_effects(feature_name, feature_type, inputs, outputs, importance):
        if feature_type == CATEGORICAL:
            chart = vz.barplot([str(value) for value in inputs], y=outputs)
        elif feature_type == NUMERICAL:
            chart = vz.lineplot(inputs, y=outputs)
        else:
            raise ValueError("Main effects are charted for numerical and categorical features; the feature type "
                             "is %r." % (feature_type,))
        chart.set_title(feature_name + " (" + format(100 * importance, "0.1f") + " %)")
        chart.set_xaxis(axis_name=feature_name)
        chart.set_yaxis(axis_name="Main effect")
        chart.set_tooltip(precision=4)
        return chart.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, importance):
        # The effect matrix holds the second feature's grid from its largest value down;
        # the chart stacks its cells from the bottom up, so they are drawn in ascending
        # order to stand at their own axis labels.
        chart = vz.heatmap(np.asarray(outputs)[:, ::-1], extent=extent)
        chart.set_title(name + " (" + format(100 * importance, "0.1f") + " %)")
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        return chart.render()

    def _run(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        if len(features) == 1:
            return self._run_main_effect(X, features, features_idx, effect_importance, effect_names, grid_size)
        if len(features) == 2:
            return self._run_interaction(X, features, features_idx, effect_importance, effect_names, grid_size)
        raise _arity_error(features)

    def _main_effect_on_grid(self, X, feature_name, fidx, grid_size):
        """The grid of one feature over ``X`` and the model's main effect on it (zero where the
        model has none)."""
        grid = _grid(X[:, fidx], self.dataset.feature_types[fidx], grid_size)
        if feature_name not in self.model.kavrin_effects_.get("main_effect", {}):
            return grid, np.zeros(len(grid))
        pseudo_input = _probe(X, len(grid), self.dataset.n_features)
        pseudo_input[:, fidx] = grid
        return grid, self.model.predict_effect(fidx=fidx, X=pseudo_input)

    def _interaction_on_grid(self, X, features, features_idx, grid_size):
        """The two grids of a pair over ``X`` and the model's interaction on them (zero where the
        model has none): one row per value of the first feature, one column per value of the
        second, largest first."""
        name = features[0] + " & " + features[1]
        res_xvalue = _grid(X[:, features_idx[0]], self.dataset.feature_types[features_idx[0]], grid_size)
        res_yvalue = _grid(X[:, features_idx[1]], self.dataset.feature_types[features_idx[1]], grid_size)
        inputs_x1, inputs_x2 = np.meshgrid(res_xvalue, res_yvalue[::-1])
        if name not in self.model.kavrin_effects_.get("interaction", {}):
            return res_xvalue, res_yvalue, np.zeros(inputs_x1.size).reshape(inputs_x1.shape).T
        pseudo_input = _probe(X, inputs_x1.size, self.dataset.n_features)
        pseudo_input[:, features_idx] = np.hstack([inputs_x1.reshape([-1, 1]), inputs_x2.reshape([-1, 1])])
        res_effect = np.reshape(self.model.predict_effect(fidx=features_idx, X=pseudo_input), inputs_x1.shape).T
        return res_xvalue, res_yvalue, res_effect

    def _effect_on_grid(self, features, dataset, grid_size):
        """The grid of one effect over the partition (for a pair, the two grids) and the effect
        on it, as ``run_effects`` gives them in "Value" and "Effect", without its importance
        or chart.

        ``features`` holds one or two feature names.
        """
        feature_names = self.dataset.feature_names
        features_idx = sorted(feature_names.index(name) for name in features)
        features = [feature_names[index] for index in features_idx]
        X = partition_rows(self.dataset, dataset)[0]
        if len(features) == 1:
            return self._main_effect_on_grid(X, features[0], features_idx[0], grid_size)
        if len(features) == 2:
            res_xvalue, res_yvalue, res_effect = self._interaction_on_grid(X, features, features_idx, grid_size)
            return [res_xvalue, res_yvalue], res_effect
        raise _arity_error(features)

    def _run_main_effect(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        fidx = features_idx[0]
        feature_name = features[0]
        main_effect = self.model.kavrin_effects_.get("main_effect", {})
        res_xvalue, res_effect = self._main_effect_on_grid(X, feature_name, fidx, grid_size)
        importance = _importance(effect_names, effect_importance, feature_name) if feature_name in main_effect else 0.0
        options = self._visualize_main_effects(feature_name=feature_name, feature_type=self.dataset.feature_types[fidx],
                                               inputs=res_xvalue, outputs=res_effect, importance=importance)
        res_value = {"Value": res_xvalue, "Effect": res_effect, "Details": main_effect}
        res_table = pd.DataFrame({"Value": res_xvalue, "Effect": res_effect})
        return res_value, res_table, options

    def _run_interaction(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        name = features[0] + " & " + features[1]
        interaction = self.model.kavrin_effects_.get("interaction", {})
        res_xvalue, res_yvalue, res_effect = self._interaction_on_grid(X, features, features_idx, grid_size)
        importance = _importance(effect_names, effect_importance, name) if name in interaction else 0.0
        options = self._visualize_interactions(
            name=name, feature_names=features, outputs=res_effect,
            extent=[np.min(res_xvalue), np.max(res_xvalue), np.min(res_yvalue), np.max(res_yvalue)],
            importance=importance)
        res_value = {"Value": [res_xvalue, res_yvalue], "Effect": res_effect, "Details": interaction}
        res_table = (pd.DataFrame(res_effect, index=res_xvalue, columns=res_yvalue[::-1])
                     .rename_axis(features[0]).rename_axis(features[1], axis="columns"))
        return res_value, res_table, options

    @typed
    def run_effects(self, features=None, dataset: str = "test", grid_size: int = 200):
        """Compute and visualize the main effects or the pairwise interaction of a model.

        A main effect shows how the model's output depends on one feature alone, over a grid
        of the feature's values in the partition; a pairwise interaction shows the joint
        effect of two features beyond their main effects, as a heat map. Each chart's title
        gives the effect's share of the total effect importance.

        Parameters
        ----------
        features : str or tuple, default=None
            One feature name or a tuple of one name: that feature's main effect; a tuple of
            two names: their interaction (computed in the data set's column order); a tuple
            of one-name tuples: the main effect of each, charted separately. None charts
            the main effect of every feature.
        dataset : {"main", "train", "test"}, default="test"
            The data partition whose values span the grid.
        grid_size : int, default=200
            Number of grid points of a numerical feature; a categorical feature is charted
            at each of its categories in the partition.

        Returns
        -------
        ValidationResult
            - key: "interpret_effect"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "features", "grid_size")
            - value: for one effect a dictionary with "Value" (the grid; for an interaction
              the two grids), "Effect" (the effect on the grid; for an interaction a matrix,
              one row per value of the first feature and one column per value of the second,
              largest first) and "Details" (the model's effect tables); for several main
              effects, that dictionary per feature name
            - table: the effect as a data frame, or one per feature name
            - options: a line chart (numerical feature), a bar chart (categorical feature)
              or a heat map (interaction), or one chart per feature name; shown by the
              result's ``plot()``

        Examples
        --------
        >>> result = ts.interpret_effects(features=("x1", "x2"))  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "features": features, "grid_size": grid_size}
        feature_names = self.dataset.feature_names
        validate_features(features=features, feature_names=feature_names)
        if features is None:
            features = tuple((name,) for name in feature_names)
        if isinstance(features, str):
            features = (features,)
        features = tuple(dict.fromkeys(features))
        X = partition_rows(self.dataset, dataset)[0]
        effect_names, effect_importance = self.calculate_ei(X)
        if all(isinstance(item, str) for item in features):
            features_idx = sorted(feature_names.index(name) for name in features)
            value, table, options = self._run(
                X=X, features=[feature_names[index] for index in features_idx], features_idx=features_idx,
                effect_names=effect_names, effect_importance=effect_importance, grid_size=grid_size)
        elif all(isinstance(item, tuple) for item in features):
            options, value, table = {}, {}, {}
            for (name,) in features:
                options[name], value[name], table[name] = self._batch_item(
                    X, name, feature_names.index(name), effect_names, effect_importance, grid_size)
        else:
            raise InvalidArgument("features cannot mix feature names and one-name tuples: give one effect, or a "
                                  "tuple of one-name tuples for several main effects.")
        return ValidationResult(key="interpret_effect", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)

    def _batch_item(self, X, name, position, effect_names, effect_importance, grid_size):
        value, table, options = self._run(X=X, features=[name], features_idx=[position], effect_names=effect_names,
                                          effect_importance=effect_importance, grid_size=grid_size)
        return options, value, table
