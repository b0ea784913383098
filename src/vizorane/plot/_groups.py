"""Splitting points into series by a label, and ordering category values."""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd

from ._convert import as_flat, check_lengths, text_of


def is_scalar_label(label):
    """A single name (text or number) rather than one label per point."""
    return isinstance(label, (str, bytes, numbers.Number, np.generic)) or (
        isinstance(label, np.ndarray) and label.ndim == 0
    )


def kept_labels(label, points, keep):
    """``label`` for the points kept at positions ``keep``: None or a single name as it is,
    one label per point (as many as ``points``) cut to those positions."""
    if label is None or is_scalar_label(label):
        return label
    labels = as_flat(label, "label")
    check_lengths(x=points, label=labels)
    return labels[keep]


def factorize(values):
    """Codes and distinct values of a flat array, in order of first appearance.

    Unlike a plain pandas factorisation, None and NaN stay distinct values of their own
    (named "None" and "nan"), so missing groups keep their text form.
    """
    array = as_flat(values)
    codes, uniques = pd.factorize(array, sort=False, use_na_sentinel=True)
    uniques = list(uniques)
    missing = np.flatnonzero(codes < 0)
    if missing.size == 0:
        return codes, uniques
    codes = codes.copy()
    extra = {}
    for position in missing.tolist():
        value = array[position]
        key = text_of(value)
        if key not in extra:
            extra[key] = len(uniques)
            uniques.append(value)
        codes[position] = extra[key]
    first = np.full(len(uniques), array.size)
    np.minimum.at(first, codes, np.arange(array.size))
    order = np.argsort(first, kind="stable")
    rank = np.empty(len(order), dtype=np.int64)
    rank[order] = np.arange(len(order))
    return rank[codes], [uniques[k] for k in order]


def split_by_label(label, size, name="label"):
    """Group point positions by label, in order of first appearance.

    Parameters
    ----------
    label : None, scalar or array-like
        None gives one unnamed group; a scalar gives one group of that name; an array
        gives one group per distinct value, named by the value's text form.
    size : int
        The number of points.

    Returns
    -------
    list of (str or None, numpy.ndarray)
        Group names with the positions of their points, in input order.
    """
    everything = np.arange(size)
    if label is None:
        return [(None, everything)]
    if is_scalar_label(label):
        value = label.item() if isinstance(label, np.ndarray) else label
        return [(text_of(value), everything)]
    labels = as_flat(label, name)
    if labels.size != size:
        raise ValueError("%s has %d entries but there are %d points" % (name, labels.size, size))
    codes, uniques = factorize(labels)
    names = [text_of(item) for item in uniques]
    groups = {}
    for code, text in enumerate(names):
        groups.setdefault(text, []).append(code)
    out = []
    for text, group_codes in groups.items():
        positions = np.flatnonzero(np.isin(codes, group_codes)) if len(group_codes) > 1 else np.flatnonzero(
            codes == group_codes[0]
        )
        out.append((text, positions))
    return out


def ordered_categories(keys):
    """Distinct values of ``keys`` and each point's category number.

    Values are sorted when they compare with each other, else kept in order of first
    appearance. Categories are named by their text form.

    Returns
    -------
    names : list of str
        The category names, in order.
    codes : numpy.ndarray
        For each point, the position of its category in ``names``.
    """
    codes, uniques = factorize(keys)
    order = list(range(len(uniques)))
    try:
        order.sort(key=lambda k: uniques[k])
    except TypeError:
        pass
    rank = np.empty(len(uniques), dtype=np.int64)
    rank[order] = np.arange(len(order))
    names = [text_of(uniques[k]) for k in order]
    return names, rank[codes] if len(uniques) else np.zeros(0, dtype=np.int64)


def unique_in_order(texts):
    """Distinct texts in order of first appearance."""
    return list(dict.fromkeys(texts))
