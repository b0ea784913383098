"""Listing and deleting what is registered in the tracking store: models and test results."""

from __future__ import annotations

import os
from collections.abc import Mapping

import pandas as pd

from kavrin.utils.constants import KAVRIN_MODEL_TAG
from kavrin.utils.helper import convert_timestamp_to_datetime
from kavrin.utils.store import (COMPLETE, STATE_TAG, all_pages, artifact_folder, discard_run, has_artifacts,
                                 is_bookkeeping_tag, is_complete, mark_complete)

_FORMATS = ("frame",)
# The ending of a model file: the registered name and this.
_MODEL_SUFFIX = ".pkl"
_MODEL_COLUMNS = ["Name", "Version", "Description", "Created Time", "Tags"]


def _name_filter(name):
    """A search filter selecting the model ``name``, or None when the name cannot be quoted.

    The filter parser knows no escape for a quote inside a quoted value, so a name is
    put between the kind of quote it does not contain.
    """
    if "'" not in name:
        return "name = '" + name + "'"
    if '"' not in name:
        return 'name = "' + name + '"'
    return None


def model_versions(mlflow_client, name):
    """All versions of the registered model named exactly ``name``, oldest first.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    name : str
        The registered model's name; any text, compared exactly.

    Returns
    -------
    list of mlflow.entities.model_registry.ModelVersion
    """
    name_filter = _name_filter(name)
    if name_filter is None:
        versions = all_pages(mlflow_client.search_model_versions)
    else:
        versions = all_pages(mlflow_client.search_model_versions, filter_string=name_filter)
    # The filter narrows the search; the exact comparison decides.
    versions = [version for version in versions if version.name == name]
    return sorted(versions, key=lambda version: int(version.version))


def _version_row(version):
    return {
        "Name": version.name,
        "Version": int(version.version),
        "Description": version.description,
        "Created Time": convert_timestamp_to_datetime(version.creation_timestamp),
        "Tags": dict(version.tags),
    }


def _frame(rows, flat):
    frame = pd.DataFrame(rows, columns=_MODEL_COLUMNS)
    if not flat:
        return frame
    tags = pd.DataFrame([row["Tags"] for row in rows], index=frame.index)
    tags.columns = ["Tags." + str(key) for key in tags.columns]
    return pd.concat([frame.drop(columns="Tags"), tags], axis=1)


def list_registered_models_(mlflow_client, name=None, experiment_id=None, format="frame", flat=False):
    """List the models registered in the tracking store by the package's model zoos.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    name : str, default=None
        Without a name, one row per registered model, describing its latest version;
        with a name, one row per version of that registered model, oldest first.
    experiment_id : str, default=None
        The calling zoo's experiment. Registered models are shared by the whole store,
        whichever zoo registered them, so the listing covers all of them.
    format : str, default="frame"
        The form of the listing; "frame" (a data frame) is the only one.
    flat : bool, default=False
        Whether to spread the "Tags" dictionaries into one column per tag, named
        "Tags." and the tag's name.

    Returns
    -------
    pandas.DataFrame
        Columns "Name", "Version" (an int), "Description", "Created Time" and "Tags"
        (the version's tags as a dictionary, holding "dataset", the name of the data
        set the model was registered with); rows labelled from 0.

    Raises
    ------
    ValueError
        For a format other than "frame".
    """
    if format not in _FORMATS:
        raise ValueError("Invalid format " + repr(format) + "; the only format is 'frame'.")
    if name is not None:
        rows = [_version_row(version) for version in model_versions(mlflow_client, name)]
        return _frame(rows, flat)

    # A registered model without a version holds nothing that could be loaded.
    rows = [_version_row(versions[-1]) for versions in zoo_model_versions(mlflow_client).values() if versions]
    return _frame(rows, flat)


def zoo_model_versions(mlflow_client):
    """The versions of each model registered by the package's model zoos, from two paged
    searches whatever the number of models.

    Returns
    -------
    dict
        Registered name to its versions (``ModelVersion`` records, oldest first; an empty
        list for a registered model without a version), in the order of the store's
        listing of registered models.
    """
    registered = all_pages(
        mlflow_client.search_registered_models,
        filter_string="tags.artifact_type = '" + KAVRIN_MODEL_TAG + "'",
    )
    by_name = {model.name: [] for model in registered}
    for version in all_pages(mlflow_client.search_model_versions):
        if version.name in by_name:
            by_name[version.name].append(version)
    return {name: sorted(versions, key=lambda version: int(version.version)) for name, versions in by_name.items()}


def remove_model_run_file(mlflow_client, run_id, file_name, delete_empty_run=True):
    """Remove a model file from its run, and (by default) the run once it holds nothing else.

    A run that still has other files, metrics or parameters is the user's and stays.
    """
    from mlflow.exceptions import MlflowException

    try:
        run = mlflow_client.get_run(run_id)
    except MlflowException:
        return
    folder = artifact_folder(run, mlflow_client)
    if folder is None:
        return
    if delete_empty_run and _holds_only(run, folder, file_name):
        # The run goes before its file: stopped in between, no run is left without its file.
        discard_run(mlflow_client, run)
        return
    path = os.path.join(folder, file_name)
    if os.path.isfile(path):
        os.remove(path)


def _holds_only(run, folder, file_name):
    """Whether the run has no metrics or parameters and its folder of artifacts no file but ``file_name``."""
    if run.data.metrics or run.data.params:
        return False
    return not os.path.isdir(folder) or all(entry == file_name for entry in os.listdir(folder))


def _mark_removable(mlflow_client, run_ids, file_name):
    """Mark complete, among the runs ``run_ids`` that a deletion is about to remove with their
    model file ``file_name``, those registered before runs were marked.

    Done while their versions still stand, so that a deletion stopped after the versions
    leaves runs that the zoo's next registration knows to be abandoned (see
    :func:`discard_unused_model_runs`)."""
    from mlflow.exceptions import MlflowException

    for run_id in run_ids:
        try:
            run = mlflow_client.get_run(run_id)
        except MlflowException:
            continue
        folder = artifact_folder(run, mlflow_client)
        if STATE_TAG not in run.data.tags and folder is not None and _holds_only(run, folder, file_name):
            mark_complete(mlflow_client, run_id)


def _runs_in_use(mlflow_client):
    """The ids of the runs that a model version of the store loads its file from."""
    used = set()
    for version in all_pages(mlflow_client.search_model_versions):
        used.add(version.run_id)
        # The source names the run as well ("<experiment id>/<run id>" or "runs:/<run id>").
        used.add((version.source or "").rsplit("/", 1)[-1])
    return used


def discard_unused_model_runs(mlflow_client, experiment_id):
    """Remove the runs of a model zoo's experiment whose model files no version loads any longer:
    what a deletion stopped between the versions and their runs left.

    Call it while holding :func:`kavrin.utils.store.registration_lock`: then no registration
    or deletion is under way. Only runs marked complete are looked at, since a registration
    marks its run after writing its version: one without a version lost it to a deletion.
    An unmarked run may be a caller's own, or one that a process of an earlier version,
    which registered without the lock, has not given its version yet; it stays. So does a
    run holding anything besides model files, or metrics or parameters.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    experiment_id : str
        The zoo's experiment; no run of another experiment is looked at.
    """
    runs = all_pages(mlflow_client.search_runs, experiment_ids=[experiment_id],
                     filter_string="tags.`%s` = '%s'" % (STATE_TAG, COMPLETE))
    runs = [run for run in runs if not run.data.metrics and not run.data.params]
    if not runs:
        return
    used = _runs_in_use(mlflow_client)
    for run in runs:
        folder = artifact_folder(run, mlflow_client)
        if run.info.run_id in used or folder is None or not os.path.isdir(folder):
            continue
        entries = os.listdir(folder)
        if entries and all(entry.endswith(_MODEL_SUFFIX) and os.path.isfile(os.path.join(folder, entry))
                           for entry in entries):
            discard_run(mlflow_client, run)


# The version tag that names, by its id, the dashboard experiment that registered a version.
# Registered names are shared by the whole store; a version is one experiment's alone.
OWNER_TAG = "dashboard_experiment"
# Its value on a version that belongs to no dashboard experiment.
NO_OWNER = ""
# Written ("True") on an experiment's versions when a reset drops the data they were trained
# on: they stay its to delete, and are no longer among its models, whatever data set of
# the same name it registers later.
RELEASED_TAG = "dashboard_released"


def is_released(tags):
    """Whether a version of these tags was given up by its experiment's reset (see :data:`RELEASED_TAG`)."""
    return tags.get(RELEASED_TAG) == "True"


def _entry(name, tags):
    """The entry of an experiment's record of models that names a version: "<data set>:<model name>"."""
    return str(tags.get("dataset")) + ":" + name


def legacy_owners(records):
    """Whose the versions stored before versions carried :data:`OWNER_TAG` are, by the records
    of models of the dashboard experiments.

    Such a version belongs to the one experiment whose record names it, as the
    experiment that registered it wrote its entry; when several records name it, to none,
    since nothing tells whose of them it is.

    Parameters
    ----------
    records : dict
        Experiment id to the entries of its record of models, "<data set>:<model name>".

    Returns
    -------
    dict
        Entry to the id of the experiment it belongs to, or :data:`NO_OWNER`; an entry that
        no record names is not in it.
    """
    owners = {}
    for experiment_id, entries in records.items():
        for entry in set(entries):
            owners[entry] = NO_OWNER if entry in owners else experiment_id
    return owners


class FoundOnUse(Mapping):
    """A mapping found by ``find`` (called without arguments) when it is first read, such as the
    owners that :func:`legacy_owners` gives, which take a search of the store: a caller that
    meets only versions naming their experiment never reads them."""

    def __init__(self, find):
        self._find = find
        self._found = None

    def _mapping(self):
        if self._found is None:
            self._found = self._find()
        return self._found

    def __getitem__(self, key):
        return self._mapping()[key]

    def __iter__(self):
        return iter(self._mapping())

    def __len__(self):
        return len(self._mapping())


def owner_of(name, tags, legacy):
    """The id of the dashboard experiment a version of the registered model ``name`` belongs
    to, or None: the one its tag :data:`OWNER_TAG` names, else (a version stored before
    versions carried it) the one ``legacy`` (see :func:`legacy_owners`) gives."""
    found = tags.get(OWNER_TAG)
    if found is None:
        found = legacy.get(_entry(name, tags))
    return found or None


def belongs_to(name, tags, owner, claims=()):
    """Whether a version of the registered model ``name`` belongs to the dashboard experiment ``owner``.

    A version carrying :data:`OWNER_TAG` belongs to the experiment it names. A version
    registered before versions carried it belongs to the experiment whose ``claims`` name
    it: the entries "<data set>:<model name>" that :func:`legacy_owners` gives to it.

    Parameters
    ----------
    name : str
        The registered model's name.
    tags : dict
        The version's tags.
    owner : str
        The id of the experiment's tracking experiment.
    claims : collection of str, default=()
        The entries of the experiment's record of models that no other record names.
    """
    found = tags.get(OWNER_TAG)
    if found is not None:
        return found == owner
    return _entry(name, tags) in claims


def settle_owners(mlflow_client, versions, legacy, unnamed=None):
    """Write on each version stored before versions carried :data:`OWNER_TAG` the experiment it
    belongs to, so that it stays that experiment's whatever records name it later.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    versions : iterable of ModelVersion
        The versions to look at; those carrying the tag already are left as they are.
    legacy : dict
        Whose they are, as :func:`legacy_owners` gives it.
    unnamed : str, default=None
        What a version that no record names gets: None leaves it untagged, :data:`NO_OWNER`
        makes it nobody's before an experiment names it.
    """
    for version in versions:
        if OWNER_TAG in version.tags:
            continue
        owner = legacy.get(_entry(version.name, version.tags), unnamed)
        if owner is not None:
            mlflow_client.set_model_version_tag(version.name, version.version, OWNER_TAG, owner)


def owner_text(mlflow_client, tags, name=None, legacy=None):
    """Whose a version of these tags is, for a message: "experiment '<name>'" or "no dashboard
    experiment". With the registered model's ``name`` and ``legacy`` (see :func:`owner_of`), a
    version stored before versions named their experiment is told by the records."""
    from mlflow.exceptions import MlflowException

    owner = owner_of(name, tags, legacy) if name is not None and legacy else tags.get(OWNER_TAG)
    if not owner:
        return "no dashboard experiment"
    try:
        return "experiment " + repr(mlflow_client.get_experiment(owner).name)
    except MlflowException:
        return "an experiment that no longer exists"


def _claims(owner, claims, legacy):
    """The entries whose untagged versions are ``owner``'s: ``claims``, or those ``legacy`` gives it."""
    if legacy is None:
        return claims
    return {entry for entry, found in legacy.items() if found == owner}


def delete_registered_model_(mlflow_client, name, dataset, experiment_id=None, owner=None, claims=(), legacy=None,
                             released=False):
    """Delete the versions of a registered model that were registered with a data set.

    The versions whose tag "dataset" equals ``dataset`` (and, with ``owner``, that belong
    to that dashboard experiment) are deleted with their model files; a run left without
    any file is deleted too. When no version is left, the registered model is deleted
    with them in one step, so that a process killed meanwhile leaves no registered model
    without a version.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    name : str
        The registered model's name.
    dataset : str
        The name of the data set the versions were registered with.
    experiment_id : str, default=None
        The calling zoo's experiment; registered models are shared by the whole store,
        so it does not narrow the deletion.
    owner : str, default=None
        The id of the dashboard experiment that deletes: only its own versions go (see
        :func:`belongs_to`). None deletes every version of the data set.
    claims : collection of str, default=()
        The entries "<data set>:<model name>" whose versions stored before versions named
        their experiment are that experiment's.
    legacy : dict, default=None
        Whose those versions are, as :func:`legacy_owners` gives it; it gives the claims
        of ``owner`` in place of ``claims``, and the message says whose they are.
    released : bool, default=False
        With ``owner``: delete the versions of that experiment that its reset gave up (see
        :data:`RELEASED_TAG`) in place of its models.

    Raises
    ------
    ValueError
        When no model of that name is registered, none of its versions belongs to
        ``dataset``, or none of those to ``owner`` (the message says whose they are).
        Nothing is deleted then.
    """
    from mlflow.exceptions import MlflowException

    try:
        mlflow_client.get_registered_model(name)
    except MlflowException:
        raise ValueError("Cannot find registered model " + name + ".") from None
    # Every version, matched here: no search filter is built from the name.
    versions = sorted((version for version in all_pages(mlflow_client.search_model_versions)
                       if version.name == name), key=lambda version: int(version.version))
    on_dataset = [version for version in versions if version.tags.get("dataset") == dataset]
    if not on_dataset:
        raise ValueError("Registered model " + name + " has no version of the dataset " + dataset + ".")
    claims = _claims(owner, claims, legacy)
    doomed = on_dataset if owner is None else [version for version in on_dataset
                                                 if belongs_to(name, version.tags, owner, claims)
                                                 and is_released(version.tags) == released]
    if not doomed:
        raise ValueError("Registered model " + name + " has no version of the dataset " + dataset
                         + " registered by this experiment: " + "; ".join(
                             "version " + str(version.version) + " belongs to "
                             + owner_text(mlflow_client, version.tags, name, legacy)
                             + (", which gave it up when it was reset" if is_released(version.tags) else "")
                             for version in on_dataset) + ".")
    doomed_numbers = {version.version for version in doomed}
    kept = [version for version in versions if version.version not in doomed_numbers]
    # Versions registered into one run under one name share its file.
    runs_in_use = {version.run_id for version in kept}
    emptied = sorted(run_id for run_id in {version.run_id for version in doomed} - runs_in_use if run_id)
    file_name = name + _MODEL_SUFFIX
    _mark_removable(mlflow_client, emptied, file_name)
    if kept:
        for version in doomed:
            mlflow_client.delete_model_version(name, version.version)
    else:
        mlflow_client.delete_registered_model(name)
    for run_id in emptied:
        remove_model_run_file(mlflow_client, run_id, file_name)


# Characters that the store's filter syntax cannot hold inside a quoted value (it has no
# escapes); runs with such names are matched here instead of in the query.
_UNQUOTABLE = ("'", '"', "\\")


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
    runs = all_pages(
        mlflow_client.search_runs, experiment_ids=[experiment_id], filter_string=filter_string,
        order_by=["attributes.start_time DESC", "attributes.run_id ASC"],
    )
    if name is None:
        return runs
    return [run for run in runs if run.info.run_name == name]


def _user_tags(tags):
    # The store's bookkeeping tags (run name, user, source, registration state) are not the caller's.
    return {key: value for key, value in tags.items() if not is_bookkeeping_tag(key)}


def result_file_there(run, mlflow_client):
    """Whether the run holds the result file named after it."""
    name = run.info.run_name
    return bool(name) and has_artifacts(run, mlflow_client, name + ".json")


def is_complete_result(run, mlflow_client):
    """Whether a run holds a completely registered test result whose file is there."""
    # Runs registered before runs were marked count as complete when their file is there.
    return is_complete(run, lambda _: True) and result_file_there(run, mlflow_client)


def registered_result_runs(mlflow_client, experiment_id, name=None):
    """The runs of completely registered test results, newest first, optionally of one name.

    A registration that was stopped half-way is not among them, nor one whose file has gone.
    """
    return [run for run in search_runs_named(mlflow_client, experiment_id, name)
            if is_complete_result(run, mlflow_client)]


def lost_result_runs(mlflow_client, experiment_id):
    """The runs of completely registered test results whose file has gone since, newest first."""
    return [run for run in search_runs_named(mlflow_client, experiment_id)
            if is_complete(run, lambda _: False) and not result_file_there(run, mlflow_client)]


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
        One row per completely registered result, newest first, with the columns "Id" (the run id),
        "Name" (the registered name), "Start Time" (local date and time) and "Tags" (the
        tags given at registration, as a dictionary).
    """
    rows = [
        [run.info.run_id, run.info.run_name, convert_timestamp_to_datetime(run.info.start_time),
         _user_tags(run.data.tags)]
        for run in registered_result_runs(mlflow_client, experiment_id, name)
    ]
    return pd.DataFrame(rows, columns=["Id", "Name", "Start Time", "Tags"])


def list_model_versions_(mlflow_client, dataset=None, owner=None, claims=(), legacy=None):
    """Every version of the models registered by the package's model zoos, with its tags.

    Two paged searches, whatever the number of models: the registered models and their
    versions. No model is loaded.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    dataset : str, default=None
        Only the versions whose tag "dataset" equals this name; None keeps every version.
    owner : str, default=None
        Only the models of the dashboard experiment of this id: the versions that belong to
        it (see :func:`belongs_to`) and that its reset did not give up (see
        :data:`RELEASED_TAG`); None keeps every version.
    claims : collection of str, default=()
        The entries "<data set>:<model name>" whose versions stored before versions named
        their experiment are that experiment's.
    legacy : dict, default=None
        Whose those versions are, as :func:`legacy_owners` gives it; it gives the claims
        of ``owner`` in place of ``claims``.

    Returns
    -------
    pandas.DataFrame
        The columns of :func:`list_registered_models_`, one row per version, the models in
        the order of the registered-model listing and each model's versions oldest first;
        rows labelled from 0.
    """
    chosen = [version for versions in zoo_model_versions(mlflow_client).values() for version in versions
              if dataset is None or version.tags.get("dataset") == dataset]
    if owner is not None:
        # Only a version that does not name its experiment needs the claims (and ``legacy`` read).
        if any(OWNER_TAG not in version.tags for version in chosen):
            claims = _claims(owner, claims, legacy)
        chosen = [version for version in chosen
                  if belongs_to(version.name, version.tags, owner, claims) and not is_released(version.tags)]
    return _frame([_version_row(version) for version in chosen], flat=False)


def experiments_with_versions_(mlflow_client):
    """The ids of the dashboard experiments that own registered model versions (by their tag
    :data:`OWNER_TAG`), from one paged search of the versions carrying it."""
    versions = all_pages(mlflow_client.search_model_versions, filter_string="tags.%s LIKE '%%'" % OWNER_TAG)
    return {version.tags.get(OWNER_TAG) for version in versions} - {NO_OWNER, None}


def experiments_with_results_(mlflow_client, experiment_ids):
    """The ids, among ``experiment_ids``, of the experiments holding a registered test result.

    One paged search of runs covers every experiment, however many there are.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the tracking store.
    experiment_ids : list of str
        The experiments to look at.

    Returns
    -------
    set of str
    """
    experiment_ids = list(experiment_ids)
    if not experiment_ids:
        return set()
    runs = all_pages(mlflow_client.search_runs, experiment_ids=experiment_ids, filter_string="")
    return {run.info.experiment_id for run in runs if is_complete_result(run, mlflow_client)}
