"""Correlation, principal components and UMAP, through the data set."""

from __future__ import annotations

import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA

from kavrin.data.exploration.eda_pca import EDAPCA
from kavrin.data.exploration.eda_umap import EDAUMAP
from kavrin.data.utils.correlation import calculate_corr


def test_correlation_cleans_on_every_requested_column(ds, table):
    table.loc[[5, 6], "mixed"] = np.nan
    ds.load_dataframe(table)
    result = ds.eda_correlation(features=["num2", "mixed", "cat", "y"], method="spearman")
    assert list(result.table.index) == list(result.table.columns) == ["num2", "cat", "y"]
    kept = table.drop(index=[5, 6])
    expected = calculate_corr(data=kept.to_numpy(dtype=object), features=["num2", "cat", "y"],
                              feature_names=list(table.columns), feature_types=ds.all_feature_types, method="spearman")
    pd.testing.assert_frame_equal(result.table, expected)
    options = result.options
    assert options["title"]["text"] == "Correlation Heatmap" and options["xAxis"][0]["data"] == ["num2", "cat", "y"]
    assert result.inputs == {"dataset": "main", "features": ["num2", "mixed", "cat", "y"], "method": "spearman",
                             "random_state": 0, "sample_size": None}


def test_correlation_defaults_take_every_numerical_and_categorical_column(ds):
    result = ds.eda_correlation()
    assert list(result.table.columns) == ["num1", "num2", "cat", "code", "y"]
    with pytest.raises(ValueError, match="Unknown correlation method"):
        ds.eda_correlation(method="cosine")
    with pytest.raises(TypeError, match="'sample_size' has incorrect type"):
        ds.eda_correlation(sample_size=np.int64(5))


def _opposites_and_a_constant(ds):
    """Two columns of opposite sign (correlation -1) and a constant numerical column, whose
    correlations are not defined."""
    x = np.random.RandomState(1).normal(size=40)
    ds.load_dataframe(pd.DataFrame({"a": x, "b": -x, "c": np.ones(40), "y": x + np.arange(40.0)}))
    ds.set_feature_type("c", "numerical")
    return ds.eda_correlation().options


def _loadings_of_zeros(ds):
    return EDAPCA._visualize_pca_loadings(components=np.zeros((2, 3)), feature_names=["a", "b", "c"],
                                          n_components=2, explained_variance=np.zeros(2))


@pytest.mark.parametrize("build, series, bound", [
    (_opposites_and_a_constant, 0, 1.0),
    (lambda ds: ds.eda_correlation(features=["num1", "num2"]).options, 0, 1.0),
    (lambda ds: EDAPCA(ds).run(features=["num2", "cat", "num1", "y"]).options, 1, None),
    (_loadings_of_zeros, 1, 1.0),
])
def test_correlations_and_loadings_are_coloured_on_a_scale_centred_at_zero(ds, build, series, bound):
    from kavrin.data.exploration._common import DIVERGING_PALETTE

    options = build(ds)
    cells = np.array([cell[2] for cell in options["series"][series]["data"]])
    # Correlations run from -1 to 1 whatever the matrix holds; loadings as far as the largest
    # either way, and never over a range of none.
    bound = np.abs(cells).max() if bound is None else bound
    scale = options["visualMap"]
    assert scale["show"] is True and (scale["min"], scale["max"]) == pytest.approx((-bound, bound))
    assert scale["inRange"]["color"] == DIVERGING_PALETTE and scale["seriesIndex"] == [series]
    # The loadings' scale lies across the top, leaving the heat map the chart's width.
    assert scale["orient"] == ("horizontal" if series else "vertical")
    # Blue below zero, white at zero, red above.
    assert DIVERGING_PALETTE[::4] == ["#2166ac", "#f7f7f7", "#b2182b"]
    if build is _opposites_and_a_constant:
        # The opposite columns are drawn at the blue end; the constant column's undefined cells not at all.
        assert [cell for cell in options["series"][0]["data"] if cell[:2] == [0.0, 1.0]][0][2] == pytest.approx(-1)
        assert len(cells) == 16 - 7 and np.isfinite(cells).all()


def test_pca_scores_loadings_and_original_data(ds, table):
    pca = EDAPCA(ds)
    result = pca.run(features=["num2", "cat", "num1"], categorical_encoding="onehot")
    assert result.inputs["n_components"] is None and result.inputs["features"] == ["num2", "cat", "num1"]
    # Two rows have a missing num1; the categorical block comes first.
    assert result.table.shape == (58, 3) and list(result.table.columns) == ["PC1", "PC2", "PC3"]
    kept = table.drop(index=[3, 17]).reset_index(drop=True)
    assert pca.original_data.tolist() == kept[["num2", "cat", "num1"]].to_numpy(dtype=object).tolist()
    loadings = result.options["series"][1]
    assert result.options["xAxis"][1]["data"] == ["PC1", "PC2", "PC3"]
    assert result.options["yAxis"][1]["data"] == ["cat_b", "cat_c", "num2", "num1"]
    assert isinstance(result.options["visualMap"], dict) and loadings["type"] == "heatmap"
    # Scores equal scikit-learn's PCA of the same standardised matrix.
    onehot = pd.get_dummies(kept["cat"]).to_numpy(dtype=float)[:, 1:]
    numeric = kept[["num2", "num1"]].to_numpy(dtype=float)
    numeric = (numeric - numeric.mean(0)) / numeric.std(0)
    reference = PCA(n_components=3, random_state=0).fit_transform(np.hstack([onehot, numeric]))
    np.testing.assert_allclose(np.abs(result.table.to_numpy()), np.abs(reference), atol=1e-10)



@pytest.mark.parametrize("encoding", ["onehot", "ordinal"])
def test_pca_encodes_categories_of_numbers_as_scikit_learn_does(ds, table, encoding):
    from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

    result = ds.eda_pca(features=["code", "num2", "cat"], categorical_encoding=encoding)
    encoder = OneHotEncoder(drop="first", sparse_output=False) if encoding == "onehot" else OrdinalEncoder()
    categories = table[["code", "cat"]].astype(object)
    matrix = np.hstack([encoder.fit_transform(categories), StandardScaler().fit_transform(table[["num2"]])])
    names = list(encoder.get_feature_names_out()) + ["num2"]
    assert result.options["yAxis"][1]["data"] == names  # "code_2", "code_10": numbers sort as numbers
    reference = PCA(n_components=3, random_state=0).fit_transform(matrix)
    np.testing.assert_allclose(np.abs(result.table.to_numpy()), np.abs(reference), atol=1e-10)

def test_pca_scatter_colours_by_the_analysed_column_named(ds, table):
    pca = EDAPCA(ds)
    result = pca.run(features=["y", "num2", "code"], n_components=3)
    scatter = pca.visualize_pca_scatter(result.table.values, 0, 2, 1, feature_color="num2", sample_size=None)
    assert scatter.options["visualMap"]["min"] == pytest.approx(table["num2"].min())
    assert [scatter.options[axis]["name"] for axis in ("xAxis3D", "yAxis3D", "zAxis3D")] == ["PC1", "PC3", "PC2"]
    assert scatter.inputs["x_name"] == "PC1" and scatter.inputs["pca_data"] is not None
    legend = pca.visualize_pca_scatter(result.table.values, feature_color="code")
    assert sorted(legend.options["legend"]["data"]) == ["1", "10", "2"]
    with pytest.raises(ValueError, match="'cat' was not analysed"):
        pca.visualize_pca_scatter(result.table.values, feature_color="cat")
    two = pca.run(features=["y", "num2"], n_components=2)
    with pytest.raises(IndexError):
        pca.visualize_pca_scatter(two.table.values)
    with pytest.raises(TypeError, match="'z_component_idx' has incorrect type"):
        pca.visualize_pca_scatter(two.table.values, 0, 1, True)


def test_pca_refusals(ds):
    with pytest.raises(ValueError, match="Unknown categorical_encoding 'OneHot'"):
        ds.eda_pca(categorical_encoding="OneHot")
    assert ds.eda_pca(features=["num1", "y"], categorical_encoding="OneHot").table.shape[1] == 2
    with pytest.raises(ValueError, match="nothing to analyse"):
        ds.eda_pca(features=["when"])
    with pytest.raises(TypeError, match="'n_components' has incorrect type"):
        ds.eda_pca(n_components=2.0)


@pytest.fixture
def stand_in_umap(monkeypatch):
    """A stand-in umap module: the embedding is the first columns of the matrix."""
    calls = []

    class UMAP:
        def __init__(self, **settings):
            calls.append(settings)
            self.n_components = settings["n_components"]

        def fit_transform(self, X):
            return X[:, :self.n_components] * 2.0

    monkeypatch.setitem(sys.modules, "umap", types.SimpleNamespace(UMAP=UMAP))
    return calls


def test_umap_embeds_the_encoded_matrix_and_draws_its_scatter(ds, stand_in_umap):
    result = ds.eda_umap(features=["num2", "cat", "y"], n_components=3, n_neighbors=5)
    assert stand_in_umap == [{"n_neighbors": 5, "n_components": 3, "metric": "euclidean", "random_state": 0,
                              "n_jobs": 1}]
    assert result.key == "data_eda_umap" and list(result.table.columns) == ["C1", "C2", "C3"]
    assert result.table.shape[0] == 60 and result.options["series"][0]["type"] == "scatter3D"
    assert ds.eda_umap(n_components=2).options["xAxis"][0]["name"] == "C1"
    umap = EDAUMAP(ds)
    values = umap.run(n_components=3, dataset="main", n_neighbors=10).table.values
    scatter = umap.visualize_umap_scatter(values, 2, 1, 0, feature_color="cat", sample_method="none", sample_size=5)
    assert len(scatter.options["series"]) == 3 and scatter.options["xAxis3D"]["name"] == "C3"


def test_umap_without_the_package_says_how_to_get_it(ds, monkeypatch):
    monkeypatch.setitem(sys.modules, "umap", None)
    with pytest.raises(ImportError, match="umap-learn"):
        ds.eda_umap()


def test_umap_with_the_real_package(ds):
    pytest.importorskip("umap")
    result = ds.eda_umap(features=["num2", "y", "cat"], n_neighbors=5, sample_size=40)
    assert result.table.shape == (40, 2) and np.isfinite(result.table.to_numpy()).all()
