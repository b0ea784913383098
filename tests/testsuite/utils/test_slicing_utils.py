import numpy as np
import pandas as pd
import pytest

from kavrin.data.utils.dates import DateReading, UnreadableDates
from kavrin.testsuite.utils.slicing_steps import require_bins
from kavrin.testsuite.utils.slicing_utils import bin_codes, category_codes, get_slicing_bins, segment_rows
from kavrin.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

NAMES = ["num", "cat", "day", "mix"]
TYPES = [NUMERICAL, CATEGORICAL, DATE, MIXED]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(3)
    n_rows = 400
    X = np.empty((n_rows, 4), dtype=object)
    X[:, 0] = np.round(rng.exponential(size=n_rows), 1)
    X[:5, 0] = np.nan
    X[:, 1] = rng.choice(["b", "a", "c"], n_rows)
    X[3, 1] = None
    X[:, 2] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, n_rows), unit="h")
    X[:, 3] = rng.choice([1, "x"], n_rows)
    return X


def bins_of(X, **kwargs):
    return get_slicing_bins(X=X, feature_names=NAMES, feature_types=TYPES, **kwargs)


@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_numerical_and_date_edges_cover_the_values(table, method):
    bins, counts = bins_of(table, method=method, bins=5)
    values = table[:, 0].astype(float)
    edges = bins["num"]
    assert edges[0] == np.nanmin(values) and edges[-1] == np.nanmax(values)
    assert np.all(np.diff(edges) > 0) and len(edges) - 1 <= 5
    if method == "uniform":
        assert np.allclose(np.diff(edges), np.diff(edges)[0])
    else:  # equal-frequency bins: no bin far from a fifth of the rows
        assert counts["num"].max() <= 0.35 * len(values)
    assert counts["num"].sum() == np.sum(~np.isnan(values)) == len(values) - 5  # a missing number is in no bin
    days = bins["day"]
    assert days.dtype == np.dtype("datetime64[ns]") and days[0] == np.min(table[:, 2]).to_datetime64()
    assert counts["day"].sum() == len(values)
    assert bins["cat"] == ["a", "b", "c"] and counts["cat"].tolist() == [
        int(np.sum(table[:, 1] == value)) for value in "abc"]
    assert "mix" not in bins


@pytest.mark.parametrize("values, expected, size", [
    ([2.0, 2.0, 2.0], [2.0, 2.0], 3),
    ([np.nan, np.nan], None, 0),
])
def test_degenerate_columns_get_one_bin(values, expected, size):
    bins, counts = get_slicing_bins(X=np.array(values)[:, None], feature_names=["f"], feature_types=[NUMERICAL],
                                    method="uniform", bins=4)
    assert len(bins["f"]) == 2 and counts["f"].tolist() == [size]
    if expected is not None:
        assert bins["f"].tolist() == expected


@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_values_near_the_float_limit_are_cut_as_their_halves(method):
    # The width and the interpolated quantiles of these ends overflow a float.
    values = np.array([[-1.7e308], [-1e308], [1.7e308], [1.7e308]])
    bins, counts = get_slicing_bins(X=values, feature_names=["f"], feature_types=[NUMERICAL], method=method, bins=4)
    halves, half_counts = get_slicing_bins(X=values / 2, feature_names=["f"], feature_types=[NUMERICAL],
                                           method=method, bins=4)
    assert np.isfinite(bins["f"]).all()
    np.testing.assert_array_equal(bins["f"], 2 * halves["f"])
    assert counts["f"].tolist() == half_counts["f"].tolist()


def test_precomputed_bins_are_taken_as_given(table):
    given = {"num": [0, 0.5, 3], "cat": ["c", "a"], "day": ["2020-01-01", "2021-01-01"]}
    bins, counts = bins_of(table, method="precompute", bins=given)
    assert bins["num"].tolist() == [0.0, 0.5, 3.0] and bins["cat"] == ["c", "a"]
    assert bins["day"].dtype == np.dtype("datetime64[ns]")
    assert counts["cat"].tolist() == [int(np.sum(table[:, 1] == "c")), int(np.sum(table[:, 1] == "a"))]
    only_numbers, _ = bins_of(table, method="precompute", bins={"num": [0, 1]})
    assert set(only_numbers) == {"num", "cat"}  # a categorical feature's categories come from the data


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(method="kmeans"), ValueError, "Unknown binning method 'kmeans'"),
    (dict(method="uniform", bins=0), ValueError, "positive integer"),
    (dict(method="quantile", bins=2.5), ValueError, "positive integer"),
    (dict(method="precompute", bins=10), TypeError, "dictionary"),
    (dict(method="precompute", bins={"num": [3, 1, 2]}), ValueError, "increasing order"),
    (dict(method="precompute", bins={"num": ["a", "b"]}), ValueError, "numeric edges"),
    (dict(method="precompute", bins={"num": [0, np.nan, 1]}), ValueError, "'num' hold a missing edge"),
    (dict(method="precompute", bins={"day": ["2020-01-01", None]}), ValueError, "'day' hold a missing edge; give"),
    (dict(method="precompute", bins={"other": [1, 2]}), ValueError, "other"),
    (dict(method="auto-xgb1"), ValueError, "residuals"),
])
def test_bad_requests_get_clear_errors(table, kwargs, error, message):
    with pytest.raises(error, match=message):
        bins_of(table, **kwargs)


def test_shape_mismatch_is_refused():
    with pytest.raises(ValueError, match="one column per feature"):
        get_slicing_bins(X=np.zeros((3, 2)), feature_names=["a"], feature_types=[NUMERICAL])


def test_xgboost_stumps_cut_where_the_residuals_jump():
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 10, 2000)
    dates = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.uniform(0, 100, 2000), unit="D")
    residuals = np.where(x < 4, -1.0, 1.0) + np.where(dates < pd.Timestamp("2021-02-20"), 0.5, 0.0)
    X = np.empty((2000, 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = x, dates.to_numpy(), rng.choice(["u", "v"], 2000)
    bins, counts = get_slicing_bins(X=X, feature_names=["x", "d", "c"], feature_types=[NUMERICAL, DATE, CATEGORICAL],
                                    residuals=residuals, method="auto-xgb1", bins=32, n_estimators=20)
    edges = bins["x"]
    assert edges[0] == x.min() and edges[-1] == x.max() and np.all(np.diff(edges) > 0)
    assert np.min(np.abs(edges[1:-1] - 4.0)) < 0.5
    inner_dates = bins["d"][1:-1]
    gap = np.min(np.abs(inner_dates - np.datetime64("2021-02-20")))
    assert inner_dates.size and gap < np.timedelta64(5, "D")
    assert bins["c"] == ["u", "v"] and counts["x"].sum() == 2000


# -- codes ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("column, categories, keep, expected", [
    (np.array(["a", "c", "b", "a", "x"], dtype=object), ["b", "a", "c"], "first", [1, 2, 0, 1, -1]),
    (np.array(["a", "b"], dtype=object), ["a", "b", "a"], "first", [0, 1]),
    (np.array(["a", "b"], dtype=object), ["a", "b", "a"], "last", [2, 1]),
    (np.array([1.0, 2.0, np.nan, 0.0]), [2, "2", True, np.nan, False], "first", [2, 0, -1, 4]),
    (np.array([1, "1", np.nan, None], dtype=object), [None, "1", 1.0, np.nan], "first", [2, 1, -1, 0]),
    (np.array([2 ** 53, 2 ** 53 + 1]), [2 ** 53 + 1, 2 ** 53], "first", [1, 0]),
    (np.array([1.5, 2.5]), ["x"], "first", [-1, -1]),
])
def test_category_codes_follow_equality(column, categories, keep, expected):
    assert category_codes(column, categories, keep=keep).tolist() == expected


def test_bin_codes_close_bins_on_the_left_and_give_missing_values_no_bin():
    edges = np.array([0.0, 1.0, 2.0, 3.0])
    assert bin_codes(np.array([-4, 0.5, 1, 2, 3, 7, np.nan]), edges).tolist() == [0, 0, 1, 2, 2, 2, -1]
    days = np.array(["2021-01-01", "2021-07-01", "2022-01-01"], dtype="datetime64[ns]")
    column = np.array(["2021-06-30", "2021-07-01", None], dtype=object)
    assert bin_codes(column, days, is_date=True).tolist() == [0, 1, -1]


def test_the_dates_of_a_partition_are_cut_as_their_feature_reads_them():
    """Test rows that all read both ways (5 March or 3 May) are cut at the edges of a day-first
    feature, and an unreadable date feature stops only the slicing of itself."""
    day_first = DateReading(dayfirst=True)
    edges = np.array(["2020-03-01", "2020-04-01", "2020-06-01"], dtype="datetime64[ns]")
    ambiguous = np.array(["05/03/2020", "03/05/2020", None], dtype=object)
    assert bin_codes(ambiguous, edges, is_date=True, reading=day_first).tolist() == [0, 1, -1]
    assert bin_codes(ambiguous, edges, is_date=True).tolist() == [1, 0, -1]
    X = np.empty((4, 3), dtype=object)
    X[:, 0] = [0.5, 1.5, 2.5, 3.5]
    X[:, 1] = ["05/03/2020", "04/07/2020", "02/02/2020", "01/06/2020"]
    X[:, 2] = ["2020-01-01", "soon", None, "2020-02-01"]
    bins, counts = get_slicing_bins(X=X, feature_names=["x", "d", "bad"], feature_types=[NUMERICAL, DATE, DATE],
                                    bins=2, reading_of={"d": day_first, "bad": None}.get)
    assert bins["d"][[0, -1]].tolist() == [pd.Timestamp("2020-02-02").value, pd.Timestamp("2020-07-04").value]
    assert counts["x"].tolist() == [2, 2]
    assert isinstance(bins["bad"], UnreadableDates) and "bad" not in counts
    require_bins(bins, ["x", "d"])
    with pytest.raises(UnreadableDates, match=r"^Feature 'bad' holds 1 value\(s\) that read as no date, such as "
                       "'soon'"):
        require_bins(bins, [("x",), ("bad",)])
    # Precomputed edges written as the feature writes its dates.
    precomputed = get_slicing_bins(X=X[:, :2], feature_names=["x", "d"], feature_types=[NUMERICAL, DATE],
                                   method="precompute", bins={"d": ["01/03/2020", "01/05/2020", "31/12/2020"]},
                                   reading_of={"d": day_first}.get)[0]
    assert precomputed["d"].tolist() == [pd.Timestamp(day).value for day in ("2020-03-01", "2020-05-01",
                                                                            "2020-12-31")]


@pytest.mark.parametrize("n_segments", [1, 7, 40000])
def test_segment_rows_equal_the_masks(n_segments):
    rng = np.random.default_rng(n_segments)
    codes = rng.integers(-1, min(n_segments, 50), 5000)
    rows, counts = segment_rows(codes, n_segments)
    assert len(rows) == n_segments
    for segment in range(min(n_segments, 50)):
        assert rows[segment].tolist() == np.flatnonzero(codes == segment).tolist()
    assert counts.sum() == np.sum(codes >= 0)


def test_xgboost_stumps_take_the_system_thread_count(monkeypatch):
    from kavrin.testsuite.utils import slicing_utils
    from kavrin.utils import parallel

    seen = []

    class Recorder(slicing_utils.XGBRegressor):
        def fit(self, *args, **kwargs):
            seen.append(self.get_params()["n_jobs"])
            return super().fit(*args, **kwargs)

    monkeypatch.setattr(slicing_utils, "XGBRegressor", Recorder)
    monkeypatch.setattr(parallel, "DEFAULT_N_JOBS", 2)
    X = np.linspace(0, 1, 50)[:, None]
    get_slicing_bins(X=X, feature_names=["x"], feature_types=[NUMERICAL], residuals=X.ravel() > 0.5,
                     method="auto-xgb1", bins=8, n_estimators=3)
    assert seen == [parallel.resolve_n_jobs()] == [min(2, parallel._usable_cores())]
