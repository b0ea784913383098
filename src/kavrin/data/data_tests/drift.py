"""Data drift test: how far each model column's distribution moved between two samples."""

from __future__ import annotations

import functools
from typing import Tuple, Union

import numpy as np
import pandas as pd

from kavrin.data.utils.dates import feature_reading
from kavrin.testsuite.utils.distance_utils import get_data_distance
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class DataDriftTest:
    """The drift of a data set's features and target between two partitions or samples.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set tested.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_drift"

    def _sample(self, dataset, sample_idx):
        """The features and the target of a partition's rows, side by side (the target last)."""
        if self.dataset.target_feature_name is None:
            raise ValueError("The drift test compares the features and the target; set a target first.")
        # Typed columns: a table with text is not turned into one array of objects.
        columns = self.dataset.feature_names + [self.dataset.target_feature_name]
        sample = self.dataset.get_frame(dataset=dataset, columns=columns)
        return sample if sample_idx is None else sample.iloc[np.asarray(sample_idx)]

    @typed
    def run(self, dataset1: str = "train", dataset2: str = "test", sample_idx1: Union[Tuple[int], np.ndarray] = None,
            sample_idx2: Union[Tuple[int], np.ndarray] = None, name1: str = None, name2: str = None,
            distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10):
        """Measure the drift of every feature and of the target between two samples.

        Parameters
        ----------
        dataset1 : {"main", "train", "test"} or str, default="train"
            The partition of the first sample (or the name of an extra data set).
        dataset2 : {"main", "train", "test"} or str, default="test"
            The partition of the second sample.
        sample_idx1 : tuple of int or numpy.ndarray, default=None
            Row positions of the first sample within ``dataset1``; None takes every row.
        sample_idx2 : tuple of int or numpy.ndarray, default=None
            Row positions of the second sample within ``dataset2``; None takes every row.
        name1 : str, default=None
            Display name of the first sample; None takes ``dataset1``.
        name2 : str, default=None
            Display name of the second sample; None takes ``dataset2``.
        distance_metric : {"PSI", "WD1", "KS"}, default="PSI"
            The distance: the population stability index, the Wasserstein distance or the
            Kolmogorov-Smirnov statistic. Categorical columns are compared by their
            categories.
        psi_method : {"uniform", "quantile"}, default="uniform"
            The bins of "PSI": equal width over both samples, or equal counts of the first,
            over the finite values; an infinite value counts in the outer bin on its side.
        psi_bins : int, default=10
            The number of bins of "PSI", at least 1.

        Returns
        -------
        ValidationResult
            key "data_drift"; ``value`` holds "Distance_Scores" (column name to its
            distance, largest first) and ``table`` the same scores as a column
            "Distance_Scores" indexed by column name, in that order; ``options`` holds the charts "summary" (a horizontal bar chart of
            the distances) and "density" (column name to the distributions of the two
            samples, e.g. ``options["density"]["age"]``).

        Raises
        ------
        ValueError
            "name1 and name2 should be different." when the two display names are equal; and
            when a sample holds no rows, naming it.
        """
        inputs = {"dataset1": dataset1, "dataset2": dataset2, "distance_metric": distance_metric, "name1": name1,
                  "name2": name2, "psi_bins": psi_bins, "psi_method": psi_method, "sample_idx1": sample_idx1,
                  "sample_idx2": sample_idx2}
        name1 = dataset1 if name1 is None else name1
        name2 = dataset2 if name2 is None else name2
        if name1 == name2:
            raise ValueError("name1 and name2 should be different.")
        if (sample_idx1 is None) != (sample_idx2 is None):
            raise ValueError("Give both sample_idx1 and sample_idx2, or neither.")
        first = self._sample(dataset1, sample_idx1)
        second = self._sample(dataset2, sample_idx2)
        for sample, name, rows in ((first, name1, sample_idx1), (second, name2, sample_idx2)):
            if not len(sample):
                # The distances to an empty sample are no numbers, drawn as no bars over flat densities.
                where = "its partition is empty" if rows is None else "its sample_idx lists none"
                raise ValueError("The sample %r holds no rows (%s), so its drift cannot be measured: compare two "
                                 "samples that hold rows." % (name, where))
        dataset = self.dataset
        scores, options = get_data_distance(
            X=first, Y=second, x_name=name1, y_name=name2,
            feature_names=dataset.feature_names + [dataset.target_feature_name],
            feature_types=dataset.feature_types + [dataset.target_feature_type],
            distance_metric=distance_metric, psi_method=psi_method, psi_bins=psi_bins,
            reading_of=functools.partial(feature_reading, dataset))
        value = {"Distance_Scores": scores}
        return ValidationResult(key=self.key, data=dataset.name, inputs=inputs, value=value,
                                table=pd.DataFrame(value), options=options)
