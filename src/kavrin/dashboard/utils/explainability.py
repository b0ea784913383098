"""`Explainability`: the explanation and interpretation charts of one model, shaped for a panel's cards.

Each method calls one test-suite analysis, rewrites its chart options for a card of the
explainability panel (size in pixels, left margin, title, highlight colour, links between
charts) and returns the result. The importance charts carry a click link: a click on a bar
draws the effect chart of that feature in the page area the link names (the charting
layer's shared data holds what the click needs; the handler answers with the chart's
options, which the layer draws there).
"""

from __future__ import annotations

import copy
import threading
import time

from IPython.utils.capture import capture_output

import vizorane as vz
from kavrin.dashboard.utils.linked_bars import show_bar
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from vizorane.render.local_server.utils import remove_share_data

DECISION_TREES = ("KvDecisionTreeRegressor", "KvDecisionTreeClassifier")
MIXTURES = ("KvMoERegressor", "KvMoEClassifier")
RELU_NETWORKS = ("KvReLUDNNRegressor", "KvReLUDNNClassifier")
LINEAR_MODELS = ("KvElasticNet", "KvLogisticRegression")
NO_PROFILE_TEXT = "No llm for this feature"

_id_lock = threading.Lock()
_last_time = [0.0]


def time_id(prefix=""):
    """``prefix`` followed by the current time in seconds since the epoch, as decimal text.

    Two calls never give the same text: a clock that has not moved on since the last call
    is advanced by a microsecond, so every chart and click link gets its own id.
    """
    with _id_lock:
        now = max(time.time(), _last_time[0] + 1e-6)
        _last_time[0] = now
    return prefix + str(now)


def _pixels(figsize):
    return {"width": figsize[0], "height": figsize[1]}


def _highlight_first_feature(options):
    # The most important feature's bar (the last: bars come in ascending importance), whose
    # effect the panel draws first; a click moves the highlight to the clicked bar.
    show_bar(options, options["series"][0]["x_value"][-1])


def _append_to_title(options, suffix):
    if "title" in options:
        options["title"]["text"] = options["title"]["text"] + suffix


def _expert_entry(entries, model_idx):
    key = str(model_idx)
    if key not in entries:
        raise KeyError("Expert " + key + " does not exist; the mixture of experts has the experts "
                       + ", ".join(map(str, entries)) + ".")
    return entries[key]


def _expert_result(result, model_idx):
    """The result of one expert of a mixture: that expert's value, table and chart."""
    return ValidationResult(key=result.key, model=result.model, inputs=result.inputs,
                            value=_expert_entry(result.value, model_idx),
                            table=_expert_entry(result.table, model_idx),
                            options=_expert_entry(result.options, model_idx))


def _copy_with_options(result, options):
    new_result = copy.deepcopy(result)
    new_result.options = options
    return new_result


class Explainability:
    """The explanation charts of one model for the explainability panel.

    Parameters
    ----------
    ts : LocalTestSuite
        The suite over the panel's data set and model; every method calls it.
    model_name : str, default=""
        The class name of the model under test; it chooses the inherent interpretation
        (decision trees, mixtures of experts, ReLU networks and linear models have their
        own, every other model the functional-ANOVA one).

    Notes
    -----
    The importance charts register their click data with the charting layer. The adapter
    remembers what it registered, so that :meth:`release` frees it when the panel replaces
    the adapter (the click data holds the suite, and through it the data set).
    """

    @typed
    def __init__(self, ts, model_name: str = ""):
        self.ts = ts
        self.model_name = model_name
        self.__event_ids = []

    def __register(self, event_id, data):
        vz.add_share_data(id=event_id, data=data)
        self.__event_ids.append(event_id)

    def release(self):
        """Forget the click data of every chart this adapter made; clicks on them do nothing."""
        for event_id in self.__event_ids:
            remove_share_data(event_id)
        self.__event_ids = []

    # -- post-hoc explanations ------------------------------------------------------------------

    @typed
    def explain_global_fi(self, link_id: str, dataset: str = "test", figsize: tuple = (400, 400)):
        """Get explainability result of global feature importance

        Parameters
        ----------
        link_id : str
            Linked related effect html id
        dataset : str
            Dataset for test, by default 'test'
        figsize : tuple
            Figure size, by default (400, 400)
        """
        result = self.ts.explain_pfi(dataset=dataset)
        options = result.options
        _highlight_first_feature(options)
        options["grid"]["left"] = "5%"
        options["figsize"] = _pixels(figsize)

        def plot_explain(js_input, py_input):
            ts, size, link = py_input["ts"], py_input["figsize"], py_input["link_id"]
            feature = js_input["selected"]
            option = ts.explain_pdp(features=feature, dataset=dataset).options
            option["figsize"] = _pixels(size)
            option["link_id"] = link
            option["auto_size"] = False
            return option

        event_id = time_id()
        options["event"] = {"type_": "click", "event_id": event_id, "link_id": link_id, "task": "singleselect"}
        self.__register(event_id, {"ts": self.ts, "figsize": figsize, "link_id": link_id, "func": plot_explain})
        return _copy_with_options(result, options)

    @typed
    def explain_gloabl_effect(self, default_feature: str, chart_id: str | None, dataset: str = "test",
                              figsize: tuple = (400, 400)):
        """Get explainability result of global effect

        Parameters
        ----------
        default_feature : str
            Default feature name for effect
        chart_id : str
            Html id of display area
        dataset : str
            Dataset to test, by default 'test'
        figsize : tuple
            Figure size, by default (400, 400)
        """
        # What the computation prints or displays stays out of the notebook; its failure
        # reaches the caller as it is.
        with capture_output():
            result = self.ts.explain_pdp(features=default_feature, dataset=dataset)
        option = result.options
        option["auto_size"] = False
        option["link_id"] = chart_id
        option["chart_id"] = chart_id
        option["figsize"] = _pixels(figsize)
        return _copy_with_options(result, option)

    @typed
    def explain_local_lime(self, dataset: str = "test", sample_idx: int = 0, figsize: tuple = (400, 400)):
        """Get explainability result of LIME for single index

        Parameters
        ----------
        dataset : str
            Dataset to test, by default 'test'
        sample_idx : int
            Sample index to test, by default 0
        figsize : tuple
            Figure size, by default (400, 400)
        """
        result = self.ts.explain_lime(dataset=dataset, sample_index=sample_idx)
        return self.__local_post_hoc(result, "LIME", figsize)

    @typed
    def explain_local_shap(self, dataset: str = "test", sample_idx: int = 0, figsize: tuple = (400, 400)):
        """Get explainability result of SHAP for single index

        Parameters
        ----------
        dataset : str
            Dataset to test, by default 'test'
        sample_idx : int
            Sample index to test, by default 0
        figsize : tuple
            Figure size, by default (400, 400)
        """
        result = self.ts.explain_shap(dataset=dataset, sample_index=sample_idx, baseline_sample_size=100)
        return self.__local_post_hoc(result, "SHAP", figsize)

    @staticmethod
    def __local_post_hoc(result, title, figsize):
        options = result.options
        options["title"] = {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
        options["grid"]["left"] = "5%"
        options["figsize"] = _pixels(figsize)
        return _copy_with_options(result, options)

    # -- inherent interpretation -----------------------------------------------------------------

    @typed
    def interpret_global_fi(self, link_id: str, dataset: str = "test", model_idx: int = 0,
                            figsize: tuple = (400, 400)):
        """Get interpretability result of global feature importance

        Parameters
        ----------
        link_id : str
            Linked related effect html id
        dataset : str
            Dataset to test, by default 'test'
        model_idx : int
            Model index for MOE, only works when model is MOE, by default 0
        figsize : tuple
            Figure size, by default (400, 400)
        """
        if self.model_name in DECISION_TREES:
            return self.ts.interpret_global_tree()
        result = self.ts.interpret_fi(dataset=dataset)
        if self.model_name in MIXTURES:
            result = _expert_result(result, model_idx)
        options = result.options
        _highlight_first_feature(options)
        options["grid"]["left"] = "5%"
        options["auto_size"] = False
        options["figsize"] = _pixels(figsize)

        def plot_interpret(js_input, py_input):
            ts, size, link = py_input["ts"], py_input["figsize"], py_input["link_id"]
            feature = js_input["selected"]
            if self.model_name in RELU_NETWORKS:
                option = ts.interpret_llm_profile(feature=feature, dataset=dataset).options
            elif self.model_name in MIXTURES:
                option = _expert_entry(ts.interpret_effects(features=feature, dataset=dataset).options, model_idx)
            else:
                option = ts.interpret_effects(features=feature, dataset=dataset).options
            if option is None:
                return NO_PROFILE_TEXT
            option["auto_size"] = False
            option["figsize"] = _pixels(size)
            option["link_id"] = link
            return option

        event_id = time_id()
        options["event"] = {"type_": "click", "event_id": event_id, "link_id": link_id, "task": "singleselect"}
        self.__register(event_id, {"ts": self.ts, "figsize": figsize, "link_id": link_id, "func": plot_interpret})
        return result

    @typed
    def interpret_global_effect(self, chart_id: str | None, defalut_feature: str, dataset: str = "test",
                                model_idx: int = 0, figsize: tuple = (400, 400)):
        """Get interpretability result of global effect

        Parameters
        ----------
        chart_id : str
            Html id of display area
        default_feature : str
            Default feature name for effect
        dataset : str
            Dataset to test, by default 'test'
        model_idx : int
            Model index for MOE, only works when model is MOE, by default 0
        figsize : tuple
            Figure size, by default (400, 400)
        """
        if self.model_name in RELU_NETWORKS:
            result = self.ts.interpret_llm_profile(feature=defalut_feature, dataset=dataset)
        elif self.model_name in MIXTURES:
            result = _expert_result(self.ts.interpret_effects(features=defalut_feature, dataset=dataset), model_idx)
        else:
            result = self.ts.interpret_effects(features=defalut_feature, dataset=dataset)
        option = result.options
        new_result = copy.deepcopy(result)
        if option is None:
            return new_result
        option["auto_size"] = False
        option["figsize"] = _pixels(figsize)
        option["link_id"] = chart_id
        new_result.options = option
        return new_result

    @typed
    def interpret_local_fi(self, dataset: str = "test", sample_idx: int = 0, model_idx: int = 0,
                           figsize: tuple = (400, 400)):
        """Get interpretability result of local feature importance

        Parameters
        ----------
        dataset : str
            Dataset to test, by default 'test'
        sample_idx : int
            Sample index to test, by default 0
        model_idx : int
            Model index for MOE, only works when model is MOE, by default 0
        figsize : tuple
            Figure size, by default (400, 400)
        """
        if self.model_name in DECISION_TREES:
            result = self.ts.interpret_local_tree(sample_index=sample_idx, dataset=dataset)
            options = result.options
        else:
            if self.model_name in LINEAR_MODELS + RELU_NETWORKS:
                result = self.ts.interpret_local_linear_fi(sample_index=sample_idx, dataset=dataset)
                options = result.options
            elif self.model_name in MIXTURES:
                result = self.ts.interpret_local_fi(sample_index=sample_idx, dataset=dataset)
                options = _expert_entry(result.options, model_idx)
            else:
                result = self.ts.interpret_local_fi(sample_index=sample_idx, dataset=dataset)
                options = result.options
            _append_to_title(options, " (FI)")
        options["grid"]["left"] = "5%"
        options["figsize"] = _pixels(figsize)
        return _copy_with_options(result, options)

    @typed
    def interpret_local_ei(self, dataset: str = "test", sample_idx: int = 0, model_idx: int = 0,
                           figsize: tuple = (400, 400)):
        """Get interpretability result of local effect importance

        Parameters
        ----------
        dataset : str
            Dataset to test, by default 'test'
        sample_idx : int
            Sample index to test, by default 0
        model_idx : int
            Model index for MOE, only works when model is MOE, by default 0
        figsize : tuple
            Figure size, by default (400, 400)
        """
        if self.model_name in DECISION_TREES + LINEAR_MODELS + RELU_NETWORKS:
            return None
        result = self.ts.interpret_local_ei(sample_index=sample_idx, dataset=dataset)
        options = result.options
        if self.model_name in MIXTURES:
            options = _expert_entry(options, model_idx)
        _append_to_title(options, " (EI)")
        options["grid"]["left"] = "5%"
        options["figsize"] = _pixels(figsize)
        return _copy_with_options(result, options)
