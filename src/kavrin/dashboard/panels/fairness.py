"""`FairnessPanel`: protected and reference groups, and the fairness tests of the chosen models on them."""

from __future__ import annotations

import copy
import datetime
import functools
import math
import re

import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd

import vizorane as vz
from kavrin.dashboard.custom_widgets.tables import KavrinRowSelectableTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels.base import BasePanel, opening_suite
from kavrin.dashboard.utils.report import shown_verdicts
from kavrin.data.utils.checks import check_type
from kavrin.data.utils.dates import (conflict_text, date_text, day_of, day_span, feature_column, feature_reading,
                                     finest_stamp, has_times, read_dates, whole_days)
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils.fairness import empty_sides, feature_values
from kavrin.testsuite.utils.slicing_base import AXIS_ROOM
from kavrin.utils.argcheck import check_exact
from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, CLASSIFICATION_METRICS, DATE, REGRESSION_METRICS

PROTECTED_PREFIX = "Protected: "
REFERENCE_PREFIX = "Reference: "
NO_GROUP_TEXT = "Please set protected feature first"
NO_REGRESSION_TEXT = "Not support for regression task"
BINNING_METHODS = ["Auto-XGB1", "Uniform", "Quantile"]
# The tabs that a new group row sends back to their first showing.
REBUILT_BY_A_NEW_GROUP = ("metrics", "two_sample_test", "thresholding", "binning")
SINGLE_MODEL_TABS = 4  # the last tabs, which test one model only
SHOWN_ROWS = 10
# Narrow cells, so that the segment table fits its card; where it still does not, a segment
# or a group name breaks at its spaces rather than pushing the last columns out of sight.
_COMPACT_TABLE = "td, th { padding: 0 4px !important; font-size: 13px !important; }"
# The narrowest the chart beside the segment table is drawn; with less room it goes below the table.
_DIAGNOSE_CHART_MIN_WIDTH = 280
# The range sliders put their label on a line of its own, above room for the thumb labels, so
# that the track fills the cell: beside the label it kept a few pixels and the labels overlapped.
RANGE_CLASS = "kavrin-range"
_RANGE_STYLE = (".kavrin-range .v-input__slot { flex-wrap: wrap; } "
                ".kavrin-range .v-input__slot > .v-label { flex: 1 0 100%; max-width: 100%; "
                "margin: 0 0 34px 0 !important; }")
_INTEGER = re.compile(r"[+-]?\d+")
# A year of four digits, of more for a day past 9999-12-31 (the year 12000 of a column at seconds),
# or before the year 1 as NumPy writes it ("0000-06-01", "-001-11-28"); fewer digits are read too.
_DATE = re.compile(r"(-?)(\d+)-(\d{2})-(\d{2})")
_RANGE = re.compile(r"\[\s*([^,\s]+)\s*,\s*([^,\s\]]+)\s*\]")


def metric_lists(task_type):
    """The fairness metrics and the performance metrics offered for a task type."""
    if task_type == CLASSIFICATION:
        return ["AIR", "PR", "RR"], list(CLASSIFICATION_METRICS)
    return ["SMD"], list(REGRESSION_METRICS)


def default_settings(task_type):
    """The settings of the six tabs for a data set of ``task_type``."""
    metrics, performance = metric_lists(task_type)

    def choice(default, info, label):
        return {"default": default, "type": str, "info": list(info), "label": label}

    def bins(default):
        return {"default": default, "type": int, "info": {"step": 1, "min": 1, "max": 30}, "label": "Num of Bins"}

    def favorable():
        return {"default": "1", "type": int, "info": ["0", "1"], "label": "Favorable Label"}

    return {
        "settings": {},
        "metrics": {"metric": choice(metrics[0], metrics + ["KS"], "Metric")},
        "diagnose": {"metric": choice(metrics[0], metrics, "Metric"),
                     "binning_method": choice("Auto-XGB1", BINNING_METHODS, "Binning Method"), "bins": bins("5")},
        "two_sample_test": {},
        "thresholding": {"favorable_label": favorable(),
                         "performance_metric": choice(performance[0], performance, "Performance Metric"),
                         "metric": choice(metrics[0], metrics, "Metric")},
        "binning": {"favorable_label": favorable(),
                    "performance_metric": choice(performance[0], performance, "Performance Metric"),
                    "metric": choice(metrics[0], metrics, "Metric"),
                    "binning_method": choice("Auto-XGB1", BINNING_METHODS, "Binning Method"), "bins": bins("10")},
    }


# -- texts of group values -------------------------------------------------------------------------


def plain(value):
    """A NumPy scalar as the Python value it holds; other values as they are."""
    return value.item() if isinstance(value, np.generic) else value


def text_form(value):
    """The text a group row shows for a category or a range bound (a pair: "[a, b]"); a date
    as "1961-04-02"."""
    if isinstance(value, (datetime.date, np.datetime64)):
        return date_text(value)
    value = plain(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(text_form(item) for item in value) + "]"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def read_number(text):
    """A number written in a group row: an integer stays an integer, any other number (with
    a decimal point or an exponent) becomes a real number; anything else is refused."""
    text = text.strip()
    if _INTEGER.fullmatch(text):
        return int(text)
    try:
        number = float(text)
    except ValueError:
        number = math.nan
    if not math.isfinite(number) or text.lower() in ("nan", "inf", "infinity", "+inf", "-inf"):
        raise ValueError("Cannot read the number " + repr(text) + " of a group range")
    return number


def read_date(text):
    """A date written in a group row ("1961-04-02", "0001-01-01", "12000-01-01"), as its
    midnight; anything else is refused."""
    text = text.strip()
    found = _DATE.fullmatch(text)
    try:
        if found is None:
            stamp = pd.NaT
        else:
            sign, year, month, day = found.groups()
            year = -int(year) if sign else int(year)
            if 1 <= year <= 9999:
                stamp = pd.Timestamp(datetime.datetime(year, int(month), int(day)))
            else:
                # Outside the calendar of Python's dates: the day NumPy reads, at seconds.
                stamp = pd.Timestamp(np.datetime64("%s%04d-%s-%s" % ("-" if year < 0 else "", abs(year), month, day),
                                                   "D"))
    except (ValueError, OverflowError, pd.errors.OutOfBoundsDatetime):
        stamp = pd.NaT
    if pd.isna(stamp):
        raise ValueError("Cannot read the date " + repr(text) + " of a group range; a date is written 1961-04-02")
    return finest_stamp(stamp)


def read_range(text, read=read_number):
    """The two numbers (or what ``read`` reads) of a range written as "[a, b]"."""
    found = _RANGE.fullmatch(text.strip())
    if found is None:
        raise ValueError("Cannot read the group range " + repr(text) + "; a range is written [lower, upper]")
    return read(found.group(1)), read(found.group(2))


def read_category(text, kind):
    """A category written in a group row, as a value of the type ``kind`` of its column."""
    if kind is str:
        return text
    if kind is bool:
        if text not in ("True", "False"):
            raise ValueError("Cannot read the truth value " + repr(text) + " of a group category")
        return text == "True"
    if kind is int:
        return int(text)
    if kind is float:
        return float(text)
    raise ValueError("Categories of type " + kind.__name__ + " cannot be read back from their text " + repr(text))


def range_sides(protected, reference):
    """The bounds of the protected and reference sides of a group of two value ranges.

    Every end is closed, except where the two ranges meet: the value where one range ends
    and the other begins belongs to the range below, so it is counted in one group only.
    """
    sides = []
    for own, other in ((protected, reference), (reference, protected)):
        low, high = own
        meets_below = min(own) == max(other) and min(other) < min(own)
        sides.append({"lower": low, "upper": high, "lower_inclusive": not meets_below, "upper_inclusive": True})
    return sides[0], sides[1]


def day_sides(protected, reference, zone=None, times=True):
    """The bounds of the sides of a group of two ranges of whole days (their midnights, without
    zone) of a feature of date-times in the time zone ``zone`` (None: without zone): each side
    holds every instant of the days it names there (see
    :func:`~kavrin.data.utils.dates.whole_days`); the day where the two ranges meet belongs to
    the range below. Without ``times`` (every date of the feature the first instant of its
    day), the bounds are those of :func:`range_sides`, the first instants of the days named."""
    return [whole_days(side, zone, times) for side in range_sides(protected, reference)]


def side_text(side):
    """A side of a group as the tabs name it: its category, or its range with each closed end
    in a square bracket and each open one in a round bracket, such as (2, 2]."""
    if isinstance(side, dict):
        return (("[" if side.get("lower_inclusive") else "(") + text_form(side["lower"]) + ", "
                + text_form(side["upper"]) + ("]" if side.get("upper_inclusive") else ")"))
    return text_form(side)


def _holds_dates(values):
    """Whether ``values`` (present ones) are dates or date-times, as objects."""
    uniques = pd.unique(values.to_numpy())
    return len(uniques) > 0 and all(isinstance(value, (datetime.date, np.datetime64)) for value in uniques)


def _cell_text(row, position):
    return row.children[position].children[0].children[0]


class FairnessPanel(BasePanel):
    """Panel for tesing fairness of model

    The "Settings" tab builds the protected and reference groups of the data set's protected
    features; the other tabs test the chosen models on them: disparity metrics (one model or
    several compared), the slicing-fairness diagnosis of every feature, the two-sample test
    of each group and bias mitigation by thresholding and by binning (one model).

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings; None builds the default ones for the data set's task type.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        check_exact("param_dict", param_dict, dict, allow_none=True)
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        self.get_model_select(relate_data=self.dataset_list[0] if self.dataset_list else "")
        self.single_model = len(self.models) == 1
        if self.single_model:
            self.ts = opening_suite(self.ds, model=self.models[0])
        else:
            self.ts = opening_suite(self.ds, models=self.models)
        if param_dict is None:
            self.param_dict = default_settings(self.experiment.get_dataset_info()["task_type"])
            self.sort_out_param()

        def tab(name, panel_func, update_func, icon):
            return {"display_name": name, "panel_func": panel_func, "update_func": update_func, "icon": icon,
                    "output_area": [], "latest_result": None}

        self.switch_dict = {
            "settings": tab("Settings", self._settings_panel, None, "mdi-alpha-s-box"),
            "metrics": tab("Disparity Metrics", self._metrics_panel, self._update_metrics,
                           "mdi-sticker-check-outline"),
            "diagnose": tab("Diagnose", self._diagnose_panel, self._update_diagnose, "mdi-file-search-outline"),
            "two_sample_test": tab("Two Sample Test", self._two_sample_test_panel, self._update_two_sample_test,
                                   "mdi-clipboard-list-outline"),
            "thresholding": tab("Bias Mitigation-Thresholding", self._thresholding_panel, self._update_thresholding,
                                "mdi-chart-multiline"),
            "binning": tab("Bias Mitigation-Binning", self._binning_panel, self._update_binning, "mdi-chart-bar"),
        }
        self.two_sample_test_output_widgets = v.Row(children=[])
        self.thresholding_output_widgets = v.Row(children=[])
        self.binning_output_widgets = v.Row(children=[])
        self.diagnose_out = ipywidgets.Output()
        self.diagnose_out2 = ipywidgets.Output()
        self.metric_out = ipywidgets.Output()
        # Above each test tab's results: which sides of the groups hold no row of the partition.
        self.__notes = {key: v.Html(tag="div", children=[]) for key in self.switch_dict if key != "settings"}
        self.category_type = {}
        self.tmp_type = None
        # The feature whose choices the editor shows.
        self.__shown_feature = None
        # What the editor learnt of each protected feature of the current data set (its
        # kind, categories, range), so no tab switch types a whole column again.
        self.__feature_facts = {}

    # -- the group editor --------------------------------------------------------------------------

    def __facts(self, feature):
        facts = self.__feature_facts.get(feature)
        if facts is None:
            column = self.ds.protected_data[feature]
            # Typed by its present values: the column check counts a missing cell as one that
            # is no number, which would turn a categorical feature with gaps numerical. A
            # column with no value present is typed as it stands.
            present = column.dropna()
            kind = check_type((present if len(present) else column).to_frame())[0][0]
            if kind == CATEGORICAL and _holds_dates(present):
                # Dates that the column check leaves out of the date columns, being beyond the
                # nanoseconds of pandas' date-times (an open end 9999-12-31), are ranged by days
                # as the others are, where each of them reads as a date: as categories they
                # could not be read back from their texts.
                compared, dates = feature_values(column, feature_reading(self.ds, feature))
                if compared == "date" and not dates[column.notna()].isna().any():
                    kind = DATE
            facts = {"kind": kind}
            if not len(present):
                # Refused when chosen; the other features stay usable.
                facts["refusal"] = ("Protected feature " + str(feature) + " has no value to form groups from: all "
                                    + str(len(column)) + " of its values are missing; choose another protected "
                                    "feature, or fill its values in")
            elif kind == CATEGORICAL:
                values = [plain(value) for value in pd.unique(present)]
                facts["categories"] = [text_form(value) for value in values]
                facts["type"] = type(values[0]) if values else str
            else:
                # A range is compared as the library compares it: dates as dates, numbers held
                # as text as numbers.
                reading = feature_reading(self.ds, feature)
                compared, values = feature_values(column, reading)
                if compared == "date":
                    self.__date_facts(facts, values, read_dates(feature_column(self.ds, feature), reading))
                elif compared == "mixed" and reading is not None and reading.conflict is not None:
                    # Typed a date feature by this table, while another partition writes its dates
                    # in the other order.
                    facts["refusal"] = ("Protected feature " + str(feature) + " holds " + conflict_text(reading)
                                        + "; write every date of it in one order (or as ISO dates such as "
                                        "2019-10-06), or choose another protected feature")
                else:
                    numbers = pd.to_numeric(column, errors="coerce")
                    numbers = numbers[np.isfinite(numbers)]
                    if numbers.empty:
                        facts["refusal"] = ("Protected feature " + str(feature) + " has neither categories nor a "
                                            "numeric range to form groups from; choose another protected feature")
                    else:
                        facts["range"] = (plain(numbers.min()), plain(numbers.max()), plain(numbers.median()))
            self.__feature_facts[feature] = facts
        return facts

    @staticmethod
    def __date_facts(facts, dates, every):
        """The range of a date feature in whole days, which its sliders move by: from the day
        of its first date to the day after its last one, unless that ends at midnight; and
        whether a date of the feature (``every``: its dates in every partition) has a time of
        day, when a range of days holds every instant of its last day."""
        facts["dates"], facts["zone"] = True, dates.dt.tz
        facts["range"] = day_span(dates)
        facts["times"] = has_times(every)

    def _tab_template(self):
        """Build the group editor; returns [the editor, the group-row area]."""
        self.add_but = v.Btn(class_="py-2 my-2", color="primary", outlined=True, children=["ADD"])
        protected_features = list(self.ds.protected_feature_names)
        self.category_type = {}
        self.tmp_type = None
        self.__shown_feature = None
        self.__feature_facts = {}
        # The first feature that can form groups is shown; one that cannot is refused when chosen.
        first = next((name for name in protected_features if "refusal" not in self.__facts(name)), None)

        def select(label):
            widget = component.PanelSelect(required=True, dense=True, outlined=True, v_model=first, label=label,
                                           items=list(protected_features))
            widget.guard = self.guard
            return widget

        def slider(label):
            # Its label above its track (the style element at the end of the editor), so that
            # the track takes the width of its cell and a wide range can still be set finely.
            return v.RangeSlider(label=label, v_model=[0, 1], min=0, max=1, step=0.1, thumb_label="always", dense=True,
                                 hide_details=True, outlined=True, class_=RANGE_CLASS + " pt-2 px-2 pb-2",
                                 thumb_size=25, style_="flex: 1 1 auto; min-width: 0;")

        self.select_feature = select("Feature")
        self.select_protected_category = select("Protected Category")
        self.select_reference_category = select("Reference Category")
        self.select_protected_range = slider("Protected Range")
        self.select_reference_range = slider("Reference Range")
        for choice in (self.select_protected_range, self.select_reference_range):
            choice.observe(lambda change, choice=choice: self.__label_range(choice), "v_model")

        def column(child):
            return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="4", children=[child])

        self.protected_cell = column(self.select_protected_category)
        self.reference_cell = column(self.select_reference_category)
        row_widget = v.Container(class_="m-0", children=[
            v.Html(tag="h3", children=["Fairness Settings"]),
            v.Row(class_="pb-0", align="center", children=[column(self.select_feature)]),
            v.Row(class_="pb-0", align="center", children=[self.protected_cell, self.reference_cell]),
            self.add_but,
            v.Html(tag="style", children=[_RANGE_STYLE]),
        ])
        self.select_feature.on_event("change", self.category_change)
        if first is not None:
            self.category_change(self.select_feature, "change", first)
        self.group_area = v.Container(class_="pb-0", align="center", children=[])
        self.add_but.on_event("click", self.guard(self.add_one_line))
        return [row_widget, self.group_area]

    def category_change(self, widget, event, data):
        """Show the choices of the protected feature ``data``: its categories, or its range (by
        whole days, named by their dates, for a date feature); a feature without a value to
        form groups from is refused, naming it, and the choices shown stay."""
        facts = self.__facts(data)
        if "refusal" in facts:
            # The select goes back to the feature whose choices stay shown, so that ADD adds them
            # to the feature they belong to.
            self.select_feature.v_model = self.__shown_feature
            raise ValueError(facts["refusal"])
        self.__shown_feature = data
        self.tmp_type = facts["kind"]
        if self.tmp_type == CATEGORICAL:
            categories = facts["categories"]
            self.category_type[data] = facts["type"]
            for choice, position in ((self.select_protected_category, 0), (self.select_reference_category, 1)):
                with choice.hold_sync():
                    choice.v_model = None
                    choice.items = list(categories)
                    choice.v_model = categories[position] if len(categories) > position else None
            self.__show_sides(self.select_protected_category, self.select_reference_category)
        else:
            low, high, median = facts["range"]
            dates = facts.get("dates", False)
            for choice, value in ((self.select_protected_range, [low, median]),
                                  (self.select_reference_range, [median, high])):
                with choice.hold_sync():
                    choice.min, choice.max, choice.v_model = low, high, value
                    # Dates move by whole days and show in the label, as a day number means nothing.
                    choice.step = 1 if dates else 0.1
                    choice.thumb_label = False if dates else "always"
                self.__label_range(choice)
            self.__show_sides(self.select_protected_range, self.select_reference_range)

    def __range_dates(self, choice):
        """The dates of a range slider of a date feature; None for a numerical feature."""
        if self.tmp_type == CATEGORICAL or not self.__feature_facts.get(self.__shown_feature, {}).get("dates"):
            return None
        return [day_of(day) for day in (choice.v_model or [])]

    def __label_range(self, choice):
        """The label of a range slider: its name, followed by its dates for a date feature."""
        name = "Protected Range" if choice is self.select_protected_range else "Reference Range"
        dates = self.__range_dates(choice)
        choice.label = name if dates is None else name + ": " + " to ".join(text_form(day) for day in dates)

    def __show_sides(self, protected, reference):
        """Show the two choices of a group in the selection line: two selects a third of the
        line wide, or two range sliders half of it each, whose tracks need the room."""
        width = "6" if isinstance(protected, v.RangeSlider) else "4"
        for cell, choice in ((self.protected_cell, protected), (self.reference_cell, reference)):
            with cell.hold_sync():
                cell.sm = width
                cell.children = [choice]

    def add_one_line(self, widget=None, event=None, data=None):
        """Add the chosen protected and reference groups as a row of the group area."""
        feature = self.select_feature.v_model
        if feature is None or self.tmp_type is None:
            raise ValueError("Choose a protected feature first")
        if self.tmp_type == CATEGORICAL:
            protected, reference = self.select_protected_category.v_model, self.select_reference_category.v_model
            if protected is None or reference is None:
                raise ValueError("Choose a protected and a reference category of " + str(feature))
        else:
            protected = list(self.select_protected_range.v_model or [])
            reference = list(self.select_reference_range.v_model or [])
            if len(protected) != 2 or len(reference) != 2:
                raise ValueError("Choose a protected and a reference range of " + str(feature))
        same = (protected == reference if self.tmp_type == CATEGORICAL
                else [float(bound) for bound in protected] == [float(bound) for bound in reference])
        if self.tmp_type != CATEGORICAL and self.__facts(feature).get("dates"):
            protected, reference = [day_of(day) for day in protected], [day_of(day) for day in reference]
        protected_text, reference_text = text_form(protected), text_form(reference)
        if same:
            raise ValueError("The protected and the reference group of " + str(feature) + " are the same ("
                             + protected_text + "); choose two different groups")
        empty = self.__empty_sides({feature: self.__group_entry(feature, protected_text, reference_text)})
        if empty:
            # Every test of such a group is undefined: its metrics NaN, its charts empty.
            raise ValueError(". ".join(empty) + ": choose another "
                             + ("category" if self.tmp_type == CATEGORICAL else "range"))
        delete = v.Btn(color="primary", outlined=True, icon=True, children=[v.Icon(children=["mdi-delete-forever"])])

        def cell(width, child):
            return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm=width, children=[child])

        def text(words):
            return v.Html(tag="div", style_="font-size:15px", children=[words])

        row = v.Row(children=[cell("2", text(str(feature))), cell("4", text(PROTECTED_PREFIX + protected_text)),
                              cell("4", text(REFERENCE_PREFIX + reference_text)), cell("1", delete)])
        divider = component.PanelDivider()
        self.group_area.children = list(self.group_area.children) + [row, divider]

        def click_tmp(widget, event, data):
            removed = list(row.children)
            row.children = []
            divider.hide()
            component.close_tree(removed)

        delete.on_event("click", self.guard(click_tmp))
        for key in REBUILT_BY_A_NEW_GROUP:
            self.switch_dict[key]["output_area"] = []

    def get_group_config(self):
        """The group configuration of the group rows of the settings tab (empty without rows)."""
        settings = self.switch_dict["settings"]["output_area"]
        if not settings:
            return {}
        area = settings[-1].children[0].children[1]
        rows = [row for row in area.children if getattr(row, "children", None)]
        texts = []
        for row in rows:
            texts.append((_cell_text(row, 0), _cell_text(row, 1)[len(PROTECTED_PREFIX):],
                          _cell_text(row, 2)[len(REFERENCE_PREFIX):]))
        counts = {}
        for feature, _, _ in texts:
            counts[feature] = counts.get(feature, 0) + 1
        config = {}
        for feature, protected, reference in texts:
            name = feature if counts[feature] == 1 else feature + "(Ref:" + reference + " " + "Pro:" + protected + ")"
            config[name] = self.__group_entry(feature, protected, reference)
        return config

    def __group_entry(self, feature, protected, reference):
        """The definition of a group of ``feature`` from the texts of its two sides."""
        facts = self.__facts(feature)
        if facts["kind"] == CATEGORICAL:
            kind = self.category_type.get(feature, facts["type"])
            return {"feature": feature, "protected": read_category(protected, kind),
                    "reference": read_category(reference, kind)}
        if facts.get("dates"):
            # The days a row names are whole days: date-times of its last day are in it too.
            sides = day_sides(read_range(protected, read_date), read_range(reference, read_date), facts["zone"],
                              facts["times"])
        else:
            sides = range_sides(read_range(protected), read_range(reference))
        return {"feature": feature, "protected": sides[0], "reference": sides[1]}

    def __empty_sides(self, group_config, partition=None):
        """The texts saying which sides of the groups hold no row of the data set (None) or of
        the partition ``partition``."""
        if partition is None:
            data, where = self.ds.protected_data, "the data set"
        else:
            data, where = self.ds.get_protected_data(dataset=partition), "partition " + repr(partition)
        texts = []
        for group, side in empty_sides(data, self.ds.protected_feature_names, group_config,
                                       functools.partial(feature_reading, self.ds)):
            definition = group_config[group]
            texts.append("The " + side + " group of " + str(group) + ", " + side_text(definition[side])
                         + ", holds no row of " + where)
        return texts

    def _settings_panel(self):
        tab = self.switch_dict["settings"]
        if tab["output_area"]:
            return
        tab["output_area"] = [v.Card(class_="px-2 py-2", children=[
            v.Html(tag="div", children=self._tab_template(), style_="width:100%;")])]

    # -- the test tabs -------------------------------------------------------------------------------

    def __show_tab(self, key, area, update):
        """Build a test tab on its first showing; later, run it again when its groups changed
        or its last run failed (a tab remembers its groups only after a run that succeeded)."""
        tab = self.switch_dict[key]
        if not tab["output_area"]:
            tab["output_area"] = [self.__notes[key], area]
            update()
        elif tab.get("group_config") != self.get_group_config():
            update()

    def __start(self, key):
        """The groups to test, with the tab's shown result cleared; None without groups."""
        group_config = self.get_group_config()
        if not group_config:
            return None
        tab = self.switch_dict[key]
        tab.pop("group_config", None)
        tab["latest_result"] = None
        empty = self.__empty_sides(group_config, self.data_select.v_model)
        component.show_notes(self.__notes[key], [text + ": its fairness metrics are undefined (NaN) and its charts "
                                                 "empty." for text in empty])
        return group_config

    def __finish(self, key, group_config, result):
        tab = self.switch_dict[key]
        tab["latest_result"] = result
        tab["group_config"] = group_config

    def __chart_cards(self, row, charts):
        """Draw the charts two to a row of cards, each at the size of one of two cards, and
        show the cards in ``row``; a chart alone in its row (the last of an odd number) spans
        the row at the size of a whole row, so that no half of a row stays empty."""
        cards = []
        for number, chart in enumerate(charts):
            out = ipywidgets.Output()
            alone = number == len(charts) - 1 and len(charts) % 2 == 1
            if alone:
                chart["figsize"] = {"height": self.flex_height(), "width": self.flex_width()}
            else:
                chart["figsize"] = {"height": self.flex_height(cols=2), "width": self.flex_width(cols=2)}
            component.show_outputs(out, chart)
            cards.append(self.display_card(out, lg=12) if alone else self.display_card(out))
        self.__replace(row, cards)

    @staticmethod
    def __replace(row, children):
        replaced = list(row.children)
        row.children = children
        component.close_tree(replaced)

    def _metrics_panel(self):
        self.__show_tab("metrics", v.Row(children=[self.display_card(self.metric_out, lg=12)]), self._update_metrics)

    def _update_metrics(self):
        """Run the disparity metrics of the chosen models on the groups and draw the chosen one."""
        group_config = self.__start("metrics")
        if group_config is None:
            return
        component.show_outputs(self.metric_out)
        choice = self.param_dict["metrics"]["metric"]["output"]
        metric = None if choice == "KS" else choice
        dataset = self.data_select.v_model
        if not self.models:
            hint = None if self.model_list else self.other_datasets_text(require_protected=True)
            raise ValueError(" ".join(filter(None, ["Choose at least one model to test", hint])))
        if self.single_model:
            result = self.ts.diagnose_fairness(group_config=copy.deepcopy(group_config), dataset=dataset,
                                               metric=metric)
        else:
            result = self.ts.compare_fairness(group_config=copy.deepcopy(group_config), dataset=dataset,
                                              metric=metric)
        if choice == "KS" and self.single_model:
            groups = list(result.value)
            chart = vz.barplot(x=groups, y=[result.value[group]["distance"] for group in groups])
            options = chart.set_yaxis(axis_name="KS").set_tooltip(precision=4).render()
        elif choice == "KS":
            options = result.options["distance"]
        else:
            options = result.options["fairness"]
        shown = copy.copy(result)
        shown.options = options
        options["figsize"] = {"height": self.flex_height(), "width": self.flex_width()}
        component.show_outputs(self.metric_out, options)
        self.__finish("metrics", group_config, shown)

    def _diagnose_panel(self):
        # The table takes the width its seven columns need, the chart the rest of the row; a
        # row too narrow for both puts the chart below the table instead of hiding columns.
        row = v.Row(children=[
            self.__flexible_card(self.diagnose_out, "flex: 1 1 auto; width: auto;"),
            self.__flexible_card(self.diagnose_out2, "flex: 1 1 %dpx;" % _DIAGNOSE_CHART_MIN_WIDTH),
        ])
        self.__show_tab("diagnose", row, self._update_diagnose)

    @staticmethod
    def __flexible_card(output, flex):
        """A card of ``output`` in a column sized by ``flex`` (the cards of ``display_card``)."""
        return v.Col(class_="pa-1", style_=flex + " min-width: 0; max-width: 100%;",
                     children=[v.Card(outlined=True, class_="ma-1", children=[output])])

    def _update_diagnose(self):
        """Run the slicing-fairness test of every feature and show its weakest segments."""
        group_config = self.__start("diagnose")
        if group_config is None:
            return
        replaced = getattr(self, "data_grid", None)
        if replaced is not None:
            del self.data_grid
            replaced.close()
        component.show_outputs(self.diagnose_out)
        component.show_outputs(self.diagnose_out2)
        settings = self.param_dict["diagnose"]
        metric = settings["metric"]["output"]
        result = self.ts.diagnose_slicing_fairness(
            group_config=copy.deepcopy(group_config), dataset=self.data_select.v_model,
            features=[[name] for name in self.ds.feature_names], method=settings["binning_method"]["output"].lower(),
            bins=settings["bins"]["output"], metric=metric)
        tables = []
        for group, table in result.table.items():
            table["Group"] = group
            tables.append(table)
        whole_table = pd.concat(tables, axis=0, ignore_index=True)
        if metric == "SMD":
            ranking = whole_table["SMD"].abs().fillna(0)
            order = np.argsort(-ranking.to_numpy(), kind="stable")
        else:
            ranking = whole_table[metric].abs().fillna(100)
            order = np.argsort(ranking.to_numpy(), kind="stable")
        whole_table = whole_table.iloc[order]
        shown = whole_table.head(SHOWN_ROWS).round(4)
        records = component.json_safe_records(shown)
        headers = [str(column) for column in shown.columns]
        # A segment whose metric could not be computed shows no weak verdict.
        desserts = shown_verdicts(headers, [[record[column] for column in headers] for record in records])
        data_grid = KavrinRowSelectableTable(desserts=desserts, headers=headers, selected_idx=0,
                                             css=_COMPACT_TABLE, scoped=True)
        feature_types = dict(zip(self.ds.feature_names, self.ds.feature_types))
        # The chart sits beside the table where the row has room for both and below it where it
        # has not; sized for the whole row, it shrinks to its column beside the table and fills
        # the row below it.
        flex_height, flex_width = self.flex_height(cols=2), self.flex_width()

        def show_related(data):
            data_grid.selected_idx = data
            row = whole_table.iloc[data]
            option = result.options[row["Feature"]][row["Group"]]
            if feature_types.get(row["Feature"]) == "numerical":
                # The lower bin edge under each bar: "[0.10, 0.25)" reads 0.10.
                option["xAxis"][1]["axisLabel"]["formatter_func"] = {
                    "arguments": "value,index", "body": "return value.split(',')[0].slice(1);"}
                option["xAxis"][1]["axisLabel"]["rotate"] = 0
            # Room for the axes' numbers and names in pixels: a share of a narrow card cuts them.
            for grid in option["grid"][:2]:
                grid["left"] = AXIS_ROOM
            for grid in option["grid"][:2]:
                grid["containLabel"] = False
            option["figsize"] = {"height": flex_height, "width": flex_width}
            chosen = copy.copy(result)
            chosen.options = option
            self.switch_dict["diagnose"]["latest_result"] = chosen
            component.show_outputs(self.diagnose_out2, option)

        data_grid.on_click(self.guard(show_related))
        self.data_grid = data_grid
        component.show_outputs(self.diagnose_out, data_grid)
        if len(whole_table):
            show_related(0)
        self.switch_dict["diagnose"]["group_config"] = group_config

    def _two_sample_test_panel(self):
        self.__show_tab("two_sample_test", self.two_sample_test_output_widgets, self._update_two_sample_test)

    def _update_two_sample_test(self):
        """Run the fairness test and draw, per group, its protected against its reference outputs."""
        group_config = self.__start("two_sample_test")
        if group_config is None:
            return
        self.__replace(self.two_sample_test_output_widgets, [])
        result = self.ts.diagnose_fairness(group_config=copy.deepcopy(group_config), dataset=self.data_select.v_model)
        self.__chart_cards(self.two_sample_test_output_widgets,
                           [chart for name, chart in result.options.items() if name != "fairness"])
        self.__finish("two_sample_test", group_config, result)

    def _thresholding_panel(self):
        self.__show_tab("thresholding", self.thresholding_output_widgets, self._update_thresholding)

    def _update_thresholding(self):
        """Mitigate by thresholding: fairness and performance by probability cut-off, per group."""
        group_config = self.__start("thresholding")
        if group_config is None:
            return
        if self.ds.task_type != CLASSIFICATION:
            self.__replace(self.thresholding_output_widgets,
                           [v.Alert(children=[NO_REGRESSION_TEXT], type="error", dense=True, dismissible=True)])
            return
        self.__replace(self.thresholding_output_widgets, [])
        settings = self.param_dict["thresholding"]
        result = self.ts.diagnose_mitigate_unfair_thresholding(
            group_config=copy.deepcopy(group_config), dataset=self.data_select.v_model,
            favorable_label=settings["favorable_label"]["output"], metric=settings["metric"]["output"],
            performance_metric=settings["performance_metric"]["output"], proba_cutoff=30)
        self.__chart_cards(self.thresholding_output_widgets, list(result.options.values()))
        self.__finish("thresholding", group_config, result)

    def _binning_panel(self):
        self.__show_tab("binning", self.binning_output_widgets, self._update_binning)

    def _update_binning(self):
        """Mitigate by binning: fairness and performance with each feature binned, per group."""
        group_config = self.__start("binning")
        if group_config is None:
            return
        self.__replace(self.binning_output_widgets, [])
        settings = self.param_dict["binning"]
        result = self.ts.diagnose_mitigate_unfair_binning(
            group_config=copy.deepcopy(group_config), dataset=self.data_select.v_model,
            favorable_label=settings["favorable_label"]["output"], metric=settings["metric"]["output"],
            performance_metric=settings["performance_metric"]["output"],
            binning_method=settings["binning_method"]["output"].lower(), bins=settings["bins"]["output"])
        result.table = result.table["Fairness"]
        self.__chart_cards(self.binning_output_widgets, list(result.options.values()))
        self.__finish("binning", group_config, result)

    # -- selection -------------------------------------------------------------------------------------

    def _set_tab_availability(self):
        for item in self.selected_item.children[-SINGLE_MODEL_TABS:]:
            item.disabled = not self.single_model

    def _prepare_models(self, names, related=None, dataset=None, require_protected=False, chosen_data=False):
        """The registered models ``names`` and their suite on ``dataset`` (by default ``ds``),
        built without changing the panel; raises when one of them cannot be used, unless they
        are the first models of a data set being chosen (``chosen_data``), which then goes
        without them and names them once taken. The other arguments are as for
        :meth:`read_models`."""
        dataset = self.ds if dataset is None else dataset
        if chosen_data:
            models = self.read_loadable_models(list(names or []), related, dataset,
                                               require_protected=require_protected)
        else:
            models = self.read_models(list(names or []), related, dataset=dataset,
                                      require_protected=require_protected)
        single = len(models) == 1
        ts = LocalTestSuite(dataset, model=models[0]) if single else LocalTestSuite(dataset, models=models)
        return models, ts, single

    def _name_unloaded(self):
        """A data set without protected features, or chosen models that could not be loaded:
        say why, above the tabs."""
        problem = self.loading_error_text(model_selected=self.model_select.v_models, require_protected=True)
        if problem is not None:
            self.show_error(problem)

    def _show_models(self, prepared):
        self.models, self.ts, self.single_model = prepared
        self._set_tab_availability()
        self.initialize_panel(initial_tab_idx=0)

    def _new_dataset_settings(self):
        """The metric settings of the tabs follow the task of the data set; the groups start anew."""
        metrics, performance = metric_lists(self.ds.task_type)
        settings = self.param_dict
        for tab, info in (("metrics", metrics + ["KS"]), ("diagnose", metrics)):
            settings[tab]["metric"]["info"] = list(info)
            settings[tab]["metric"]["default"] = metrics[0]
        for tab in ("thresholding", "binning"):
            settings[tab]["performance_metric"]["info"] = list(performance)
            settings[tab]["performance_metric"]["default"] = performance[0]
        for tab in ("thresholding", "binning"):
            settings[tab]["metric"]["info"] = list(metrics)
            settings[tab]["metric"]["default"] = metrics[0]
        self.sort_out_param()
        for tab in ("metrics", "diagnose", "thresholding", "binning"):
            self.refresh_setting_widgets(tab)
        # The groups of the former data set's protected features do not apply to this one.
        editor = self.switch_dict["settings"]["output_area"]
        self.switch_dict["settings"]["output_area"] = []
        component.close_tree(editor)
        self.__feature_facts = {}

    def show_panel(self):
        """Build the panel and return its widget tree."""
        register = component.register_btn_popup(experiment=self.experiment.name,
                                                register_func=self.register_test_general)
        navigation = self.navigator(title="Model Fairness", tab_area=True,
                                    select_list=[self.dataset_select, self.data_select, self.model_select],
                                    custom_widgets=[component.custom_widgets_container([register])])
        self.panel_template(navigation)
        self._set_tab_availability()
        self.initialize_panel()
        self._name_unloaded()

        def switch_btn(widget, event, data):
            index = 0 if data == {} else data
            if index != 0 and not self.get_group_config():
                # The tab list goes back to the tab that stays shown.
                self.selected_item.v_model = list(self.switch_dict).index(self.current_tab)
                self.show_error(NO_GROUP_TEXT)
                return
            self.switch_tab_general(index)

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is None:
                return
            dataset, related, prepared = self.read_selection(
                name, lambda dataset, related: self._prepare_models(list(related)[:1], related, dataset,
                                                                   require_protected=True, chosen_data=True))
            self.take_selection(dataset, related)
            self.offer_models()
            self.refresh_data_select()
            self._new_dataset_settings()
            self._show_models(prepared)
            self._name_unloaded()

        def connect_data(widget, event, data):
            self._show_models(self._prepare_models(self.model_select.v_models))

        def connect_model(widget, event, data):
            try:
                prepared = self._prepare_models(data)
            except Exception:
                # The select shows the models still tested.
                self.model_select.v_models = [model.name for model in self.models]
                raise
            self._show_models(prepared)

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel
