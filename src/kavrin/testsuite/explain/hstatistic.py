"""Friedman's H-statistic of the interaction of every pair of selected features, from partial dependence."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.inspection import partial_dependence

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.explain.utils import (features_as_numbers, inspected_classes, pair_dependence,
                                           positions_of_names, present_value_grids, sample_rows, task_predict_func,
                                           unknown_task)
from kavrin.utils.argcheck import typed
from kavrin.utils.progress import progress
from kavrin.utils.results import ValidationResult


class HStatistics(TestBase):
    """Pairwise interaction strength (H-statistic) of a model's features on one partition.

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
        self.key = "explain_hstatistic"

    @typed
    def run(self, features=None, dataset: str = "test", sample_size: int = 5000, percentiles: tuple = (0, 1),
            grid_resolution: int = 10, response_method: str = "auto", random_state: int = 0):
        """H-statistic of every pair of features: the share of their joint effect that is interaction.

        For a pair (j, k), J is the two-way partial dependence over the grid of both
        features and P what remains of it after the two one-way partial dependences are
        taken out, every dependence centred by the mean prediction on the sample; H = sum
        of P squared / sum of J squared over the grid cells. H is 0 when the model adds the
        two features' effects up and approaches 1 when their effect is pure interaction.

        Parameters
        ----------
        features : tuple or list of str, default=None
            The features to pair up; None takes every feature.
        dataset : str, default="test"
            The partition whose rows are used.
        sample_size : int, default=5000
            Largest number of rows used; a larger partition is sampled after seeding numpy's
            process-wide generator with ``random_state``.
        percentiles : tuple, default=(0, 1)
            Lower and upper percentile bounding each feature's grid.
        grid_resolution : int, default=10
            Grid points per feature.
        response_method : str, default="auto"
            Classification only: "predict_proba", "decision_function" or "auto".
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            Result with key "explain_hstatistic": ``table`` the symmetric H matrix (NaN on
            the diagonal) labelled by the features in the order given, ``value`` its
            column-wise dictionary, ``options`` its heat map.

        Notes
        -----
        A classifier without ``classes_`` is given the sorted distinct target values of the
        partition as ``classes_``, which scikit-learn's partial dependence reads, and keeps
        them. A numerical feature is explained as numbers, also when the data set holds them
        as text.

        Examples
        --------
        >>> result = ts.explain_hstatistic(features=("MedInc", "AveRooms", "Latitude"))  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "features": features, "grid_resolution": grid_resolution,
                  "percentiles": percentiles, "random_state": random_state, "response_method": response_method,
                  "sample_size": sample_size}
        feature_names = list(self.dataset.feature_names)
        if features is None:
            features = feature_names
        features = [features] if isinstance(features, str) else list(features)
        features_idx = positions_of_names(features, feature_names)
        X, y, _ = self._checked_data(dataset, target=False)
        X = X[sample_rows(X.shape[0], sample_size, random_state)]
        types = [self.dataset.feature_types[position] for position in features_idx]
        X, _ = features_as_numbers(X, features_idx, features, types)
        with inspected_classes(self.dataset, self.model, y):
            predict_func = task_predict_func(self.dataset, self.model, response_method)
            if predict_func is None:
                raise ValueError(unknown_task(self.dataset))
            prediction_mu = float(np.mean(predict_func(X)))

            grids, pdp_values = {}, {}
            for name, position in zip(features, features_idx):
                one_way = partial_dependence(self.model, X=X, features=[position], grid_resolution=grid_resolution,
                                             response_method=response_method, percentiles=percentiles, method="brute",
                                             kind="average", custom_values=present_value_grids(
                                                 X, [position], [name], percentiles, grid_resolution))
                grids[name] = one_way["grid_values"][0]
                pdp_values[name] = one_way["average"][0] - prediction_mu
            n_features = len(features)
            h_matrix = np.full((n_features, n_features), np.nan)
            pairs = [(i, j) for i in range(n_features) for j in range(i + 1, n_features)]
            for i, j in progress(pairs, desc="H-statistic pairs", unit="pair"):
                joint = pair_dependence(self.model, X, features_idx[i], grids[features[i]], features_idx[j],
                                        grids[features[j]], response_method) - prediction_mu
                pure = joint - pdp_values[features[i]][:, None] - pdp_values[features[j]][None, :]
                h_matrix[i, j] = h_matrix[j, i] = np.sum(pure ** 2) / np.sum(joint ** 2)
        chart = vz.heatmap(data=h_matrix)
        chart.set_xaxis(data=features)
        chart.set_yaxis(data=features)
        chart.set_tooltip(precision=4)
        chart.set_title("H-statistic")
        table = pd.DataFrame(h_matrix, index=features, columns=features)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=table.to_dict(), table=table, options=chart.render())
