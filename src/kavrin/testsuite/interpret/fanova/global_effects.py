"""Main effects and pairwise interactions of an interpretable model, charted over a grid."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import pandas as pd

import vizorane as vz
from kavrin.exceptions import InvalidArgument
from kavrin.testsuite.explain.utils import refuse_date_feature
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import validate_features


# The label of a feature's missing cell, drawn beside the values of its grid.
MISSING_LABEL = "missing"
# Key of a main effect's (or a pair's) value record that holds the effect at the missing cell.
MISSING_KEY = "Missing"
# Where a main effect's chart and its missing cell's narrow panel, at its right, stand; the
# panels' widths and the gap between them are then set in pixels.
_MISSING_PANEL = ([[0, 8.6], [0, 1]], [[8.8, 10], [0, 1]])
# The narrow panel's width in pixels: it holds the label "missing" whatever the chart's width.
_MISSING_WIDTH = 44
# Between the two panels: room for half the curve's last axis label, which is centred on the
# curve's right end, so that it stays clear of the label "missing".
_MISSING_GAP = 20
# Right of the narrow panel.
_RIGHT_ROOM = 10
# Room below a heat map for its note, in pixels.
_NOTE_HEIGHT = 20
# Room below and left of a chart's plot area for an axis's labels and name, in pixels.
_AXIS_ROOM = 60


def _present(column, missing_value):
    """The values of ``column`` that are neither missing nor the model's number for missing."""
    values = column[~pd.isna(column)]
    if missing_value == missing_value:
        values = values[values != missing_value]
    return values


def _grid(column, feature_type, grid_size, name, missing_value=np.nan):
    """Grid values of the feature ``name`` over a partition's column.

    Missing values, and the model's number that stands for one, have no place on the
    feature's axis: they are the feature's missing cell, so the grid leaves them out.
    """
    if feature_type == NUMERICAL:
        values = _present(np.asarray(column, dtype=float), missing_value)
        if not values.size:
            return values
        return np.linspace(values.min(), values.max(), grid_size)
    if feature_type == CATEGORICAL:
        return np.unique(_present(np.asarray(column), missing_value))
    if feature_type == DATE:
        refuse_date_feature("Effect interpretation", name)
    raise ValueError("Effects are charted for numerical and categorical features; the feature type is %r."
                     % (feature_type,))


def _ends(grid):
    return [np.min(grid), np.max(grid)] if len(grid) else [np.nan, np.nan]


def _has_missing(record, key):
    # Records made before missing values had a cell of their own hold no share: none.
    return isinstance(record, Mapping) and record.get(key, 0.0) > 0


def _round_ends(low, high):
    """``low`` and ``high`` widened to whole steps of 1, 2 or 5 times a power of ten, about five
    steps to the span, as a value axis rounds its own ends."""
    rough = (high - low) / 5
    power = 10.0 ** np.floor(np.log10(rough))
    step = power * next((factor for factor in (1, 2, 5) if rough <= factor * power), 10)
    return float(np.floor(low / step) * step), float(np.ceil(high / step) * step)


def _beside_missing(curve, feature_type, outputs, missing, labels=None):
    """The chart ``curve`` with the effect at the missing cell, ``missing``, drawn in a narrow
    panel of its own at its right, on the same effect scale: a point beside a line, a bar
    beside bars, under the label "missing" (it has no place on the feature's axis). With
    ``labels``, ``missing`` holds one effect per label, named as the curve's lines are."""
    missing = np.atleast_1d(np.asarray(missing, dtype=float))
    heights = np.append(np.asarray(outputs, dtype=float), missing)
    names = [MISSING_LABEL] * missing.size
    label = None if labels is None else [str(name) for name in labels]
    if feature_type == CATEGORICAL:
        cell = vz.barplot(names, y=missing, label=label)
        # Bars stand on 0, so the scale holds it.
        heights = np.append(heights, 0.0)
    else:
        cell = vz.lineplot(names, y=missing, label=label, symbol="circle")
    cell.set_tooltip(precision=4)
    heights = heights[np.isfinite(heights)]
    if heights.size and heights.max() > heights.min():
        curve.set_yaxis(lim=_round_ends(heights.min(), heights.max()))
    figure = vz.SubPlots([curve, cell], subplots_grid=[10, 1], subplots_position=list(_MISSING_PANEL), sharey="row")
    # Margins in pixels that hold the axes' labels and names: a panel whose labels spill over
    # would shrink on its own, and the two would no longer read on one scale.
    for grid in figure.grid:
        grid.bottom = _AXIS_ROOM
    figure.grid[0].left = _AXIS_ROOM
    # In pixels, not in shares of the width: a share narrow enough to leave the curve its room
    # is, in a chart of a dashboard card, narrower than the label "missing", which then spills
    # over the curve's last axis label. Pinned to the right by its width, the narrow panel has
    # no left margin of its own.
    figure.grid[0].right = _RIGHT_ROOM + _MISSING_WIDTH + _MISSING_GAP
    figure.grid[-1].left = None
    figure.grid[-1].width = _MISSING_WIDTH
    figure.grid[-1].right = _RIGHT_ROOM
    return figure


def _note_missing_cells(options, names):
    """Write below the rendered heat map ``options`` that the effect where the features
    ``names`` are missing is in the result, not on the map."""
    note = ("Cells with " + " or ".join(names) + " missing are in the result's value \"" + MISSING_KEY + "\"")
    options["graphic"] = [{"type": "text", "left": "center", "bottom": 4,
                           "style": {"text": note, "fontSize": 12, "fill": "#555"}}]
    grid = options.get("grid")
    if isinstance(grid, dict) and isinstance(grid.get("bottom"), (int, float)):
        grid["bottom"] += _NOTE_HEIGHT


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
    def _visualize_main_effects(feature_name, feature_type, inputs, outputs, importance, missing=None):
        """The chart of a main effect; ``missing``, the effect at the feature's missing cell,
        is drawn beside it when given."""
        if feature_type == CATEGORICAL:
            chart = vz.barplot([str(value) for value in inputs], y=outputs)
        elif feature_type == NUMERICAL:
            chart = vz.lineplot(inputs, y=outputs)
        else:
            raise ValueError("Main effects are charted for numerical and categorical features; the feature type "
                             "is %r." % (feature_type,))
        chart.set_xaxis(axis_name=feature_name)
        chart.set_yaxis(axis_name="Main effect")
        chart.set_tooltip(precision=4)
        if missing is not None:
            chart = _beside_missing(chart, feature_type, outputs, missing)
        chart.set_title(feature_name + " (" + format(100 * importance, "0.1f") + " %)")
        chart.set_tooltip(precision=4)
        options = chart.render()
        if missing is not None and feature_type == NUMERICAL:
            # A line shows its values along the axis under the pointer, as it does alone.
            options["tooltip"]["trigger"] = "axis"
        return options

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, importance, missing=()):
        """The heat map of an interaction; ``missing`` names the features whose missing
        cells are in the result (not on the map), which a note below it says."""
        # The effect matrix holds the second feature's grid from its largest value down;
        # the chart stacks its cells from the bottom up, so they are drawn in ascending
        # order to stand at their own axis labels.
        chart = vz.heatmap(np.asarray(outputs)[:, ::-1], extent=extent)
        chart.set_title(name + " (" + format(100 * importance, "0.1f") + " %)")
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        options = chart.render()
        if missing:
            _note_missing_cells(options, missing)
        return options

    def _run(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        if len(features) == 1:
            return self._run_main_effect(X, features, features_idx, effect_importance, effect_names, grid_size)
        if len(features) == 2:
            return self._run_interaction(X, features, features_idx, effect_importance, effect_names, grid_size)
        raise _arity_error(features)

    def _feature_grid(self, X, fidx, grid_size):
        return _grid(X[:, fidx], self.dataset.feature_types[fidx], grid_size, self.dataset.feature_names[fidx],
                     float(getattr(self.model, "missing_value_", np.nan)))

    def _main_effect_on_grid(self, X, feature_name, fidx, grid_size, with_missing=False):
        """The grid of one feature over ``X``, the model's main effect on it (zero where the
        model has none) and, with ``with_missing`` and where some of the model's rows missed
        the feature, the effect at its missing cell (else None)."""
        grid = self._feature_grid(X, fidx, grid_size)
        main_effect = self.model.kavrin_effects_.get("main_effect", {})
        if feature_name not in main_effect:
            return grid, np.zeros(len(grid)), None
        missing = with_missing and _has_missing(main_effect[feature_name], "missing_share")
        # The missing cell is read on one more probe row, holding NaN, in the same call.
        pseudo_input = _probe(X, len(grid) + missing, self.dataset.n_features)
        pseudo_input[:len(grid), fidx] = grid
        if not missing:
            return grid, self.model.predict_effect(fidx=fidx, X=pseudo_input), None
        pseudo_input[-1, fidx] = np.nan
        effect = np.asarray(self.model.predict_effect(fidx=fidx, X=pseudo_input))
        return grid, effect[:-1], float(effect[-1])

    def _interaction_on_grid(self, X, features, features_idx, grid_size, with_missing=False):
        """The two grids of a pair over ``X`` and the model's interaction on them (zero where the
        model has none): one row per value of the first feature, one column per value of the
        second, largest first. Then, with ``with_missing``, the effect at the missing cells of
        the features that some of the model's rows missed, by feature name, the one missing
        feature beside each grid value of the other (as the matrix's row or column), and by the
        pair's name where both are missing."""
        name = features[0] + " & " + features[1]
        res_xvalue = self._feature_grid(X, features_idx[0], grid_size)
        res_yvalue = self._feature_grid(X, features_idx[1], grid_size)
        inputs_x1, inputs_x2 = np.meshgrid(res_xvalue, res_yvalue[::-1])
        interaction = self.model.kavrin_effects_.get("interaction", {})
        if name not in interaction:
            return res_xvalue, res_yvalue, np.zeros(inputs_x1.size).reshape(inputs_x1.shape).T, {}
        # Probe rows: the grid's cells, then those of each missing cell, read in the same call.
        record = interaction[name]
        blocks = [(None, inputs_x1.reshape(-1), inputs_x2.reshape(-1))]
        if with_missing and _has_missing(record, "missing_share1"):
            blocks.append((features[0], np.full(len(res_yvalue), np.nan), res_yvalue[::-1]))
        if with_missing and _has_missing(record, "missing_share2"):
            blocks.append((features[1], res_xvalue, np.full(len(res_xvalue), np.nan)))
        if len(blocks) == 3:
            blocks.append((name, [np.nan], [np.nan]))
        ends = np.cumsum([0] + [len(values) for _, values, _ in blocks])
        pseudo_input = _probe(X, ends[-1], self.dataset.n_features)
        for (_, values1, values2), start, end in zip(blocks, ends[:-1], ends[1:]):
            pseudo_input[start:end, features_idx[0]] = values1
            pseudo_input[start:end, features_idx[1]] = values2
        effect = self.model.predict_effect(fidx=features_idx, X=pseudo_input)
        if len(blocks) == 1:
            return res_xvalue, res_yvalue, np.reshape(effect, inputs_x1.shape).T, {}
        effect = np.ravel(effect)
        missing = {key: effect[start:end] for (key, _, _), start, end in zip(blocks[1:], ends[1:-1], ends[2:])}
        if name in missing:
            missing[name] = float(missing[name][0])
        return res_xvalue, res_yvalue, np.reshape(effect[:inputs_x1.size], inputs_x1.shape).T, missing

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
            return self._main_effect_on_grid(X, features[0], features_idx[0], grid_size)[:2]
        if len(features) == 2:
            res_xvalue, res_yvalue, res_effect, _ = self._interaction_on_grid(X, features, features_idx, grid_size)
            return [res_xvalue, res_yvalue], res_effect
        raise _arity_error(features)

    def _run_main_effect(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        fidx = features_idx[0]
        feature_name = features[0]
        main_effect = self.model.kavrin_effects_.get("main_effect", {})
        res_xvalue, res_effect, missing = self._main_effect_on_grid(X, feature_name, fidx, grid_size,
                                                                    with_missing=True)
        importance = _importance(effect_names, effect_importance, feature_name) if feature_name in main_effect else 0.0
        options = self._visualize_main_effects(feature_name=feature_name, feature_type=self.dataset.feature_types[fidx],
                                               inputs=res_xvalue, outputs=res_effect, importance=importance,
                                               missing=missing)
        res_value = {"Value": res_xvalue, "Effect": res_effect, "Details": main_effect}
        if missing is not None:
            res_value[MISSING_KEY] = missing
        res_table = pd.DataFrame({"Value": res_xvalue, "Effect": res_effect})
        return res_value, res_table, options

    def _run_interaction(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        name = features[0] + " & " + features[1]
        interaction = self.model.kavrin_effects_.get("interaction", {})
        res_xvalue, res_yvalue, res_effect, missing = self._interaction_on_grid(X, features, features_idx, grid_size,
                                                                                with_missing=True)
        importance = _importance(effect_names, effect_importance, name) if name in interaction else 0.0
        options = self._visualize_interactions(
            name=name, feature_names=features, outputs=res_effect, extent=_ends(res_xvalue) + _ends(res_yvalue),
            importance=importance, missing=[feature for feature in features if feature in missing])
        res_value = {"Value": [res_xvalue, res_yvalue], "Effect": res_effect, "Details": interaction}
        if missing:
            res_value[MISSING_KEY] = missing
        res_table = (pd.DataFrame(res_effect, index=res_xvalue, columns=res_yvalue[::-1])
                     .rename_axis(features[0]).rename_axis(features[1], axis="columns"))
        return res_value, res_table, options

    @typed
    def run_effects(self, features=None, dataset: str = "test", grid_size: int = 200):
        """Compute and visualize the main effects or the pairwise interaction of a model.

        A main effect shows how the model's output depends on one feature alone, over a grid
        of the feature's values in the partition; a pairwise interaction shows the joint
        effect of two features beyond their main effects, as a heat map. Each chart's title
        gives the effect's share of the total effect importance. For the functional-ANOVA
        hosts a main effect is the model's partial dependence with the other features drawn
        independently from the training rows' marginals (which a built-in model keeps from
        its fit), and a missing value is a cell "missing" of its own, drawn beside the curve.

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
              largest first) and "Details" (the model's effect tables); where some of the
              rows the model was built on missed a feature, also "Missing": the main effect
              at the feature's missing cell, or for an interaction, by feature name, the
              effect with that feature missing (one value per column of "Effect" for the
              first feature, per row for the second) and, by the pair's name, with both
              missing; for several main effects, that dictionary per feature name
            - table: the effect as a data frame, or one per feature name
            - options: a line chart (numerical feature), a bar chart (categorical feature)
              or a heat map (interaction), or one chart per feature name; shown by the
              result's ``plot()``. The effect at a missing cell is drawn as a point or bar
              labelled "missing" beside the curve; a heat map notes below it that its
              missing cells are in "Missing"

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
