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
from kavrin.data.utils.dates import (DateReading, WallClockGap, conflict_text, date_reading, feature_reading, in_zone,
                                     in_calendar, instant, instants, may_be_date, reads_as_missing, shown,
                                     shown_in, wrapped_dates)
from kavrin.testsuite.base import task_default
from kavrin.utils.argcheck import typed
from kavrin.utils.validation import first_not_a_number, infinite_cells, missing_as_nan

FAIRNESS_METRICS = ("AIR", "SMD", "PR", "RR")
# Half a step beyond the column's extreme, so that the extreme rows are members under the
# default exclusive bounds.
_BOUND_MARGIN = 1e-7
# The same for dates: the finest step a date-time has.
_DATE_MARGIN = pd.Timedelta(1, "ns")
_BOUNDS_ERROR = "group_config is not properly specified regarding lower and upper bounds of features."


def check_fairness_metric(metric):
    """Raise ``ValueError`` unless ``metric`` is one of "AIR", "SMD", "PR" and "RR"."""
    if not isinstance(metric, str) or metric not in FAIRNESS_METRICS:
        raise ValueError("Unknown fairness metric %r; the fairness metrics are 'AIR', 'SMD', 'PR' and 'RR'."
                         % (metric,))


def _is_date(value):
    # NaT is a date-time too, but no date a row can equal or lie beyond.
    return isinstance(value, (datetime.date, np.datetime64)) and not pd.isna(value)


def _is_category(side):
    return isinstance(side, (str, numbers.Number, np.bool_)) or _is_date(side)


def date_text(value):
    """A date as labels show it: "1961-04-02", or with its time of day (to the second) and
    time zone where it has them; a filled-in bound, a nanosecond off a date, shows as that
    date, as "%0.4f" shows a filled-in number."""
    stamp = pd.Timestamp(value)
    if pd.isna(stamp):
        return "NaT"
    # To the second as an instant: by its wall clock, a zoned date-time fails to round where
    # that clock shows a time twice (the first midnight of a day ending summer time, say).
    zone = stamp.tz
    moment = instant(stamp)

    def to_second(how, clock_only=True):
        return shown_in(getattr(moment, how)("s"), zone, clock_only)

    # The last instant of 9999-12-31 (the end of a range of its day) shows as that day's: no
    # date-time follows it, in the calendar or on the clock of the zone.
    rounded = to_second("round")
    stamp = rounded if rounded is not None else (to_second("floor") or to_second("floor", clock_only=False))
    if stamp is None:
        # Past the calendar, which no date-time shows (a datetime64 column at seconds reaches
        # far beyond the year 9999): the instant as NumPy writes it, in UTC.
        text = np.datetime_as_string(moment.floor("s").to_datetime64(), unit="s").replace("T", " ")
        return text.removesuffix(" 00:00:00") if zone is None else text + "+00:00"
    if stamp.tz is None and stamp == stamp.normalize():
        return stamp.strftime("%Y-%m-%d")
    return str(stamp)


_COMPARED_AS_THEY_ARE = {"integer", "floating", "mixed-integer-float", "boolean", "decimal", "complex", "empty"}
_DATE_KINDS = {"datetime64", "datetime", "date"}


def _reading(values, reading):
    """The reading of a column's dates: the feature's own where the caller knows it (decided
    from every value the feature holds), else the one the column's texts decide."""
    if reading is not None:
        return reading
    if isinstance(values, pd.Series) and (is_datetime64_any_dtype(values.dtype) or (
            is_numeric_dtype(values.dtype) and not isinstance(values.dtype, pd.CategoricalDtype))):
        return DateReading()
    return date_reading(values)


def _present_or_nan(column):
    """A column's values as objects, NaN where one is missing: a text that reads as a missing
    date-time ("", "nan") too, as the dates module reads it."""
    values = missing_as_nan(column.to_numpy(dtype=object))
    if values.dtype != object or not values.size:
        return values
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    missing = np.fromiter((reads_as_missing(value) for value in uniques), dtype=bool, count=uniques.size)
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
    if is_datetime64_any_dtype(column.dtype):
        return "date", DateReading().read(column)
    if is_numeric_dtype(column.dtype) and not isinstance(column.dtype, pd.CategoricalDtype):
        return None, column
    values = _present_or_nan(column)
    present = values[~pd.isna(values)]
    kind = infer_dtype(present, skipna=True)
    if kind in _DATE_KINDS:
        return "date", _reading(present, reading).read(pd.Series(values, index=column.index, dtype=object))
    if kind in _COMPARED_AS_THEY_ARE or not any(isinstance(value, (str, bytes)) for value in pd.unique(present)):
        # Values that compare with numbers (a mix of integers and booleans, say) as they are.
        return None, column
    if first_not_a_number(present) is None:
        return "number", pd.Series(values.astype(float), index=column.index)
    reading = _reading(present, reading)
    if reading.conflict is None and not _holds_numbers(pd.unique(present)):
        # Dates beyond the nanosecond range (an open end 9999-12-31) are compared as the dates
        # they are.
        dates = reading.read(pd.Series(values, index=column.index, dtype=object))
        if not dates[pd.notna(values)].isna().any():
            return "date", dates
    return "mixed", None


def _mixed_feature_error(column, feature_name, where, reading=None):
    values = _present_or_nan(column)
    reading = _reading(values[~pd.isna(values)], reading)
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


def _bound_of(config, key, where):
    return "The %s bound %r%s" % (key, shown(config[key]), " of " + where if where else "")


def _first_date_text(dates):
    """The first of ``dates`` as labels show it, for an example in a message; "1961-04-02"
    where none is present."""
    present = instants(dates).dropna()
    first = None if present.empty else shown_in(present.min(), dates.dt.tz)
    return "1961-04-02" if first is None else date_text(first)


class _ComparedDates:
    """A feature's dates as bounds and categories compare with them: a zone-less value with
    the dates as they read (clock times), a zoned one with their instants. ``dates`` are those
    :func:`feature_values` gives; ``instants_of`` gives their instants where the feature
    writes its texts with UTC offsets that differ (whose dates read as the clock times
    written), None otherwise."""

    def __init__(self, dates, instants_of=None):
        self.dates = dates
        self.zone = dates.dt.tz
        self._instants_of = instants_of
        self._instants = None

    @property
    def zoned(self):
        """Whether zoned values compare with these dates (as instants)."""
        return self.zone is not None or self._instants_of is not None

    @property
    def zone_less(self):
        """Whether zone-less values compare with these dates (as clock times)."""
        return self.zone is None

    def instants(self):
        if self._instants is None:
            self._instants = instants(self.dates) if self._instants_of is None else instants(self._instants_of())
        return self._instants

    def at(self, stamp):
        """The dates and ``stamp`` as they compare: zoned ones as instants, zone-less ones as
        the clock times they are (a zoned feature's zone-less value is placed in its zone
        first)."""
        if stamp.tz is None:
            return self.dates, stamp
        return self.instants(), instant(stamp)

    def fill(self, config, key):
        """Fill the missing bound ``key`` of ``config`` a step beyond the first or last date,
        in the feature's zone, so that the extreme rows are members under an exclusive bound.
        Where that step would leave the calendar (the last instant 9999-12-31 23:59:59.999999,
        which no date-time follows), or the clock of the feature's zone, the bound is that
        date itself, made inclusive; where the zone's clock cannot show even that date (an
        instant at the calendar's end in UTC, east of it), the bound is given in UTC.
        Returns it; None, leaving ``config`` as it is, where the first or last date itself lies
        outside the calendar, where no bound can be written."""
        at = instants(self.dates)
        step = _date_margin(self.dates)
        edge = at.min() if key == "lower" else at.max()
        try:
            beyond = edge - step if key == "lower" else edge + step
        except (OverflowError, ValueError):
            beyond = None
        for moment, inclusive, clock_only in ((beyond, False, True), (edge, True, True), (beyond, False, False),
                                              (edge, True, False)):
            bound = None if moment is None else shown_in(moment, self.zone, clock_only)
            if bound is not None:
                break
        else:
            return None
        if inclusive:
            config[key + "_inclusive"] = True
        config[key] = bound
        return bound


def _compared_dates(column, dates, reading, any_form=False):
    """:class:`_ComparedDates` of a column's ``dates``, read with ``reading`` (with
    :meth:`~kavrin.data.utils.dates.DateReading.read_any_form` for ``any_form``)."""
    if not reading.offsets or dates.dt.tz is not None:
        return _ComparedDates(dates)
    values = pd.Series(_present_or_nan(column), index=column.index, dtype=object)
    as_instants = reading.as_instants()
    return _ComparedDates(dates, lambda: (as_instants.read_any_form(values) if any_form
                                          else as_instants.read(values)))


def _date_bound(config, key, compared, feature_name, where, reading):
    """The bound ``key`` of a side of a date feature as a date-time, refused unless it is a
    date, a date text (read as the feature's texts are) or a date-time of the feature's kind
    of time (with or without zone)."""
    value = config[key]
    stamp = reading.read_one(value) if _is_date(value) or isinstance(value, str) else pd.NaT
    if pd.isna(stamp):
        raise TypeError("%s is not a date; feature %r holds dates, so its bounds are dates or date texts such as %r."
                        % (_bound_of(config, key, where), feature_name, _first_date_text(compared.dates)))
    zone = compared.zone
    if not (compared.zoned if stamp.tz is not None else compared.zone_less):
        raise TypeError("%s %s, while the dates of feature %r %s: give it %s, such as %r."
                        % (_bound_of(config, key, where), "has a time zone" if zone is None else "has no time zone",
                           feature_name, "have none" if zone is None else "are in %s" % zone,
                           "without one" if zone is None else "with one", _first_date_text(compared.dates)))
    if not in_calendar(stamp):
        raise ValueError("The %s bound %s%s lies outside the years 1 to 9999, which no date text stored with the "
                         "result can name: give a date of those years, such as %r."
                         % (key, date_text(stamp), " of " + where if where else "", _first_date_text(compared.dates)))
    return stamp


def _open_end_error(key, compared, feature_name, where):
    """The refusal of a range left open on the side ``key`` of a feature whose first or last
    date lies outside the calendar, beyond which no bound can be written."""
    at = instants(compared.dates).dropna()
    edge = at.min() if key == "lower" else at.max()
    return ValueError("The %s bound%s is left open, and feature %r holds dates outside the years 1 to 9999, such as "
                     "%s, beyond which no bound can be written: give the %s bound, or replace such placeholder dates "
                     "by a missing value." % (key, " of " + where if where else "", feature_name,
                                              date_text(edge if compared.zone is None else edge.tz_localize("UTC")),
                                              key))


def _date_margin(dates):
    # Dates beyond the nanosecond range are held at microseconds, their finest step.
    unit = dates.dt.unit
    return _DATE_MARGIN if unit == "ns" else pd.Timedelta(1, unit).as_unit(unit)


def _date_side(config, compared, feature_name, where, reading):
    """Label and membership of a side given by a range of dates (see create_grouping_variable)."""
    lower = _date_bound(config, "lower", compared, feature_name, where, reading) if "lower" in config else None
    upper = _date_bound(config, "upper", compared, feature_name, where, reading) if "upper" in config else None
    if lower is None:
        lower = compared.fill(config, "lower")
    if upper is None:
        upper = compared.fill(config, "upper")
    for key, bound in (("lower", lower), ("upper", upper)):
        if bound is None:
            raise _open_end_error(key, compared, feature_name, where)
    label = "%s: " % (feature_name,)
    dates, bound = compared.at(lower)
    if "lower_inclusive" in config and config["lower_inclusive"]:
        label += "[%s, " % date_text(lower)
        member = dates >= bound
    else:
        label += "(%s, " % date_text(lower)
        member = dates > bound
    dates, bound = compared.at(upper)
    if "upper_inclusive" in config and config["upper_inclusive"]:
        label += "%s]" % date_text(upper)
        member = member & (dates <= bound)
    else:
        label += "%s)" % date_text(upper)
        member = member & (dates < bound)
    return label, member.astype(float)


def _category_of(config, where):
    return "The category %r%s" % (shown(config), " of " + where if where else "")


def _date_category(column, config, feature_name, where, reading):
    """Members of a side given by a date, or a date text, on a feature that holds dates: the
    rows of that date-time in whatever form the feature writes it (a placeholder such as
    "unknown" is a category of its own); a zone-less date on a feature of zoned date-times
    names that wall-clock time in the feature's zone, and a zoned one the instant it is.
    None where the feature holds no dates (the category is then compared as the value it
    is)."""
    dates_reading = reading()
    kind, dates = feature_values(column, dates_reading)
    any_form = False
    if kind == "mixed":
        if dates_reading.conflict is not None:
            if isinstance(config, str):
                # Matched as the text it is, which names its rows without an order of day and month.
                return None
            raise ValueError("Feature %r holds %s, so the category %r%s names no date of it: give it as a text that "
                             "%r holds, such as %r." % (feature_name, conflict_text(dates_reading), shown(config),
                                                        " of " + where if where else "", feature_name,
                                                        dates_reading.conflict[1]))
        dates = dates_reading.read_any_form(pd.Series(_present_or_nan(column), index=column.index, dtype=object))
        if not dates.notna().any():
            return None
        any_form = True
    elif kind != "date":
        return None
    stamp = dates_reading.read_one(config)
    if pd.isna(stamp):
        return None
    if not in_calendar(stamp):
        raise ValueError("The category %s%s lies outside the years 1 to 9999, which no date text stored with the "
                         "result can name: replace such placeholder dates of feature %r by a missing value, and give "
                         "them no side." % (date_text(stamp), " of " + where if where else "", feature_name))
    compared = _compared_dates(column, dates, dates_reading, any_form)
    zone = compared.zone
    if stamp.tz is not None and not compared.zoned:
        raise TypeError("%s has a time zone, while the dates of feature %r have none: give it without one, such as "
                        "%r." % (_category_of(config, where), feature_name, _first_date_text(dates)))
    if stamp.tz is None and zone is not None:
        try:
            stamp = in_zone(stamp, zone)
        except WallClockGap as gap:
            raise ValueError("%s is no instant of feature %r: %s. Give it with its offset from UTC, such as %r."
                             % (_category_of(config, where), feature_name, gap, gap.instants[0])) from None
    dates, stamp = compared.at(stamp)
    return (dates == stamp).astype(float)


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
        if key in config and (_is_date(config[key]) or isinstance(config[key], str)):
            raise TypeError("%s is not a number; feature %r holds numbers, so its bounds are numbers."
                            % (_bound_of(config, key, where), feature_name))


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


def _side_weights(data, config, feature_name, where, reading_of=None):
    """create_grouping_variable, with ``where`` (such as "the protected side of group 'g'")
    naming the side in its errors, and ``reading_of`` giving the feature's reading of its
    dates (None: the column's own texts decide it), asked only where dates are read."""
    label = "%s: " % (feature_name,)
    column = data[feature_name]

    def reading():
        return _reading(column, reading_of(feature_name) if reading_of is not None else None)

    if _is_category(config):
        label += date_text(config) if _is_date(config) else str(config)
        if _is_date(config) or (isinstance(config, str) and may_be_date(config)):
            members = _date_category(column, config, feature_name, where, reading)
            if members is not None:
                return label, members
        elif isinstance(config, numbers.Real) and not isinstance(config, (bool, np.bool_)):
            members = _number_category(column, config)
            if members is not None:
                return label, members
        return label, (column == config).astype(float)
    if "lower" not in config and "upper" not in config:
        raise ValueError(_BOUNDS_ERROR)
    dates_reading = reading()
    kind, values = feature_values(column, dates_reading)
    if kind == "mixed":
        raise _mixed_feature_error(column, feature_name, where, dates_reading)
    if kind == "date":
        return _date_side(config, _compared_dates(column, values, dates_reading), feature_name, where, dates_reading)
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


def _parsed(data, feature_names, group_config, reading_of=None):
    """:func:`parse_group_config`, and the frame of the protected columns it read and the
    label of every side given by a category or bounds ((group name, side) to label)."""
    feature_names = list(feature_names)
    if isinstance(data, pd.DataFrame):
        frame = data.reindex(columns=feature_names)
    else:
        frame = _frame_of(data, feature_names)
    # Each feature's reading is decided once, and only for the features whose dates are read.
    reading_of = functools.lru_cache(maxsize=None)(reading_of) if reading_of is not None else None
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
            labels[group_name, "protected"], protected_weights = _side_weights(
                frame, protected, feature, "the protected side of group %r" % (group_name,), reading_of)
            labels[group_name, "reference"], reference_weights = _side_weights(
                frame, reference, feature, "the reference side of group %r" % (group_name,), reading_of)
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
    groups, frame, labels = _parsed(data, dataset.protected_feature_names, group_config,
                                    functools.partial(feature_reading, dataset))
    if partition is not None:
        for group_name, side in _without_rows(groups):
            warnings.warn(_empty_side_text(group_config[group_name], group_name, side, labels.get((group_name, side)),
                                           frame, partition), UserWarning, stacklevel=4)
    return groups


def _without_rows(groups):
    """(group name, side) of every side of the parsed ``groups`` without weight."""
    return [(name, side) for name, group in groups.items() for side in ("protected", "reference")
            if not np.nansum(np.asarray(group[side], dtype=float)) > 0]


# Values of its feature that a warning on an empty side shows.
_SHOWN_VALUES = 3


def _empty_side_text(definition, group_name, side, label, frame, partition):
    where = "The %s side of group %r" % (side, group_name)
    if definition.get("by_weights", None):
        return ("%s holds no row of partition %r: its weight column %r weighs every row 0 (or not at all), so the "
                "fairness metric of %r is NaN: give that side a weight column that weighs some row of the partition."
                % (where, partition, definition[side], group_name))
    feature = definition.get("feature", None)
    uniques = pd.unique(pd.Series(_present_or_nan(frame[feature]), dtype=object).dropna())
    try:
        uniques = sorted(uniques)
    except TypeError:
        pass
    if not len(uniques):
        held = "feature %r holds no value there" % (feature,)
    else:
        shown_values = ", ".join(date_text(value) if _is_date(value) else repr(shown(value))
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
