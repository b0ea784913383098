"""Validation of the ``features`` argument that several analyses take, and of the partitions they read."""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd

from kavrin.exceptions import InvalidArgument
from kavrin.utils.argcheck import STR_SUBCLASS_ERROR, check_exact
from kavrin.utils.constants import CLASSIFICATION, REGRESSION

# The partitions that hold the data set's own rows.
_SPLITS = ("main", "train", "test")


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


# At most this many texts of a mixed feature are shown in the ways on.
_SHOWN_TEXTS = 3


def mixed_feature_ways(name, texts):
    """The ways on for the mixed feature ``name``, which holds numbers and the values ``texts``
    that are no numbers (in order of appearance): replace a text that marks missing values,
    or type the feature categorical and encode it.

    Returns
    -------
    str
        "if its text ('?') marks missing values, replace it with impute_missing(missing_values='?');
        if the feature holds categories, make it categorical with set_feature_type('age',
        'categorical') and encode it"; several texts are replaced in one call, the first as
        missing_values, the others as special_values.
    """
    shown = ", ".join(repr(text) for text in texts[:_SHOWN_TEXTS]) + (", ..." if len(texts) > _SHOWN_TEXTS else "")
    text = ("its texts (%s) mark missing values, replace them" if len(texts) > 1
            else "its text (%s) marks missing values, replace it")
    return ("if " + text % shown + " with impute_missing(%s); if the feature holds categories, make it categorical "
            "with set_feature_type(%r, 'categorical') and encode it" % (missing_text_arguments(texts), name))


def missing_text_arguments(texts):
    """The arguments of impute_missing that replace the ``texts`` of a mixed feature in one
    call: "missing_values='?'", or "missing_values='?', special_values=['', 'n/a']" (the
    argument missing_values takes one value)."""
    if len(texts) < 2:
        return "missing_values=%s" % (repr(texts[0]) if texts else "...")
    others = ", ".join(repr(text) for text in texts[1:_SHOWN_TEXTS]) + (", ..." if len(texts) > _SHOWN_TEXTS else "")
    return "missing_values=%r, special_values=[%s]" % (texts[0], others)


def infinite_cells(values):
    """Where an array of numbers, or of objects (text included), holds an infinite value."""
    values = np.asarray(values)
    if values.dtype.kind in "fc":
        return np.isinf(values)
    if values.dtype == object:
        # pd.NA (a nullable column's missing cell) compares as NA, which no mask can hold.
        values = missing_as_nan(values)
        with np.errstate(invalid="ignore"):
            return np.asarray((values == np.inf) | (values == -np.inf), dtype=bool)
    return np.zeros(values.shape, dtype=bool)


def missing_as_nan(values):
    """``values`` (an array or a series) with NaN at every missing cell, as a float column, or a
    text column read from a CSV file, has them: an array of objects holds pd.NA there when it
    comes from a nullable column (Int64, Float64, boolean), which the float conversion refuses,
    and None when it is a text column read back from Parquet, which an encoder would code as
    one more category; NaT is missing too. Values of another type, or without a missing cell,
    are returned as they are (not copied)."""
    if not isinstance(values, pd.Series):
        values = np.asarray(values)
    if values.dtype != object:
        return values
    missing = pd.isna(values)
    if not np.any(missing):
        return values
    if isinstance(values, pd.Series):
        return values.mask(missing, np.nan)
    return np.where(missing, np.nan, values)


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


def require_finite_target(y, partition, analysis="the test", target=None, task_type=None):
    """Refuse a target holding missing or infinite values, naming the target, the partition,
    the counts and the way on: scores would come out NaN without a word, or a library would
    refuse the labels in its own terms. A classification target is offered only ways that
    keep its classes: a mean would make them fractional.

    Parameters
    ----------
    y : array-like
        The target's values.
    partition : str
        The partition they come from.
    analysis : str, default="the test"
        What needs the finite target, for the message.
    target : str, default=None
        The target's name, for the message.
    task_type : str, default=None
        The data set's task type; for classification the target is to be imputed with its
        most frequent class.

    Raises
    ------
    ValueError
        "The target 'sex' of 'main' has 11 missing value(s); the test needs a finite target for
        every sample: drop those rows (...) or impute the target (...)."
    """
    values = np.ravel(y)
    if values.dtype.kind in "biu":
        return
    if values.dtype.kind == "f":
        n_missing, n_infinite = int(np.isnan(values).sum()), int(np.isinf(values).sum())
    else:
        n_missing, n_infinite = int(pd.isna(values).sum()), int(infinite_cells(values).sum())
    if not (n_missing or n_infinite):
        return
    counts = " and ".join(text for count, text in ((n_missing, "%d missing" % n_missing),
                                                   (n_infinite, "%d infinite" % n_infinite)) if count)
    named = "The target" + ("" if target is None else " " + repr(str(target)))
    # Rows of an extra data set are dropped from the table it was made of.
    drop = "drop those rows" + (" (the data set's set_active_samples keeps the others)" if partition in _SPLITS
                                else "")
    # Imputation fills missing values only; dropping the rows mends infinite ones too.
    if n_infinite:
        way = drop
    elif task_type == CLASSIFICATION:
        # Without an indicator column, which would hand the models where the target was missing.
        way = (drop + " or impute the target with its most frequent class (the data set's impute_missing(features="
               + ("<the target>" if target is None else '"' + str(target) + '"') + ", method=\"most_frequent\", "
               "add_indicators=False), or Most frequent in the Imputation of the data processing panel)")
    else:
        way = drop + " or impute the target (the data set's impute_missing, or the Imputation of the data processing panel)"
    raise ValueError(named + " of " + repr(partition) + " has " + counts + " value(s); " + analysis + " needs a "
                     "finite target for every sample: " + way + ".")


# At most this many of a target's values are listed in the refusal of its labels.
_LISTED_LABELS = 6


def is_binary_label(value):
    """Whether ``value`` is one of the labels 0 and 1 of a classification target (a bool, an
    integer, 0.0 or 1.0)."""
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
    """Refuse a target that no model can be trained or scored on: one with missing (or
    infinite) values, naming the target, how many and the way on (see
    :func:`require_target_values`), or a classification target whose values are not the
    labels 0 and 1 (the rule of every classifier, scorer and test of the system), naming the
    target, the values found and the way on (see :func:`require_binary_labels`). A data set
    of no task type or without a target passes.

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
        When the partition's target holds a missing or infinite value, or the task is
        classification and it holds another value than 0 and 1.
    """
    task_type = getattr(dataset, "task_type", None)
    if task_type not in (CLASSIFICATION, REGRESSION):
        return
    target = getattr(dataset, "target_feature_name", None)
    if target is None:
        return
    if y is None:
        if dataset.partition_size(partition) == 0:
            return
        y = dataset.get_frame(dataset=partition, columns=[target])[target]
    require_target_values(target, y, task_type, partition)


def require_target_values(target, y, task_type, partition="main"):
    """Refuse the values ``y`` of the target ``target`` of a data set of task ``task_type``
    when any is missing or infinite (:func:`require_finite_target`, which comes first: a text
    target that misses values is not sent to an encoding that would leave them missing) or,
    for classification, when any is not 0 or 1 (:func:`require_binary_labels`).

    Raises
    ------
    ValueError
        As those two do.
    """
    require_finite_target(y, partition, "every model and test", target, task_type)
    if task_type == CLASSIFICATION:
        require_binary_labels(target, y, "" if partition in _SPLITS else partition)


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
    if all(is_binary_label(label) for label in labels):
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
    if len(labels) > 2 and all(isinstance(label, numbers.Number) and not isinstance(label, (bool, np.bool_))
                               for label in labels):
        # Few distinct numbers (a count) are read as classes; as amounts they are a regression.
        way = ("a target of more than two classes is not supported. If its values are amounts to predict (such as a "
               "count), make the task a regression: the data set's set_task_type(\"Regression\"), or Regression "
               "under Set Task Type in the data processing panel.")
    elif len(labels) > 2:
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


# The way on that every refusal of a sample weight offers.
OTHER_SAMPLE_WEIGHT = ("choose another sample weight, or none (the data set's set_sample_weight, or Set Sample "
                       "Weight in the data processing panel)")


def first_not_a_number(values):
    """A value of ``values`` (an array or a series) that is neither missing nor read as a
    number by ``float``, or None when every value is one or the other (what a numerical
    feature or a sample weight may hold)."""
    values = np.asarray(values, dtype=object).ravel()
    values = values[~pd.isna(values)]
    try:
        values.astype(float)
        return None
    except (TypeError, ValueError, OverflowError):
        pass
    for value in values:
        try:
            float(value)
        except (TypeError, ValueError, OverflowError):
            return value
    return None


def require_sample_weights(w, weight, partition):
    """Refuse the sample weights ``w`` of the column ``weight`` read from ``partition`` unless
    each one is a finite number of at least 0 and not every one is 0, naming the column, the
    partition, the counts and the way on: scikit-learn and XGBoost would refuse them in their
    own words ("Input sample_weight contains NaN.", "Weights must be positive values"), naming
    no column, and every weighted score would come out NaN without a word.

    Parameters
    ----------
    w : numpy.ndarray
        The weights, missing ones as NaN: floats, or objects when the column holds values
        that are not numbers (as the data set's ``get_X_y_data`` gives them).
    weight : str
        The sample-weight column, for the message.
    partition : str
        The partition they come from.

    Raises
    ------
    ValueError
        "The sample weight 'w' of 'test' has 3 missing value(s); weighted models and tests
        need a finite weight of at least 0 for every sample: drop those rows (...), fill them
        (...) or choose another sample weight, or none (...).", that every weight of the
        partition is 0, or that a weight is not a number, naming it.
    """
    named = "The sample weight " + repr(str(weight)) + " of " + repr(partition)
    w = np.asarray(w)
    if w.dtype == object:
        value = first_not_a_number(w)
        if value is not None:
            raise ValueError(named + " holds the value " + repr(value) + ", which is not a number; a sample weight "
                             "must be a column of numbers: " + OTHER_SAMPLE_WEIGHT + ".")
        w = missing_as_nan(w)
    w = np.asarray(w, dtype=float)
    infinite = np.isinf(w)
    if np.all(w >= 0) and not infinite.any():
        if w.size and not w.any():
            raise ValueError(named + " is 0 for every sample; weighted models and tests need a positive total "
                             "weight: " + OTHER_SAMPLE_WEIGHT + ".")
        return
    n_missing, n_infinite = int(np.isnan(w).sum()), int(infinite.sum())
    n_negative = int((w < 0).sum()) - int((w == -np.inf).sum())
    counts = [text for count, text in ((n_missing, "%d missing" % n_missing), (n_infinite, "%d infinite" % n_infinite),
                                       (n_negative, "%d negative" % n_negative)) if count]
    counts = counts[0] if len(counts) == 1 else ", ".join(counts[:-1]) + " and " + counts[-1]
    # Rows of an extra data set are dropped from the table it was made of.
    drop = "drop those rows " + ("(the data set's set_active_samples keeps the others)" if partition in _SPLITS
                                 else "(set the extra dataset again without them with set_raw_extra_data)")
    # Imputation fills missing values only; dropping the rows mends the others too. An
    # indicator of the filled cells would become a model feature.
    fill = ("" if n_infinite or n_negative else ", fill them (the data set's impute_missing(features=%r, "
            "add_indicators=False), then preprocess())" % str(weight))
    raise ValueError(named + " has " + counts + " value(s); weighted models and tests need a finite weight of at "
                     "least 0 for every sample: " + drop + fill + " or " + OTHER_SAMPLE_WEIGHT + ".")


def require_read_weights(data, partition, w):
    """Refuse the sample weights ``w`` that ``data.get_X_y_data(dataset=partition)`` gave, as
    :func:`require_sample_weights` does, naming the data set's sample-weight column; ``None``
    (no sample weight) passes.

    The data set hands the weights out as they are. A reader that weighs the rows with them (a
    fit, a score, a weighted statistic or search) calls this before any fit or prediction; a
    reader that weighs nothing does not, and runs whatever the weights hold.

    Raises
    ------
    ValueError
        As :func:`require_sample_weights`.
    """
    if w is not None:
        # Any object with the data set's partitions may stand in for it; the column's name
        # serves the message only.
        require_sample_weights(w, getattr(data, "sample_weight_name", None), partition)
