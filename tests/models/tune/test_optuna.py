"""Optuna search and tuner: module set-up without Optuna, suggestions, samplers, reproducibility."""

import inspect
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from scipy import stats

from kavrin.models.tune.optuna import ModelTuneOptuna, OptunaSearchCV
from kavrin.models.tune.utils import METRIC_DICT

SPACE = {"max_depth": stats.randint(1, 8), "min_weight_fraction_leaf": stats.uniform(0, 0.2),
         "criterion": ["squared_error", "absolute_error"]}


@pytest.fixture(autouse=True)
def quiet_optuna():
    import optuna

    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    yield
    optuna.logging.set_verbosity(level)


def test_the_module_imports_and_constructs_without_optuna_and_the_run_says_how_to_install_it():
    script = textwrap.dedent("""
        import sys
        sys.modules["optuna"] = None  # import optuna now fails
        from kavrin.models.tune.optuna import ModelTuneOptuna, OptunaSearchCV
        assert "optuna" not in [name for name, module in sys.modules.items() if module is not None]
        OptunaSearchCV(object(), {"a": [1]}, object())
        tuner = ModelTuneOptuna("data set", "model")
        assert tuner.key == "model_tune_optuna" and tuner.dataset == "data set" and tuner.model == "model"
        assert tuner.run({"a": [1, 2]}) is None
        assert OptunaSearchCV(object(), {"a": [1]}, object())._run_search(lambda c: 1 / 0) is None
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ['This API requires optuna. Please run "pip install optuna" in terminal.'] * 2


def test_signatures_and_defaults():
    init = inspect.signature(OptunaSearchCV.__init__).parameters
    assert [p.kind for p in init.values()].count(inspect.Parameter.KEYWORD_ONLY) == 10
    assert list(init)[:4] == ["self", "estimator", "param_distributions", "sampler"]
    run = inspect.signature(ModelTuneOptuna.run).parameters
    assert list(run) == ["self", "param_distributions", "dataset", "n_iter", "sampler", "sampler_args", "metric",
                         "n_jobs", "cv", "error_score", "random_state"]
    defaults = [p.default for p in run.values() if p.default is not inspect.Parameter.empty]
    assert defaults[:8] == ["train", 10, "tpe", None, None, None, None] + defaults[7:8] and np.isnan(defaults[7])
    assert defaults[8] == 0 and run["metric"].annotation == "Union[str, Tuple]"
    with pytest.raises(TypeError):
        OptunaSearchCV(object(), {})
    with pytest.raises(TypeError):
        OptunaSearchCV(object(), {}, object(), 5)
    search = OptunaSearchCV("estimator", SPACE, "sampler", n_iter=3)
    assert (search.study, search.best_params_, search.best_score_) == (None, None, None)
    assert search.get_params()["n_iter"] == 3 and search.return_train_score is False


class FakeTrial:
    def __getattr__(self, name):
        return lambda *args: (name,) + args


@pytest.mark.parametrize("distribution, expected", [
    (["a", "b"], ("suggest_categorical", "p", ["a", "b"])),
    (stats.uniform(0, 1), ("suggest_float", "p", pytest.approx(1e-5), pytest.approx(1 - 1e-5))),
    (stats.uniform, ("suggest_float", "p", pytest.approx(1e-5), pytest.approx(1 - 1e-5))),
    (stats.randint(1, 10), ("suggest_int", "p", 1.0, 9.0)),
])
def test_each_kind_of_distribution_is_suggested_between_its_tail_quantiles(distribution, expected):
    assert OptunaSearchCV(None, {}, None)._suggest_param(FakeTrial(), "p", distribution) == expected


@pytest.mark.parametrize("value", [("a", "b"), 3, "text", np.array([1, 2])])
def test_other_search_space_values_are_refused_naming_the_parameter(value):
    with pytest.raises(ValueError, match=re.escape("Unsupported parameter type for p: %s" % type(value))):
        OptunaSearchCV(None, {}, None)._suggest_param(FakeTrial(), "p", value)


def test_a_seeded_search_repeats_its_best_score(regression_data, tree_regressor):
    tuner = ModelTuneOptuna(regression_data, tree_regressor)
    runs = [tuner.run(SPACE, n_iter=6, sampler_args={"seed": 0}, metric=("MSE", "MAE"), cv=3) for _ in range(2)]
    first, second = runs
    assert first.value["params"] == second.value["params"]
    assert first.table["MSE"].iloc[0] == second.table["MSE"].iloc[0]
    assert list(first.table.columns) == ["max_depth", "min_weight_fraction_leaf", "criterion", "MSE", "MAE",
                                         "MSE_rank", "MAE_rank", "mean_fit_time"]
    assert first.table["MSE_rank"].is_monotonic_increasing and (first.table["MSE"] > 0).all()
    assert list(first.inputs) == ["cv", "dataset", "error_score", "metric", "n_iter", "n_jobs",
                                  "param_distributions", "random_state", "sampler", "sampler_args"]
    assert first.inputs["sampler"] == "tpe" and first.inputs["param_distributions"] is SPACE
    assert len(first.options) == 3 * 2 + 1 and first.options[("criterion", "MAE")]["title"]["text"] == (
        "HPO (Optuna Search)")


def test_the_study_maximises_the_first_metric_and_keeps_its_best(regression_data, tree_regressor):
    import optuna

    search = OptunaSearchCV(tree_regressor, SPACE, optuna.samplers.RandomSampler(seed=1), n_iter=5, cv=3,
                            scoring={"MAE": METRIC_DICT["MAE"], "R2": METRIC_DICT["R2"]}, refit=False,
                            random_state=0)
    X, y, w = regression_data.get_X_y_data(dataset="train")
    search.fit(X=X, y=y.ravel(), sample_weight=w)
    objective = search.cv_results_["mean_test_MAE"]
    assert len(objective) == 5
    assert [trial.value for trial in search.study.trials] == pytest.approx(list(objective))
    assert search.best_score_ == pytest.approx(objective.max())
    assert search.best_params_ == search.cv_results_["params"][int(np.argmax(objective))]


@pytest.mark.parametrize("sampler, args", [
    ("grid", {"search_space": {"max_depth": [2, 3, 4], "min_weight_fraction_leaf": [0.0],
                               "criterion": ["squared_error"]}}),
    ("random", {"seed": 0}),
    ("cma-es", {"seed": 0, "warn_independent_sampling": False}),
    ("gp", {"seed": 0}),
    ("qmc", {"seed": 0}),
])
def test_every_sampler_runs_a_search(regression_data, tree_regressor, sampler, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the experimental samplers say so
        result = ModelTuneOptuna(regression_data, tree_regressor).run(
            SPACE, n_iter=3, sampler=sampler, sampler_args=args, cv=3)
    assert len(result.table) == 3 and result.table.columns[-1] == "mean_fit_time"
    assert result.inputs["sampler_args"] is args


def test_a_classification_search_defaults_to_its_metric(classification_data, tree_classifier):
    space = {"max_depth": stats.randint(1, 6), "criterion": ["gini", "entropy"]}
    result = ModelTuneOptuna(classification_data, tree_classifier).run(space, n_iter=3, sampler="random",
                                                                      sampler_args={"seed": 2}, cv=3)
    assert list(result.table.columns) == ["max_depth", "criterion", "AUC", "AUC_rank", "mean_fit_time"]
    assert result.inputs["metric"] is None


def test_an_unknown_sampler_fails_after_reading_the_data_and_before_any_fit(regression_data, tree_regressor,
                                                                           monkeypatch):
    reads = []
    original = type(regression_data).get_X_y_data
    monkeypatch.setattr(type(regression_data), "get_X_y_data",
                        lambda self, dataset="main": reads.append(dataset) or original(self, dataset=dataset))
    monkeypatch.setattr(OptunaSearchCV, "fit", lambda *a, **k: pytest.fail("fitted"))
    with pytest.raises(ValueError, match="Unknown sampler 'TPE'"):
        ModelTuneOptuna(regression_data, tree_regressor).run(SPACE, sampler="TPE")
    assert reads == ["train"]


@pytest.mark.parametrize("kwargs, name", [
    ({"param_distributions": [("a", [1])]}, "param_distributions"),
    ({"param_distributions": {"a": [1]}, "n_iter": True}, "n_iter"),
    ({"param_distributions": {"a": [1]}, "n_iter": np.int64(3)}, "n_iter"),
    ({"param_distributions": {"a": [1]}, "sampler_args": []}, "sampler_args"),
    ({"param_distributions": {"a": [1]}, "sampler": None}, "sampler"),
])
def test_wrongly_typed_arguments_are_refused(regression_data, tree_regressor, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ModelTuneOptuna(regression_data, tree_regressor).run(**kwargs)
