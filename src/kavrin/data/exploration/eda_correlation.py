"""Correlation view: the association matrix of chosen features as a heat map."""

from __future__ import annotations

from typing import List, Tuple, Union

import vizorane as vz

from kavrin.data.exploration._common import analysed_rows, centred_scale
from kavrin.data.utils.correlation import calculate_corr
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.results import ValidationResult


class EDACorrelation:
    """The pairwise association of features of a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_correlation"

    @typed
    def run(self, features: Union[Tuple, List] = None, dataset: str = "main", method: str = "pearson",
            sample_size: int = None, random_state: int = 0):
        """Chart the association matrix of features as a heat map.

        Two numerical features are related by ``method``; two categorical features by the
        symmetric uncertainty coefficient (Theil's U); a numerical and a categorical one by
        the correlation ratio. Features of other types (mixed, date) are left out of the
        matrix, but rows with a missing or infinite value in any requested feature are left
        out of every coefficient.

        Parameters
        ----------
        features : tuple or list of str, default=None
            The features, in the order of the matrix; None takes every column.
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        method : {"pearson", "spearman", "kendall", "xicor"}, default="pearson"
            The coefficient of two numerical features: linear, rank or Kendall's tau
            correlation (-1 to 1), or Chatterjee's xi (0 for independence up to 1; the cell
            in row a and column b measures how far b is a function of a).
        sample_size : int, default=None
            Use at most this many rows, drawn at random; None uses every row.
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            key "data_eda_correlation"; ``table`` is the square association matrix (a data
            frame over the matrix features) and ``options`` its heat map, coloured on a scale
            from -1 to 1 that is white at zero.

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("SimuCredit")
        >>> result = ds.eda_correlation(method="spearman")
        >>> result.table.shape[0] == result.table.shape[1]
        True
        """
        inputs = {"dataset": dataset, "features": features, "method": method, "random_state": random_state,
                  "sample_size": sample_size}
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        _, positions, cleaned = analysed_rows(self.dataset, features, dataset, sample_size, random_state)
        matrix_features = [names[p] for p in positions if types[p] in (CATEGORICAL, NUMERICAL)]
        table = calculate_corr(data=cleaned, features=matrix_features, feature_names=names, feature_types=types,
                               method=method)
        chart = vz.heatmap(table.values, row_names=matrix_features, col_names=matrix_features)
        chart.set_xaxis(axis_label_rotate=90)
        chart.set_tooltip(precision=4)
        chart.set_title("Correlation Heatmap")
        # Every measure lies within -1 and 1, whatever this matrix holds.
        centred_scale(chart, bound=1.0)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                options=chart.render())
