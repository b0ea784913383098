"""What the HTML report gets of one loaded result: its texts, tables and charts as JSON text."""

from __future__ import annotations

import json
import time

import numpy as np
import pandas as pd

from kavrin.testsuite.utils.artifact import plain
from kavrin.utils.helper import convert_timestamp_to_datetime

# Axis-name gap that the report gives axes whose gap is left to the notebook view.
REPORT_NAME_GAP = 40
_DECIMALS = 6
# When this session of the package began (it is imported with the package), in the store's
# milliseconds: results registered before it come from an earlier session.
SESSION_START_MS = int(time.time() * 1000)


def json_text(value):
    """Standard one-line, ASCII JSON text; non-finite numbers are written as null."""
    return json.dumps(plain(value), ensure_ascii=True, allow_nan=False)


def chart_list(options):
    """The charts of a result's options, in stored order.

    One chart (a dictionary holding "chart_id") is the only chart; otherwise each value is a
    chart or a dictionary of charts, whose values are taken as they are.
    """
    if not options:
        return []
    if "chart_id" in options:
        return [options]
    charts = []
    for item in options.values():
        if isinstance(item, dict) and "chart_id" in item:
            charts.append(item)
        elif isinstance(item, dict):
            charts.extend(item.values())
    return charts


def _fixed_name_gaps(value):
    """A copy of chart options whose ``"nameGap": "auto"`` entries hold the report's gap."""
    if isinstance(value, dict):
        return {key: (REPORT_NAME_GAP if key == "nameGap" and item == "auto" else _fixed_name_gaps(item))
                for key, item in value.items()}
    if isinstance(value, list):
        return [_fixed_name_gaps(item) for item in value]
    return value


def split_table(frame):
    """A data frame in split form ("index", "columns", "data"), numbers rounded to 6 places."""
    frame = frame.copy()
    for position, dtype in enumerate(frame.dtypes):
        # Positions, not labels: a table may repeat a column label.
        if isinstance(dtype, np.dtype) and dtype.kind in "iuf":
            frame.isetitem(position, np.round(frame.iloc[:, position], _DECIMALS))
    split = frame.to_dict(orient="split")
    return {"index": split["index"], "columns": [list(label) if isinstance(label, tuple) else label
                                                 for label in split["columns"]], "data": split["data"]}


def table_list(table):
    """The split forms of a loaded result's tables, in order (table names are not kept)."""
    if table is None:
        return []
    if isinstance(table, dict):
        return [split_table(frame) for frame in table.values() if isinstance(frame, pd.DataFrame)]
    if isinstance(table, list):
        return [split_table(frame) for frame in table if isinstance(frame, pd.DataFrame)]
    return [split_table(table)]


def registered_text(name, loaded):
    """When a loaded result was registered, as local date and time, marked when that was before
    this session of the package began (a result kept from an earlier session under the same
    suite name); empty when the loaded name carries no time."""
    stamp = str(loaded.get("name", ""))[len(name) + 1:]
    if not stamp.isdigit():
        return ""
    text = convert_timestamp_to_datetime(int(stamp))
    return text + " (an earlier session)" if int(stamp) < SESSION_START_MS else text


def report_entry(name, loaded):
    """The report entry of one loaded result: six JSON texts keyed "name" to "plots", and
    "registered", the text of when it was registered."""
    return {
        "name": name,
        "data": json_text(loaded["data"]),
        "model": json_text(loaded["model"]),
        "inputs": json_text(loaded["inputs"]),
        "tables": json_text(table_list(loaded["table"])),
        "plots": json_text([_fixed_name_gaps(chart) for chart in chart_list(loaded["options"])]),
        "registered": registered_text(name, loaded),
    }
