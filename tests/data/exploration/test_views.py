"""One-, two- and three-feature views, through the data set."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.exploration.eda_2d import EDA2D
from kavrin.data.exploration.eda_3d import EDA3D
from kavrin.data.exploration.eda_pca import EDAPCA
from tests.data.exploration.conftest import mixed_table


def bar_points(options):
    return [(point["value"][0], point["value"][1]) for series in options["series"] for point in series["data"]]


def generator_state():
    return np.random.get_state()[1].copy()


def test_eda_1d_charts_by_type(ds):
    density = ds.eda_1d("num1")
    assert density.options["series"][0]["type"] == "line" and density.options["title"]["text"] == "Density of num1"
    histogram = ds.eda_1d("num1", plot_type="histogram", bins=7).options
    assert len(histogram["series"][0]["data"]) == 7 and histogram["yAxis"][0]["axisLine"] == {"show": False}
    # Categories in their sorted order (numbers as numbers), shares of the rows.
    shares = dict(bar_points(ds.eda_1d("code", plot_type="density").options))
    assert list(shares) == ["1", "2", "10"] and sum(shares.values()) == pytest.approx(1.0)
    assert ds.plot("cat").options["title"]["text"] == "Histogram of cat"


def test_eda_1d_shares_leave_missing_values_out():
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"c": ["A", "A", "A", "B", None] * 4, "y": np.arange(20.0)}))
    assert bar_points(ds.eda_1d("c").options) == [("A", 0.75), ("B", 0.25)]


@pytest.mark.parametrize("call, error, message", [
    (lambda ds: ds.eda_1d("mixed"), ValueError, "mixed is of type mixed, which cannot be visualized using eda_1d."),
    (lambda ds: ds.eda_1d("when"), ValueError, "when is of type date"),
    (lambda ds: ds.eda_1d("num1", plot_type="violin"), ValueError, "Unknown plot_type 'violin'"),
    (lambda ds: ds.eda_1d("nope"), ValueError, r"^Feature 'nope' is not in the provided feature_names list\. "
                                             r"The data set's features are: num1, .*, y\.$"),
    (lambda ds: ds.eda_2d("num1", "nope"), ValueError, r"^Feature 'nope' is not in the provided feature_names list"),
    (lambda ds: ds.eda_2d("num1", "num2", feature_color="nope"), ValueError, "features are: num1, "),
    (lambda ds: ds.eda_1d("num1", bins=True), TypeError, r"'bins' has incorrect type \(expected int, got bool\)"),
    (lambda ds: ds.eda_1d(None), TypeError, "'feature' has incorrect type"),
    (lambda ds: ds.eda_2d("when", "cat"), ValueError,
     "The type of when is date, and the type of cat is categorical which is not supported."),
    (lambda ds: ds.eda_2d("num1", "num2", feature_color="mixed"), ValueError,
     "Unsupported feature_type for coloring variable mixed"),
    (lambda ds: ds.eda_2d("num1", "num2", sample_method="random"), TypeError, "unexpected keyword"),
    (lambda ds: ds.eda_3d("num1", "num2", "y", feature_color="when"), ValueError,
     "Unsupported feature_type for coloring variable when"),
    (lambda ds: ds.eda_3d("num1", "num2", "y", sample_size=None), TypeError, "'sample_size' has incorrect type"),
    (lambda ds: EDA3D(ds).run("num1", "num2", "y", sample_size=True), TypeError, "'sample_size' has incorrect type"),
    (lambda ds: EDA3D(ds).run("num1", "num2", "y", sample_size=10, sample_method="Random"), ValueError,
     "Unknown sample_method 'Random'"),
])
def test_view_refusals(ds, call, error, message):
    with pytest.raises(error, match=message):
        call(ds)


@pytest.mark.parametrize("draw, count", [
    (lambda ds: ds.eda_2d("num1", "num2"), 58),
    (lambda ds: EDAPCA(ds).visualize_pca_scatter(np.zeros((60, 3)), sample_size=None), 60),
])
def test_a_scatter_beyond_what_a_chart_draws_names_the_sample_size_to_pass(ds, monkeypatch, draw, count):
    import vizorane as vz

    monkeypatch.setattr(vz.plot.config, "MAX_POINTS", 50)
    with pytest.raises(ValueError) as refused:
        draw(ds)
    assert str(refused.value) == ("A scatter of %d rows is more than the 50 points a chart draws while the page stays "
                                  "responsive: pass a sample_size of at most 50 to draw a random sample of them."
                                  % count)


def test_sampling_is_seeded_and_leaves_the_generator_alone_when_not_due(ds):
    np.random.seed(123)
    before = generator_state()
    ds.eda_1d("num2", sample_size=60)
    ds.eda_2d("num1", "num2", sample_size=None)
    EDA2D(ds).run("num1", "num2", sample_method="none", sample_size=5)
    assert np.array_equal(generator_state(), before)
    first = ds.eda_2d("num2", "y", sample_size=10, random_state=3).options["series"][0]["data"]
    again = ds.eda_2d("num2", "y", sample_size=10, random_state=3).options["series"][0]["data"]
    other = ds.eda_2d("num2", "y", sample_size=10, random_state=4).options["series"][0]["data"]
    assert len(first) == 10 and first == again and first != other


def test_eda_2d_chart_kinds_and_cleaning(ds, table):
    scatter = ds.eda_2d("num1", "num2", smoother_order=2).options
    # Rows with a missing x are left out; the trend curve is a second series.
    assert len(scatter["series"][0]["data"]) == 58 and scatter["series"][1]["type"] == "line"
    coloured = ds.eda_2d("num2", "y", feature_color="num1").options
    assert coloured["visualMap"]["min"] == pytest.approx(table["num1"].min())
    assert len(coloured["series"][0]["data"]) == 58
    legend = ds.eda_2d("num2", "y", feature_color="cat").options
    assert sorted(legend["legend"]["data"]) == ["a", "b", "c"] and legend["legend"]["title"] == "cat"
    assert ds.eda_2d("cat", "num1").options["series"][0]["type"] == "boxplot"
    lying = ds.eda_2d("num1", "cat").options
    assert lying["xAxis"][0]["name"] == "num1" and lying["yAxis"][0]["type"] == "category"
    assert ds.eda_2d("when", "y").options["xAxis"][0]["type"] == "time"


@pytest.mark.parametrize("x, y", [("cat", "num1"), ("num1", "num2"), ("cat", "code")])
def test_a_chart_of_a_sample_says_how_many_rows_it_shows(ds, table, x, y):
    # The box plot of a sample shows the sample's outliers, not those of every row.
    sampled = ds.eda_2d(x, y, sample_size=10).options
    assert sampled["title"]["text"] == "A random sample of 10 of {:,} rows".format(len(table))
    assert "title" not in ds.eda_2d(x, y).options
    assert "title" not in ds.eda_2d(x, y, sample_size=len(table)).options


def test_eda_2d_dodged_shares_are_the_joint_distribution(ds, table):
    result = ds.eda_2d("cat", "code")
    points = bar_points(result.options)
    assert sum(share for _, share in points) == pytest.approx(1.0)
    expected = pd.crosstab(table["cat"], table["code"], normalize="all")
    series_names = [series["name"] for series in result.options["series"]]
    for series, code in zip(result.options["series"], series_names):
        for point in series["data"]:
            assert point["value"][1] == pytest.approx(expected.loc[point["value"][0], int(code)])
    assert result.options["yAxis"][0]["name"] == "Percentage" and result.options["legend"]["title"] == "code"
    assert result.inputs == {"dataset": "main", "feature_color": None, "feature_x": "cat", "feature_y": "code",
                             "random_state": 0, "sample_method": "random", "sample_size": None,
                             "smoother_order": None}


def test_eda_3d_defaults_and_colour():
    rng = np.random.RandomState(1)
    ds = LocalDataSet(name="big")
    ds.load_dataframe(pd.DataFrame({"a": rng.normal(size=5000), "b": rng.normal(size=5000),
                                    "c": rng.normal(size=5000), "colour": rng.uniform(3, 17, size=5000)}))
    result = ds.eda_3d("a", "b", "c", feature_color="colour")
    options = result.options
    assert len(options["series"][0]["data"]) == 1000
    assert options["grid3D"]["boxWidth"] == options["grid3D"]["boxDepth"] == 120
    # A cube 1.2 times the charting layer's box, seen from at least 1.2 times its distance of 260.
    assert options["grid3D"]["viewControl"]["distance"] >= 312
    assert options["visualMap"]["text"][0] == "colour" and 3 <= options["visualMap"]["min"] < 3.1
    assert ds.eda_3d("a", "b", "c").options["series"][0]["data"] == ds.eda_3d("a", "b", "c").options["series"][0][
        "data"]
    assert result.inputs == {"dataset": "main", "feature_color": "colour", "feature_x": "a", "feature_y": "b",
                             "feature_z": "c", "random_state": 0, "sample_method": "random", "sample_size": 1000}


@pytest.mark.parametrize("partition, sample_size, numbers_only", [
    ("main", None, False), ("main", 25, False), ("main", 60, False), ("train", 15, False), ("test", None, False),
    ("main", 25, True), ("train", None, True),
])
def test_a_sample_is_the_array_of_the_partition_at_the_drawn_rows(ds, partition, sample_size, numbers_only):
    from kavrin.data.exploration._common import sample_rows, sampled_data

    if numbers_only:
        table = pd.DataFrame(ds.get_data()[:, [0, 1, 6]].astype(float), columns=["num1", "num2", "y"])
        ds = LocalDataSet(name="numbers")
        ds.load_dataframe(table)
    ds.set_random_split(test_ratio=0.25, random_state=1)
    expected = ds.get_data(dataset=partition)
    expected = expected[sample_rows(expected.shape[0], sample_size, 7)]
    sample = sampled_data(ds, partition, sample_size, 7)
    assert sample.dtype == expected.dtype and sample.flags.c_contiguous == expected.flags.c_contiguous
    assert pd.DataFrame(sample).equals(pd.DataFrame(expected))
    sample[:] = 0  # a copy: the data set keeps its values
    assert pd.DataFrame(sampled_data(ds, partition, sample_size, 7)).equals(pd.DataFrame(expected))


def _without_ids(options):
    if isinstance(options, dict):
        return {key: _without_ids(value) for key, value in options.items() if key != "chart_id"}
    if isinstance(options, list):
        return [_without_ids(value) for value in options]
    return options


def _plain_and_nullable():
    """One table twice: numbers with NaN (and integer categories with None), and the same in
    pandas' nullable types, Float64 and Int64, whose missing cells are pd.NA."""
    rng = np.random.RandomState(5)
    n = 40
    f = rng.normal(size=n)
    f[[2, 9]] = np.nan
    i = rng.randint(0, 50, n).astype(float)
    i[[4, 9, 30]] = np.nan
    code = rng.choice([1, 2, 10], n).astype(object)
    code[[1, 7]] = None
    plain = pd.DataFrame({"f": f, "i": i, "code": code, "cat": rng.choice(["a", "b"], n), "y": rng.normal(size=n)})
    nullable = plain.assign(f=pd.array(f, dtype="Float64"), i=pd.array(i, dtype="Int64"),
                            code=pd.array(code, dtype="Int64"))
    data_sets = []
    for table in (plain, nullable):
        data_set = LocalDataSet()
        data_set.load_dataframe(table)
        data_set.set_feature_type("code", "categorical")
        data_sets.append(data_set)
    assert data_sets[0].all_feature_types == data_sets[1].all_feature_types
    return data_sets


@pytest.mark.parametrize("view", [
    lambda ds: ds.eda_1d("f"),
    lambda ds: ds.eda_1d("i", plot_type="histogram"),
    lambda ds: ds.eda_1d("code"),
    lambda ds: ds.eda_2d("f", "i"),
    lambda ds: ds.eda_2d("f", "i", feature_color="code"),
    lambda ds: ds.eda_2d("code", "f"),
    lambda ds: ds.eda_correlation(),
    lambda ds: ds.eda_pca(features=["f", "i", "code"], categorical_encoding="onehot"),
])
def test_nullable_numbers_give_the_views_of_numbers_with_nan(view):
    plain, nullable = _plain_and_nullable()
    expected, result = view(plain), view(nullable)
    assert _without_ids(result.options) == _without_ids(expected.options)
    if expected.table is not None:
        pd.testing.assert_frame_equal(result.table, expected.table)


def _disjoint_values():
    """60 rows: "a" full; "b" only in rows 0 and 1; "c" only where "b" is missing."""
    rng = np.random.RandomState(2)
    b, c = np.full(60, np.nan), rng.uniform(size=60)
    b[:2], c[:2] = [1.0, 2.0], np.nan
    data = LocalDataSet(name="sparse")
    data.load_dataframe(pd.DataFrame({"a": rng.normal(size=60), "b": b, "c": c}))
    return data


@pytest.mark.parametrize("call, message", [
    (lambda ds: ds.eda_2d("b", "c"),
     "No row of the 60 of 'main' has values for all of b, c (each misses one or holds an infinite one), so "
     "there is nothing to chart: choose other features."),
    # Sampling comes first: a sample of rows that all miss b charts nothing, though rows 0 and 1 would.
    (lambda ds: EDA2D(ds).run("a", "b", sample_size=5, random_state=0),
     "No row of the 5 sampled from the 60 of 'main' has values for all of a, b (each misses one or holds an "
     "infinite one), so there is nothing to chart: sample more rows or choose other features."),
    (lambda ds: ds.eda_2d("a", "b", feature_color="c"),
     "No row of the 60 of 'main' has values for all of a, b and the colour c "),
    (lambda ds: ds.eda_3d("a", "b", "c", sample_size=100),
     "No row of the 60 of 'main' has values for all of a, b, c "),
    (lambda ds: ds.eda_3d("a", "a", "c", feature_color="b"),
     "No row of the 60 of 'main' has values for all of a, a, c and the colour b "),
])
def test_a_chart_that_no_row_reaches_is_refused_by_its_features(call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        call(_disjoint_values())


def _with_dates(name, when):
    """A data set of the exploration table with the dates ``when`` as its column "when"."""
    data_set = LocalDataSet(name=name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        data_set.load_dataframe(mixed_table().assign(when=when))
    return data_set


def _zoned_and_naive(zone):
    """The exploration table with "when" as zoned date-times (two gaps) and as their naive
    wall-clock copy."""
    zoned = pd.Series(pd.date_range("2019-03-29 22:30", periods=60, freq="5h", tz=zone))
    zoned[[4, 9]] = pd.NaT
    return [_with_dates("zoned", when) for when in (zoned, zoned.dt.tz_localize(None))]


@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC", "America/Santiago"])
@pytest.mark.parametrize("view", [
    lambda ds: ds.eda_2d("when", "y"),
    lambda ds: ds.eda_2d("when", "y", smoother_order=3),
    lambda ds: ds.eda_2d("when", "y", feature_color="num1"),
    lambda ds: ds.eda_2d("when", "num2", feature_color="cat", sample_size=20),
])
def test_a_zoned_date_charts_as_its_wall_clock_copy_in_its_zone(zone, view):
    zoned, naive = (_without_ids(view(data_set).options) for data_set in _zoned_and_naive(zone))
    assert zoned["xAxis"][0]["name"] == "when (%s)" % zone
    zoned["xAxis"][0]["name"] = "when"
    assert zoned == naive


def test_a_zoned_open_end_is_drawn_at_its_date():
    """An open end 9999-12-31 held in UTC beside the other dates of a database export (the
    previous version drew it as a missing point)."""
    when = pd.Series(pd.date_range("2019-01-01", periods=60, freq="D", unit="us", tz="UTC"))
    when[3] = pd.Timestamp("9999-12-31", tz="UTC")
    charts = [_without_ids(_with_dates("open", held).eda_2d("when", "y").options)
              for held in (when, when.dt.tz_localize(None))]
    assert [point[0] for point in charts[0]["series"][0]["data"][2:5]] == [
        "2019-01-03T00:00:00", "9999-12-31T00:00:00", "2019-01-05T00:00:00"]
    charts[0]["xAxis"][0]["name"] = "when"
    assert charts[0] == charts[1]
