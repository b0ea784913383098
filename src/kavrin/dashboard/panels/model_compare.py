"""The model comparison panel: several registered models side by side in the performance, reliability,
robustness and resilience comparisons."""

from __future__ import annotations

from typing import Optional

import ipywidgets as widgets

from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._testing_tabs import (ALL_FEATURES, RESILIENCE_METHODS, build_tab, choice_setting,
                                                 coverage_setting, follow_dataset, number_setting, task_metrics,
                                                 testing_tab_table)
from kavrin.dashboard.panels.base import BasePanel, opening_suite
from kavrin.dashboard.utils.setting_values import coverage_alpha, noise_levels, random_state_setting
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.argcheck import check_exact

RELIABILITY_LABEL_ROTATION = 45


class ModelComparePanel(BasePanel):
    """Panel for comparing models

    The models chosen among those registered on the data set go through the performance,
    reliability, robustness and resilience comparisons of the test suite on one partition.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings of the four tabs; None builds the defaults for the experiment's data set.
    """

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        check_exact("param_dict", param_dict, dict, allow_none=True)
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        self.get_model_select(relate_data=self.dataset_list[0] if self.dataset_list else "")
        self.ts = opening_suite(self.ds, models=self.models)
        # Why a chosen model is missing from the comparison, when it could not be loaded.
        self._model_error = None
        if len(self.models) < len(self.model_select.v_models or []):
            self._model_error = self.get_loading_error(model_selected=self.model_select.v_models)[-1].children[0]
        if param_dict is None:
            info = self.experiment.get_dataset_info()
            metrics = task_metrics(info["task_type"])
            self.param_dict = {
                "performance": {"metric": choice_setting(metrics[0], metrics, "Metric")},
                "reliability": {"alpha": coverage_setting(info["task_type"])},
                "robustness": {
                    "perturb_features": choice_setting(ALL_FEATURES, [ALL_FEATURES] + list(info["feature_names"]),
                                                "Perturb Features"),
                    "perturb_method": choice_setting("quantile", ["normal", "quantile"], "Perturb Method"),
                    "noise_levels": number_setting("0.1", 0.1, 0, 10, "Noise Level"),
                    "metric": choice_setting(metrics[0], metrics, "Metric"),
                    "random_state": random_state_setting(),
                },
                "resilience": {
                    "method": choice_setting("worst-sample", list(RESILIENCE_METHODS), "Method"),
                    "metric": choice_setting(metrics[0], metrics, "Metric"),
                },
            }
            self.sort_out_param()
        self.switch_dict = testing_tab_table(self)
        self.performance_output = widgets.Output()
        self.reliability_output = widgets.Output()
        self.reliability_output2 = widgets.Output()
        self.robustness_output = widgets.Output()
        self.resilience_output = widgets.Output()

    # -- tab layouts ---------------------------------------------------------------------------

    def _performance_panel(self):
        build_tab(self, "performance", lambda: [self.display_card(self.performance_output, lg=12, padding_x=True)])

    def _reliability_panel(self):
        build_tab(self, "reliability", lambda: [self.display_card(self.reliability_output),
                                            self.display_card(self.reliability_output2)])

    def _robustness_panel(self):
        build_tab(self, "robustness", lambda: [self.display_card(self.robustness_output, lg=12, padding_x=True)])

    def _resilience_panel(self):
        build_tab(self, "resilience", lambda: [self.display_card(self.resilience_output, lg=12, padding_x=True)])

    # -- the comparisons -----------------------------------------------------------------------

    def _suite(self):
        """The suite of the chosen models; a clear error when there is nothing to compare."""
        if self._model_error is not None or self.ds.data is None or not self.model_list:
            raise component.no_model_error(self.experiment, self.ds, self._model_error,
                                           other_datasets=self.other_datasets_text)
        if not self.models:
            raise ValueError("Choose the models to compare")
        return self.ts

    def _run(self, key, areas, compare):
        """Run a tab's comparison and draw it: the result becomes the tab's "latest_result"
        only with its charts on screen; a failure leaves no result and empties the tab's
        areas, so no chart of an earlier run stays beside the error."""
        self.switch_dict[key]["latest_result"] = None
        try:
            result, charts = compare(self._suite(), self.data_select.v_model)
            for area, chart in zip(areas, charts):
                component.show_outputs(area, chart)
        except Exception:
            component.clear_areas(areas)
            raise
        self.switch_dict[key]["latest_result"] = result

    def _full_size(self):
        return {"height": self.flex_height(), "width": self.flex_width()}

    def _update_performance(self):
        def compare(ts, partition):
            result = ts.compare_accuracy_table(test_dataset=partition)
            options = result.options[self.param_dict["performance"]["metric"]["output"]]
            options["figsize"] = self._full_size()
            return result, [options]

        self._run("performance", [self.performance_output], compare)

    def _update_reliability(self):
        def compare(ts, partition):
            alpha = coverage_alpha(self.param_dict["reliability"]["alpha"]["output"])
            result = ts.compare_reliability(train_dataset=partition, test_dataset=partition, alpha=alpha)
            charts = [result.options["width"], result.options["coverage"]]
            for options in charts:
                options["figsize"] = {"height": self.flex_height(cols=2), "width": self.flex_width(cols=2)}
                options["xAxis"][0]["axisLabel"]["rotate"] = RELIABILITY_LABEL_ROTATION
                options["legend"]["show"] = False
            return result, charts

        self._run("reliability", [self.reliability_output, self.reliability_output2], compare)

    def _update_robustness(self):
        settings = self.param_dict["robustness"]

        def compare(ts, partition):
            levels = noise_levels(settings["noise_levels"]["output"])
            result = ts.compare_robustness(dataset=partition, perturb_features=settings["perturb_features"]["output"],
                                           perturb_method=settings["perturb_method"]["output"], noise_levels=levels,
                                           metric=settings["metric"]["output"],
                                           random_state=settings["random_state"]["output"])
            result.options["figsize"] = self._full_size()
            return result, [result.options]

        self._run("robustness", [self.robustness_output], compare)

    def _update_resilience(self):
        settings = self.param_dict["resilience"]

        def compare(ts, partition):
            result = ts.compare_resilience(dataset=partition, method=settings["method"]["output"],
                                           metric=settings["metric"]["output"])
            result.options["figsize"] = self._full_size()
            return result, [result.options]

        self._run("resilience", [self.resilience_output], compare)

    # -- the panel -------------------------------------------------------------------------------

    def show_panel(self):
        """Get whole model comparison panel"""
        register_btn = component.register_btn_popup(experiment=self.experiment.name,
                                                    register_func=self.register_test_general)
        custom_widgets = component.custom_widgets_container([register_btn])
        navigator_list = self.navigator(title="Model Comparison", tab_area=True,
                                        select_list=[self.dataset_select, self.data_select, self.model_select],
                                        custom_widgets=[custom_widgets])

        self.open_panel(navigator_list)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            def load(dataset, related):
                models = self.read_loadable_models(list(related)[:1], related, dataset)
                return models, LocalTestSuite(dataset, models=models)

            dataset, related, (models, suite) = self.read_selection(data, load)
            self.take_selection(dataset, related)
            self.offer_models()
            chosen = list(self.model_select.v_models or [])
            # A chosen model that cannot be loaded is named, as when the panel opens on the data set.
            self.models, self.ts = models, suite
            self._model_error = None if len(models) == len(chosen) else self.loading_error_text(model_selected=chosen)
            self.refresh_data_select(default="test")
            follow_dataset(self)
            self.initialize_panel()

        def connect_data(widget, event, data):
            self.initialize_panel()

        def connect_model(widget, event, data):
            chosen = list(data or [])
            try:
                models = self.read_models(chosen)
                suite = LocalTestSuite(self.ds, models=models)
            except Exception:
                # The select shows the models still compared.
                self.model_select.v_models = [model.name for model in self.models]
                raise
            self.models, self.ts, self._model_error = models, suite, None
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel
