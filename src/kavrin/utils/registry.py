"""Listings of what is registered in the tracking store: test results (runs of a suite's experiment)."""

from __future__ import annotations

import pandas as pd

from kavrin.utils.helper import convert_timestamp_to_datetime

# Characters that the store's filter syntax cannot hold inside a quoted value (it has no
# escapes); runs with such names are matched here instead of in the query.
_UNQUOTABLE = ("'", '"', "\\")
_PAGE_SIZE = 1000


def search_runs_named(mlflow_client, experiment_id, name=None):
    """Active runs of one experiment, newest start first, optionally only those named ``name``.

    The name never becomes part of the query text unless it can be quoted there exactly,
    and every run returned is checked to carry that very name.

    Parameters
    ----------
    mlflow_client : mlflow.tracking.MlflowClient
        The client of the store.
    experiment_id : str
        The experiment searched.
    name : str, default=None
        The run name to match exactly; None matches every run.

    Returns
    -------
    list of mlflow.entities.Run
    """
    filter_string = ""
    if name is not None:
        name = str(name)
        if not any(char in name for char in _UNQUOTABLE):
            filter_string = "attributes.run_name = '%s'" % name
    runs, token = [], None
    while True:
        page = mlflow_client.search_runs(
            [experiment_id], filter_string=filter_string, max_results=_PAGE_SIZE, page_token=token,
            order_by=["attributes.start_time DESC", "attributes.run_id ASC"],
        )
        runs.extend(page)
        token = page.token
        if not token:
            break
    if name is None:
        return runs
    return [run for run in runs if run.info.run_name == name]


def _user_tags(tags):
    # The store's own bookkeeping tags (run name, user, source) are not the caller's.
    return {key: value for key, value in tags.items() if not key.startswith("mlflow.")}


def list_registered_tests_(mlflow_client, name=None, experiment_id=None):
    """List the test results registered in one test-suite experiment.

    Parameters
    ----------
    mlflow_client : mlflow.tracking.MlflowClient
        The client of the store.
    name : str, default=None
        Only results registered under this exact name; None lists all of them.
    experiment_id : str, default=None
        The test suite's experiment.

    Returns
    -------
    pandas.DataFrame
        One row per registered result, newest first, with the columns "Id" (the run id),
        "Name" (the registered name), "Start Time" (local date and time) and "Tags" (the
        tags given at registration, as a dictionary).
    """
    rows = [
        [run.info.run_id, run.info.run_name, convert_timestamp_to_datetime(run.info.start_time),
         _user_tags(run.data.tags)]
        for run in search_runs_named(mlflow_client, experiment_id, name)
    ]
    return pd.DataFrame(rows, columns=["Id", "Name", "Start Time", "Tags"])
