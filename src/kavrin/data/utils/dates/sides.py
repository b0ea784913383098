"""What a side or a category of a date feature names: the rows of a range of its dates or
of a date, and their labels (:class:`FeatureDates`); and the ranges of whole days a panel
offers, however the clock of the feature's zone turns at midnight.
"""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd

from .texts import date_reading, shown
from .zones import (WallClockGap, _CALENDAR, _PER_DAY, _clocks, _far_date, day_numbers, day_starts, in_calendar,
                    in_zone, instant, instants, shown_in, start_in_zone)


# -- the rows that a range or a date names ------------------------------------------------------

# The finest step a date-time at nanoseconds has: a bound filled in this far beyond the first or
# last date leaves the extreme rows members under an exclusive bound.
_DATE_MARGIN = pd.Timedelta(1, "ns")


def is_date(value):
    """Whether ``value`` is a date or a date-time (NaT is none: no row equals it or lies
    beyond it)."""
    return isinstance(value, (datetime.date, np.datetime64)) and not pd.isna(value)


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
        # Four digits of the year, as ISO writes it and a date text is read: the C library's
        # strftime writes the year 1 as "1" on some systems.
        return stamp.date().isoformat()
    return str(stamp)


def column_reading(values, reading=None):
    """The reading of a column's dates: the feature's own where the caller knows it (decided
    from every value the feature holds), else the one the column's texts decide."""
    return reading if reading is not None else date_reading(values)


def bound_of(config, key, where):
    """The bound ``key`` of a side ``config`` as a message names it."""
    return "The %s bound %r%s" % (key, shown(config[key]), " of " + where if where else "")


def category_of(config, where):
    """A category as a message names it."""
    return "The category %r%s" % (shown(config), " of " + where if where else "")


class FeatureDates:
    """A column of a date feature as the sides of fairness groups name its rows: its dates,
    read once, and the rows and the label of a range of them or of a date.

    A zone-less bound or date compares with the dates as they read (clock times), a zoned
    one with their instants. Where the feature writes its texts with UTC offsets that differ
    (whose dates read as the clock times written), the instants are read once, when a zoned
    value first asks for them.

    Parameters
    ----------
    dates : pandas.Series
        The column's dates, as its reading reads them (NaT where missing).
    reading : DateReading
        The feature's reading.
    values_of : callable, default=None
        Gives the column's values (a series, missing ones NaN), where its instants are read
        apart from its dates.
    any_form : bool, default=False
        ``dates`` were read in any form of text the column holds
        (:meth:`DateReading.read_any_form`), and so are the instants.
    """

    def __init__(self, dates, reading, values_of=None, any_form=False):
        self.dates = dates
        self.zone = dates.dt.tz
        self.reading = reading
        self._instants = None
        self._instants_of = None
        if reading.offsets and self.zone is None:
            as_instants = reading.as_instants()
            read = as_instants.read_any_form if any_form else as_instants.read
            self._instants_of = lambda: read(values_of())

    @property
    def zoned(self):
        """Whether zoned values compare with these dates (as instants)."""
        return self.zone is not None or self._instants_of is not None

    @property
    def zone_less(self):
        """Whether zone-less values compare with these dates (as clock times)."""
        return self.zone is None

    def instants(self):
        """The instants of the dates, in UTC without zone."""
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

    def example(self):
        """The first date as labels show it, for an example in a message; "1961-04-02" where
        none is present."""
        present = instants(self.dates).dropna()
        first = None if present.empty else shown_in(present.min(), self.zone)
        return "1961-04-02" if first is None else date_text(first)

    def _step(self):
        # Dates beyond the nanosecond range are held at microseconds, their finest step.
        unit = self.dates.dt.unit
        return _DATE_MARGIN if unit == "ns" else pd.Timedelta(1, unit).as_unit(unit)

    def fill(self, config, key):
        """Fill the missing bound ``key`` of ``config`` a step beyond the first or last date,
        in the feature's zone, so that the extreme rows are members under an exclusive bound.
        Where that step would leave the calendar (the last instant 9999-12-31 23:59:59.999999,
        which no date-time follows), or the clock of the feature's zone, the bound is that
        date itself, made inclusive; where the zone's clock cannot show even that date (an
        instant at the calendar's end in UTC, east of it), the bound is given in UTC.
        Returns it; None, leaving ``config`` as it is, where the first or last date itself lies
        outside the calendar, where none is filled in."""
        at = instants(self.dates)
        step = self._step()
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

    def bound(self, config, key, feature_name, where=None):
        """The bound ``key`` of a side as a date-time, refused unless it is a date, a date text
        (read as the feature's texts are, or past the calendar as a stored result writes it)
        or a date-time of the feature's kind of time (with or without zone)."""
        value = config[key]
        stamp = self.reading.read_one(value) if is_date(value) or isinstance(value, str) else pd.NaT
        if pd.isna(stamp) and isinstance(value, str):
            stamp = _far_date(value)
        if pd.isna(stamp):
            raise TypeError("%s is not a date; feature %r holds dates, so its bounds are dates or date texts such as "
                            "%r." % (bound_of(config, key, where), feature_name, self.example()))
        zone = self.zone
        if not (self.zoned if stamp.tz is not None else self.zone_less):
            raise TypeError("%s %s, while the dates of feature %r %s: give it %s, such as %r."
                            % (bound_of(config, key, where), "has a time zone" if zone is None else "has no time zone",
                               feature_name, "have none" if zone is None else "are in %s" % zone,
                               "without one" if zone is None else "with one", self.example()))
        # A bound past the calendar (the year 12000, which a column at seconds holds), or at a
        # zone's first offset (Berlin's +00:53:28 before 1893), is stored with the result as its
        # ISO text (:func:`iso_text`), which :func:`_far_date` reads back.
        return stamp

    def _open_end_error(self, key, feature_name, where):
        """The refusal of a range left open on the side ``key`` of a feature whose first or
        last date lies outside the calendar, beyond which an open end is not filled in (see
        :meth:`fill`); a bound given there is taken."""
        at = instants(self.dates).dropna()
        edge = at.min() if key == "lower" else at.max()
        return ValueError("The %s bound%s is left open, and feature %r holds dates outside the years 1 to 9999, such "
                          "as %s, beyond which an open end is not filled in: give the %s bound, or replace such "
                          "placeholder dates by a missing value."
                          % (key, " of " + where if where else "", feature_name,
                             date_text(edge if self.zone is None else edge.tz_localize("UTC")), key))

    def side(self, config, feature_name, where=None):
        """The label and the members (1.0 or 0.0 per row) of a side given by a range of dates,
        ``config`` with "lower" and/or "upper" and the flags "lower_inclusive" and
        "upper_inclusive" (exclusive when absent); a missing bound is filled in (see
        :meth:`fill`) and written into ``config``, which the result stores."""
        lower = self.bound(config, "lower", feature_name, where) if "lower" in config else None
        upper = self.bound(config, "upper", feature_name, where) if "upper" in config else None
        if lower is None:
            lower = self.fill(config, "lower")
        if upper is None:
            upper = self.fill(config, "upper")
        for key, bound in (("lower", lower), ("upper", upper)):
            if bound is None:
                raise self._open_end_error(key, feature_name, where)
        label = "%s: " % (feature_name,)
        dates, bound = self.at(lower)
        if "lower_inclusive" in config and config["lower_inclusive"]:
            label += "[%s, " % date_text(lower)
            member = dates >= bound
        else:
            label += "(%s, " % date_text(lower)
            member = dates > bound
        dates, bound = self.at(upper)
        if "upper_inclusive" in config and config["upper_inclusive"]:
            label += "%s]" % date_text(upper)
            member = member & (dates <= bound)
        else:
            label += "%s)" % date_text(upper)
            member = member & (dates < bound)
        return label, member.astype(float)

    def category(self, config, feature_name, where=None):
        """The members (1.0 or 0.0 per row) of a side given by a date, or a date text, the rows
        of that date-time; a zone-less date names that wall-clock time in the zone of a
        feature of zoned date-times, and a zoned one the instant it is. None where ``config``
        reads as no date (it is then compared as the value it is)."""
        stamp = self.reading.read_one(config)
        if pd.isna(stamp) and isinstance(config, str):
            # As a stored result writes a date at a zone's first offset (see :meth:`bound`); a
            # text past the calendar is compared as the text it is, as before.
            found = _far_date(config)
            stamp = found if not pd.isna(found) and in_calendar(found) else stamp
        if pd.isna(stamp):
            return None
        if not in_calendar(stamp):
            raise ValueError("The category %s%s lies outside the years 1 to 9999, which no date text stored with the "
                             "result can name: replace such placeholder dates of feature %r by a missing value, and "
                             "give them no side." % (date_text(stamp), " of " + where if where else "", feature_name))
        zone = self.zone
        if stamp.tz is not None and not self.zoned:
            raise TypeError("%s has a time zone, while the dates of feature %r have none: give it without one, such "
                            "as %r." % (category_of(config, where), feature_name, self.example()))
        if stamp.tz is None and zone is not None:
            try:
                stamp = in_zone(stamp, zone)
            except WallClockGap as gap:
                raise ValueError("%s is no instant of feature %r: %s. Give it with its offset from UTC, such as %r."
                                 % (category_of(config, where), feature_name, gap, gap.instants[0])) from None
        dates, stamp = self.at(stamp)
        return (dates == stamp).astype(float)


# -- ranges of whole days -----------------------------------------------------------------------

# The day number (days since 1970-01-01) of 9999-12-31, the last day of the calendar.
LAST_DAY = (datetime.date(9999, 12, 31) - datetime.date(1970, 1, 1)).days
# From a midnight (without zone) to the next.
_NEXT_DAY = pd.DateOffset(days=1)
_LAST_MICROSECOND = (pd.Timedelta(1, "D") - pd.Timedelta(1, "us")).as_unit("us")


def finest_stamp(stamp):
    """A date-time at nanoseconds where it fits; a date beyond 2262 (an open end such as
    9999-12-31), or before 1677, stays at the coarser unit that holds it."""
    try:
        return stamp.as_unit("ns")
    except (OverflowError, pd.errors.OutOfBoundsDatetime):
        return stamp


def day_of(number):
    """The midnight (without zone) of a day number, days counted from 1970-01-01."""
    return finest_stamp(pd.Timestamp(np.datetime64(int(round(number)), "D")))


def day_span(dates):
    """The days that ``dates`` (a datetime64 series with a date present) fall on, each on
    its clock, as day numbers (days since 1970-01-01): the first date's day, the day after
    the last one's unless that ends at midnight (9999-12-31 at the latest, which no day
    follows, for a date of the calendar: also the end of 9999 in UTC, whose clock east of UTC
    shows 10000-01-01; a date past it, such as the year 12000 of a column at seconds, is a
    day of its own), and the median's day."""
    dates = dates.dropna()
    wall = _clocks(dates)
    # Counted at the dates' own unit (dates beyond 2262 are held at microseconds), in integers:
    # beyond the years 1685 to 2255 a float rounds a count of microseconds near midnight to the
    # next day (the last instant of 9999-12-31 to 10000-01-01).
    counts = pd.DatetimeIndex(wall).asi8
    per_day = int(_PER_DAY[wall.dt.unit])
    last, rest = divmod(int(counts.max()), per_day)
    high = last + (rest != 0)
    if last <= LAST_DAY or instants(dates).max() <= _CALENDAR[1]:
        high = min(high, LAST_DAY)
    return int(counts.min()) // per_day, high, int(round(pd.Series(day_numbers(wall)).median()))


def has_times(dates):
    """Whether a date of ``dates`` (a datetime64 series) lies inside its day rather than at
    its first instant, on its clock: the first instant of a day is its midnight only where
    the clock shows midnight once."""
    dates = dates.dropna()
    if dates.dt.tz is None:
        return bool((dates != dates.dt.normalize()).any())
    starts = day_starts(pd.DatetimeIndex(_clocks(dates).dt.normalize()), dates.dt.tz)
    return bool((pd.DatetimeIndex(dates) != starts).any())


def day_start(day, zone=None):
    """The first instant of the wall time ``day`` (without zone) in the time zone ``zone``,
    as :func:`day_starts` places it; ``day`` itself where ``zone`` is None."""
    return day if zone is None else start_in_zone(day, zone)


def day_end(day, zone=None):
    """The instant that ends the day ``day`` (a midnight without zone) in ``zone``, and
    whether it is itself in the day: the first instant of the next day, outside it; for the
    last day of the calendar (9999-12-31), which no day follows, its last instant, inside
    it, and east of UTC the calendar's last instant in UTC, whose clock there shows the year
    10000 (an open end 9999-12-31 23:59:59 in UTC is a date of 9999-12-31 as every reader
    names it)."""
    try:
        following = day + _NEXT_DAY
    except (OverflowError, pd.errors.OutOfBoundsDatetime, ValueError):
        following = None
    if following is not None:
        return day_start(following, zone), False
    end = day_start(day.as_unit("us") + _LAST_MICROSECOND, zone)
    if zone is not None:
        last = _CALENDAR[1].tz_localize("UTC")
        if end < last:
            end = last
    return end, True


def whole_days(side, zone=None, times=True):
    """A side of a range of whole days in the time zone ``zone`` (None: without zone): its
    "lower" and "upper" the midnights (without zone) of its first and last days, as a
    slider names them, and "lower_inclusive" False where its first day belongs to the range
    below. The bounds are made instants of ``zone`` that hold every instant of the days
    named, from the first instant of the first day up to the first of the day after the last
    (see :func:`day_end`), however the clock of the zone changes at midnight. Without
    ``times`` (every date of the feature the first instant of its day), the bounds are the
    first instants of the days named. Changes ``side`` and returns it."""
    if not times:
        side["lower"], side["upper"] = day_start(side["lower"], zone), day_start(side["upper"], zone)
        return side
    if side["lower_inclusive"]:
        side["lower"], after_lower = day_start(side["lower"], zone), False
    else:
        side["lower"], after_lower = day_end(side["lower"], zone)
    side["upper"], side["upper_inclusive"] = day_end(side["upper"], zone)
    side["lower_inclusive"] = not after_lower
    return side
