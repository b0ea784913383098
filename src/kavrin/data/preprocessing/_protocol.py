"""The frame that the four preprocessing steps share: fitting column by column into ``config``,
and applying the fitted parts forwards and backwards one feature at a time.

A step keeps ``config`` (feature name to {"fidx", <fitted part>, "feature_names_out"}),
``all_feature_names_in_`` (the data set's columns when it was fitted) and
``all_feature_names_out_`` (those columns with each processed feature replaced, in place,
by its output columns).
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin.data.utils.checks import non_numeric_values
from kavrin.utils.constants import MIXED
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import missing_as_nan, missing_text_arguments


def resolve_features(features, default):
    """The features a run processes: ``default`` for None, a one-name list for a string."""
    if features is None:
        features = default
    if isinstance(features, str):
        features = [features]
    return features


def of_type(dataset, kind):
    """The names of the data set's columns whose type is ``kind``, in column order."""
    return [name for name, tag in zip(dataset.all_feature_names, dataset.all_feature_types) if tag == kind]


def reset(step):
    """Start a new fit: empty configuration and output list, the data set's columns as input."""
    step.config = {}
    step.all_feature_names_out_ = []
    step.all_feature_names_in_ = list(step.dataset.all_feature_names)


def as_float_or_raw(data, fidx):
    """Column ``fidx`` of ``data`` as a one-column array, in floating point when every value
    converts, else as it is with NaN at its missing cells (None included)."""
    column = data[:, [fidx]]
    try:
        return column.astype(float)
    except (TypeError, ValueError):
        pass
    # A nullable number column's missing cells (pd.NA) refuse the conversion, and a text
    # column's None would be a category of its own.
    column = missing_as_nan(column)
    try:
        return column.astype(float)
    except (TypeError, ValueError):
        return column


def numbers(column):
    """A column's values as floats, or None when one of them is no number (a text, a date)."""
    column = np.asarray(column)
    if column.dtype.kind in "mM":
        return None
    try:
        return column.astype(float)
    except (TypeError, ValueError):
        return None


def not_numbers(step, method, verb, name, kind, reason, way):
    """The refusal of the ``step`` ("imputation", "scaling") of the feature ``name``, of type
    ``kind``, whose values are not numbers: it names the step's method, the feature and its
    type, says why (``reason``) and the way on (``way``)."""
    held = " (it holds numbers and text)" if kind == MIXED else ""
    return ValueError("The %s method %r cannot %s the %s feature %r%s: %s. %s."
                      % (step, method, verb, kind, name, held, reason, way))


def refuse_no_value(step, method, verb, name, kind, values, reason):
    """Refuse the feature ``name`` (of type ``kind``) when every one of its ``values`` is
    missing: the ``step`` ("encoding", "binning") would learn nothing from them. ``reason``
    says what a missing value is to the step ("no category", "in no bin")."""
    if pd.isna(values).all():
        raise not_numbers(step, method, verb, name, kind, "every value of it is missing, and a missing value is "
                          + reason, "Leave it out, or impute it first with a constant")


def numbers_of_feature(step, verb, method, name, kind, column):
    """The values of the feature ``name`` (of type ``kind``) that the numerical ``step``
    ("scaling", "binning") is to ``verb``, as floats; a feature holding a value that is no
    number (a date, a text) is refused, naming it and the way on."""
    values = numbers(column)
    if values is None:
        way = "Leave it out (the default features are the numerical ones)"
        if kind == MIXED:
            texts = non_numeric_values(column)
            way += (", or replace its text first with impute_missing(%s) when it marks missing values"
                    % missing_text_arguments(texts))
        raise not_numbers(step, method, verb, name, kind, "it %ss numbers" % verb, way)
    return values


def fit_columns(step, features, data, part_key, fit_one):
    """Fit one part per processed feature, in the data set's column order.

    ``fit_one(name, fidx, data)`` returns the fitted part and its output names. Names of
    ``features`` that are no column are ignored; a column named twice is processed once.
    """
    names = step.dataset.all_feature_names
    for name in step.all_feature_names_in_:
        if name not in features:
            step.all_feature_names_out_.append(name)
            continue
        fidx = names.index(name)
        part, outputs = fit_one(name, fidx, data)
        step.all_feature_names_out_.extend(outputs)
        step.config[name] = {"fidx": fidx, part_key: part, "feature_names_out": list(outputs)}


def fitted_result(step, features, data, part_key, fit_one, inputs):
    """Fit the step column by column (see ``fit_columns``), mark it fitted and return the
    result of its run: its configuration, under the step's key."""
    fit_columns(step, features, data, part_key, fit_one)
    step.fitted_ = True
    return ValidationResult(key=step.key, data=step.dataset.name, inputs=inputs, value=step.config)


def labelled(data, names):
    """``data`` as a data frame with the columns ``names``: a frame's columns are picked by
    name (a missing one becomes missing values), an array's columns take the names in order.
    A frame whose columns are ``names`` already comes back as it is (not a copy)."""
    names = list(names)
    if isinstance(data, pd.DataFrame):
        if data.columns.is_unique and data.columns.tolist() == names:
            return data
        return data.reindex(columns=names)
    return pd.DataFrame(np.asarray(data), columns=names)


def forward(step, data, apply):
    """Per processed feature, ``apply(entry, one-column frame)`` wrapped in a frame named by
    the entry's output names."""
    frame = labelled(data, step.all_feature_names_in_)
    pieces = {}
    for name, entry in step.config.items():
        outcome = apply(entry, frame[[name]])
        if isinstance(outcome, pd.DataFrame):
            # Each column keeps its own type (a text column beside integer indicators).
            piece = outcome.set_axis(entry["feature_names_out"], axis=1).set_axis(frame.index, axis=0)
        else:
            piece = pd.DataFrame(np.asarray(outcome), columns=entry["feature_names_out"], index=frame.index)
        pieces[name] = piece
    return pieces


def backward(step, data, restore):
    """Per processed feature, ``restore(entry, its output columns)`` wrapped in a frame with
    the feature's own column."""
    frame = labelled(data, step.all_feature_names_out_)
    pieces = {}
    for name, entry in step.config.items():
        outcome = np.asarray(restore(entry, frame[entry["feature_names_out"]]))
        pieces[name] = pd.DataFrame(outcome.reshape(-1, 1), columns=[name], index=frame.index)
    return pieces
