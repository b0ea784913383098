"""The explanation adapter: which analysis each model kind takes, and the charts it hands the panel."""

from __future__ import annotations

import gc
import weakref

import numpy as np
import pytest
from tests.dashboard.dashboard_helpers import credit_frame
from tests.testsuite.interpret.fanova.missing_cells import MISSING_EFFECT, MissingCellModel

import vizorane as vz
from kavrin.dashboard.utils.explainability import Explainability, time_id
from kavrin.utils.results import ValidationResult
from vizorane.render.local_server.utils import get_resource, handle_click

FEATURES = ["a", "b", "c"]


def bars(scale=1, title="Importance"):
    """A horizontal bar chart of the three features, least important first."""
    chart = vz.barplot(x=FEATURES, y=[scale * 1, scale * 2, scale * 3], orient="horizontal")
    return chart.set_title(title).render()


def line(feature, scale=1):
    return vz.lineplot(x=[0, 1, 2], y=[0, scale, 2 * scale]).set_title("Effect of " + feature).render()


class StandInSuite:
    """Answers every analysis the adapter calls with charts, and records the calls.

    With ``experts`` the interpretations answer per expert ("0", "1", ...), as for a mixture
    of experts; the ReLU profile of feature "c" has no chart.
    """

    def __init__(self, experts=None):
        self.experts = experts
        self.calls = []
        self.answers = {}

    def _answer(self, name, chart, per_expert=False, **arguments):
        self.calls.append((name, arguments))
        if per_expert and self.experts:
            options = {str(i): chart(i + 1) for i in range(self.experts)}
            value = {str(i): {"expert": i} for i in range(self.experts)}
            table = {str(i): "table %d" % i for i in range(self.experts)}
        else:
            options, value, table = chart(1), {"whole": True}, "table"
        result = ValidationResult(key=name, model="m", inputs=dict(arguments), value=value, table=table,
                                  options=options)
        self.answers[name] = result
        return result

    def explain_pfi(self, **arguments):
        return self._answer("explain_pfi", lambda s: bars(s), **arguments)

    def explain_pdp(self, **arguments):
        return self._answer("explain_pdp", lambda s: line(arguments["features"], s), **arguments)

    def explain_lime(self, **arguments):
        return self._answer("explain_lime", lambda s: bars(s, "Lime's own"), **arguments)

    def explain_shap(self, **arguments):
        return self._answer("explain_shap", lambda s: bars(s, "Shap's own"), **arguments)

    def interpret_fi(self, **arguments):
        return self._answer("interpret_fi", lambda s: bars(s), per_expert=True, **arguments)

    def interpret_effects(self, **arguments):
        return self._answer("interpret_effects", lambda s: line(arguments["features"], s), per_expert=True,
                            **arguments)

    def interpret_llm_profile(self, **arguments):
        chart = (lambda s: None) if arguments["feature"] == "c" else (lambda s: line(arguments["feature"], s))
        return self._answer("interpret_llm_profile", chart, **arguments)

    def interpret_global_tree(self, **arguments):
        return self._answer("interpret_global_tree", lambda s: {"series": [{"type": "tree"}]}, **arguments)

    def interpret_local_tree(self, **arguments):
        return self._answer("interpret_local_tree", lambda s: bars(s, "Path"), **arguments)

    def interpret_local_linear_fi(self, **arguments):
        return self._answer("interpret_local_linear_fi", lambda s: bars(s, "Linear"), **arguments)

    def interpret_local_fi(self, **arguments):
        return self._answer("interpret_local_fi", lambda s: bars(s, "Local"), per_expert=True, **arguments)

    def interpret_local_ei(self, **arguments):
        return self._answer("interpret_local_ei", lambda s: bars(s, "Local"), per_expert=True, **arguments)


def highlighted(options):
    """The features whose bars stand out: the series' single selection, coloured, which a
    click moves to the clicked bar; no bar has a colour of its own."""
    series = options["series"][0]
    assert series["selectedMode"] == "single" and series["select"]["itemStyle"]["color"] == "#ff7f0e"
    assert all("color" not in bar["itemStyle"] for bar in series["data"])
    return [bar["value"][1] for bar in series["data"] if bar.get("selected")]


# -- post-hoc explanations --------------------------------------------------------------------------


def test_the_permutation_importance_links_its_bars_to_their_partial_dependence():
    suite = StandInSuite()
    result = Explainability(suite).explain_global_fi("area")
    own = suite.answers["explain_pfi"]
    assert suite.calls == [("explain_pfi", {"dataset": "test"})]
    assert result is not own and result.options is own.options and result.key == own.key
    assert result.value == own.value and result.value is not own.value
    options = result.options
    assert options["figsize"] == {"width": 400, "height": 400} and options["grid"]["left"] == "5%"
    assert highlighted(options) == ["c"]
    event = options["event"]
    assert event == {"type_": "click", "event_id": event["event_id"], "link_id": "area", "task": "singleselect"}
    assert get_resource(event["event_id"]) == {}
    reply = handle_click(event["event_id"], {"selected": "b"})
    assert reply["link_id"] == "area" and reply["error"] is None
    assert reply["content"] is suite.answers["explain_pdp"].options
    assert get_resource(event["event_id"]) == {"selected": "b"}


def test_a_click_draws_on_the_data_set_and_at_the_size_of_its_own_chart():
    suite = StandInSuite()
    adapter = Explainability(suite)
    first = adapter.explain_global_fi("area", dataset="train", figsize=(300, 200, 99))
    second = adapter.explain_global_fi("area", dataset="test")
    assert first.options["figsize"] == {"width": 300, "height": 200}
    assert first.options["event"]["event_id"] != second.options["event"]["event_id"]
    handle_click(first.options["event"]["event_id"], {"selected": "c"})
    assert suite.calls[-1] == ("explain_pdp", {"features": "c", "dataset": "train"})
    drawn = suite.answers["explain_pdp"].options
    assert drawn["link_id"] == "area" and drawn["auto_size"] is False
    assert drawn["figsize"] == {"width": 300, "height": 200}


@pytest.mark.parametrize("chart_id", [None, "effect-area"])
def test_the_partial_dependence_of_one_feature_draws_into_the_given_area(chart_id, capsys):
    suite = StandInSuite()
    original = suite.explain_pdp

    def chatty(**arguments):
        print("computing the partial dependence")
        return original(**arguments)

    suite.explain_pdp = chatty
    result = Explainability(suite).explain_gloabl_effect("b", chart_id, dataset="train", figsize=(10, 20))
    assert suite.calls == [("explain_pdp", {"features": "b", "dataset": "train"})]
    assert result.options is suite.answers["explain_pdp"].options
    assert (result.options["link_id"], result.options["chart_id"]) == (chart_id, chart_id)
    assert result.options["auto_size"] is False and result.options["figsize"] == {"width": 10, "height": 20}
    assert capsys.readouterr().out == ""


def test_a_partial_dependence_that_fails_reaches_the_caller_as_its_own_error(monkeypatch):
    # Inside a notebook an output area used as a context swallows the error it shows.
    import ipywidgets.widgets.widget_output as widget_output

    class Shell:
        kernel = None

        def showtraceback(self, *args, **kwargs):
            pass

    monkeypatch.setattr(widget_output, "get_ipython", lambda: Shell())
    suite = StandInSuite()

    def failing(**arguments):
        raise RuntimeError("the grid of b is empty")

    suite.explain_pdp = failing
    with pytest.raises(RuntimeError, match="the grid of b is empty"):
        Explainability(suite).explain_gloabl_effect("b", "area")


@pytest.mark.parametrize("method, call, title, extra", [
    ("explain_local_lime", "explain_lime", "LIME", {}),
    ("explain_local_shap", "explain_shap", "SHAP", {"baseline_sample_size": 100}),
])
def test_lime_and_shap_charts_take_their_own_title(method, call, title, extra):
    suite = StandInSuite()
    result = getattr(Explainability(suite), method)()
    assert suite.calls == [(call, {"dataset": "test", "sample_index": 0, **extra})]
    assert result.options is suite.answers[call].options
    assert result.options["title"] == {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
    assert result.options["grid"]["left"] == "5%" and result.options["figsize"] == {"width": 400, "height": 400}


@pytest.mark.parametrize("method, arguments, name", [
    ("explain_local_lime", {"sample_idx": 1.0}, "sample_idx"),
    ("explain_global_fi", {"link_id": None}, "link_id"),
    ("explain_local_shap", {"figsize": [400, 400]}, "figsize"),
    ("interpret_local_fi", {"model_idx": "1"}, "model_idx"),
    ("interpret_global_effect", {"chart_id": 5, "defalut_feature": "a"}, "chart_id"),
])
def test_arguments_of_the_wrong_type_are_refused_before_the_suite_is_asked(method, arguments, name):
    suite = StandInSuite()
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        getattr(Explainability(suite), method)(**arguments)
    assert suite.calls == []


def test_model_name_must_be_text():
    with pytest.raises(TypeError, match="Argument 'model_name' has incorrect type"):
        Explainability(StandInSuite(), model_name=None)


def test_event_ids_made_in_one_clock_tick_differ():
    ids = {time_id() for _ in range(200)}
    assert len(ids) == 200 and all(float(text) > 0 for text in ids)


# -- inherent interpretation ------------------------------------------------------------------------

GENERAL, TREE, MOE, RELU, LINEAR = "KvXGBClassifier", "KvDecisionTreeRegressor", "KvMoEClassifier", \
    "KvReLUDNNRegressor", "KvLogisticRegression"


@pytest.mark.parametrize("model_name, call, suffix", [
    (GENERAL, "interpret_local_fi", " (FI)"),
    (TREE, "interpret_local_tree", ""),
    ("KvDecisionTreeClassifier", "interpret_local_tree", ""),
    (MOE, "interpret_local_fi", " (FI)"),
    (RELU, "interpret_local_linear_fi", " (FI)"),
    ("KvElasticNet", "interpret_local_linear_fi", " (FI)"),
    (LINEAR, "interpret_local_linear_fi", " (FI)"),
])
def test_each_model_kind_takes_its_own_local_importance(model_name, call, suffix):
    suite = StandInSuite(experts=3 if model_name == MOE else None)
    result = Explainability(suite, model_name=model_name).interpret_local_fi(dataset="train", sample_idx=4,
                                                                            figsize=(30, 40))
    assert suite.calls == [(call, {"sample_index": 4, "dataset": "train"})]
    own = suite.answers[call]
    chart = own.options["0"] if model_name == MOE else own.options
    assert result is not own and result.options is chart
    assert chart["title"]["text"].endswith(suffix) and not chart["title"]["text"].endswith(" (FI) (FI)")
    if not suffix:
        assert "(FI)" not in chart["title"]["text"]
    assert chart["grid"]["left"] == "5%" and chart["figsize"] == {"width": 30, "height": 40}


@pytest.mark.parametrize("model_name, answers", [
    (GENERAL, True), (MOE, True), (TREE, False), ("KvDecisionTreeClassifier", False), (RELU, False),
    ("KvReLUDNNClassifier", False), ("KvElasticNet", False), (LINEAR, False),
])
def test_only_additive_models_have_a_local_effect_importance(model_name, answers):
    suite = StandInSuite(experts=3 if model_name == MOE else None)
    result = Explainability(suite, model_name=model_name).interpret_local_ei(model_idx=2)
    if not answers:
        assert result is None and suite.calls == []
        return
    assert suite.calls == [("interpret_local_ei", {"sample_index": 0, "dataset": "test"})]
    own = suite.answers["interpret_local_ei"]
    chart = own.options["2"] if model_name == MOE else own.options
    assert result.options is chart and chart["title"]["text"] == "Local (EI)"
    assert result.value == own.value  # every expert's value stays in the local result


@pytest.mark.parametrize("model_name, call", [
    (GENERAL, "interpret_effects"), (LINEAR, "interpret_effects"), (TREE, "interpret_effects"),
    (MOE, "interpret_effects"), (RELU, "interpret_llm_profile"),
])
def test_each_model_kind_takes_its_own_effect_chart(model_name, call):
    suite = StandInSuite(experts=2 if model_name == MOE else None)
    result = Explainability(suite, model_name=model_name).interpret_global_effect(None, "b", model_idx=1)
    key = "feature" if call == "interpret_llm_profile" else "features"
    assert suite.calls == [(call, {key: "b", "dataset": "test"})]
    own = suite.answers[call]
    chart = own.options["1"] if model_name == MOE else own.options
    assert result.options is chart and chart["link_id"] is None and chart["auto_size"] is False
    assert chart["chart_id"] not in (None, "b")  # the analysis's own id stays
    assert chart["figsize"] == {"width": 400, "height": 400}


def test_a_general_model_importance_is_the_suite_result_itself():
    suite = StandInSuite()
    result = Explainability(suite, model_name=GENERAL).interpret_global_fi("area", model_idx=3)
    assert suite.calls == [("interpret_fi", {"dataset": "test"})] and result is suite.answers["interpret_fi"]
    options = result.options
    assert options["auto_size"] is False and options["figsize"] == {"width": 400, "height": 400}
    assert options["grid"]["left"] == "5%" and highlighted(options) == ["c"]
    reply = handle_click(options["event"]["event_id"], {"selected": "a"})
    assert reply["content"] is suite.answers["interpret_effects"].options
    assert suite.calls[-1] == ("interpret_effects", {"features": "a", "dataset": "test"})
    drawn = suite.answers["interpret_effects"].options
    assert drawn["link_id"] == "area" and drawn["figsize"] == {"width": 400, "height": 400}


def test_a_decision_tree_shows_its_tree_untouched_without_a_link():
    suite = StandInSuite()
    result = Explainability(suite, model_name=TREE).interpret_global_fi("area")
    assert suite.calls == [("interpret_global_tree", {})] and result is suite.answers["interpret_global_tree"]
    assert result.options == {"series": [{"type": "tree"}]}


def test_a_mixture_of_experts_shows_the_chosen_expert():
    suite = StandInSuite(experts=3)
    result = Explainability(suite, model_name=MOE).interpret_global_fi("area", model_idx=2, figsize=(50, 60))
    own = suite.answers["interpret_fi"]
    assert result is not own and result.options is own.options["2"]
    assert result.value is own.value["2"] and result.table is own.table["2"]
    assert (result.key, result.model, result.inputs, result.data) == (own.key, own.model, own.inputs, None)
    handle_click(result.options["event"]["event_id"], {"selected": "b"})
    drawn = suite.answers["interpret_effects"].options
    assert drawn["2"]["link_id"] == "area" and "link_id" not in drawn["0"]


def test_an_expert_that_does_not_exist_is_named():
    with pytest.raises(KeyError, match="Expert 5 does not exist"):
        Explainability(StandInSuite(experts=3), model_name=MOE).interpret_global_fi("area", model_idx=5)


def test_a_relu_network_shows_profiles_and_says_when_a_feature_has_none():
    suite = StandInSuite()
    adapter = Explainability(suite, model_name=RELU)
    event_id = adapter.interpret_global_fi("area", figsize=(70, 80)).options["event"]["event_id"]
    assert handle_click(event_id, {"selected": "a"})["content"] is suite.answers["interpret_llm_profile"].options
    assert suite.answers["interpret_llm_profile"].options["figsize"] == {"width": 70, "height": 80}
    assert handle_click(event_id, {"selected": "c"})["content"] == "No llm for this feature"
    assert adapter.interpret_global_effect("area", "c").options is None


def test_a_local_chart_without_title_gets_none():
    suite = StandInSuite()
    original = suite.interpret_local_fi

    def untitled(**arguments):
        result = original(**arguments)
        del result.options["title"]
        return result

    suite.interpret_local_fi = untitled
    options = Explainability(suite, model_name=GENERAL).interpret_local_fi().options
    assert "title" not in options and options["grid"]["left"] == "5%" and "figsize" in options


# -- releasing click data ---------------------------------------------------------------------------


def test_released_click_data_lets_the_suite_go():
    suite = StandInSuite()
    adapter = Explainability(suite, model_name=GENERAL)
    events = [adapter.interpret_global_fi("area").options["event"]["event_id"],
              adapter.explain_global_fi("area").options["event"]["event_id"]]
    watch = weakref.ref(suite)
    adapter.release()
    assert [handle_click(event_id, {"selected": "a"}) for event_id in events] == [None, None]
    del adapter, suite
    gc.collect()
    assert watch() is None


# -- with the real suite ----------------------------------------------------------------------------


@pytest.fixture
def credit(mlflow_home):
    from kavrin.data.dataset import LocalDataSet

    dataset = LocalDataSet(name="credit")
    dataset.load_dataframe(credit_frame(rows=300))
    dataset.set_target("approved")
    dataset.set_protected_features(["Gender", "Age", "Region", "Married"])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def test_the_charts_of_the_real_analyses_fit(credit):
    from kavrin.models import KvXGBClassifier
    from kavrin.models.wrappers.builtin.moe import KvMoEClassifier
    from kavrin.testsuite.suite import LocalTestSuite

    for model in (KvXGBClassifier(n_estimators=5, max_depth=2), KvMoEClassifier(n_clusters=2, n_estimators=5)):
        model.fit(*credit.get_X_y_data("train")[:2])
        suite = LocalTestSuite(credit, model=model)
        adapter = Explainability(suite, model_name=type(model).__name__)
        importance = adapter.interpret_global_fi("area", model_idx=1).options
        own = suite.interpret_fi().options
        expected = own["1"] if isinstance(model, KvMoEClassifier) else own
        assert [bar["value"] for bar in importance["series"][0]["data"]] == \
            [bar["value"] for bar in expected["series"][0]["data"]]
        feature = importance["series"][0]["x_value"][-1]
        drawn = handle_click(importance["event"]["event_id"], {"selected": feature})["content"]
        assert drawn["link_id"] == "area" and drawn["series"]
        local = adapter.interpret_local_fi(sample_idx=2, model_idx=1).options
        assert local["title"]["text"].endswith(" (FI)")
        assert adapter.interpret_local_ei(sample_idx=2, model_idx=1).options["title"]["text"].endswith(" (EI)")
        assert adapter.explain_local_lime(sample_idx=2).options["title"]["text"] == "LIME"
        adapter.release()


def test_the_effect_chart_of_a_feature_that_rows_miss_shows_its_missing_cell(mlflow_home):
    from kavrin.data.dataset import LocalDataSet
    from kavrin.testsuite.suite import LocalTestSuite

    frame = credit_frame(rows=300)
    frame.loc[:29, "x1"] = np.nan
    dataset = LocalDataSet(name="gappy")
    dataset.load_dataframe(frame)
    dataset.set_target("approved")
    dataset.set_protected_features(["Gender", "Age", "Region", "Married"])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    model = MissingCellModel(shares=(0.1, 0.0), names=("x1", "x2"))
    adapter = Explainability(LocalTestSuite(dataset, model=model), model_name="MissingCellModel")
    effect = adapter.interpret_global_effect(chart_id="area", defalut_feature="x1", figsize=(500, 300))
    assert effect.value["Missing"] == MISSING_EFFECT["a"]
    options = effect.options
    assert options["series"][1]["data"] == [["missing", MISSING_EFFECT["a"]]] and options["xAxis"][1]["data"] == [
        "missing"]
    assert (options["link_id"], options["figsize"], options["auto_size"]) == ("area", {"width": 500, "height": 300},
                                                                             False)
    # A click on the importance draws the clicked feature's chart: x2, which no row missed, alone.
    importance = adapter.interpret_global_fi("area").options
    drawn = handle_click(importance["event"]["event_id"], {"selected": "x2"})["content"]
    assert len(drawn["series"]) == 1 and isinstance(drawn["grid"], dict) and drawn["link_id"] == "area"
    drawn = handle_click(importance["event"]["event_id"], {"selected": "x1"})["content"]
    assert drawn["series"][1]["data"] == options["series"][1]["data"]
    adapter.release()
