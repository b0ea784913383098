"""Partial dependence of a model's prediction on one feature, a pair, or each feature in turn."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.inspection import partial_dependence

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.explain.utils import (effects_by_form, feature_forms, features_as_numbers, inspected_classes,
                                           present_value_grids, refuse_date_feature, sample_rows)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE
from kavrin.utils.results import ValidationResult

_TITLE = "Partial Dependence"


class PDPExplainer(TestBase):
    """Partial dependence (PDP) of a model's prediction on its features, on one partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test; scikit-learn's ``partial_dependence`` must take it for a
        fitted regressor or classifier.
    """

    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.key = "explain_pdp"

    @typed
    def run(self, features=None, dataset: str = "test", sample_size: int = 5000, percentiles: tuple = (0, 1),
            grid_resolution: int = 20, response_method: str = "auto", random_state: int = 0):
        """Partial dependence (PDP): the mean prediction as one or two features are set to each grid value.

        Every row of the sample is predicted with the feature (or the pair) set to each
        value of its grid, and the predictions are averaged per grid value (scikit-learn's
        ``partial_dependence``, brute method). A numerical feature's grid spreads
        ``grid_resolution`` values evenly between the given percentiles of the sample; a
        categorical feature's grid is its categories.

        Parameters
        ----------
        features : str, tuple, list or None, default=None
            A feature name, or a tuple or list of one or two names, gives that feature's
            dependence or the pair's (taken in data-set column order). A list of groups
            (tuples or lists of names) gives the dependence of the first name of each group,
            one after the other; None gives that of every feature.
        dataset : str, default="test"
            The partition whose rows are used.
        sample_size : int, default=5000
            Largest number of rows used; a larger partition is sampled after seeding numpy's
            process-wide generator with ``random_state``.
        percentiles : tuple, default=(0, 1)
            Lower and upper percentile bounding a numerical feature's grid.
        grid_resolution : int, default=20
            Grid points of a numerical feature.
        response_method : str, default="auto"
            Classification only, the output averaged: "predict_proba" (probability of
            class 1), "decision_function" (the model's decision function) or "auto" (the
            probability when the model has one, else the decision function).
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            Result with key "explain_pdp". One feature or a pair: ``value`` {"Value": grid,
            "Effect": mean predictions} (for a pair "Value" holds both grids and "Effect" the
            matrix), ``table`` a data frame, ``options`` one chart (a line, a bar chart for a
            categorical feature, a heat map for a pair). Several groups: ``value`` and
            ``table`` are lists of those, one per group, and ``options`` maps each feature
            name to its chart.

        Notes
        -----
        A classifier without ``classes_`` is given the sorted distinct target values of the
        partition as ``classes_``, which scikit-learn's partial dependence reads, and keeps
        them. A numerical feature is explained as numbers, also when the data set holds them
        as text. Date features have no grid here and are refused.

        Examples
        --------
        >>> result = ts.explain_pdp(features="MedInc")  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "features": features, "grid_resolution": grid_resolution,
                  "percentiles": percentiles, "random_state": random_state, "response_method": response_method,
                  "sample_size": sample_size}
        feature_names = list(self.dataset.feature_names)
        X, y, _ = self._checked_data(dataset, target=False)
        X = X[sample_rows(X.shape[0], sample_size, random_state)]
        form, names = feature_forms(features, feature_names)
        with inspected_classes(self.dataset, self.model, y):
            value, table, options = effects_by_form(
                form, names, feature_names,
                lambda names, positions: self._dependence(names, positions, X=X, percentiles=percentiles,
                                                          grid_resolution=grid_resolution,
                                                          response_method=response_method))
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    def _dependence(self, names, positions, X, percentiles, grid_resolution, response_method):
        """(value dictionary, data frame, rendered chart) of one feature or a pair."""
        if len(positions) not in (1, 2):
            raise ValueError("Partial dependence is drawn for one feature or a pair of features, got %d."
                             % len(positions))
        types = [self.dataset.feature_types[position] for position in positions]
        for name, kind in zip(names, types):
            if kind == DATE:
                refuse_date_feature("Partial dependence", name)
        X, turned = features_as_numbers(X, positions, names, types)
        categorical = [position for position, kind in zip(positions, types) if kind == CATEGORICAL]
        result = partial_dependence(self.model, X=X, features=positions, grid_resolution=grid_resolution,
                                    response_method=response_method, percentiles=percentiles, method="brute",
                                    kind="average", categorical_features=categorical or None,
                                    custom_values=present_value_grids(X, positions, names, percentiles,
                                                                      grid_resolution, categorical))
        # A column read from text still sits among objects, and so would its grid: it is one of numbers.
        grids = [np.asarray(grid, dtype=float if position in turned else None)
                 for grid, position in zip(result["grid_values"], positions)]
        effect = np.asarray(result["average"][0], dtype=float)
        if len(positions) == 1:
            if types[0] == CATEGORICAL:
                chart = vz.barplot(x=grids[0], y=effect)
            else:
                chart = vz.lineplot(x=grids[0], y=effect)
            chart.set_xaxis(axis_name=names[0])
            value = {"Value": grids[0], "Effect": effect}
            table = pd.DataFrame(value)
        else:
            chart = vz.heatmap(data=effect, row_names=grids[0], col_names=grids[1])
            chart.set_xaxis(axis_name=names[0])
            chart.set_yaxis(axis_name=names[1])
            value = {"Value": grids, "Effect": effect}
            table = (pd.DataFrame(effect, index=grids[0], columns=grids[1])
                     .rename_axis(names[0]).rename_axis(names[1], axis="columns"))
        chart.set_tooltip(precision=4)
        chart.set_title(_TITLE)
        return value, table, chart.render()
