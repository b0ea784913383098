"""Accumulated local effects of one feature, of a pair, or of each feature in turn."""

from __future__ import annotations

import functools

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.data.utils.dates import feature_reading, frame_of
from kavrin.testsuite.base import TestBase
from kavrin.testsuite.explain.PyALE import ale
from kavrin.testsuite.explain.utils import (effects_by_form, feature_forms, refuse_date_feature, sample_rows,
                                           task_predict_func, unknown_task)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE
from kavrin.utils.results import ValidationResult

_TITLE = "Accumulated Local Effects"
_EFFECT_AXIS = "Accumulated local effect"
_TWO_D_CATEGORICAL = "2D ALE does not support categorical features."


def _identity(rows):
    return rows


def _holds_numbers(column):
    return pd.api.types.infer_dtype(column, skipna=True) in ("integer", "floating", "mixed-integer-float", "decimal")


class ALEExplainer(TestBase):
    """Accumulated local effects (ALE) of a model's features on one partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_ale"

    def _run(self, X, features, features_idx, grid_resolution, response_method):
        """One ALE result: (value dictionary, data frame, rendered chart) of one feature or a pair."""
        dataset = self.dataset
        predict_func = task_predict_func(dataset, self.model, response_method)
        if len(features_idx) not in (1, 2):
            raise ValueError("ALE explains one feature or a pair of features, got %d." % len(features_idx))
        feature_names, feature_types = list(dataset.feature_names), list(dataset.feature_types)
        types = [feature_types[position] for position in features_idx]
        for name, position, kind in zip(features, features_idx, types):
            # Numbers read as dates would reach the model as dates (an ordinal-encoded date column).
            if kind == DATE and _holds_numbers(X[:, position]):
                refuse_date_feature("ALE", name, kind="date features holding numbers")
        if len(features_idx) == 2 and CATEGORICAL in types:
            raise ValueError(_TWO_D_CATEGORICAL)
        if predict_func is None:
            raise ValueError(unknown_task(dataset))
        frame = frame_of(X, feature_names)
        predictors = feature_names
        if len(features_idx) == 1:
            name = features[0]
            resdata = ale(X=frame, predict_func=predict_func, feature=[name], feature_type=types[0],
                          encode_fun=_identity, predictors=predictors, grid_size=grid_resolution,
                          include_CI=False, plot=False, reading_of=functools.partial(feature_reading, dataset))
            res_xvalue = np.array(resdata.index)
            res_yvalue = resdata["eff"].to_numpy(dtype=float)
            if types[0] == CATEGORICAL:
                chart = vz.barplot(x=np.array(res_xvalue), y=res_yvalue)
            else:
                chart = vz.lineplot(x=res_xvalue, y=np.round(res_yvalue, 4))
            chart.set_xaxis(axis_name=name)
            chart.set_yaxis(axis_name=_EFFECT_AXIS)
            chart.yAxis[0].axisLine = {"show": False}
            res_value = {"Value": res_xvalue, "Effect": res_yvalue}
            res_table = pd.DataFrame(res_value)
        else:
            first, second = features
            resdata = ale(X=frame, predict_func=predict_func, feature=[first, second], feature_type=types,
                          predictors=predictors, grid_size=grid_resolution, include_CI=False, plot=False,
                          reading_of=functools.partial(feature_reading, dataset))
            res_xvalue = np.array(resdata.index)
            res_yvalue = np.array(resdata.columns)
            res_effect = resdata.to_numpy(dtype=float)
            # The grids are quantiles, unevenly spaced: each cell is labelled with its own grid
            # values, which an evenly spread extent alone would misstate.
            chart = vz.heatmap(data=res_effect, extent=_extent(res_xvalue, res_yvalue),
                               row_names=res_xvalue, col_names=res_yvalue)
            chart.set_xaxis(axis_name=first)
            chart.set_yaxis(axis_name=second)
            res_value = {"Value": [res_xvalue, res_yvalue], "Effect": res_effect}
            res_table = (pd.DataFrame(res_effect, index=res_xvalue, columns=res_yvalue)
                         .rename_axis(first).rename_axis(second, axis="columns"))
        chart.set_tooltip(precision=4)
        chart.set_title(_TITLE + " of " + " and ".join(features))
        return res_value, res_table, chart.render()

    @typed
    def run(self, features, dataset: str = "test", sample_size: int = 5000, grid_resolution: int = 20,
            response_method: str = "auto", random_state: int = 0):
        """Accumulated local effects (ALE) of one feature, of a pair, or of each feature in turn.

        The ALE of a feature is how the model's prediction moves, on average, as the feature
        moves across its range, measured on the rows near each value so that correlated
        features are not pushed into combinations the data never shows. The grid holds the
        feature's values at evenly spaced quantiles of the sample; each row is predicted at
        both ends of its grid interval, the mean differences are accumulated along the grid
        and the curve is centred to average zero over the rows. A categorical feature is
        stepped through its categories in sorted order; a date feature keeps its dates. A
        pair of numerical (or date) features gives their interaction effect alone, each
        feature's own effect taken out.

        Parameters
        ----------
        features : str, tuple, list or None
            A feature name, or a tuple or list of one or two names, explains that feature or
            pair (a pair is taken in data-set column order). A list of groups (tuples or
            lists of names) explains the first name of each group alone, one after the
            other; None explains every feature alone.
        dataset : str, default="test"
            The partition whose rows are used: "main", "train", "test" or an extra data
            set's name.
        sample_size : int, default=5000
            Largest number of rows used; a larger partition is sampled after seeding numpy's
            process-wide generator with ``random_state``.
        grid_resolution : int, default=20
            Number of quantile intervals of each feature's grid.
        response_method : str, default="auto"
            Classification only, the score explained: "predict_proba" (probability of
            class 1), "decision_function" (its log-odds) or "auto" (the probability; the
            model's own decision score for a model without ``predict_proba``).
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            Result with key "explain_ale". One feature or a pair: ``value`` {"Value": grid,
            "Effect": effects} (for a pair "Value" holds both grids and "Effect" the matrix),
            ``table`` a data frame, ``options`` one chart (a line, a bar chart for a
            categorical feature, a heat map for a pair). Several groups: ``value`` and
            ``table`` are lists of those, one per group, and ``options`` maps each feature
            name to its chart.

        Raises
        ------
        ValueError
            For a pair holding a categorical feature ("2D ALE does not support categorical
            features."), for a date feature holding numbers (naming it), for names that are
            not features, or for more than two names.

        Examples
        --------
        >>> result = ts.explain_ale(features="MedInc")  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "features": features, "grid_resolution": grid_resolution,
                  "random_state": random_state, "response_method": response_method, "sample_size": sample_size}
        feature_names = list(self.dataset.feature_names)
        X = self._checked_data(dataset, target=False)[0]
        X = X[sample_rows(X.shape[0], sample_size, random_state)]
        form, names = feature_forms(features, feature_names)
        value, table, options = effects_by_form(
            form, names, feature_names,
            lambda names, positions: self._run(X=X, features=names, features_idx=positions,
                                               grid_resolution=grid_resolution, response_method=response_method))
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)


def _extent(first_grid, second_grid):
    if not all(np.issubdtype(grid.dtype, np.number) for grid in (first_grid, second_grid)):
        return None  # dates: the cells carry their own labels
    return [np.min(first_grid), np.max(first_grid), np.min(second_grid), np.max(second_grid)]
