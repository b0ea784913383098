"""Reading texts as dates and guessing their form: how the texts of one feature are read
(:class:`DateReading`), decided once from every value it holds (:func:`date_reading`).

Texts such as "06/10/2019" read as 6 October or as 10 June: pandas settles that from the
first text it is given, so one partition, or one bound given on its own, could be read one way
and the rest of the feature the other. Here the order of day and month is decided from all the
texts of the feature: day first when some text reads only that way ("19/10/2019"), month
first otherwise, as pandas reads them; a feature written both ways fits no single order.
"""

from __future__ import annotations

import dataclasses
import datetime
import re
import warnings

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_bool_dtype, is_datetime64_any_dtype, is_numeric_dtype
from pandas.tseries.api import guess_datetime_format

from vizorane.plot._convert import clock_times

from .zones import (_FIRST_NS, _LAST_NS, _far_year_instant, _finest, _read_date_times, _to_datetime, _with_late,
                    _zones_differ, instant)

# Each digit as 9: texts of one shape ("99/99/9999") share a format.
_AS_NINES = str.maketrans("0123456789", "9999999999")
# Every run of four digits, overlapping ones too: a year written with %Y or in ISO form is one.
_FOUR_DIGITS = re.compile(r"(?=(\d{4}))")
_NUMBERED_DATE = re.compile(r"\d{1,2}([/.-])\d{1,2}\1(\d{4}|\d{2})(?!\d)")
# A time of day after such a date: on a 24-hour or a 12-hour clock ("12:00 AM", as spreadsheets
# export plain dates), to the minute, the second or a fraction of it.
_HALF_DAY = re.compile(r"\d\s*[AaPp][Mm]\s*$")
_TIME_OF_DAY = re.compile(r"(\s+|T)\d{1,2}:\d{2}(:\d{2}(\.\d{1,9})?)?(?:(\s*)([AaPp][Mm]))?")
# A UTC offset written after a time of day: "+02:00", "-0530", "+02", "Z".
_OFFSET = re.compile(r"\d:\d{2}(?::\d{2}(?:\.\d{1,9})?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)\s*$")
# Texts that pandas reads as a missing date-time; every other text is a date or is refused.
_MISSING_TEXTS = {"", "nan", "nat"}


def shown(value):
    """A value as a message quotes it: as the user wrote it ('15/06/2020', 3), not as NumPy
    holds it (np.str_('15/06/2020'), np.int64(3))."""
    return value.item() if isinstance(value, np.generic) else value


def _is_text(value):
    return isinstance(value, str)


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
            array = clock_times(array)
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
