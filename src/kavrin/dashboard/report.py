"""The notebook view of the results registered under one test suite."""

from __future__ import annotations

import sys

import ipyvue
import ipyvuetify as v
import ipywidgets
import numpy as np
import vizorane as vz
from IPython.display import display

from kavrin.dashboard.custom_widgets.tables import KavrinSimpleTable
from kavrin.dashboard.panels.component import json_safe_rows, show_outputs
from kavrin.dashboard.utils.report import shown_verdicts
from kavrin.utils.argcheck import typed

_INFO_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"
_CHART_HEIGHT = 400


class ReportTemplate:
    """A scrolling card that shows registered results: their inputs, tables and charts.

    Every text taken from a result (names, inputs, table cells) enters the page as a text
    node, never as markup.

    Parameters
    ----------
    ts : LocalTestSuite
        The suite whose registry holds the results; its ``name`` titles the report and its
        ``load_registered_test(name=..., run_id=...)`` loads each result.
    panel_height : int, default=800
        Maximum height of the report in CSS pixels (the card adds 15, the inner container 4).
    overflow_y : str, default="scroll"
        CSS ``overflow-y`` of the scrolling area.

    Examples
    --------
    >>> report = ReportTemplate(ts=suite)                      # doctest: +SKIP
    >>> report.show_panel(["accuracy_table-1", {"name": "pfi-2", "display_table": False,
    ...                    "display_plot": True}])             # doctest: +SKIP
    """

    @typed
    def __init__(self, ts, panel_height: int = 800, overflow_y: str = "scroll"):
        self.ts = ts
        self.panel_height = panel_height
        self.overflow_y = overflow_y
        self.whole_panel = None
        if "google.colab" in sys.modules:
            # Colab loads the Vue front end only once a Vue widget has been displayed.
            display(ipyvue.Html(tag="span", style_="display: none"))
            self.flex_width = 500
        else:
            self.flex_width = "99%"

    def show_panel(self, component_list):
        """Build the report card of the given results, keep it in ``whole_panel`` and return it.

        Parameters
        ----------
        component_list : iterable
            Entries, each the registered name of a result (its table and charts shown), or a
            dictionary with "name", "display_table", "display_plot" and optionally "run_id".

        Returns
        -------
        ipyvuetify.Card
            The card holding the whole report; its charts are already drawn.

        Raises
        ------
        ValueError
            "No registered testsuite <name>" when the registry holds no such result; the
            previous card is kept.
        """
        area = v.Html(tag="div", children=[])
        title = v.Html(
            tag="h2",
            style_="margin-bottom: 10px;",
            children=["testsuite-generated Report: " + str(self.ts.name)],
        )
        row_widget = v.Container(
            children=[v.Row(children=[title]), v.Row(children=[v.Divider(class_="my-4")]), area]
        )
        display_list = []
        for entry in component_list:
            display_list.extend(self._entry_block(entry))
        area.children = display_list

        inner = v.Container(
            style_="padding-top:0px; padding-bottom:0px; max-height:%spx" % (self.panel_height + 4),
            children=[row_widget],
        )
        scrolling = v.Html(
            tag="div",
            class_="m-0 p-0",
            style_="overflow-y: " + self.overflow_y + "; padding-left:2px",
            children=[inner],
        )
        card = v.Card(
            style_="padding: 0px 20px;margin: 2px;max-height:%spx" % (self.panel_height + 15),
            children=[scrolling],
        )
        self.whole_panel = card
        return card

    def _entry_block(self, entry):
        if isinstance(entry, dict):
            name = entry["name"]
            display_table = entry["display_table"]
            display_plot = entry["display_plot"]
            run_id = entry["run_id"] if "run_id" in entry else None
            result = self.ts.load_registered_test(name=name, run_id=run_id)
        else:
            name = entry
            display_table = display_plot = True
            result = self.ts.load_registered_test(name=name)
        if result is None:
            raise ValueError("No registered testsuite " + str(name))

        data_name = str(result["data"]).replace("_pq_" + str(self.ts.name), "_pq")
        block = [
            v.Row(children=[v.Html(tag="h3", children=[_display_name(name)])]),
            _info_row("Data:", data_name),
            _info_row("Model:", str(result["model"])),
            _info_row("Inputs:", str(result["inputs"])),
        ]
        if display_table and result["table"] is not None:
            for frame in _frames(result["table"]):
                block.append(v.Row(align="center", class_="my-2", children=[_table_widget(frame)]))

        col_list = []
        if display_plot and result["options"] is not None:
            if "chart_id" in result["options"]:
                result["options"] = {"tmp": result["options"]}
            for option in _charts(result["options"]):
                col_list.append(self._chart_column(option))
        block.append(v.Row(align="center", class_="my-2", children=col_list))
        block.append(v.Divider(class_="my-4"))
        return block

    def _chart_column(self, option):
        output = ipywidgets.Output()
        # An error while a chart is drawn stays inside its own area when the output area
        # handles it (it shows the traceback there under a kernel); the report goes on.
        with output:
            option["figsize"] = {"height": _CHART_HEIGHT, "width": self.flex_width}
            visual_map = option["visualMap"]
            # A chart of several panels (a list of grids) keeps its scale's own height: one as
            # tall as the room below the top panel would reach beside the panels under it.
            if visual_map is not None and visual_map["show"] and not isinstance(option.get("grid"), list):
                if "grid3D" in option:
                    top, with_title = option["grid3D"]["top"], True
                elif "text" in option:
                    top, with_title = option["grid"]["top"], True
                else:
                    top, with_title = option["grid"]["top"], False
                visual_map["itemHeight"] = vz.plot.utils.get_itemheight(
                    top=top, bottom="20%", height=_CHART_HEIGHT, with_title=with_title
                )
            option["style"] = {"overflow": "hidden"}
            show_outputs(output, option)
        return v.Col(
            class_="d-flex py-0",
            cols="12",
            sm="6",
            children=[v.Html(tag="div", style_="width:100%", children=[output])],
        )


def _display_name(name):
    """The registered name without its last dash-separated piece when it has more than two."""
    pieces = name.split("-")
    if len(pieces) > 2:
        return "-".join(pieces[:-1])
    return name


def _info_row(label, value):
    return v.Row(
        children=[
            v.Col(style_=_INFO_STYLE, cols=1, children=[label]),
            v.Col(style_=_INFO_STYLE, cols=11, children=[value]),
        ]
    )


def _frames(table):
    """The data frames of a result's table: the frame itself, or each frame of a dictionary."""
    if isinstance(table, dict):
        return list(table.values())
    return [table]


def _charts(options):
    """The chart options of a result, in stored order; a value without "chart_id" is a group."""
    charts = []
    for value in options.values():
        if isinstance(value, dict) and "chart_id" not in value:
            charts.extend(value.values())
        else:
            charts.append(value)
    return charts


def _table_widget(frame):
    numeric = frame.select_dtypes(include=np.number).columns
    if len(numeric):
        frame[numeric] = np.round(frame[numeric], 6)
    flat = frame.reset_index()
    headers = list(flat.columns)
    rows = flat.values.tolist()
    if headers and headers[0] == "level_0":
        headers = headers[1:]
        rows = [row[1:] for row in rows]
    elif headers and headers[0] == ("index", ""):
        headers[0] = "index"
    # Missing values show empty, and a segment without a score no weak verdict, as in the panels.
    rows = shown_verdicts(headers, json_safe_rows(rows))
    return KavrinSimpleTable(headers=headers, desserts=rows, dense=True, style_="width:100%;")


__all__ = ["ReportTemplate"]
