"""Binning of numerical columns: values to bin numbers, and bin numbers back to bin mid-points."""

from __future__ import annotations

from typing import Union

import numpy as np

from kavrin.data.preprocessing import _protocol
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import NUMERICAL
from kavrin.utils.validation import missing_as_nan


def _digitized(entry, column):
    """The values of a one-column frame as floats (NaN where missing) and their bin numbers,
    integers; digitize sorts a missing value above every edge, into the top bin."""
    values = np.asarray(missing_as_nan(column.iloc[:, 0].to_numpy()), dtype=float)
    return values, np.digitize(values, entry["bins"][1:-1])


def _bin_numbers(entry, column):
    """The bin number of each value; a missing value stays missing (NaN). Integers when no
    value is missing."""
    values, numbers = _digitized(entry, column)
    missing = np.isnan(values)
    if not missing.any():
        return numbers
    return np.where(missing, np.nan, numbers)


def _top_bin_numbers(entry, column):
    """The bin number of each value as a step fitted by an earlier version gives it: a missing
    value in the top bin. Integers."""
    return _digitized(entry, column)[1]


def _mid_points(entry, columns):
    """The mid-point of each bin number's bin; a missing number stays missing (NaN)."""
    edges = entry["bins"]
    mid_points = (edges[1:] + edges[:-1]) / 2
    codes = np.asarray(missing_as_nan(columns.iloc[:, 0].to_numpy()), dtype=float)
    missing = np.isnan(codes)
    if not missing.any():
        return mid_points[codes.astype(int)]
    points = np.full(codes.shape, np.nan)
    points[~missing] = mid_points[codes[~missing].astype(int)]
    return points


class NumericalBinning:
    """The binning step of a data set's preprocessing: bin edges per feature.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose partition sets the edges.
    """

    # Set by every run. A step read back from a file that an earlier version saved has no
    # record of its own and falls back to this: it puts a missing value in the top bin as it
    # did then, so that what it gives is what the models trained on it saw.
    keeps_missing_ = False

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_binning"
        self.fitted_ = False

    @staticmethod
    def numbers_of(name, kind, column, method):
        """The values of the feature ``name`` (of type ``kind``) as floats; a feature holding a
        value that is no number (a date, a text) is refused naming it, here and when the step
        is recorded. A missing cell is NaN (pd.NA, which no float takes, included). Unless its
        edges are given ("precompute"), a feature with no value is refused too: its edges would
        be NaN."""
        values = _protocol.numbers_of_feature("binning", "bin", method, name, kind, missing_as_nan(column))
        if method != "precompute":
            _protocol.refuse_no_value("binning", method, "bin", name, kind, values, "in no bin")
        return values

    @typed
    def run(self, features=None, dataset: str = "main", method: str = "uniform", bins: Union[int, dict] = 10):
        """Fit the bin edges of numerical features.

        A value then becomes the number of its bin (0 to k - 1 for k bins; bins include their
        lower edge, values beyond the outer edges fall in the outer bins), and a bin number
        comes back as its bin's mid-point. The edges come from the values present; a missing
        value stays missing both ways (NaN), and is in no bin.

        Parameters
        ----------
        features : str or tuple of str, default=None
            The features to bin; None takes every numerical column. A feature holding a value
            that is no number (a date, a text), or none but missing ones in the partition
            (unless its edges are given), is refused, naming it.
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
        binned = {fidx: self.numbers_of(name, types[fidx], X[:, fidx], method)
                  for fidx, name in enumerate(names) if name in features}
        if X.dtype == object and binned:
            # The features binned as the numbers read above: a missing cell held as pd.NA is
            # then NaN, which the edges leave out, where the bin helper cannot read it.
            X = X.copy()
            for fidx, values in binned.items():
                X[:, fidx] = values
        # A feature named here holds numbers only (checked above), whatever its type: a mixed one
        # whose texts were imputed, a categorical one of codes. Each gets its edges.
        edges = get_slicing_bins(X=X, feature_names=names,
                                 feature_types=[NUMERICAL if name in features else kind
                                                for name, kind in zip(names, types)], method=method, bins=bins)[0]
        _protocol.reset(self)
        self.keeps_missing_ = True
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
            Feature name to a one-column data frame of bin numbers: integers, or floats with
            NaN where a value is missing (a step fitted by an earlier version puts a missing
            value in the top bin, as it did then).
        """
        return _protocol.forward(self, data, _bin_numbers if self.keeps_missing_ else _top_bin_numbers)

    def inverse_transform(self, transformed_data):
        """Replace the bin numbers of a table by their bins' mid-points.

        Parameters
        ----------
        transformed_data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step produces.

        Returns
        -------
        dict
            Feature name to a one-column data frame of bin mid-points (NaN where a bin number
            is missing).
        """
        return _protocol.backward(self, transformed_data, _mid_points)
