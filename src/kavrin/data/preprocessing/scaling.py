"""Scaling of numerical columns: standardisation, min-max, quantiles, log1p or square."""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, QuantileTransformer, StandardScaler

from kavrin.data.preprocessing import _protocol
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import NUMERICAL

SCALING_METHODS = ("standardize", "minmax", "quantile", "log1p", "square")


class NumericalScaling:
    """The scaling step of a data set's preprocessing: one fitted scaler per feature.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose partition the step is fitted on.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_scaling"
        self.fitted_ = False

    @staticmethod
    def _trans_feature_names_out(transformer, input_features):
        return list(input_features)

    @staticmethod
    def numbers_of(name, kind, column, method):
        """The values of the feature ``name`` (of type ``kind``) as floats; a feature holding a
        value that is no number (a date, a text) is refused naming it, here and when the step
        is recorded."""
        return _protocol.numbers_of_feature("scaling", "scale", method, name, kind, column)

    def _scaler(self, method, minmax_range, n_quantiles):
        if method == "standardize":
            return StandardScaler()
        if method == "minmax":
            return MinMaxScaler(feature_range=minmax_range)
        if method == "quantile":
            return QuantileTransformer(n_quantiles=n_quantiles, random_state=0)
        if method == "log1p":
            return FunctionTransformer(func=np.log1p, inverse_func=np.expm1,
                                       feature_names_out=self._trans_feature_names_out)
        if method == "square":
            return FunctionTransformer(func=np.square, inverse_func=np.sqrt,
                                       feature_names_out=self._trans_feature_names_out)
        raise ValueError("Unknown scaling method %r; the methods are %s." % (method, ", ".join(SCALING_METHODS)))

    @typed
    def run(self, features=None, dataset: str = "main", method: str = "minmax", minmax_range: tuple | None = (0, 1),
            n_quantiles: int = 1000):
        """Fit the scaling of numerical features, each feature on its own.

        Parameters
        ----------
        features : str or tuple of str, default=None
            The features to scale; None takes every numerical column. A feature holding a
            value that is no number (a date, a text) is refused, naming it.
        dataset : str, default="main"
            The partition the scalers are fitted on: "main", "train", "test" or an extra
            data set.
        method : {"standardize", "minmax", "quantile", "log1p", "square"}, default="minmax"
            Standardisation (mean 0, unit variance), min-max scaling onto ``minmax_range``,
            the uniform quantile transform over ``n_quantiles`` quantiles, log(1 + x), or x
            squared (undone by the square root, so negative values come back positive).
        minmax_range : tuple, default=(0, 1)
            The range of "minmax".
        n_quantiles : int, default=1000
            The number of quantiles of "quantile" (at most the number of rows is used).

        Returns
        -------
        ValidationResult
            key "data_preprocess_scaling"; ``value`` is the step's configuration: feature
            to "fidx", "scaler" and "feature_names_out".
        """
        inputs = {"dataset": dataset, "features": features, "method": method, "minmax_range": minmax_range,
                  "n_quantiles": n_quantiles}
        features = _protocol.resolve_features(features, _protocol.of_type(self.dataset, NUMERICAL))
        _protocol.reset(self)
        data = self.dataset.get_data(dataset=dataset)

        types = self.dataset.all_feature_types

        def fit_one(name, fidx, data):
            scaler = self._scaler(method, minmax_range, n_quantiles)
            scaler.fit(pd.DataFrame(self.numbers_of(name, types[fidx], data[:, [fidx]], method), columns=[name]))
            return scaler, scaler.get_feature_names_out().tolist()

        return _protocol.fitted_result(self, features, data, "scaler", fit_one, inputs)

    def transform(self, data):
        """Scale the fitted features of a table.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step was fitted on.

        Returns
        -------
        dict
            Feature name to a one-column data frame of its scaled values.
        """
        return _protocol.forward(self, data, lambda entry, column: entry["scaler"].transform(column))

    def inverse_transform(self, transformed_data):
        """Bring the scaled features of a table back to their scale.

        Parameters
        ----------
        transformed_data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step produces.

        Returns
        -------
        dict
            Feature name to a one-column data frame of its values before scaling.
        """
        return _protocol.backward(self, transformed_data,
                                  lambda entry, columns: entry["scaler"].inverse_transform(columns))
