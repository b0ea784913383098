"""The standalone HTML report of a test suite's registered results."""

from __future__ import annotations

import html
import json

import pandas as pd
from vizorane.render import page_scripts

from kavrin.testsuite.utils.artifact import COLUMN_SEPARATOR

TITLE = "testsuite-generated Report: "
# Every chart of the report has this height; it takes the width of its grid cell.
CHART_FIGSIZE = {"height": 400, "width": "100%"}

_STYLE = """
body { margin: 0; padding: 0 24px 24px; font-family: Roboto, Arial, sans-serif; color: #222; background: #fff; }
h2 { margin: 16px 0 10px; }
h3 { margin: 18px 0 8px; }
hr { border: none; border-top: 1px solid #ddd; margin: 16px 0; }
.kv-info { border-collapse: collapse; font-size: 13px; font-family: Consolas, monospace; }
.kv-info th { text-align: left; vertical-align: top; padding: 2px 16px 2px 0; font-weight: normal; }
.kv-info td { padding: 2px 0; white-space: pre-wrap; word-break: break-word; }
.kv-table-wrap { max-height: 480px; overflow: auto; margin: 12px 0; }
.kv-table { border-collapse: collapse; font-size: 13px; width: 100%; }
.kv-table th, .kv-table td { border-bottom: 1px solid #e0e0e0; padding: 4px 8px; text-align: left; }
.kv-table thead th { position: sticky; top: 0; background: #fafafa; }
.kv-charts { display: grid; grid-template-columns: repeat(auto-fill, minmax(480px, 1fr)); gap: 12px; margin: 12px 0; }
.kv-chart { width: 100%; min-height: 400px; overflow: hidden; }
"""

# What a segment table shows in the "Weak" cell of a segment whose score could not be computed
# (a fairness ratio without a reference group, an empty segment): its stored flag stays the plain
# boolean the test set (a missing score is never weak), but an unknown is no verdict.
NOT_COMPUTABLE = "not computable"

_DRAW = ('<script>(function(){var holders=document.querySelectorAll("div.kv-chart");'
         "for(var i=0;i<holders.length;i++){window.vizorane.draw(holders[i].id);}})();</script>")


def _text(value):
    return html.escape(value, quote=True)


def _parse(text):
    # Non-finite tokens from older artifacts count as missing values.
    return json.loads(text, parse_constant=lambda _token: None)


def _plain(value, nested=False):
    """A value as a person writes it: text as it is, yes and no, numbers without a trailing
    ".0", lists joined with commas, mappings as "name: value" pairs; none for a missing value."""
    kind = type(value)
    if value is None:
        return "none"
    if kind is bool:
        return "yes" if value else "no"
    if kind is float:
        return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)
    if kind is int or kind is str:
        return str(value)
    if kind is list:
        if not value:
            return "none"
        text = ", ".join(_plain(item, nested=True) for item in value)
    elif kind is dict:
        if not value:
            return "none"
        text = "; ".join("%s: %s" % (key, _plain(item, nested=True)) for key, item in value.items())
    else:
        return json.dumps(value, ensure_ascii=False)
    return "(" + text + ")" if nested else text


def _is_missing(value):
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def shown_verdicts(columns, rows):
    """The rows of a table as they are shown: in a segment table (a "Weak" column after its
    score and "Threshold" columns), the "Weak" cell of a segment whose score is missing reads
    ``NOT_COMPUTABLE``; other tables and rows are returned as they are.

    Parameters
    ----------
    columns : list
        The column labels, in order, of the cells of each row.
    rows : list of list
        The cells of each row.

    Returns
    -------
    list of list
        New lists where a cell changes; the rows as given otherwise.
    """
    columns = list(columns)
    if "Weak" not in columns:
        return rows
    weak = columns.index("Weak")
    # The score is the column before "Threshold" (the segment record's order), or before "Weak".
    score = (columns.index("Threshold") if "Threshold" in columns else weak) - 1
    if score < 0:
        return rows
    return [row[:weak] + [NOT_COMPUTABLE] + row[weak + 1:] if _is_missing(row[score]) else row for row in rows]


def _cell(value):
    """The escaped text of one table cell; a missing value (stored as null) is left empty, as
    the dashboard shows it."""
    kind = type(value)
    if kind is float or kind is int:
        return repr(value)
    if value is None:
        return ""
    return _text(_plain(value))


def _label(value):
    """A row or column label: the levels of a multi-level label, stored joined, shown with " / "."""
    if type(value) is str:
        return _text(value.replace(COLUMN_SEPARATOR, " / "))
    if type(value) is list:
        return " / ".join(_label(item) for item in value)
    return _cell(value)


def _table_html(split):
    columns = split.get("columns") or []
    index = split.get("index") or []
    rows = split.get("data") or []
    if not rows:
        return ""
    head = "".join("<th>%s</th>" % _label(label) for label in [""] + list(columns))
    body = "".join(
        "<tr><th>%s</th><td>%s</td></tr>" % (_label(label), "</td><td>".join([_cell(cell) for cell in row]))
        for label, row in zip(index, shown_verdicts(columns, rows))
    )
    return ('<div class="kv-table-wrap"><table class="kv-table"><thead><tr>%s</tr></thead>'
            "<tbody>%s</tbody></table></div>" % (head, body))


def _option_json(option):
    """Chart options as JSON that cannot end the ``<script>`` element holding them."""
    text = json.dumps(option, ensure_ascii=True, allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _chart_html(holder, option):
    option = dict(option, figsize=dict(CHART_FIGSIZE), style={"overflow": "hidden"})
    return ('<div class="kv-chart" id="%s"></div><script type="application/json" id="%s-option">%s</script>'
            % (holder, holder, _option_json(option)))


def _info_lines(entry):
    """The (label, text) lines above a result: when it was registered, its data, its model (a
    data analysis has none) and its inputs, one "name: value" line each."""
    lines = []
    if entry.get("registered"):
        lines.append(("Registered:", entry["registered"]))
    lines.append(("Data:", _plain(_parse(entry["data"]))))
    model = _parse(entry["model"])
    if model is not None:
        lines.append(("Model:", _plain(model)))
    inputs = _parse(entry["inputs"])
    if isinstance(inputs, dict):
        inputs = "\n".join("%s: %s" % (name, _plain(value)) for name, value in inputs.items())
    lines.append(("Inputs:", _plain(inputs)))
    return lines


def _entry_html(number, entry, charts):
    info = "".join("<tr><th>%s</th><td>%s</td></tr>" % (label, _text(text)) for label, text in _info_lines(entry))
    tables = "".join(_table_html(split) for split in _parse(entry["tables"]))
    chart_cells = "".join(_chart_html("kv-chart-%d-%d" % (number, position), option)
                          for position, option in enumerate(charts))
    return ('<section class="kv-entry"><h3>%s</h3><table class="kv-info">%s</table>%s'
            '<div class="kv-charts">%s</div><hr></section>'
            % (_text(str(entry["name"])), info, tables, chart_cells))


def create_html_reprt(suite_name, entries):
    """Make the HTML report of a test suite's registered results.

    The page opens offline: the charting scripts are inlined from the installed packages.
    Every text that comes from the results or the user is escaped, and chart options are
    embedded as inert JSON.

    Parameters
    ----------
    suite_name : str
        The test suite's name, shown in the title.
    entries : list of dict
        One entry per result, in report order, with the texts "name" (the registered name)
        and, as JSON texts, "data", "model", "inputs", "tables" (a list of tables in split
        form: "index", "columns", "data") and "plots" (a list of chart options); optionally
        "registered", the text shown for when the result was registered.

    Returns
    -------
    str
        The complete HTML document.
    """
    charts = [[option for option in _parse(entry["plots"]) if isinstance(option, dict)] for entry in entries]
    body = "".join(_entry_html(number, entry, entry_charts)
                   for number, (entry, entry_charts) in enumerate(zip(entries, charts)))
    title = _text(TITLE + str(suite_name))
    scripts = page_scripts([option for entry_charts in charts for option in entry_charts]) if any(charts) else ""
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        "<title>%s</title><style>%s</style>%s</head><body><h2>%s</h2><hr>%s%s</body></html>\n"
        % (title, _STYLE, scripts, title, body, _DRAW if any(charts) else "")
    )
