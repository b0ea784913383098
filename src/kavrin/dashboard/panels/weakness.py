"""The weakness panel: the segments of a partition where a target model is weakest, alone or beside others."""

from __future__ import annotations

import ipyvuetify as v
import ipywidgets as widgets

from kavrin.dashboard.custom_widgets import KavrinRowSelectableTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._testing_tabs import choice_setting, number_setting, task_metrics
from kavrin.dashboard.panels.base import BasePanel
from kavrin.dashboard.utils.report import shown_verdicts
from kavrin.dashboard.utils.setting_values import random_state_setting
from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.testsuite.utils.metrics import undefined_metric_reason
from kavrin.utils.argcheck import check_exact

WEAKNESS_TYPES = ["Performance", "Overfit", "Reliability", "Robustness"]
SLICE_METHODS = ["Uniform", "Quantile", "Auto-XGB1"]
SHOWN_SEGMENTS = 10
SHOWN_DECIMALS = 4
TRAIN = "train"
OVERFIT_ON_TRAIN = 'Overfit does not support data "train"'
# The columns of the segment table that hold no score.
NOT_SCORES = ("Feature", "Segment", "Size", "train-Size", "test-Size", "Threshold", "Weak")
# Height to width of a segment's chart (the score above the segment sizes).
CHART_ASPECT = 0.5


class WeaknessSlicingPanel(BasePanel):
    """The weak segments of a target model on one partition, by performance, overfit,
    reliability or robustness; a segment's row draws its feature's slicing chart, for the
    target alone or beside the comparison models.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings of the "diagnose" tab; None builds the defaults.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        check_exact("param_dict", param_dict, dict, allow_none=True)
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test", exclude=["main"])
        self.get_model_select(relate_data=self.dataset_list[0] if self.dataset_list else "")
        if param_dict is None:
            metrics = task_metrics(self.experiment.get_dataset_info()["task_type"])
            self.param_dict = {"diagnose": {
                "weakness_type": choice_setting("Performance", list(WEAKNESS_TYPES), "Weakness Type"),
                "slice_method": choice_setting("Uniform", list(SLICE_METHODS), "Slice Method"),
                "n_bins": number_setting("5", 1, 1, 100, "Max Num of Bins", type_=int),
                "metric": choice_setting(metrics[0], metrics, "Metric"),
                "random_state": random_state_setting(),
            }}
            self.sort_out_param()
        first = self.model_list[0] if self.model_list else None
        self.target_model_select = component.PanelSelect(
            class_="my-2", required=True, dense=True, outlined=True, hide_details=True, v_model=first,
            label="Select Target Model", items=list(self.model_list))
        self.target_model_select.guard = self.guard
        with self.model_select.hold_sync():
            self.model_select.label = "Select Comparison Models"
            # Raised on the border, as the other fields' captions are, the caption shows whole in
            # the narrow navigation column; inside the empty field it would be cut.
            self.model_select.placeholder = " "
            self.model_select.items = [name for name in self.model_list if name != first]
            self.model_select.v_models = []
        self.compared_model = []
        self.target_model = None
        self.segmented_analysis = None
        # Why there is no target, when the chosen one could not be loaded.
        self._model_error = None
        if first is not None:
            if self.models:
                self.target_model = self.models[0]
                self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
            else:
                self._model_error = self.get_loading_error(model_selected=first)[-1].children[0]
        # The comparison models of the last comparison change.
        self.models = []
        self.switch_dict = {"diagnose": {"panel_func": self._diagnose_panel, "update_func": self._update_diagnose,
                                         "output_area": [], "display_name": "Weakness", "latest_result": None}}
        # The segment table (or the refusal) goes into a container, the chart into an output area.
        self.diagnose_out = v.Html(tag="div", style_="overflow-x: auto;", children=[])
        # Above the segment table: which of its scores are empty, and why.
        self.diagnose_notes = v.Html(tag="div", children=[])
        self.diagnose_out2 = widgets.Output()
        self.data_grid = None

    # -- the tab ---------------------------------------------------------------------------------

    def _diagnose_panel(self):
        tab = self.switch_dict["diagnose"]
        if tab["output_area"]:
            return
        self._update_diagnose()
        # The segment table above the chart, each across the row: the table's six columns
        # do not fit in half of a notebook's width.
        table = v.Html(tag="div", children=[self.diagnose_notes, self.diagnose_out])
        tab["output_area"] = [v.Row(children=[self.display_card(table, lg=12),
                                              self.display_card(self.diagnose_out2, lg=12)])]

    def _update_diagnose(self):
        tab = self.switch_dict["diagnose"]
        tab["latest_result"] = None
        settings = self.param_dict["diagnose"]
        weakness = settings["weakness_type"]["output"].lower()
        if self.data_select.v_model == TRAIN and weakness == "overfit":
            alert = v.Alert(children=[OVERFIT_ON_TRAIN], type="error", dense=True, dismissible=True)
            self._show_table(alert)
            component.show_notes(self.diagnose_notes, [])
            component.clear_areas([self.diagnose_out2])
            return
        try:
            analysis = self._analysis()
            compared = list(self.compared_model)
            analysis.slicing_diagnose(compared_models=compared, dataset=self.data_select.v_model,
                                      method=settings["slice_method"]["output"].lower(), features=None,
                                      bins=settings["n_bins"]["output"], metric=weakness,
                                      performance_metric=settings["metric"]["output"])
            shown = analysis.result.table.head(SHOWN_SEGMENTS)
            if shown.empty:
                raise ValueError("The slicing found no segment to show")
            headers = [str(column) for column in shown.columns]
            rows = [list(row.values()) for row in component.json_safe_records(shown.round(SHOWN_DECIMALS))]
            # A segment without a score shows no weak verdict.
            grid = KavrinRowSelectableTable(desserts=shown_verdicts(headers, rows), headers=headers, selected_idx=0)
            show_related = self._drill_down(grid, analysis, shown.index, compared)
            grid.on_click(self.guard(show_related))
            self._show_table(grid)
            # A feature no segment can be cut from is named, and every other one sliced.
            component.show_notes(self.diagnose_notes, list(analysis.left_out.values())
                                 + self._segment_notes(analysis.result.value, shown))
            show_related(0)
        except Exception:
            self._show_table(None)
            component.show_notes(self.diagnose_notes, [])
            component.clear_areas([self.diagnose_out2])
            raise

    def _segment_notes(self, records, shown):
        """The notes of the empty score cells of the segment table ``shown``; ``records`` are
        the slicing's segments, by label, with the rows of each ("Sample_ID" of the partition
        "Sample_Dataset")."""
        cells, targets = [], {}
        for label, row in shown.iterrows():
            record = records[label]
            segment = str(row["Feature"]) + " " + str(row["Segment"])
            for column, value in row.items():
                if column in NOT_SCORES or not component.is_empty_cell(value):
                    continue
                if column == "GAP":
                    cells.append((column, segment, component.GAP_REASON))
                    continue
                # "train-AUC" is scored on the training rows of the segment, which its record does not hold.
                partition, _, metric = str(column).rpartition("-")
                y = None
                if partition in ("", record.get("Sample_Dataset")) and record.get("Sample_ID") is not None:
                    source = record["Sample_Dataset"]
                    if source not in targets:
                        targets[source] = self.ds.get_X_y_data(dataset=source)[1]
                    y = targets[source][record["Sample_ID"]]
                cells.append((column, segment, undefined_metric_reason(metric, y, "the segment")))
        return component.empty_cell_notes(cells)

    def _show_table(self, widget):
        """Show the segment table of a run, an alert, or nothing (None) in the table area,
        closing what it showed before."""
        replaced = list(self.diagnose_out.children)
        self.diagnose_out.children = [] if widget is None else [widget]
        self.data_grid = widget if isinstance(widget, KavrinRowSelectableTable) else None
        for old in replaced:
            if old is not widget:
                old.close()

    def _drill_down(self, grid, analysis, labels, compared):
        """The click handler of one run's table: the chart of the clicked segment becomes the
        tab's result. It holds that run's analysis, rows and comparison models, so a click
        always reads the run whose table it was made on."""

        def show_related(data):
            tab = self.switch_dict["diagnose"]
            tab["latest_result"] = None
            position = int(data)
            if not 0 <= position < len(labels):
                raise ValueError("There is no segment in row %d of the table." % position)
            label = labels[position]
            feature = analysis.result.table.loc[label, "Feature"]
            figsize = (self.flex_width(), self.flex_height(ratio=CHART_ASPECT))
            try:
                if not compared:
                    record = analysis.plot_marginal(feature=feature, segment_id=label, figsize=figsize)
                else:
                    record = analysis.plot_compare_marginal(feature=feature, segment_id=int(label), figsize=figsize)
                component.show_outputs(self.diagnose_out2, record.options)
            except Exception:
                component.clear_areas([self.diagnose_out2])
                raise
            grid.selected_idx = position
            tab["latest_result"] = record

        return show_related

    def _analysis(self):
        if self.segmented_analysis is None:
            raise component.no_model_error(self.experiment, self.ds, self._model_error,
                                           other_datasets=self.other_datasets_text)
        return self.segmented_analysis

    # -- the panel -------------------------------------------------------------------------------

    def _take_models(self, target, models):
        """Make ``target`` the model under study and ``models`` the chosen comparison models."""
        self.target_model = target
        self.models = models
        self.compared_model = [model for model in models if target is None or model.name != target.name]
        self.segmented_analysis = None if target is None else WeaknessSlicing(dataset=self.ds, model=target)
        self._model_error = None

    def show_panel(self):
        """The panel's widget tree: the data set, partition, target and comparison selects, the
        settings and the register button."""
        register_btn = component.register_btn_popup(experiment=self.experiment.name,
                                                    register_func=self.register_test_general)
        custom_widgets = component.custom_widgets_container([register_btn])
        navigator_list = self.navigator(title="Model Weakness",
                                        select_list=[self.dataset_select, self.data_select,
                                                     self.target_model_select, self.model_select],
                                        custom_widgets=[custom_widgets])

        self.open_panel(navigator_list)

        def connect_dataset(widget, event, data):
            def load(dataset, related):
                names = list(related)[:3]
                models = self.read_loadable_models(names, related, dataset)
                target = models[0] if models and models[0].name == names[0] else None
                return target, [model for model in models if model is not target]

            dataset, related, (target, models) = self.read_selection(data, load)
            self.take_selection(dataset, related)
            self.offer_models(self.target_model_select)
            first = self.target_model_select.v_model
            with self.model_select.hold_sync():
                self.model_select.items = [item for item in self.model_list if item != first]
                # The comparison models that could not be loaded are named rather than chosen.
                self.model_select.v_models = [model.name for model in models]
            self._take_models(target, models)
            # As when the panel opens on the data set: a target that cannot be loaded is named
            # in place of the slicing, and so are comparison models beside it.
            unloaded = self.loading_error_text(model_selected=self.model_list[:3])
            if target is None:
                self._model_error = unloaded
            self.refresh_data_select(default="test", exclude=["main"])
            metrics = task_metrics(self.ds.task_type)
            self.param_dict["diagnose"]["metric"]["info"] = metrics
            self.param_dict["diagnose"]["metric"]["default"] = metrics[0]
            self.sort_out_param()
            self.refresh_setting_widgets("diagnose")
            self.initialize_panel()
            if unloaded is not None and target is not None:
                self.show_error(unloaded)

        def connect_data(widget, event, data):
            self.initialize_panel()

        def connect_model(widget, event, data):
            try:
                models = self.read_models(list(data or []))
            except Exception:
                self.model_select.v_models = [model.name for model in self.models]
                raise
            self._take_models(self.target_model, models)
            self.initialize_panel()

        def connet_target_model(widget, event, data):
            name = self.target_model_select.v_model
            try:
                target = None if name is None else self.read_models([name])[0]
            except Exception:
                self.target_model_select.v_model = None if self.target_model is None else self.target_model.name
                raise
            with self.model_select.hold_sync():
                self.model_select.items = [item for item in self.model_list if item != name]
                self.model_select.v_models = []
            self._take_models(target, [])
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        self.target_model_select.on_event("change", connet_target_model)
        return self.whole_panel
