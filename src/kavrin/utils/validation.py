"""Validation of the ``features`` argument that several analyses take, and of the partitions they read."""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin.exceptions import InvalidArgument
from kavrin.utils.argcheck import STR_SUBCLASS_ERROR, check_exact
from kavrin.utils.constants import CLASSIFICATION


def _check_text(name):
    if type(name) is not str:
        raise TypeError(STR_SUBCLASS_ERROR % ("unicode", "%s.%s" % (type(name).__module__, type(name).__qualname__)))


def text_columns(X, names):
    """The names of the columns of the 2-D ``X`` that hold a value which is not a number (text
    or another object); a matrix of numbers has none."""
    X = np.asarray(X)
    if X.dtype.kind in "biufc":
        return []
    found = []
    for position, name in enumerate(names):
        try:
            np.asarray(X[:, position], dtype=float)
        except (TypeError, ValueError):
            found.append(name)
    return found


def infinite_cells(values):
    """Where an array of numbers, or of objects (text included), holds an infinite value."""
    values = np.asarray(values)
    if values.dtype.kind in "fc":
        return np.isinf(values)
    if values.dtype == object:
        with np.errstate(invalid="ignore"):
            return np.asarray((values == np.inf) | (values == -np.inf), dtype=bool)
    return np.zeros(values.shape, dtype=bool)


def infinite_columns(X, names):
    """The columns of the 2-D ``X`` that hold an infinite value, as (name, count) pairs."""
    counts = infinite_cells(X).sum(axis=0)
    return [(name, int(count)) for name, count in zip(names, counts) if count]


def unknown_feature_message(name, feature_names):
    """The one message for a feature name that the data set does not have, listing its features."""
    return ("Feature '" + str(name) + "' is not in the provided feature_names list. The data set's features are: "
            + ", ".join(map(str, feature_names)) + ".")


def feature_index(name, feature_names):
    """The position of ``name`` in ``feature_names``; an unknown name raises ``ValueError`` with
    :func:`unknown_feature_message`."""
    try:
        return list(feature_names).index(name)
    except ValueError:
        raise ValueError(unknown_feature_message(name, feature_names)) from None


def validate_features(features, feature_names):
    """Check a ``features`` argument against the data set's feature names.

    ``features`` is ``None``, one feature name, or a tuple whose elements are feature names
    (at most two: features analysed together) or one-element tuples holding a name (a batch
    of features each analysed alone).

    Raises
    ------
    TypeError
        When ``feature_names`` is not a list, or a name is a subclass of ``str``.
    InvalidArgument
        On the first malformed element or unknown name.
    """
    check_exact("feature_names", feature_names, list)

    def is_valid_feature(name):
        _check_text(name)
        if name not in feature_names:
            raise InvalidArgument(unknown_feature_message(name, feature_names))

    if features is None:
        return None
    if isinstance(features, str):
        is_valid_feature(features)
        return None
    if isinstance(features, tuple):
        n_plain = 0
        for element in features:
            if isinstance(element, str):
                is_valid_feature(element)
                n_plain += 1
            elif isinstance(element, tuple):
                if len(element) == 1 and isinstance(element[0], str):
                    is_valid_feature(element[0])
                else:
                    raise InvalidArgument(
                        "Invalid element " + str(element) + " in features tuple. "
                        "Elements must be strings or single-element string tuples."
                    )
            else:
                raise InvalidArgument("Invalid type " + type(element).__name__ + " in features tuple.")
        if n_plain > 2:
            raise InvalidArgument("features tuple must contain 1 or 2 elements.")
        return None
    raise InvalidArgument("features must be a string, tuple, or None.")


def require_finite_target(y, partition, analysis="the test"):
    """Refuse a target holding missing or infinite values, naming the partition and the
    counts: scores would come out NaN without a word, or a library would refuse the labels
    in its own terms.

    Raises
    ------
    ValueError
        When the target ``y`` of partition ``partition`` holds a missing or infinite value;
        ``analysis`` names what needs the finite target.
    """
    values = np.ravel(y)
    n_missing, n_infinite = int(pd.isna(values).sum()), int(infinite_cells(values).sum())
    if n_missing or n_infinite:
        counts = " and ".join(text for count, text in ((n_missing, "%d missing" % n_missing),
                                                       (n_infinite, "%d infinite" % n_infinite)) if count)
        raise ValueError("The target of " + repr(partition) + " has " + counts + " value(s); " + analysis
                         + " needs a finite target for every sample.")


# At most this many of a target's values are listed in the refusal of its labels.
_LISTED_LABELS = 6


def _is_binary_label(value):
    if isinstance(value, (bool, np.bool_)):
        return True
    if isinstance(value, (str, bytes)):
        return False
    try:
        return value == 0 or value == 1
    except (TypeError, ValueError):
        return False


def _label_text(value):
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        return str(int(value))
    if isinstance(value, np.generic):
        value = value.item()
    return repr(value) if isinstance(value, (str, bytes)) else str(value)


def _sorted_labels(labels):
    try:
        return sorted(labels)
    except TypeError:
        # Numbers beside text: each kind in its own order, numbers first.
        return sorted(labels, key=lambda label: (isinstance(label, (str, bytes)), str(label)))


def require_binary_target(dataset, partition="main", y=None):
    """Refuse a classification target whose values are not the labels 0 and 1 (the rule of
    every classifier, scorer and test of the system), naming the target, the values found
    and the way on (see :func:`require_binary_labels`); every data set of another task type
    or without a target passes.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose target is checked.
    partition : str, default="main"
        The partition whose target is read ("main" holds the rows of "train" and "test").
    y : array-like, default=None
        The target of that partition, when the caller has read it already.

    Raises
    ------
    ValueError
        When the task is classification and the partition's target holds another value.
    """
    if getattr(dataset, "task_type", None) != CLASSIFICATION:
        return
    target = dataset.target_feature_name
    if target is None:
        return
    if y is None:
        if dataset.partition_size(partition) == 0:
            return
        y = dataset.get_frame(dataset=partition, columns=[target])[target]
    require_binary_labels(target, y, "" if partition in ("main", "train", "test") else partition)


def require_binary_labels(target, y, extra_data=""):
    """Refuse the values ``y`` of the classification target ``target`` unless each one that is
    present is 0 or 1 (bool, integers, 0.0 and 1.0; one class alone passes).

    Parameters
    ----------
    target : str
        The target's name, for the message.
    y : array-like
        Its values; missing ones are left out.
    extra_data : str, default=""
        The extra data set the values come from, for the message ("" for the data set's own).

    Raises
    ------
    ValueError
        "The classification target 'affair' holds the values 'no' and 'yes'; classification
        takes two classes labelled 0 and 1: encode the target ... or map its values to 0 and
        1.", or, for more than two values, that such a target is not supported.
    """
    values = np.ravel(np.asarray(y))
    if values.dtype.kind in "biuf":
        # Every test reads its partitions' targets through this: numbers stay numbers.
        labels = pd.unique(values)
        labels = labels[~np.isnan(labels)] if values.dtype.kind == "f" else labels
    else:
        values = np.ravel(np.asarray(y, dtype=object))
        labels = pd.unique(values[~pd.isna(values)])
    if all(_is_binary_label(label) for label in labels):
        return
    labels = _sorted_labels(labels.tolist())
    listed = [_label_text(label) for label in labels[:_LISTED_LABELS]]
    if len(labels) > _LISTED_LABELS:
        found = "%d values (%s, ...)" % (len(labels), ", ".join(listed))
    elif len(labels) > 2:
        found = "%d values (%s and %s)" % (len(labels), ", ".join(listed[:-1]), listed[-1])
    else:
        found = ("the values %s and %s" % tuple(listed)) if len(listed) == 2 else "the value " + listed[0] + " only"
    where = " in the data set " + repr(extra_data) if extra_data else ""
    if len(labels) > 2:
        way = "a target of more than two classes is not supported."
    else:
        way = ("encode the target (an ordinal encoding, such as the data set's encode_categorical or the Encoding of "
               "the data processing panel, gives 0 and 1) or map its values to 0 and 1.")
    raise ValueError("The classification target " + repr(str(target)) + " holds " + found + where
                     + "; classification takes two classes labelled 0 and 1: " + way)


def require_rows(n_rows, partition):
    """Refuse an analysis of a partition without rows, naming the partition: the libraries
    behind the analyses would fail with their own words, or give empty results silently.

    Raises
    ------
    ValueError
        When ``n_rows`` is 0.
    """
    if n_rows == 0:
        raise ValueError("The partition " + repr(partition) + " has no rows; the analysis needs at least one.")
