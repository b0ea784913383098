"""The result record that every analysis returns, and the drawing and saving of its charts."""

from __future__ import annotations

import copy
import os

import vizorane as vz
from IPython.display import HTML
from vizorane.render.utils import join_outputs

from kavrin.utils.argcheck import typed

_INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."
_SCALAR_KEY_TYPES = (str, int, float)


class ValidationResult:
    """The result of an analysis: its values, tables and chart options.

    Parameters
    ----------
    key : str
        The result's name, such as "diagnose_accuracy_table"; also the default file stem
        of saved charts.
    data : str, default=None
        Name of the data set the result was computed on.
    model : str or list of str, default=None
        Name of the model, or the names of the compared models.
    inputs : dict, default=None
        The producing call's arguments by name.
    value : object, default=None
        Analysis-specific values.
    table : pandas.DataFrame or dict of pandas.DataFrame, default=None
        The result tables.
    func : callable, default=None
        A callable handed back by the analysis for later use (for example a row scorer).
    options : dict, default=None
        Chart options: one chart (a dictionary holding "chart_id"), or a dictionary of named
        charts whose values are charts, further such dictionaries, or None.
    """

    def __init__(self, key, data=None, model=None, inputs=None, value=None, table=None,
                 func=None, options=None):
        self.key = key
        self.data = data
        self.model = model
        self.inputs = inputs
        self.value = value
        self.table = table
        self.func = func
        self.options = options

    @staticmethod
    def _flatten_options(options, parent_key=None):
        """Yield (name, chart) pairs of ``options``, depth first, in dictionary order.

        A chart directly under a top-level key is named by that key; deeper charts by the
        tuple of keys on their path; the one chart of an unnamed ``options`` by ``None``.
        """
        if options is None:
            yield None, None
            return
        if "chart_id" in options:
            yield None, options
            return
        for key, value in options.items():
            if value is None:
                continue
            if parent_key is None:
                name = key
            elif isinstance(parent_key, _SCALAR_KEY_TYPES):
                name = (parent_key, key)
            elif isinstance(parent_key, tuple):
                name = parent_key + (key,)
            else:
                continue
            if "chart_id" in value:
                yield name, value
            else:
                yield from ValidationResult._flatten_options(value, parent_key=name)

    def get_figure_names(self):
        """Return the names of all charts, in the order in which they are drawn.

        One unnamed chart gives ``[None]``: ``None`` is the name that selects it.
        """
        if self.options is None:
            return []
        options = copy.deepcopy(self.options)
        return [name for name, chart in self._flatten_options(options) if chart is not None]

    def _select_charts(self, name):
        return self._selection(name)[1]

    def _selection(self, name):
        """The keys that lead to the charts ``name`` selects, and those charts as (name, chart)
        pairs named from inside the selection."""
        selection, path = copy.deepcopy(self.options), ()
        if name is not None:
            if not isinstance(name, list) and name in selection:
                selection, path = selection[name], (name,)
            elif isinstance(name, (tuple, list)):
                for step in name:
                    selection = selection[step]
                path = tuple(name)
            else:
                raise ValueError(_INVALID_NAME)
        return path, list(self._flatten_options(selection))

    @typed
    def plot(self, name=None, figsize: tuple = (6, 6), display=False, n_bars: int = None,
             popup=True):
        """Render the result's charts as notebook HTML.

        Parameters
        ----------
        name : str, tuple or list, default=None
            The chart (or group of charts) to draw, as given by ``get_figure_names()``;
            ``None`` draws every chart.
        figsize : tuple, default=(6, 6)
            Width and height of each chart in inches (100 pixels per inch).
        display : bool, default=False
            Whether the charting layer shows each chart as it renders it.
        n_bars : int, default=None
            For bar charts, the number of category bars to keep (the last ones).
        popup : bool, default=True
            Whether the charts keep their popup control.

        Returns
        -------
        IPython.display.HTML or None
            The rendered charts, or ``None`` when the result has no chart.
        """
        if self.options is None:
            return None
        html = []
        for _, chart in self._select_charts(name):
            if chart is None:
                continue
            if n_bars is not None:
                for series in chart["series"]:
                    if series["type"] == "bar":
                        chart = self._bar_plot_setting(options=chart, n_bars=n_bars)
                        break
            chart["figsize"] = {"width": figsize[0] * 100, "height": figsize[1] * 100}
            if not popup:
                chart["toolbox"]["popup"] = False
            html.append(vz.vizorane_plot(chart, return_html=True, silent=not display))
        # One output for all charts, carrying the charting scripts once.
        return HTML(join_outputs(html))

    @typed
    def plot_save(self, name=None, figsize: tuple = (6, 6), file_name: str = None,
                  format: str = "png"):
        """Save the result's charts as image files, one file per chart.

        Parameters
        ----------
        name : str, tuple or list, default=None
            The chart (or group of charts) to save; ``None`` saves every chart.
        figsize : tuple, default=(6, 6)
            Width and height of each chart in inches (100 pixels per inch).
        file_name : str, default=None
            Folder and stem of the files ("out/fig" writes "out/fig-<chart name>.png", the
            chart named from inside the selection: a chart selected by its full name is
            written as "out/fig.png"). By default the folder "images/" and the result's key,
            followed by each chart's full name, so that charts saved one at a time keep
            files of their own.
        format : str, default="png"
            The image format.
        """
        if self.options is None:
            return None
        keys, charts = self._selection(name)
        if file_name is None:
            # The result's key names no chart: the keys that selected a chart stay in its
            # file name, else every chart saved on its own would overwrite the last one.
            folder, stem = "images/", self.key
            prefix = [_path_part(part) for key in keys for part in (key if isinstance(key, tuple) else (key,))]
        else:
            parts = file_name.split("/")
            stem = parts[-1]
            folder = "/".join(parts[:-1]) + "/" if len(parts) > 1 else ""
            prefix = []
        for chart_name, chart in charts:
            if chart is None:
                continue
            chart["figsize"] = {"width": figsize[0] * 100, "height": figsize[1] * 100}
            if chart_name is None:
                name_parts = []
            elif isinstance(chart_name, str):
                name_parts = [chart_name]
            elif isinstance(chart_name, tuple):
                name_parts = list(chart_name)
            else:
                raise ValueError("Invalid key type")
            name_parts = prefix + name_parts
            path = folder + stem
            if name_parts:
                path += "-" + "-".join(_file_name_part(part) for part in name_parts)
            vz.vizorane_save(chart, file_name=path, format=format)
        return None

    @staticmethod
    @typed
    def _bar_plot_setting(options: dict, n_bars: int):
        """Keep the last ``n_bars`` categories of each category y axis of one chart, in place."""
        for axis in options["yAxis"]:
            if axis["type"] == "category":
                size = len(axis["data"])
                keep = size if size < n_bars else n_bars
                axis["data"] = axis["data"][-keep:] if keep else axis["data"][:]
        return options


def _path_part(key):
    """A key that selected charts, as part of their default file name (numbers, such as
    the expert keys of a mixture of experts, as written)."""
    if isinstance(key, (int, float)) and not isinstance(key, bool):
        return str(key)
    return key


def _file_name_part(part):
    """Make one chart-name part safe inside a file name.

    Chart names often come from data (column or category names); a separator or ".." in
    them must not move the file out of the chosen folder.
    """
    if not isinstance(part, str):
        raise TypeError("sequence item: expected str instance, %s found" % type(part).__name__)
    for separator in {"/", "\\", os.sep, os.altsep or "/", "\0"}:
        part = part.replace(separator, "_")
    return part.replace("..", "_")
