"""Randomized (conditional) independence tests and the FBEDk search of the RCIT selector."""

import warnings

import numpy as np
import pytest
from momentchi2 import hbe
from scipy.spatial import distance_matrix

from kavrin.data.feature_selection import rcit as rcit_module
from kavrin.data.feature_selection.rcit import FeatureSelectRCIT as RCIT
from kavrin.data.feature_selection.weighted_chi2 import lpb4

# -- a NumPy reference that follows the test step by step, without sharing anything ------------


def ref_normalize(a):
    std = np.std(a, axis=0)
    std[std == 0] = 1
    return (a - a.mean(axis=0)) / std


def ref_rff(a, k, sigma, seed):
    sigma = 1 if sigma == 0 else sigma
    rng = np.random.default_rng(seed)
    w = rng.normal(0, 1, size=(k, a.shape[1])) / sigma
    b = 2 * np.pi * rng.uniform(0, 1, size=(k,))
    return np.sqrt(2) * np.cos(a @ w.T + b)


def ref_sigma(a, r1):
    return np.median(distance_matrix(a[:r1], a[:r1])[np.tril_indices(r1, -1)]).item()


def ref_pvalue(res_x, res_y, r, stat):
    p, q = res_x.shape[1], res_y.shape[1]
    d1, d2 = np.meshgrid(np.arange(p), np.arange(q))
    res = res_x[:, d1.ravel()] * res_y[:, d2.ravel()]
    eig = np.sort(np.linalg.eigh(res.T @ res / r)[0])[::-1]
    eig = eig[eig > 0]
    try:
        pval = 1 - lpb4(eig, stat)
    except Exception:
        pval = 1 - hbe(eig, stat)
    return 0 if pval < 0 else pval


def ref_rit(x, y, k=5, seed=0):
    r = x.shape[0]
    r1 = r if r < 500 else 500
    x, y = np.array(x).reshape(-1, 1), np.array(y).reshape(-1, 1)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1, 0
    x, y = ref_normalize(x), ref_normalize(y)
    f_x = ref_normalize(ref_rff(x, k, ref_sigma(x, r1), seed))
    f_y = ref_normalize(ref_rff(y, k, ref_sigma(y, r1), seed))
    cxy = np.cov(f_x, f_y, rowvar=False)[:k, k:]
    stat = r * np.sum(cxy ** 2)
    return ref_pvalue(f_x - f_x.mean(0), f_y - f_y.mean(0), r, stat), stat


def ref_rcit(x, y, z=None, m=25, k=5, seed=0):
    r = x.shape[0]
    r1 = r if r < 500 else 500
    x, y = np.array(x).reshape(-1, 1), np.array(y).reshape(-1, 1)
    if z is None:
        return ref_rit(x, y, k, seed)
    z = np.array(z)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return ref_rit(x, y, 5, seed)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1, 0
    x, y, z = ref_normalize(x), ref_normalize(y), ref_normalize(z)
    y = np.hstack([y, z])
    f_z = ref_normalize(ref_rff(z, m, ref_sigma(z, r1), seed))
    f_x = ref_normalize(ref_rff(x, k, ref_sigma(x, r1), seed))
    f_y = ref_normalize(ref_rff(y, k, ref_sigma(y, r1), seed))
    cxy = np.cov(f_x, f_y, rowvar=False)[:k, k:]
    czz = np.cov(f_z, rowvar=False)
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(m))
    cxz = np.cov(f_x, f_z, rowvar=False)[:k, k:]
    czy = np.cov(f_z, f_y, rowvar=False)[:m, m:]
    z_i_czz = f_z @ i_czz
    res_x, res_y = f_x - z_i_czz @ cxz.T, f_y - z_i_czz @ czy
    stat = r * np.sum((cxy - cxz @ (i_czz @ czy)) ** 2)
    return ref_pvalue(res_x, res_y, r, stat), stat


def planted(n=1500, seed=0):
    """y depends on x1 and x4; x3 is x1 plus noise (independent of y given x1); x2 is noise."""
    rng = np.random.default_rng(seed)
    x1, x2, x4 = rng.normal(size=(3, n))
    x3 = x1 + 0.5 * rng.normal(size=n)
    y = np.sin(x1) + x1 + 0.5 * x4 + 0.3 * rng.normal(size=n)
    return np.column_stack([x1, x2, x3, x4]), y


# -- the numerical core --------------------------------------------------------------------------


def test_normalize_and_fourier_features():
    a = np.column_stack([np.arange(6.0), np.full(6, 3.0), [1, 5, 2, 2, 9, 0]])
    out = RCIT.normalize(a)
    np.testing.assert_allclose(out.std(axis=0), [1, 0, 1])
    np.testing.assert_array_equal(out[:, 1], 0)
    features = RCIT.random_fourier_features(a, n_fourier=7, sigma=0, random_state=3)
    assert features.shape == (6, 7) and np.abs(features).max() <= np.sqrt(2)
    np.testing.assert_array_equal(features, RCIT.random_fourier_features(a, n_fourier=7, sigma=1, random_state=3))
    np.testing.assert_array_equal(features, ref_rff(a, 7, 1, 3))
    state = np.random.get_state()[1].copy()
    RCIT.random_fourier_features(a, random_state=None)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    with pytest.raises(ValueError):
        RCIT.random_fourier_features(np.arange(5.0))


@pytest.mark.parametrize("case", ["z none", "z empty", "z constant", "z mixed", "z many", "n above 500",
                                  "one feature", "ties"])
def test_the_tests_match_a_step_by_step_reference(case):
    rng = np.random.default_rng(1)
    n = 620 if case == "n above 500" else 300
    x, noise, other = rng.normal(size=(3, n))
    y = np.tanh(x) + 0.8 * noise
    z = np.column_stack([x + noise, other])
    kwargs = {"n_fourier": 25, "n_fourier2": 5, "random_state": 4}
    if case == "z none":
        z = None
    elif case == "z empty":
        z = z[:, :0]
        kwargs["n_fourier2"] = 10  # no effect: the unconditional test keeps its 5 features
    elif case == "z constant":
        z = np.ones((n, 2))
    elif case == "z mixed":
        z = np.column_stack([np.ones(n), z])
    elif case == "z many":
        z = np.column_stack([z, rng.normal(size=(n, 8))])
        kwargs["n_fourier"] = 12
    elif case == "one feature":
        kwargs["n_fourier2"] = 1
    elif case == "ties":
        x = (np.arange(n) % 5 < 3).astype(float)  # more than half of the pairs tie: bandwidth 0
    x = x.reshape(-1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = RCIT.rcit(x=x, y=y, z=z, **kwargs)
        reference = ref_rcit(x, y, z, kwargs["n_fourier"], kwargs["n_fourier2"], kwargs["random_state"])
        again = RCIT.rcit(x=x, y=y, z=z, **kwargs)
    # The conditioning features are nearly collinear (condition numbers near 1e9), so rounding
    # differences of the covariances show in the last digits; the reference is otherwise the same.
    np.testing.assert_allclose(ours, reference, rtol=1e-5, atol=1e-12)
    assert ours == again
    if case == "z none":
        assert ours == RCIT.rit(x, y, n_fourier2=5, random_state=4)


@pytest.mark.parametrize("x, y", [
    (np.ones((50, 1)), np.arange(50.0)),
    (np.arange(50.0).reshape(-1, 1), np.ones(50)),
    (np.array([[1.0]]), np.array([2.0])),
    (np.r_[np.arange(49.0), np.nan].reshape(-1, 1), np.arange(50.0)),
    (np.arange(50.0).reshape(-1, 1), np.r_[np.nan, np.arange(49.0)]),
])
def test_constant_or_missing_values_give_independence_without_features(monkeypatch, x, y):
    monkeypatch.setattr(RCIT, "random_fourier_features", lambda *a, **k: pytest.fail("features built"))
    assert RCIT.rit(x, y) == (1, 0)
    assert RCIT.rcit(x, y, z=np.arange(50.0 * x.shape[0] / 50).reshape(-1, 1)[: x.shape[0]] ** 2) == (1, 0)


@pytest.mark.parametrize("lpb4_result, hbe_result, expected", [
    (0.25, None, 0.75),
    (1.5, None, 0),
    (ValueError("no roots"), 0.4, pytest.approx(0.6)),
    (ValueError("no roots"), RuntimeError("hbe failed"), RuntimeError),
])
def test_p_value_rule(monkeypatch, lpb4_result, hbe_result, expected):
    def stand_in(result):
        def call(coeff, x):
            if isinstance(result, Exception):
                raise result
            return result
        return call

    monkeypatch.setattr(rcit_module, "lpb4", stand_in(lpb4_result))
    monkeypatch.setattr(rcit_module, "hbe", stand_in(hbe_result))
    x, y = planted(200)[0][:, :1], planted(200)[1]
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="hbe failed"):
            RCIT.rit(x, y)
    else:
        pval, stat = RCIT.rit(x, y)
        assert pval == expected and stat > 0
        if expected == 0:
            assert type(pval) is int


# -- the search -----------------------------------------------------------------------------------


def scripted(table, calls):
    """A stand-in for the conditional test: p-values by (feature, conditioning set), statistic 1 - p."""

    def test_given(x, y, columns, n_fourier, n_fourier2, random_state):
        def test(column):
            feature = int(np.flatnonzero((x == column).all(axis=0))[0])
            key = (feature, tuple(columns))
            calls.append(key)
            pval = table.get(key, table.get((feature, "*"), 0.5))
            return pval, 1 - pval if not np.isnan(pval) else np.nan
        return test

    return staticmethod(test_given)


@pytest.fixture
def columns():
    return np.arange(4 * 20, dtype=float).reshape(20, 4) ** 1.5  # distinct columns the stand-in tells apart


def test_forward_drops_early_and_a_second_run_tests_the_dropped_features_again(monkeypatch, columns):
    table = {(0, ()): 0.001, (1, ()): 0.002, (2, ()): 0.3, (3, ()): 0.01,
             (1, (0,)): 0.5, (3, (0,)): 0.0,
             (1, (0, 3)): 0.001, (2, (0, 3)): 0.009,
             (2, (0, 1, 3)): np.nan, (3, (0, 1)): 0.0, (0, (1, 3)): 0.0}
    calls = []
    monkeypatch.setattr(RCIT, "_test_given", scripted(table, calls))
    selected, logs = RCIT.fbedk(columns, None, n_forwards=2, threshold=0.01)
    # Run 1: 0 (largest statistic), then 3; 1 failed given 0 and is dropped, 2 failed at once.
    # Run 2: 1 and 2 tested again given (0, 3); 1 added, then 2 gives NaN and is never selected.
    assert selected == [0, 3, 1]
    assert [entry["selected"] for entry in logs] == [[0], [0, 3], [0, 3, 1]]
    np.testing.assert_array_equal(logs[0]["p-value"], [0.001, 0.002, 0.3, 0.01])
    np.testing.assert_array_equal(logs[1]["p-value"], [np.nan, 0.5, np.nan, 0.0])
    np.testing.assert_array_equal(logs[2]["p-value"], [np.nan, 0.001, 0.009, np.nan])
    assert list(logs[0]) == ["selected", "p-value", "statistic"]
    # Backward: last added first, each given the rest of the selection as it stands.
    assert calls[-3:] == [(1, (0, 3)), (3, (0, 1)), (0, (1, 3))]


def test_backward_removes_at_once_and_a_p_value_at_the_threshold_counts_as_dependence(monkeypatch, columns):
    table = {(0, ()): 0.001, (1, ()): 0.002, (1, (0,)): 0.01, (0, (1,)): 0.2}
    monkeypatch.setattr(RCIT, "_test_given", scripted(table, []))
    selected, logs = RCIT.fbedk(columns, None, n_forwards=1, threshold=0.01)
    # 1 (p equal to the threshold given 0) is added and kept; 0 is redundant given 1.
    assert selected == [1] and [entry["selected"] for entry in logs] == [[0], [0, 1], [1]]
    np.testing.assert_array_equal(logs[2]["p-value"], [0.2, np.nan, np.nan, np.nan])
    np.testing.assert_array_equal(logs[2]["statistic"], [0.8, np.nan, np.nan, np.nan])
    calls = []
    monkeypatch.setattr(RCIT, "_test_given", scripted({(2, (0, 1)): 0.5, (1, (0,)): 0.0, (0, (1,)): 0.0}, calls))
    selected, logs = RCIT.backward(columns, None, [0, 1, 2], threshold=0.01)
    assert selected == [0, 1] and len(logs) == 1
    assert calls == [(2, (0, 1)), (1, (0,)), (0, (1,))]


@pytest.mark.parametrize("x_columns, n_forwards, expected_selected, expected_steps", [
    (0, 2, [], 0),
    (4, 0, [], 0),
    (4, 2, [], 0),  # nothing passes the first sweep
])
def test_searches_that_select_nothing(monkeypatch, x_columns, n_forwards, expected_selected, expected_steps):
    calls = []
    monkeypatch.setattr(RCIT, "_test_given", scripted({}, calls))
    x = np.arange(20.0 * x_columns).reshape(20, x_columns) ** 1.5
    assert RCIT.fbedk(x, None, n_forwards=n_forwards) == (expected_selected, [])
    assert len(calls) == (x_columns if n_forwards else 0)


def test_a_sweep_shares_the_conditioning_side_and_gives_the_single_tests_results():
    x, y = planted(400)
    selected, logs = RCIT.forward(x, y, [0], n_fourier=10, threshold=0.01, random_state=2)
    first = logs[0]["p-value"]
    for j in (1, 2, 3):
        assert first[j] == RCIT.rcit(x=x[:, [j]], y=y, z=x[:, [0]], n_fourier=10, n_fourier2=5, random_state=2)[0]


def test_a_planted_conditional_independence_is_found():
    x, y = planted()
    selected, logs = RCIT.fbedk(x, y, threshold=1e-6)
    assert selected == [0, 3]
    # x3 alone is strongly related to y, and not at all once x1 is known.
    assert RCIT.rcit(x=x[:, [2]], y=y)[0] < 1e-6
    assert RCIT.rcit(x=x[:, [2]], y=y, z=x[:, [0]])[0] > 0.01
