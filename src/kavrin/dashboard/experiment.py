"""The dashboard experiment: a tracking-store experiment bound to a data set, a model zoo and a test suite.

An ``Experiment`` keeps its lasting state in four string tags of its tracking experiment
(the tag record): ``raw_dataset`` (the registered name of its raw data set), ``pq_datasets``
(its processed data sets, comma-joined), ``models`` (its registered models, comma-joined
"<data set>:<model>" entries) and ``single_dataset`` ("True" or "False"). Every operation
reads the record afresh, so several objects of one name see each other's writes.
"""

from __future__ import annotations

import warnings

import mlflow
import numpy as np
import pandas as pd
from mlflow.exceptions import MlflowException
from mlflow.tracking import MlflowClient

from kavrin.dashboard.panels import (
    DataProcessingPanel,
    DataSummaryPanel,
    EDA2DPanel,
    EDAMultivariatePanel,
    ExplainabilityPanel,
    FairnessPanel,
    ModelComparePanel,
    ModelLeaderboardPanel,
    ModelTestPanel,
    ModelTunePanel,
    ModelZooPanel,
    Scatter3DPanel,
    WeaknessSlicingPanel,
)
from kavrin.dashboard.utils.tag_record import (PROCESSED_INFIX, SEPARATOR, ZOO_JOIN, dashboard_experiments,
                                               is_dashboard_experiment, linked_name, linked_names, tag_pieces,
                                               zoo_experiment_name)
from kavrin.data._registration import registered_names, registered_tags, registration_owner
from kavrin.data.base import DataSetBase
from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.dates import iso_text
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.argcheck import check_exact, type_error, typed
from kavrin.utils.constants import KAVRIN_DATASET_TAG
from kavrin.utils.forwarding import Target, forward
from kavrin.utils.helper import convert_timestamp_to_datetime
from kavrin.utils.naming import (LONGEST_EXPERIMENT_NAME, LONGEST_FILE_NAME, check_listed_name, check_name_length,
                                 check_registered_name, shown_name)
from kavrin.utils.registry import (NO_OWNER, OWNER_TAG, RELEASED_TAG, FoundOnUse, delete_registered_model_,
                                   is_released, legacy_owners, list_model_versions_, model_versions, owner_of,
                                   owner_text, registered_result_runs, settle_owners, zoo_model_versions)
from kavrin.utils.store import (all_pages, cannot_write, discard_run, open_store, registration_lock, store_writes,
                                 unless_unwritable)

# The tags a dashboard experiment is created with; ``single_dataset`` is added afterwards.
CREATION_TAGS = {"pq_datasets": "{}", "raw_dataset": "", "models": "{}"}
RECORD_TAGS = ("pq_datasets", "raw_dataset", "models", "single_dataset")
# Present while a reset (``clear``) is under way: written first, removed last. Whatever a
# process killed in between left, the experiment's next opening or processing run finishes.
RESET_TAG = "kavrin.reset"
# The demonstration data sets, by registered name and built-in name, in registration order.
DEMO_DATASETS = (
    ("Demo-BikeShare", "BikeSharing"),
    ("Demo-CalHouse", "CaliforniaHousing"),
    ("Demo-SimuCredit", "SimuCredit"),
    ("Demo-TwCredit", "TaiwanCredit"),
)

SUITE = Target("fs")

# An experiment's name recurs in the names made from it (see ``zoo_experiment_name``); a
# registered name has one character at least.
SHORTEST_NAME = 1
LONGEST_NAME_BYTES = LONGEST_FILE_NAME - SHORTEST_NAME - len(PROCESSED_INFIX.encode("utf-8"))
LONGEST_NAME = (LONGEST_EXPERIMENT_NAME - SHORTEST_NAME - len(PROCESSED_INFIX) - len(ZOO_JOIN)) // 2


def check_new_experiment_name(name):
    """Refuse a new experiment name that a name made from it could not be registered, linked
    or tracked under, whatever the data set."""
    check_registered_name(name, "experiment")
    check_listed_name(name, "experiment")
    check_name_length(name, "experiment", LONGEST_NAME, LONGEST_NAME_BYTES,
                      "as the names made from it must fit even for a one-character dataset name: its processed "
                      "datasets '<dataset>%s<experiment>' become file names of at most %d bytes, and the model "
                      "zoos on them track into experiments '<processed dataset>%s<experiment>' of at most %d "
                      "characters" % (PROCESSED_INFIX, LONGEST_FILE_NAME, ZOO_JOIN, LONGEST_EXPERIMENT_NAME))


def plain_value(value):
    """``value`` with NumPy scalars and arrays turned into Python numbers and lists, so
    that its text form is a literal that reads back equal."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, dict):
        return {plain_value(key): plain_value(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        converted = [plain_value(item) for item in value]
        return converted if isinstance(value, list) else tuple(converted)
    if isinstance(value, pd.Timestamp) and value.tz is not None and not 1 <= value.year <= 9999:
        # pandas writes no text of a zoned clock past the calendar (a bound in the year 12000 of
        # a column at seconds), and raises instead: such a date is written as the ISO text the
        # result's file stores of it, which the date package reads back.
        return iso_text(value)
    return value


def _unreadable_raw_dataset(error, raw_name, experiment_name):
    """``error`` (of the same type where it can be made) naming the data set and the way out."""
    message = ("The dataset %r of experiment %r is registered but cannot be loaded (%s: %s). Its files may "
               "have been removed or damaged, or sit on a drive that is not mounted: make them available again, "
               "or delete the experiment or the dataset with the Delete button of its row in "
               "RegistryPanel().show_panel(), which deletes without loading the data."
               % (raw_name, experiment_name, type(error).__name__, error))
    try:
        return type(error)(message)
    except Exception:
        return RuntimeError(message)


class DeletedExperiment(ValueError):
    """The experiment asked for by name is deleted from the store (by another notebook, say)."""


def versions_on(mlflow_client, name, legacy):
    """The model versions registered on the data set ``name``, each as "version <n> of <model>
    (<whose>)", for a message (see :func:`kavrin.utils.registry.owner_text` for ``legacy``)."""
    versions = list_model_versions_(mlflow_client=mlflow_client, dataset=name)
    return ["version %d of %s (%s)" % (version, model, owner_text(mlflow_client, tags, model, legacy))
            for model, version, tags in zip(versions["Name"], versions["Version"], versions["Tags"])]


def made_by_processing(mlflow_client, experiment_id, experiment_name, name, legacy):
    """Whether the data set registered under ``name`` with no owner proven on it (no owner
    written, as registrations were made before they named their owner, or an owner id
    without its mark) is, on the evidence the store holds, the processed data set of the
    dashboard experiment ``experiment_id``, named ``experiment_name``.

    Its tags must carry the record a processing run writes ("preprocessing" with
    "features", and "global_settings" with "active" and the register name), its name must
    be the one that experiment's processing gives ("<register name>_<experiment name>"),
    and the model versions registered on it, if any, must all be that experiment's (see
    :func:`kavrin.utils.registry.owner_of` for ``legacy``). A link is no evidence: any data
    set can be linked.
    """
    tags = registered_tags(mlflow_client, name) or {}
    record = tags.get("preprocessing")
    if not isinstance(record, dict) or not isinstance(record.get("features"), list):
        return False
    settings = record.get("global_settings")
    if not isinstance(settings, dict) or not isinstance(settings.get("active"), list):
        return False
    register = settings.get("register")
    if not isinstance(register, dict) or str(register.get("name")) + "_" + experiment_name != name:
        return False
    versions = list_model_versions_(mlflow_client=mlflow_client, dataset=name)
    return all(owner_of(model, version_tags, legacy) == experiment_id
               for model, version_tags in zip(versions["Name"], versions["Tags"]))


def mark_reset(mlflow_client, experiment_id):
    """Mark the dashboard experiment ``experiment_id`` as owed a reset (see
    :meth:`Experiment.clear`), which its next opening or processing run finishes. Done first, so
    that whatever stops the reset on its way leaves it owed, not forgotten."""
    with store_writes(mlflow_client.tracking_uri):
        mlflow_client.set_experiment_tag(experiment_id, RESET_TAG, "pending")


def own_processed(mlflow_client, experiment_id, experiment_name, name, owner, marked, legacy):
    """Whether the data set registered under ``name``, whose registration names ``owner``
    (``marked`` or not, see :func:`kavrin.data._registration.registration_owner`), is the own
    processed data set of the dashboard experiment ``experiment_id``, named ``experiment_name``,
    which that experiment's processing may replace.

    The experiment's own registration, which writes its id with the mark, proves it. An id
    without the mark may have been written by the version before on a data set a user
    registered, and no owner at all by a version older still: either is the experiment's only
    when the store shows that its processing made the data set (:func:`made_by_processing`).
    """
    if owner == experiment_id and marked:
        return True
    if owner is None or owner == experiment_id:
        return made_by_processing(mlflow_client, experiment_id, experiment_name, name, legacy)
    return False


class Experiment:

    # False only while opening to clear or delete (``_open_without_data``).
    _loads_data = True
    # False only there too: the registry hub works on experiments that are still active.
    _restores = True

    @typed
    def __init__(self, name: str = "Experiment"):
        """Open the dashboard experiment ``name``.

        A name defined before loads the previous experiment: its tag record, its raw data
        set and its registered results. A new name creates a new experiment. A deleted
        experiment of that name is restored and cleared.

        Parameters
        ----------
        name : str, default="Experiment"
            The experiment's name; also the name of its tracking experiment and test suite.

        Notes
        -----
        Every construction creates one further model-zoo experiment (for ``mz``) and
        registers the demonstration data sets "Demo-BikeShare", "Demo-CalHouse",
        "Demo-SimuCredit" and "Demo-TwCredit" when they are missing. When the raw data set
        is no longer registered, the experiment opens without data, with a warning, and
        its ``raw_dataset`` tag is cleared.

        Opening also writes, on each registered model version stored before versions
        named their experiment, the experiment it belongs to (see :meth:`register_model`),
        and tidies what a model deletion stopped half-way left: a registered model without
        a version, and entries of ``models`` naming no version of the experiment.

        A store that cannot be written (read-only, or on a full disk) opens an experiment
        stored there without any of these writes: it lists, loads and shows, and each
        write gives the store's message.

        Raises
        ------
        ValueError
            For a new name that the experiment's processed data sets, named after it, could
            never be registered or linked under: one the rule of registered names refuses
            (such as '"', "\\" or a blank at either end), one holding ",", or one longer than
            247 characters or 250 bytes in UTF-8, which would make the name of a processed
            data set ("<data set>_pq_<name>", a file name of at most 255 bytes) or of the
            model zoos' experiment on it ("<processed data set>:<name>", at most 500
            characters) too long even for a one-character data-set name; nothing is written
            then. An experiment stored under such a name before still opens.
        """
        self.name = name
        self.clear_tag = False
        self._init_mlflow_settings()
        self.ds = LocalDataSet()
        self.mz = LocalModelZoo(dataset=LocalDataSet())
        self.fs = LocalTestSuite(name=name)
        if self.clear_tag:
            self.clear()
        with unless_unwritable(self.mlflow_client.tracking_uri):
            self._finish_reset()
        with unless_unwritable(self.mlflow_client.tracking_uri):
            self._tidy_models()
        tags = self.get_mlflow_experiment().tags
        raw_name = linked_name(tags.get("raw_dataset"))
        if raw_name is not None and self._loads_data:
            self._load_raw_dataset(raw_name)
        self.register_name = None
        if "single_dataset" not in tags:
            with unless_unwritable(self.mlflow_client.tracking_uri):
                self._write_tag("single_dataset", "True")
        self._register_bulitin_dataset()

    @classmethod
    def _open_without_data(cls, name):
        """Open the experiment ``name`` to clear it or delete what it registered, without
        loading its raw data set, which may be unreadable (files removed, a drive not mounted).

        Only an experiment that is still active opens: one deleted meanwhile (in another
        notebook, say) stays deleted, and :class:`DeletedExperiment` is raised."""
        experiment = cls.__new__(cls)
        experiment._loads_data = False
        experiment._restores = False
        experiment.__init__(name)
        return experiment

    def _load_raw_dataset(self, raw_name):
        try:
            self.ds.load_registered_data(raw_name)
        except Exception as error:
            if raw_name in set(LocalDataSet().list_registered_data()["Name"]):
                # Registered but unreadable: the link stays and the caller learns why, and
                # how to get rid of the experiment or the data set.
                raise _unreadable_raw_dataset(error, raw_name, self.name) from error
            self.ds = LocalDataSet()
            with unless_unwritable(self.mlflow_client.tracking_uri):
                self._write_tag("raw_dataset", "")
            warnings.warn("The dataset " + raw_name + " of experiment " + self.name
                          + " is no longer registered; the experiment opens without data.", stacklevel=3)
            return
        self.pq_data_name = self.ds.name + PROCESSED_INFIX + self.name

    def get_dataset(self, processed=False):
        """Get Dataset object

        Parameters
        ----------
        processed : bool, default=False
            False: the raw data set (tag ``raw_dataset``); True: the first processed data set
            linked to the experiment (tag ``pq_datasets``) that is registered.

        Returns
        -------
        LocalDataSet
            A new data set loaded from the registry; the experiment's ``ds`` is not touched.

        Raises
        ------
        ValueError
            When no such data set is linked, or it cannot be loaded.
        """
        tags = self.get_mlflow_experiment().tags
        if processed:
            pieces = tag_pieces(tags.get("pq_datasets"))
            registered = registered_names(self.mlflow_client) if pieces else set()
            # A name whose first registration is under way, or was stopped, holds no data yet.
            name = next((piece for piece in pieces if piece in registered), None)
        else:
            name = linked_name(tags.get("raw_dataset"))
        if name is None:
            raise ValueError("No " + ("processed " if processed else "") + "dataset is linked to experiment "
                             + self.name + ".")
        dataset = LocalDataSet()
        dataset.load_registered_data(name)
        return dataset

    def get_models(self):
        """Rebuild a model zoo from the models registered on the experiment's processed data set.

        Returns
        -------
        LocalModelZoo
            A new zoo on the loaded processed data set (its tracking experiment is the data
            set's name, ":" and the experiment's name), holding for each registered model
            name the latest version that this experiment registered on that data set, under
            that name: the version its leaderboard shows.

        Raises
        ------
        ValueError
            When no processed data set is linked.
        """
        dataset = self.get_dataset(processed=True)
        zoo = LocalModelZoo(dataset=dataset, experiment_name=zoo_experiment_name(dataset.name, self.name))
        versions = list_model_versions_(mlflow_client=zoo.mlflow_client, dataset=dataset.name, **self.model_owner())
        for name, rows in versions.groupby("Name", sort=False):
            version = int(rows["Version"].iloc[-1])
            zoo.add_model(zoo.load_registered_model(name, version=version), name=name)
        return zoo

    def get_dataset_info(self):
        """The summary of the experiment's data set that the panels read.

        Returns
        -------
        dict
            "all_feature_names", "task_type", "feature_names" and "target_name"; without data,
            two empty names, "Classification", an empty list and an empty name.
        """
        if self.ds.data is None:
            return {"all_feature_names": ["", ""], "task_type": "Classification", "feature_names": [],
                    "target_name": ""}
        return {
            "all_feature_names": self.ds.all_feature_names,
            "task_type": self.ds.task_type,
            "feature_names": self.ds.feature_names,
            "target_name": self.ds.target_feature_name,
        }

    def model_owner(self, tags=None):
        """What selects the registered model versions that are this experiment's own: the
        keywords ``owner`` and ``legacy`` of :func:`kavrin.utils.registry.list_model_versions_`.

        Parameters
        ----------
        tags : dict, default=None
            The tag record as just read; None reads it.

        The records of the store's experiments, which tell whose the versions stored before
        versions named their experiment are, are read only when such a version is met.
        """
        return {"owner": self.experiment_id, "legacy": FoundOnUse(lambda: self.model_owners(tags)[0])}

    def model_owners(self, tags=None):
        """Whose the registered model versions are, as the records of the store's dashboard
        experiments tell it for versions stored before versions named their experiment.

        Parameters
        ----------
        tags : dict, default=None
            This experiment's tag record as just read; None reads it.

        Returns
        -------
        tuple
            ``(legacy, names)``: the ``legacy`` of :func:`kavrin.utils.registry.owner_of`,
            and the name of each dashboard experiment by id.
        """
        found = all_pages(self.mlflow_client.search_experiments, filter_string="tags.models LIKE '%'")
        records, names = {}, {}
        for experiment in found:
            if is_dashboard_experiment(experiment.tags):
                records[experiment.experiment_id] = tag_pieces(experiment.tags.get("models"))
                names[experiment.experiment_id] = experiment.name
        if tags is not None:
            records[self.experiment_id] = tag_pieces(tags.get("models"))
        return legacy_owners(records), names

    def _tidy_models(self):
        """Write on the versions stored before versions named their experiment whose they are,
        so that no record written later changes it; and tidy what a deletion stopped half-way
        left: a registered model without a version, and entries of the record of models that
        name no version of this experiment; and what a processing run stopped half-way left:
        links to processed data sets that hold no registration."""
        client = self.mlflow_client
        legacy, _ = self.model_owners()
        # Held, when no registration or deletion holds it, so that none is under way meanwhile:
        # an opening neither waits for one nor takes a registered model, or a link to a data
        # set, that one is filling.
        with registration_lock(client, wait=False) as held:
            by_name = zoo_model_versions(client)
            if held:
                for name, versions in by_name.items():
                    if not versions:
                        client.delete_registered_model(name)
                self._drop_links_without_data()
        versions = [version for listed in by_name.values() for version in listed]
        with store_writes(client.tracking_uri):
            settle_owners(client, versions, legacy)
        own = {str(version.tags.get("dataset")) + ":" + version.name for version in versions
               if owner_of(version.name, version.tags, legacy) == self.experiment_id}
        pieces = tag_pieces(self.get_mlflow_experiment().tags.get("models"))
        if any(piece not in own for piece in pieces):
            self._write_tag("models", SEPARATOR.join(piece for piece in pieces if piece in own))

    def _drop_links_without_data(self):
        """Unlink the processed data sets that hold no registration (a first registration
        killed after its link was written). Only while holding the registration lock: then no
        registration of such a name is under way."""
        pieces = tag_pieces(self.get_mlflow_experiment().tags.get("pq_datasets"))
        if not pieces:
            return
        registered = registered_names(self.mlflow_client)
        if any(piece not in registered for piece in pieces):
            self._write_tag("pq_datasets", SEPARATOR.join(piece for piece in pieces if piece in registered))

    def support_multiple_datasets(self):
        """Let the panels opened from now on choose among several data sets.

        An experiment that does so already is not written to, so that a notebook calling it
        runs on a store that cannot be written."""
        if self.get_mlflow_experiment().tags.get("single_dataset") != "False":
            self._write_tag("single_dataset", "False")

    def _write_tag(self, key, value):
        with store_writes(self.mlflow_client.tracking_uri):
            self.mlflow_client.set_experiment_tag(self.experiment_id, key, value)

    def _init_mlflow_settings(self):
        _, tracking_uri, _ = open_store()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = MlflowClient(tracking_uri=tracking_uri)
        # An experiment that exists is only read, so a store that cannot be written opens it.
        found = self.mlflow_client.get_experiment_by_name(self.name)
        if not self._restores and (found is None or found.lifecycle_stage == "deleted"):
            raise DeletedExperiment("Experiment %r is deleted (in another notebook, perhaps); it stays deleted, "
                                    "and nothing was done to it." % self.name)
        if found is None:
            check_new_experiment_name(self.name)
            try:
                with store_writes(tracking_uri):
                    self.experiment_id = self.mlflow_client.create_experiment(self.name, tags=dict(CREATION_TAGS))
                return
            except MlflowException:
                # Another process may have made it meanwhile.
                found = self.mlflow_client.get_experiment_by_name(self.name)
                if found is None:
                    raise
        self.experiment_id = found.experiment_id
        if found.lifecycle_stage == "deleted":
            with store_writes(tracking_uri):
                self.mlflow_client.restore_experiment(self.experiment_id)
            self.clear_tag = True

    def get_mlflow_experiment(self):
        """The tracking store's record of the experiment, read afresh (its ``tags`` are the tag record)."""
        return self.mlflow_client.get_experiment(self.experiment_id)

    def list_experiments(self):
        """List the experiments of the tracking store, without the model zoos', test suites'
        and the data-set registry's own.

        Returns
        -------
        pandas.DataFrame
            One row per experiment: "id", "name", "creation_time", "last_update_time" and
            "tags" (the tag dictionary as text).
        """
        rows = []
        for experiment in all_pages(self.mlflow_client.search_experiments):
            creation_time = convert_timestamp_to_datetime(experiment.creation_time)
            last_update_time = convert_timestamp_to_datetime(experiment.last_update_time)
            if "register_purpose" in experiment.tags or experiment.name == KAVRIN_DATASET_TAG:
                continue
            tags = "{" + ", ".join("'%s': '%s'" % item for item in experiment.tags.items()) + "}"
            rows.append({"id": experiment.experiment_id, "name": experiment.name, "creation_time": creation_time,
                         "last_update_time": last_update_time, "tags": tags})
        return pd.DataFrame(rows)

    @typed
    def _set_experiment_tag_(self, resources: str, name: str):
        """Write ``name`` into the tag ``resources``: it replaces ``raw_dataset``, and joins
        the names of a list tag (after those already there, once)."""
        if resources == "raw_dataset":
            value = name
        else:
            if SEPARATOR in name:
                raise ValueError("A name linked to an experiment cannot contain ',': " + repr(name) + ".")
            pieces = tag_pieces(self.get_mlflow_experiment().tags.get(resources))
            if name not in pieces:
                pieces.append(name)
            value = SEPARATOR.join(pieces)
        self._write_tag(resources, value)

    @forward(SUITE, LocalTestSuite.delete_registed_test, method="delete_registed_test", returns=False)
    def delete_testsuite(self, name: str, run_id: str): ...

    @typed
    def link_dataset(self, name: str, pq: bool = False):
        """Link a registered data set: the raw one (replacing it), or a processed one with ``pq``."""
        self._set_experiment_tag_("pq_datasets" if pq else "raw_dataset", name)

    @typed
    def register_dataset(self, dataset, name: str = None, tags: dict = None):
        """Register a processed data set and link it to the experiment, in one step.

        ``dataset`` is registered under ``name`` as this experiment's, replacing an earlier
        registration of that name that is this experiment's own (see
        :meth:`check_processed_name`), and the name joins ``pq_datasets``. Both happen or
        neither: when the registration fails, the store and the tags are as they were. A name
        the experiment links already is not written again, so registering it anew keeps every
        link of the experiment, its record of models included, and a process killed on the
        way leaves every link and one registration of the name, the earlier or the new one.
        A name linked for the first time is linked just before its registration completes:
        killed in between, the experiment links a name that holds no data set, which every
        reader passes over and the experiment's next opening or registration unlinks.

        Parameters
        ----------
        dataset : LocalDataSet
            The data set, holding data.
        name : str, default=None
            The registered name; the data set's own name when None.
        tags : dict, default=None
            Tags kept with the registration (see ``LocalDataSet.register``).

        Raises
        ------
        ValueError
            Before anything is written: for a name the registered-name rule refuses, one
            holding ",", one that would make the name of the model zoos' experiment on it
            ("<name>:<experiment>") longer than 500 characters, and one under which a data set
            is registered that is not this experiment's own processed data set, or that another
            experiment links, or that is this experiment's raw data set; each would be replaced.
        """
        if not isinstance(dataset, DataSetBase):
            raise type_error("dataset", "LocalDataSet", dataset)
        name = dataset.name if name is None else name
        self._finish_reset()
        self.check_processed_name(name)
        previous = self.get_mlflow_experiment().tags.get("pq_datasets")
        linked = name in tag_pieces(previous)
        written = None
        try:
            with dataset.registering(name=name, tags=tags, override=True, owner=self.experiment_id):
                # Again while the registration holds the store's lock: a data set registered
                # under that name since the check above is not replaced either.
                self.check_processed_name(name)
                if not linked:
                    written = self._link_processed(name)
        except BaseException as error:
            if written is not None:
                try:
                    self._take_back_link(name, previous, written)
                except Exception as failed:
                    error.add_note("The link to %r could not be taken back: %s: %s"
                                   % (name, type(failed).__name__, failed))
            raise

    def _link_processed(self, name):
        """Add ``name`` to ``pq_datasets``, in one write that also drops the links to names
        without data (none is being registered: the caller holds the registration lock);
        returns the value written."""
        pieces = tag_pieces(self.get_mlflow_experiment().tags.get("pq_datasets"))
        registered = registered_names(self.mlflow_client)
        value = SEPARATOR.join([piece for piece in pieces if piece in registered and piece != name] + [name])
        self._write_tag("pq_datasets", value)
        return value

    def _take_back_link(self, name, previous, written):
        """Unlink the processed data set ``name`` that was just linked by writing ``written``:
        ``pq_datasets`` gets its ``previous`` value back unless it changed meanwhile."""
        current = self.get_mlflow_experiment().tags.get("pq_datasets")
        if current == written:
            self._write_tag("pq_datasets", "" if previous is None else previous)
            return
        pieces = tag_pieces(current)
        if name in pieces:
            pieces.remove(name)
            self._write_tag("pq_datasets", SEPARATOR.join(pieces))

    def check_processed_name(self, name):
        """Refuse ``name`` as the name of a processed data set of this experiment, before
        anything is written (see :meth:`register_dataset`).

        A data set registered under ``name`` may be replaced only when it is this
        experiment's own (see :func:`own_processed`): its registration names this experiment
        with the mark :meth:`register_dataset` writes, or, registered before, the store shows
        that this experiment's processing made it (see :func:`made_by_processing`); an id
        the version before wrote on a data set a user registered makes it no more its own. Even then, a data set that another experiment links,
        or that is this experiment's raw data set, is refused. A data set a user registered
        (``LocalDataSet.register``, the registry hub's upload) is no experiment's: linking
        it makes it no more this experiment's than the processing run's name does.
        """
        check_exact("name", name, str)
        check_registered_name(name, "dataset")
        if SEPARATOR in name:
            raise ValueError("The processed dataset's name " + repr(name) + " holds " + repr(SEPARATOR)
                             + ", which an experiment cannot link; rename the dataset or the experiment.")
        zoo_name = zoo_experiment_name(name, self.name)
        if len(zoo_name) > LONGEST_EXPERIMENT_NAME:
            raise ValueError("The processed dataset's name %s is too long for experiment %s: the model zoos on it "
                             "would track into the experiment '<processed dataset>%s<experiment>' of %d characters, "
                             "and the store takes at most %d. Choose a name at least %d characters shorter."
                             % (shown_name(name), shown_name(self.name), ZOO_JOIN, len(zoo_name),
                                LONGEST_EXPERIMENT_NAME, len(zoo_name) - LONGEST_EXPERIMENT_NAME))
        registered, owner, marked = registration_owner(self.mlflow_client, name)
        if not registered:
            return
        users = []
        for experiment in dashboard_experiments(self.mlflow_client):
            raw, linked, models = linked_names(experiment.tags)
            if experiment.experiment_id == self.experiment_id:
                if name in raw:
                    users.append("this experiment (as its raw dataset)")
            elif name in raw + linked + models:
                users.append("experiment " + repr(experiment.name))
        if users:
            raise ValueError("A dataset named %r is registered and linked to %s; registering the processed dataset "
                             "under that name would replace it. Choose another name." % (name, " and ".join(users)))
        legacy = FoundOnUse(lambda: self.model_owners()[0])
        if own_processed(self.mlflow_client, self.experiment_id, self.name, name, owner, marked, legacy):
            return
        if owner is None or owner == self.experiment_id:
            held = versions_on(self.mlflow_client, name, legacy)
            first = ("the model versions registered on it, %s, with LocalModelZoo(LocalDataSet())"
                     ".delete_registered_model(<model>, %r), and then " % (", ".join(held), name)) if held else ""
            raise ValueError("A dataset named %r is registered, and the store does not show that this experiment's "
                             "processing registered it; registering the processed dataset under that name would "
                             "replace it. Choose another name, or, if it is no longer needed, delete %s%r in the "
                             "registry hub (the Delete button of its row on the DataSet tab of "
                             "RegistryPanel().show_panel())." % (name, first, name))
        if owner:
            whose = "it belongs to " + owner_text(self.mlflow_client, {OWNER_TAG: owner})
        else:
            whose = "it was registered outside this experiment's processing"
        raise ValueError("A dataset named %r is registered, and not by this experiment (%s); registering the processed "
                         "dataset under that name would replace it. Choose another name, or delete %r in the registry "
                         "hub (the Delete button of its row on the DataSet tab of RegistryPanel().show_panel()) if it "
                         "is no longer needed." % (name, whose, name))

    @typed
    def unlink_dataset(self, name: str, pq: bool = False):
        """Unlink a registered data set.

        Unlinking the raw data set clears the experiment (:meth:`clear`). Unlinking a
        processed data set removes it from ``pq_datasets`` and the models registered on it
        from ``models``; the other links stay. A name that is not linked changes nothing.
        """
        tags = self.get_mlflow_experiment().tags
        if not pq:
            if tags.get("raw_dataset") == name:
                self.clear()
            return
        pieces = tag_pieces(tags.get("pq_datasets"))
        if name not in pieces:
            return
        pieces.remove(name)
        self._write_tag("pq_datasets", SEPARATOR.join(pieces))
        if "models" in tags:
            models = [entry for entry in tag_pieces(tags["models"]) if not entry.startswith(name + ":")]
            self._write_tag("models", SEPARATOR.join(models))

    @typed
    def delete_model(self, name: str, dataset: str):
        """Delete this experiment's versions of the registered model ``name`` registered on
        ``dataset``, and unlink "<dataset>:<name>".

        Versions that another experiment registered under the same name stay, and so do
        those its reset gave up (see :meth:`clear`). The link goes once the versions are
        gone, so a failed deletion leaves both in place.

        Raises
        ------
        ValueError
            When the experiment has no version of that model on that data set; the message
            says whose the versions there are. A link to nothing is dropped all the same.
        """
        self._delete_versions(name, dataset, released=False)

    def _delete_versions(self, name, dataset, released):
        """Delete, as :meth:`delete_model` does, this experiment's versions of ``name`` on
        ``dataset``; with ``released``, those its reset gave up, which no link names."""
        tags = self.get_mlflow_experiment().tags
        client = self.mz.mlflow_client
        owner = self.model_owner(tags)
        try:
            with registration_lock(client):
                delete_registered_model_(mlflow_client=client, name=name, dataset=dataset,
                                         experiment_id=self.mz.experiment_id, released=released, **owner)
        except ValueError:
            # Refused before anything was deleted: the experiment holds nothing of that entry.
            if not released:
                self._unlink_model(tags, name, dataset, owner["legacy"])
            raise
        if not released:
            self._unlink_model(tags, name, dataset, owner["legacy"])

    def _settle_model(self, name, dataset, legacy, unnamed=None):
        """Write on the versions of ``name`` on ``dataset`` stored before versions named their
        experiment whose they are (see :func:`kavrin.utils.registry.settle_owners`): done
        before this experiment's record names the model or stops naming it, which would
        change it."""
        client = self.mlflow_client
        with store_writes(client.tracking_uri):
            settle_owners(client, [version for version in model_versions(client, name)
                                   if version.tags.get("dataset") == dataset], legacy, unnamed=unnamed)

    def _unlink_model(self, tags, name, dataset, legacy):
        entry = dataset + ":" + name
        if "models" in tags:
            if entry in tag_pieces(tags["models"]):
                self._settle_model(name, dataset, legacy)
            self._write_tag("models", SEPARATOR.join(piece for piece in tag_pieces(tags["models"]) if piece != entry))

    @typed
    def register_model(self, name: str, modelzoo: LocalModelZoo = None):
        """Register the zoo's model ``name`` (the experiment's own zoo ``mz`` by default) and
        link it as "<the zoo's data set>:<name>".

        The new version carries the experiment's id (tag "dashboard_experiment"): it is
        this experiment's from the moment it exists, whichever experiments register the
        same name. The versions of that name on that data set stored before versions named
        their experiment stay whose they were (or nobody's) before the link names them."""
        zoo = self.mz if modelzoo is None else modelzoo
        if SEPARATOR in name or SEPARATOR in zoo.dataset.name:
            raise ValueError("A model linked to an experiment cannot have ',' in its name or its dataset's name.")
        zoo.register(name, tags={OWNER_TAG: self.experiment_id})
        legacy, _ = self.model_owners()
        self._settle_model(name, zoo.dataset.name, legacy, unnamed=NO_OWNER)
        self._set_experiment_tag_("models", zoo.dataset.name + ":" + name)

    @typed
    def register_testsuite(self, name: str, test_result):
        """Log testsuite to experiment

        Parameters
        ----------
        name : str
            The registered name of the result.
        test_result : ValidationResult
            The result; its data-set name, model name(s) and inputs become the run tags
            "dataset", "model" and "inputs" (as literal text; NumPy numbers as plain numbers).
        """
        tags = {
            "dataset": str(plain_value(test_result.data)),
            "model": str(plain_value(test_result.model)),
            "inputs": str(plain_value(test_result.inputs)),
        }
        self.fs.register(name=name, test_result=test_result, tags=tags)

    def list_testsuite(self):
        """List registered testsuite

        Returns
        -------
        pandas.DataFrame
            The registered results, newest first: "Name", "Start Time" and "Tags".
        """
        frame = self.fs.list_registered_tests()
        return frame.iloc[:, 1:]

    @forward(SUITE, LocalTestSuite.export_report, returns=False)
    def export_report(self, path: str = "report.html"): ...

    @typed
    def report(self, testsuites: list = None):
        """Generate report of experiment; with ``testsuites`` None all testsuites are displayed.

        Parameters
        ----------
        testsuites : list, default=None
            Registered names, or dictionaries with "name" and optionally "run_id",
            "display_table" and "display_plot".

        Returns
        -------
        ipyvuetify.Card
            The report widget.
        """
        return self.fs.display_test_results(testsuite_name=self.name, test_list=testsuites)

    def clear(self):
        """Remove all records of this experiment, including all registered testsuites.

        The registered data sets and models stay in the store, and the hub lists them; the
        models registered until now are no longer among the experiment's (its leaderboards
        and ``get_models()``), whatever data set of the same name it registers later; the
        processed data sets its processing registered stay its own to replace, and those
        it linked that a user registered stay the user's.

        The reset is marked in the store before anything else is written and unmarked last:
        stopped on the way (a kill, a full disk), it is finished by the experiment's next
        opening on a writable store, or by its next processing run.
        """
        self.ds = LocalDataSet()
        mark_reset(self.mlflow_client, self.experiment_id)
        self._finish_reset()

    def _finish_reset(self):
        """Carry out the reset that :meth:`clear` marked, if it is not done yet. Every step may
        run again: a step done before changes nothing.

        It runs under the store's registration lock, and only while the mark is still there:
        another process may have finished the reset since the mark was read here, and set
        the experiment up again, which a stale finishing would undo."""
        client = self.mlflow_client
        if RESET_TAG not in self.get_mlflow_experiment().tags:
            return
        with registration_lock(client):
            tags = self.get_mlflow_experiment().tags
            if RESET_TAG not in tags:
                return
            # Before the record of models goes, which tells whose the versions registered
            # before versions named their experiment are.
            legacy, _ = self.model_owners(tags)
            versions = [version for listed in zoo_model_versions(client).values() for version in listed]
            with store_writes(client.tracking_uri):
                settle_owners(client, versions, legacy)
                for version in versions:
                    if owner_of(version.name, version.tags, legacy) == self.experiment_id \
                            and not is_released(version.tags):
                        client.set_model_version_tag(version.name, version.version, RELEASED_TAG, "True")
            for key in ("pq_datasets", "raw_dataset", "models"):
                self._write_tag(key, "")
            self._write_tag("single_dataset", "True")
            # Deleted as the suite deletes one, here under the lock this finishing holds.
            for run in registered_result_runs(client, self.fs.experiment_id):
                discard_run(client, run)
            try:
                with store_writes(client.tracking_uri):
                    client.delete_experiment_tag(self.experiment_id, RESET_TAG)
            except MlflowException:
                # Removed meanwhile by a process of an earlier version, which finishes resets without the lock.
                if RESET_TAG in self.get_mlflow_experiment().tags:
                    raise

    def _register_bulitin_dataset(self):
        dataset = LocalDataSet()
        registered = set(dataset.list_registered_data()["Name"])
        for registered_name, builtin_name in DEMO_DATASETS:
            if registered_name in registered:
                continue
            dataset.load(builtin_name)
            try:
                dataset.register(name=registered_name)
            except ValueError:
                # Another process may have registered it meanwhile.
                if registered_name not in set(dataset.list_registered_data()["Name"]):
                    raise
            except OSError as error:
                # A store that cannot be written opens without them.
                if cannot_write(error):
                    return
                raise
            registered.add(registered_name)

    @typed
    def data_load(self, dataset, register_name: str = None, override: bool = False):
        """Load dataset to experiment

        Every check runs before anything changes: a refused call leaves the experiment, its
        registered results and its tags as they were.

        Parameters
        ----------
        dataset : str or LocalDataSet
            A registered data-set name, loaded into ``ds``; or a data set, which is
            registered (under ``register_name``) and becomes ``ds`` itself.
        register_name : str, default=None
            The name to register a given data set under; its own name when None.
        override : bool, default=False
            Clear the experiment first (:meth:`clear`), which an experiment that already has
            a raw data set needs; an experiment working with several data sets keeps doing so.

        Raises
        ------
        ValueError
            "run exp.clear() or set override to True first" when the experiment has a raw
            data set and ``override`` is false; "No registered dataset <name>" for an unknown
            name; "Register name is exist, please change another one" for a taken name; a
            name holding "," (the processed data set named after it could not be linked).
        TypeError
            For a ``dataset`` that is neither a name nor a data set.
        """
        registered = set(LocalDataSet().list_registered_data()["Name"])
        if isinstance(dataset, str):
            if dataset not in registered:
                raise ValueError("No registered dataset " + dataset)
            check_listed_name(dataset, "dataset")
            new_name = None
        elif isinstance(dataset, DataSetBase):
            new_name = dataset.name if register_name is None else register_name
            check_registered_name(new_name, "dataset")
            check_listed_name(new_name, "dataset")
            if dataset.data is None:
                raise ValueError("The dataset holds no data to register.")
            if new_name in registered:
                raise ValueError("Register name is exist, please change another one")
        else:
            raise type_error("dataset", "str or LocalDataSet", dataset)
        tags = self.get_mlflow_experiment().tags
        if not override and linked_name(tags.get("raw_dataset")) is not None:
            raise ValueError("run exp.clear() or set override to True first")

        if override:
            multiple = tags.get("single_dataset") == "False"
            self.clear()
            if multiple:
                self.support_multiple_datasets()
        if new_name is None:
            self.ds.load_registered_data(dataset)
        else:
            dataset.register(name=new_name)
            self.ds = dataset
            self.register_name = new_name
        self._set_experiment_tag_("raw_dataset", self.ds.name if new_name is None else new_name)
        self.pq_data_name = (self.ds.name if new_name is None else new_name) + PROCESSED_INFIX + self.name

    def _launch(self, panel_class, from_tag):
        data_select_disable = False
        if from_tag:
            data_select_disable = self.get_mlflow_experiment().tags.get("single_dataset") == "True"
        return panel_class(experiment=self, data_select_disable=data_select_disable).show_panel()

    def data_summary(self):
        """Call data summary panel"""
        return self._launch(DataSummaryPanel, from_tag=False)

    def data_process(self):
        """Call data process panel"""
        return self._launch(DataProcessingPanel, from_tag=True)

    def eda_2d(self):
        """Call eda 2d panel"""
        return self._launch(EDA2DPanel, from_tag=False)

    def eda_3d(self):
        """Call eda 3d panel"""
        return self._launch(Scatter3DPanel, from_tag=False)

    def eda_multivariate(self):
        """Call eda multivariate panel"""
        return self._launch(EDAMultivariatePanel, from_tag=False)

    def model_compare(self):
        """Call model compare panel"""
        return self._launch(ModelComparePanel, from_tag=True)

    def model_train(self):
        """Call model train panel"""
        return self._launch(ModelZooPanel, from_tag=True)

    def model_tune(self):
        """Call model tune panel"""
        return self._launch(ModelTunePanel, from_tag=True)

    def model_leaderboard(self):
        """Call model leaderboard panel"""
        return self._launch(ModelLeaderboardPanel, from_tag=True)

    def model_test(self):
        """Call model test panel"""
        return self._launch(ModelTestPanel, from_tag=True)

    def test_explainability(self):
        """Call test explainability panel"""
        return self._launch(ExplainabilityPanel, from_tag=True)

    def test_weakness(self):
        """Call test weakness panel"""
        return self._launch(WeaknessSlicingPanel, from_tag=True)

    def test_fairness(self):
        """Call test fairness panel"""
        return self._launch(FairnessPanel, from_tag=True)
