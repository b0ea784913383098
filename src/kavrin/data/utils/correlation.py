"""Pairwise association of table columns: correlation, the correlation ratio and Theil's U."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy import stats

from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.validation import feature_index

CORRELATION_METHODS = ("pearson", "spearman", "kendall", "xicor")


def _numeric_column(values):
    return pd.to_numeric(pd.Series(np.asarray(values).ravel()), errors="coerce").to_numpy(dtype=float)


def _category_codes(values):
    """Integer codes of a column's categories; -1 marks a missing value."""
    codes, _ = pd.factorize(pd.Series(np.asarray(values, dtype=object).ravel()), use_na_sentinel=True)
    return codes


def _entropy(counts):
    shares = counts[counts > 0] / counts.sum()
    return float(-np.sum(shares * np.log(shares)))


def theils_u(codes_a, codes_b):
    """Symmetric uncertainty coefficient (Theil's U) of two coded categorical columns.

    ``2 * I(a; b) / (H(a) + H(b))``: 0 for independent columns, 1 when each determines the
    other; NaN when both are constant or no row has both values.
    """
    kept = (codes_a >= 0) & (codes_b >= 0)
    codes_a, codes_b = codes_a[kept], codes_b[kept]
    if codes_a.size == 0:
        return np.nan
    _, codes_a = np.unique(codes_a, return_inverse=True)
    _, codes_b = np.unique(codes_b, return_inverse=True)
    n_b = int(codes_b.max()) + 1
    joint = np.bincount(codes_a * n_b + codes_b)
    h_a = _entropy(np.bincount(codes_a))
    h_b = _entropy(np.bincount(codes_b))
    if h_a + h_b == 0:
        return np.nan
    mutual = h_a + h_b - _entropy(joint)
    return float(min(max(2.0 * mutual / (h_a + h_b), 0.0), 1.0))


def correlation_ratio(codes, values):
    """Correlation ratio (eta) of a numerical column given a coded categorical one.

    The square root of the share of the numerical column's variance that the category means
    explain: 0 when every category has the same mean, 1 when the category fixes the value;
    NaN for a constant numerical column or when no row has both values.
    """
    kept = (codes >= 0) & np.isfinite(values)
    codes, values = codes[kept], values[kept]
    if codes.size == 0:
        return np.nan
    counts = np.bincount(codes)
    sums = np.bincount(codes, weights=values)
    present = counts > 0
    means = sums[present] / counts[present]
    grand_mean = values.mean()
    total = float(np.sum((values - grand_mean) ** 2))
    if total == 0:
        return np.nan
    between = float(np.sum(counts[present] * (means - grand_mean) ** 2))
    return float(np.sqrt(min(between / total, 1.0)))


def _numerical_block(columns, method):
    """Association matrix of numerical columns (one 1-D float array each) by ``method``."""
    block = np.column_stack(columns) if columns else np.zeros((0, 0))
    if method == "xicor":
        k = block.shape[1]
        matrix = np.empty((k, k))
        for a in range(k):
            # Row a: how far each column is a function of column a.
            matrix[a] = stats.chatterjeexi(block[:, [a]], block, axis=0, y_continuous=False,
                                           nan_policy="omit").statistic
        return matrix
    complete = not np.isnan(block).any()
    if complete and method == "pearson":
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.atleast_2d(np.corrcoef(block, rowvar=False))
    if complete and method == "spearman":
        ranks = stats.rankdata(block, axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.atleast_2d(np.corrcoef(ranks, rowvar=False))
    # Missing values: each pair on the rows where both are present (pandas' pairwise rule).
    return pd.DataFrame(block).corr(method=method).to_numpy()


def check_method(method):
    if method not in CORRELATION_METHODS:
        raise ValueError("Unknown correlation method %r; the methods are %s."
                         % (method, ", ".join(CORRELATION_METHODS)))


def check_kind(feature, kind):
    if kind not in (NUMERICAL, CATEGORICAL):
        raise ValueError("Feature %r is of type %s; only numerical and categorical features can be "
                         "correlated." % (feature, kind))


def coded_column(values, kind):
    """A numerical column as floats (NaN where missing), a categorical one as integer codes."""
    return _numeric_column(values) if kind == NUMERICAL else _category_codes(values)


def pair_association(a, kind_a, b, kind_b, method="pearson"):
    """The association of two columns coded by :func:`coded_column`: the cell in row ``a``
    and column ``b`` of :func:`calculate_corr` over the two."""
    if kind_a == NUMERICAL and kind_b == NUMERICAL:
        return _numerical_block([a, b], method)[0, 1]
    if kind_a == CATEGORICAL and kind_b == CATEGORICAL:
        return theils_u(a, b)
    return correlation_ratio(a, b) if kind_a == CATEGORICAL else correlation_ratio(b, a)


def calculate_corr(data, features, feature_names, feature_types, method="pearson"):
    """Association matrix of chosen columns of a table.

    Parameters
    ----------
    data : array-like of shape (n_samples, len(feature_names))
        The table, one column per entry of ``feature_names``.
    features : list or tuple of str
        The columns to relate, in the order of the matrix; a name may be any of
        ``feature_names`` whose type is numerical or categorical.
    feature_names : list of str
        The names of the columns of ``data``, in order.
    feature_types : list of str
        The type of each column ("numerical" or "categorical" for the related columns).
    method : {"pearson", "spearman", "kendall", "xicor"}, default="pearson"
        The measure for two numerical columns: Pearson's linear correlation, Spearman's rank
        correlation, Kendall's tau, or Chatterjee's xi coefficient (0 for independence up to
        1 when the column is a function of the row's column; not symmetric: the cell in row
        a and column b measures how far b is a function of a).

    Returns
    -------
    pandas.DataFrame
        A square matrix over ``features``, rows and columns in that order. Two categorical
        columns are related by the symmetric uncertainty coefficient (Theil's U), a
        numerical and a categorical column by the correlation ratio (eta), whatever
        ``method`` says. Each pair uses the rows where both values are present; a pair that
        cannot be measured (a constant column) is NaN. The diagonal is 1, NaN for a constant
        column.

    Raises
    ------
    ValueError
        For an unknown ``method``, a name that is not among ``feature_names``, or a
        requested column whose type is neither numerical nor categorical.
    """
    check_method(method)
    features = list(features)
    names = list(feature_names)
    data = np.asarray(data)
    positions, kinds = [], []
    for feature in features:
        position = feature_index(feature, names)
        kind = feature_types[position]
        check_kind(feature, kind)
        positions.append(position)
        kinds.append(kind)
    k = len(features)
    matrix = np.full((k, k), np.nan)
    numerical = [i for i in range(k) if kinds[i] == NUMERICAL]
    categorical = [i for i in range(k) if kinds[i] == CATEGORICAL]
    floats = {i: _numeric_column(data[:, positions[i]]) for i in numerical}
    codes = {i: _category_codes(data[:, positions[i]]) for i in categorical}
    if numerical:
        block = _numerical_block([floats[i] for i in numerical], method)
        matrix[np.ix_(numerical, numerical)] = block
    for a_position, a in enumerate(categorical):
        for b in categorical[a_position + 1:]:
            matrix[a, b] = matrix[b, a] = theils_u(codes[a], codes[b])
        for b in numerical:
            matrix[a, b] = matrix[b, a] = correlation_ratio(codes[a], floats[b])
    for i in range(k):
        if kinds[i] == NUMERICAL:
            column = floats[i][np.isfinite(floats[i])]
            varies = column.size > 1 and column.min() != column.max()
        else:
            varies = np.unique(codes[i][codes[i] >= 0]).size > 1
        matrix[i, i] = 1.0 if varies else np.nan
    return pd.DataFrame(matrix, index=features, columns=features)
