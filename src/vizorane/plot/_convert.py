"""Turning user inputs into flat arrays, and chart state into plain JSON-able data."""

from __future__ import annotations

import datetime
import math
import numbers
import warnings

import numpy as np

try:  # pandas is optional at this level; its containers are only unwrapped when present
    import pandas as _pd
except ImportError:  # pragma: no cover - pandas ships with kavrin
    _pd = None


def as_flat(values, name="values"):
    """Return ``values`` as a one-dimensional NumPy array, taken by position.

    Lists, tuples, pandas objects (by position, never by label), masked arrays (masked
    entries become ``None``) and arrays of shape ``(k, 1)`` or ``(1, k)`` are accepted.

    Parameters
    ----------
    values : array-like or None
        The input; ``None`` gives an empty array.
    name : str, default="values"
        The argument name used in error messages.

    Returns
    -------
    numpy.ndarray
        A one-dimensional array (possibly of object dtype).
    """
    if values is None:
        return np.empty(0, dtype=float)
    if _pd is not None and isinstance(values, (_pd.Series, _pd.Index)):
        values = values.to_numpy()
    elif _pd is not None and isinstance(values, _pd.DataFrame):
        values = values.to_numpy()
    if isinstance(values, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(values)
        data = np.asarray(np.ma.getdata(values))
        if mask.any():
            if data.dtype.kind == "f":
                data = data.copy()
                data[mask] = np.nan
            else:
                data = data.astype(object)
                data[mask] = None
        values = data
    array = np.asarray(values) if isinstance(values, np.ndarray) else _array_from_sequence(values)
    if array.ndim == 0:
        array = array.reshape(1)
    elif array.ndim == 2 and (array.shape[0] == 1 or array.shape[1] == 1):
        array = array.reshape(-1)
    elif array.ndim != 1:
        raise ValueError(
            "%s must be one-dimensional (or a single row or column); got shape %s" % (name, array.shape)
        )
    return array


def _array_from_sequence(values):
    try:
        array = np.asarray(values)
    except ValueError:
        # Ragged nesting: keep the outer sequence and let each element stand as one value.
        array = np.empty(len(values), dtype=object)
        array[:] = list(values)
    if array.dtype.kind in "US":
        # Keep text as Python str objects, so later conversion never meets fixed-width bytes.
        array = array.astype(object)
    return array


def as_float(values, name="values"):
    """Return ``values`` as a flat float64 array; entries that are not numbers become NaN.

    Parameters
    ----------
    values : array-like
        The input, as accepted by :func:`as_flat`.
    name : str, default="values"
        The argument name used in error messages.

    Returns
    -------
    numpy.ndarray
        A one-dimensional float64 array.
    """
    array = as_flat(values, name)
    if array.dtype.kind in "fiub":
        return array.astype(float, copy=False)
    if array.dtype.kind == "M":
        raise TypeError("%s holds dates where numbers are needed" % name)
    try:
        return array.astype(float)
    except (TypeError, ValueError):
        return np.array([_number_or_nan(item) for item in array], dtype=float)


def _number_or_nan(item):
    if isinstance(item, (bool, np.bool_)):
        return float(item)
    if isinstance(item, (numbers.Number, np.number)):
        return float(item)
    if isinstance(item, str):
        try:
            return float(item)
        except ValueError:
            return math.nan
    return math.nan


def is_numeric(array):
    """Tell whether a flat array holds numbers (or missing values) only."""
    if array.dtype.kind in "fiu":
        return True
    if array.dtype.kind != "O":
        return False
    return all(
        item is None or (isinstance(item, (numbers.Number, np.number)) and not isinstance(item, (bool, np.bool_)))
        for item in array
    )


def is_datetime(array):
    """Tell whether a flat array holds dates or times."""
    if array.dtype.kind == "M":
        return True
    if array.dtype.kind != "O" or array.size == 0:
        return False
    present = [item for item in array if item is not None and not _is_missing_scalar(item)]
    return bool(present) and all(isinstance(item, (datetime.date, np.datetime64)) for item in present)


def _zone_of(item):
    """The time zone of one zoned date-time, else None."""
    return item.tzinfo if isinstance(item, datetime.datetime) else None


def zone_name(zone):
    """A time zone as a reader knows it: "Europe/Berlin", "UTC", "UTC+01:00"."""
    return getattr(zone, "key", None) or getattr(zone, "zone", None) or str(zone)


# Names of UTC: a date-time held in it is an instant, which the clock of any zone can show.
_UTC_NAMES = {"UTC", "Etc/UTC", "UCT", "Etc/UCT", "Universal", "Etc/Universal", "Zulu", "Etc/Zulu", "GMT",
              "Etc/GMT", "UTC+00:00"}


def _held_zones(values):
    """The time zones of the zoned date-times among ``values``, by name, each with one of its
    zone objects, in order of first appearance."""
    zones = {}
    for value in values:
        zone = _zone_of(value)
        if zone is not None:
            zones.setdefault(zone_name(zone), zone)
    return zones


def _besides_utc(zones):
    return {name: zone for name, zone in zones.items() if name not in _UTC_NAMES}


def zones_of(values):
    """The time zones of the zoned date-times among ``values`` (an object array) other than
    UTC, by name, each with one of its zone objects, in order of first appearance."""
    return _besides_utc(_held_zones(values))


def clock_times(values):
    """An object array with each zoned date-time as the clock time it shows in its zone."""
    clocks = values.copy()
    for position, value in enumerate(values):
        if _pd is not None and isinstance(value, _pd.Timestamp) and value.tz is not None:
            clocks[position] = value.tz_localize(None)
        elif isinstance(value, datetime.datetime) and value.tzinfo is not None:
            clocks[position] = value.replace(tzinfo=None)
    return clocks


def _common_zone(array):
    """Whether some date-time of an object array is zoned, and the zone the zoned ones are shown
    in: the one zone they are held in besides UTC (those held in UTC beside it, such as an open
    end written in UTC, are instants of it), or UTC where they are all held in it. None where
    none is zoned, and where they are held in more than one zone besides UTC (Europe/Berlin
    beside Asia/Kolkata): no one zone shows each as it is written, so each shows the clock
    time it was written at."""
    zones = _held_zones(array)
    others = _besides_utc(zones)
    if others:
        return True, next(iter(others.values())) if len(others) == 1 else None
    if not zones:
        return False, None
    return True, next(iter(zones.values())) if len(zones) == 1 else datetime.timezone.utc


def _zoned_dates(array):
    """Whether a flat array holds dates (see :func:`is_datetime`), some of them zoned."""
    return array.dtype.kind == "O" and _common_zone(array)[0] and is_datetime(array)


def date_zone(array):
    """The name of the time zone in which :func:`dates_as_text` shows the zoned dates of a
    flat array (see :func:`wall_clock`); None for naive dates, for dates held in several zones
    (each at its own clock time) and for anything else."""
    zone = _common_zone(array)[1] if _zoned_dates(array) else None
    return zone_name(zone) if zone is not None else None


def _wall_stamp(item, zone):
    """A zoned date-time as the naive date-time (a Timestamp stays one) of its wall-clock
    time in ``zone``."""
    if _pd is not None and isinstance(item, _pd.Timestamp):
        # Past the year 9999 (a datetime64 column at seconds) no datetime holds it.
        return item.tz_convert(zone).tz_localize(None)
    return item.astimezone(zone).replace(tzinfo=None)


def _one_wall_clock(item, zone):
    if _is_missing_scalar(item) or (isinstance(item, np.datetime64) and np.isnat(item)):
        return np.datetime64("NaT", "us")
    if _zone_of(item) is not None:
        item = _wall_stamp(item, zone)
    if _pd is not None and isinstance(item, _pd.Timestamp):
        return item.to_datetime64().astype("datetime64[us]")
    if isinstance(item, datetime.datetime):
        return np.datetime64(item, "us")
    if isinstance(item, datetime.date):
        return np.datetime64(item, "D").astype("datetime64[us]")
    return np.datetime64(item).astype("datetime64[us]")


def wall_clock(array):
    """Dates (a flat array of NumPy dates, or of date and date-time objects) as naive NumPy
    date-times, missing ones as NaT.

    Zoned date-times become their wall-clock time in the zone :func:`date_zone` names, so
    that they are drawn as the dates they are in their zone, just as their naive copy is;
    those held in several zones besides UTC become the clock times they show. Dates beyond the
    nanosecond range (an open end such as 9999-12-31, or 1500-01-01) are held at
    microseconds, which hold years 1 to 9999.
    """
    if array.dtype.kind == "M":
        return array
    zoned, zone = _common_zone(array)
    if zoned and zone is None:
        array = clock_times(array)
    dates = _read_together(array, zone) if _pd is not None else None
    if dates is not None:
        return dates
    return np.array([_one_wall_clock(item, zone) for item in array], dtype="datetime64[us]")


def _read_together(array, zone):
    """:func:`wall_clock` of an object array through one pandas reading, at nanoseconds;
    None when a date lies beyond them."""
    if zone is not None and any(wraps_in_pandas(item) for item in array):
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dates = _pd.to_datetime(_pd.Series(array, dtype=object), utc=zone is not None)
            if zone is not None:
                dates = dates.dt.tz_convert(zone).dt.tz_localize(None)
    except (OverflowError, TypeError, ValueError):
        return None
    return dates.to_numpy() if dates.dtype.kind == "M" else None


def wraps_in_pandas(item):
    """Whether ``item`` is a Timestamp at a coarser unit than nanoseconds (a datetime64 column
    at seconds holds the year 12000) beyond their range, before 1677-09-21 or after
    2262-04-11: pandas reads such a zoned one among others a multiple of 2**64 nanoseconds
    off, inside the range, as its nanoseconds overflow."""
    if _pd is None or not isinstance(item, _pd.Timestamp) or item.unit == "ns":
        return False
    try:
        item.as_unit("ns")
    except (OverflowError, ValueError, NotImplementedError):
        # A zoneinfo zone past the calendar (the year 12000 in ZoneInfo("UTC")) cannot even name
        # the overflow: the message asks the zone for an offset through a Python date-time of it.
        return True
    return False


def dates_as_text(array):
    """Format dates as ISO text for a time axis (see :func:`wall_clock`); missing dates
    become ``None``."""
    array = wall_clock(array)
    text = np.datetime_as_string(array, unit="s").astype(object)
    text[np.isnat(array)] = None
    return text


def dates_as_seconds(array):
    """Seconds since the epoch for dates, at their wall-clock time (NaN where missing), for
    fitting trends."""
    seconds = wall_clock(array).astype("datetime64[s]")
    out = seconds.astype(np.int64).astype(float)
    out[np.isnat(seconds)] = np.nan
    return out


def seconds_as_text(seconds):
    """Inverse of :func:`dates_as_seconds` for finite values."""
    return np.datetime_as_string(np.asarray(seconds, dtype=float).astype("int64").astype("datetime64[s]"), unit="s")


def text_of(value):
    """The text form of one category value (``1`` gives "1", ``None`` gives "None")."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def texts_of(values):
    """Text forms of every entry of a flat array, as a list of str."""
    array = as_flat(values)
    if array.dtype.kind == "O" and all(type(item) is str for item in array):
        return list(array)
    if _zoned_dates(array):
        # Zoned date-times read as their naive copies do; the axis names the zone.
        array = wall_clock(array)
    if array.dtype.kind == "M" and np.datetime_data(array.dtype)[0] in ("ns", "ps", "fs", "as"):
        # NumPy lists date-times finer than microseconds as bare integers.
        array = array.astype("datetime64[us]")
    return [text_of(item) for item in array.tolist()]


def _is_missing_scalar(item):
    if item is None:
        return True
    if isinstance(item, float):
        return math.isnan(item)
    if _pd is not None:
        try:
            return item is _pd.NaT or item is _pd.NA
        except Exception:  # pragma: no cover - defensive for exotic scalars
            return False
    return False


def numbers_to_plain(array):
    """A float array (any shape) as nested lists, with every non-finite entry as ``None``."""
    array = np.asarray(array, dtype=float)
    finite = np.isfinite(array)
    if finite.all():
        return array.tolist()
    out = array.astype(object)
    out[~finite] = None
    return out.tolist()


def to_plain(value, _path="options"):
    """Return a copy of ``value`` made of dict, list, str, int, float, bool and None only.

    NumPy scalars and arrays become Python values, tuples become lists, non-finite numbers
    become ``None`` and dates become ISO text.

    Parameters
    ----------
    value : object
        Chart options or any part of them.

    Returns
    -------
    object
        The plain copy.

    Raises
    ------
    TypeError
        If a value has no JSON form (a function, an arbitrary object); the message names where.
    """
    kind = type(value)
    if kind is str or value is None or kind is bool or kind is int:
        return value
    if kind is float:
        return value if math.isfinite(value) else None
    if kind is dict:
        return {_plain_key(key, _path): to_plain(item, _path + "." + str(key)) for key, item in value.items()}
    if kind is list or kind is tuple:
        return [to_plain(item, _path) for item in value]
    return _to_plain_other(value, _path)


def _plain_key(key, path):
    if type(key) is str:
        return key
    if isinstance(key, (str, numbers.Number, np.generic)) and not isinstance(key, tuple):
        return text_of(key)
    raise TypeError("chart options need text keys; found key %r in %s" % (key, path))


def _to_plain_other(value, path):
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "fiub":
            return numbers_to_plain(value) if value.dtype.kind == "f" else value.tolist()
        if value.dtype.kind == "M":
            return to_plain(dates_as_text(value.reshape(-1)).reshape(value.shape).tolist(), path)
        return [to_plain(item, path) for item in value.tolist()]
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (np.integer, numbers.Integral)):
        return int(value)
    if isinstance(value, (np.floating, numbers.Real)):
        number = float(value)
        return number if math.isfinite(number) else None
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        return {_plain_key(key, path): to_plain(item, path + "." + str(key)) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(item, path) for item in value]
    if _is_missing_scalar(value):
        return None
    if isinstance(value, np.datetime64):
        return None if np.isnat(value) else str(np.datetime_as_string(value, unit="s"))
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    if hasattr(value, "render") and callable(value.render):
        raise TypeError("a chart object found in %s; pass chart.render() instead" % path)
    raise TypeError("%s holds a %s, which chart options cannot carry" % (path, type(value).__name__))


def axis_column(values, name="x"):
    """Prepare one coordinate column and the axis type that suits it.

    Returns
    -------
    column : numpy.ndarray
        Floats for numbers, ISO text for dates, text for anything else (object dtype).
    axis_type : {"value", "time", "category"}
        The axis type for the column.
    zone : str or None
        The time zone of zoned dates, which are given at their wall-clock time there
        (None for anything else).
    """
    array = as_flat(values, name)
    if is_datetime(array):
        return dates_as_text(array), "time", date_zone(array)
    if is_numeric(array):
        return as_float(array, name), "value", None
    texts = np.empty(array.size, dtype=object)
    texts[:] = texts_of(array)
    return texts, "category", None


def check_lengths(**columns):
    """Raise ValueError naming the arguments when their lengths differ."""
    sizes = {name: len(column) for name, column in columns.items() if column is not None}
    if len(set(sizes.values())) > 1:
        raise ValueError(
            "arguments must have the same length; got " + ", ".join("%s: %d" % item for item in sizes.items())
        )


def format_number(value):
    """Short text for a number used as a label (4 significant digits)."""
    if value is None or not math.isfinite(value):
        return "nan"
    return "%.4g" % value
