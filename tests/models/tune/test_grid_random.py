"""Grid and random search tuners: leaderboard, charts, arguments, registration."""

from collections import OrderedDict

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from kavrin.models.wrappers.builtin.relu_dnn import KvReLUDNNRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils.artifact import json_key


def test_grid_leaderboard_ranks_every_combination_in_each_metrics_own_sense(regression_data, tree_regressor):
    grid = {"max_depth": [1, 2, 4], "min_samples_leaf": [1, 10]}
    result = ModelTuneGridSearch(regression_data, tree_regressor).run(grid, metric=("MSE", "R2"), cv=3)
    assert result.key == "model_tune_grid_search"
    assert (result.data, result.model) == ("toy-regression", "tree")
    assert result.inputs == {"cv": 3, "dataset": "train", "error_score": result.inputs["error_score"],
                             "metric": ("MSE", "R2"), "n_jobs": None, "param_grid": grid}
    table = result.table
    assert list(table.columns) == ["max_depth", "min_samples_leaf", "MSE", "R2", "MSE_rank", "R2_rank", "Time"]
    assert sorted(table.index) == list(range(6)) and table["MSE_rank"].is_monotonic_increasing
    record = result.value
    assert table["MSE"].loc[0] == pytest.approx(-record["mean_test_MSE"][0]) and (table["MSE"] > 0).all()
    assert table["MSE"].iloc[0] == table["MSE"].min()
    assert list(result.options) == [("max_depth", "MSE"), ("max_depth", "R2"), ("min_samples_leaf", "MSE"),
                                    ("min_samples_leaf", "R2"), "parallel"]
    assert result.options[("max_depth", "R2")]["title"]["text"] == "HPO (Grid Search)"
    assert [axis["name"] for axis in result.options["parallel"]["parallelAxis"]][-2:] == ["MSE", "R2"]
    assert not tree_regressor.__sklearn_is_fitted__()


def test_random_search_repeats_its_draw_and_a_single_metric_equals_its_list(regression_data, tree_regressor):
    space = {"max_depth": [1, 2, 3, 4, 5], "min_samples_leaf": [1, 5, 10]}
    tuner = ModelTuneRandomSearch(regression_data, tree_regressor)
    first = tuner.run(space, n_iter=4, metric="MAE", cv=3)
    second = tuner.run(space, n_iter=4, metric=["MAE"], cv=3)
    assert first.value["params"] == second.value["params"] and len(first.table) == 4
    assert first.table.drop(columns="Time").equals(second.table.drop(columns="Time"))
    assert first.inputs["metric"] == "MAE" and second.inputs["metric"] == ["MAE"]
    assert first.key == "model_tune_random_search"
    assert first.options[("max_depth", "MAE")]["title"]["text"] == "HPO (Random Search)"
    default = tuner.run(space, n_iter=2, cv=3)
    assert default.inputs["metric"] is None and "MSE" in default.table.columns


def test_classification_is_ordered_by_the_first_metric_only(classification_data, tree_classifier):
    result = ModelTuneGridSearch(classification_data, tree_classifier).run(
        {"max_depth": [1, 3, 6]}, metric=["LogLoss", "AUC"], cv=3)
    assert list(result.table.columns) == ["max_depth", "LogLoss", "AUC", "LogLoss_rank", "AUC_rank", "Time"]
    assert result.table["LogLoss_rank"].is_monotonic_increasing and (result.table["LogLoss"] > 0).all()
    default = ModelTuneGridSearch(classification_data, tree_classifier).run({"max_depth": [1, 3]}, cv=3)
    assert "AUC" in default.table.columns


def test_a_failing_candidate_scores_nan_and_raise_stops_the_search(regression_data, tree_regressor):
    grid = {"max_depth": [2, -1]}
    with pytest.warns(Warning):
        result = ModelTuneGridSearch(regression_data, tree_regressor).run(grid, cv=3)
    assert np.isnan(result.table.set_index("max_depth").loc[-1, "MSE"])
    # Unscored, it gets no rank and comes last.
    assert result.table["max_depth"].tolist() == [2, -1] and result.table["MSE_rank"].tolist()[0] == 1
    assert result.table["MSE_rank"].isna().tolist() == [False, True]
    with pytest.raises(ValueError):
        ModelTuneGridSearch(regression_data, tree_regressor).run(grid, cv=3, error_score="raise")


def test_a_metric_that_no_candidate_could_score_ranks_none_of_them(classification_data, tree_classifier):
    y = classification_data.get_X_y_data("train")[1].ravel()
    # The validation rows hold one class: AUC has no value for any candidate (ranked 1 each before).
    cv = [(np.arange(len(y)), np.flatnonzero(y == 1)[:10])]
    with pytest.warns(Warning):
        table = ModelTuneGridSearch(classification_data, tree_classifier).run(
            {"max_depth": [1, 2]}, metric=["AUC", "ACC"], cv=cv).table
    assert table["AUC"].isna().all() and table["AUC_rank"].isna().all()
    assert table["ACC"].notna().all() and table["ACC_rank"].notna().all()


def test_a_candidate_whose_training_diverges_fails_and_only_all_failing_refuses_the_search(regression_data):
    model = KvReLUDNNRegressor(hidden_layer_sizes=(4,), epochs=1, name="relu")
    with pytest.warns(Warning):
        result = ModelTuneGridSearch(regression_data, model).run({"learning_rate": [0.001, 1e20]}, cv=2)
    scores = result.table.set_index("learning_rate")["MSE"]
    assert np.isfinite(scores.loc[0.001]) and np.isnan(scores.loc[1e20])
    assert result.table["learning_rate"].tolist() == [0.001, 1e20]
    assert result.table["MSE_rank"].isna().tolist() == [False, True]
    with pytest.raises(ValueError, match=r"All the 2 fits failed; the first one failed with: Model relu predicts "
                                         r"values that are not finite .* Lower its learning_rate \(1e\+20\)"):
        ModelTuneGridSearch(regression_data, model).run({"learning_rate": [1e20]}, cv=2)


@pytest.mark.parametrize("tuner, kwargs, name", [
    (ModelTuneGridSearch, {"param_grid": [{"max_depth": [1]}]}, "param_grid"),
    (ModelTuneGridSearch, {"param_grid": OrderedDict(max_depth=[1])}, "param_grid"),
    (ModelTuneGridSearch, {"param_grid": None}, "param_grid"),
    (ModelTuneGridSearch, {"param_grid": {"max_depth": [1]}, "n_jobs": True}, "n_jobs"),
    (ModelTuneRandomSearch, {"param_distributions": {"max_depth": [1]}, "n_iter": None}, "n_iter"),
    (ModelTuneRandomSearch, {"param_distributions": {"max_depth": [1]}, "random_state": None}, "random_state"),
    (ModelTuneRandomSearch, {"param_distributions": {"max_depth": [1]}, "dataset": np.str_("train")}, "dataset"),
])
def test_wrongly_typed_arguments_are_refused(regression_data, tree_regressor, tuner, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        tuner(regression_data, tree_regressor).run(**kwargs)


@pytest.mark.parametrize("tuner", [ModelTuneGridSearch, ModelTuneRandomSearch])
def test_an_unknown_metric_fails_before_the_data_are_read(regression_data, tree_regressor, tuner, monkeypatch):
    monkeypatch.setattr(type(regression_data), "get_X_y_data", lambda *a, **k: pytest.fail("data read"))
    with pytest.raises(KeyError, match="MSEE"):
        tuner(regression_data, tree_regressor).run({"max_depth": [1]}, metric=["MSE", "MSEE"])


def test_tuning_results_register_load_back_and_export(mlflow_home, regression_data, tmp_path):
    model = KvSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")
    result = ModelTuneGridSearch(regression_data, model).run({"max_depth": [1, 3]}, metric=["MSE", "R2"], cv=3)
    # The search fits copies: the model itself stays untrained, and the registration needs none.
    suite = LocalTestSuite(dataset=regression_data, name="tuning")
    suite.register(name="grid", test_result=result)
    loaded = suite.load_registered_test(name="grid")
    assert loaded["key"] == "model_tune_grid_search"
    assert list(loaded["table"].columns) == list(result.table.columns)
    # Chart groups named by (parameter, metric) are stored under their joined names.
    assert list(loaded["options"]) == [json_key(name) for name in result.options]
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    assert "parallelAxis" in path.read_text()
