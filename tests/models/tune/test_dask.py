"""The tuners' candidates run on a Dask cluster through joblib's Dask backend."""

import joblib
import pytest
from sklearn.tree import DecisionTreeClassifier

from kavrin.models.tune import ModelTuneGridSearch
from kavrin.models.tune.pso import ModelTunePSO
from kavrin.models.wrappers.api import kavrin_arbitrary_classifier

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


def grid_leaderboard(dataset, model):
    result = ModelTuneGridSearch(dataset, model).run({"max_depth": [1, 2, 4], "min_samples_leaf": [1, 8]},
                                                     metric=["MSE", "R2"], cv=3)
    return result.table.drop(columns="Time")


def swarm_leaderboard(dataset, model):
    result = ModelTunePSO(dataset, model).run({"max_depth": [1, 6], "min_samples_leaf": [1, 20]},
                                              {"max_depth": "int", "min_samples_leaf": "int"},
                                              n_iter=2, n_particles=3, metric="MAE", cv=3)
    return result.table.drop(columns="mean_fit_time")


@pytest.mark.parametrize("leaderboard", [grid_leaderboard, swarm_leaderboard])
def test_a_dask_cluster_gives_the_local_leaderboard(client, regression_data, tree_regressor, leaderboard):
    local = leaderboard(regression_data, tree_regressor)
    with distributed.get_task_stream(client) as stream, joblib.parallel_config(backend="dask"):
        remote = leaderboard(regression_data, tree_regressor)
    workers = set(client.scheduler_info()["workers"])
    assert stream.data and {task["worker"] for task in stream.data} <= workers
    assert remote.equals(local)


def kept_tree():
    """A prediction-function model whose training function keeps its tree in a closure."""
    kept = {}

    def fit(X, y, sample_weight, max_depth=None):
        kept["tree"] = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y)

    return kavrin_arbitrary_classifier(lambda X: kept["tree"].predict_proba(X), fit, name="kept", max_depth=2), kept


def test_a_prediction_function_model_is_fitted_in_the_tuning_process_one_fit_at_a_time(client, classification_data):
    model, kept = kept_tree()
    local = ModelTuneGridSearch(classification_data, model).run({"max_depth": [1, 2, 4]}, cv=3).table
    X, y, _ = classification_data.get_X_y_data("train")
    model.fit(X, y.ravel())
    trained = kept["tree"]
    with distributed.get_task_stream(client) as stream, joblib.parallel_config(backend="dask"), \
            pytest.warns(UserWarning, match="^The model 'kept' is tuned one fit at a time in this process, not 2 at "
                                            "once: its training function"):
        remote = ModelTuneGridSearch(classification_data, model).run({"max_depth": [1, 2, 4]}, cv=3).table
    # Its fits ran here, on a copy of the whole model: no task went to the cluster, and what its
    # functions share is left as it was.
    assert stream.data == []
    assert kept == {"tree": trained}
    assert remote.drop(columns="Time").equals(local.drop(columns="Time"))
