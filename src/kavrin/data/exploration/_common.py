"""What the exploration views share: the row sample they draw and the pieces of their charts."""

from __future__ import annotations

import numpy as np
import vizorane as vz

from kavrin.data.utils.preprocess import clean_nan_inf, nullable_as_nan
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.validation import feature_index

# "none" draws every row: the dashboard passes its "None" sampling choice lower-cased.
SAMPLE_METHODS = ("random", "none")
# The camera's distance from a cube of 120: the charting layer's 260 suits its own box of 100.
CUBE_DISTANCE = 320
# Blue below zero, white at zero, red above (the signs of the charting layer's signed bars): a
# strong negative value reads as strong as a positive one, where a one-hue scale from the
# minimum would paint it as white as nothing.
DIVERGING_PALETTE = ["#2166ac", "#4393c3", "#92c5de", "#d1e5f0", "#f7f7f7", "#fddbc7", "#f4a582", "#d6604d",
                     "#b2182b"]


def sample_rows(n_rows, sample_size, random_state, sample_method="random"):
    """Row positions to chart: a seeded random draw when there are more rows than wanted.

    When ``sample_size`` is given and below ``n_rows``, NumPy's process-wide generator is
    seeded with ``random_state`` and ``sample_size`` distinct positions are drawn without
    replacement, in the order drawn; otherwise (or with the method "none") every position in
    order, and the generator is left alone.

    Raises
    ------
    ValueError
        When a sample is due and ``sample_method`` is not "random".
    """
    if sample_size is None or n_rows <= sample_size or sample_method == "none":
        return np.arange(n_rows)
    if sample_method not in SAMPLE_METHODS:
        raise ValueError("Unknown sample_method %r; the methods are 'random' and 'none' (every row)."
                         % (sample_method,))
    np.random.seed(random_state)
    return np.random.choice(n_rows, sample_size, replace=False)


def sampled_data(dataset, partition, sample_size, random_state, sample_method="random"):
    """The partition's table, every column, at the rows ``sample_rows`` draws from it: the
    array ``get_data`` gives, at those rows, row-major."""
    return sample_of(dataset, partition, sample_size, random_state, sample_method)[0]


def sample_of(dataset, partition, sample_size, random_state, sample_method="random"):
    """:func:`sampled_data`, and the number of rows of the partition it was drawn from."""
    frame = dataset.get_frame(partition)
    total = frame.shape[0]
    rows = sample_rows(total, sample_size, random_state, sample_method)
    if rows.size != frame.shape[0]:
        # Only the drawn rows are converted to an array.
        frame = frame.take(rows)
    # A nullable column's missing cells come as NaN, as a float column's do.
    return np.array(nullable_as_nan(frame).to_numpy(), order="C"), total


def sample_note(sampled, total):
    """The words that tell a chart of ``sampled`` of ``total`` rows shows a sample (None for
    every row)."""
    if sampled >= total:
        return None
    return "A random sample of {:,} of {:,} rows".format(sampled, total)


def analysed_rows(dataset, features, partition, sample_size, random_state):
    """The rows a multivariate view analyses.

    Returns the features (a list; every column for None), their positions among all
    columns, and the partition's sampled rows (every column) that hold neither a missing
    nor an infinite value in those positions.
    """
    names = dataset.all_feature_names
    features = list(names if features is None else features)
    positions = [feature_index(name, names) for name in features]
    return features, positions, clean_nan_inf(sampled_data(dataset, partition, sample_size, random_state),
                                              clean_features=positions)


def require_drawable(count):
    """Refuse a scatter of more points than a chart draws, naming the argument that samples
    them (the charting layer's own refusal names an argument of its own).

    Raises
    ------
    ValueError
        Naming the number of points, the limit and ``sample_size``.
    """
    limit = vz.plot.config.MAX_POINTS
    if count > limit:
        raise ValueError("A scatter of {:,} rows is more than the {:,} points a chart draws while the page stays "
                         "responsive: pass a sample_size of at most {:,} to draw a random sample of them."
                         .format(count, limit, limit))


def centred_scale(chart, values=None, bound=None):
    """Colour ``chart`` on a visible two-sided scale from -bound to bound, white at zero.

    ``bound`` is given, or else the largest finite absolute value of ``values``; a bound that
    is not positive (all values zero, or none finite) becomes 1, so the scale never shrinks
    to a point.
    """
    if bound is None:
        values = np.abs(np.asarray(values, dtype=float))
        values = values[np.isfinite(values)]
        bound = float(values.max()) if values.size else 0.0
    if not bound > 0:
        bound = 1.0
    chart.set_visualmap(color=DIVERGING_PALETTE, map_range=[-bound, bound],
                        precision=vz.plot.utils.auto_round_num([-bound, bound]))
    return chart


def hide_axis_lines(chart, axes=("yAxis",)):
    """Hide the axis line of the first axis of each kind named."""
    for axis in axes:
        getattr(chart, axis)[0].axisLine = {"show": False}


def coloured_scatter(builder, coordinates, colour, colour_type, feature_color, **settings):
    """A scatter ``builder(**coordinates, ...)`` coloured by a feature: a colour scale for a
    numerical colour feature, one series per category (with a legend) for a categorical one."""
    if colour_type == NUMERICAL:
        chart = builder(**coordinates, samples_color=colour, **settings)
        chart.set_visualmap(title=feature_color, map_min=np.min(colour), map_max=np.max(colour), calculable=True,
                            precision=vz.plot.utils.auto_round_num(colour))
    elif colour_type == CATEGORICAL:
        chart = builder(**coordinates, label=colour, **settings)
        chart.set_legend(title=feature_color)
    else:
        raise ValueError("Unsupported feature_type for coloring variable " + feature_color)
    return chart


def cube_box(chart):
    """Make the box of a three-dimensional chart a cube, seen from far enough that the cube,
    its axis labels and names fit in a square chart."""
    chart.grid.boxWidth = 120
    chart.grid.boxHeight = 120
    chart.grid.boxDepth = 120
    chart.grid.viewControl = {"projection": "perspective", "distance": CUBE_DISTANCE}


def component_scatter(analysis, scores, indices, axis_names, feature_color, sample_method, sample_size,
                      random_state, title=None):
    """Rendered three-dimensional scatter of three columns of an embedding's ``scores``.

    ``analysis`` is the embedding analysis whose last run produced the scores: the colour
    values of ``feature_color`` are taken from its ``original_data`` by the feature's place
    among the analysed features (``analysis.analysed_features``), found by name.
    """
    scores = np.asarray(scores)
    rows = sample_rows(scores.shape[0], sample_size, random_state, sample_method)
    require_drawable(rows.size)
    coordinates = {axis: scores[rows, index] for axis, index in zip(("x", "y", "z"), indices)}
    if feature_color is None:
        chart = vz.scatter3Dplot(**coordinates, sampling=False)
    else:
        dataset = analysis.dataset
        colour_type = dataset.all_feature_types[feature_index(feature_color, dataset.all_feature_names)]
        analysed = getattr(analysis, "analysed_features", None)
        if analysed is None:
            raise RuntimeError("Run the analysis before drawing its scatter.")
        if feature_color not in analysed:
            raise ValueError("Feature %r was not analysed by the last run; the analysed features are %s."
                             % (feature_color, analysed))
        colour = analysis.original_data[rows, analysed.index(feature_color)]
        chart = coloured_scatter(vz.scatter3Dplot, coordinates, colour, colour_type, feature_color, sampling=False)
    for setter, name in zip((chart.set_xaxis, chart.set_yaxis, chart.set_zaxis), axis_names):
        setter(axis_name=name, lim=None)
    cube_box(chart)
    if title is not None:
        chart.set_title(title)
    chart.set_tooltip(precision=4)
    return chart.render()


def require_charted_rows(rows, n_drawn, n_rows, partition, features, colour=None):
    """Refuse a chart that no row would reach: every row drawn misses a value of one of its
    features (or holds an infinite one), so the chart would be empty, or its colour scale
    fail on an empty column.

    Parameters
    ----------
    rows : numpy.ndarray
        The drawn rows that hold a finite value in every charted column.
    n_drawn, n_rows : int
        How many rows were drawn, and how many the partition has (as :func:`sample_of` gives).
    partition : str
        The partition's name.
    features : list of str
        The charted features; ``colour`` the colour feature, when there is one.

    Raises
    ------
    ValueError
        Naming the partition, the features and how many rows were drawn.
    """
    if rows.shape[0]:
        return
    named = ", ".join(map(str, features)) + ("" if colour is None else " and the colour " + str(colour))
    if n_drawn < n_rows:
        where = "No row of the %d sampled from the %d of %r" % (n_drawn, n_rows, partition)
        advice = "sample more rows or choose other features"
    else:
        where = "No row of the %d of %r" % (n_rows, partition)
        advice = "choose other features"
    raise ValueError(where + " has values for all of " + named + " (each misses one or holds an infinite one), "
                     "so there is nothing to chart: " + advice + ".")
