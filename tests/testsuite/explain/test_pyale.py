"""The ALE routine: against the PyALE package where both build the same grid, and on cases whose
effects are known exactly (categories, dates, missing values)."""

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.explain import PyALE
from kavrin.testsuite.explain.PyALE import ale
from tests.testsuite.explain.conftest import MixedModel, mixed_rows


def curved(rows):
    Z = np.asarray(rows, dtype=float)
    return np.sin(2 * Z[:, 0]) + Z[:, 0] ** 2 * Z[:, 1] + np.exp(Z[:, 2]) * Z[:, 0] * Z[:, 1]


class Peer:
    """The model form PyALE takes."""

    predict = staticmethod(curved)


@pytest.fixture
def blocks():
    """A first feature of 21 random values, each repeated 41 times: every quantile of a grid of
    20 steps falls well inside a block of repeats, so any quantile rule gives the same grid (all
    the values), and PyALE takes the feature as continuous."""
    rng = np.random.default_rng(3)
    first = np.sort(rng.normal(size=21))
    a = rng.permutation(np.repeat(first, 41))
    # The second feature follows the first, so that many cells of the pair hold no rows.
    position = np.searchsorted(first, a) // 4 + rng.integers(-1, 2, size=a.size)
    b = np.sort(rng.normal(size=6))[np.clip(position, 0, 5)]
    return pd.DataFrame({"a": a, "b": b, "c": rng.uniform(size=a.size)})


@pytest.mark.parametrize("feature", [["a"], ["a", "b"]])
def test_effects_equal_the_pyale_package(blocks, feature):
    peer_ale = pytest.importorskip("PyALE").ale
    ours = ale(X=blocks, predict_func=curved, feature=feature, grid_size=20)
    theirs = peer_ale(X=blocks, model=Peer, feature=feature, grid_size=20, include_CI=False, plot=False)
    np.testing.assert_array_equal(ours.index.to_numpy(), theirs.index.to_numpy())
    if len(feature) == 1:
        np.testing.assert_allclose(ours["eff"].to_numpy(), theirs["eff"].to_numpy(), rtol=0, atol=1e-9)
    else:
        np.testing.assert_array_equal(ours.columns.to_numpy(), theirs.columns.to_numpy())
        np.testing.assert_allclose(ours.to_numpy(), theirs.to_numpy(), rtol=0, atol=1e-9)


@pytest.mark.parametrize("block_rows", [16384, 37])
def test_each_row_is_predicted_at_its_bin_ends_block_by_block(monkeypatch, block_rows):
    monkeypatch.setattr(PyALE, "_BLOCK_ROWS", block_rows)
    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(500, 3)), columns=["a", "b", "c"])
    X["t"] = rng.choice(["u", "v", "w"], size=500)
    calls = []

    def counted(rows):
        calls.append(rows.shape[0])
        return curved(rows[:, :3]) + (rows[:, 3] == "v")

    one = ale(X=X, predict_func=counted, feature=["a"], grid_size=10)
    pair = ale(X=X, predict_func=counted, feature=["a", "c"], grid_size=10)
    categories = ale(X=X, predict_func=counted, feature=["t"])
    # Both ends of each row's bin, the four corners of its cell, and each row with its own,
    # the lower and the upper category.
    n_moved = np.sum(X["t"] != "u") + np.sum(X["t"] != "w")
    assert sum(calls) == 1000 + 2000 + 500 + n_moved and max(calls) <= max(block_rows, 4)
    grid = one.index.to_numpy()
    assert grid.size == 11 and grid[0] == X["a"].min() and grid[-1] == X["a"].max()
    assert np.isin(grid, X["a"].to_numpy()).all()
    assert pair.shape == (11, 11) and (pair.index.name, pair.columns.name) == ("a", "c")
    # Blocks change nothing in the result.
    monkeypatch.setattr(PyALE, "_BLOCK_ROWS", 16384)
    pd.testing.assert_frame_equal(one, ale(X=X, predict_func=counted, feature=["a"], grid_size=10))
    pd.testing.assert_frame_equal(pair, ale(X=X, predict_func=counted, feature=["a", "c"], grid_size=10))
    pd.testing.assert_frame_equal(categories, ale(X=X, predict_func=counted, feature=["t"]))


def test_additive_model_has_no_pair_effect_and_a_linear_feature_a_straight_line():
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(800, 3)), columns=["a", "b", "c"])

    def additive(rows):
        return 3.0 * rows[:, 0] + np.cos(rows[:, 1]) + rows[:, 2] ** 3

    pair = ale(X=X, predict_func=additive, feature=["a", "b"], grid_size=8)
    np.testing.assert_allclose(pair.to_numpy(), 0.0, atol=1e-12)
    line = ale(X=X, predict_func=additive, feature=["a"], grid_size=8)
    np.testing.assert_allclose(np.diff(line["eff"]), 3.0 * np.diff(line.index.to_numpy()), atol=1e-12)


def test_categories_and_dates_keep_their_own_values():
    X = pd.DataFrame(mixed_rows(), columns=["num", "cat", "day"])
    categories = ale(X=X, predict_func=MixedModel().predict, feature=["cat"], feature_type="categorical")
    assert categories.index.tolist() == ["high", "low", "mid"]
    weights = np.array([MixedModel.WEIGHTS[name] for name in categories.index])
    np.testing.assert_allclose(np.diff(categories["eff"]), np.diff(weights), atol=1e-12)
    sizes = X["cat"].value_counts()[categories.index].to_numpy()
    assert abs(np.sum(sizes * categories["eff"].to_numpy())) < 1e-9

    dates = ale(X=X, predict_func=MixedModel().predict, feature=["day"], feature_type="date", grid_size=12)
    assert isinstance(dates.index, pd.DatetimeIndex) and dates.index.isin(X["day"]).all()
    np.testing.assert_allclose(np.diff(dates["eff"]), 0.1 * np.diff(dates.index).astype("timedelta64[D]")
                               .astype(float), atol=1e-9)


def test_rows_missing_the_feature_are_left_out():
    rng = np.random.default_rng(2)
    X = pd.DataFrame(rng.normal(size=(300, 3)), columns=["a", "b", "c"])
    holed = X.copy()
    holed.loc[::7, "a"] = np.nan
    with_holes = ale(X=holed, predict_func=lambda rows: np.nan_to_num(curved(rows)), feature=["a"], grid_size=10)
    without = ale(X=X.loc[holed["a"].notna()], predict_func=curved, feature=["a"], grid_size=10)
    pd.testing.assert_frame_equal(with_holes, without)


@pytest.mark.parametrize("column", [np.full(50, 2.5), np.array(["only"] * 50, dtype=object)])
def test_a_feature_with_one_value_has_a_zero_effect(column):
    X = pd.DataFrame({"a": column, "b": np.arange(50.0)})
    result = ale(X=X, predict_func=lambda rows: np.zeros(rows.shape[0]), feature=["a"])
    assert result["eff"].tolist() == [0.0] and result.index.tolist() == [column[0]]


@pytest.mark.parametrize("kwargs, message", [
    (dict(feature=["a", "b", "c"]), "one feature or two"),
    (dict(feature=["a", "a"]), "must differ"),
    (dict(feature=["a", "t"]), "2D ALE does not support categorical features."),
    (dict(feature=["a"], include_CI=True), "include_CI"),
    (dict(feature=["z"]), "'z' is not a column"),
    (dict(feature=["a"], predictors=["b"]), "not among the predictors"),
    (dict(feature=["a"], predict_func=lambda rows: np.zeros(3)), "gave 3 values"),
])
def test_refused_calls(kwargs, message):
    X = pd.DataFrame({"a": np.arange(30.0), "b": np.ones(30), "c": np.zeros(30), "t": ["x", "y", "z"] * 10})
    arguments = dict(X=X, predict_func=lambda rows: np.zeros(rows.shape[0]))
    arguments.update(kwargs)
    with pytest.raises(ValueError, match=message):
        ale(**arguments)
