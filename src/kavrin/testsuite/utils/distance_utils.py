"""Distances between two samples (KS, PSI, Wasserstein), empirical distribution functions and their charts."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from scipy import stats

from kavrin import _native
from kavrin.data.utils.preprocess import category_text_codes, nullable_as_nan
from kavrin.data.utils.dates import date_reading, day_numbers, feature_dates, model_reading
from kavrin.testsuite.utils.slicing_utils import HALF_MAX, even_edges, quantile_edges, sliced_type
from kavrin.utils.constants import DATE, NUMERICAL

DISTANCE_METRICS = ("PSI", "WD1", "KS")
PSI_METHODS = ("uniform", "quantile")
# Share given to a bin that one sample leaves empty, so that the PSI stays finite.
_PSI_FLOOR = 1e-4


def _finite(values):
    values = np.asarray(values, dtype=float).ravel()
    missing = np.isnan(values)
    return values[~missing] if missing.any() else values


def ecdf(values):
    """Empirical distribution function of a sample.

    Parameters
    ----------
    values : array-like
        The sample; missing values are left out.

    Returns
    -------
    x : numpy.ndarray
        The distinct values, ascending.
    y : numpy.ndarray
        The share of the sample at or below each of them; both empty for an empty sample.
    """
    x, counts = np.unique(_finite(values), return_counts=True)
    return x, np.cumsum(counts) / max(counts.sum(), 1)


def _psi_edges(reference, other, psi_method, psi_bins):
    """Bin edges over the finite values: an infinite value counts in the outer bin on its
    side, as a value beyond the last edge does."""
    reference, other = reference[np.isfinite(reference)], other[np.isfinite(other)]
    if psi_method == "uniform":
        both = np.concatenate([reference, other])
        low, high = (both.min(), both.max()) if both.size else (0.0, 0.0)
        return even_edges(low, high, psi_bins)
    if psi_method == "quantile":
        if not reference.size:
            return np.zeros(1)
        return quantile_edges(reference, psi_bins)
    raise ValueError("Unknown psi_method %r; the methods are %s." % (psi_method, ", ".join(PSI_METHODS)))


def _check_psi_bins(distance_metric, psi_bins):
    if distance_metric == "PSI" and psi_bins < 1:
        raise ValueError("psi_bins must be at least 1; got %r." % (psi_bins,))


def _bin_shares(values, inner, n_bins):
    """Each bin's share of the values, a value in bin b when b of the inner edges are at or below it."""
    if inner.size + 1 == n_bins and np.isfinite(inner).all():
        counts = _native.counts_by_edges(np.ascontiguousarray(values, dtype=float), np.ascontiguousarray(inner))
        return counts / max(values.size, 1)
    # Edges spanning an infinite value: NumPy's own rules for them.
    return _shares(np.digitize(values, inner), n_bins)


def _psi(reference_shares, other_shares):
    reference_shares = np.clip(reference_shares, _PSI_FLOOR, None)
    other_shares = np.clip(other_shares, _PSI_FLOOR, None)
    return float(np.sum((other_shares - reference_shares) * np.log(other_shares / reference_shares)))


def _shares(codes, n_bins):
    return np.bincount(codes, minlength=n_bins) / max(codes.size, 1)


def _calculate_distance_metric(reference, other, distance_metric="KS", psi_method="uniform", psi_bins=10):
    """Distance between two numeric samples, with its p-value.

    Parameters
    ----------
    reference, other : array-like
        The two samples; missing values are left out.
    distance_metric : {"KS", "PSI", "WD1"}, default="KS"
        "KS": the two-sample Kolmogorov-Smirnov statistic; "PSI": the population stability
        index of ``other`` against ``reference`` over ``psi_bins`` bins ("uniform": equal
        width over both samples; "quantile": equal counts of ``reference``; edges over the
        finite values, an infinite value in the outer bin on its side); "WD1": the first
        Wasserstein distance.

    Returns
    -------
    tuple
        ``(distance, p_value)``; the p-value is NaN except for "KS". Both are NaN when a
        sample is empty.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError("Unknown distance metric %r; the metrics are %s."
                         % (distance_metric, ", ".join(DISTANCE_METRICS)))
    _check_psi_bins(distance_metric, psi_bins)
    return _present_distance(_finite(reference), _finite(other), distance_metric, psi_method, psi_bins)


def _present_distance(reference, other, distance_metric, psi_method, psi_bins):
    """:func:`_calculate_distance_metric` of two float samples without missing values."""
    if reference.size == 0 or other.size == 0:
        return np.nan, np.nan
    if distance_metric == "KS":
        result = stats.ks_2samp(reference, other)
        return float(result.statistic), float(result.pvalue)
    if distance_metric == "WD1":
        if max(-reference.min(), reference.max(), -other.min(), other.max()) > HALF_MAX:
            # The distance of the halves, whose differences do not overflow, doubled: beyond the
            # largest float only when the distance itself is.
            with np.errstate(over="ignore"):
                return float(2 * stats.wasserstein_distance(reference / 2, other / 2)), np.nan
        return float(stats.wasserstein_distance(reference, other)), np.nan
    edges = _psi_edges(reference, other, psi_method, psi_bins)
    n_bins = max(len(edges) - 1, 1)
    inner = edges[1:-1]
    return _psi(_bin_shares(reference, inner, n_bins), _bin_shares(other, inner, n_bins)), np.nan


def _category_shares(reference, other):
    """The categories of two samples (their text, sorted; missing values left out), each
    present value's position among them, and each sample's share of every category."""
    (reference_codes, reference_texts), (other_codes, other_texts) = (category_text_codes(reference),
                                                                      category_text_codes(other))
    categories = sorted(set(reference_texts) | set(other_texts))
    index = pd.Index(categories, dtype=object)
    reference = index.get_indexer(reference_texts)[reference_codes[reference_codes >= 0]]
    other = index.get_indexer(other_texts)[other_codes[other_codes >= 0]]
    reference_shares = np.bincount(reference, minlength=len(categories)) / max(reference.size, 1)
    other_shares = np.bincount(other, minlength=len(categories)) / max(other.size, 1)
    return categories, reference, other, reference_shares, other_shares


def _category_distance(reference, other, distance_metric, psi_method, psi_bins, shares=None):
    """Distance between two samples of categories: PSI over the categories, or KS and WD1
    over the categories' positions in sorted order."""
    _, reference, other, reference_shares, other_shares = shares or _category_shares(reference, other)
    if distance_metric == "PSI":
        if reference.size == 0 or other.size == 0:
            return np.nan
        return _psi(reference_shares, other_shares)
    return _calculate_distance_metric(reference, other, distance_metric, psi_method, psi_bins)[0]


def _numeric_column(values, feature_type, reading=None, name=None):
    """Values as floats; dates as days since 1970-01-01, so a Wasserstein distance reads in days
    (a date feature holding numbers, such as encoded dates, as those numbers). Dates are read
    with the feature's ``reading``, so that two samples read their texts alike."""
    if sliced_type(feature_type, values) == DATE:
        return day_numbers(feature_dates(np.asarray(values), model_reading(reading), name))
    return np.asarray(values, dtype=float)


_DENSITY_BINS = 256
# Beyond this magnitude a sample's spread overflows a float (its squares pass 1.8e308).
_LARGE_VALUE = 2.0 ** 500
# A density is estimated from at most this many values of a sample: every k-th value, which
# covers the whole sample evenly and keeps the chart's cost flat in the sample size.
_DENSITY_VALUES = 20000


def _thinned(sample):
    """A sample as a contiguous float array, with every k-th position that keeps at most
    20,000 of its values (k = 1 below that), and those values."""
    sample = np.ascontiguousarray(sample, dtype=float)
    every = -(-sample.size // _DENSITY_VALUES) if sample.size > _DENSITY_VALUES else 1
    return sample, every, sample[::every]


def _density_curves(samples):
    """Gaussian kernel densities of samples on one grid of bin centres.

    Each sample (thinned evenly to at most 20,000 values; infinite values are left out when
    the thinned sample holds one) is counted into fine bins over the range of all of them
    (padded by three kernel widths) and the counts are smoothed with its kernel (Scott's
    rule, at least one bin wide): one pass over the values and a small convolution. Samples
    reaching beyond 2**500 in magnitude, whose spread would overflow a float, are charted in
    units of a power of two and scaled back, their grid kept within the floats.
    """
    samples = [_thinned(sample) for sample in samples]
    for position, (sample, every, values) in enumerate(samples):
        if values.size and not (np.isfinite(values.min()) and np.isfinite(values.max())):
            samples[position] = _thinned(sample[np.isfinite(sample)])
    present = [values for _, _, values in samples if values.size]
    if not present:
        return np.zeros(0), [np.zeros(0) for _ in samples]
    low = min(float(values.min()) for values in present)
    high = max(float(values.max()) for values in present)
    scale = 1.0
    if max(-low, high) > _LARGE_VALUE:
        # A power of two: the values scale exactly and the largest becomes less than 2.
        scale = 2.0 ** (np.frexp(max(-low, high))[1] - 1)
        samples = [(sample / scale, every, values / scale) for sample, every, values in samples]
        low, high = low / scale, high / scale
    widths = []
    for _, _, values in samples:
        spread = float(np.std(values, ddof=1)) if values.size > 1 else 0.0
        widths.append(spread * values.size ** (-0.2) if spread > 0 else 0.0)
    # A constant sample still gets a range to draw its spike on.
    pad = 3 * max(widths) if high > low else 0.15 * max(abs(low), 1.0)
    limit = np.finfo(np.float64).max / scale
    low, high = max(low - pad, -limit), min(high + pad, limit)
    step = (high - low) / _DENSITY_BINS
    grid = low + (np.arange(_DENSITY_BINS) + 0.5) * step
    curves = []
    for (sample, every, values), width in zip(samples, widths):
        if not values.size:
            curves.append(np.zeros(_DENSITY_BINS))
            continue
        width = max(width, step)
        counts = _native.counts_by_width(sample, every, low, step, _DENSITY_BINS).astype(float)
        half = min(int(np.ceil(4 * width / step)), _DENSITY_BINS - 1)
        kernel = np.exp(-0.5 * (np.arange(-half, half + 1) * step / width) ** 2)
        smoothed = np.convolve(counts, kernel)[half:half + _DENSITY_BINS]
        curves.append(smoothed / (values.size * width * np.sqrt(2 * np.pi)))
    if scale != 1.0:
        return grid * scale, [curve / scale for curve in curves]
    return grid, curves


def _density_chart(feature, feature_type, x_values, y_values, x_name, y_name, shares=None):
    if feature_type == NUMERICAL or feature_type == DATE:
        grid, (x_density, y_density) = _density_curves([x_values, y_values])
        chart = vz.lineplot(x=np.concatenate([grid, grid]), y=np.concatenate([x_density, y_density]),
                            label=np.array([x_name] * grid.size + [y_name] * grid.size, dtype=object))
        chart.set_yaxis(axis_name="Density")
    else:
        categories, _, _, x_shares, y_shares = shares or _category_shares(x_values, y_values)
        chart = vz.barplot(x=np.array(categories * 2, dtype=object), y=np.concatenate([x_shares, y_shares]),
                           label=np.array([x_name] * len(categories) + [y_name] * len(categories)))
        chart.set_yaxis(axis_name="Proportion")
    chart.set_xaxis(axis_name=feature)
    chart.set_legend()
    chart.set_tooltip(precision=4)
    chart.set_title(feature)
    return chart.render()


def _columns(table):
    """Column access to a sample: a data frame's columns keep their own types, but a nullable
    column's missing cells come as NaN."""
    if isinstance(table, pd.DataFrame):
        table = nullable_as_nan(table)
        return lambda j: table.iloc[:, j].to_numpy()
    table = np.asarray(table)
    return lambda j: table[:, j]


def get_data_distance(X, Y, x_name, y_name, feature_names, feature_types, distance_metric="PSI",
                      psi_method="uniform", psi_bins=10, reading_of=None):
    """Distance between two samples, column by column, with their charts.

    Parameters
    ----------
    X, Y : array-like or pandas.DataFrame of shape (n_samples, n_columns)
        The two samples, one column per name of ``feature_names``.
    x_name, y_name : str
        Display names of the two samples.
    feature_names, feature_types : list of str
        Names and types of the columns. Numerical and date columns are compared as numbers
        (dates as days since 1970-01-01); categorical (and mixed) columns through their categories:
        by PSI over the categories, or with "KS" and "WD1" over the categories' positions in
        sorted order.
    distance_metric : {"PSI", "WD1", "KS"}, default="PSI"
        The distance (see ``_calculate_distance_metric``).
    psi_method : {"uniform", "quantile"}, default="uniform"
        Binning of numerical columns for "PSI".
    psi_bins : int, default=10
        Number of bins for "PSI", at least 1.
    reading_of : callable, default=None
        Feature name to the :class:`~kavrin.data.utils.dates.DateReading` of a date column,
        decided from every value the feature holds; None decides it from both samples.

    Returns
    -------
    scores : dict
        Column name to its distance, largest first (missing distances last; equal ones in
        column order).
    options : dict
        Chart options: "summary", a horizontal bar chart of the distances (largest on top),
        and "density", column name to the chart of the two samples' distributions of that
        column (density curves, or category shares), each with a legend of the two names.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError("Unknown distance metric %r; the metrics are %s."
                         % (distance_metric, ", ".join(DISTANCE_METRICS)))
    _check_psi_bins(distance_metric, psi_bins)
    X, Y = _columns(X), _columns(Y)
    scores, density = {}, {}
    for j, (feature, feature_type) in enumerate(zip(feature_names, feature_types)):
        x_values, y_values = X(j), Y(j)
        shares = None
        if feature_type == NUMERICAL or feature_type == DATE:
            reading = None
            if feature_type == DATE:
                reading = reading_of(feature) if reading_of is not None else None
                if reading is None:
                    reading = date_reading(np.concatenate([np.asarray(x_values, dtype=object).ravel(),
                                                           np.asarray(y_values, dtype=object).ravel()]))
            x_values = _finite(_numeric_column(x_values, feature_type, reading, feature))
            y_values = _finite(_numeric_column(y_values, feature_type, reading, feature))
            score = _present_distance(x_values, y_values, distance_metric, psi_method, psi_bins)[0]
        else:
            # The categories and their shares serve the distance and the chart.
            shares = _category_shares(x_values, y_values)
            score = _category_distance(x_values, y_values, distance_metric, psi_method, psi_bins, shares)
        scores[feature] = score
        density[feature] = _density_chart(feature, feature_type, x_values, y_values, x_name, y_name, shares)
    # Largest shift first (missing distances last, ties in column order): a reader of the
    # scores, or of their first few, sees the features that moved most.
    scores = dict(sorted(scores.items(), key=lambda item: (np.isnan(item[1]), -item[1] if not np.isnan(item[1])
                                                           else 0.0)))
    order = list(scores)[::-1]
    summary = vz.barplot(x=order, y=np.array([scores[name] for name in order]), orient="horizontal")
    summary.set_xaxis(axis_name=distance_metric)
    summary.set_tooltip(precision=4)
    summary.set_title("%s: %s vs. %s" % (distance_metric, x_name, y_name))
    return scores, {"summary": summary.render(), "density": density}
