"""The JSON artifact of a registered result: writing any result safely, and reading its tables back."""

from __future__ import annotations

import base64
import datetime
import json
import math
import numbers
import zlib

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

from kavrin.data.utils.dates import DateReading, UnreadableDates, feature_dates, iso_text

# Levels of a multi-level column label are joined with this text in stored tables.
COLUMN_SEPARATOR = "_-_-_"
# The stored fields of a result, in the order they are written.
STORED_FIELDS = ("key", "inputs", "model", "data", "value", "options", "table")
# Written after them when a table has number or date labels or date cells, which JSON keeps
# as text: what they were, so that they load back as numbers and dates.
TABLE_KINDS = "table_kinds"
_NUMBER, _DATE = "number", "date"
# The entry of "table_kinds" that lists the columns of objects stored all null.
_OBJECTS = "objects"
# A long array of whole numbers (the rows of a segment) is stored as {PACKED_INTEGERS: text}:
# the type code of its steps, ":" and the base64 text of the zlib-compressed steps (each
# number minus the one before it, the first minus zero, little-endian), which
# :func:`unpack_integers` turns back into the list of numbers.
PACKED_INTEGERS = "__kavrin_packed_integers__"
_PACK_FROM = 64
_STEP_TYPES = ("i1", "i2", "i4", "i8")
# Numbers beyond this may not have their steps in 64 bits.
_PACK_LIMIT = 2 ** 62
_MAX_DESCRIPTION = 200


def _describe(value):
    """A short text standing for an object that JSON cannot hold."""
    try:
        text = repr(value)
    except Exception:  # a broken __repr__ must not stop a registration
        text = "<%s object>" % type(value).__name__
    if len(text) > _MAX_DESCRIPTION:
        text = text[: _MAX_DESCRIPTION - 3] + "..."
    return text


def _is_missing(value):
    """pandas' missing markers (NaT, NA) that are not plain floats."""
    return value is pd.NaT or value is pd.NA


def _level_text(level):
    return level if isinstance(level, str) else str(level)


def json_key(key):
    """The object-key text of a dictionary key, as the result loads back.

    Texts stay; integers, floats, booleans and None take the text JSON gives them; tuples
    (multi-level labels, named chart groups) are joined with ``COLUMN_SEPARATOR``; dates
    become ISO text; any other key becomes a short description of it.
    """
    if isinstance(key, str):
        return key
    if isinstance(key, np.generic):
        key = key.item()
    if key is None or isinstance(key, (bool, int, float)):
        return json.dumps(key)
    if isinstance(key, tuple):
        return COLUMN_SEPARATOR.join(_level_text(level) for level in key)
    if _is_missing(key):
        return "null"
    if isinstance(key, (datetime.date, datetime.time)):
        return iso_text(key)
    if isinstance(key, numbers.Integral):
        return str(int(key))
    if isinstance(key, numbers.Real):
        return json.dumps(float(key))
    return _describe(key)


def plain(value, non_finite=False):
    """``value`` made of JSON types only, written so that it loads back.

    Non-finite numbers become None (JSON null), or, with ``non_finite``, stay the floats
    they are (which the JSON writer gives as NaN, Infinity and -Infinity); NumPy arrays and
    numbers become lists and Python numbers; tuples and sets become lists; dates become ISO
    text; data frames become their column dictionary and series their value dictionary;
    dictionary keys follow ``json_key``; anything else becomes a short description of it.
    Text is never altered.
    """
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, float):
        return value if non_finite or math.isfinite(value) else None
    if isinstance(value, int):
        return int(value)
    if isinstance(value, dict):
        return {json_key(key): plain(item, non_finite) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item, non_finite) for item in value]
    if isinstance(value, np.ndarray):
        return _plain_array(value, non_finite)
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return _plain_array(np.asarray(value), non_finite)
    if isinstance(value, np.generic):
        return plain(value.item(), non_finite)
    if isinstance(value, pd.DataFrame):
        return frame_columns(value, non_finite)
    if isinstance(value, pd.Series):
        return dict(zip(_keys(value.index), _cells(value, non_finite)))
    if isinstance(value, pd.Index):
        return [plain(item, non_finite) for item in value.tolist()]
    if _is_missing(value):
        return None
    if isinstance(value, (datetime.date, datetime.time)):
        return iso_text(value)
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    if isinstance(value, (set, frozenset)):
        return [plain(item, non_finite) for item in value]
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return plain(float(value), non_finite)
    return _describe(value)


def _packed(array):
    """``array`` as a :data:`PACKED_INTEGERS` object, or None when its numbers are too large."""
    if array.min() < -_PACK_LIMIT or array.max() > _PACK_LIMIT:
        return None
    steps = np.diff(array.astype(np.int64), prepend=np.int64(0))
    low, high = steps.min(), steps.max()
    code = next(code for code in _STEP_TYPES if np.iinfo(code).min <= low and high <= np.iinfo(code).max)
    packed = zlib.compress(steps.astype("<" + code).tobytes())
    return {PACKED_INTEGERS: code + ":" + base64.b64encode(packed).decode("ascii")}


def unpack_integers(stored):
    """The ``object_hook`` of a JSON reader of artifacts: packed arrays of whole numbers become lists."""
    if len(stored) == 1 and PACKED_INTEGERS in stored:
        code, text = stored[PACKED_INTEGERS].split(":", 1)
        steps = np.frombuffer(zlib.decompress(base64.b64decode(text)), dtype="<" + code)
        return np.cumsum(steps, dtype=np.int64).tolist()
    return stored


def _plain_array(array, non_finite):
    if array.dtype.kind == "f" and array.ndim == 1:
        return _float_list(array, non_finite)
    if array.dtype.kind in "iu" and array.ndim == 1 and array.size >= _PACK_FROM:
        packed = _packed(array)
        if packed is not None:
            return packed
    if array.dtype.kind in "biu":
        return array.tolist()
    if array.dtype.kind in "Mm":
        # tolist() would give nanosecond counts for the finer units.
        return plain(np.where(np.isnat(array), None, np.datetime_as_string(array) if array.dtype.kind == "M"
                              else array.astype("timedelta64[us]").astype(object)).tolist())
    return [plain(item, non_finite) for item in array.tolist()] if array.ndim else plain(array.item(), non_finite)


def _float_list(array, non_finite):
    values = array.tolist()
    if not non_finite:
        for position in np.flatnonzero(~np.isfinite(array)):
            values[position] = None
    return values


def _keys(index):
    return [json_key(label) for label in index.tolist()]


def _cells(column, non_finite=False):
    """The cells of one column as JSON values, fast for the common numeric types."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind == "f":
        return _float_list(column.to_numpy(), non_finite)
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":
        return column.to_numpy().tolist()
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.kind == "f":
        # A nullable float column's NA is its missing number.
        return _float_list(column.to_numpy(dtype=float, na_value=np.nan), non_finite)
    # Other types (objects, nullable integers, categories) hold pandas' NA: take the slow path.
    # Their missing cells are stored as null whatever marks them (NaN, NA, NaT), so that a
    # column of text with gaps loads back as text with None.
    missing = column.isna().to_numpy()
    return [None if gone else plain(cell, non_finite) for cell, gone in zip(column.tolist(), missing)]


def frame_columns(frame, non_finite=False):
    """A data frame as its column dictionary: {column label: {row label: cell}}.

    The layout of pandas' ``to_dict()``, with tuple labels (several column or row levels)
    joined by ``COLUMN_SEPARATOR`` and every cell made plain (see :func:`plain` for
    ``non_finite``).
    """
    row_keys = _keys(frame.index)
    return {
        json_key(label): dict(zip(row_keys, _cells(frame.iloc[:, position], non_finite)))
        for position, label in enumerate(frame.columns)
    }


def _stored_table(table):
    if isinstance(table, pd.DataFrame):
        return frame_columns(table, non_finite=True)
    if isinstance(table, dict):
        return {json_key(name): _stored_item(item) for name, item in table.items()}
    if isinstance(table, (list, tuple)):
        return [_stored_item(item) for item in table]
    return plain(table, non_finite=True)


def _stored_item(item):
    if isinstance(item, pd.DataFrame):
        return frame_columns(item, non_finite=True)
    if hasattr(item, "to_dict"):
        return plain(item.to_dict(), non_finite=True)
    return plain(item, non_finite=True)


def _is_dates(values):
    dtype = values.dtype
    if isinstance(dtype, pd.DatetimeTZDtype) or (isinstance(dtype, np.dtype) and dtype.kind == "M"):
        return True
    return dtype == object and pd.api.types.infer_dtype(values, skipna=True) in ("datetime", "datetime64", "date")


def _label_kind(labels):
    """"number" or "date" for labels that JSON keeps as text; None for any other labels.

    Whole numbers (row numbers above all) stay text, as they always loaded.
    """
    if isinstance(labels, pd.MultiIndex) or len(labels) == 0:
        return None
    if _is_dates(labels):
        return _DATE
    dtype = labels.dtype
    if (isinstance(dtype, np.dtype) and dtype.kind == "f") or (
            dtype == object and pd.api.types.infer_dtype(labels, skipna=True) in ("floating", "mixed-integer-float")):
        return _NUMBER
    return None


def _zone(values):
    """The time zone of dates as text, or None for dates without one."""
    zone = getattr(values.dtype, "tz", None)
    if zone is None and values.dtype == object:
        present = [value for value in values if value is not None and value is not pd.NaT]
        zone = getattr(present[0], "tzinfo", None) if present else None
    return None if zone is None else str(zone)


def _missing_objects(column):
    """Whether a column that holds no number type (text, categories) misses every cell."""
    dtype = column.dtype
    if len(column) == 0 or (is_numeric_dtype(dtype) and not is_bool_dtype(dtype)) or _is_dates(column):
        return False
    return bool(column.isna().all())


def _frame_kinds(frame):
    """What a table's labels and date cells were, or None when JSON keeps them as they were.

    {"index": kind, "index_name": name, "index_zone": zone, the same for "columns",
    "dates": {stored column label: zone} and "objects": [stored column label]}, each entry
    only where it applies. "objects" lists the columns of objects (text, categories) that
    miss every cell, all null when stored: a column stored all null that it does not list
    is a column of missing numbers, as every such column of an artifact written before
    non-finite numbers were kept.
    """
    kinds = {}
    for axis, labels in (("index", frame.index), ("columns", frame.columns)):
        kind = _label_kind(labels)
        if kind is None:
            continue
        kinds[axis] = kind
        if isinstance(labels.name, str):
            kinds[axis + "_name"] = labels.name
        if kind == _DATE and _zone(labels) is not None:
            kinds[axis + "_zone"] = _zone(labels)
    dates = {json_key(label): _zone(frame.iloc[:, position]) for position, label in enumerate(frame.columns)
             if _is_dates(frame.iloc[:, position])}
    if dates:
        kinds["dates"] = dates
    objects = [json_key(label) for position, label in enumerate(frame.columns)
               if _missing_objects(frame.iloc[:, position])]
    if objects:
        kinds[_OBJECTS] = objects
    return kinds or None


def _table_kinds(table):
    """The kinds of :func:`_frame_kinds` in the shape the table is stored in, or None."""
    if isinstance(table, pd.DataFrame):
        return _frame_kinds(table)
    if isinstance(table, dict):
        kinds = {json_key(name): _frame_kinds(item) for name, item in table.items() if isinstance(item, pd.DataFrame)}
        kinds = {name: kind for name, kind in kinds.items() if kind is not None}
        return kinds or None
    if isinstance(table, (list, tuple)):
        kinds = [_frame_kinds(item) if isinstance(item, pd.DataFrame) else None for item in table]
        return kinds if any(kind is not None for kind in kinds) else None
    return None


def artifact_text(result):
    """The JSON text of a result's artifact: its seven stored fields on one ASCII line.

    Not-a-number and the infinities are written as the tokens NaN, Infinity and -Infinity,
    which JSON readers of Python (and of the previous artifacts' reader) read back as those
    floats. When a table has number or date labels (the grids of effects), date cells or a
    column of objects without a value, an eighth field "table_kinds" follows, which
    :func:`rebuild_table` reads to give them back.

    Raises ``AttributeError`` when ``result`` lacks one of the fields; never fails on the
    values themselves.
    """
    table = _stored_table(result.table)
    stored = {field: plain(getattr(result, field), non_finite=True) for field in STORED_FIELDS[:-1]}
    stored["table"] = table
    kinds = _table_kinds(result.table)
    if kinds is not None:
        stored[TABLE_KINDS] = kinds
    return json.dumps(stored, ensure_ascii=True, allow_nan=True)


def get_depth(value):
    """Nesting depth of dictionaries: 0 for a non-dictionary, 1 for an empty one."""
    if not isinstance(value, dict):
        return 0
    if not value:
        return 1
    return 1 + max(get_depth(item) for item in value.values())


def _column_label(key):
    return tuple(key.split(COLUMN_SEPARATOR)) if COLUMN_SEPARATOR in key else key


def _frame(columns):
    return pd.DataFrame({_column_label(key): column for key, column in columns})


def _dates(values, zone):
    """ISO texts as dates in ``zone``, or None when they are not all such texts."""
    try:
        dates = pd.DatetimeIndex(pd.to_datetime(list(values), format="ISO8601", utc=zone is not None))
    except (ValueError, TypeError):
        if zone is not None:
            return None
        # Dates beyond pandas' nanosecond range (an open end 9999-12-31), read as every date
        # feature reads them.
        try:
            return pd.DatetimeIndex(feature_dates(pd.Series(list(values), dtype=object), DateReading()))
        except (UnreadableDates, TypeError):
            return None
    if zone is None:
        return dates
    try:
        return dates.tz_convert(zone)
    except (ValueError, TypeError, KeyError):
        # A zone that has no name to look up again (a fixed offset): the instants, in UTC.
        return dates


def _labels(labels, kind, name, zone):
    if kind == _DATE:
        labels = _dates(labels, zone)
    elif kind == _NUMBER:
        try:
            labels = pd.Index([float(label) for label in labels])
        except (TypeError, ValueError):
            labels = None
    return None if labels is None else labels.rename(name)


def _listed(entry):
    return entry if isinstance(entry, (list, dict)) else ()


def _missing_numbers(frame, kinds):
    """``frame`` with each column stored all null as a column of NaN, but the columns of
    objects and of dates that ``kinds`` lists: earlier artifacts stored a missing number as
    null, and a column that missed every number loaded as one of None objects."""
    kept = {_column_label(key) for key in [*_listed(kinds.get(_OBJECTS)), *_listed(kinds.get("dates"))]
            if isinstance(key, str)}
    for position, label in enumerate(frame.columns):
        column = frame.iloc[:, position]
        # A column holding anything but None (text among them) is left as it is.
        if (column.dtype == object and len(column) and column.iat[0] is None and label not in kept
                and column.isna().all()):
            frame.isetitem(position, column.astype(float))
    return frame


def _with_kinds(frame, kinds):
    kinds = kinds if isinstance(kinds, dict) else {}
    frame = _missing_numbers(frame, kinds)
    for axis in ("index", "columns"):
        if axis in kinds:
            labels = _labels(getattr(frame, axis), kinds[axis], kinds.get(axis + "_name"), kinds.get(axis + "_zone"))
            if labels is not None:
                frame = frame.set_axis(labels, axis=axis)
    dates = kinds.get("dates")
    for key, zone in (dates.items() if isinstance(dates, dict) else ()):
        label = _column_label(key)
        if label in frame.columns:
            column = _dates(frame[label], zone)
            if column is not None:
                frame[label] = pd.Series(column, index=frame.index)
    return frame


def rebuild_table(stored, kinds=None):
    """The tables of a loaded artifact: None, one data frame, a dict or a list of data frames.

    A stored list is a list of tables, each rebuilt on its own. A stored entry two
    dictionaries deep is one table of a dictionary of tables; otherwise the entries are the
    columns of one table. Joined column labels become tuples again; row labels stay text. A
    table stored with no column comes back as an empty dictionary. A column stored all null
    comes back as a column of NaN, unless ``kinds`` lists it among the columns of objects.
    With ``kinds`` (the artifact's "table_kinds"), number and date labels and date cells come
    back as numbers and dates.
    """
    if stored is None:
        return None
    if isinstance(stored, list):
        kinds = kinds if isinstance(kinds, list) and len(kinds) == len(stored) else [None] * len(stored)
        return [rebuild_table(item, kind) if isinstance(item, dict) else item for item, kind in zip(stored, kinds)]
    kinds = kinds if isinstance(kinds, dict) else {}
    tables, columns = {}, []
    for key, value in stored.items():
        if get_depth(value) == 2:
            tables[key] = _with_kinds(_frame(value.items()), kinds.get(key))
        else:
            columns.append((key, value))
    if columns:
        return _with_kinds(_frame(columns), kinds)
    return tables
