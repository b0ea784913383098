from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.linear_model import LinearRegression
from sklearn.metrics import normalized_mutual_info_score

from kavrin.data.utils.correlation import calculate_corr


@pytest.fixture
def table():
    rng = np.random.RandomState(0)
    n = 300
    x = rng.normal(size=n)
    colour = rng.choice(["red", "green", "blue"], size=n)
    size = np.where(colour == "red", "S", rng.choice(["M", "L"], size=n))
    return pd.DataFrame({
        "x": x,
        "y": x ** 2 + 0.1 * rng.normal(size=n),
        "z": rng.uniform(size=n),
        "colour": colour,
        "size": size,
        "w": x + (colour == "red") * 2.0,
    })


NAMES = ["x", "y", "z", "colour", "size", "w"]
TYPES = ["numerical", "numerical", "numerical", "categorical", "categorical", "numerical"]


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_numerical_pairs_equal_pandas(table, method):
    data = table.to_numpy(dtype=object)
    result = calculate_corr(data=data, features=["w", "x", "z"], feature_names=NAMES, feature_types=TYPES,
                            method=method)
    expected = table[["w", "x", "z"]].corr(method=method)
    assert list(result.index) == list(result.columns) == ["w", "x", "z"]
    np.testing.assert_allclose(result.to_numpy(), expected.to_numpy(), atol=1e-12)


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_missing_values_use_the_rows_where_both_are_present(table, method):
    table.loc[::7, "x"] = np.nan
    result = calculate_corr(data=table.to_numpy(), features=["x", "y"], feature_names=NAMES, feature_types=TYPES,
                            method=method)
    assert result.iloc[0, 1] == pytest.approx(table[["x", "y"]].corr(method=method).iloc[0, 1])


def test_xicor_is_scipys_coefficient_row_to_column(table):
    result = calculate_corr(data=table.to_numpy(), features=["x", "y"], feature_names=NAMES, feature_types=TYPES,
                            method="xicor")
    assert result.loc["x", "y"] == pytest.approx(stats.chatterjeexi(table["x"], table["y"]).statistic)
    assert result.loc["y", "x"] == pytest.approx(stats.chatterjeexi(table["y"], table["x"]).statistic)
    # y is a function of x, not the other way round: xi sees the direction.
    assert result.loc["x", "y"] > 0.8 > result.loc["y", "x"]
    assert list(np.diag(result)) == [1.0, 1.0]


def test_mixed_type_pairs(table):
    result = calculate_corr(data=table.to_numpy(dtype=object), features=["colour", "w", "size"],
                            feature_names=NAMES, feature_types=TYPES, method="spearman")
    # Two categorical columns: the symmetric uncertainty, i.e. NMI with the arithmetic mean.
    assert result.loc["colour", "size"] == pytest.approx(normalized_mutual_info_score(table["colour"], table["size"]))
    assert result.loc["size", "colour"] == result.loc["colour", "size"]
    # Numerical and categorical: eta, the root of the R2 of the category means.
    onehot = pd.get_dummies(table["colour"]).to_numpy(dtype=float)
    r2 = LinearRegression().fit(onehot, table["w"]).score(onehot, table["w"])
    assert result.loc["colour", "w"] == pytest.approx(np.sqrt(r2))
    assert result.loc["w", "colour"] == result.loc["colour", "w"]


def test_constant_columns_and_pairs_give_nan(table):
    table["z"] = 1.0
    table["size"] = "S"
    result = calculate_corr(data=table.to_numpy(dtype=object), features=["z", "size", "x", "colour"],
                            feature_names=NAMES, feature_types=TYPES)
    assert np.isnan(result.loc["z", "x"]) and np.isnan(result.loc["z", "z"])
    assert np.isnan(result.loc["size", "size"]) and result.loc["size", "colour"] == 0.0
    assert np.isnan(result.loc["z", "colour"])


@pytest.mark.parametrize("kwargs, message", [
    ({"method": "Pearson"}, "Unknown correlation method 'Pearson'"),
    ({"features": ["x", "when"], "feature_types": TYPES[:5] + ["date"], "feature_names": NAMES[:5] + ["when"]},
     "Feature 'when' is of type date"),
    ({"features": ["nope"]}, r"^Feature 'nope' is not in the provided feature_names list\. The data set's "
                             r"features are: x, "),
])
def test_refusals(table, kwargs, message):
    arguments = dict(data=table.to_numpy(dtype=object), features=["x"], feature_names=NAMES, feature_types=TYPES,
                     method="pearson")
    arguments.update(kwargs)
    with pytest.raises(ValueError, match=message):
        calculate_corr(**arguments)
