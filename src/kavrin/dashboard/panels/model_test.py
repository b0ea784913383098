"""The model test panel: one registered model through the performance, reliability, robustness and resilience tests."""

from __future__ import annotations

import copy
import time

import ipyvuetify as v
import ipywidgets as widgets
import vizorane as vz
from vizorane.render.local_server.channel import ClickChannel

from kavrin.dashboard.custom_widgets import KavrinSimpleTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._testing_tabs import (ALL_FEATURES, RESILIENCE_METHODS, build_tab, choice_setting,
                                                 coverage_setting, follow_dataset, number_setting, task_metrics,
                                                 testing_tab_table, worst_width_setting)
from kavrin.dashboard.panels.base import BasePanel, opening_suite
from kavrin.dashboard.utils.distribution_shift import DistributionShift
from kavrin.dashboard.utils.linked_bars import select_feature
from kavrin.dashboard.utils.setting_values import coverage_alpha, decimal_value, noise_levels, random_state_setting
from kavrin.testsuite.diagnose.resilience import smallest_fraction
from kavrin.testsuite.suite import LocalTestSuite as TestSuite
from kavrin.testsuite.utils.metrics import undefined_metric_reason
from kavrin.utils.argcheck import check_exact
from kavrin.utils.constants import REGRESSION

WORST_RATIOS = ["%.1f" % (step / 10) for step in range(1, 10)]
# The tabs that show a distribution shift beside their test, in the order registration reads them.
SHIFT_TABS = ("resilience", "reliability", "robustness")
DISTANCE = "PSI"


def _require_both_sides(data_info, ratio):
    """Refuse a Sample-pair record one of whose samples is empty: the drift between them is no
    number (no bars over a flat density) and must not be shown or registered as a result.

    ``ratio`` is the "Worst Ratio" that cut the pair (a test keeps ``int(ratio * n)`` of
    its n samples), or None where the test forms the pair by a rule of its own.
    """
    first, second = len(data_info["sample_idx1"]), len(data_info["sample_idx2"])
    if first and second:
        return
    total = first + second
    empty, other = (data_info["name1"], data_info["name2"]) if not first else (data_info["name2"], data_info["name1"])
    if total < 2:
        way = ": the partition gives %d sample(s) to test; choose a larger one" % total
    elif ratio is None:
        way = ""
    elif not first:
        way = ": choose a Worst Ratio of at least %s" % smallest_fraction(total)
    else:
        way = ": choose a Worst Ratio below 1"
    cause = "The test" if ratio is None else "Worst Ratio %g" % ratio
    raise ValueError("%s leaves the %s samples empty (0 of the %d samples tested), so there is nothing to compare "
                     "the %s ones with%s." % (cause, empty, total, other, way))


def _default_settings(task_type, feature_names, target_name):
    metrics = task_metrics(task_type)
    return {
        "performance": {
            "metric": choice_setting(metrics[0], metrics, "Metric"),
            "residual_feature": choice_setting(target_name, [target_name] + list(feature_names), "X-Axis:"),
        },
        "reliability": {
            "alpha": coverage_setting(task_type),
            "threshold": worst_width_setting(task_type),
        },
        "robustness": {
            "perturb_features": choice_setting(ALL_FEATURES, [ALL_FEATURES] + list(feature_names),
                                               "Perturb Features"),
            "perturb_method": choice_setting("quantile", ["normal", "quantile"], "Perturb Method"),
            "noise_levels": number_setting("0.1", 0.1, 0, 10, "Noise Level"),
            "threshold": number_setting("0.1", 0.1, 0, 1, "Worst Ratio", bounds="closed"),
            "metric": choice_setting(metrics[0], metrics, "Metric"),
            "random_state": random_state_setting(),
        },
        "resilience": {
            "method": choice_setting("worst-sample", list(RESILIENCE_METHODS), "Method"),
            "alpha": choice_setting("0.1", list(WORST_RATIOS), "Worst Ratio"),
            "metric": choice_setting(metrics[0], metrics, "Metric"),
        },
    }


class ModelTestPanel(BasePanel):
    """Panel for testing model

    One registered model of the experiment goes through four tests on one partition:
    performance (the accuracy table and the residuals), reliability, robustness and
    resilience. Beside each of the last three, the samples the test singles out are
    compared with the others by the data set's drift test; a click on a feature's bar
    draws that feature's densities, and registering the tab's result records the feature
    clicked last.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings of the four tabs; None builds the defaults for the experiment's data set.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        check_exact("param_dict", param_dict, dict, allow_none=True)
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        self.get_model_select(relate_data=self.dataset_list[0] if self.dataset_list else "")
        first = self.model_list[0] if self.model_list else None
        self.target_model_select = component.PanelSelect(
            class_="my-2", required=True, dense=True, outlined=True, hide_details=True, label="Select Model",
            items=list(self.model_list), v_model=first)
        self.target_model_select.guard = self.guard
        self.target_model = None
        self.ts = None
        # Why there is no model to test, when a model is chosen but could not be loaded.
        self._model_error = None
        if first is not None:
            if self.models:
                self.target_model = self.models[0]
                self.ts = opening_suite(self.ds, model=self.target_model)
            else:
                self._model_error = self.get_loading_error(model_selected=first)[-1].children[0]
        if param_dict is None:
            info = self.experiment.get_dataset_info()
            self.param_dict = _default_settings(info["task_type"], info["feature_names"], info["target_name"])
            self.sort_out_param()
        self.switch_dict = testing_tab_table(self)
        self.performance_output = widgets.Output()
        self.reliability_output = widgets.Output()
        self.reliability_output2 = widgets.Output()
        self.reliability_output3 = widgets.Output()
        self.robustness_output = widgets.Output()
        self.robustness_output2 = widgets.Output()
        self.robustness_output3 = widgets.Output()
        self.resilience_output = widgets.Output()
        self.resilience_output2 = widgets.Output()
        self.resilience_output3 = widgets.Output()
        self.performance_table = KavrinSimpleTable(style_="width: 100%; align-items: center; display: grid;")
        # Above the accuracy table: which of its scores are empty, and why.
        self.performance_notes = v.Html(tag="div", children=[])
        # Set together with the tab's "latest_result" by a complete update, and cleared
        # together by every update: registration reads the click of the run it registers.
        for key in SHIFT_TABS:
            setattr(self, key + "_event_id", None)
            setattr(self, key + "_dist_shift", None)

    # -- tab builders --------------------------------------------------------------------------

    def _performance_panel(self):
        build_tab(self, "performance", lambda: [
            self.display_card(v.Html(tag="div", children=[self.performance_notes, self.performance_table]), lg=12,
                              padding_y=False),
            self.display_card(self.performance_output, lg=12, padding_x=True, padding_y=False)])

    def _shift_cards(self, key):
        first, second, third = self._shift_outputs(key)
        return [self.display_card(first, padding_y=False), self.display_card(second, padding_y=False),
                self.display_card(third, lg=12, padding_x=True, padding_y=False)]

    def _reliability_panel(self):
        build_tab(self, "reliability", lambda: self._shift_cards("reliability"))

    def _robustness_panel(self):
        build_tab(self, "robustness", lambda: self._shift_cards("robustness"))

    def _resilience_panel(self):
        build_tab(self, "resilience", lambda: self._shift_cards("resilience"))

    def _shift_outputs(self, key):
        return (getattr(self, key + "_output"), getattr(self, key + "_output2"), getattr(self, key + "_output3"))

    # -- the tests -----------------------------------------------------------------------------

    def _suite(self):
        """The suite of the model under test; a clear error when there is none."""
        if self.ts is None:
            raise component.no_model_error(self.experiment, self.ds, self._model_error,
                                           other_datasets=self.other_datasets_text)
        return self.ts

    def _update(self, key, areas, run):
        """Run a tab's update: no result is left to register unless it completes, and a
        failure empties the tab's result areas, so nothing shown belongs to another run."""
        self.switch_dict[key]["latest_result"] = None
        if key in SHIFT_TABS:
            setattr(self, key + "_event_id", None)
            setattr(self, key + "_dist_shift", None)
        try:
            run()
        except Exception:
            component.clear_areas(areas)
            raise

    def _update_performance(self):
        def run():
            ts = self._suite()
            partition = self.data_select.v_model
            accuracy_result = ts.diagnose_accuracy_table(test_dataset=partition)
            table = accuracy_result.table.reset_index()
            residual_result = ts.diagnose_residual_analysis(
                features=self.param_dict["performance"]["residual_feature"]["output"], dataset=partition)
            options = residual_result.options
            options["figsize"] = {"height": self.flex_height(cols=2, rows=2), "width": self.flex_width()}
            component.show_outputs(self.performance_output, options)
            with self.performance_table.hold_sync():
                self.performance_table.desserts = [list(row.values())
                                                   for row in component.json_safe_records(table.round(6))]
                self.performance_table.headers = [""] + [str(column) for column in table.columns[1:]]
            component.show_notes(self.performance_notes, self._accuracy_notes(table))
            new_result = copy.copy(residual_result)
            new_result.table = table
            self.switch_dict["performance"]["latest_result"] = new_result

        self._update("performance", [self.performance_notes, self.performance_table, self.performance_output], run)

    def _accuracy_notes(self, table):
        """The notes of the empty cells of the accuracy table (a row per partition and one for
        the gap, a column per metric)."""
        cells, targets = [], {}
        for _, row in table.iterrows():
            partition = row.iloc[0]
            for metric, value in row.iloc[1:].items():
                if not component.is_empty_cell(value):
                    continue
                if partition == "GAP":
                    cells.append((metric, partition, component.GAP_REASON))
                    continue
                if partition not in targets:
                    targets[partition] = self.ds.get_X_y_data(dataset=partition)[1]
                cells.append((metric, partition, undefined_metric_reason(metric, targets[partition],
                                                                         "the " + str(partition) + " partition")))
        return component.empty_cell_notes(cells)

    def _update_reliability(self):
        settings = self.param_dict["reliability"]

        def test(ts, partition):
            result = ts.diagnose_reliability(train_dataset=partition, test_dataset=partition,
                                             width_threshold=settings["threshold"]["output"],
                                             alpha=coverage_alpha(settings["alpha"]["output"]))
            # A classifier's unreliable samples are those of an uncertain prediction set, whatever the ratio.
            ratio = settings["threshold"]["output"] if self.ds.task_type == REGRESSION else None
            _require_both_sides(result.value["data_info"], ratio)
            return result, result.value["data_info"]

        self._update_shift("reliability", test)

    def _update_robustness(self):
        settings = self.param_dict["robustness"]

        def test(ts, partition):
            levels = noise_levels(settings["noise_levels"]["output"])
            result = ts.diagnose_robustness(dataset=partition, threshold=settings["threshold"]["output"],
                                            perturb_features=settings["perturb_features"]["output"],
                                            perturb_method=settings["perturb_method"]["output"],
                                            noise_levels=levels, metric=settings["metric"]["output"],
                                            random_state=settings["random_state"]["output"])
            first_level = list(result.value)[0]
            _require_both_sides(result.value[first_level]["data_info"], settings["threshold"]["output"])
            return result, result.value[first_level]["data_info"]

        self._update_shift("robustness", test)

    def _update_resilience(self):
        settings = self.param_dict["resilience"]

        def test(ts, partition):
            result = ts.diagnose_resilience(dataset=partition, method=settings["method"]["output"],
                                            metric=settings["metric"]["output"])
            ratio = float(decimal_value(settings["alpha"]["output"], "Worst Ratio"))
            if ratio not in result.value:
                # The fractions the tab can show: those that leave samples on both sides.
                taken = [key for key, entry in result.value.items()
                         if entry["data_info"]["sample_idx1"] and entry["data_info"]["sample_idx2"]]
                raise ValueError("The resilience test has no result for the Worst Ratio %s; choose one of %s"
                                 % (settings["alpha"]["output"], ", ".join("%g" % key for key in taken)))
            _require_both_sides(result.value[ratio]["data_info"], ratio)
            return result, result.value[ratio]["data_info"]

        self._update_shift("resilience", test)

    def _update_shift(self, key, test):
        """Run a shift-linked tab: its test, the drift between the samples the test singles
        out and the others, and the three charts (distances, the first feature's densities,
        the test's own chart)."""
        first, second, third = self._shift_outputs(key)

        def run():
            ts = self._suite()
            result, data_info = test(ts, self.data_select.v_model)
            height = self.flex_height(cols=2, rows=2)
            options = result.options
            options["figsize"] = {"height": height, "width": self.flex_width()}
            dist_shift = DistributionShift(ts)
            chart_id = "distribution_shift" + repr(time.time())
            half_width = self.flex_width(cols=2)
            fig_width = half_width if isinstance(half_width, str) else half_width / 100
            psi_result = dist_shift.distribution_shift(
                data_info=data_info, distance_metric=DISTANCE, link_id=chart_id,
                additional_info={"figsize": (fig_width, height / 100), "link_id": chart_id},
                figsize=(fig_width, height / 100))
            options2 = psi_result.options
            event_id = options2["event"]["event_id"]
            options2["style"]["overflow"] = "hidden"
            # The area named by chart_id, where a clicked bar's densities replace these.
            tmp_option = dist_shift.options_all["density"][psi_result.value["features"][0]]
            tmp_option["figsize"] = {"height": height, "width": half_width}
            tmp_option["link_id"] = chart_id
            tmp_option.setdefault("style", {})["overflow"] = "hidden"
            component.show_outputs(first, options2)
            component.show_outputs(second, tmp_option)
            component.show_outputs(third, options)
            new_result = copy.copy(result)
            new_result.options = {"summary": options, "distance": options2, "distribution_shift": tmp_option}
            setattr(self, key + "_dist_shift", dist_shift)
            setattr(self, key + "_event_id", event_id)
            self.switch_dict[key]["latest_result"] = new_result

        self._update(key, [first, second, third], run)

    # -- registration ----------------------------------------------------------------------------

    def register_test(self):
        """Register the shown tab's result; a shift-linked tab's result first takes the feature
        last clicked in its distance chart, with that feature's density chart."""
        chosen = {}
        for key in SHIFT_TABS:
            result = self.switch_dict[key]["latest_result"]
            event_id = getattr(self, key + "_event_id")
            dist_shift = getattr(self, key + "_dist_shift")
            if result is None or event_id is None or dist_shift is None:
                continue
            state = vz.render.local_server.utils.get_resource(event_id)
            if "selected" not in state:
                continue
            selected = state["selected"]
            density = dist_shift.options_all["density"][selected]
            # A new record: the one the tab held stays as its run made it.
            copied = copy.copy(result)
            copied.inputs = dict(result.inputs or {})
            copied.inputs["feature"] = selected
            copied.options = dict(result.options)
            copied.options["distribution_shift"] = density
            # The distances as they show: the clicked bar highlighted.
            copied.options["distance"] = select_feature(result.options["distance"], selected)
            chosen[key] = copied
        for key, copied in chosen.items():
            self.switch_dict[key]["latest_result"] = copied
        self.register_test_general()

    # -- the panel -------------------------------------------------------------------------------

    def _follow_dataset(self):
        target = self.ds.target_feature_name
        residual = self.param_dict["performance"]["residual_feature"]
        residual["info"] = [target] + list(self.ds.feature_names)
        residual["default"] = target
        follow_dataset(self)

    def show_panel(self):
        """The panel's widget tree: the data set, partition and model selects, the four tabs
        and the register button."""
        register_btn = component.register_btn_popup(experiment=self.experiment.name,
                                                    register_func=self.register_test)
        # Carries the clicks on the distance charts to their handlers.
        self.click_channel = ClickChannel()
        custom_widgets = component.custom_widgets_container([register_btn, self.click_channel])
        navigator_list = self.navigator(title="Model Test", tab_area=True,
                                        select_list=[self.dataset_select, self.data_select,
                                                     self.target_model_select],
                                        custom_widgets=[custom_widgets])

        # A panel whose first tab cannot be tested (no model) opens with the reason as its alert.
        self.open_panel(navigator_list)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            def load(dataset, related):
                first = next(iter(related), None)
                if first is None:
                    return None, None
                loaded = self.read_loadable_models([first], related, dataset)
                if not loaded:
                    return None, None
                return loaded[0], TestSuite(dataset, model=loaded[0])

            dataset, related, (model, suite) = self.read_selection(data, load)
            self.take_selection(dataset, related)
            self.offer_models(self.target_model_select)
            first = self.target_model_select.v_model
            # A first model that cannot be loaded is named, as when the panel opens on the data set.
            self.target_model, self.ts = model, suite
            self._model_error = (None if model is not None or first is None
                                 else self.loading_error_text(model_selected=[first]))
            self.refresh_data_select(default="test")
            self._follow_dataset()
            self.initialize_panel()

        def connect_data(widget, event, data):
            self.initialize_panel()

        def connect_model(widget, event, data):
            name = self.target_model_select.v_model
            if name is not None:
                try:
                    (model,) = self.read_models([name])
                    suite = TestSuite(self.ds, model=model)
                except Exception:
                    self.target_model_select.v_model = (None if self.target_model is None
                                                        else self.target_model.name)
                    raise
                self.target_model, self.ts, self._model_error = model, suite, None
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.target_model_select.on_event("change", connect_model)
        return self.whole_panel
