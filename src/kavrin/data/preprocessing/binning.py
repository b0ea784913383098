"""Binning of numerical columns: values to bin numbers, and bin numbers back to bin mid-points."""

from __future__ import annotations

from typing import Union

import numpy as np

from kavrin.data.preprocessing import _protocol
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import NUMERICAL


def _bin_numbers(entry, column):
    edges = entry["bins"]
    return np.digitize(column.to_numpy(dtype=float).ravel(), edges[1:-1])


def _mid_points(entry, columns):
    edges = entry["bins"]
    mid_points = (edges[1:] + edges[:-1]) / 2
    return mid_points[columns.to_numpy().ravel().astype(int)]


class NumericalBinning:
    """The binning step of a data set's preprocessing: bin edges per feature.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose partition sets the edges.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_binning"
        self.fitted_ = False

    @staticmethod
    def numbers_of(name, kind, column, method):
        """The values of the feature ``name`` (of type ``kind``) as floats; a feature holding a
        value that is no number (a date, a text) is refused naming it, here and when the step
        is recorded."""
        return _protocol.numbers_of_feature("binning", "bin", method, name, kind, column)

    @typed
    def run(self, features=None, dataset: str = "main", method: str = "uniform", bins: Union[int, dict] = 10):
        """Fit the bin edges of numerical features.

        A value then becomes the number of its bin (0 to k - 1 for k bins; bins include their
        lower edge, values beyond the outer edges fall in the outer bins), and a bin number
        comes back as its bin's mid-point.

        Parameters
        ----------
        features : str or tuple of str, default=None
            The features to bin; None takes every numerical column. A feature holding a value
            that is no number (a date, a text) is refused, naming it.
        dataset : str, default="main"
            The partition whose values set the edges: "main", "train", "test" or an extra
            data set.
        method : {"uniform", "quantile", "precompute"}, default="uniform"
            Bins of equal width, bins holding equal numbers of values (at most ``bins``), or
            the edges given in ``bins``.
        bins : int or dict, default=10
            The number of bins, or for "precompute" a dictionary from feature name to its
            increasing edges (both outer bounds included).

        Returns
        -------
        ValidationResult
            key "data_preprocess_binning"; ``value`` is the step's configuration: feature
            to "fidx", "bins" (the edges) and "feature_names_out".
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method}
        features = _protocol.resolve_features(features, _protocol.of_type(self.dataset, NUMERICAL))
        X = self.dataset.get_data(dataset=dataset)
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        for fidx, name in enumerate(names):
            if name in features:
                self.numbers_of(name, types[fidx], X[:, fidx], method)
        # A feature named here holds numbers only (checked above), whatever its type: a mixed one
        # whose texts were imputed, a categorical one of codes. Each gets its edges.
        edges = get_slicing_bins(X=X, feature_names=names,
                                 feature_types=[NUMERICAL if name in features else kind
                                                for name, kind in zip(names, types)], method=method, bins=bins)[0]
        _protocol.reset(self)
        return _protocol.fitted_result(self, features, X, "bins", lambda name, fidx, data: (edges[name], [name]),
                                       inputs)

    def transform(self, data):
        """Replace the binned features of a table by their bin numbers.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step was fitted on.

        Returns
        -------
        dict
            Feature name to a one-column data frame of bin numbers.
        """
        return _protocol.forward(self, data, _bin_numbers)

    def inverse_transform(self, transformed_data):
        """Replace the bin numbers of a table by their bins' mid-points.

        Parameters
        ----------
        transformed_data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step produces.

        Returns
        -------
        dict
            Feature name to a one-column data frame of bin mid-points.
        """
        return _protocol.backward(self, transformed_data, _mid_points)
