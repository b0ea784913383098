"""Messages and settings that said less than they could: a fraction of worst samples that selects no
sample is refused in the library as in the panel, a panel lists as choices only what it takes, a setting
that a test ignores cannot be edited, a refused tuning range names the setting to change and a bound that
works, and a tuning candidate without a score says why, with no register icon where there is no model."""

from __future__ import annotations

import pytest
from sklearn.linear_model import LinearRegression
from tests.dashboard.dashboard_helpers import alert_texts, choose, experiment_with_models, small_dataset
from tests.dashboard.model_panel_helpers import click, experiment_with, regression
from tests.dashboard.test_model_tune_panel import add_tuned, tune_panel

from kavrin.dashboard.panels import ModelTestPanel
from kavrin.dashboard.panels import model_tune as tune_module
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.testsuite.suite import LocalTestSuite


def suite_resilience(alphas):
    """The suite's resilience test of a linear model on a partition of 45 rows."""
    def observed():
        dataset = small_dataset("alpha", rows=150)
        model = KvSKLearnRegressor(LinearRegression(), name="lr").fit(*dataset.get_X_y_data("train")[:2])
        with pytest.raises(ValueError) as refused:
            LocalTestSuite(dataset=dataset, model=model).diagnose_resilience(alphas=alphas)
        return {"error": str(refused.value)}

    return observed


def resilience_tab(ratio):
    """The model test panel's resilience tab with a "Worst Ratio" its caller's settings offer."""
    def observed():
        panel = ModelTestPanel(experiment_with_models())
        panel.param_dict["resilience"]["alpha"]["info"].append(ratio)
        panel.show_panel()
        panel.param_dict["resilience"]["alpha"]["output"] = ratio
        panel.selected_item.fire_event("change", list(panel.switch_dict).index("resilience"))
        return {"alerts": alert_texts(panel), "result": panel.switch_dict["resilience"]["latest_result"]}

    return observed


def reliability_tab(dataset):
    """The labels of the disabled settings of the model test panel's reliability tab, on
    ``dataset``, and the width threshold its test received."""
    def observed():
        panel = ModelTestPanel(experiment_with_models())
        panel.raise_errors = True
        panel.show_panel()
        if dataset != panel.ds.name:
            choose(panel.dataset_select, dataset)
        panel.selected_item.fire_event("change", list(panel.switch_dict).index("reliability"))
        row = panel.whole_panel.children[0].children[panel.param_loc]
        return {"disabled": [widget.label for widget in row.children if widget.disabled],
                "width_threshold": panel.switch_dict["reliability"]["latest_result"].inputs["width_threshold"]}

    return observed


def tuning(tuned, model="DecisionTree", break_fits=False):
    """A grid search of ``model`` with the tuned row ``tuned``; with ``break_fits`` (the
    decision tree) the fit of max_depth 2 fails and the predictions of max_depth 3 are no
    numbers."""
    def observed():
        panel = tune_panel(experiment_with(regression("alpha", rows=80)), model=model)
        panel.raise_errors = False
        if break_fits:
            tree = tune_module.MODEL_DICT["KvDecisionTreeRegressor"]
            tree_fit, tree_predict = tree.fit, tree.predict

            def fit(model, X, y, *args, **kwargs):
                if model.max_depth == 2:
                    raise ValueError("Tree depth 2 cannot be fitted here.")
                return tree_fit(model, X, y, *args, **kwargs)

            def predict(model, X):
                return tree_predict(model, X) * (float("nan") if model.max_depth == 3 else 1.0)

            patched = pytest.MonkeyPatch()
            patched.setattr(tree, "fit", fit)
            patched.setattr(tree, "predict", predict)
        else:
            patched = None
        try:
            add_tuned(panel, *tuned)
            click(panel.tune_btn)
            alerts = alert_texts(panel)
            items = panel.result_table.items
            seen = {"alerts": alerts, "notes": [html.children[0] for alert in panel.leaderboard_notes.children
                                                for html in alert.children],
                    "registrable": sorted(item["index"] for item in items if item.get("register") is not False)}
            if break_fits:
                # A click on the row without a model, as a browser that still drew its icon sends it.
                failed = next(item for item in items if item["max_depth"] == 2)
                panel.result_table.vue_click_btn(failed)
                seen["click"] = alert_texts(panel)
                seen["zoo"] = panel.model_zoo.list_model_names()
            return seen
        finally:
            if patched is not None:
                patched.undo()

    return observed


CASES = [
    ("library refuses a fraction that selects no sample", suite_resilience((0.5, 0.02)),
     {"error": "The fraction 0.02 of alphas leaves the Non-resilient samples empty (0 of the 45 samples of "
               "partition 'test'), so there is no score to compute: pass alphas of at least 0.023."}),
    ("panel lists only the worst ratios it takes", resilience_tab("0.15"),
     {"alerts": ["The resilience test has no result for the Worst Ratio 0.15; choose one of 0.1, 0.2, 0.3, 0.4, "
                 "0.5, 0.6, 0.7, 0.8, 0.9"], "result": None}),
    ("a classifier's reliability takes no worst ratio", reliability_tab("gamma"),
     {"disabled": ["Expected Coverage", "Worst Ratio"], "width_threshold": 0.1}),
    ("a regression's reliability keeps its worst ratio", reliability_tab("alpha"),
     {"disabled": []}),
    ("a tuning range rounded past a double names the bound to change",
     tuning(("alpha", "Linear", "0.001", "1e300", "5"), model="GLM"),
     {"alerts": ["Max of alpha (1e+300) is too large for the Linear scale, which rounds its candidates to "
                 "the decimals of their step: 4 of its 5 candidates overflow to no finite number. Choose a Max of "
                 "at most 1e+154, or the Logarithmic scale."]}),
    ("tuning candidates without a score say why; one without a model offers no register",
     tuning(("max_depth", "Linear", "1", "3", "3"), break_fits=True),
     {"alerts": [],
      "notes": ["Every score is empty for candidate 1: its fit failed (Tree depth 2 cannot be fitted here), so it "
                "has no model to register.",
                "MSE is empty for candidate 2: MSE could not be computed on the validation rows."],
      "registrable": [0, 2],
      "click": ["Candidate 1 has no model to register: its fit failed in the search (Tree depth 2 cannot be fitted "
                "here). Register another candidate."],
      "zoo": []}),
]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.FitFailedWarning")
@pytest.mark.filterwarnings("ignore:Scoring failed:UserWarning")
@pytest.mark.filterwarnings("ignore:One or more of the test scores are non-finite:UserWarning")
@pytest.mark.parametrize("scenario, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_what_a_setting_takes_and_why_a_result_is_missing_are_said(demo_store, scenario, expected):
    seen = scenario()
    assert {key: seen[key] for key in expected} == expected
