"""The tuners' candidates run on a Dask cluster through joblib's Dask backend."""

import joblib
import pytest

from kavrin.models.tune import ModelTuneGridSearch
from kavrin.models.tune.pso import ModelTunePSO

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
