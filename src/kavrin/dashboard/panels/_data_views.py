"""What the data panels share: emptying output areas, the summary of a data set kept per
table state, the sample size of a sampling proportion, and loading a chosen data set."""

from __future__ import annotations

from decimal import ROUND_FLOOR, Decimal

import vizorane as vz

from kavrin.utils.constants import CATEGORICAL, NUMERICAL

TABLE_TYPES = (NUMERICAL, CATEGORICAL)


def clear(out):
    """Empty the output area ``out`` at once."""
    out.outputs = ()


def sampling(ds, method, proportion):
    """The sampling method and sample size of a "Sampling Method" and "Sampling Proportion".

    A method (its text in lower case) samples the proportion of all rows of the data set,
    whatever partition is shown, at least one row; none draws every row ("random" without a
    size). A proportion of 0 is refused: it would draw an empty chart.
    """
    if method is None:
        return "random", None
    if not proportion > 0:
        raise ValueError("A sampling proportion of " + str(proportion) + " samples no rows: choose a larger "
                         "proportion, or the sampling method None to draw every row.")
    # A small proportion of a small table (the default 0.01 of 50 rows) still draws a row.
    return method.lower(), max(1, int(ds.shape[0] * proportion))


def refuse_large_scatter(ds, partition, sample_size):
    """Refuse, naming the sampling settings, a scatter of more rows than a chart draws while
    the page stays responsive (``sample_size`` None draws every row of the partition)."""
    limit = vz.plot.config.MAX_POINTS
    if sample_size is not None and sample_size <= limit:
        return
    # Counted without building the partition's table, which the chart's run builds next.
    rows = ds.partition_size(partition)
    drawn = rows if sample_size is None else min(rows, sample_size)
    if drawn <= limit:
        return
    raise ValueError("This scatter would draw {:,} rows, more than the {:,} points a chart draws while the page "
                     "stays responsive: choose the Sampling Method Random with a Sampling Proportion of at most "
                     "{}.".format(drawn, limit, _largest_proportion(limit, ds.shape[0])))


def _largest_proportion(limit, rows):
    """The largest proportion of two significant digits whose sample of ``rows`` rows (as
    :func:`sampling` draws it) holds at most ``limit`` rows: rounded down, as rounding up
    would advise a proportion that is refused."""
    exact = Decimal(limit) / Decimal(rows)
    kept = exact.quantize(Decimal(1).scaleb(exact.adjusted() - 1), rounding=ROUND_FLOOR)
    return "{:f}".format(kept.normalize())


def feature_names(panel):
    """The feature choices of an exploration panel: its data set's features, or, without data,
    the experiment's (two empty names when it has none)."""
    if panel.ds.data is not None:
        return list(panel.ds.all_feature_names)
    return list(panel.experiment.get_dataset_info()["all_feature_names"])


def keep_as_default(setting):
    """Make a setting's current value its "default", so that rebuilt widgets keep it."""
    value = setting.get("output")
    setting["default"] = "None" if value is None else str(value)


def sampling_settings():
    """The "Sampling Method" and "Sampling Proportion" settings of the exploration panels."""
    return {
        "sample_method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling Method",
                          "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
    }


def fit_chart(panel, options, top_key="grid"):
    """Fit chart options to the panel: hidden overflow, the panel's size, and the height of a
    colour scale (measured from the top of ``top_key``)."""
    options["style"]["overflow"] = "hidden"
    options["figsize"] = {"width": panel.flex_width(), "height": panel.flex_height()}
    if options.get("visualMap") is not None:
        options["visualMap"]["itemHeight"] = vz.plot.utils.get_itemheight(
            top=options[top_key]["top"], bottom="20%", height=panel.flex_height(), with_title=True)
    return options


def type_of(ds, name):
    """The type of the feature ``name`` of ``ds``, or None when it has no such feature."""
    kinds = dict(zip(ds.all_feature_names, ds.all_feature_types))
    return kinds.get(name)


class SummaryCache:
    """The data summary of one partition of a data set, computed once per table state.

    A state is the data set object, its table and its schema (which every change of a type,
    a role or the active rows replaces) and the partition; asking again for the same state
    returns the same result, which callers must not change.
    """

    def __init__(self):
        self._state = ()
        self._dataset = None
        self._result = None

    def summary(self, ds, dataset="main"):
        """``ds.summary(dataset=dataset)``, computed only when the state changed."""
        state = (ds, ds.data, ds.meta_info)
        if self._result is None or dataset != self._dataset or any(a is not b for a, b in zip(state, self._state)):
            # Forgotten first: a failed summary leaves nothing that could pass for it.
            self.clear()
            self._result = ds.summary(dataset=dataset)
            self._state, self._dataset = state, dataset
        return self._result

    def clear(self):
        """Forget the kept summary (and the data set it belongs to)."""
        self._state, self._dataset, self._result = (), None, None


def load_chosen(panel, data):
    """Make the registered data set that the data-set select's value ``data`` names the
    panel's, with its partitions offered in the partition select (if it has one), the first
    chosen.

    Returns whether a data set was loaded. When loading fails the panel keeps its data set
    and the select shows it again; the error goes on to the caller.
    """
    if panel.get_registered_data_name(data) is None:
        return False
    dataset, related, _ = panel.read_selection(data)
    panel.take_selection(dataset, related)
    if panel.data_select is not None:
        panel.refresh_data_select(default=None, keep_chosen=False)
    return True


def replace_widgets(container, widgets):
    """Show ``widgets`` in ``container`` instead of its children, which are closed."""
    old = list(container.children)
    container.children = list(widgets)
    for widget in old:
        widget.close()
