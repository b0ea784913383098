"""Instants, zones and far years: a date-time as the instant it is and as a zone's clock
shows it, at the calendar's ends too, and date-times that hold no text read as such.

Dates beyond the nanosecond range of pandas' date-times (before 1677-09-21 or after
2262-04-11, such as an open end date 9999-12-31) are read at microseconds, which hold every
date from year 1 to 9999; the other columns keep nanoseconds.
"""

from __future__ import annotations

import datetime
import re
import warnings
import zoneinfo

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype
from pytz import AmbiguousTimeError, NonExistentTimeError

from vizorane.plot._convert import wraps_in_pandas, zone_name, zones_of

_FIRST_NS, _LAST_NS = pd.Timestamp.min, pd.Timestamp.max
# An ISO date-time that pandas reads no date of: one past the calendar (a year of five digits or
# more, or before the year 1), with or without a time of day and an offset from UTC; or one off
# UTC by an offset of seconds, as a zone's first offset is (Berlin's +00:53:28 before 1893). What
# a zoned instant at the end of the calendar (9999-12-31 in UTC) shows in a zone east of it
# ("10000-01-01T00:59:59+01:00"), and what a stored result writes of such a bound
# (:func:`iso_text`). A fraction of a second is read to the nanosecond where that unit holds
# the instant, else to the microsecond, the finest unit that holds every year of the calendar.
_FAR_YEAR = re.compile(r"\s*((-?\d+)-\d\d-\d\d)(?:[T ](\d\d:\d\d(?::\d\d)?)(?:\.(\d{1,9}))?)?"
                       r"\s*(?:(Z)|([+-])(\d\d)(?::?(\d\d)(?::?(\d\d))?)?)?\s*")


def instant(stamp):
    """A Timestamp as dates are compared: a zoned one as the instant it is, in UTC without
    zone; a zone-less one as it is."""
    return stamp if stamp.tz is None else stamp.tz_convert("UTC").tz_localize(None)


def instants(dates):
    """Dates (a datetime64 series) as they are compared: zoned ones as their instants, in UTC
    without zone, zone-less ones as they are. Zoned dates are held as such instants already,
    so this never reads a clock: a date at the end of the calendar in UTC (9999-12-31
    23:59:59) lies in the year 10000 of a clock east of it, which no date-time can show."""
    return dates if dates.dt.tz is None else dates.dt.tz_convert("UTC").dt.tz_localize(None)


# Instants whose clock lies inside the calendar in every zone: no zone is a day off UTC.
_SAFE_FIRST, _SAFE_LAST = (pd.Timestamp(datetime.datetime.min + datetime.timedelta(days=2)).as_unit("us"),
                           pd.Timestamp(datetime.datetime.max - datetime.timedelta(days=2)).as_unit("us"))
_CALENDAR = (pd.Timestamp(datetime.datetime.min).as_unit("us"), pd.Timestamp(datetime.datetime.max).as_unit("us"))


# The first instant whose clock pandas reads right from its own table of a pytz or dateutil
# zone, which starts at its first nanosecond (1677-09-21): before it pandas shows the clock at
# the offset of the zone's last change, and places a clock time at an instant off by what its
# memory holds (a day of New York in the year 1 from 00:28:15 UTC). A couple of days later, so
# that the instant of any clock time of that day lies inside the table too.
_TABLE_FIRST = pd.Timestamp("1677-09-24").as_unit("us")
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
# The count NaT is held as.
_MISSING_COUNT = np.iinfo(np.int64).min
_MICROSECOND = datetime.timedelta(microseconds=1)


def _zone_object(zone):
    """``zone`` as the time zone object pandas holds of it ("Europe/Berlin" names pytz's)."""
    return pd.DatetimeTZDtype("ns", zone).tz if isinstance(zone, str) else zone


def _tabled(zone):
    """Whether pandas reads the clock of ``zone`` from its own table of the zone's offsets,
    as it tells pytz's and dateutil's zones apart; it reads the clock of any other zone
    through Python's dates, which hold no year 0 nor 10000 (the instant of ``datetime.min``
    in Europe/Berlin lies in the year 0)."""
    return hasattr(zone, "_utc_transition_times") or hasattr(zone, "_trans_list")


def _count(stamp):
    """A Timestamp (without zone, or the instant of a zoned one) as a count at its unit."""
    return int(stamp.to_datetime64().astype(np.int64))


def _count_at(stamp, unit):
    """A Timestamp at microseconds as a count at ``unit``, kept inside what a 64-bit count
    holds (the year 1 lies before the first nanosecond)."""
    micro = _count(stamp)
    count = micro * 1000 if unit == "ns" else micro // int(np.timedelta64(1, unit) / np.timedelta64(1, "us"))
    info = np.iinfo(np.int64)
    return min(max(count, info.min + 1), info.max)


def _read_by_pandas(counts, unit, zone):
    """Where pandas reads the clock of ``zone`` right at the instants or the clock times
    ``counts`` (counts at ``unit``), and places them back on it: from the first instant of its
    table of the zone on, or for a zone it reads through Python's dates, within the calendar's
    first and last couple of days, where the instant and the clock of any time of a day lie
    inside that calendar."""
    first, last = (_TABLE_FIRST, None) if _tabled(_zone_object(zone)) else (_SAFE_FIRST, _SAFE_LAST)
    return (counts >= _count_at(first, unit)) & (True if last is None else counts <= _count_at(last, unit))


def _zone_at(count, unit, zone):
    """The instant ``count`` (a count at ``unit``, in UTC) as a Python date-time of ``zone``,
    which the zone itself places: the nearest instant that Python's dates hold where they hold
    no date of it (the year 0 or 10000), whose offset is its own, as no zone changes its offset
    before 1800 or in the calendar's last days. Its ``tzinfo`` is the one that shows that
    offset (pytz holds one per offset of a zone)."""
    count = min(max(int(count), _count_at(_SAFE_FIRST, unit)), _count_at(_SAFE_LAST, unit))
    return _python_at(count, unit, zone)


def _python_at(count, unit, zone):
    """The instant ``count`` (a count at ``unit``, in UTC) as the Python date-time of ``zone``
    that shows it, to the microsecond, its ``tzinfo`` the zone's own (pytz's of the offset
    then); None where Python's dates hold no clock of it there (an instant past the calendar,
    or one whose clock lies in the year 0 or 10000). Counted in Python's integers, which no
    year wraps."""
    if unit == "ns":
        micro = int(count) // 1000
    else:
        micro = int(count) * int(np.timedelta64(1, unit) // np.timedelta64(1, "us"))
    try:
        return (_EPOCH + micro * _MICROSECOND).astimezone(_zone_object(zone))
    except (OverflowError, ValueError):
        return None


def _shown_by_offset(zone):
    """Whether pandas shows every instant of ``zone`` by its one offset, asking no Python date
    of it: UTC and fixed offsets. zoneinfo's zones are asked for their offset, UTC's too,
    through a Python date-time of the Timestamp, which holds no year past 9999."""
    if isinstance(zone, zoneinfo.ZoneInfo):
        return False
    try:
        return zone.utcoffset(None) is not None
    except (TypeError, ValueError, AttributeError):
        # A zone that needs a date-time to name its offset has rules.
        return False


def as_objects(dates):
    """The values of a datetime64 array or series as a table of objects holds them, NaT where
    missing: the Timestamps pandas gives, but where pandas shows no clock of an instant in a
    zone with rules, at a unit coarser than nanoseconds (which reaches the calendar's ends
    and beyond). There pandas ends the process for pytz's zones before 1677, reads dateutil's
    at today's offsets, and raises for any other zone where Python's dates hold no clock of
    the instant (the year 12000; the first instant of the year 1 in UTC, which lies in the
    year 0 west of UTC). Such an
    instant is the Python date-time of the zone that shows it, as a column of such objects
    holds it (a Timestamp of it at the column's unit, as pandas gives it elsewhere, for a zone
    that pandas reads through Python's dates), or where no Python date-time can, a Timestamp in
    UTC at the column's unit: an instant of the zone, as the date package reads it beside the
    others (an open end held in UTC). Each distinct instant is asked of the zone once."""
    array = dates.array if isinstance(dates, pd.Series) else dates
    zone = getattr(array, "tz", None)
    if zone is None or array.unit == "ns" or _shown_by_offset(zone):
        return array.to_numpy(dtype=object)
    unit = array.unit
    counts = array.asi8
    asked = (counts != _MISSING_COUNT) & ~_read_by_pandas(counts, unit, zone)
    if not asked.any():
        return array.to_numpy(dtype=object)
    objects = np.empty(len(array), dtype=object)
    rest = np.flatnonzero(~asked)
    objects[rest] = array.take(rest).to_numpy(dtype=object)
    uniques, positions = np.unique(counts[asked], return_inverse=True)
    # A Timestamp of a pytz or dateutil zone shows today's offsets there: the Python date-time
    # keeps the zone's own.
    tabled = _tabled(zone)
    shown = np.empty(len(uniques), dtype=object)
    for position, count in enumerate(uniques):
        found = _python_at(count, unit, zone)
        if found is None:
            found = pd.Timestamp(np.datetime64(int(count), unit)).tz_localize("UTC")
        elif not tabled:
            found = pd.Timestamp(found).as_unit(unit)
        shown[position] = found
    objects[asked] = shown[positions]
    return objects


def _offsets(moments, zone):
    """The offsets from UTC of the clock of ``zone`` at the instants ``moments`` (a datetime64
    array in UTC), a timedelta64 array at their unit, NaT where they are missing: read by
    pandas where it reads them right, else asked of the zone itself (see :func:`_zone_at`),
    once per instant."""
    unit = np.datetime_data(moments.dtype)[0]
    counts = moments.astype(np.int64)
    present = ~np.isnat(moments)
    offsets = np.zeros(len(moments), dtype=np.int64)
    pandas = present & _read_by_pandas(counts, unit, zone)
    if pandas.any():
        index = pd.DatetimeIndex(moments[pandas])
        offsets[pandas] = index.tz_localize("UTC").tz_convert(zone).tz_localize(None).asi8 - index.asi8
    asked = present & ~pandas
    if asked.any():
        # Clipped as the zone is asked (see _zone_at), so that a zone that pandas reads through
        # Python's dates is asked twice at the most, however many instants lie outside them.
        clipped = np.clip(counts[asked], _count_at(_SAFE_FIRST, unit), _count_at(_SAFE_LAST, unit))
        uniques, positions = np.unique(clipped, return_inverse=True)
        found = np.array([_zone_at(count, unit, zone).utcoffset() // _MICROSECOND for count in uniques],
                         dtype="timedelta64[us]")
        offsets[asked] = found.astype("timedelta64[%s]" % unit).astype(np.int64)[positions]
    result = offsets.astype("timedelta64[%s]" % unit)
    result[~present] = np.timedelta64("NaT", unit)
    return result


def _clocks(dates):
    """Dates (a datetime64 series) as the clock times they show, without zone, at their unit:
    zoned ones on the clock of their zone, zone-less ones as they are. pandas reads no clock of
    a zone at an instant of the year 0 (``datetime.min`` east of UTC), nor of pytz's zones
    before 1677: there the zone itself tells its offset."""
    zone = dates.dt.tz
    if zone is None:
        return dates
    moments = instants(dates).to_numpy()
    return pd.Series(moments + _offsets(moments, zone), index=dates.index, name=dates.name)


def _on_clock(clock, tzinfo, unit):
    """The Timestamp at ``unit`` whose clock in ``tzinfo`` shows ``clock`` (a Timestamp without
    zone, in the calendar), made of a Python date-time: pandas shows the clock it is given,
    where it could not read it of the instant."""
    return pd.Timestamp(clock.to_pydatetime(warn=False).replace(tzinfo=tzinfo)).as_unit(unit)


def shown_in(moment, zone, clock_only=False):
    """The instant ``moment`` (a Timestamp in UTC without zone) as a Timestamp of ``zone``, or
    of UTC where the clock of ``zone`` shows it outside the calendar (the end of 9999-12-31
    in UTC is in the year 10000 east of it); a zone-less Timestamp for ``zone`` None.

    None where neither ``moment`` nor the clock of ``zone`` at it lies inside the calendar
    (years 1 to 9999), and, with ``clock_only``, wherever that clock lies outside."""
    moment = pd.Timestamp(moment)
    inside = _CALENDAR[0] <= moment <= _CALENDAR[1]
    if zone is None:
        return moment if inside else None
    zone = _zone_object(zone)
    count = _count(moment)
    by_pandas = _read_by_pandas(count, moment.unit, zone)
    if _SAFE_FIRST <= moment <= _SAFE_LAST and by_pandas:
        return moment.tz_localize("UTC").tz_convert(zone)
    # The zone's own offset a couple of days inward at most, where its clock is sure to show a
    # date (see _zone_at).
    offset = _zone_at(count, moment.unit, zone).utcoffset()
    clock = moment.as_unit("us") + offset
    if _CALENDAR[0] <= clock <= _CALENDAR[1]:
        if inside and (by_pandas or not _tabled(zone)):
            # Python's dates hold the instant and its clock, or pandas' table of the zone does.
            return moment.tz_localize("UTC").tz_convert(zone)
        # Built from the clock, at the zone's offset then, fixed: no conversion from UTC reaches
        # the clock of an instant past the calendar (the last day of 9999 west of UTC) or before
        # it (datetime.min east of UTC lies in the year 0), and a Timestamp of the zone itself
        # there, or of a pytz zone before 1677, shows its clock only until it is copied or
        # stored: pandas rebuilds it from the instant, with no zone or an offset it never had.
        return _on_clock(clock, datetime.timezone(offset), moment.unit if inside else "us")
    return None if clock_only or not inside else moment.tz_localize("UTC")


def clock_time(moment, zone=None):
    """The instant ``moment`` as the clock of ``zone`` shows it: a naive Timestamp is an
    instant counted in UTC where ``zone`` is given, and shows as it is where it is not; a
    zoned one shows on the clock of ``zone``, or of its own zone. None where that clock lies
    outside the calendar (see :func:`shown_in`)."""
    moment = pd.Timestamp(moment)
    if moment.tz is not None:
        return shown_in(instant(moment), zone if zone is not None else moment.tz, clock_only=True)
    return shown_in(moment, zone, clock_only=True)


def in_calendar(stamp):
    """Whether the date-time ``stamp`` (a Timestamp) can be shown as a date of the calendar
    (years 1 to 9999), on its zone's clock or in UTC: a datetime64 column at seconds holds
    dates up to the year 292 billion, which no date text names for a reader to read back."""
    return shown_in(instant(stamp), stamp.tz) is not None


def day_text(moment, zone=None):
    """The day of the instant ``moment`` (in UTC without zone) as a message names it: on the
    clock of ``zone`` or in UTC, and past the calendar as NumPy writes it ("12000-01-01")."""
    shown = shown_in(moment, zone)
    if shown is not None:
        return str(shown.date())
    return np.datetime_as_string(pd.Timestamp(moment).to_datetime64(), unit="D")


def _to_datetime(values, **options):
    with warnings.catch_warnings():
        # Texts in a format pandas cannot guess are parsed one by one (pandas says so), and
        # date-times of several time zones are compared as instants (below).
        warnings.simplefilter("ignore", UserWarning)
        warnings.simplefilter("ignore", FutureWarning)
        try:
            dates = pd.to_datetime(values, errors="coerce", **options)
        except (TypeError, ValueError):
            dates = None
        if dates is None or (not is_datetime64_any_dtype(getattr(dates, "dtype", None))
                             and np.ndim(dates) > 0 and len(dates)):
            dates = pd.to_datetime(values, errors="coerce", utc=True, **options)
        return dates


def _far_date(text):
    """The date-time an ISO text that pandas reads no date of names (see ``_FAR_YEAR``): a
    Timestamp without zone at the unit the text writes, or, where it has an offset, the
    instant it names in UTC; NaT for any other text, and where NumPy's unit cannot hold the
    year."""
    found = _FAR_YEAR.fullmatch(text)
    if found is None:
        return pd.NaT
    day, year, time, fraction, utc, sign, hours, minutes, seconds = found.groups()
    if 1 <= int(year) <= 9999 and seconds is None:
        # pandas reads it.
        return pd.NaT
    offset = None
    if sign is not None:
        # In NumPy, at the text's unit: pandas' offsets count nanoseconds, which no such year holds.
        offset = int(hours) * 60 + int(minutes or 0)
        offset = np.timedelta64(offset, "m") if seconds is None else np.timedelta64(offset * 60 + int(seconds), "s")
        offset = -offset if sign == "+" else offset
    # Finer than microseconds where nanoseconds hold the instant.
    for digits in ([fraction, fraction[:6]] if fraction is not None and len(fraction) > 6 else [fraction]):
        stamp = _numpy_date(day, time if digits is None else time + "." + digits, offset)
        if not pd.isna(stamp):
            break
    if pd.isna(stamp) or sign is None and utc is None:
        return stamp
    return stamp.tz_localize("UTC")


def _numpy_date(day, time, offset):
    """The date-time NumPy reads of the ISO day ``day`` and time ``time`` (or None), moved by
    ``offset`` (a timedelta64, or None), as a Timestamp; NaT where NumPy's unit cannot hold it."""
    try:
        moment = np.datetime64(day if time is None else "%sT%s" % (day, time))
        if offset is not None:
            moment = moment + offset
        # NumPy wraps a year past what its unit holds round to another one, without a word; its
        # days are counted in Python's integers, as NumPy's own count wraps at the first
        # nanoseconds (1677-09-21).
        per_day = int(np.timedelta64(1, "D") / np.timedelta64(1, np.datetime_data(moment.dtype)[0]))
        if abs(int(moment.astype(np.int64)) // per_day - int(np.datetime64(day, "D").astype(np.int64))) > 1:
            return pd.NaT
        return pd.Timestamp(moment)
    except (OverflowError, ValueError, pd.errors.OutOfBoundsDatetime):
        return pd.NaT


def iso_text(stamp):
    """The ISO text of a date or date-time, as a stored result writes it and the date package
    reads it back (pandas, or :func:`_far_date`): its ``isoformat``, but for a Timestamp with
    nanoseconds off UTC by an offset of seconds (a zone's first offset), whose text pandas
    writes garbled ("1850-01-01T00:00:00+00.000000001:53:28"): its clock and then that offset."""
    if (isinstance(stamp, pd.Timestamp) and stamp.tz is not None and stamp.nanosecond
            and stamp.utcoffset() % datetime.timedelta(minutes=1)):
        python = stamp.to_pydatetime(warn=False)
        offset = python.isoformat()[len(python.replace(tzinfo=None).isoformat()):]
        return stamp.tz_localize(None).isoformat() + offset
    return stamp.isoformat()


def _far_year_instant(text):
    """An ISO text of a zoned date-time past the calendar (see ``_FAR_YEAR``) as the instant it
    names, a Timestamp in UTC at microseconds, where that instant lies within the calendar
    (years 1 to 9999); else None. A clock time past the calendar without an offset names no
    instant of it."""
    stamp = _far_date(text)
    if pd.isna(stamp) or stamp.tz is None or not _CALENDAR[0] <= instant(stamp) <= _CALENDAR[1]:
        return None
    return stamp.as_unit("us")


def _late_value(value):
    """A date or date-time object (or a NumPy date) beyond the nanosecond range, as a naive
    datetime64 at microseconds, or a zoned Timestamp at microseconds for a zoned one; None for
    anything else. A zoned Timestamp at nanoseconds, which pandas left unread beside others
    though it lies inside their range (Timestamp.min and a day, in UTC, beside date-times of a
    dateutil zone), keeps its nanoseconds."""
    if isinstance(value, (pd.Timestamp, datetime.datetime)) and value.tzinfo is not None:
        try:
            stamp = pd.Timestamp(value)
            return stamp if stamp.unit == "ns" else stamp.as_unit("us")
        except (OverflowError, ValueError):
            return None
    if isinstance(value, pd.Timestamp):
        return value.to_datetime64().astype("datetime64[us]")
    if isinstance(value, datetime.datetime):
        return np.datetime64(value, "us")
    if isinstance(value, datetime.date):
        return np.datetime64(value, "us")
    if isinstance(value, np.datetime64) and not np.isnat(value):
        try:
            return value.astype("datetime64[us]")
        except (OverflowError, ValueError):
            return None
    return None


class WallClockGap(ValueError):
    """A wall-clock time that a time zone skips, or holds twice, at a change of summer time;
    ``instants`` are the ISO texts of the instants about it (the first after a skipped time,
    or both readings of a time held twice)."""

    def __init__(self, message, instants):
        super().__init__(message)
        self.instants = instants


def in_zone(stamp, zone):
    """``stamp`` as an instant of ``zone``: a zone-less one as the wall-clock time it names
    there ("2019-02-06" as midnight in Europe/Berlin), a zoned one as the same instant.

    Raises
    ------
    WallClockGap
        For a zone-less ``stamp`` that ``zone`` skips or holds twice, naming it, the zone and
        the instants that lie about it, as no choice between them would be the user's.
    """
    zone = _zone_object(zone)
    if stamp.tz is not None:
        moment = instant(stamp)
        if not _read_by_pandas(_count(moment), moment.unit, zone):
            # Shown as the zone shows it (see shown_in), where pandas shows no clock of it.
            shown = shown_in(moment, zone)
            return stamp if shown is None else shown
        return stamp.tz_convert(zone)
    if not _read_by_pandas(_count(stamp), stamp.unit, zone):
        # Where pandas places no clock time of the zone, which the zone holds once there.
        return start_in_zone(stamp, zone)
    try:
        return stamp.tz_localize(zone, ambiguous="raise", nonexistent="raise")
    except NonExistentTimeError:
        after = stamp.tz_localize(zone, nonexistent="shift_forward")
        raise WallClockGap("%s does not exist in %s, whose clocks skip it (summer time begins); the first instant "
                           "after it is %s" % (stamp, zone, after.isoformat()), (after.isoformat(),)) from None
    except AmbiguousTimeError:
        both = tuple(stamp.tz_localize(zone, ambiguous=flag).isoformat() for flag in (True, False))
        raise WallClockGap("%s occurs twice in %s, whose clocks go back (summer time ends): as %s and as %s"
                           % ((stamp, zone) + both), both) from None


def start_in_zone(wall, zone):
    """The first instant of the wall time ``wall`` (a Timestamp without zone) in ``zone``, as
    :func:`day_starts` places it; shown as the zone shows it (see :func:`shown_in`) where pandas
    shows no clock of it (an instant of the year 0, pytz's zones before 1677), else in UTC."""
    starts = day_starts(pd.DatetimeIndex(np.array([wall.to_datetime64()])), zone)
    if _read_by_pandas(_count(wall), wall.unit, zone):
        return starts[0]
    moment = starts.tz_convert("UTC")[0]
    shown = shown_in(moment.tz_localize(None), zone)
    return moment if shown is None else shown


def day_starts(walls, zone):
    """The first instant at which the clock of the time zone ``zone`` shows each of the wall
    times ``walls`` (a ``DatetimeIndex`` without zone): the first of the two where it shows
    the time twice (as it turns back), the instant it jumps past it where it skips it (as it
    turns forward). For midnights, the first instants of their days: 01:00 where the clock
    skips midnight. Where pandas places no wall time of the zone (see :func:`_clocks`), the
    zone's own offset places it, which does not change there."""
    unit = walls.unit
    counts = walls.asi8
    present = walls.notna()
    pandas = present & _read_by_pandas(counts, unit, zone)
    if (pandas | ~present).all():
        return _starts_by_pandas(walls, zone)
    walls_at = walls.to_numpy()
    starts = walls_at.copy()
    if pandas.any():
        starts[pandas] = _starts_by_pandas(walls[pandas], zone).tz_convert("UTC").tz_localize(None).to_numpy()
    asked = present & ~pandas
    # The offset at the instant of the wall time read as one in UTC is the zone's own about it.
    guess = walls_at[asked] - _offsets(walls_at[asked], zone)
    starts[asked] = walls_at[asked] - _offsets(guess, zone)
    return pd.DatetimeIndex(starts).tz_localize("UTC").tz_convert(zone)


def _starts_by_pandas(walls, zone):
    first, second = (walls.tz_localize(zone, ambiguous=np.full(len(walls), flag), nonexistent="shift_forward")
                     for flag in (True, False))
    return first.where(first <= second, second)


def _read_date_times(values):
    """Values that hold no text (date-times, dates, NaT) as a series of date-times in their
    order, and those beyond the nanosecond range (position to datetime64 at microseconds)."""
    dates = pd.Series(_to_datetime(pd.Series(values, dtype=object)))
    if isinstance(dates.dtype, pd.DatetimeTZDtype):
        # pandas shows them in the zone of the first: in the one zone they are held in besides
        # UTC, whichever row comes first, or in UTC where there are several.
        zones = zones_of(values)
        zone = next(iter(zones.values())) if len(zones) == 1 else datetime.timezone.utc if zones else None
        if zone is not None and zone_name(dates.dt.tz) != zone_name(zone):
            dates = dates.dt.tz_convert(zone).copy()
    wrapped = wrapped_dates(values, dates)
    if wrapped.size:
        dates.iloc[wrapped] = pd.NaT
    late = {}
    for position in np.flatnonzero(dates.isna().to_numpy() & ~pd.isna(np.asarray(values, dtype=object))):
        found = _late_value(values[position])
        if found is not None:
            late[int(position)] = found
    return dates, late


def wrapped_dates(values, dates):
    """The positions of ``values`` that pandas read as a date a multiple of 2**64 nanoseconds
    off: a zoned Timestamp at a coarser unit far past the nanosecond range (the year 12000,
    which a datetime64 column at seconds holds) comes back inside it rather than missing."""
    if not isinstance(dates.dtype, pd.DatetimeTZDtype):
        # Zone-less ones beyond the range come back missing, and are read as late dates.
        return np.array([], dtype=np.intp)
    wrapped = np.fromiter((wraps_in_pandas(value) for value in values), dtype=bool, count=len(values))
    return np.flatnonzero(wrapped & dates.notna().to_numpy())


def _with_late(dates, late):
    """``dates`` with the dates beyond the nanosecond range set in their places, at
    microseconds; zoned ones that pandas left unread inside that range keep their nanoseconds.
    Zoned ones (an open end 9999-12-31 of a feature held in UTC) are placed as the instants
    they are, in the zone of the others; a zoned one beside zone-less dates, or a zone-less
    one beside zoned dates, stays unread, as such a pair is at nanoseconds."""
    if not late:
        return dates
    zoned = {position: stamp for position, stamp in late.items() if isinstance(stamp, pd.Timestamp)}
    zone = dates.dt.tz
    if zone is None and zoned and len(zoned) == len(late) and dates.isna().all():
        zone = next(iter(zoned.values())).tz
    if zone is None:
        late = {position: stamp for position, stamp in late.items() if position not in zoned}
        if not late:
            return dates
        dates = dates.astype("datetime64[us]")
        for position, stamp in late.items():
            dates.iloc[position] = stamp
        return dates
    if not zoned:
        return dates
    # Placed in UTC, where every instant has one reading, then shown in the zone; at
    # nanoseconds where they all lie inside their range (pandas leaves date-times of a
    # dateutil zone unread beside Timestamp.min and a day in UTC, and that one beside them).
    inside = all(_FIRST_NS <= instant(stamp) <= _LAST_NS for stamp in zoned.values())
    unit = "ns" if inside and dates.dt.unit == "ns" else "us"
    instants = (dates.dt.tz_convert("UTC").dt.tz_localize(None) if dates.dt.tz is not None
                else dates).astype("datetime64[%s]" % unit)
    for position, stamp in zoned.items():
        instants.iloc[position] = stamp.tz_convert("UTC").tz_localize(None)
    return instants.dt.tz_localize("UTC").dt.tz_convert(zone)


def _finest(dates):
    """Date-times at nanoseconds when they all fit, else at microseconds (else as they are)."""
    for unit in ("ns", "us"):
        try:
            return dates.dt.as_unit(unit)
        except (OverflowError, ValueError, pd.errors.OutOfBoundsDatetime):
            continue
    return dates


def _zones_differ(values):
    """Whether the zoned date-times among ``values`` (an object array) are in more than one
    time zone besides UTC (Europe/Berlin beside Asia/Kolkata, or two fixed offsets from UTC):
    no one zone shows each as it is written. Those of UTC beside one other zone (an open end
    held in UTC) are instants of that zone."""
    return len(zones_of(values)) > 1


_PER_DAY = {"s": 86400.0, "ms": 86400e3, "us": 86400e6, "ns": 86400e9}


def extremes(dates):
    """The first and the last of ``dates`` (a datetime64 series with a date present; zoned
    ones compared as instants) as a table of objects holds them (see :func:`as_objects`), and
    the whole days from the first to the last. The days are counted in integers at the dates'
    unit: a Timedelta holds no more than 292 years at nanoseconds (Timestamp.min beside a date
    of today), and no Timestamp of a zone shows the year 12000 of a column at seconds."""
    present = dates.dropna()
    counts = pd.DatetimeIndex(present).asi8
    first, last = int(np.argmin(counts)), int(np.argmax(counts))
    earliest, latest = as_objects(present.array.take([first, last]))
    days = (int(counts[last]) - int(counts[first])) // int(_PER_DAY[present.dt.unit])
    return earliest, latest, days


def day_numbers(dates):
    """Dates (a datetime64 series) as days since 1970-01-01 (zoned ones as instants), NaN
    where missing."""
    days = pd.DatetimeIndex(dates).asi8 / _PER_DAY[dates.dt.unit]
    days[dates.isna().to_numpy()] = np.nan
    return days


def frame_of(data, columns):
    """A matrix ``data`` as a frame of ``columns``, each value as it is given.

    pandas infers date-times from a matrix of objects, and reads a zoned Timestamp past the
    calendar (the year 12000, which a datetime64 column at seconds holds) a multiple of 2**64
    nanoseconds off, inside the nanosecond range: such a column keeps its Timestamps."""
    frame = pd.DataFrame(data, columns=columns)
    given = None
    for position in range(frame.shape[1]):
        inferred = frame.iloc[:, position]
        if isinstance(inferred.dtype, pd.DatetimeTZDtype):
            given = np.asarray(data, dtype=object) if given is None else given
            if wrapped_dates(given[:, position], inferred).size:
                frame.isetitem(position, pd.Series(given[:, position], index=frame.index, dtype=object))
    return frame


def at_instants(nanoseconds, zone=None):
    """Date-times at the nanosecond instants ``nanoseconds`` (int64 counts since 1970 in UTC),
    in ``zone`` (None: without zone), as the rows a model predicts on hold the dates of such
    a feature; a missing date stays NaT."""
    dates = pd.DatetimeIndex(pd.to_datetime(np.asarray(nanoseconds, dtype=np.int64), unit="ns", utc=zone is not None))
    return dates.tz_convert(zone) if zone is not None else dates
