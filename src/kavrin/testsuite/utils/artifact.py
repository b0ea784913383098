"""The JSON artifact of a registered result: writing any result safely, and reading its tables back."""

from __future__ import annotations

import datetime
import json
import math
import numbers

import numpy as np
import pandas as pd

# Levels of a multi-level column label are joined with this text in stored tables.
COLUMN_SEPARATOR = "_-_-_"
# The stored fields of a result, in the order they are written.
STORED_FIELDS = ("key", "inputs", "model", "data", "value", "options", "table")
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
        return key.isoformat()
    if isinstance(key, numbers.Integral):
        return str(int(key))
    if isinstance(key, numbers.Real):
        return json.dumps(float(key))
    return _describe(key)


def plain(value):
    """``value`` made of JSON types only, written so that it loads back.

    Non-finite numbers become None (JSON null); NumPy arrays and numbers become lists and
    Python numbers; tuples and sets become lists; dates become ISO text; data frames become
    their column dictionary and series their value dictionary; dictionary keys follow
    ``json_key``; anything else becomes a short description of it. Text is never altered.
    """
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, int):
        return int(value)
    if isinstance(value, dict):
        return {json_key(key): plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, np.ndarray):
        return _plain_array(value)
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return _plain_array(np.asarray(value))
    if isinstance(value, np.generic):
        return plain(value.item())
    if isinstance(value, pd.DataFrame):
        return frame_columns(value)
    if isinstance(value, pd.Series):
        return dict(zip(_keys(value.index), _cells(value)))
    if isinstance(value, pd.Index):
        return [plain(item) for item in value.tolist()]
    if _is_missing(value):
        return None
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    if isinstance(value, (set, frozenset)):
        return [plain(item) for item in value]
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return plain(float(value))
    return _describe(value)


def _plain_array(array):
    if array.dtype.kind == "f" and array.ndim == 1:
        return _finite_list(array)
    if array.dtype.kind in "biu":
        return array.tolist()
    if array.dtype.kind in "Mm":
        # tolist() would give nanosecond counts for the finer units.
        return plain(np.where(np.isnat(array), None, np.datetime_as_string(array) if array.dtype.kind == "M"
                              else array.astype("timedelta64[us]").astype(object)).tolist())
    return [plain(item) for item in array.tolist()] if array.ndim else plain(array.item())


def _finite_list(array):
    values = array.tolist()
    for position in np.flatnonzero(~np.isfinite(array)):
        values[position] = None
    return values


def _keys(index):
    return [json_key(label) for label in index.tolist()]


def _cells(column):
    """The cells of one column as JSON values, fast for the common numeric types."""
    dtype = column.dtype
    # Extension types (nullable integers, categories) hold pandas' NA: take the slow path.
    if isinstance(dtype, np.dtype) and dtype.kind == "f":
        return _finite_list(column.to_numpy())
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":
        return column.to_numpy().tolist()
    return [plain(cell) for cell in column.tolist()]


def frame_columns(frame):
    """A data frame as its column dictionary: {column label: {row label: cell}}.

    The layout of pandas' ``to_dict()``, with tuple labels (several column or row levels)
    joined by ``COLUMN_SEPARATOR`` and every cell made plain.
    """
    row_keys = _keys(frame.index)
    return {
        json_key(label): dict(zip(row_keys, _cells(frame.iloc[:, position])))
        for position, label in enumerate(frame.columns)
    }


def _stored_table(table):
    if isinstance(table, pd.DataFrame):
        return frame_columns(table)
    if isinstance(table, dict):
        return {json_key(name): _stored_item(item) for name, item in table.items()}
    if isinstance(table, (list, tuple)):
        return [_stored_item(item) for item in table]
    return plain(table)


def _stored_item(item):
    if isinstance(item, pd.DataFrame):
        return frame_columns(item)
    if hasattr(item, "to_dict"):
        return plain(item.to_dict())
    return plain(item)


def artifact_text(result):
    """The JSON text of a result's artifact: its seven stored fields on one ASCII line.

    Raises ``AttributeError`` when ``result`` lacks one of the fields; never fails on the
    values themselves.
    """
    table = _stored_table(result.table)
    stored = {field: plain(getattr(result, field)) for field in STORED_FIELDS[:-1]}
    stored["table"] = table
    return json.dumps(stored, ensure_ascii=True, allow_nan=False)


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


def rebuild_table(stored):
    """The tables of a loaded artifact: None, one data frame, a dict or a list of data frames.

    A stored list is a list of tables, each rebuilt on its own. A stored entry two
    dictionaries deep is one table of a dictionary of tables; otherwise the entries are the
    columns of one table. Joined column labels become tuples again; row labels stay text. A
    table stored with no column comes back as an empty dictionary.
    """
    if stored is None:
        return None
    if isinstance(stored, list):
        return [rebuild_table(item) if isinstance(item, dict) else item for item in stored]
    tables, columns = {}, []
    for key, value in stored.items():
        if get_depth(value) == 2:
            tables[key] = _frame(value.items())
        else:
            columns.append((key, value))
    if columns:
        return _frame(columns)
    return tables
