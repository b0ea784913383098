"""How the dates of a feature are read: one reading, decided once from every value the feature
holds, that every analysis, chart and panel applies, so that a date is the same date wherever
it is read; and what they ask of a date feature: the rows a range or a date of it names
(:class:`FeatureDates`), each column read once for an analysis (:class:`DateColumns`), what a
model reads (:func:`model_reading`), and the ranges of whole days a panel offers.

Texts such as "06/10/2019" read as 6 October or as 10 June: pandas settles that from the
first text it is given, so one partition, or one bound given on its own, could be read one way
and the rest of the feature the other. Here the order of day and month is decided from all the
texts of the feature: day first when some text reads only that way ("19/10/2019"), month
first otherwise, as pandas reads them; a feature written both ways fits no single order.

Dates beyond the nanosecond range of pandas' date-times (before 1677-09-21 or after
2262-04-11, such as an open end date 9999-12-31) are read at microseconds, which hold every
date from year 1 to 9999; the other columns keep nanoseconds.
"""

from __future__ import annotations

import dataclasses
import datetime
import math
import re
import warnings
import weakref
import zoneinfo

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_bool_dtype, is_datetime64_any_dtype, is_numeric_dtype
from pandas.tseries.api import guess_datetime_format
from pytz import AmbiguousTimeError, NonExistentTimeError

from vizorane.plot._convert import wraps_in_pandas, zone_name

# Each digit as 9: texts of one shape ("99/99/9999") share a format.
_AS_NINES = str.maketrans("0123456789", "9999999999")
# Every run of four digits, overlapping ones too: a year written with %Y or in ISO form is one.
_FOUR_DIGITS = re.compile(r"(?=(\d{4}))")
_NUMBERED_DATE = re.compile(r"\d{1,2}([/.-])\d{1,2}\1(\d{4}|\d{2})(?!\d)")
# A time of day after such a date: on a 24-hour or a 12-hour clock ("12:00 AM", as spreadsheets
# export plain dates), to the minute, the second or a fraction of it.
_HALF_DAY = re.compile(r"\d\s*[AaPp][Mm]\s*$")
_TIME_OF_DAY = re.compile(r"(\s+|T)\d{1,2}:\d{2}(:\d{2}(\.\d{1,9})?)?(?:(\s*)([AaPp][Mm]))?")
_FIRST_NS, _LAST_NS = pd.Timestamp.min, pd.Timestamp.max
# A UTC offset written after a time of day: "+02:00", "-0530", "+02", "Z".
_OFFSET = re.compile(r"\d:\d{2}(?::\d{2}(?:\.\d{1,9})?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)\s*$")
# An ISO date-time whose year has five digits or more: what a zoned instant at the end of the
# calendar (9999-12-31 in UTC) shows in a zone east of it ("10000-01-01T00:59:59+01:00").
_FAR_YEAR = re.compile(r"\s*(\d{5,})(-\d{2}-\d{2}(?:[T ].*)?)\s*")
# The Gregorian calendar repeats every 400 years, which are this many days.
_CYCLE_DAYS = 146097
# Texts that pandas reads as a missing date-time; every other text is a date or is refused.
_MISSING_TEXTS = {"", "nan", "nat"}


def shown(value):
    """A value as a message quotes it: as the user wrote it ('15/06/2020', 3), not as NumPy
    holds it (np.str_('15/06/2020'), np.int64(3))."""
    return value.item() if isinstance(value, np.generic) else value


def _is_text(value):
    return isinstance(value, str)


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
    if _SAFE_FIRST <= moment <= _SAFE_LAST:
        return moment.tz_localize("UTC").tz_convert(zone)
    # The zone's offset a couple of days inward, where its clock is sure to show a date:
    # no zone changes its offset in the calendar's first or last days.
    inward = (_SAFE_LAST if moment > _SAFE_LAST else _SAFE_FIRST).tz_localize("UTC").tz_convert(zone)
    clock = moment.as_unit("us") + inward.utcoffset()
    if _CALENDAR[0] <= clock <= _CALENDAR[1]:
        if inside:
            return moment.tz_localize("UTC").tz_convert(zone)
        # The last day of 9999 west of UTC ends after the calendar does in UTC: built from
        # the clock, as no conversion from UTC reaches it.
        return _from_clock(clock, zone)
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


def _from_clock(clock, zone):
    """The Timestamp of ``zone`` whose clock shows ``clock``, or None."""
    if callable(getattr(zone, "localize", None)):
        # pytz places no time of its zones this far out; the zone of the same name does.
        try:
            zone = zoneinfo.ZoneInfo(zone.zone)
        except (AttributeError, ValueError, zoneinfo.ZoneInfoNotFoundError):
            return None
    try:
        return pd.Timestamp(clock.to_pydatetime().replace(tzinfo=zone)).as_unit("us")
    except (OverflowError, ValueError):
        return None


def reads_as_missing(value):
    """Whether ``value`` is a text that reads as a missing date-time ("", "nan", "NaT", blanks):
    such a text is missing wherever a date feature is read."""
    return _is_text(value) and value.strip().lower() in _MISSING_TEXTS


def missing_texts(values):
    """Where the values of an array are texts that read as a missing date-time (see
    :func:`reads_as_missing`): only a text of at most three letters between blanks can."""
    values = np.asarray(values, dtype=object).ravel()
    try:
        lengths = np.fromiter(map(len, map(str.strip, values)), dtype=np.int64, count=values.size)
    except TypeError:
        # Not all texts: each value is asked.
        return np.fromiter((reads_as_missing(value) for value in values), dtype=bool, count=values.size)
    found = np.zeros(values.size, dtype=bool)
    for position in np.flatnonzero(lengths <= 3):
        found[position] = values[position].strip().lower() in _MISSING_TEXTS
    return found


def _orientable(form):
    """Whether the format ``form`` writes day and month as numbers before the year, where the
    order of the two cannot be told from a text that fits both (05/03/2020)."""
    if form is None or "%m" not in form or "%d" not in form:
        return False
    year = max(form.find("%Y"), form.find("%y"))
    return year > max(form.find("%m"), form.find("%d"))


def _oriented(form, dayfirst):
    """``form`` with its day and month in the order ``dayfirst`` asks for."""
    month_first = form.find("%m") < form.find("%d")
    if month_first != dayfirst:
        return form
    return form.replace("%m", "\0").replace("%d", "%m").replace("\0", "%d")


# Shapes of texts read one by one to find dates written in a form of their own.
_OWN_FORMS = 64
# Texts tried for a format before pandas is left to read them one by one, as a plain text
# column (names, say) fits no format and should not cost a guess per value.
_GUESSES = 64


def _guess(texts):
    """The format pandas guesses for the first of ``texts`` (at most the first 64) that it can
    guess one for, or None."""
    with warnings.catch_warnings():
        # pandas warns when it guesses a day-first format; the order is settled here.
        warnings.simplefilter("ignore", UserWarning)
        for text in texts[:_GUESSES]:
            try:
                form = guess_datetime_format(str(text))
            except (TypeError, ValueError):
                form = None
            # pandas takes a half of the day written in small letters ("9:05 am") for text.
            if form is not None and "%p" not in form and _HALF_DAY.search(str(text)):
                form = None
            if form is not None:
                return form
    # pandas guesses no format for a year of two digits ("10/6/19"), for a time on a 12-hour
    # clock ("02/01/1960 12:00 AM") or for a date beyond its range of date-times
    # ("31/12/9999"), and would read each such text on its own, month first where it can and
    # day first where it must.
    for text in texts[:_GUESSES]:
        form = _numbered_form(str(text).strip())
        if form is not None:
            return form
    return None


def _numbered_form(text):
    """The format of a text that writes its date as numbers, the year last ("10/6/19",
    "06/10/2019 09:05", "06/10/2019 12:00 AM"), month first; None for any other text."""
    found = _NUMBERED_DATE.match(text)
    if found is None:
        return None
    form = "%m{0}%d{0}{1}".format(found.group(1), "%y" if len(found.group(2)) == 2 else "%Y")
    rest = text[found.end():]
    if not rest:
        return form
    time = _TIME_OF_DAY.fullmatch(rest)
    if time is None:
        return None
    separator, seconds, fraction, before_half, half = time.groups()
    form += separator + ("%I" if half else "%H") + ":%M" + (":%S" if seconds else "") + (".%f" if fraction else "")
    return form + (before_half + "%p" if half else "")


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


def _late_text(text, form):
    """A text that pandas could not place among its date-times, read with ``form`` (or as an
    ISO date-time, such as a stored bound "9999-12-31T00:00:00.000001") as a date of the
    calendar (years 1 to 9999), or None. A text with a UTC offset ("9999-12-31T23:59:59+00:00")
    reads as the instant it is, a zoned Timestamp at microseconds, as does an ISO text whose
    offset puts it past the year 9999 of its clock but inside the calendar's last instant in
    UTC ("10000-01-01T00:59:59.000001+01:00", as such an instant shows east of UTC)."""
    stamp = None
    for read in ((lambda: datetime.datetime.strptime(text.strip(), form)) if form is not None else None,
                 lambda: datetime.datetime.fromisoformat(text.strip())):
        if read is None:
            continue
        try:
            stamp = read()
            break
        except (TypeError, ValueError):
            continue
    if stamp is None:
        return _far_year_instant(text)
    if stamp.tzinfo is None:
        return stamp
    try:
        return pd.Timestamp(stamp).as_unit("us")
    except (OverflowError, ValueError):
        return None


def _far_year_instant(text):
    """An ISO text of a zoned date-time whose year has five digits (see ``_FAR_YEAR``) as the
    instant it names, in UTC, where that instant lies within the calendar (years 1 to 9999);
    else None. A clock time past the calendar without an offset names no instant of it."""
    found = _FAR_YEAR.fullmatch(text)
    if found is None:
        return None
    year = int(found.group(1))
    cycles = (year - 9999 + 399) // 400
    try:
        stamp = datetime.datetime.fromisoformat("%04d%s" % (year - 400 * cycles, found.group(2)))
    except ValueError:
        return None
    if stamp.tzinfo is None:
        return None
    try:
        earlier = pd.Timestamp(stamp).as_unit("us").tz_convert("UTC").tz_localize(None).to_datetime64()
        instant = earlier + np.timedelta64(_CYCLE_DAYS * cycles, "D").astype("timedelta64[us]")
    except (OverflowError, ValueError):
        return None
    if instant > np.datetime64(datetime.datetime.max, "us"):
        return None
    return pd.Timestamp(instant).tz_localize("UTC")


def _offset_of(text):
    """The UTC offset a date-time text ends with, in minutes (0 for "Z"), or None."""
    found = _OFFSET.search(text)
    if found is None:
        return None
    written = found.group(1)
    if written == "Z":
        return 0
    digits = written[1:].replace(":", "")
    minutes = int(digits[:2]) * 60 + (int(digits[2:4]) if len(digits) > 2 else 0)
    return -minutes if written[0] == "-" else minutes


def _without_offset(text):
    """A date-time text without the UTC offset it ends with: the clock time it writes."""
    found = _OFFSET.search(text)
    return text if found is None else text[:found.start(1)].rstrip()


def text_shape(text):
    """A text with each of its digits written 9 ("99/99/9999" for "19/10/2019"): texts of one
    shape are written in one form."""
    return text.translate(_AS_NINES)


def _may_be_late(text):
    """Whether a text may hold a year beyond the nanosecond range: every such year is written
    with four digits, and the years 1678 to 2261 lie wholly inside it. Texts that pandas could
    not read are mostly no dates in this format at all, which this spares a reading one by one."""
    return any(not 1678 <= int(year) <= 2261 for year in _FOUR_DIGITS.findall(text))


_ISO_DAY = "%Y-%m-%d"


def _with_iso_times(stamps, texts):
    """``stamps``, the ISO texts ``texts`` read in the format of one of them, with the texts
    that format missed read as the other ISO texts they are: "2019-10-19 13:45" beside
    "2019-10-19", "T" beside a blank. ISO texts read one way only."""
    unread = stamps.isna().to_numpy() & ~texts.str.strip().str.lower().isin(_MISSING_TEXTS).to_numpy()
    if not unread.any():
        return stamps
    again = pd.Series(_to_datetime(texts[unread], format="ISO8601"))
    # A text with an offset beside texts without one is left unread, as before.
    if again.dt.tz != stamps.dt.tz or not again.notna().any():
        return stamps
    stamps = stamps.copy()
    stamps[unread] = again.to_numpy()
    return stamps


def _parse_texts(texts, form):
    """Distinct texts as date-times (a series in their order, NaT where unread) and the
    calendar dates of those beyond the nanosecond range (position to datetime)."""
    # As plain texts: pandas refuses NumPy's (np.str_) in a given format.
    texts = pd.Series([str(text) for text in texts], dtype=object)
    stamps = pd.Series(_to_datetime(texts, format=form) if form is not None else _to_datetime(texts))
    if form is not None and form.startswith(_ISO_DAY):
        stamps = _with_iso_times(stamps, texts)
    late = {}
    unread = np.flatnonzero(stamps.isna().to_numpy())
    if unread.size:
        fallback = form if form is not None else _guess(texts.to_numpy())
        held = texts.to_numpy()
        for position in unread:
            if not _may_be_late(str(held[position])):
                continue
            found = _late_text(held[position], fallback)
            if found is not None and not _FIRST_NS <= instant(pd.Timestamp(found)) <= _LAST_NS:
                late[int(position)] = found
    return stamps, late


def may_be_date(text):
    """Whether a text could be a date in some order of day and month: pandas guesses a format
    for it, or it is an ISO date-time (beyond pandas' range too). A text category such as "F"
    is none, and is matched as the text it is without reading its feature's dates."""
    return _guess([text]) is not None or _late_text(str(text), None) is not None


def _late_value(value):
    """A date or date-time object (or a NumPy date) beyond the nanosecond range, as a naive
    datetime64 at microseconds, or a zoned Timestamp at microseconds for a zoned one; None for
    anything else."""
    if isinstance(value, (pd.Timestamp, datetime.datetime)) and value.tzinfo is not None:
        try:
            return pd.Timestamp(value).as_unit("us")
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


def _present_texts(values):
    """The distinct texts among ``values``, in order of first appearance."""
    uniques = pd.unique(pd.Series(np.asarray(values, dtype=object).ravel(), dtype=object).dropna())
    return [str(value) for value in uniques if _is_text(value)]


@dataclasses.dataclass(frozen=True)
class DateReading:
    """How the texts of one date feature are read.

    Attributes
    ----------
    dayfirst : bool
        Day before month in texts whose form writes both as numbers before the year.
    conflict : tuple of str or None
        A text that reads only month-first and one that reads only day-first, when the
        feature holds both: its texts then fit no single order and no range can be taken of
        them.
    offsets : bool
        The feature's texts carry UTC offsets, and not all the same one ("2024-09-14
        00:00:00+02:00" beside "2024-11-02 00:00:00+01:00", as a zoned column written to a
        file reads back across a change of summer time), or its date-times are zoned in more
        than one time zone (Timestamps of Europe/Berlin beside Asia/Kolkata). No one zone
        shows every value as it is written, so they read as the clock times they write,
        whose days are the days they say; :meth:`as_instants` reads the instants, and a
        zoned value (a text with its offset) read on its own (:meth:`read_one`) stays the
        instant it names.
    """

    dayfirst: bool = False
    conflict: tuple = None
    offsets: bool = False

    def _form(self, texts):
        """The format pandas guesses for ``texts``, its day and month in the feature's order."""
        form = _guess(texts)
        return _oriented(form, self.dayfirst) if _orientable(form) else form

    def _parse(self, texts):
        """:func:`_parse_texts` of distinct texts in this reading's format; texts with an offset
        as the clock times they write, where the feature's offsets differ."""
        if self.offsets:
            texts = np.array([_without_offset(str(text)) for text in texts], dtype=object)
        return _parse_texts(texts, self._form(texts))

    def as_instants(self):
        """This reading with texts of UTC offsets read as the instants they name (in UTC where
        the feature's offsets differ), as zoned values compare with them and as a model reads
        them (see :func:`model_reading`)."""
        return dataclasses.replace(self, offsets=False) if self.offsets else self

    def read(self, values):
        """Read ``values`` (a series, an array or a list of date-times, dates or texts) as
        date-times.

        Returns
        -------
        pandas.Series
            datetime64 values, at nanoseconds unless a date lies beyond their range (then at
            microseconds); NaT for a missing value and for a value that reads as no date.
            The index is that of ``values`` when it is a series.
        """
        return self._read(values)[0]

    def _read(self, values):
        """:meth:`read`, and where a value is present but reads as no date (a text that pandas
        reads as a missing date-time, such as "" or "nan", is missing)."""
        index = values.index if isinstance(values, pd.Series) else None
        if isinstance(values, pd.Series) and is_datetime64_any_dtype(values.dtype):
            return _finest(values), np.zeros(len(values), dtype=bool)
        array = np.asarray(values)
        if array.dtype.kind == "M":
            return _finest(pd.Series(array.ravel(), index=index)), np.zeros(array.size, dtype=bool)
        array = np.asarray(values, dtype=object).ravel()
        kind = infer_dtype(array, skipna=True)
        if self.offsets and kind != "string":
            # Date-times of several zones, as the clock times they show.
            array = _clock_times(array)
        if kind == "string" and not self.offsets:
            found = _one_pass(array, self)
            if found is not None:
                dates, unread = found[1:]
                return (dates if index is None else dates.set_axis(index)), unread
        if kind in ("datetime64", "datetime", "date"):
            # Date-times and dates, no text: read as a whole, as distinct date-times would
            # cost more to find than to read.
            dates = _with_late(*_read_date_times(array))
            unread = dates.isna().to_numpy() & ~pd.isna(array)
            return _finest(pd.Series(dates.array, index=index)), unread
        codes, uniques = pd.factorize(array, use_na_sentinel=True)
        uniques = np.asarray(uniques, dtype=object)
        dates = _with_late(*self._read_distinct(uniques))
        unread_uniques = dates.isna().to_numpy() & ~missing_texts(uniques)
        result = pd.Series(dates.array.take(np.maximum(codes, 0)), index=index)
        missing = codes < 0
        if missing.any():
            result[missing] = pd.NaT
        return _finest(result), (codes >= 0) & unread_uniques[np.maximum(codes, 0)]

    def _read_distinct(self, uniques):
        """Distinct values as a series of date-times in their order, and the late ones."""
        texts = np.fromiter((_is_text(value) for value in uniques), dtype=bool, count=uniques.size)
        if texts.all() and uniques.size:
            return self._parse(uniques)
        if not texts.any():
            return _read_date_times(uniques)
        # Texts beside date-times: the texts are read first, then all together.
        text_positions = np.flatnonzero(texts)
        parsed, late_texts = self._parse(uniques[text_positions])
        mixed = uniques.copy()
        mixed[text_positions] = parsed.to_numpy(dtype=object)
        dates, late = self._read_distinct(mixed)
        late.update({int(text_positions[position]): found for position, found in late_texts.items()})
        return dates, late

    def read_one(self, value):
        """One value (a bound or a category) read as the feature's dates are: a Timestamp, or
        NaT when it reads as no date."""
        if isinstance(value, pd.Timestamp):
            return value
        if isinstance(value, datetime.datetime) and value.tzinfo is not None:
            # As the instant it is: a zoned time whose instant lies past the calendar (the last
            # day of 9999 west of UTC) cannot be read back out of a column.
            try:
                return pd.Timestamp(value)
            except (OverflowError, ValueError):
                return pd.NaT
        if self.offsets and _is_text(value) and _offset_of(value) is not None:
            return self.as_instants().read_one(value)
        stamp = self.read(pd.Series([value], dtype=object)).iloc[0]
        return pd.NaT if pd.isna(stamp) else pd.Timestamp(stamp)

    def read_any_form(self, values):
        """``values`` read as :meth:`read` reads them, and the texts that reading leaves unread
        read again in a form of their own ("2019-10-06" beside "19/10/2019"), each shape of
        text ("99/99/9999") on its own, with the feature's order of day and month, for at most
        64 shapes (a column of free texts has as many as texts). A value that reads as no date
        in any form (a placeholder such as "unknown") is NaT; so is a date-time whose zone
        differs from the others' (with a time zone beside none).

        Returns
        -------
        pandas.Series
            As :meth:`read`; the index is that of ``values`` when it is a series.
        """
        dates, unread = self._read(values)
        if not unread.any():
            return dates
        held = np.asarray(values, dtype=object).ravel()
        codes, uniques = pd.factorize(held[unread])
        again = np.full(uniques.size, None, dtype=object)
        texts = [position for position, value in enumerate(uniques) if _is_text(value)]
        shapes = pd.Series([text_shape(uniques[position]) for position in texts], index=texts, dtype=object)
        if shapes.empty or shapes.nunique() > _OWN_FORMS:
            return dates
        for _, group in shapes.groupby(shapes, sort=False):
            # A form of dates pandas knows ("today", which pandas reads as a date too, has none).
            if not may_be_date(uniques[group.index[0]]):
                continue
            found = self.read(pd.Series(uniques[group.index], dtype=object))
            if found.notna().any() and found.dt.tz == dates.dt.tz:
                again[group.index] = list(found)
        found = again[codes]
        if all(stamp is None for stamp in found):
            return dates
        # Read again as the date-times they now are, those beyond the nanosecond range too.
        merged = dates.astype(object).to_numpy()
        merged[np.flatnonzero(unread)] = [pd.NaT if stamp is None else stamp for stamp in found]
        merged, late = _read_date_times(merged)
        return _finest(pd.Series(_with_late(merged, late).array, index=dates.index))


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
    if stamp.tz is not None:
        return stamp.tz_convert(zone)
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


def day_starts(walls, zone):
    """The first instant at which the clock of the time zone ``zone`` shows each of the wall
    times ``walls`` (a ``DatetimeIndex`` without zone): the first of the two where it shows
    the time twice (as it turns back), the instant it jumps past it where it skips it (as it
    turns forward). For midnights, the first instants of their days: 01:00 where the clock
    skips midnight."""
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
        zones = _zones_of(values)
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
    microseconds. Zoned ones (an open end 9999-12-31 of a feature held in UTC) are placed as
    the instants they are, in the zone of the others; a zoned one beside zone-less dates, or
    a zone-less one beside zoned dates, stays unread, as such a pair is at nanoseconds."""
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
    # Placed in UTC, where every instant has one reading, then shown in the zone.
    instants = (dates.dt.tz_convert("UTC").dt.tz_localize(None) if dates.dt.tz is not None
                else dates).astype("datetime64[us]")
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


def date_reading(values):
    """Decide how the texts among ``values`` read as dates: day first when a text reads only
    that way and none only month-first; month first otherwise; a conflict when there are
    texts of both kinds. Texts whose times of day all carry a UTC offset, not all the same
    one, and date-times zoned in more than one time zone, read as the clock times they write
    (see :class:`DateReading`).

    Parameters
    ----------
    values : array-like
        Every value of the feature (other values than texts are left out).

    Returns
    -------
    DateReading
    """
    return _decided(values)[0]


def _decided(values, formed=None):
    """:func:`date_reading` of ``values``, and their dates and where a present one reads as
    no date (as :meth:`DateReading._read` gives them) where the decision read them all
    already, else None for both. ``formed``, a list, receives the format and the dates it
    read of the texts (see :func:`_one_pass`) where the decision read them in one pass."""
    if _holds_no_text(values):
        return DateReading(), None, None
    array = np.asarray(values, dtype=object).ravel()
    kind = infer_dtype(array, skipna=True)
    if kind == "string":
        found = _one_pass(array, formed=formed)
        if found is not None:
            return found
    # Texts carry no zone object: only a column holding date-times has zones to compare.
    zones = kind != "string" and _zones_differ(array)
    if kind in ("datetime64", "datetime", "date"):
        # No text to decide an order of day and month for.
        return DateReading(offsets=zones), None, None
    texts = _present_texts(array)
    if not texts:
        return DateReading(offsets=zones), None, None
    texts = pd.Series(texts, dtype=object)
    month_only, day_only = _orders(texts)
    offsets = zones or _offsets_differ(texts)
    if month_only is not None and day_only is not None:
        return DateReading(conflict=(month_only, day_only), offsets=offsets), None, None
    return DateReading(dayfirst=day_only is not None, offsets=offsets), None, None


# Names of UTC: a date-time held in it is an instant, which the clock of any zone can show.
_UTC_NAMES = {"UTC", "Etc/UTC", "UCT", "Etc/UCT", "Universal", "Etc/Universal", "Zulu", "Etc/Zulu", "GMT",
              "Etc/GMT", "UTC+00:00"}


def _zones_of(values):
    """The time zones of the zoned date-times among ``values`` (an object array) other than
    UTC, by name, each with one of its zone objects, in order of first appearance."""
    zones = {}
    for value in values:
        zone = value.tzinfo if isinstance(value, datetime.datetime) else None
        if zone is not None:
            name = zone_name(zone)
            if name not in _UTC_NAMES:
                zones.setdefault(name, zone)
    return zones


def _zones_differ(values):
    """Whether the zoned date-times among ``values`` (an object array) are in more than one
    time zone besides UTC (Europe/Berlin beside Asia/Kolkata, or two fixed offsets from UTC):
    no one zone shows each as it is written. Those of UTC beside one other zone (an open end
    held in UTC) are instants of that zone."""
    return len(_zones_of(values)) > 1


def _clock_times(values):
    """An object array with each zoned date-time as the clock time it shows in its zone."""
    clocks = values.copy()
    for position, value in enumerate(values):
        if isinstance(value, pd.Timestamp) and value.tz is not None:
            clocks[position] = value.tz_localize(None)
        elif isinstance(value, datetime.datetime) and value.tzinfo is not None:
            clocks[position] = value.replace(tzinfo=None)
    return clocks


def _holds_no_text(values):
    """Whether ``values`` are typed as no text can be (date-times, numbers, booleans)."""
    dtype = getattr(values, "dtype", None)
    if dtype is None or isinstance(dtype, pd.CategoricalDtype):
        return False
    return is_datetime64_any_dtype(dtype) or is_bool_dtype(dtype) or (
        is_numeric_dtype(dtype) and getattr(dtype, "kind", "O") != "O")


def _orders(texts):
    """A text of ``texts`` (distinct ones, a series) that reads only month first and one that
    reads only day first, each None where there is none: each shape of text is read in the
    format it is written in, both ways round where it writes day and month as numbers."""
    shapes = texts.map(text_shape)
    month_only, day_only = None, None
    for _, group in texts.groupby(shapes, sort=False):
        form = _guess(group.to_numpy())
        if not _orientable(form):
            continue
        read_month = _reads(group, _oriented(form, False))
        read_day = _reads(group, _oriented(form, True))
        if month_only is None and (read_month & ~read_day).any():
            month_only = group[read_month & ~read_day].iloc[0]
        if day_only is None and (read_day & ~read_month).any():
            day_only = group[read_day & ~read_month].iloc[0]
    return month_only, day_only


# -- texts of one form, read in one pass ------------------------------------------------------
#
# A column of texts mostly holds one form of date: read as a whole with the format of its
# first texts, the texts are read once, by pandas, rather than one distinct text at a time.
# What that format leaves unread (an open end beyond the nanosecond range, a placeholder, a
# date of another form) is read as every text is, distinct text by distinct text; wherever
# the result could differ from that reading, the column is read that way as a whole.

# Formats whose day and month may be swapped in the dates they read: numbers and clock
# times only (no weekday, which a swap would contradict).
_SWAPPABLE = re.compile(r"(?:%[dmYyHIMSfp]|[^%])*")


def _distinct_prefix(values, count):
    """The first ``count`` distinct values of an object array, in order of first appearance."""
    size = min(len(values), 4 * count)
    while True:
        found = pd.unique(values[:size])
        if len(found) >= count or size >= len(values):
            return found[:count]
        size = min(len(values), size * 8)


# Texts looked at to tell whether a column repeats its texts (a date per day of many rows).
_SAMPLED = 1000


def _repeats(values):
    """Whether the texts ``values`` repeat themselves enough that reading each distinct text
    once costs less than reading every text: half its first texts or more are repeats."""
    return values.size >= 2 * _SAMPLED and len(pd.unique(values[:_SAMPLED])) <= _SAMPLED // 2


def _parsed_as(values, form):
    """Texts (an object array) read with ``form``, by pandas, as a datetime64 array at
    nanoseconds (NaT where unread); None where pandas reads them otherwise."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        try:
            dates = pd.to_datetime(pd.Series(values, dtype=object), format=form, errors="coerce")
        except (TypeError, ValueError, OverflowError):
            return None
    if dates.dtype != np.dtype("datetime64[ns]"):
        return None
    return dates.to_numpy()


def _swapped(dates):
    """Dates at nanoseconds read with day and month in one order, as the same texts read the
    other way round: NaT where that names no date. None where a swap could leave the
    nanosecond range (a date of 1677 or 2262)."""
    index = pd.DatetimeIndex(dates)
    years, months, days = index.year.to_numpy(), index.month.to_numpy(), index.day.to_numpy()
    if ((years <= 1677) | (years >= 2262)).any():
        return None
    # The day becomes the month, the month the day.
    first = ((years - 1970) * 12 + days - 1).astype("datetime64[M]")
    month_days = ((first + 1).astype("datetime64[D]") - first.astype("datetime64[D]")).astype(np.int64)
    valid = (days <= 12) & (months <= np.where(days <= 12, month_days, 0))
    clock = dates - index.normalize().to_numpy()
    swapped = first.astype("datetime64[D]").astype("datetime64[ns]") + (months - 1).astype("timedelta64[D]") + clock
    return np.where(valid, swapped, np.datetime64("NaT", "ns"))


def _one_pass(texts, reading=None, formed=None):
    """Texts (an object array whose present values are all texts) read as a whole: their
    reading (``reading``, or the one their texts decide), their dates and where a present one
    reads as no date, as :meth:`DateReading._read` gives them; None where they are left to be
    read one distinct text at a time. ``formed``, a list, receives the format the texts are
    read in and, for every text, the date that format reads of it (NaT where it reads none,
    and for a missing text)."""
    present = ~pd.isna(texts)
    values = texts[present]
    if not values.size:
        return None
    if _repeats(values):
        # Each distinct text read once.
        codes, uniques = pd.factorize(values)
        inner = [] if formed is not None else None
        found = _one_pass(np.asarray(uniques, dtype=object), reading, inner)
        if found is None:
            return None
        reading, dates, unread = found
        full = np.full(texts.shape, np.datetime64("NaT", "ns")).astype(dates.dtype)
        full[present] = dates.to_numpy()[codes]
        unread_rows = np.zeros(texts.shape, dtype=bool)
        unread_rows[present] = unread[codes]
        if formed is not None:
            formed.extend((inner[0], _at_rows(texts.shape, present, inner[1][codes])))
        return reading, pd.Series(full), unread_rows
    found = _formed(values, reading)
    if found is None:
        return None
    reading, form, dates, read = found
    if formed is not None:
        formed.extend((form, _at_rows(texts.shape, present, dates)))
    return reading, *_placed(texts, present, values, form, dates, read)


def _at_rows(shape, present, dates):
    """Dates of the present rows (nanoseconds) placed in rows of ``shape``, NaT elsewhere."""
    full = np.full(shape, np.datetime64("NaT", "ns"))
    full[present] = dates
    return full


def _formed(values, reading=None):
    """The reading of the texts ``values`` (none missing), the format they are read in (that of
    their first texts) and the dates pandas reads of them in it (NaT where it reads none), and
    where it read one: ``reading`` where given, else the one the texts decide. None where the
    texts are left to be read one distinct text at a time."""
    form = _form_of(values, reading)
    if form is None:
        return None
    dates = _parsed_as(values, form)
    if dates is None:
        return None
    read = ~np.isnat(dates)
    if not read.any():
        return None
    if reading is None:
        decided = _decide_one_form(values, form, dates, read)
        if decided is None:
            return None
        reading, form, dates, read = decided
    return reading, form, dates, read


def _form_of(values, reading=None):
    """The format of the texts ``values`` (none missing) guessed from their first texts, its
    day and month in the order of ``reading`` where given; None for offsets or no format."""
    guessed = _guess(_distinct_prefix(values, _GUESSES))
    if guessed is None or "%z" in guessed or "%Z" in guessed:
        # Offsets (and no format at all) are read text by text.
        return None
    return guessed if reading is None or not _orientable(guessed) else _oriented(guessed, reading.dayfirst)


def _decide_one_form(values, form, dates, read):
    """The reading that the texts ``values`` decide, where ``form`` (the format of their
    first texts) reads ``dates`` of them (``read``); and the format, dates and rows read in
    that reading's order of day and month. None where the texts are left to be read one
    distinct text at a time."""
    other, other_dates = None, None
    unread = ~read
    if _orientable(form) and _SWAPPABLE.fullmatch(form):
        other = _oriented(form, form.find("%m") < form.find("%d"))
        swapped = _swapped(dates[read])
        if swapped is None:
            return None
        other_dates = np.full(dates.shape, np.datetime64("NaT", "ns"))
        other_dates[read] = swapped
        if unread.any():
            again = _parsed_as(values[unread], other)
            if again is None:
                return None
            other_dates[unread] = again
        month_first = form.find("%m") < form.find("%d")
        read_other = ~np.isnat(other_dates)
        read_month, read_day = (read, read_other) if month_first else (read_other, read)
        month_only, day_only = (read_month & ~read_day).any(), (read_day & ~read_month).any()
        unread = unread & ~read_other
    elif _orientable(form):
        return None
    else:
        month_only = day_only = False
    rest = pd.Series(pd.unique(values[unread]), dtype=object)
    if len(rest):
        rest = rest.map(str)
        month_text, day_text_ = _orders(rest)
        month_only, day_only = month_only or month_text is not None, day_only or day_text_ is not None
        if _offsets_differ(rest):
            return None
    if month_only and day_only:
        # Refused with an example of each, as the texts' own order gives them.
        return None
    reading = DateReading(dayfirst=bool(day_only))
    if other is not None and reading.dayfirst != (form.find("%d") < form.find("%m")):
        form, dates = other, other_dates
    return reading, form, dates, ~np.isnat(dates)


def _placed(texts, present, values, form, dates, read):
    """The dates of ``texts`` from ``dates`` (those of their present ``values`` that ``form``
    read, ``read``), the others read one distinct text at a time as :func:`_parse_texts`
    reads them, and where a present text reads as no date."""
    unread_rows = np.flatnonzero(~read)
    result = dates
    if unread_rows.size:
        codes, uniques = pd.factorize(values[unread_rows])
        uniques = np.asarray(uniques, dtype=object)
        stamps, late = _parse_texts(uniques, form)
        # A zoned date beyond the nanosecond range beside zone-less dates stays unread.
        late = {position: stamp for position, stamp in late.items() if not isinstance(stamp, pd.Timestamp)}
        found = _with_late(stamps, late)
        if found.dt.unit != "ns":
            result = result.astype("datetime64[us]")
        result = result.copy()
        result[unread_rows] = found.to_numpy().astype(result.dtype)[codes]
    full = np.full(texts.shape, np.datetime64("NaT", "ns")).astype(result.dtype)
    full[present] = result
    unread = np.isnat(full) & present
    if unread.any():
        rows = np.flatnonzero(unread)
        codes, uniques = pd.factorize(texts[rows])
        unread[rows[missing_texts(uniques)[codes]]] = False
    return _finest(pd.Series(full)), unread


def _offsets_differ(texts):
    """Whether every text of ``texts`` that writes a time of day ends with a UTC offset, and
    these are not all one."""
    offsets = set()
    for text in texts:
        offset = _offset_of(text)
        if offset is None:
            if _TIME_OF_DAY.search(text):
                return False
            continue
        offsets.add(offset)
    return len(offsets) > 1


def _reads(texts, form):
    stamps, late = _parse_texts(texts.to_numpy(), form)
    read = stamps.notna().to_numpy()
    read[list(late)] = True
    return read


def conflict_text(reading):
    """What a feature whose texts fit no single order holds, for a refusal."""
    return ("date texts written month first and day first (such as %r and %r), which fit no single order"
            % reading.conflict)


def read_dates(values, reading=None):
    """``values`` read as dates with ``reading``, or, without one, with the reading their own
    texts decide (see :func:`date_reading`), which reads them once where it can."""
    if reading is None:
        reading, dates, _ = _decided(values)
        if dates is not None:
            return dates.set_axis(values.index) if isinstance(values, pd.Series) else dates
    return reading.read(values)


def _feature_columns(dataset, feature):
    main = dataset.protected_data if feature in dataset.protected_feature_names else dataset.data
    tables = [main] + list(dataset.raw_extra_data.values())
    return [table[feature] for table in tables if table is not None and feature in table.columns]


def feature_column(dataset, feature):
    """Every value of a feature of a data set: in the main table (its raw values, for a
    protected feature) and in every extra data set, active or not, as one series of objects;
    None when the data set holds no such column."""
    columns = _feature_columns(dataset, feature)
    if not columns:
        return None
    return pd.concat([column.astype(object) for column in columns], ignore_index=True)


def feature_reading(dataset, feature):
    """The reading of a feature of a data set, decided from every value it holds: in the main
    table and in every extra data set, active or not, so that each partition, bound and panel
    reads its texts alike.

    Parameters
    ----------
    dataset : kavrin.DataSet
    feature : str
        A column of the data set or one of its protected features.

    Returns
    -------
    DateReading or None
        None when the data set holds no such column (its values then decide).
    """
    return feature_read(dataset, feature)[0]


def feature_read(dataset, feature):
    """:func:`feature_reading`, and the :class:`TextsRead` of the dates that deciding it read
    of the feature's texts in the main table (None where it read none in one pass), so that
    a partition's texts need not be read again."""
    columns = _feature_columns(dataset, feature)
    if not columns:
        return None, None
    # Only texts have an order of day and month to decide.
    texts = [column if column.dtype == object else column.astype(object)
             for column in columns if not _holds_no_text(column)]
    if not texts:
        return DateReading(), None
    formed = []
    reading = _decided(texts[0] if len(texts) == 1 else pd.concat(texts, ignore_index=True), formed)[0]
    if not formed or _holds_no_text(columns[0]):
        return reading, None
    size = len(columns[0])
    # A copy: the table may change after this read, its dates would not.
    return reading, TextsRead(reading, texts[0].to_numpy(copy=True), formed[0], formed[1][:size])


@dataclasses.dataclass(frozen=True, eq=False)
class TextsRead:
    """Texts of a date feature as the decision of its reading read them in one pass: the
    format of their first texts and the date pandas read of each text in it. Any rows of
    these texts read in that format give the same dates, as pandas reads each text in a
    given format on its own; so :meth:`read` reads again only what that format left unread.

    Attributes
    ----------
    reading : DateReading
    texts : numpy.ndarray
        The texts (objects), as they were read.
    form : str
        The format they were read in, in ``reading``'s order of day and month.
    dates : numpy.ndarray
        datetime64 at nanoseconds, a date per text, NaT where ``form`` read none.
    """

    reading: DateReading
    texts: np.ndarray
    form: str
    dates: np.ndarray

    def dated(self, values, rows=None):
        """Where ``values`` (objects) are the texts at positions ``rows`` of :attr:`texts` (None:
        all of them) that this format read a date of: each such value is a present text, and
        none that reads as missing."""
        texts = np.asarray(values, dtype=object).ravel()
        held, dates = self._at(rows)
        if held.shape != texts.shape:
            return np.zeros(texts.shape, dtype=bool)
        same = _same(held, texts)
        if same is None:
            return np.zeros(texts.shape, dtype=bool)
        return same & ~np.isnat(dates)

    def _at(self, rows):
        """The texts and dates at positions ``rows`` (None: all of them)."""
        if rows is None or len(rows) == len(self.texts) and (np.asarray(rows) == np.arange(len(rows))).all():
            return self.texts, self.dates
        return self.texts[rows], self.dates[rows]

    def _read(self, values, reading, rows=None, present=None, dated=None):
        """``reading._read(values)`` of ``values``, the texts at the positions ``rows`` of
        :attr:`texts` (None: all of them) where they are still those texts (any of them may be
        missing instead); None where they are not, or where the texts read on their own would
        be read otherwise than in this format in one pass. ``present`` (where ``values`` are
        not missing) and ``dated`` (see :meth:`dated`) are given where the caller holds them."""
        if reading != self.reading or isinstance(values, pd.Series) and is_datetime64_any_dtype(values.dtype):
            return None
        texts = np.asarray(values, dtype=object).ravel()
        held, dates = self._at(rows)
        if held.shape != texts.shape:
            return None
        present = ~pd.isna(texts) if present is None else present
        every = present.all()
        if dated is not None:
            # Those known to be the texts need no comparing.
            compared = present & ~dated
            same = _same(held[compared], texts[compared])
        else:
            same = _same(held, texts) if every else _same(held[present], texts[present])
        values = texts if every else texts[present]
        # As _one_pass reads them: the format of their own first texts, and one text it reads.
        if not values.size or same is None or not same.all() or _form_of(values, reading) != self.form:
            return None
        dates = dates if every else dates[present]
        read = ~np.isnat(dates)
        if not read.any():
            return None
        return _placed(texts, present, values, self.form, dates, read)

    def read(self, values, reading, rows=None, present=None, dated=None):
        """``values`` read as dates with ``reading``, as :meth:`DateReading._read` gives them
        (their dates and where a present one reads as no date): those this format read
        found again where ``values`` are the texts at positions ``rows`` (None: every text),
        else read afresh. The index is that of ``values`` when it is a series. ``present``
        (where ``values`` are not missing) and ``dated`` (see :meth:`dated`) are given where
        the caller holds them."""
        found = self._read(values, reading, rows, present, dated)
        if found is None:
            return reading._read(values)
        dates, unread = found
        return (dates.set_axis(values.index) if isinstance(values, pd.Series) else dates), unread


def _same(held, values):
    """Where two object arrays hold equal values, or None where their values do not compare
    one by one (arrays in cells)."""
    try:
        same = held == values
    except (TypeError, ValueError):
        return None
    return same if isinstance(same, np.ndarray) and same.dtype == bool and same.shape == held.shape else None


class UnreadableDates(ValueError):
    """A date feature whose values cannot all be read as dates (or, where nanoseconds are
    needed, held as nanoseconds), named with a count and an example."""


def _named(name):
    return "Feature %r" % (name,) if name is not None else "A date feature"


def one_order(reading, name=None):
    """``reading``, the :class:`DateReading` of the date feature ``name``, unless its texts are
    written both day first and month first: any order a reader took would misread some of
    its dates, so the feature is refused, naming it and two such texts.

    Raises
    ------
    UnreadableDates
        For a reading with a conflict.
    """
    if reading is not None and reading.conflict is not None:
        raise UnreadableDates("%s holds %s: write every date in one order (or as ISO dates such as '2019-10-06')."
                              % (_named(name), conflict_text(reading)))
    return reading


def feature_dates(values, reading=None, name=None, texts_read=None, rows=None):
    """The dates of a feature's values, every present value read as a date, or refused.

    Parameters
    ----------
    values : array-like
        The feature's values (a partition's, say).
    reading : DateReading, default=None
        The feature's reading (:func:`feature_reading`); None decides it from ``values``.
    name : str, default=None
        The feature's name, for the refusal.
    texts_read : TextsRead, default=None
        The dates that deciding the reading read of the feature's texts (:func:`feature_read`),
        found again where ``values`` are those texts at positions ``rows`` (None: all of them).
    rows : array of int, default=None
        The positions of ``values`` among those texts.

    Returns
    -------
    pandas.Series
        As :meth:`DateReading.read` gives them.

    Raises
    ------
    UnreadableDates
        When the feature's texts are written both day first and month first, or a value is
        neither missing nor a date, naming the feature, the count and an example.
    """
    reading = one_order(reading if reading is not None else date_reading(values), name)
    named = _named(name)
    dates, unread = reading._read(values) if texts_read is None else texts_read.read(values, reading, rows)
    if unread.any():
        example = np.asarray(values, dtype=object).ravel()[unread][0]
        raise UnreadableDates("%s holds %d value(s) that read as no date, such as %r: make every value a date, or "
                              "a missing value." % (named, int(unread.sum()), shown(example)))
    return dates


def nanosecond_dates(values, reading=None, name=None, use="cut into segments", texts_read=None, rows=None):
    """:func:`feature_dates` at nanoseconds, as the analyses that count in them need; dates
    beyond that range (after 2262-04-11, such as an open end 9999-12-31, or before
    1677-09-21) are refused with their count and an example."""
    dates = feature_dates(values, reading, name, texts_read, rows)
    if dates.dt.unit == "ns":
        return dates
    present = instants(dates.dropna())
    beyond = present[(present < _FIRST_NS) | (present > _LAST_NS)]
    named = _named(name)
    raise UnreadableDates("%s holds %d date(s) outside %s to %s, such as %s, which cannot be %s here: replace such "
                          "placeholder dates (an open end such as 9999-12-31) by a missing value, or leave the "
                          "feature out." % (named, len(beyond), _FIRST_NS.date(), _LAST_NS.date(),
                                            day_text(beyond.iloc[0], dates.dt.tz), use))


_PER_DAY = {"s": 86400.0, "ms": 86400e3, "us": 86400e6, "ns": 86400e9}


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


# -- what a model reads -------------------------------------------------------------------------


def model_reading(reading):
    """The reading of a date feature's values as a model reads them, given the feature's
    ``reading`` (None: its values decide): texts of UTC offsets that differ count as the
    instants they name (in UTC), where every other reader takes the days they write, so
    that every value written back for a model to predict on is such an instant."""
    return reading.as_instants() if reading is not None else None


def at_instants(nanoseconds, zone=None):
    """Date-times at the nanosecond instants ``nanoseconds`` (int64 counts since 1970 in UTC),
    in ``zone`` (None: without zone), as the rows a model predicts on hold the dates of such
    a feature; a missing date stays NaT."""
    dates = pd.DatetimeIndex(pd.to_datetime(np.asarray(nanoseconds, dtype=np.int64), unit="ns", utc=zone is not None))
    return dates.tz_convert(zone) if zone is not None else dates


class DateColumns:
    """The date features of a matrix of a data set's rows as one analysis reads them: each
    feature's reading decided once, from every value the feature holds, and each column
    read once, at nanoseconds, however many steps cut it, count it or average it. It holds
    the matrix weakly (see :func:`columns_read`).

    Parameters
    ----------
    dataset : kavrin.DataSet or None
        The data set whose features the columns hold (None: each column's own values decide
        its reading).
    matrix : numpy.ndarray of shape (n_samples, n_features)
        The rows, one column per name of ``names``.
    names : list of str
        The features of the columns of ``matrix``.
    model : bool, default=False
        Read the dates as a model reads them (see :func:`model_reading`).
    rows : array of int, default=None
        The positions of the rows of ``matrix`` in the data set's main table (None: every row),
        whose texts deciding a reading read already.
    """

    def __init__(self, dataset, matrix, names, model=False, rows=None):
        self.dataset, self.names, self.model, self.rows = dataset, list(names), model, rows
        self._matrix = weakref.ref(matrix)
        self._readings, self._read, self._texts_read = {}, {}, {}

    @property
    def matrix(self):
        """The matrix whose columns these are (None once it is gone)."""
        return self._matrix()

    def reading(self, feature):
        """The :class:`DateReading` of ``feature``, or None where the data set does not hold it."""
        if feature not in self._readings:
            reading, self._texts_read[feature] = (feature_read(self.dataset, feature) if self.dataset is not None
                                                  else (None, None))
            self._readings[feature] = model_reading(reading) if self.model else reading
        return self._readings[feature]

    def instants(self, feature):
        """The dates of ``feature``'s column as 64-bit nanosecond instants (the smallest
        64-bit integer where a date is missing) and their time zone (None for naive dates):
        see :func:`nanosecond_dates`, whose refusal is raised again on every request."""
        if feature not in self._read:
            column = self.matrix[:, self.names.index(feature)]
            reading = self.reading(feature)
            try:
                # The texts that deciding the reading read are found again where these rows hold them.
                dates = pd.DatetimeIndex(nanosecond_dates(np.asarray(column), reading, feature,
                                                          texts_read=self._texts_read.get(feature), rows=self.rows))
                self._read[feature] = (dates.as_unit("ns").asi8, dates.tz)
            except UnreadableDates as error:
                self._read[feature] = error
        found = self._read[feature]
        if isinstance(found, UnreadableDates):
            raise found
        return found


# The date columns read of the matrices of rows that an analysis cuts in several steps (its
# bins, then its segments), by the identity of each matrix, for as long as the matrix lives.
_READ_COLUMNS = {}


def columns_read(dataset, matrix, names, rows=None):
    """The :class:`DateColumns` of ``matrix``, the rows of one partition of ``dataset`` with a
    column per name of ``names`` (at positions ``rows`` of its main table, None: every row),
    that every step of the analysis that holds the matrix asks: made by the first, found again
    by the others (:func:`columns_of`), and let go with the matrix. The matrix is not to change
    while it is read."""
    key = id(matrix)
    found = _READ_COLUMNS.get(key)
    if found is None or found.matrix is not matrix:
        found = _READ_COLUMNS[key] = DateColumns(dataset, matrix, names, rows=rows)
        weakref.finalize(matrix, _READ_COLUMNS.pop, key, None)
    return found


def columns_of(matrix):
    """The :class:`DateColumns` that :func:`columns_read` made of ``matrix``, or None."""
    found = _READ_COLUMNS.get(id(matrix))
    return found if found is not None and found.matrix is matrix else None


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
        return stamp.strftime("%Y-%m-%d")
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


# A bound past the calendar as a stored result writes it (Timestamp.isoformat): a year of five
# digits or more, or before the year 1, with or without a time of day and an offset from UTC.
_FAR_BOUND = re.compile(r"\s*((?:-\d+|\d{5,})-\d\d-\d\d(?:T\d\d:\d\d(?::\d\d(?:\.\d{1,9})?)?)?)"
                        r"(?:([+-])(\d\d):(\d\d))?\s*")


def _far_bound(text):
    """The bound ``text`` names past the calendar (see ``_FAR_BOUND``): a Timestamp at the
    unit its text writes (an instant in UTC where it has an offset), or NaT."""
    found = _FAR_BOUND.fullmatch(text)
    if found is None:
        return pd.NaT
    clock, sign, hours, minutes = found.groups()
    try:
        moment = np.datetime64(clock)
        if sign is None:
            return pd.Timestamp(moment)
        # In NumPy, at the text's unit: pandas' offsets count nanoseconds, which no such year holds.
        offset = np.timedelta64(int(hours) * 60 + int(minutes), "m")
        return pd.Timestamp(moment - offset if sign == "+" else moment + offset).tz_localize("UTC")
    except (OverflowError, ValueError, pd.errors.OutOfBoundsDatetime):
        return pd.NaT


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
        outside the calendar, where no bound can be written."""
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
            stamp = _far_bound(value)
        if pd.isna(stamp):
            raise TypeError("%s is not a date; feature %r holds dates, so its bounds are dates or date texts such as "
                            "%r." % (bound_of(config, key, where), feature_name, self.example()))
        zone = self.zone
        if not (self.zoned if stamp.tz is not None else self.zone_less):
            raise TypeError("%s %s, while the dates of feature %r %s: give it %s, such as %r."
                            % (bound_of(config, key, where), "has a time zone" if zone is None else "has no time zone",
                               feature_name, "have none" if zone is None else "are in %s" % zone,
                               "without one" if zone is None else "with one", self.example()))
        # A bound past the calendar (the year 12000, which a column at seconds holds) is stored
        # with the result as its ISO text, which :func:`_far_bound` reads back.
        return stamp

    def _open_end_error(self, key, feature_name, where):
        """The refusal of a range left open on the side ``key`` of a feature whose first or
        last date lies outside the calendar, beyond which no bound can be written."""
        at = instants(self.dates).dropna()
        edge = at.min() if key == "lower" else at.max()
        return ValueError("The %s bound%s is left open, and feature %r holds dates outside the years 1 to 9999, such "
                          "as %s, beyond which no bound can be written: give the %s bound, or replace such "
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
    zone = dates.dt.tz
    dates = dates.dropna()
    wall = dates.dt.tz_localize(None) if zone is not None else dates
    # Counted at the dates' own unit: dates beyond 2262 are held at microseconds.
    days = pd.Series(day_numbers(wall))
    last = days.max()
    high = int(math.ceil(last))
    if math.floor(last) <= LAST_DAY or instants(dates).max() <= _CALENDAR[1]:
        high = min(high, LAST_DAY)
    return int(math.floor(days.min())), high, int(round(days.median()))


def has_times(dates):
    """Whether a date of ``dates`` (a datetime64 series) lies inside its day rather than at
    its first instant, on its clock: the first instant of a day is its midnight only where
    the clock shows midnight once."""
    dates = dates.dropna()
    if dates.dt.tz is None:
        return bool((dates != dates.dt.normalize()).any())
    starts = day_starts(pd.DatetimeIndex(dates.dt.tz_localize(None).dt.normalize()), dates.dt.tz)
    return bool((pd.DatetimeIndex(dates) != starts).any())


def day_start(day, zone=None):
    """The first instant of the wall time ``day`` (without zone) in the time zone ``zone``,
    as :func:`day_starts` places it; ``day`` itself where ``zone`` is None."""
    return day if zone is None else day_starts(pd.DatetimeIndex(np.array([day.to_datetime64()])), zone)[0]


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
