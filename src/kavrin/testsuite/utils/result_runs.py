"""The runs that hold a test suite's registered results: names, lookup and removal."""

from __future__ import annotations

from kavrin.utils.registry import is_complete_result, registered_result_runs


def registered_names(listing):
    """Distinct registered names of a result listing, in the order of the listing."""
    return list(dict.fromkeys(listing["Name"]))


def find_run(mlflow_client, experiment_id, name, run_id=None):
    """The active run of ``experiment_id`` completely registered under ``name``, or None.

    Without ``run_id`` the newest such run; with it, that run only if it belongs to the
    experiment and carries the name (the id is looked up, never written into a query).
    """
    if run_id is None:
        runs = registered_result_runs(mlflow_client, experiment_id, name)
        return runs[0] if runs else None
    from mlflow.exceptions import MlflowException

    try:
        run = mlflow_client.get_run(run_id)
    except MlflowException:
        return None
    info = run.info
    if info.experiment_id != experiment_id or info.run_name != name or info.lifecycle_stage != "active" \
            or not is_complete_result(run, mlflow_client):
        return None
    return run

