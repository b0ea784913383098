"""Principal-component analysis of one partition: scores, loadings, explained variance and a 3-D scatter."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.decomposition import PCA

from kavrin.data.exploration._common import analysed_rows, centred_scale, component_scatter, sampled_data
from kavrin.data.utils.preprocess import AnalysisEncoder, clean_nan_inf
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.parallel import limit_threads
from kavrin.utils.results import ValidationResult

def encode_and_scale(rows, positions, names, types, categorical_encoding):
    """The matrix an embedding is fitted on: the categorical columns among ``positions``
    encoded (unscaled; one-hot without each feature's first category, or ordinal codes),
    then the numerical ones standardised; other types are left out.

    Returns the matrix and the names of its columns.
    """
    categorical = [p for p in positions if types[p] == CATEGORICAL]
    numerical = [p for p in positions if types[p] == NUMERICAL]
    if not categorical and not numerical:
        raise ValueError("None of the features is numerical or categorical; there is nothing to analyse.")
    chosen = categorical + numerical
    # The encoding is read only when there is a category to encode.
    encoder = AnalysisEncoder([types[p] for p in chosen], categorical_encoding if categorical else "onehot",
                              drop_first=True)
    matrix = encoder.fit_transform(rows[:, chosen])
    return matrix, encoder.get_feature_names_out([names[p] for p in chosen])


def _too_few_rows(dataset, partition, features, positions, n_rows, needed, sample_size, random_state):
    """Why PCA has fewer rows to fit than it needs (two, and one per component), naming the
    partition and the features that hold no finite value in any row, instead of
    scikit-learn's words about sample counts."""
    rows = sampled_data(dataset, partition, sample_size, random_state)
    empty = [repr(name) for name, position in zip(features, positions)
             if clean_nan_inf(rows, clean_features=[position]).shape[0] == 0]
    message = ("PCA (n_components=" + str(needed) + ") needs at least " + str(max(needed, 2)) + " rows with a "
               "finite value in every analysed feature; " + repr(partition)
               + (" has " if sample_size is None else " has, among its sampled rows, ") + str(n_rows) + ".")
    if empty:
        return message + (" Missing or infinite in every row: " + ", ".join(empty) + "; leave them out (features) "
                          "or impute them first (impute_missing).")
    return message + " Use fewer components (n_components) or more rows."


class EDAPCA:
    """Principal-component analysis of features of a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.

    Attributes
    ----------
    original_data : numpy.ndarray
        After a ``run``: the untransformed values of the analysed rows, one row per row of
        the score table and one column per analysed feature, in the order of ``features``.
    analysed_features : list of str
        After a ``run``: the analysed features, the columns of ``original_data``.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_pca"

    @typed
    def run(self, features=None, n_components: int = None, dataset: str = "main", sample_size: int = None,
            categorical_encoding: str = "ordinal", random_state: int = 0):
        """Principal components of features: the component scores and a chart of the loadings.

        Numerical features are standardised and categorical features encoded (unscaled);
        the categorical block comes first in the combined matrix. Rows with a missing or
        infinite value in an analysed feature are left out. Features of other types (mixed,
        date) enter no block.

        Parameters
        ----------
        features : tuple or list of str, default=None
            The features to analyse; None takes every column.
        n_components : int, default=None
            The number of components; None takes the number of features. At most as many as
            the combined matrix has columns are fitted.
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        sample_size : int, default=None
            Use at most this many rows, drawn at random; None uses every row.
        categorical_encoding : {"ordinal", "onehot"}, default="ordinal"
            Ordinal codes, or one 0/1 column per category but the first.
        random_state : int, default=0
            Seed of the row sample and of the PCA.

        Returns
        -------
        ValidationResult
            key "data_eda_pca"; ``table`` holds the component scores of the analysed rows
            (columns "PC1", "PC2", ...) and ``options`` a chart of the loadings (a heat map,
            coloured on a scale centred at zero that reaches the largest loading either way)
            beside the explained variance of each component (bars of fractions).

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("CaliforniaHousing")
        >>> result = ds.eda_pca(n_components=3)
        >>> list(result.table.columns)
        ['PC1', 'PC2', 'PC3']
        """
        inputs = {"categorical_encoding": categorical_encoding, "dataset": dataset, "features": features,
                  "n_components": n_components, "random_state": random_state, "sample_size": sample_size}
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        features, positions, cleaned = analysed_rows(self.dataset, features, dataset, sample_size, random_state)
        if n_components is None:
            n_components = len(features)
        if cleaned.shape[0] < 2:
            raise ValueError(_too_few_rows(self.dataset, dataset, features, positions, cleaned.shape[0], n_components,
                                           sample_size, random_state))
        combined, combined_names = encode_and_scale(cleaned, positions, names, types, categorical_encoding)
        fitted = min(n_components, combined.shape[1])
        if cleaned.shape[0] < fitted:
            raise ValueError(_too_few_rows(self.dataset, dataset, features, positions, cleaned.shape[0], fitted,
                                           sample_size, random_state))
        pca = PCA(n_components=fitted, random_state=random_state)
        with limit_threads():
            scores = pca.fit_transform(combined)
        self.original_data = cleaned[:, positions]
        self.analysed_features = features
        table = pd.DataFrame(scores, columns=["PC%d" % (i + 1) for i in range(scores.shape[1])])
        options = self._visualize_pca_loadings(components=pca.components_, feature_names=combined_names,
                                               n_components=pca.n_components,
                                               explained_variance=pca.explained_variance_ratio_)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table, options=options)

    @staticmethod
    def _visualize_pca_loadings(components, feature_names, n_components, explained_variance):
        labels = ["PC%d" % (i + 1) for i in range(n_components)]
        heatmap = vz.heatmap(components, col_names=feature_names, row_names=labels)
        heatmap.set_title("PCA Loadings")
        heatmap.set_tooltip(precision=4)
        # A weight of either sign counts alike: equal sizes get equally strong colours, and a
        # weight of zero is white.
        centred_scale(heatmap, components)
        scree = vz.barplot(x=labels, y=explained_variance)
        scree.set_xaxis(axis_name="Components")
        scree.set_yaxis(axis_name="Explained Variance (%)")
        scree.set_tooltip(precision=4)
        grid = vz.SubPlots([scree, heatmap], subplots_grid=[10, 10],
                           subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
        grid.set_title("PCA Loadings")
        grid.set_toolbox(tool_list=["saveAsImage"])
        # Across the top, under the title: the heat map keeps the chart's whole width, which a
        # scale at its side would narrow in a half-width card.
        grid.set_visualmap(calculable=True, orient="horizontal")
        return grid.render()

    @typed
    def visualize_pca_scatter(self, pca_data, x_component_idx: int = 0, y_component_idx: int = 1,
                              z_component_idx: int = 2, feature_color: str = None, sample_method: str = "random",
                              sample_size: int | None = 1000, random_state: int = 0):
        """Chart three principal components of the last ``run`` as a three-dimensional scatter.

        Parameters
        ----------
        pca_data : numpy.ndarray of shape (n_rows, n_components)
            The component scores: the values of the last ``run``'s table.
        x_component_idx, y_component_idx, z_component_idx : int, default=0, 1, 2
            The component on each axis, counted from 0 ("PC1" is 0).
        feature_color : str, default=None
            An analysed feature whose values colour the points: a colour scale for a
            numerical feature, a legend for a categorical one.
        sample_method : {"random", "none"}, default="random"
            How points are drawn when there are more than ``sample_size``; "none" draws
            every row.
        sample_size : int, default=1000
            Draw at most this many points; None draws every row.
        random_state : int, default=0
            Seed of the point sample.

        Returns
        -------
        ValidationResult
            key "data_eda_pca", with the call's ``inputs`` (the axis names included) and
            the chart in ``options``.
        """
        x_name, y_name, z_name = ("PC%d" % (index + 1) for index in
                                  (x_component_idx, y_component_idx, z_component_idx))
        inputs = {"feature_color": feature_color, "pca_data": pca_data, "random_state": random_state,
                  "sample_method": sample_method, "sample_size": sample_size, "x_component_idx": x_component_idx,
                  "x_name": x_name, "y_component_idx": y_component_idx, "y_name": y_name,
                  "z_component_idx": z_component_idx, "z_name": z_name}
        options = component_scatter(self, pca_data, (x_component_idx, y_component_idx, z_component_idx),
                                    (x_name, y_name, z_name), feature_color, sample_method, sample_size,
                                    random_state, title="PC Scatter Plot")
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=options)
