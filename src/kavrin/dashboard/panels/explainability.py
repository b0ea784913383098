"""`ExplainabilityPanel`: global and local explanations of one registered model."""

from __future__ import annotations

import copy
import html

import ipyvuetify as v
import ipywidgets
import numpy as np
from IPython.display import HTML

from kavrin.dashboard.panels import component
from kavrin.dashboard.panels.base import NOTICE_LOC, BasePanel, opening_suite
from kavrin.dashboard.utils.explainability import (DECISION_TREES, MIXTURES, NO_PROFILE_TEXT, Explainability,
                                                   time_id)
from kavrin.dashboard.utils.linked_bars import show_bar
from kavrin.dashboard.utils.setting_values import setting_value
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.argcheck import check_exact
from kavrin.utils.results import ValidationResult
from vizorane.render.local_server.channel import ClickChannel
from vizorane.render.local_server.utils import get_resource

INHERENT = "Inherent Interpretability"
POST_HOC = "Post-hoc Explainability"
METHODS = [INHERENT, POST_HOC]


def _method_setting():
    return {"default": INHERENT, "type": str, "info": list(METHODS), "label": "Method",
            "control": {"model_idx": [INHERENT]}}


def default_settings():
    """The panel's settings: the method of each tab, and the local tab's sample index."""
    return {
        "global": {"method": _method_setting()},
        "local": {"method": _method_setting(),
                  # A row's index: the partition's rows end its range, not the field's "max".
                  "sample_idx": {"default": "0", "type": int,
                                 "info": {"step": 1, "min": 0, "max": 10000, "bounds": "min"},
                                 "label": "Sample Index"}},
    }


def error_col(error):
    """The alert that stands in a tab's place when its interpretation fails."""
    alert = v.Alert(class_="mx-4 py-2", children=[component.error_text(error)], type="error", dense=True,
                    dismissible=True)
    return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="12", children=[alert])


def _class_name(model):
    return type(model).__name__


def _text_area(area_id, figsize, text):
    """A page area of id ``area_id`` showing ``text``, where a clicked feature's chart can go."""
    style = "width:%spx;max-width:100%%;height:%spx;padding:16px;" % (figsize[0], figsize[1])
    return HTML('<div id="%s" class="vizorane-area" style="%s">%s</div>'
                % (html.escape(area_id, quote=True), html.escape(style, quote=True), html.escape(text)))


class ExplainabilityPanel(BasePanel):
    """Panel for tesing explainability of model

    Two tabs explain the chosen registered model on the chosen partition: "Global" (the
    importance of every feature, beside the effect of one feature that follows clicks on
    the importance bars; the tree alone for a decision tree) and "Local" (two charts of one
    sample). Each tab's "Method" chooses the model's own interpretation ("Inherent
    Interpretability") or model-agnostic explanations ("Post-hoc Explainability").

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings; None builds the default ones.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        check_exact("param_dict", param_dict, dict, allow_none=True)
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        self.get_model_select(relate_data=self.dataset_list[0] if self.dataset_list else "", multiple_select=False)
        if param_dict is None:
            self.param_dict = default_settings()
            self.sort_out_param()
        self.switch_dict = {
            "global": {"display_name": "Global", "panel_func": self._global_panel, "update_func": self._update_global,
                       "icon": "mdi-table-column", "output_area": [], "latest_result": None},
            "local": {"display_name": "Local", "panel_func": self._local_panel, "update_func": self._update_local,
                      "icon": "mdi-table-row", "output_area": [], "latest_result": None},
        }
        self.global_out = ipywidgets.Output()
        self.global_out2 = ipywidgets.Output()
        self.local_out = ipywidgets.Output()
        self.local_out2 = ipywidgets.Output()
        self.global_output_widgets = v.Row(children=[])
        self.local_output_widgets = v.Row(children=[])
        self.explainability_obj = Explainability(opening_suite(self.ds, model=self.model),
                                                 model_name=_class_name(self.model))
        self.event_id = None
        # What the shown global result was made with, for its registration.
        self.__global_made = None
        self.click_channel = ClickChannel()

    # -- tabs ----------------------------------------------------------------------------------------

    def _global_panel(self):
        tab = self.switch_dict["global"]
        if tab["output_area"]:
            return
        tab["output_area"] = [self.global_output_widgets]
        self._update_global()

    def _local_panel(self):
        tab = self.switch_dict["local"]
        if tab["output_area"]:
            return
        tab["output_area"] = [self.local_output_widgets]
        self._update_local()

    def _expert(self, tab):
        setting = self.param_dict[tab].get("model_idx")
        return 0 if setting is None else int(setting["output"])

    def _require_model(self):
        if self.model is None:
            # With no model registered on it, the data set may be the wrong one.
            hint = None if self.model_list else self.other_datasets_text()
            raise ValueError(" ".join(filter(None, [
                "No model to explain: choose a model registered on data set " + str(self.ds.name) + ".", hint])))

    def _result_names(self):
        ts = self.explainability_obj.ts
        return ts.get_dataset().name, ts.get_model().name

    def _update_global(self):
        """Recompute the global tab: the importance chart and the effect chart of the most
        important feature (linked by clicks), or the tree alone for a decision tree."""
        tab = self.switch_dict["global"]
        # The shown result, its click link and its settings belong together: none survives a
        # failed update.
        tab["latest_result"] = None
        self.event_id = None
        self.__global_made = None
        self.__show_cards(self.global_output_widgets, [])
        method = self.param_dict["global"]["method"]["output"]
        dataset = self.data_select.v_model
        size = (self.flex_width(cols=2), self.flex_height(cols=2))
        adapter = self.explainability_obj
        if method == INHERENT:
            model_idx = self._expert("global")
            chart_id = time_id("interpret_effect")
            try:
                self._require_model()
                options = adapter.interpret_global_fi(link_id=chart_id, dataset=dataset, model_idx=model_idx,
                                                      figsize=size).options
            except Exception as error:
                self.__show_cards(self.global_output_widgets, [error_col(error)])
                return
            if _class_name(self.model) in DECISION_TREES:
                options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
                component.show_outputs(self.global_out2)
                component.show_outputs(self.global_out, options)
                self.__show_cards(self.global_output_widgets, [self.display_card(self.global_out, lg=12)])
                data, model = self._result_names()
                tab["latest_result"] = ValidationResult(key="explain_global", data=data, model=model,
                                                        inputs={"dataset": dataset},
                                                        options={"result1": options, "result2": None})
                return
            event_id = options["event"]["event_id"]
            feature = options["series"][0]["x_value"][-1]
            options2 = adapter.interpret_global_effect(chart_id=chart_id, model_idx=model_idx, dataset=dataset,
                                                       defalut_feature=feature, figsize=size).options
        elif method == POST_HOC:
            self._require_model()
            model_idx = None
            chart_id = time_id("explain_effect")
            options = adapter.explain_global_fi(link_id=chart_id, dataset=dataset, figsize=size).options
            event_id = options["event"]["event_id"]
            feature = options["series"][0]["x_value"][-1]
            options2 = adapter.explain_gloabl_effect(default_feature=feature, chart_id=chart_id, dataset=dataset,
                                                     figsize=size).options
        else:
            raise ValueError("Unknown method " + repr(method) + "; the methods are " + ", ".join(METHODS) + ".")
        component.show_outputs(self.global_out, options)
        component.show_outputs(self.global_out2,
                               _text_area(chart_id, size, NO_PROFILE_TEXT) if options2 is None else options2)
        self.__show_cards(self.global_output_widgets,
                          [self.display_card(self.global_out), self.display_card(self.global_out2)])
        # The stored charts stand for themselves: no link to a page area, no highlight.
        if options2 is not None:
            options2["chart_id"] = None
            options2["link_id"] = None
        show_bar(options, None)
        data, model = self._result_names()
        self.event_id = event_id
        self.__global_made = {"method": method, "dataset": dataset, "model_idx": model_idx}
        tab["latest_result"] = ValidationResult(key="explain_global", data=data, model=model,
                                                inputs={"dataset": dataset, "feature": feature},
                                                options={"result1": options, "result2": options2})

    def _update_local(self):
        """Recompute the local tab: the two explanation charts of the chosen sample."""
        tab = self.switch_dict["local"]
        tab["latest_result"] = None
        self.__show_cards(self.local_output_widgets, [])
        settings = self.param_dict["local"]
        method = settings["method"]["output"]
        dataset = self.data_select.v_model
        if method not in METHODS:
            raise ValueError("Unknown method " + repr(method) + "; the methods are " + ", ".join(METHODS) + ".")
        sample_idx = settings["sample_idx"]["output"]
        if self.model is not None:
            sample_idx = self._sample_index(dataset)
        adapter = self.explainability_obj
        cards = None
        if method == INHERENT:
            model_idx = self._expert("local")
            try:
                self._require_model()
                options = adapter.interpret_local_fi(dataset=dataset, model_idx=model_idx, sample_idx=sample_idx,
                                                     figsize=(self.flex_width(cols=2), self.flex_height(cols=2))
                                                     ).options
                second = adapter.interpret_local_ei(dataset=dataset, model_idx=model_idx, sample_idx=sample_idx,
                                                    figsize=(self.flex_width(cols=2), self.flex_height(cols=2)))
                options2 = None if second is None else second.options
            except Exception as error:
                self.__show_cards(self.local_output_widgets, [error_col(error)])
                return
            if _class_name(self.model) in DECISION_TREES:
                options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
                cards = [self.display_card(self.local_out, lg=12)]
        else:
            self._require_model()
            first = adapter.explain_local_lime(dataset=dataset, sample_idx=sample_idx,
                                               figsize=(self.flex_width(cols=2), self.flex_height(cols=2)))
            second = adapter.explain_local_shap(dataset=dataset, sample_idx=sample_idx,
                                                figsize=(self.flex_width(cols=2), self.flex_height(cols=2)))
            options, options2 = first.options, second.options
        if cards is None:
            cards = [self.display_card(self.local_out), self.display_card(self.local_out2)]
        component.show_outputs(self.local_out, options)
        component.show_outputs(self.local_out2, options2)
        self.__show_cards(self.local_output_widgets, cards)
        data, model = self._result_names()
        tab["latest_result"] = ValidationResult(key="explain_local", data=data, model=model,
                                                inputs={"dataset": dataset, "sample_idx": sample_idx},
                                                options={"result1": options, "result2": options2})

    def _sample_index(self, partition):
        """The "Sample Index", checked against the rows of ``partition``."""
        setting = self.param_dict["local"]["sample_idx"]
        rows = self.ds.partition_size(partition)
        return setting_value(setting["output"], setting, high=rows - 1,
                             note="partition %s has %d rows" % (partition, rows))

    def __show_cards(self, row, cards):
        """Put ``cards`` in ``row`` and close the cards they replace (the output areas stay)."""
        replaced = list(row.children)
        row.children = cards
        component.close_tree(replaced, keep=(self.global_out, self.global_out2, self.local_out, self.local_out2))

    # -- mixture-of-experts settings -----------------------------------------------------------------

    def _moe_params_update(self):
        """Give both tabs an expert choice "model_idx" while the model is a mixture of experts,
        and take it away otherwise; the chosen methods and sample index are kept."""
        settings = self.param_dict
        settings["global"]["method"]["default"] = settings["global"]["method"]["output"]
        settings["local"]["method"]["default"] = settings["local"]["method"]["output"]
        settings["local"]["sample_idx"]["default"] = str(settings["local"]["sample_idx"]["output"])
        if _class_name(self.model) in MIXTURES:
            n_cluster = self.model.get_params()["n_clusters"]
            for tab in ("global", "local"):
                settings[tab]["model_idx"] = {"default": "0", "type": int,
                                              "info": np.arange(n_cluster).astype(str).tolist(), "disabled": False}
            self.sort_out_param()
            self.refresh_setting_widgets("global")
            self.refresh_setting_widgets("local")
        else:
            for tab in ("global", "local"):
                if "model_idx" in settings[tab]:
                    del settings[tab]["model_idx"]
                    self.refresh_setting_widgets(tab)

    # -- selection and registration ------------------------------------------------------------------

    def _prepare_model(self, name, related=None, dataset=None, chosen_data=False):
        """The registered model ``name`` (None: no model) with its suite and adapter on
        ``dataset`` (by default ``ds``), built without changing the panel; raises when the
        model cannot be used, unless it is the first model of a data set being chosen
        (``chosen_data``), which then goes without a model and names it once taken.
        ``related`` is as for :meth:`read_models`."""
        dataset = self.ds if dataset is None else dataset
        if name is None:
            model = None
        elif chosen_data:
            model = next(iter(self.read_loadable_models([name], related, dataset)), None)
        else:
            (model,) = self.read_models([name], related, dataset=dataset)
        if _class_name(model) in MIXTURES:
            model.get_params()["n_clusters"]
        ts = LocalTestSuite(dataset, model=model)
        return model, ts, Explainability(ts, model_name=_class_name(model))

    def _show_model(self, prepared):
        """Make a prepared model, suite and adapter the panel's and show the panel afresh."""
        replaced = self.explainability_obj
        self.model, self.ts, self.explainability_obj = prepared
        # The click data of the replaced suite goes with it; the old charts are recomputed.
        self.event_id = None
        self.__global_made = None
        replaced.release()
        self._moe_params_update()
        self.initialize_panel()

    def _name_unloaded(self):
        """No data, or a chosen model that could not be loaded: say why, above the tabs."""
        chosen = self.model_select.v_model
        problem = self.loading_error_text(model_selected=None if chosen is None else [chosen])
        if problem is not None:
            self.show_error(problem)

    def register_test(self):
        """Register the shown tab's result; the global result first takes the effect chart of
        the feature last clicked in its importance chart."""
        tab = self.switch_dict["global"]
        stored = tab["latest_result"]
        made = self.__global_made
        if self.event_id is not None and stored is not None and made is not None:
            new_result = copy.deepcopy(stored)
            state = get_resource(self.event_id)
            if "selected" in state:
                selected = state["selected"]
                size = (self.flex_width(cols=2), self.flex_height(cols=2))
                if made["method"] == POST_HOC:
                    option2 = self.explainability_obj.explain_gloabl_effect(
                        default_feature=selected, chart_id=None, dataset=made["dataset"], figsize=size).options
                else:
                    option2 = self.explainability_obj.interpret_global_effect(
                        chart_id=None, dataset=made["dataset"], defalut_feature=selected, figsize=size,
                        model_idx=made["model_idx"]).options
                new_result.inputs["feature"] = selected
            else:
                option2 = new_result.options["result2"]
            new_result.options = {"result1": stored.options["result1"], "result2": option2}
            tab["latest_result"] = new_result
        self.register_test_general()

    def show_panel(self):
        """Build the panel and return its widget tree."""
        register = component.register_btn_popup(experiment=self.experiment.name, register_func=self.register_test)
        navigation = self.navigator(title="Model Explainability", tab_area=True,
                                    select_list=[self.dataset_select, self.data_select, self.model_select],
                                    custom_widgets=[component.custom_widgets_container([register])])
        self._moe_params_update()
        self.panel_template(navigation)
        # Clicks on the linked charts reach the kernel through this hidden widget.
        self.whole_panel.children[0].children[NOTICE_LOC].children = [self.click_channel]
        self.initialize_panel()
        self._name_unloaded()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is None:
                return
            dataset, related, prepared = self.read_selection(
                name, lambda dataset, related: self._prepare_model(next(iter(related), None), related, dataset,
                                                                   chosen_data=True))
            self.take_selection(dataset, related)
            self.offer_models()
            self.refresh_data_select()
            self.sort_out_param()
            self._show_model(prepared)
            self._name_unloaded()

        def connect_data(widget, event, data):
            self._show_model(self._prepare_model(self.model_select.v_model))

        def connect_model(widget, event, data):
            try:
                prepared = self._prepare_model(data)
            except Exception:
                # The select shows the model still explained.
                self.model_select.v_model = None if self.model is None else self.model.name
                raise
            self._show_model(prepared)

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel
