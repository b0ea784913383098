"""Distances between two samples (KS, PSI, Wasserstein), empirical distribution functions and their charts."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from scipy import stats

from kavrin.testsuite.utils.slicing_utils import to_datetime_ns
from kavrin.utils.constants import DATE, NUMERICAL

DISTANCE_METRICS = ("PSI", "WD1", "KS")
PSI_METHODS = ("uniform", "quantile")
# Share given to a bin that one sample leaves empty, so that the PSI stays finite.
_PSI_FLOOR = 1e-4


def _finite(values):
    values = np.asarray(values, dtype=float).ravel()
    return values[~np.isnan(values)]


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
    if psi_method == "uniform":
        both = np.concatenate([reference, other])
        return np.linspace(both.min(), both.max(), psi_bins + 1)
    if psi_method == "quantile":
        return np.unique(np.quantile(reference, np.linspace(0.0, 1.0, psi_bins + 1)))
    raise ValueError("Unknown psi_method %r; the methods are %s." % (psi_method, ", ".join(PSI_METHODS)))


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
        width over both samples; "quantile": equal counts of ``reference``); "WD1": the
        first Wasserstein distance.

    Returns
    -------
    tuple
        ``(distance, p_value)``; the p-value is NaN except for "KS". Both are NaN when a
        sample is empty.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError("Unknown distance metric %r; the metrics are %s."
                         % (distance_metric, ", ".join(DISTANCE_METRICS)))
    reference, other = _finite(reference), _finite(other)
    if reference.size == 0 or other.size == 0:
        return np.nan, np.nan
    if distance_metric == "KS":
        result = stats.ks_2samp(reference, other)
        return float(result.statistic), float(result.pvalue)
    if distance_metric == "WD1":
        return float(stats.wasserstein_distance(reference, other)), np.nan
    edges = _psi_edges(reference, other, psi_method, psi_bins)
    n_bins = max(len(edges) - 1, 1)
    inner = edges[1:-1]
    return _psi(_shares(np.digitize(reference, inner), n_bins), _shares(np.digitize(other, inner), n_bins)), np.nan


def _category_distance(reference, other, distance_metric, psi_method, psi_bins):
    """Distance between two samples of categories: PSI over the categories, or KS and WD1
    over the categories' positions in sorted order."""
    reference = pd.Series(np.asarray(reference, dtype=object).ravel()).dropna().astype(str)
    other = pd.Series(np.asarray(other, dtype=object).ravel()).dropna().astype(str)
    categories = sorted(set(reference) | set(other))
    if distance_metric == "PSI":
        if reference.empty or other.empty:
            return np.nan
        index = pd.Index(categories)
        n_bins = len(categories)
        return _psi(_shares(index.get_indexer(reference), n_bins), _shares(index.get_indexer(other), n_bins))
    index = pd.Index(categories)
    return _calculate_distance_metric(index.get_indexer(reference), index.get_indexer(other), distance_metric,
                                      psi_method, psi_bins)[0]


_NS_PER_DAY = 86400e9


def _numeric_column(values, feature_type):
    """Values as floats; dates as days since 1970-01-01, so a Wasserstein distance reads in days."""
    if feature_type == DATE:
        stamps = to_datetime_ns(values)
        days = stamps / _NS_PER_DAY
        days[stamps == np.iinfo(np.int64).min] = np.nan
        return days
    return np.asarray(values, dtype=float)


def _density_chart(feature, feature_type, x_values, y_values, x_name, y_name):
    if feature_type == NUMERICAL or feature_type == DATE:
        x_values, y_values = _finite(x_values), _finite(y_values)
        chart = vz.kdeplot(x=np.concatenate([x_values, y_values]),
                           label=np.array([x_name] * x_values.size + [y_name] * y_values.size), common_norm=False)
    else:
        x_text = pd.Series(np.asarray(x_values, dtype=object)).dropna().astype(str)
        y_text = pd.Series(np.asarray(y_values, dtype=object)).dropna().astype(str)
        categories = sorted(set(x_text) | set(y_text))
        x_shares = x_text.value_counts(normalize=True).reindex(categories, fill_value=0.0).to_numpy()
        y_shares = y_text.value_counts(normalize=True).reindex(categories, fill_value=0.0).to_numpy()
        chart = vz.barplot(x=np.array(categories * 2, dtype=object), y=np.concatenate([x_shares, y_shares]),
                           label=np.array([x_name] * len(categories) + [y_name] * len(categories)))
        chart.set_yaxis(axis_name="Proportion")
    chart.set_xaxis(axis_name=feature)
    chart.set_legend()
    chart.set_tooltip(precision=4)
    chart.set_title(feature)
    return chart.render()


def get_data_distance(X, Y, x_name, y_name, feature_names, feature_types, distance_metric="PSI",
                      psi_method="uniform", psi_bins=10):
    """Distance between two samples, column by column, with their charts.

    Parameters
    ----------
    X, Y : array-like of shape (n_samples, n_columns)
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
        Number of bins for "PSI".

    Returns
    -------
    scores : dict
        Column name to its distance, in column order.
    options : dict
        Chart options: "summary", a horizontal bar chart of the distances (largest on top),
        and "density", column name to the chart of the two samples' distributions of that
        column (density curves, or category shares), each with a legend of the two names.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError("Unknown distance metric %r; the metrics are %s."
                         % (distance_metric, ", ".join(DISTANCE_METRICS)))
    X, Y = np.asarray(X), np.asarray(Y)
    scores, density = {}, {}
    for j, (feature, feature_type) in enumerate(zip(feature_names, feature_types)):
        x_values, y_values = X[:, j], Y[:, j]
        if feature_type == NUMERICAL or feature_type == DATE:
            x_values, y_values = _numeric_column(x_values, feature_type), _numeric_column(y_values, feature_type)
            score = _calculate_distance_metric(x_values, y_values, distance_metric, psi_method, psi_bins)[0]
        else:
            score = _category_distance(x_values, y_values, distance_metric, psi_method, psi_bins)
        scores[feature] = score
        density[feature] = _density_chart(feature, feature_type, x_values, y_values, x_name, y_name)
    order = sorted(scores, key=lambda name: -np.inf if np.isnan(scores[name]) else scores[name])
    summary = vz.barplot(x=order, y=np.array([scores[name] for name in order]), orient="horizontal")
    summary.set_xaxis(axis_name=distance_metric)
    summary.set_tooltip(precision=4)
    summary.set_title("%s: %s vs. %s" % (distance_metric, x_name, y_name))
    return scores, {"summary": summary.render(), "density": density}
