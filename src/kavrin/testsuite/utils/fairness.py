"""Group configurations of fairness analyses, the fairness metrics AIR, PR, RR and SMD, and the score
records and tables that the fairness mitigations share."""

from __future__ import annotations

import copy
import datetime
import functools
import math
import numbers
import warnings

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_datetime64_any_dtype, is_numeric_dtype
from sklearn.metrics import precision_score, recall_score

from kavrin.data.utils.checks import _holds_numbers
from kavrin.data.utils.dates import (DateReading, FeatureDates, bound_of, column_reading, conflict_text, date_text,
                                     feature_read, is_date, may_be_date, missing_texts, shown, wrapped_dates)
from kavrin.testsuite.base import task_default
from kavrin.utils.argcheck import typed
from kavrin.utils.validation import first_not_a_number, infinite_cells, missing_as_nan

FAIRNESS_METRICS = ("AIR", "SMD", "PR", "RR")
# Half a step beyond the column's extreme, so that the extreme rows are members under the
# default exclusive bounds.
_BOUND_MARGIN = 1e-7
_BOUNDS_ERROR = "group_config is not properly specified regarding lower and upper bounds of features."


def check_fairness_metric(metric):
    """Raise ``ValueError`` unless ``metric`` is one of "AIR", "SMD", "PR" and "RR"."""
    if not isinstance(metric, str) or metric not in FAIRNESS_METRICS:
        raise ValueError("Unknown fairness metric %r; the fairness metrics are 'AIR', 'SMD', 'PR' and 'RR'."
                         % (metric,))


def _is_category(side):
    return isinstance(side, (str, numbers.Number, np.bool_)) or is_date(side)


_COMPARED_AS_THEY_ARE = {"integer", "floating", "mixed-integer-float", "boolean", "decimal", "complex", "empty"}
_DATE_KINDS = {"datetime64", "datetime", "date"}


def _present_or_nan(column):
    """A column's values as objects, NaN where one is missing: a text that reads as a missing
    date-time ("", "nan") too, as the dates module reads it."""
    return _nan_where_missing(column.to_numpy(dtype=object))


def _present_values(column, dated=None):
    """:func:`_present_or_nan` of a column, and where a value is present; ``dated`` marks the
    values known to be texts that read as dates (see
    :meth:`~kavrin.data.utils.dates.TextsRead.dated`), which are present as they are."""
    values = column.to_numpy(dtype=object)
    if dated is None or not dated.any():
        values = _nan_where_missing(values)
        return values, ~pd.isna(values)
    rest = np.flatnonzero(~dated)
    held = values[rest]
    found = _nan_where_missing(held)
    if found is not held:
        values = values.copy()
        values[rest] = found
    present = dated.copy()
    present[rest] = ~pd.isna(found)
    return values, present


def _nan_where_missing(values):
    """An object array with NaN where a value is missing or a text reads as missing."""
    values = missing_as_nan(values)
    if values.dtype != object or not values.size:
        return values
    present = ~pd.isna(values)
    if infer_dtype(values[present], skipna=False) == "string":
        # Texts only: each is looked at without hashing them all.
        missing = missing_texts(values[present])
        if not missing.any():
            return values
        values = values.copy()
        values[np.flatnonzero(present)[missing]] = np.nan
        return values
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    missing = missing_texts(uniques)
    if not missing.any():
        return values
    return np.where((codes >= 0) & missing[np.maximum(codes, 0)], np.nan, values)


def feature_values(column, reading=None):
    """How a range of values reads a protected feature: ``("date", dates)`` for date-times or
    date texts (a ``datetime64`` series, missing dates NaT), ``("number", numbers)`` for
    numbers held as text (floats, missing ones NaN), ``(None, column)`` for a column of
    numbers that compares as it is, or ``("mixed", None)`` when the column holds values that
    are neither, or date texts written both day first and month first (no range can be taken
    of it). A text column of numbers is read as numbers even where each text would also read
    as a date (years such as "1999").

    ``reading`` is the feature's :class:`~kavrin.data.utils.dates.DateReading`, decided from
    every value the feature holds (:func:`~kavrin.data.utils.dates.feature_reading`); without
    it the column's own texts decide it."""
    return _feature_values(column, reading)


def _feature_values(column, reading=None, present=None, read=None):
    """:func:`feature_values`; ``present`` gives the column's :func:`_present_values` where
    the caller holds them, and ``read(values, reading, present)`` the dates of its texts where
    the caller has them read already (see :meth:`~kavrin.data.utils.dates.TextsRead.read`)."""
    if is_datetime64_any_dtype(column.dtype):
        return "date", DateReading().read(column)
    if is_numeric_dtype(column.dtype) and not isinstance(column.dtype, pd.CategoricalDtype):
        return None, column
    values, shown = _present_values(column) if present is None else present()
    every = shown.all()
    present = values if every else values[shown]
    kind = infer_dtype(present, skipna=True)
    if kind in _DATE_KINDS:
        return "date", column_reading(present, reading).read(pd.Series(values, index=column.index, dtype=object))
    if kind in _COMPARED_AS_THEY_ARE or not any(isinstance(value, (str, bytes)) for value in present):
        # Values that compare with numbers (a mix of integers and booleans, say) as they are.
        return None, column
    if _all_numbers(present):
        return "number", pd.Series(values.astype(float), index=column.index)
    reading = column_reading(present, reading)
    if reading.conflict is None and not _holds_numbers(present):
        # Dates beyond the nanosecond range (an open end 9999-12-31) are compared as the dates
        # they are.
        texts = pd.Series(values, index=column.index, dtype=object)
        dates = reading.read(texts) if read is None else read(texts, reading, shown)
        if not (dates if every else dates[shown]).isna().any():
            return "date", dates
    return "mixed", None


def _all_numbers(present):
    """Whether every value of ``present`` (none missing) reads as a number
    (:func:`~kavrin.utils.validation.first_not_a_number`): a first value that reads as none
    tells at once, as in a column of texts."""
    if present.size:
        try:
            float(present[0])
        except (TypeError, ValueError, OverflowError):
            return False
    return first_not_a_number(present) is None


def _mixed_feature_error(column, feature_name, where, reading=None):
    values = _present_or_nan(column)
    reading = column_reading(values[~pd.isna(values)], reading)
    if reading.conflict is not None:
        return ValueError("Feature %r holds %s, so %s cannot be given by a range of its values: write every date of "
                          "%r in one order (or as ISO dates such as '2019-10-06'), or give the sides as categories "
                          "of %r." % (feature_name, conflict_text(reading), where or "a side", feature_name,
                                      feature_name))
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    numbers = pd.Series([first_not_a_number([value]) is None for value in uniques], dtype=bool).to_numpy()
    others = uniques[~numbers]
    together = reading.read(pd.Series(others, dtype=object)).notna().to_numpy()
    dates = reading.read_any_form(pd.Series(others, dtype=object)).notna().to_numpy()
    if not dates.all():
        neither = np.isin(codes, np.flatnonzero(~numbers)[~dates])
        held = "%d value(s) that are neither numbers nor dates, such as %r" % (int(neither.sum()),
                                                                                shown(others[~dates][0]))
    elif numbers.any():
        held = "numbers beside dates (such as %r and %r)" % (shown(uniques[numbers][0]), shown(others[0]))
    elif together.any() and not together.all():
        return ValueError("Feature %r holds dates written in more than one form (such as %r and %r), so %s cannot be "
                          "given by a range of its values: write every date of %r in one form (such as ISO dates "
                          "'2019-10-06'), or give the sides as categories of %r."
                          % (feature_name, shown(others[together][0]), shown(others[~together][0]), where or "a side",
                             feature_name, feature_name))
    else:
        held = "dates that do not all read alike (such as %r and %r)" % (shown(others[0]), shown(others[-1]))
    return ValueError("Feature %r holds %s, so %s cannot be given by a range of its values: give the sides as "
                      "categories of %r, or make every value of %r a number or every one a date (a missing value "
                      "belongs to neither side)." % (feature_name, held, where or "a side", feature_name,
                                                     feature_name))


class _FeatureColumn:
    """One protected feature's column as the sides of a group configuration read it: its
    reading, its values and its dates are each read once, when a side first asks for them,
    for every group of the feature."""

    def __init__(self, column, name, reading_of=None, read_of=None, rows=None):
        self.column, self.name = column, name
        self._reading_of, self._read_of, self._rows = reading_of, read_of, rows
        self._texts_read = None
        self._found = {}

    def _once(self, key, make):
        if key not in self._found:
            self._found[key] = make()
        return self._found[key]

    def reading(self):
        """The feature's reading: decided from every value it holds where the caller knows
        them, else from the column's own texts."""
        return self._once("reading", self._reading)

    def _reading(self):
        if self._read_of is not None:
            reading, self._texts_read = self._read_of(self.name)
        else:
            reading = self._reading_of(self.name) if self._reading_of is not None else None
        return column_reading(self.column, reading)

    def _read(self, texts, reading, present):
        """The dates of the column's texts: those the decision of the reading read, where it
        read these texts."""
        if self._texts_read is None:
            return reading.read(texts)
        return self._texts_read.read(texts, reading, self._rows, present, self._dated())[0]

    def _dated(self):
        """Where the column holds texts whose dates the decision of the reading read (None
        where it read none, or where the reading is not decided yet: a side given by a
        category does not decide it)."""
        if "reading" not in self._found or self._texts_read is None:
            return None
        return self._once("dated", lambda: self._texts_read.dated(self.column.to_numpy(dtype=object), self._rows))

    def present(self):
        """The column's values as objects, NaN where one is missing (see :func:`_present_or_nan`)."""
        return self._present_values()[0]

    def _present_values(self):
        return self._once("present", lambda: _present_values(self.column, self._dated()))

    def values(self):
        """:func:`feature_values` of the column with the feature's reading."""
        return self._once("values", lambda: _feature_values(self.column, self.reading(), self._present_values,
                                                            self._read))

    def dates(self, any_form=False):
        """The column's dates as ranges and dates compare with them (see
        :class:`~kavrin.data.utils.dates.FeatureDates`); with ``any_form``, its texts read in
        every form they are written (None where none reads as a date)."""
        return self._once(("dates", any_form), lambda: self._dates(any_form))

    def _present_series(self):
        return pd.Series(self.present(), index=self.column.index, dtype=object)

    def _dates(self, any_form):
        if any_form:
            dates = self.reading().read_any_form(self._present_series())
            if not dates.notna().any():
                return None
        else:
            dates = self.values()[1]
        return FeatureDates(dates, self.reading(), self._present_series, any_form)


def _date_category(feature, config, where):
    """Members of a side given by a date, or a date text, on a feature that holds dates: the
    rows of that date-time in whatever form the feature writes it (a placeholder such as
    "unknown" is a category of its own); a zone-less date on a feature of zoned date-times
    names that wall-clock time in the feature's zone, and a zoned one the instant it is.
    None where the feature holds no dates (the category is then compared as the value it
    is)."""
    kind = feature.values()[0]
    if kind == "mixed":
        dates_reading = feature.reading()
        if dates_reading.conflict is not None:
            if isinstance(config, str):
                # Matched as the text it is, which names its rows without an order of day and month.
                return None
            raise ValueError("Feature %r holds %s, so the category %r%s names no date of it: give it as a text that "
                             "%r holds, such as %r." % (feature.name, conflict_text(dates_reading), shown(config),
                                                        " of " + where if where else "", feature.name,
                                                        dates_reading.conflict[1]))
        dates = feature.dates(any_form=True)
    elif kind == "date":
        dates = feature.dates()
    else:
        return None
    return None if dates is None else dates.category(config, feature.name, where)


def _number_category(column, config):
    """Members of a side given by a number: the rows holding it, as text too ("3", "3.0"),
    as the feature's ranges read them; a value that is no number (a placeholder such as
    "n/a") is a category of its own. None where the feature's values compare as they are."""
    kind, values = feature_values(column, DateReading())
    if kind == "number":
        return (values == config).astype(float)
    if kind != "mixed":
        return None
    codes, uniques = pd.factorize(_present_or_nan(column), use_na_sentinel=True)
    as_numbers = np.array([_as_number(value) for value in uniques] + [np.nan], dtype=float)
    return pd.Series(as_numbers[codes] == config, index=column.index).astype(float)


def _as_number(value):
    if isinstance(value, (datetime.date, np.datetime64)):
        return np.nan
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return np.nan


def _refuse_dates_as_numbers(config, feature_name, where):
    for key in ("lower", "upper"):
        if key in config and (is_date(config[key]) or isinstance(config[key], str)):
            raise TypeError("%s is not a number; feature %r holds numbers, so its bounds are numbers."
                            % (bound_of(config, key, where), feature_name))


def create_grouping_variable(data, config, feature_name):
    """Membership of one side of a group, given by a category or by bounds of one feature.

    Parameters
    ----------
    data : pandas.DataFrame
        The protected columns, by name.
    config : str, number, date or dict
        A category (rows whose value equals it are members; a date, or a date text, equals
        the rows of that date-time on a feature of date-times or date texts, in whatever
        form the feature writes it, and names that wall-clock time in the zone of a feature
        of zoned date-times when it has no zone of its own; a number equals the rows holding
        it on a feature of numbers held as text; a value that is neither, such as a
        placeholder "unknown", equals its own rows), or a bounds dictionary
        with "lower" and/or "upper" and the flags "lower_inclusive" and "upper_inclusive"
        (exclusive when absent). A missing bound is filled in from the column's minimum
        (less 1e-7) or maximum (plus 1e-7) and written into ``config``, so a later parse of
        the same configuration reuses it. A feature of date-times or date texts is compared
        as dates: its bounds are dates or date texts (read with the order of day and month
        its texts decide), a missing one is filled in a nanosecond beyond the first or last
        date (a microsecond for dates beyond 2262); a feature of numbers held as text is
        compared as those numbers.
    feature_name : str
        The column whose values are tested.

    Returns
    -------
    label : str
        For example "Gender: F", "Age: [18.0000, 30.0000)" or "Since: [1961-04-02, 1970-01-01)".
    weights : pandas.Series
        1.0 for member rows, 0.0 for the others (rows with a missing value included).

    Raises
    ------
    TypeError
        For a bound that is not a date on a date feature, or a date or a text on a feature of
        numbers, naming it and the feature; for a zoned date category on a feature of
        zone-less dates.
    ValueError
        For a side given by neither a category nor bounds, and for bounds on a feature that
        holds values that are neither numbers nor dates, naming the feature, the count and
        such a value; for a zone-less date category that the feature's zone skips or holds
        twice (at a change of summer time), and for a date category on a feature whose date
        texts fit no single order of day and month.
    """
    return _side_weights(data, config, feature_name, None)


def _side_weights(data, config, feature_name, where, reading_of=None, feature=None):
    """create_grouping_variable, with ``where`` (such as "the protected side of group 'g'")
    naming the side in its errors, and ``reading_of`` giving the feature's reading of its
    dates (None: the column's own texts decide it), asked only where dates are read;
    ``feature`` is the feature's :class:`_FeatureColumn` where other sides share it."""
    label = "%s: " % (feature_name,)
    column = data[feature_name]
    if feature is None:
        feature = _FeatureColumn(column, feature_name, reading_of)

    if _is_category(config):
        label += date_text(config) if is_date(config) else str(config)
        if is_date(config) or (isinstance(config, str) and may_be_date(config)):
            members = _date_category(feature, config, where)
            if members is not None:
                return label, members
        elif isinstance(config, numbers.Real) and not isinstance(config, (bool, np.bool_)):
            members = _number_category(column, config)
            if members is not None:
                return label, members
        return label, (column == config).astype(float)
    if "lower" not in config and "upper" not in config:
        raise ValueError(_BOUNDS_ERROR)
    kind, values = feature.values()
    if kind == "mixed":
        raise _mixed_feature_error(column, feature_name, where, feature.reading())
    if kind == "date":
        return feature.dates().side(config, feature_name, where)
    _refuse_dates_as_numbers(config, feature_name, where)
    if kind == "number":
        column = values
    if "lower" not in config:
        config["lower"] = column.min() - _BOUND_MARGIN
    if "upper" not in config:
        config["upper"] = column.max() + _BOUND_MARGIN
    label = "%s: " % (feature_name,)
    if "lower_inclusive" in config and config["lower_inclusive"]:
        label += "[%0.4f, " % config["lower"]
        member = column >= config["lower"]
    else:
        label += "(%0.4f, " % config["lower"]
        member = column > config["lower"]
    if "upper_inclusive" in config and config["upper_inclusive"]:
        label += "%0.4f]" % config["upper"]
        member = member & (column <= config["upper"])
    else:
        label += "%0.4f)" % config["upper"]
        member = member & (column < config["upper"])
    return label, member.astype(float)


def _missing_weights(weights):
    """Where membership weights are missing: None, NaN, NaT, pd.NA, and a text that reads as
    a missing number ("nan"), as the number it stands for would be."""
    missing = pd.isna(weights)
    values = np.asarray(weights)
    if values.dtype != object or not values.size:
        return missing
    codes, uniques = pd.factorize(values.ravel(), use_na_sentinel=True)
    texts = np.array([isinstance(value, (str, bytes)) and _reads_as_nan(value) for value in uniques], dtype=bool)
    if not texts.any():
        return missing
    return np.asarray(missing) | ((codes >= 0) & texts[np.maximum(codes, 0)]).reshape(values.shape)


def _reads_as_nan(text):
    try:
        return math.isnan(float(text))
    except (TypeError, ValueError, OverflowError):
        return False


def _present_weights(weights):
    """Membership weights of one side with every missing weight counted 0, as a row whose
    feature value is missing belongs to neither side: the weights as they are without a
    missing one, else as floats."""
    missing = _missing_weights(weights)
    if not np.any(missing):
        return weights
    return np.where(missing, 0.0, weights).astype(float)


def _require_protected(group_name, names, feature_names, role):
    """Refuse a group that reads a column which is not a protected feature, naming them."""
    unknown = [name for name in names if name is None or name not in feature_names]
    if not unknown:
        return
    available = ", ".join(map(repr, feature_names)) or "none"
    if unknown[0] is None:
        raise ValueError("Group %r names no feature: give the protected feature that defines its sides as "
                         "\"feature\" (the protected features are: %s)." % (group_name, available))
    role += "s" if len(unknown) > 1 else ""
    raise ValueError("Group %r names the %s %s, not a protected feature of the data set; the protected "
                     "features are: %s." % (group_name, role, ", ".join(map(repr, unknown)), available))


_WEIGHTS_WAY_ON = ("fairness metrics need a finite membership weight for every sample (a missing one counts 0): "
                   "drop those rows (the data set's set_active_samples keeps the others; an extra dataset is set "
                   "again without them with set_raw_extra_data) or give that side another weight column of the "
                   "protected features.")


def _not_numbers(values):
    """Where an array holds a value that is neither missing nor read as a number by ``float``
    (numbers held as text are numbers)."""
    values = missing_as_nan(np.asarray(values))
    if values.dtype != object or first_not_a_number(values) is None:
        return np.zeros(values.shape, dtype=bool)
    codes, uniques = pd.factorize(values.ravel(), use_na_sentinel=True)
    refused = np.array([first_not_a_number([value]) is not None for value in uniques], dtype=bool)
    return ((codes >= 0) & refused[np.maximum(codes, 0)]).reshape(values.shape)


def _require_finite_weights(group_name, side, column, weights):
    """Refuse the membership weights of one side that hold a value that is not a number or an
    infinite one, naming the group, the side, the weight column, the count and the way on:
    NumPy would stop every fairness analysis at the first text, naming neither column nor
    group, and every weighted mean of a side with an infinite weight would be NaN, with no
    word but NumPy's warning. Numbers held as text are numbers, as the metrics read them."""
    not_numbers = _not_numbers(weights)
    n_not_numbers = int(not_numbers.sum())
    if n_not_numbers:
        example = np.asarray(weights, dtype=object)[not_numbers][0]
        raise ValueError("The weight column %r of the %s side of group %r has %d value(s) that are not numbers, "
                         "such as %r; %s" % (column, side, group_name, n_not_numbers, shown(example), _WEIGHTS_WAY_ON))
    numbers = missing_as_nan(np.asarray(weights))
    n_infinite = int(infinite_cells(numbers.astype(float) if numbers.dtype == object else numbers).sum())
    if not n_infinite:
        return
    raise ValueError("The weight column %r of the %s side of group %r has %d infinite value(s); %s"
                     % (column, side, group_name, n_infinite, _WEIGHTS_WAY_ON))


def parse_group_config(data, feature_names, group_config, reading_of=None):
    """Turn a group configuration into membership weights per row, group by group.

    Parameters
    ----------
    data : numpy.ndarray or pandas.DataFrame
        The protected columns of one partition.
    feature_names : list of str
        Their names, in column order.
    group_config : dict
        Group name to a definition with "protected" and "reference" and optionally
        "feature" and "by_weights":

        - by category: ``{"feature": "Gender", "protected": "F", "reference": "M"}``;
        - by bounds: ``{"feature": "Age", "protected": {"lower": 62, "lower_inclusive":
          True}, "reference": {"upper": 62}}``: a missing bound is filled in from the
          column (its minimum less 1e-7, its maximum plus 1e-7) and written into this
          configuration, which keeps it for later parses; a feature of date-times or
          date texts is compared as dates (bounds such as "1961-04-02"), one of numbers
          held as text as those numbers;
        - by weights: ``{"by_weights": True, "protected": "w_minority", "reference":
          "w_majority"}``: two columns of membership weights, taken as they are but for
          a missing weight (a text "nan" too), which counts 0; a value that is not a
          number (numbers held as text are numbers) and an infinite weight are refused.
    reading_of : callable, default=None
        Feature name to the :class:`~kavrin.data.utils.dates.DateReading` of its dates,
        decided from every value the feature holds (such as
        ``functools.partial(feature_reading, dataset)``), so that a partition's dates, and
        bounds and categories written as texts, read as the feature's; None decides it from
        ``data``.

    Returns
    -------
    dict
        Group name, in the configuration's order, to ``{"by_weights": <the flag or None>,
        "protected": <weights>, "reference": <weights>}``, one weight per row (1.0 or 0.0
        for groups given by category or bounds; 0.0 for a missing value or weight).

    Raises
    ------
    ValueError
        For a group whose feature (or weight column) is not one of ``feature_names``, or
        that names no feature, naming the group and the protected features; for a weight
        column that holds a value that is not a number or an infinite value, naming the
        group, the side, the column and the count; for bounds on a feature that holds
        values that are neither numbers nor dates, naming the feature and the count.
    TypeError
        For a bound that is not a date on a date feature, or a date or a text on a feature
        of numbers, naming the bound, the side, the group and the feature.
    """
    return _parsed(data, feature_names, group_config, reading_of)[0]


def _frame_of(data, feature_names):
    """The protected columns ``data`` (a matrix) as a frame, each value as it is given.

    pandas infers date-times from a matrix of objects, and reads a zoned Timestamp past the
    calendar (the year 12000, which a datetime64 column at seconds holds) a multiple of 2**64
    nanoseconds off, inside the nanosecond range: such a column keeps its Timestamps."""
    frame = pd.DataFrame(data, columns=feature_names)
    for position in range(frame.shape[1]):
        inferred = frame.iloc[:, position]
        if isinstance(inferred.dtype, pd.DatetimeTZDtype):
            given = np.asarray(data, dtype=object)[:, position]
            if wrapped_dates(given, inferred).size:
                frame.isetitem(position, pd.Series(given, index=frame.index, dtype=object))
    return frame


def _parsed(data, feature_names, group_config, reading_of=None, columns=None, read_of=None, rows=None):
    """:func:`parse_group_config`, and the frame of the protected columns it read and the
    label of every side given by a category or bounds ((group name, side) to label);
    ``columns``, where given, receives the :class:`_FeatureColumn` of each feature read.
    ``read_of``, in place of ``reading_of``, gives a feature's reading and the dates its
    decision read (:func:`~kavrin.data.utils.dates.feature_read`) of the texts of which
    ``data`` holds those at positions ``rows`` (None: every one)."""
    feature_names = list(feature_names)
    if isinstance(data, pd.DataFrame):
        frame = data.reindex(columns=feature_names)
    else:
        frame = _frame_of(data, feature_names)
    # Each feature's column is read once for all its groups, and its reading decided only
    # where its dates are read.
    columns = {} if columns is None else columns
    result, labels = {}, {}
    for group_name, definition in group_config.items():
        protected = definition["protected"]
        reference = definition["reference"]
        by_weights = definition.get("by_weights", None)
        if by_weights:
            _require_protected(group_name, [protected, reference], feature_names, "weight column")
            protected_weights, reference_weights = frame[protected].values, frame[reference].values
            _require_finite_weights(group_name, "protected", protected, protected_weights)
            _require_finite_weights(group_name, "reference", reference, reference_weights)
            protected_weights = _present_weights(protected_weights)
            reference_weights = _present_weights(reference_weights)
        else:
            feature = definition.get("feature", None)
            _require_protected(group_name, [feature], feature_names, "feature")
            if feature not in columns:
                columns[feature] = _FeatureColumn(frame[feature], feature, reading_of, read_of, rows)
            labels[group_name, "protected"], protected_weights = _side_weights(
                frame, protected, feature, "the protected side of group %r" % (group_name,), feature=columns[feature])
            labels[group_name, "reference"], reference_weights = _side_weights(
                frame, reference, feature, "the reference side of group %r" % (group_name,), feature=columns[feature])
            protected_weights, reference_weights = protected_weights.values, reference_weights.values
        result[group_name] = {"by_weights": by_weights, "protected": protected_weights,
                              "reference": reference_weights}
    return result, frame, labels


def parse_dataset_groups(dataset, data, group_config, partition=None):
    """:func:`parse_group_config` of ``data``, the protected columns of a partition of
    ``dataset``: each date feature is read as every value it holds decides.

    With ``partition``, the partition's name, a warning names every side of a group that holds
    no row of it (the side, its group, and a few values its feature holds there), where the
    group's fairness metric is undefined (NaN): the analysis goes on with the other groups."""
    columns = {}
    # The main table's rows that the partition holds, whose texts deciding a reading read.
    rows = None if partition is None else dataset._partition(partition)[2]
    groups, frame, labels = _parsed(data, dataset.protected_feature_names, group_config, columns=columns,
                                    read_of=functools.partial(feature_read, dataset), rows=rows)
    if partition is not None:
        for group_name, side in _without_rows(groups):
            warnings.warn(_empty_side_text(group_config[group_name], group_name, side, labels.get((group_name, side)),
                                           frame, partition, columns), UserWarning, stacklevel=4)
    return groups


def _without_rows(groups):
    """(group name, side) of every side of the parsed ``groups`` without weight."""
    return [(name, side) for name, group in groups.items() for side in ("protected", "reference")
            if not np.nansum(np.asarray(group[side], dtype=float)) > 0]


# Values of its feature that a warning on an empty side shows.
_SHOWN_VALUES = 3


def _empty_side_text(definition, group_name, side, label, frame, partition, columns):
    where = "The %s side of group %r" % (side, group_name)
    if definition.get("by_weights", None):
        return ("%s holds no row of partition %r: its weight column %r weighs every row 0 (or not at all), so the "
                "fairness metric of %r is NaN: give that side a weight column that weighs some row of the partition."
                % (where, partition, definition[side], group_name))
    feature = definition.get("feature", None)
    present = columns[feature].present() if feature in columns else _present_or_nan(frame[feature])
    uniques = pd.unique(pd.Series(present, dtype=object).dropna())
    try:
        uniques = sorted(uniques)
    except TypeError:
        pass
    if not len(uniques):
        held = "feature %r holds no value there" % (feature,)
    else:
        shown_values = ", ".join(date_text(value) if is_date(value) else repr(shown(value))
                                 for value in uniques[:_SHOWN_VALUES])
        held = "feature %r holds %d value(s) there: %s%s" % (feature, len(uniques), shown_values,
                                                            ", ..." if len(uniques) > _SHOWN_VALUES else "")
    return ("%s, %s, holds no row of partition %r (%s), so the fairness metric of %r is NaN: give that side a "
            "category or a range of values that the partition holds." % (where, label, partition, held, group_name))


# -- metrics ------------------------------------------------------------------------------------


def _as_float(values):
    return np.asarray(values, dtype=float).ravel()


def _as_weights(values):
    return _as_float(_present_weights(np.asarray(values)))


def _ratio(pro, ref):
    return float(np.divide(pro, ref)) if ref > 0 else np.nan


def _weighted_mean(prediction, weights):
    return np.average(prediction, weights=weights) if weights.sum() > 0 else np.nan


def _weighted_score(scorer, y, prediction, weights):
    if not weights.sum() > 0:
        return np.nan
    # Rows without weight add nothing to a weighted precision or recall; leaving them out
    # gives the same score for a fraction of the work.
    rows = weights != 0
    return scorer(y[rows], prediction[rows], sample_weight=weights[rows])


@typed
def calculate_air(prediction, protected, reference, favorable_label: int = 1):
    """Adverse impact ratio: the protected side's weighted mean prediction over the reference
    side's (parity 1).

    With label predictions this is the ratio of the shares predicted favourable; with
    ``favorable_label`` 0 the predictions are recoded as 1 - prediction. A missing weight
    counts 0. NaN when a side has no weight or the reference mean is not positive.
    """
    prediction = _as_float(prediction)
    if favorable_label == 0:
        prediction = 1 - prediction
    pro = _weighted_mean(prediction, _as_weights(protected))
    ref = _weighted_mean(prediction, _as_weights(reference))
    return _ratio(pro, ref)


def _label_ratio(scorer, y, prediction, protected, reference, favorable_label):
    y, prediction = _as_float(y), _as_float(prediction)
    if favorable_label == 0:
        y, prediction = 1 - y, 1 - prediction
    pro = _weighted_score(scorer, y, prediction, _as_weights(protected))
    ref = _weighted_score(scorer, y, prediction, _as_weights(reference))
    return _ratio(pro, ref)


@typed
def calculate_precision_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Precision ratio: the protected side's weighted precision of the favourable label over
    the reference side's (parity 1); predictions must be labels. A missing weight counts 0.
    NaN when a side has no weight or the reference precision is not positive."""
    return _label_ratio(precision_score, y, prediction, protected, reference, favorable_label)


@typed
def calculate_recall_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Recall ratio: the protected side's weighted recall of the favourable label over the
    reference side's (parity 1); predictions must be labels. A missing weight counts 0. NaN
    when a side has no weight or the reference recall is not positive."""
    return _label_ratio(recall_score, y, prediction, protected, reference, favorable_label)


@typed
def calculate_smd(prediction, protected, reference, favorable_label: int = 1):
    """Standardized mean difference: the protected side's weighted mean prediction less the
    reference side's, in percent of the standard deviation of all predictions (parity 0).

    With ``favorable_label`` 0 the sign is reversed. A missing weight counts 0. NaN when a
    side has no weight or the standard deviation is not positive (one row, or all
    predictions equal).
    """
    prediction = _as_float(prediction)
    if favorable_label == 0:
        prediction = -prediction
    with warnings.catch_warnings():
        # One row has no standard deviation: the SMD is then NaN.
        warnings.simplefilter("ignore", RuntimeWarning)
        pred_std = np.std(prediction, ddof=1)
    # Equal predictions have no spread, whatever the rounding of their mean leaves in the
    # standard deviation (0.1 seven times gives 1.5e-17, and the means of the sides differ by
    # as much, which would read as an SMD of 93).
    if prediction.size and (prediction == prediction[0]).all():
        return np.nan
    pro = _weighted_mean(prediction, _as_weights(protected))
    ref = _weighted_mean(prediction, _as_weights(reference))
    return float((pro - ref) / pred_std * 100) if pred_std > 0 else np.nan


@typed
def calculate_metric(metric, y, prediction, protected, reference, favorable_label: int = 1):
    """One fairness metric of one group.

    Parameters
    ----------
    metric : {"AIR", "SMD", "PR", "RR"}
        The metric (see the ``calculate_*`` functions); any other value raises ``ValueError``.
    y : array-like
        True labels (used by "PR" and "RR" only).
    prediction : array-like
        Predictions: labels for "PR" and "RR", any numbers for "AIR" and "SMD".
    protected, reference : array-like
        Membership weights of the group's two sides, one per row; a missing weight
        counts 0.
    favorable_label : int, default=1
        The favourable label; 0 recodes predictions (and labels) so that 1 stands for it.

    Returns
    -------
    float
        The metric's value, NaN where it is undefined.
    """
    check_fairness_metric(metric)
    if metric == "AIR":
        return calculate_air(prediction=prediction, protected=protected, reference=reference,
                             favorable_label=favorable_label)
    if metric == "SMD":
        return calculate_smd(prediction=prediction, protected=protected, reference=reference,
                             favorable_label=favorable_label)
    if metric == "PR":
        return calculate_precision_ratio(y=y, prediction=prediction, protected=protected, reference=reference,
                                         favorable_label=favorable_label)
    return calculate_recall_ratio(y=y, prediction=prediction, protected=protected, reference=reference,
                                  favorable_label=favorable_label)


# -- what the fairness tests and mitigations share ---------------------------------------------

GROUP_CONFIG_DOC = """group_config : dict
            Group name to the definition of its protected and reference sides, in one of
            three forms:

            - by category of a protected feature:
              ``{"feature": "Gender", "protected": "Female", "reference": "Male"}``;
            - by bounds of a protected feature, each side a dictionary with "lower" and/or
              "upper" and the flags "lower_inclusive" and "upper_inclusive" (exclusive when
              absent): ``{"feature": "Age", "protected": {"lower": 62, "lower_inclusive":
              True}, "reference": {"upper": 62}}``. A missing bound is filled in from the
              partition's values (the minimum less 1e-7, the maximum plus 1e-7) and stays
              written into the configuration that the test receives (which the result's
              ``inputs`` holds; the test suite's methods pass the test a copy), so a later
              run with that configuration reuses it. A feature of date-times or date texts
              is compared as dates: its bounds are dates or date texts such as
              "1961-04-02", or written as the feature writes its dates (day or month first,
              as all its texts decide; "06/10/2019" on a feature of "19/10/2019"), a missing
              one filled in a nanosecond beyond the first or last date (a microsecond where
              a date lies beyond 2262, such as an open end 9999-12-31); a date category, or a
              date text, equals the rows of that date in whatever form the feature writes it
              (on a feature of zoned date-times, a date without a zone is that wall-clock time
              in the feature's zone); a feature of numbers held as text is compared as those
              numbers, in its ranges and its number categories (a placeholder such as "n/a"
              is a category of its own). A side that holds no row of the partition is named
              in a warning, and the group's metric is NaN;
            - by membership weights: ``{"by_weights": True, "protected": "w_pro",
              "reference": "w_ref"}``, naming two protected columns whose values weigh each
              row's membership of each side (a missing value, the text "nan" too, weighs 0,
              as a row whose feature value is missing belongs to neither side; a value that
              is not a number, and an infinite one, is refused).

            The sides are read from the data set's protected features (see
            ``set_protected_features``)."""


def default_fairness_metric(test, metric):
    """``metric``, or the test's default fairness metric for the data set's task type."""
    return task_default(test, metric, test.FAIRNESS_METRIC_REGRESSION, test.FAIRNESS_METRIC_CLASSIFICATION)


def score_record(groups, metric, y, fairness_prediction, favorable_label, score_func, performance_metric,
                 performance_prediction, sample_weight):
    """A mitigation's scores of one setting: {"Performance": {<metric>: score}, "Fairness":
    {<group>: fairness metric}}."""
    fairness_scores = {}
    for group_name, group in groups.items():
        fairness_scores[group_name] = calculate_metric(metric=metric, y=y, prediction=fairness_prediction,
                                                       protected=group["protected"], reference=group["reference"],
                                                       favorable_label=favorable_label)
    performance_score = score_func(y=y, prediction=performance_prediction, sample_weight=sample_weight)
    return {"Performance": {performance_metric: performance_score}, "Fairness": fairness_scores}


def score_tables(res_value_all, performance_metric, index_name):
    """The "Fairness" table (one row per setting, one column per group) and the "Performance"
    table (one row per setting, one column) of a mitigation's score records."""
    fairness = pd.DataFrame({setting: entry["Fairness"] for setting, entry in res_value_all.items()}).T
    fairness.index.name = index_name
    performance = pd.DataFrame({setting: entry["Performance"][performance_metric]
                                for setting, entry in res_value_all.items()}, index=[performance_metric]).T
    performance.index.name = index_name
    return {"Fairness": fairness, "Performance": performance}


def empty_sides(data, feature_names, group_config, reading_of=None):
    """The sides of groups that hold no row of ``data``, where a fairness metric of the group
    is undefined (NaN) and its charts are empty.

    Parameters
    ----------
    data, feature_names, group_config, reading_of
        As for :func:`parse_group_config`; the configuration is not changed (a missing bound
        is filled in on a copy).

    Returns
    -------
    list of tuple
        ``(group name, "protected" or "reference")`` of every side without weight, in the
        configuration's order.
    """
    return _without_rows(parse_group_config(data, feature_names, copy.deepcopy(group_config), reading_of))
