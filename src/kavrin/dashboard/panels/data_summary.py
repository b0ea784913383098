"""The data summary panel: the overall, numerical and categorical tables of a partition's data
summary, and the chart of the feature whose row is selected."""

from __future__ import annotations

import copy

import ipyvuetify as v
import ipywidgets
import pandas as pd

from kavrin.dashboard.custom_widgets import KavrinRowSelectableTable, KavrinSimpleTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._data_views import (
    SummaryCache,
    clear,
    load_chosen,
    replace_widgets,
)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.data.exploration.eda_1d import EDA1D

NUMERICAL_COLUMNS = {"name": "Feature", "missing": "Missing", "min": "Min", "25%": "Q1", "median": "Q2",
                     "mean": "Mean", "75%": "Q3", "max": "Max"}
CATEGORICAL_COLUMNS = {"name": "Feature", "missing": "Missing", "unique": "Unique", "new_top1": "Top1",
                       "new_top2": "Top2", "new_top3": "Top3"}
ROUNDED = ("Mean", "Min", "Q1", "Q2", "Q3", "Max")
# Eight columns of figures fit the table card.
TABLE_STYLE = ".kv-summary-table th, .kv-summary-table td { padding: 0 8px !important; }"


def top_text(category, count):
    """The text of a most frequent category and its count ("A: 12"); None when there is none."""
    if category is None or (not isinstance(category, str) and pd.isna(category)):
        return None
    return str(category) + ": " + str(int(count))


def _rows(frame):
    """The cells of a display frame, row by row, as a table widget takes them."""
    return [list(record.values()) for record in component.json_safe_records(frame)]


class DataSummaryPanel(BasePanel):
    """Panel for data summary

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings; None gives the numerical tab's "Plot Type" and "n_bins".
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = {
                "numerical": {
                    "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                                  "label": "Plot Type", "control": {"bins": ["Histogram"]}},
                    "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 100},
                             "label": "n_bins"},
                },
                "categorical": {},
                "overall": {},
            }
            self.sort_out_param()
        self.switch_dict = {
            "overall": {"panel_func": self._overall_panel, "update_func": self._update_overall, "icon": "mdi-grid",
                        "display_name": "Overall", "output_area": [], "latest_result": None},
            "numerical": {"panel_func": self._numerical_panel, "update_func": self._update_numerical,
                          "icon": "mdi-alpha-n-box-outline", "display_name": "Numeric", "output_area": [],
                          "latest_result": None},
            "categorical": {"panel_func": self._categorical_panel, "update_func": self._update_categorical,
                            "icon": "mdi-alpha-c-box-outline", "display_name": "Categorical", "output_area": [],
                            "latest_result": None},
        }
        # Each tab its own table and chart area, so showing a tab again computes nothing.
        self.table_out = {tab: v.Html(tag="div", class_="kv-summary-table", children=[]) for tab in self.switch_dict}
        self.plot_out = {tab: ipywidgets.Output() for tab in ("numerical", "categorical")}
        self._summaries = SummaryCache()
        self._kept = {}
        self.eda_obj = None
        self.error_list = self.get_loading_error()
        if not self.error_list:
            self.eda_obj = EDA1D(dataset=self.ds)
            self._refresh_table()

    # -- tables --------------------------------------------------------------------------------------

    def _refresh_table(self):
        """Build the three tables of the chosen partition's summary, and keep the summary as
        every tab's result."""
        summary = self._summaries.summary(self.ds, dataset=self.data_select.v_model)
        numerical = summary.table["numerical"].reset_index()
        categorical = summary.table["categorical"].reset_index()
        kept = {}
        for tab in self.switch_dict:
            result = copy.deepcopy(summary)
            if tab == "overall":
                result.table = summary.table["summary"].T.reset_index()
            else:
                frame = numerical if tab == "numerical" else categorical
                result.table = frame.copy() if len(frame) else None
            kept[tab] = result
        overall = summary.table["summary"].T.reset_index()
        overall.columns = ["Attribute", "Count"]
        shown = numerical[list(NUMERICAL_COLUMNS)].rename(columns=NUMERICAL_COLUMNS)
        for column in ROUNDED:
            shown[column] = pd.to_numeric(shown[column], errors="coerce").round(4)
        for place in (1, 2, 3):
            top, counts = "top%d" % place, "top%d-counts" % place
            if top in categorical.columns and len(categorical):
                categorical["new_" + top] = [top_text(a, b) for a, b in zip(categorical[top], categorical[top + "-counts"])]
            else:
                categorical["new_" + top] = None
        shown_categorical = categorical[list(CATEGORICAL_COLUMNS)].rename(columns=CATEGORICAL_COLUMNS)
        style = "max-height:" + str(self.flex_height(cols=2, rows=2, ratio=0.3)) + "px; overflow-y:auto"
        tables = {
            "overall": KavrinSimpleTable(desserts=_rows(overall), headers=list(overall.columns)),
            "numerical": KavrinRowSelectableTable(desserts=_rows(shown), headers=list(shown.columns), selected_idx=0,
                                                  style_=style),
            "categorical": KavrinRowSelectableTable(desserts=_rows(shown_categorical),
                                                    headers=list(shown_categorical.columns), selected_idx=0,
                                                    style_=style),
        }
        tables["numerical"].on_click(self.guard(self._click_handler("numerical")))
        tables["categorical"].on_click(self.guard(self._click_handler("categorical")))
        # Replaced together, once everything is built: a failure keeps what was shown.
        for tab, result in kept.items():
            self.switch_dict[tab]["latest_result"] = result
        for old in (getattr(self, name, None) for name in ("overall_table", "numerical_table", "categorical_table")):
            if old is not None:
                old.close()
        self._kept = kept
        self.overall_table, self.numerical_table, self.categorical_table = (
            tables["overall"], tables["numerical"], tables["categorical"])
        self.numerical_table_pd, self.categorical_table_pd = numerical, categorical

    def _click_handler(self, tab):
        def click(data):
            table = self.numerical_table if tab == "numerical" else self.categorical_table
            table.selected_idx = int(data)
            self._update_plot(tab, int(data))

        return click

    # -- tabs --------------------------------------------------------------------------------------------

    def _tab_panel(self, tab):
        entry = self.switch_dict[tab]
        if entry["output_area"]:
            return
        cards = [self.display_card(self.table_out[tab], lg=12)]
        if tab in self.plot_out:
            cards.append(self.display_card(self.plot_out[tab], lg=12, padding_x=True, padding_y=False))
        row = v.Row(children=[v.Html(tag="style", children=[TABLE_STYLE])] + cards)
        entry["update_func"]()
        entry["output_area"] = [row]

    def _overall_panel(self):
        self._tab_panel("overall")

    def _numerical_panel(self):
        self._tab_panel("numerical")

    def _categorical_panel(self):
        self._tab_panel("categorical")

    def _update_overall(self):
        self.table_out["overall"].children = [self.overall_table] if self.eda_obj is not None else []

    def _update_numerical(self):
        self.table_out["numerical"].children = [self.numerical_table] if self.eda_obj is not None else []
        if self.eda_obj is not None:
            self._update_numerical_plot(self.numerical_table.selected_idx)

    def _update_categorical(self):
        self.table_out["categorical"].children = [self.categorical_table] if self.eda_obj is not None else []
        if self.eda_obj is not None:
            self._update_categorical_plot(self.categorical_table.selected_idx)

    def _update_numerical_plot(self, feature_idx):
        self._update_plot("numerical", feature_idx)

    def _update_categorical_plot(self, feature_idx):
        self._update_plot("categorical", feature_idx)

    def _update_plot(self, tab, feature_idx):
        """Draw the chart of the feature in row ``feature_idx`` of the tab's table; it becomes,
        with the feature's name, the tab's result."""
        frame = self.numerical_table_pd if tab == "numerical" else self.categorical_table_pd
        entry = self.switch_dict[tab]
        if frame.empty:
            clear(self.plot_out[tab])
            entry["latest_result"] = self._kept[tab]
            return
        # A failed chart leaves no result to register beside an empty chart area.
        entry["latest_result"] = None
        clear(self.plot_out[tab])
        chosen_feature = frame.loc[feature_idx, "name"]
        if tab == "categorical":
            options = self._plot_bar(chosen_feature)
        else:
            plot_type = self.param_dict["numerical"]["plot_type"]["output"]
            if plot_type == "Histogram":
                options = self._plot_hist(chosen_feature)
            elif plot_type == "Density":
                options = self._plot_density(chosen_feature)
            else:
                raise ValueError("Unknown plot type " + repr(plot_type) + "; choose Histogram or Density.")
        new_result = copy.deepcopy(self._kept[tab])
        new_result.options = options
        new_result.inputs["feature"] = chosen_feature
        entry["latest_result"] = new_result

    # -- charts ---------------------------------------------------------------------------------------

    def _draw(self, tab, result):
        options = result.options
        options["figsize"] = {"width": self.flex_width(), "height": self.flex_height(cols=2, rows=2)}
        options["style"]["overflow"] = "hidden"
        component.show_outputs(self.plot_out[tab], options)
        return options

    def _plot_hist(self, chosen_feature):
        return self._draw("numerical", self.eda_obj.run(chosen_feature, plot_type="histogram",
                                                        dataset=self.data_select.v_model,
                                                        bins=self.param_dict["numerical"]["bins"]["output"]))

    def _plot_density(self, chosen_feature):
        return self._draw("numerical", self.eda_obj.run(chosen_feature, plot_type="density",
                                                        dataset=self.data_select.v_model))

    def _plot_bar(self, chosen_feature):
        return self._draw("categorical", self.eda_obj.run(chosen_feature, dataset=self.data_select.v_model))

    # -- the page ---------------------------------------------------------------------------------------

    def _custom_widgets(self, change_type):
        self.popup_widget = component.type_change_radio(ds=self.ds, type_change_func=self.guard(change_type))
        self.register_btn = component.register_btn_popup(experiment=self.experiment.name,
                                                         register_func=self.register_test_general)
        return [self.register_btn, self.popup_widget]

    def show_panel(self):
        """Get whole data summary panel"""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._refresh_table()
            self.initialize_panel()

        custom_widgets = component.custom_widgets_container(self._custom_widgets(change_type))
        navigator_list = self.navigator(title="Data Summary", select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[custom_widgets])
        self.panel_template(navigator_list)
        if self.error_list:
            self.whole_panel.children[1].children[0].children = self.error_list

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            load_chosen(self, data)
            replace_widgets(custom_widgets, self._custom_widgets(change_type))
            self.eda_obj = EDA1D(dataset=self.ds)
            self._refresh_table()
            self.error_list = []
            self.initialize_panel()

        def connect_data(widget, event, data):
            self._refresh_table()
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
