"""Particle-swarm search and tuner: encoding, decoding, the swarm loop, failed fits, logging."""

import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection._search import BaseSearchCV

from kavrin.models.tune import pso
from kavrin.models.tune.pso import ModelTunePSO, PSOSearchCV
from kavrin.models.tune.utils import METRIC_DICT

SPACE = {"max_depth": [1, 5], "eta": [0.01, 1.0], "tree_method": ["exact", "approx", "hist"]}
TYPES = {"max_depth": "int", "tree_method": "categorical"}


def test_construction_encodes_the_search_space():
    search = PSOSearchCV(None, SPACE, param_types=TYPES)
    assert isinstance(search, BaseSearchCV)
    assert (search.n_iter, search.n_particles, search.verbose, search.refit, search.random_state) == (10, 10, 0, True,
                                                                                                      None)
    assert search.options == {"c1": 0.3, "c2": 0.5, "w": 0.9} and np.isnan(search.error_score)
    assert search.dimensions == 3 and [list(r) for r in search.index_list] == [[0], [1], [2]]
    np.testing.assert_array_equal(search.bounds[0], [1, 0.01, -0.5])
    np.testing.assert_array_equal(search.bounds[1], [5, 1.0, 2.5])
    assert PSOSearchCV(None, {"a": [0, 1]}).param_types == {}
    assert set(clone(search).get_params()) >= {"param_bounds", "param_types", "n_particles", "estimator"}
    signature = inspect.signature(PSOSearchCV.__init__)
    kinds = [p.kind for p in signature.parameters.values()]
    assert kinds[:3] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 3
    assert kinds[3:] == [inspect.Parameter.KEYWORD_ONLY] * 12


@pytest.mark.parametrize("row, expected", [
    ([2.5, 0.5, 2.5], {"max_depth": 2, "eta": 0.5, "tree_method": "hist"}),
    ([3.5, 7.0, -3.0], {"max_depth": 4, "eta": 1.0, "tree_method": "exact"}),
    ([0.0, 0.01, 0.5], {"max_depth": 1, "eta": 0.01, "tree_method": "exact"}),
    ([5.0, 0.3, 0.51], {"max_depth": 5, "eta": 0.3, "tree_method": "approx"}),
])
def test_positions_decode_into_clipped_rounded_settings(row, expected):
    (setting,) = PSOSearchCV(None, SPACE, param_types=TYPES)._get_params(np.array([row]))
    assert setting == expected and list(setting) == list(SPACE)
    assert all(type(setting[k]) is type(expected[k]) for k in expected)


@pytest.mark.parametrize("bounds, types, rows, expected", [
    ({"c": ["a", "b"]}, {"c": "categorical"}, [[0.5], [0.51], [1.5], [9.0]], ["a", "b", "b", "b"]),
    ({"c": ["only"]}, {"c": "categorical"}, [[-0.5], [0.49]], ["only", "only"]),
    ({"c": [1, "a"]}, {"c": "categorical"}, [[0], [1]], ["1", "a"]),
    ({"c": [1, 2.5]}, {"c": "categorical"}, [[0]], [1.0]),
    ({"x": [3, 3]}, {}, [[1.0], [7.0]], [3.0, 3.0]),
    ({"x": [0, 1]}, {"x": "float"}, [[0.25]], [0.25]),
])
def test_scalar_parameters_decode_to_plain_values(bounds, types, rows, expected):
    settings = PSOSearchCV(None, bounds, param_types=types)._get_params(np.array(rows, dtype=float))
    name = next(iter(bounds))
    assert [s[name] for s in settings] == expected


@pytest.mark.parametrize("kind, dtype", [(None, float), ("int", int)])
def test_vector_parameters_span_several_coordinates(kind, dtype):
    search = PSOSearchCV(None, {"v": [np.array([0, 0]), np.array([3, 3])], "a": [0, 1]},
                         param_types={"v": kind} if kind else {})
    assert search.dimensions == 3 and [list(r) for r in search.index_list] == [[0, 1], [2]]
    (setting,) = search._get_params([[1.4, 2.6, 0.5]])
    assert isinstance(setting["v"], np.ndarray) and setting["v"].dtype.kind == np.dtype(dtype).kind
    np.testing.assert_allclose(setting["v"], [1.4, 2.6] if kind is None else [1, 3])


def test_bounds_that_are_not_numbers_fail_at_construction_naming_the_parameter():
    with pytest.raises(ValueError, match="'tree_method'.*categorical"):
        PSOSearchCV(None, {"tree_method": ["exact", "hist"]})


def test_the_swarm_evaluates_current_positions_then_personal_bests_and_repeats_with_its_seed(
        regression_data, tree_regressor, capsys):
    bounds = {"max_depth": [1, 6], "min_samples_leaf": [1, 30]}
    types = {"max_depth": "int", "min_samples_leaf": "int"}
    tuner = ModelTunePSO(regression_data, tree_regressor)
    result = tuner.run(bounds, types, n_iter=3, n_particles=4, metric=["MSE", "MAE"], cv=3)
    params = result.value["params"]
    assert len(params) == 24 and params[:4] == params[4:8]
    assert capsys.readouterr().out.count("PSO iteration") == 0
    again = tuner.run(bounds, types, n_iter=3, n_particles=4, metric=["MSE", "MAE"], cv=3)
    assert again.value["params"] == params
    assert list(result.table.columns) == ["max_depth", "min_samples_leaf", "MSE", "MAE", "MSE_rank", "MAE_rank",
                                          "mean_fit_time"]
    assert result.table["MSE_rank"].is_monotonic_increasing and (result.table["MSE"] > 0).all()
    assert list(result.options) == [("max_depth", "MSE"), ("max_depth", "MAE"), ("min_samples_leaf", "MSE"),
                                    ("min_samples_leaf", "MAE"), "parallel"]
    assert result.options[("max_depth", "MAE")]["title"]["text"] == "HPO (PSO Search)"
    assert list(result.inputs) == sorted(result.inputs) and result.inputs["metric"] == ["MSE", "MAE"]
    assert result.key == "model_tune_pso" and result.model == "tree"
    search = PSOSearchCV(tree_regressor, bounds, param_types=types, n_iter=3, n_particles=2, verbose=1,
                         scoring={"R2": METRIC_DICT["R2"]}, refit=False, cv=3, random_state=1)
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    search.fit(X, y.ravel())
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line.startswith("PSO")] == ["PSO iteration %d." % i for i in range(3)]


def test_failed_fits_keep_nan_in_the_results_and_count_as_worst_in_the_swarm(regression_data, tree_regressor,
                                                                          monkeypatch):
    best_costs = []
    compute_velocity = pso.P.compute_velocity

    def recording(swarm, *args, **kwargs):
        best_costs.append(swarm.best_cost)
        return compute_velocity(swarm, *args, **kwargs)

    monkeypatch.setattr(pso.P, "compute_velocity", recording)
    # A negative min_impurity_decrease makes the tree refuse to fit.
    bounds = {"max_depth": [1, 6], "min_impurity_decrease": [-1.0, 1.0]}
    with pytest.warns(Warning):
        result = ModelTunePSO(regression_data, tree_regressor).run(
            bounds, {"max_depth": "int"}, n_iter=6, n_particles=6, cv=3, random_state=3)
    scores = result.value["mean_test_MSE"]
    assert np.isnan(scores).any() and np.isfinite(scores).any()
    settings = np.array([[s["max_depth"], s["min_impurity_decrease"]] for s in result.value["params"]], dtype=float)
    assert np.isfinite(settings).all()
    assert ((settings >= [1, -1.0]) & (settings <= [6, 1.0])).all()
    # The swarm's best follows the best setting that fitted, whatever failed beside it.
    assert best_costs and best_costs[-1] == -np.nanmax(scores)
    assert np.isfinite(result.table["MSE"].iloc[0])


@pytest.mark.parametrize("kwargs, name", [
    ({"param_bounds": [("max_depth", [1, 2])]}, "param_bounds"),
    ({"param_bounds": {"max_depth": [1, 2]}, "param_types": []}, "param_types"),
    ({"param_bounds": {"max_depth": [1, 2]}, "n_iter": 10.0}, "n_iter"),
    ({"param_bounds": {"max_depth": [1, 2]}, "n_particles": True}, "n_particles"),
    ({"param_bounds": {"max_depth": [1, 2]}, "dataset": None}, "dataset"),
    ({"param_bounds": {"max_depth": [1, 2]}, "random_state": np.int64(0)}, "random_state"),
])
def test_wrongly_typed_arguments_are_refused(regression_data, tree_regressor, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ModelTunePSO(regression_data, tree_regressor).run(**kwargs)


def test_array_valued_and_categorical_bounds_get_no_box_but_join_the_parallel_chart(classification_data,
                                                                                 tree_classifier):
    bounds = {"criterion": ["gini", "entropy"], "max_depth": [1, 4]}
    result = ModelTunePSO(classification_data, tree_classifier).run(
        bounds, {"criterion": "categorical", "max_depth": "int"}, n_iter=2, n_particles=3, metric="AUC", cv=3)
    assert list(result.options) == [("criterion", "AUC"), ("max_depth", "AUC"), "parallel"]
    axes = {axis["name"]: axis for axis in result.options["parallel"]["parallelAxis"]}
    assert axes["criterion"]["type"] == "category" and axes["criterion"]["data"] == ["gini", "entropy"]
    assert result.inputs["metric"] == "AUC" and list(result.table.columns)[2:4] == ["AUC", "AUC_rank"]


_LOGGING_CHECK = textwrap.dedent("""
    import logging, os, sys
    import numpy as np
    from sklearn.tree import DecisionTreeRegressor
    root = logging.getLogger()
    mine = logging.StreamHandler(sys.stdout)
    mine.set_name("file_default")  # a user's handler that happens to carry the library's name
    root.addHandler(mine)
    root.setLevel(logging.WARNING)
    existing = logging.getLogger("notebook.code")
    before = (list(root.handlers), root.level)
    log_file = os.path.exists("report.log")
    from kavrin.models.tune.pso import PSOSearchCV
    from kavrin.models.tune.utils import METRIC_DICT
    assert (list(root.handlers), root.level) == before, (root.handlers, root.level)
    assert not existing.disabled and logging.getLogger("file_default").level == logging.INFO
    assert os.path.exists("report.log") == log_file
    X = np.random.default_rng(0).normal(size=(40, 2))
    PSOSearchCV(DecisionTreeRegressor(), {"max_depth": [1, 3]}, param_types={"max_depth": "int"}, n_iter=1,
                n_particles=2, scoring={"R2": METRIC_DICT["R2"]}, cv=2, refit=False).fit(X, X[:, 0])
    assert (list(root.handlers), root.level) == before and os.path.exists("report.log") == log_file
    logging.getLogger("mlflow.store").info("quiet")
    existing.warning("still heard")
""")


@pytest.mark.parametrize("user_log_file", [False, True])
def test_importing_and_running_the_swarm_leave_the_logging_configuration_alone(tmp_path, user_log_file):
    if user_log_file:
        (tmp_path / "report.log").write_text("the user's own log\n")
    env = dict(os.environ)
    env.pop("LOG_CFG", None)
    done = subprocess.run([sys.executable, "-c", _LOGGING_CHECK], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["still heard"] and "quiet" not in done.stderr
    if user_log_file:
        assert (tmp_path / "report.log").read_text() == "the user's own log\n"


def test_a_search_touches_neither_the_environment_nor_the_logging_set_up(regression_data, tree_regressor,
                                                                          monkeypatch):
    # Two searches in threads must not race on process-wide state: a search sets no
    # environment variable and builds no swarm-library reporter (building one configures logging).
    from pyswarms.utils.reporter.reporter import Reporter

    monkeypatch.setattr(Reporter, "__init__", lambda *args, **kwargs: pytest.fail("a reporter was built"))
    written = []
    environ_type = type(os.environ)
    set_item = environ_type.__setitem__
    monkeypatch.setattr(environ_type, "__setitem__",
                        lambda self, key, value: written.append(key) or set_item(self, key, value))
    result = ModelTunePSO(regression_data, tree_regressor).run({"max_depth": [1, 4]}, {"max_depth": "int"},
                                                               n_iter=2, n_particles=2, cv=3)
    assert len(result.table) == 8 and written == []
