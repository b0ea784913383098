"""The weak-segment slicing engine: segments of one or two features, their scores, weak flags and charts."""

from __future__ import annotations

import warnings
from typing import List, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
from sklearn.exceptions import UndefinedMetricWarning
import vizorane as vz

from kavrin.data.dataset import LocalDataSet  # noqa: F401  (the declared type of ``dataset``)
from kavrin.data.utils.dates import DateColumns, clock_time, columns_of
from kavrin.models.base import ModelBase  # noqa: F401  (the declared type of ``model``)
from kavrin.testsuite.base import TestBase
from kavrin.testsuite.utils.slicing_utils import (NAT_NS, category_codes, edges_ns, segment_rows,
                                                 segment_values, sliced_type, value_codes)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from kavrin.utils.validation import feature_index

_SCORE_POSITION = [[0, 10], [0, 6]]
_COUNTS_POSITION = [[0, 10], [6.5, 9]]
_HEATMAP_POSITIONS = [[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]]
# Pixels left of the panels of a slicing figure for the y axes' numbers and names, where its
# grids do not grow to hold them (which keeps the steps above their bars).
AXIS_ROOM = 70
# Columns of a segment record that identify rows for programs and stay out of the table.
_ROW_KEYS = ("Sample_ID", "Sample_Dataset", "Segment_Info")


_ONE_NS = pd.Timedelta(1, "ns")


def _starts_its_day(instant, zone):
    """Whether ``instant`` is the first instant of its day on the zone's clock: the date the
    clock shows moves on at it. Where a zone skips its midnight (Santiago on 2024-09-08) the
    day starts at 01:00; where the clock turns back over midnight the second 00:00 does not
    start a day."""
    try:
        before = instant - _ONE_NS
    except (OverflowError, ValueError):
        before = pd.NaT
    if pd.isna(before):
        # The first nanosecond that can be held has no instant before it: it is past midnight.
        return False
    return clock_time(before, zone).date() != clock_time(instant, zone).date()


def _fraction_text(nanoseconds):
    """The fraction of a second, to the milli-, micro- or nanosecond it needs to be exact."""
    if not nanoseconds:
        return ""
    for digits in (3, 6):
        unit = 10 ** (9 - digits)
        if nanoseconds % unit == 0:
            return "." + format(nanoseconds // unit, "0%dd" % digits)
    return "." + format(nanoseconds, "09d")


def _offset_text(wall):
    offset = wall.utcoffset()
    sign = "-" if offset < pd.Timedelta(0) else "+"
    seconds = int(abs(offset).total_seconds())
    text = "%s%02d:%02d" % (sign, seconds // 3600, seconds % 3600 // 60)
    return text + (":%02d" % (seconds % 60) if seconds % 60 else "")


def _shows_twice(wall, zone):
    """Whether the zone's clock shows the time of ``wall`` twice (the hour repeated when the
    clock turns back), so that the clock alone does not say which instant it is."""
    clock = wall.tz_localize(None)
    try:
        return clock.tz_localize(zone, ambiguous=True) != clock.tz_localize(zone, ambiguous=False)
    except (ValueError, TypeError):
        return True


def date_edge_text(edge, zone=None):
    """The text of a date edge in a segment's label: its day ("2019-01-02") where it is the
    start of a day, else its time of day, to the second or to the fraction of a second that
    it falls at ("2019-01-02 21:36:00", "2019-01-02 10:17:08.571428608").

    The edges are cut at instants inside days (uniform and quantile cuts), and a label must
    hold exactly the rows of its segment as a reader reads it: a row on the edge's day but
    before the edge lies in the segment below. Only the exact edge keeps every row on its
    side, so the text is never rounded.

    A zoned feature's edges (naive time stamps counted in UTC) show on the clock of its
    ``zone``, as its rows read; the UTC offset is added where that clock shows the time twice.
    """
    instant = pd.Timestamp(edge)
    if pd.isna(instant):
        return "NaT"
    instant = instant.as_unit("ns")
    wall = clock_time(instant, zone)
    day = "%04d-%02d-%02d" % (wall.year, wall.month, wall.day)
    if _starts_its_day(instant, zone):
        return day
    text = "%s %02d:%02d:%02d" % (day, wall.hour, wall.minute, wall.second) + _fraction_text(
        wall.microsecond * 1000 + wall.nanosecond)
    if wall.tz is not None and _shows_twice(wall, wall.tz):
        text += _offset_text(wall)
    return text


# What an outer side of a label shows where its segment holds rows beyond the edge.
OPEN_BELOW = "-inf"
OPEN_ABOVE = "inf"
# A text of the shortest form comes first: numbers at two decimals, then one decimal more at
# a time up to the digits that give back the edge itself.
_FEWEST_DECIMALS = 2
# Float cuts of date-times (uniform widths, quantiles between two rows) are computed on
# nanosecond counts near 1e18, whose floats lie 256 ns apart: a few of those steps are the
# arithmetic's, not the cut's.
_CUT_NOISE_STEPS = 8
_DATE_STEPS = (pd.Timedelta(1, "s").value, pd.Timedelta(1, "ms").value, pd.Timedelta(1, "us").value)
# A day that a label's closing edge names holds at least this long past its start.
_SHORTEST_DAY = pd.Timedelta(22, "h").value


def bin_extents(values, rows):
    """The lowest and the highest value of each bin (None for an empty bin), from the
    values :func:`~kavrin.testsuite.utils.slicing_utils.segment_values` gave and the row
    positions of every bin."""
    lows, highs = [], []
    for positions in rows:
        if positions.size:
            held = values[positions]
            lows.append(held.min().item())
            highs.append(held.max().item())
        else:
            lows.append(None)
            highs.append(None)
    return lows, highs


def joined_extents(*extents):
    """The extents of bins whose rows are those of every partition given, cut at the same edges."""
    lows, highs = [], []
    for bin_lows in zip(*(extent[0] for extent in extents)):
        present = [value for value in bin_lows if value is not None]
        lows.append(min(present) if present else None)
    for bin_highs in zip(*(extent[1] for extent in extents)):
        present = [value for value in bin_highs if value is not None]
        highs.append(max(present) if present else None)
    return lows, highs


def _number_texts(edge):
    """Texts of a numeric edge from two decimals up to the ones that read back as the edge."""
    edge = float(edge)
    if not np.isfinite(edge):
        return [format(edge, "0.2f")]
    shortest = np.format_float_positional(edge, unique=True, trim="-")
    decimals = len(shortest.partition(".")[2])
    return [format(edge, "0.%df" % digits) for digits in range(_FEWEST_DECIMALS, max(decimals, _FEWEST_DECIMALS) + 1)]


class _Edges:
    """How the edges of one feature's bins are printed and read: numbers as decimals, dates
    as :func:`date_edge_text` writes them."""

    def __init__(self, edges, is_date, zone):
        self.is_date = is_date
        self.zone = zone
        if is_date:
            self.values = [int(value) for value in edges_ns(edges)]
            present = [value for value in self.values if value != NAT_NS]
            # The edges of a feature without dates are missing: they print as they are.
            self.noise = 0
            if len(present) == len(self.values):
                magnitude = max(abs(value) for value in present)
                self.noise = _CUT_NOISE_STEPS * int(np.ceil(np.spacing(float(magnitude))))
        else:
            self.values = [float(value) for value in np.asarray(edges, dtype=float)]

    def candidates(self, position):
        """(text, instant or number it reads as) of edge ``position``, shortest first; the
        last one is the edge itself."""
        value = self.values[position]
        if not self.is_date:
            return [(text, float(text)) for text in _number_texts(value)]
        stamps = []
        for step in _DATE_STEPS if self.noise else ():
            # The instant to the step nearest the edge, within the cut's float noise.
            rounded = (value + step // 2) // step * step
            if abs(rounded - value) <= self.noise and rounded not in stamps:
                stamps.append(rounded)
        if value not in stamps:
            stamps.append(value)
        return [(date_edge_text(np.datetime64(stamp, "ns"), self.zone), stamp) for stamp in stamps]

    def closing_end(self, text, read):
        """The last value a closing "]" edge holds: a day holds its whole length."""
        if self.is_date and len(text) == 10:
            return read + _SHORTEST_DAY
        return read


def range_labels(edges, extents, is_date, zone=None):
    """The labels of the bins of ``edges``: "[lower, upper)", and "]" for the last bin.

    Each edge is printed in the shortest form that keeps every row on its side as a reader
    reads the label (numbers with two decimals, or more where two would move a row or print
    two edges alike; a date as :func:`date_edge_text` writes it, less the float noise of its
    cut), so that the labels differ and the rows a label reads are its segment's. An outer
    bin that holds rows beyond every printed form of its edge (a partition cut at another's
    edges) shows that side open: "(-inf, upper)" or "[lower, inf)"; a side holding an
    infinite value itself closes on it ("[-inf, " or ", inf]").

    Parameters
    ----------
    edges : array-like
        The k + 1 edges of k bins, numbers or date-times.
    extents : tuple of two lists
        The lowest and the highest value of each bin's rows (None for an empty bin), as
        :func:`bin_extents` gives them, over every partition the labels name.
    is_date : bool
        Whether the edges are date-times.
    zone : str or tzinfo, default=None
        The time zone whose clock a date feature's labels show (see :func:`date_edge_text`).
    """
    lows, highs = extents
    shape = _Edges(edges, is_date, zone)
    values = shape.values
    last = len(values) - 1
    # Around edge i: the highest row below it (in the bins before it) and the lowest at or
    # above it (in the bins from it on).
    below, above = [None] * (last + 1), [None] * (last + 1)
    for position in range(1, last + 1):
        high = highs[position - 1]
        below[position] = high if below[position - 1] is None else (
            below[position - 1] if high is None else max(high, below[position - 1]))
    for position in range(last - 1, -1, -1):
        low, after = lows[position], above[position + 1]
        above[position] = low if after is None else (after if low is None else min(low, after))
    # A row beyond an outer edge may still lie within a shorter text of it ("0.36" of 0.3621
    # holds 0.3602): only where no text holds it does that side open. Opening one side frees
    # its neighbour's text, so the texts are chosen again until no side needs to open.
    open_below = open_above = False
    while True:
        texts, reads = _edge_texts(shape, below, above, highs, open_below, open_above)
        more_below = not open_below and lows[0] is not None and reads[0] > lows[0]
        more_above = not open_above and highs[-1] is not None and shape.closing_end(texts[last],
                                                                                    reads[last]) < highs[-1]
        if not (more_below or more_above):
            break
        open_below, open_above = open_below or more_below, open_above or more_above
    # An infinite row is held by a side closed on it: "(-inf" would leave it out as read.
    opened_below = ("[" if lows[0] == -np.inf else "(") + OPEN_BELOW
    opened_above = OPEN_ABOVE + ("]" if highs[-1] == np.inf else ")")
    labels = []
    for position in range(last):
        lower = opened_below if position == 0 and open_below else "[" + texts[position]
        if position == last - 1:
            upper = opened_above if open_above else texts[last] + "]"
        else:
            upper = texts[position + 1] + ")"
        labels.append(lower + ", " + upper)
    return labels


def _edge_texts(shape, below, above, highs, open_below, open_above):
    """The text of every edge and the value it reads as (None for an open side), edges of one
    value printed alike."""
    values = shape.values
    last = len(values) - 1
    texts, reads = [None] * (last + 1), [None] * (last + 1)
    printed = None
    start = 0
    while start <= last:
        stop = start
        while stop < last and values[stop + 1] == values[start]:
            stop += 1
        shown = [position for position in range(start, stop + 1)
                 if not (position == 0 and open_below) and not (position == last and open_above)]
        if shown:
            following = values[stop + 1] if stop < last else None
            text, read = _edge_text(shape, shown, start, below, above, highs, last, printed, following)
            for position in shown:
                texts[position], reads[position] = text, read
            printed = read
        start = stop + 1
    return texts, reads


def _edge_text(shape, shown, first, below, above, highs, last, printed, following):
    """The first text of an edge (``shown`` its positions, all at one value) that keeps every
    row on its side, follows the edge printed before it and stays below the next edge."""
    candidates = shape.candidates(first)
    for text, read in candidates[:-1]:
        if printed is not None and not read > printed:
            continue
        if following is not None and not read < following:
            continue
        fits = True
        for position in shown:
            if position < last and above[position] is not None and read > above[position]:
                fits = False
            if 0 < position < last and below[position] is not None and not read > below[position]:
                fits = False
            if position == last and highs[-1] is not None and shape.closing_end(text, read) < highs[-1]:
                fits = False
        if fits:
            return text, read
    # The edge itself keeps every row where its bins put it.
    return candidates[-1]


def _require_edges(feature, edges):
    if len(edges) < 2:
        raise ValueError("The bins of feature %r must hold at least two edges, got %d." % (feature, len(edges)))


def _step_points(scores, grid_size):
    """A step line over [0, 1] with one equal-width step per segment, sampled at ``grid_size`` points."""
    grids_x = np.linspace(0, 1, grid_size)
    idx = np.digitize(grids_x, bins=np.linspace(0, 1, len(scores) + 1)[1:-1], right=False)
    return grids_x, idx


def heatmap_range(scores, threshold, score_sign):
    """The colour range of a heat map of ``scores``: from the lowest score less 0.1 up to
    ``threshold`` when a higher score is better (``score_sign`` positive), else from
    ``threshold`` up to the highest score plus 0.1; None without a threshold."""
    if threshold is None:
        return None
    with warnings.catch_warnings():
        # A grid of empty cells has no score; its end of the range is NaN.
        warnings.simplefilter("ignore", RuntimeWarning)
        if score_sign > 0:
            return [np.nanmin(scores) - 0.1, threshold]
        return [threshold, np.nanmax(scores) + 0.1]


def _one_feature_figure(mainplot, ticks, counts, feature_name, name, threshold, metric, multi=False):
    """The score chart ``mainplot`` (x axis hidden, threshold line) over a bar chart of the
    segment sizes, as one figure; returns its chart options. Several models' figures carry a
    legend, and their counts axis is divided as the charting package chooses."""
    mainplot.set_yaxis(axis_name=metric)
    mainplot.xAxis[0].show = False
    mainplot.yAxis[0].axisLine = {"show": False}
    if threshold is not None and not multi:
        mainplot.add_hline(threshold, line_type="dashed", color="red")
    mainplot.set_tooltip(precision=4)
    if threshold is not None and multi:
        mainplot.add_hline(threshold, line_type="dashed", color="red")
    densplot = vz.barplot(x=ticks, y=counts, orient="vertical")
    densplot.set_xaxis(axis_name=feature_name, axis_label_rotate=20)
    if multi:
        densplot.set_yaxis(axis_name="Counts")
    else:
        densplot.set_yaxis(axis_name="Counts", split_number=2)
    densplot.set_tooltip(precision=0)
    combine = vz.SubPlots([mainplot, densplot], subplots_grid=[10, 10],
                          subplots_position=[_SCORE_POSITION, _COUNTS_POSITION])
    combine.set_title(name)
    if multi:
        combine.set_legend()
        combine.set_grid(contain_label=False, right="20%")
        for grid in combine.grid:
            grid.left = AXIS_ROOM
    return combine.render()


class SlicingTestBase(TestBase):
    """Base of the weak-segment slicing tests.

    A slicing test cuts the rows of one partition into segments of one feature (its
    categories, or the bins of a numerical or date feature) or of a pair of features (the
    cells of their grid), scores every segment with a score function of its own, flags the
    segments whose score is on the wrong side of a threshold as weak, and charts the scores.

    Each feature's segment membership is computed once for all rows (a segment code per row;
    categories are mapped to codes in bulk), and the rows of all segments come from one sort
    of those codes.

    Concrete tests derive from this class, set ``key`` and the display name ``name``, build
    a Bin dictionary and a score function ``score_func(sample_idx, **kwargs)`` for their
    partition and call :meth:`_run` once per feature or pair of features.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test; its ``all_feature_names`` and ``all_feature_types`` locate
        and type the columns of the feature matrices handed to :meth:`_run`.
    model : ModelBase, or tuple or list of ModelBase
        The model under test, or the models compared.
    """

    def __init__(self, dataset: LocalDataSet, model: Union[ModelBase, Tuple, List]):
        super().__init__(dataset=dataset, model=model)

    # -- one-feature charts ------------------------------------------------------------------

    @staticmethod
    @typed
    def _visualize_1D_categorical(scores, ticks, counts, feature_name, name, threshold: Union[float, int] = None,
                                  metric: str = None):
        """Bars of the segment scores (with a dashed red line at ``threshold``) over bars of
        the segment sizes, for the categories of one feature; returns the chart options."""
        mainplot = vz.barplot(x=ticks, y=scores, orient="vertical")
        return _one_feature_figure(mainplot, ticks, counts, feature_name, name, threshold, metric)

    @staticmethod
    @typed
    def _visualize_1D_numerical(scores, ticks, counts, feature_name, name, grid_size: int = 1000,
                                threshold: Union[float, int] = None, metric: str = None):
        """A step line of the segment scores, one equal-width step per bin (with a dashed red
        line at ``threshold``), over bars of the segment sizes; returns the chart options."""
        grids_x, idx = _step_points(scores, grid_size)
        mainplot = vz.lineplot(grids_x, scores[idx])
        mainplot.set_xaxis(lim=[0, 1])
        return _one_feature_figure(mainplot, ticks, counts, feature_name, name, threshold, metric)

    # -- two-feature chart -------------------------------------------------------------------

    @staticmethod
    @typed
    def _visualize_2D(scores, ticks, counts, feature_names, name, map_range: Union[List, Tuple] = None,
                      metric: str = None):
        """A heat map of the cell scores (first feature across, second up) flanked by the
        segment sizes of the second feature (left) and of the first (below); returns the
        chart options."""
        title = str(name) + " with Metric " + str(metric)
        colors = list(vz.plot.config.DEFAULT_SQUENCIAL_PALETTE) + ["#eeeeee"]
        mainplot = vz.Figure()
        fig = vz.heatmap(data=scores)
        fig.set_visualmap(color=colors, calculable=True)
        mainplot.add(fig)
        mainplot.xAxis[0].show = False
        mainplot.yAxis[0].show = False
        mainplot.set_visualmap(calculable=True, map_range=map_range)
        mainplot.set_tooltip(precision=4)
        densplot_bottom = vz.barplot(x=ticks[0], y=counts[0], orient="vertical", bar_width="100%")
        densplot_bottom.set_xaxis(axis_name=feature_names[0], axis_label_rotate=20)
        densplot_bottom.yAxis[0].show = False
        densplot_bottom.set_tooltip(precision=0)
        densplot_left = vz.barplot(x=ticks[1], y=counts[1], orient="horizontal", bar_width="100%")
        densplot_left.set_yaxis(axis_name=feature_names[1], name_location="start", name_gap=5)
        densplot_left.xAxis[0].show = False
        densplot_left.set_tooltip(precision=0)
        combine = vz.SubPlots([mainplot, densplot_left, densplot_bottom], subplots_grid=[10, 10],
                              subplots_position=_HEATMAP_POSITIONS)
        combine.set_title(title)
        return combine.render()

    # -- multi-model charts ------------------------------------------------------------------

    @staticmethod
    @typed
    def _visualize_1D_categorical_multi(scores, ticks, counts, labels, feature_name, name,
                                        threshold: Union[float, int] = None, metric: str = None):
        """Every model's segment scores as bars side by side, one series per model (with a
        dashed red line at ``threshold``), over bars of the segment sizes; returns the chart
        options."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for model_name, score in scores.items():
            label = labels[model_name]
            grids_x_all.append(ticks)
            grids_y_all.append(score)
            grids_label_all.append(label)
        mainplot = vz.barplot(x=np.array(grids_x_all).ravel(), y=np.array(grids_y_all).ravel(),
                              label=np.array(grids_label_all).ravel(), orient="vertical")
        return _one_feature_figure(mainplot, ticks, counts, feature_name, name, threshold, metric, multi=True)

    @staticmethod
    @typed
    def _visualize_1D_numerical_multi(scores, ticks, counts, labels, feature_name, name, grid_size: int = 1000,
                                      threshold: Union[float, int] = None, metric: str = None):
        """Every model's segment scores as a step line over [0, 1], one equal-width step per
        segment and one series per model (with a dashed red line at ``threshold``), over bars
        of the segment sizes; returns the chart options."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for model_name, score in scores.items():
            label = labels[model_name]
            grids_x, idx = _step_points(score, grid_size)
            grids_x_all.append(grids_x)
            grids_y_all.append(np.asarray(score)[idx])
            grids_label_all.append(np.asarray(label)[idx])
        mainplot = vz.lineplot(np.array(grids_x_all).ravel(), np.array(grids_y_all).ravel(),
                               label=np.array(grids_label_all).ravel())
        mainplot.set_xaxis(lim=[0, 1])
        return _one_feature_figure(mainplot, ticks, counts, feature_name, name, threshold, metric, multi=True)

    # -- scoring -----------------------------------------------------------------------------

    @staticmethod
    def _evaluate_segment(score_func, sample_idx, **score_func_kwargs):
        """Size and score of one segment.

        Parameters
        ----------
        score_func : callable
            Called as ``score_func(sample_idx, **score_func_kwargs)``; returns the score.
        sample_idx : numpy.ndarray of int
            Row positions of the segment, from 0.
        **score_func_kwargs
            Passed on to ``score_func``.

        Returns
        -------
        tuple
            ``(count, score)``: the number of rows, and the score (NaN, without calling
            ``score_func``, for an empty segment).
        """
        count = sample_idx.shape[0]
        if count > 0:
            with warnings.catch_warnings():
                # A small segment often holds one class only, or no predicted positive:
                # scikit-learn warns for each such segment, a flood in a notebook, while
                # the score already falls back to NaN or to the value the metric defines.
                warnings.simplefilter("ignore", UndefinedMetricWarning)
                score = score_func(sample_idx, **score_func_kwargs)
        else:
            score = np.nan
        return count, score

    def _score_segments(self, rows, score_func, score_func_kwargs):
        for sample_idx in rows:
            yield sample_idx, self._evaluate_segment(score_func=score_func, sample_idx=sample_idx,
                                                     **score_func_kwargs)

    # -- one-feature evaluators --------------------------------------------------------------

    @typed
    def _eval_1D_categorical(self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_func,
                             name: str = None, **score_func_kwargs):
        """Segments of one categorical feature, one per entry of its category list.

        A row belongs to the segment of the category its value equals (no conversion: text
        never equals a number, a missing value or category matches nothing); a category
        listed twice yields two identical segments; rows whose value is not listed belong to
        no segment.

        Returns
        -------
        tuple
            ``(res_value, options)``: one Segment record per listed category, in list order,
            and the chart options of :meth:`_visualize_1D_categorical`.
        """
        categories = list(bins_dict[features[0]])
        codes = category_codes(X[:, features_idx[0]], categories, keep="first")
        rows, _ = segment_rows(codes, len(categories))
        # Every listed category takes the rows of its first equal entry in the list.
        first = category_codes(categories, categories, keep="first")
        empty = np.zeros(0, dtype=np.int64)
        segments = [rows[position] if position >= 0 else empty for position in first]
        res_value = []
        for value, (sample_idx, (count, score)) in zip(
                categories, self._score_segments(segments, score_func, score_func_kwargs)):
            res_value.append({
                "Feature": features[0], "Segment": value, "Size": count, metric: score,
                "Sample_ID": sample_idx, "Sample_Dataset": dataset, "Segment_Info": {features[0]: value},
                "Threshold": threshold,
            })
        counts = np.array([record["Size"] for record in res_value])
        scores = np.array([record[metric] for record in res_value])
        ticks = np.array([record["Segment"] for record in res_value]).astype(str)
        options = self._visualize_1D_categorical(scores=scores, ticks=ticks, counts=counts, threshold=threshold,
                                                 feature_name=features[0],
                                                 name=name if name is not None else self.name, metric=metric)
        return res_value, options

    @typed
    def _eval_1D_numerical(self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_func,
                           name: str = None, **score_func_kwargs):
        """Segments of one numerical or date feature, one per bin of its edges.

        k + 1 edges make k bins closed on the left; the first bin also takes the values
        below the first edge, the last bin the values from its lower edge up (beyond the last
        edge included). A row missing the value (NaN, a missing date) belongs to no bin, as a
        row whose category is not listed belongs to no categorical segment, so the sizes add
        up to the rows that have a value. Every bin yields a record, empty ones included,
        labelled "[lower, upper)" ("]" for the last bin) as :func:`range_labels` prints the
        partition's rows.

        Returns
        -------
        tuple
            ``(res_value, options)``: one Segment record per bin, lowest first, and the chart
            options of :meth:`_visualize_1D_numerical`.
        """
        bins = bins_dict[features[0]]
        _require_edges(features[0], bins)
        feature_type = self.dataset.all_feature_types[features_idx[0]]
        _, rows, labels = self._bins(X, features_idx[0], features[0], feature_type, bins)
        res_value = []
        for val, (sample_idx, (count, score)) in enumerate(self._score_segments(rows, score_func, score_func_kwargs)):
            res_value.append({
                "Feature": features[0], "Segment": labels[val], "Size": count, metric: score,
                "Sample_ID": sample_idx, "Sample_Dataset": dataset,
                "Segment_Info": {features[0]: {"type": feature_type, "lower": bins[val], "upper": bins[val + 1]}},
                "Threshold": threshold,
            })
        ticks = np.array([record["Segment"] for record in res_value])
        counts = np.array([record["Size"] for record in res_value])
        scores = np.array([record[metric] for record in res_value])
        options = self._visualize_1D_numerical(scores=scores, ticks=ticks, counts=counts, threshold=threshold,
                                               feature_name=features[0],
                                               name=name if name is not None else self.name, metric=metric)
        return res_value, options

    # -- two-feature evaluator ---------------------------------------------------------------

    def _axis(self, X, feature, position, bins_dict):
        """Segment codes, segment count, labels and edges (None for categories) of one axis."""
        feature_type = self.dataset.all_feature_types[position]
        column = X[:, position]
        if feature_type == CATEGORICAL:
            categories = bins_dict[feature]
            # A missing or unlisted value gets -1 and falls in no cell, as in one-feature slicing.
            codes = category_codes(column, categories, keep="last")
            return codes, len(categories), [str(tick) for tick in np.asarray(categories).astype(str)], None
        if feature_type in (NUMERICAL, DATE):
            edges = bins_dict[feature]
            _require_edges(feature, edges)
            codes, _, labels = self._bins(X, position, feature, feature_type, edges)
            return codes, len(edges) - 1, labels, edges
        raise ValueError("Feature %r has the type %r, which slicing cannot cut; it must be %r, %r or %r."
                         % (feature, feature_type, CATEGORICAL, NUMERICAL, DATE))

    # Where a dictionary, every feature binned adds (edges, extents of its bins, whether it is
    # a date, its zone) to its list, so that partitions cut at the same edges can be labelled
    # together (see :func:`range_labels`).
    _bins_seen = None

    def _bins(self, X, position, feature, feature_type, edges):
        """Bin codes of the numerical or date column ``position`` of ``X`` (a matrix of the data
        set's ``all_feature_names``), the rows of each bin and their labels. A date column is
        read as the feature's every value decides, so that a partition cut at another's edges
        reads its dates alike, and once for the bins and the segments cut from it where its bins
        were cut from this very matrix."""
        column = X[:, position]
        is_date = sliced_type(feature_type, column) == DATE
        if is_date:
            dates = columns_of(X) or DateColumns(self.dataset, X, self.dataset.all_feature_names)
            values, zone = dates.instants(feature)
            missing = values == NAT_NS
        else:
            values, missing, zone = segment_values(column)
        codes = value_codes(values, missing, edges, is_date)
        rows, _ = segment_rows(codes, len(edges) - 1)
        extents = bin_extents(values, rows)
        if self._bins_seen is not None:
            self._bins_seen.setdefault(feature, []).append((edges, extents, is_date, zone))
        return codes, rows, range_labels(edges, extents, is_date, zone)

    @staticmethod
    def _axis_info(feature_type, code, edges):
        if feature_type in (NUMERICAL, DATE):
            return {"type": feature_type, "lower": edges[code], "upper": edges[code + 1]}
        if feature_type == CATEGORICAL:
            return {"type": feature_type, "value": code}
        return None

    @typed
    def _eval_2D(self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_sign, score_func,
                 name: str = None, **score_func_kwargs):
        """Segments of a pair of features: the cells of the grid of their segments.

        The first feature's segments are the rows of the grid, the second's its columns.
        A categorical axis has one segment per listed category (a category listed twice
        takes the position of its last entry; a missing value or one that is not listed
        falls in no cell, as in one-feature slicing); a numerical or date axis one per bin,
        as in one-feature slicing, a row missing its number or date falling in no cell.

        Returns
        -------
        tuple
            ``(res_value, options)``: one Segment record per cell, empty cells included, in
            row-major order, and the heat-map chart options of :meth:`_visualize_2D`, whose
            colour range runs from the lowest score less 0.1 to ``threshold`` (``score_sign``
            positive) or from ``threshold`` to the highest score plus 0.1, or is the data
            range without a threshold.
        """
        res_value = []
        idx1, len1, ticks1, bins_x1 = self._axis(X, features[0], features_idx[0], bins_dict)
        idx2, len2, ticks2, bins_x2 = self._axis(X, features[1], features_idx[1], bins_dict)
        feature_type1 = self.dataset.all_feature_types[features_idx[0]]
        feature_type2 = self.dataset.all_feature_types[features_idx[1]]
        scores = np.nan * np.zeros((len1, len2))
        in_grid = (idx1 >= 0) & (idx2 >= 0)
        rows, _ = segment_rows(np.where(in_grid, idx1.astype(np.int64) * len2 + idx2, -1), len1 * len2)
        for cell, (sample_idx, (count, score)) in enumerate(self._score_segments(rows, score_func, score_func_kwargs)):
            val1, val2 = divmod(cell, len2)
            scores[val1, val2] = score
            segment_info = {}
            for feature, feature_type, code, edges in ((features[0], feature_type1, val1, bins_x1),
                                                      (features[1], feature_type2, val2, bins_x2)):
                info = self._axis_info(feature_type, code, edges)
                if info is not None:
                    segment_info[feature] = info
            res_value.append({
                "Feature1": features[0], "Segment1": ticks1[val1], "Feature2": features[1], "Segment2": ticks2[val2],
                "Size": count, metric: score, "Sample_ID": sample_idx, "Sample_Dataset": dataset,
                "Segment_Info": segment_info, "Threshold": threshold,
            })
        map_range = heatmap_range(scores, threshold, score_sign)
        counts1 = np.bincount(idx1[idx1 >= 0], minlength=len1).astype(float)
        counts2 = np.bincount(idx2[idx2 >= 0], minlength=len2).astype(float)
        options = self._visualize_2D(scores=scores, ticks=[ticks1, ticks2], counts=[counts1, counts2],
                                     map_range=map_range, feature_names=features,
                                     name=name if name is not None else self.name, metric=metric)
        return res_value, options

    # -- weak segments -----------------------------------------------------------------------

    @staticmethod
    def _identify_segment(res_value, score_sign, threshold, score_key):
        """Flag the weak segments and build the segment table, worst segment first.

        A segment is weak when ``score * score_sign <= threshold * score_sign`` (a NaN score
        never is); without a threshold every segment is weak. Each record gets "Weak" in
        place.

        Parameters
        ----------
        res_value : list of dict
            The Segment records.
        score_sign : int
            1 when a higher score is better, -1 when a lower one is.
        threshold : float or None
            The weak-segment threshold.
        score_key : str
            The key of the score in the records.

        Returns
        -------
        pandas.DataFrame
            One row per record (keeping the record's position as its label) without
            "Sample_ID", "Sample_Dataset" and "Segment_Info", sorted by score, worst first,
            segments without a score last.
        """
        for res_dict in res_value:
            score_cond = True
            if threshold is not None:
                score_cond = res_dict[score_key] * score_sign <= threshold * score_sign
            res_dict["Weak"] = bool(score_cond)
        # The row positions, partition and segment description are for programs; the table
        # is built without them rather than with them and then dropped, which costs as much.
        res_table = pd.DataFrame([{key: value for key, value in res_dict.items() if key not in _ROW_KEYS}
                                  for res_dict in res_value])
        ascending = score_sign > 0
        return res_table.sort_values(score_key, ascending=ascending)

    # -- run driver --------------------------------------------------------------------------

    def _run(self, X, dataset, features, bins_dict, metric, threshold, score_sign, score_func, **score_func_kwargs):
        """Slice one partition by one feature or a pair of features.

        Parameters
        ----------
        X : numpy.ndarray of shape (n_samples, n_all_features)
            The partition's values, one column per name of the data set's
            ``all_feature_names``.
        dataset : str
            The partition's name, copied into every record as "Sample_Dataset".
        features : sequence of str
            One feature name, or two (repeats are dropped, first occurrence kept).
        bins_dict : dict
            Feature name to its bin edges or category list.
        metric : str
            The score's name: the records' key of the score and the charts' axis name.
        threshold : float or None
            The weak-segment threshold.
        score_sign : int
            1 when a higher score is better, -1 when a lower one is.
        score_func : callable
            ``score_func(sample_idx, **score_func_kwargs)``, the score of one segment's rows.
        **score_func_kwargs
            Passed on to ``score_func``; a keyword ``name`` instead names the charts (the
            test's ``name`` otherwise).

        Returns
        -------
        tuple
            ``(res_value, res_table, options)``: the Segment records with their "Weak" flags,
            the segment table worst first, and the chart options.
        """
        features = list(dict.fromkeys(features))
        features_idx = [feature_index(feature, self.dataset.all_feature_names) for feature in features]
        common = dict(X=X, dataset=dataset, features=features, features_idx=features_idx, bins_dict=bins_dict,
                      metric=metric, threshold=threshold)
        if len(features) == 1:
            feature_type = self.dataset.all_feature_types[features_idx[0]]
            if feature_type == CATEGORICAL:
                evaluate = self._eval_1D_categorical
            elif feature_type == NUMERICAL or feature_type == DATE:
                evaluate = self._eval_1D_numerical
            else:
                raise ValueError("Feature %r has the type %r, which slicing cannot cut; it must be %r, %r or %r."
                                 % (features[0], feature_type, CATEGORICAL, NUMERICAL, DATE))
            res_value, options = evaluate(**common, score_func=score_func, **score_func_kwargs)
        elif len(features) == 2:
            res_value, options = self._eval_2D(**common, score_sign=score_sign, score_func=score_func,
                                               **score_func_kwargs)
        else:
            raise ValueError("Slicing takes one feature or a pair of features, got %d distinct names." % len(features))
        res_table = self._identify_segment(res_value=res_value, score_sign=score_sign, threshold=threshold,
                                           score_key=metric)
        return res_value, res_table, options
