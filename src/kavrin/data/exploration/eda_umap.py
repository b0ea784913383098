"""UMAP embedding of one partition's features, with a three-dimensional scatter of its components.

``umap-learn`` is an optional dependency (the extra "umap"), imported when an embedding is
computed, so that its absence affects this analysis alone.
"""

from __future__ import annotations

import importlib
import warnings

import pandas as pd
import vizorane as vz

from kavrin.data.exploration._common import component_scatter, sample_rows
from kavrin.data.exploration.eda_pca import encode_and_scale
from kavrin.data.utils.preprocess import clean_nan_inf
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


def _umap_class():
    try:
        module = importlib.import_module("umap")
    except ImportError as error:
        raise ImportError("The UMAP embedding needs the package umap-learn: pip install 'kavrin[umap]' "
                          "(or umap-learn).") from error
    return module.UMAP


class EDAUMAP:
    """UMAP embedding of features of a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.

    Attributes
    ----------
    original_data : numpy.ndarray
        After a ``run``: the untransformed values of the embedded rows, one column per
        analysed feature.
    analysed_features : list of str
        After a ``run``: the analysed features, the columns of ``original_data``.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_umap"

    @typed
    def run(self, features=None, n_neighbors: int = 15, n_components: int = 2, metric: str = "euclidean",
            dataset: str = "main", sample_size: int = None, categorical_encoding: str = "ordinal",
            random_state: int = 0):
        """UMAP embedding of features: the coordinates of every analysed row.

        Numerical features are standardised and categorical features encoded, as for the
        principal-component analysis; rows with a missing or infinite value in an analysed
        feature are left out. Needs the package umap-learn.

        Parameters
        ----------
        features : tuple or list of str, default=None
            The features to embed; None takes every column.
        n_neighbors : int, default=15
            The size of the neighbourhood that UMAP keeps (larger: more global structure).
        n_components : int, default=2
            The dimension of the embedding.
        metric : str, default="euclidean"
            The distance between rows, any metric that umap-learn accepts.
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        sample_size : int, default=None
            Embed at most this many rows, drawn at random; None embeds every row.
        categorical_encoding : {"ordinal", "onehot"}, default="ordinal"
            Ordinal codes, or one 0/1 column per category but the first.
        random_state : int, default=0
            Seed of the row sample and of the embedding.

        Returns
        -------
        ValidationResult
            key "data_eda_umap"; ``table`` holds the embedding (one row per embedded row,
            columns "C1", "C2", ...) and ``options`` a chart of its first components.

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("CaliforniaHousing")
        >>> result = ds.eda_umap(sample_size=500)  # doctest: +SKIP
        >>> list(result.table.columns)  # doctest: +SKIP
        ['C1', 'C2']
        """
        inputs = {"categorical_encoding": categorical_encoding, "dataset": dataset, "features": features,
                  "metric": metric, "n_components": n_components, "n_neighbors": n_neighbors,
                  "random_state": random_state, "sample_size": sample_size}
        umap_class = _umap_class()
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        features = list(names if features is None else features)
        positions = [names.index(name) for name in features]
        data = self.dataset.get_data(dataset=dataset)
        rows = sample_rows(data.shape[0], sample_size, random_state)
        cleaned = clean_nan_inf(data[rows], clean_features=positions)
        combined, _ = encode_and_scale(cleaned, positions, names, types, categorical_encoding)
        # One thread: a seeded embedding runs on one thread anyway, and says so otherwise.
        reducer = umap_class(n_neighbors=n_neighbors, n_components=n_components, metric=metric,
                             random_state=random_state, n_jobs=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            embedding = reducer.fit_transform(combined)
        self.original_data = cleaned[:, positions]
        self.analysed_features = features
        columns = ["C%d" % (i + 1) for i in range(embedding.shape[1])]
        table = pd.DataFrame(embedding, columns=columns)
        if embedding.shape[1] >= 3:
            options = component_scatter(self, embedding, (0, 1, 2), columns[:3], None, "random", None, 0,
                                        title="UMAP Embedding")
        else:
            chart = (vz.scatterplot(x=embedding[:, 0], y=embedding[:, 1]) if embedding.shape[1] == 2
                     else vz.histplot(x=embedding[:, 0]))
            chart.set_xaxis(axis_name="C1")
            if embedding.shape[1] == 2:
                chart.set_yaxis(axis_name="C2")
            chart.set_title("UMAP Embedding")
            chart.set_tooltip(precision=4)
            options = chart.render()
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table, options=options)

    @typed
    def visualize_umap_scatter(self, values, x_idx: int = 0, y_idx: int = 1, z_idx: int = 2,
                               feature_color: str = None, sample_method: str = "random",
                               sample_size: int | None = 1000, random_state: int = 0):
        """Chart three components of the last ``run``'s embedding as a three-dimensional scatter.

        Parameters
        ----------
        values : numpy.ndarray of shape (n_rows, n_components)
            The embedding: the values of the last ``run``'s table.
        x_idx, y_idx, z_idx : int, default=0, 1, 2
            The component on each axis, counted from 0 ("C1" is 0).
        feature_color : str, default=None
            An analysed feature whose values colour the points.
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
            key "data_eda_umap", with the call's ``inputs`` and the chart in ``options``.
        """
        inputs = {"feature_color": feature_color, "random_state": random_state, "sample_method": sample_method,
                  "sample_size": sample_size, "values": values, "x_idx": x_idx, "y_idx": y_idx, "z_idx": z_idx}
        axis_names = ["C%d" % (index + 1) for index in (x_idx, y_idx, z_idx)]
        options = component_scatter(self, values, (x_idx, y_idx, z_idx), axis_names, feature_color, sample_method,
                                    sample_size, random_state, title="UMAP Scatter Plot")
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=options)
