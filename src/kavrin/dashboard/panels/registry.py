"""The registry hub: registered data sets (with CSV upload) and the dashboard experiments."""

from __future__ import annotations

import ast
import copy
import math
from io import StringIO

import ipyvuetify as v
import mlflow
import pandas as pd
from mlflow.client import MlflowClient
from mlflow.exceptions import MlflowException

from kavrin.dashboard.custom_widgets import KavrinFileInput, RegistryWidget
from kavrin.dashboard.custom_widgets.registry import ACTIONS
from kavrin.dashboard.experiment import (DEMO_DATASETS, RESET_TAG, DeletedExperiment, Experiment, mark_reset,
                                         own_processed, versions_on)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.dashboard.panels.component import custom_snackbar, json_safe_records
from kavrin.dashboard.panels.config import MODEL_PARAM_DICT
from kavrin.dashboard.utils.tag_record import LINK_TAGS, dashboard_experiments, linked_names
from kavrin.data._registration import registration_owner
from kavrin.data.dataset import LocalDataSet as DataSet
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import KAVRIN_DATASET_TAG
from kavrin.utils.helper import convert_timestamp_to_datetime
from kavrin.utils.naming import check_listed_name
from kavrin.utils.registry import (NO_OWNER, OWNER_TAG, FoundOnUse, experiments_with_results_,
                                   experiments_with_versions_, is_released, list_model_versions_,
                                   list_registered_tests_, owner_of, owner_text)
from kavrin.utils.store import store_writes
from kavrin.utils.tracking import get_mlflow_config

DEMO_NAMES = tuple(name for name, _ in DEMO_DATASETS)
# Partitions a data set always has (or gets from its split); only extra data sets can be deleted.
FIXED_SPLITS = ("main", "train", "test")
RECORD_TAGS = LINK_TAGS + ("single_dataset",)
ALL_CRUMB = {"text": "All", "disabled": False, "href": "all"}
PREVIEW_ROWS = 10
# Preview columns are keyed by position: a data column's name is only ever its caption, so a
# column named like an action ("delete", "view_detail", ...) is never drawn as one.
PREVIEW_KEY = "column_%d"
# The preview page has no row actions: every handler of one is unbound.
NO_ROW_ACTIONS = dict.fromkeys(handler[len("handle_"):] for handler, _ in ACTIONS.values())
NO_STEPS = "No processing steps recorded"
NOT_REGISTERED = "Not registered"
CLASH_MESSAGE = 'This name is registered before. Please check "Override" to register.'
# The card around each tab's registry pages.
CARD_STYLE = "padding: 20px"
# What a stored "inputs" text that cannot be read as a literal fails with.
_LITERAL_ERRORS = (ValueError, SyntaxError, TypeError, MemoryError, RecursionError)
# The words a stored literal has for non-finite numbers (the text form of a Python float).
_NON_FINITE = {"nan": float("nan"), "inf": float("inf")}


def _header(text, value, first=False):
    if first:
        return {"text": text, "align": "start", "sortable": False, "value": value}
    return {"text": text, "value": value}


def _crumb(text, disabled):
    return {"text": text, "disabled": disabled, "href": text}


def show_page(widget, headers, items, breadcrumbs, title, **handlers):
    """Show one page on a registry widget, its columns, rows, crumbs and title in one message,
    and set the handlers it names (``go_back=...`` sets ``handle_go_back``); the others stay."""
    with widget.hold_sync():
        widget.headers = headers
        widget.items = items
        widget.breadcrumbs = breadcrumbs
        widget.title = title
    for name, handler in handlers.items():
        setattr(widget, "handle_" + name, handler)


def _linked_anywhere(mlflow_client):
    """The names of the data sets that some dashboard experiment of the store links."""
    return {name for experiment in dashboard_experiments(mlflow_client)
            for names in linked_names(experiment.tags) for name in names}


def _display(value):
    """A stored value as a widget can send it: texts, finite numbers and None as they are,
    a non-finite number as None, else text."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    return str(value)


class _NonFiniteNumbers(ast.NodeTransformer):
    def visit_Name(self, node):
        if node.id in _NON_FINITE:
            return ast.copy_location(ast.Constant(_NON_FINITE[node.id]), node)
        return node


def _read_literal(text):
    """A stored literal text read back, its "nan" and "inf" as numbers; no code is run."""
    try:
        return ast.literal_eval(text)
    except ValueError:
        # Names are no literals: read again with the non-finite ones as numbers.
        return ast.literal_eval(_NonFiniteNumbers().visit(ast.parse(text, mode="eval")))


class RegistryPanel(BasePanel):
    """Panel for managing registry"""

    def __init__(self):
        experiment = Experiment(name=KAVRIN_DATASET_TAG)
        super().__init__(experiment=experiment, panel_height=300)
        _, tracking_uri, _ = get_mlflow_config()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = MlflowClient(tracking_uri=tracking_uri)
        self.exp = None
        self.exp_dict = None
        self.dataset_list = []
        self.all_dataset_list = []
        self.fs_list = []
        self.models = []
        self.params = {}
        self.param_dict = {"datasets": {}, "experiments": {}}
        self.sort_out_param()
        self.switch_dict = {
            "datasets": {"panel_func": self._datasets_panel, "update_func": None, "icon": "mdi-grid",
                         "display_name": "DataSet", "output_area": [], "latest_result": None},
            "experiments": {"panel_func": self._experiments_panel, "update_func": None, "icon": "mdi-test-tube",
                            "display_name": "Experiment", "output_area": [], "latest_result": None},
        }
        self.exp_registry_widget = RegistryWidget()
        self.ds_registry_widget = RegistryWidget()
        self.exp_registry_widget.guard = self.guard
        self.ds_registry_widget.guard = self.guard
        self._index_page_()
        self._dataset_page_()

    # -- the "DataSet" tab ---------------------------------------------------------------------------

    def _datasets_panel(self):
        """Build the "DataSet" tab once: the upload dialog above the registered data sets."""
        area = self.switch_dict["datasets"]
        if area["output_area"]:
            return
        self._get_all_datasets()
        register_btn = v.Btn(color="primary", class_="mt-3", style_="width: 100%", children=["Register"],
                             disabled=True)
        data_type_select = v.Select(class_="my-2", required=True, dense=True, outlined=True, hide_details=True,
                                    v_model="Main", label="Data Type", items=["Main", "Extra"])
        parent_dataset_wid = v.Select(class_="my-2", required=True, dense=True, outlined=True, hide_details=True,
                                      v_model=None, label="Dataset",
                                      items=[item["Name"] for item in self.all_dataset_list])
        register_name_wid = v.TextField(label="Data Name", class_="", v_model="Dataset", required=True,
                                        hide_details=True, dense=True, outlined=True)
        override = v.Checkbox(label="Override", hide_details=True, dense=True, v_model=False)
        file_input_wid = KavrinFileInput(style_="width: 100%", loading=False, hide_details=True,
                                         placeholder="Select a csv file", accept=".csv,text/csv", label="CSV File")
        snackbar = custom_snackbar("Data Registered", absolute=True, left=False)
        error_snackbar = custom_snackbar(CLASH_MESSAGE, color="error", absolute=True, left=False)
        fix_widgets = [file_input_wid, data_type_select]
        row_widgets = v.Col(style_="padding: 10px 24px 20px 24px;", children=list(fix_widgets))

        def register_data(widget, event, data):
            entry = file_input_wid.get_files()[0]
            text = entry["file_obj"].read().decode("utf-8")
            frame = pd.read_csv(StringIO(text))
            dataset = DataSet()
            name = register_name_wid.v_model
            try:
                if data_type_select.v_model == "Main":
                    # Refused as loading it into an experiment would refuse it.
                    check_listed_name(name, "dataset")
                    self._refuse_demonstration(name)
                    if frame.shape[0] == 0:
                        raise ValueError("The file %r has no rows; a dataset needs at least one." % entry.get("name"))
                    dataset.load_dataframe(frame)
                    replacing = bool(override.v_model)
                    if replacing:
                        self._refuse_replacing(name)
                    marked = []
                    try:
                        # The upload is nobody's: no experiment's processing run replaces it in turn.
                        with dataset.registering(name=name, override=replacing, owner=NO_OWNER):
                            if replacing:
                                # Again while the registration holds the store's lock.
                                self._refuse_replacing(name)
                            # Last before the upload is listed: an experiment on that name is
                            # owed its reset from then on, and a process killed before the
                            # reset is done leaves it to the experiment's next opening.
                            self._mark_resets(name, marked)
                    except BaseException as error:
                        # Not registered: the experiments keep their data, and so their setup.
                        self._take_back_resets(marked, error)
                        raise
                    self._finish_resets(marked, name)
                else:
                    parent = parent_dataset_wid.v_model
                    dataset.load_registered_data(parent)
                    if name in dataset.get_data_list():
                        if not override.v_model:
                            raise ValueError(CLASH_MESSAGE)
                        dataset.delete_extra_data(name)
                    dataset.set_raw_extra_data(data=frame, name=name)
                    # The parent stays whose it was, with one extra data set more.
                    with dataset.registering(name=parent, override=True):
                        pass
                self._dataset_page_()
                error_snackbar.v_model = False
                snackbar.v_model = True
                parent_dataset_wid.items = [item["Name"] for item in self.all_dataset_list]
            except Exception as error:
                error_snackbar.children = [str(error) or type(error).__name__]
                snackbar.v_model = False
                error_snackbar.v_model = True

        def observe_data_load(widget, event, data):
            if data == "Main":
                register_name_wid.label = "Data Name"
                row_widgets.children = fix_widgets + [register_name_wid, override, register_btn]
            elif data == "Extra":
                register_name_wid.label = "Extra Data Name"
                row_widgets.children = fix_widgets + [parent_dataset_wid, register_name_wid, override, register_btn]

        def observe_upload(widget, event, data):
            if not data:
                register_btn.disabled = True
                return
            register_name_wid.v_model = data[0]["name"][:-4]
            register_btn.disabled = False

        register_btn.on_event("click", self.guard(register_data))
        observe_data_load(None, None, "Main")
        data_type_select.on_event("change", self.guard(observe_data_load))
        file_input_wid.on_event("change", self.guard(observe_upload))
        activator = v.Btn(v_on="x.on", color="info", class_="my-1", dark=True, children=["Upload Data"])
        popup_widget = v.Dialog(
            width="450px", v_model=False,
            v_slots=[{"name": "activator", "variable": "x", "children": activator}],
            children=[
                v.Card(children=[v.CardTitle(class_="headline gray lighten-2", primary_title=True,
                                             children=["Upload Data"]), row_widgets]),
                snackbar, error_snackbar,
            ],
        )
        self.register_btn, self.data_type_select, self.parent_dataset_wid = register_btn, data_type_select, \
            parent_dataset_wid
        self.register_name_wid, self.override, self.file_input_wid = register_name_wid, override, file_input_wid
        self.snackbar, self.error_snackbar, self.row_widgets = snackbar, error_snackbar, row_widgets
        self.popup_widget = popup_widget
        self._register_data, self._observe_data_load, self._observe_upload = \
            register_data, observe_data_load, observe_upload
        area["output_area"] = [v.Card(style_=CARD_STYLE, children=[popup_widget, self.ds_registry_widget])]

    def _reset_experiments_of(self, dataset_name):
        """Clear the dashboard experiments whose raw data set is ``dataset_name``, reporting each."""
        marked = []
        self._mark_resets(dataset_name, marked)
        self._finish_resets(marked, dataset_name)

    def _mark_resets(self, dataset_name, marked):
        """Mark the reset (see :meth:`Experiment.clear`) of each dashboard experiment whose raw data
        set is ``dataset_name``; an experiment deleted meanwhile (in another notebook, say) is
        passed over. Only tags are read and written, so it may run while the registration lock
        is held.

        Each marked experiment is appended to ``marked`` as it is marked, as ``(record,
        processed, written)``: its record of ``exps``, the processed data sets it linked, and
        whether the mark was written here (an experiment may be owed a reset already).
        """
        self._get_experiments_()
        for record in self.exps:
            if record["dataset"] != dataset_name:
                continue
            try:
                found = self.mlflow_client.get_experiment(record["id"])
                if found.lifecycle_stage != "active":
                    continue
                written = RESET_TAG not in found.tags
                if written:
                    mark_reset(self.mlflow_client, record["id"])
            except MlflowException:
                if not self._is_active(record["id"]):
                    continue
                raise
            marked.append((record, linked_names(found.tags)[1], written))

    def _take_back_resets(self, marked, error):
        """Remove the reset marks :meth:`_mark_resets` wrote (``marked``) when what they were for
        did not happen; a mark that cannot be removed is noted on ``error``, and the reset it
        asks for is carried out at the experiment's next opening."""
        for record, _, written in marked:
            if not written:
                continue
            try:
                with store_writes(self.mlflow_client.tracking_uri):
                    self.mlflow_client.delete_experiment_tag(record["id"], RESET_TAG)
            except Exception as failed:
                error.add_note("Experiment %r may still be marked for a reset, which its next opening carries "
                               "out: %s: %s" % (record["name"], type(failed).__name__, failed))

    def _finish_resets(self, marked, dataset_name):
        """Carry out the resets :meth:`_mark_resets` marked (``marked``), reporting each.

        Only experiments that are still active are cleared: one deleted meanwhile (in another
        notebook, say) stays deleted. Their processed data sets stay registered (models may be
        registered on them); those that no experiment links any more are listed with the
        registered data sets from then on, where they can be deleted, and a last line names them."""
        processed = []
        for record, names, _ in marked:
            try:
                # Its opening carries out the reset its mark asks for; told here if it cannot.
                experiment = Experiment._open_without_data(record["name"])
                experiment._finish_reset()
            except Exception as error:
                if isinstance(error, DeletedExperiment) or not self._is_active(record["id"]):
                    continue
                raise
            processed += names
            print("Experiment " + experiment.name + " is reset because it is related to data " + dataset_name)
        if processed:
            linked = _linked_anywhere(self.mlflow_client)
            registered = set(DataSet().list_registered_data()["Name"])
            kept = [name for name in dict.fromkeys(processed) if name in registered and name not in linked]
            if kept:
                print("Their processed datasets stay registered and are listed among the registered datasets, "
                      "where they can be deleted: " + ", ".join(kept))

    def _is_active(self, experiment_id):
        """Whether the experiment of that id is still in the store, not deleted."""
        try:
            return self.mlflow_client.get_experiment(experiment_id).lifecycle_stage == "active"
        except MlflowException:
            return False

    def _dataset_page_(self):
        """Show the registered data sets on the data-set widget."""
        self._get_all_datasets()
        show_page(self.ds_registry_widget,
                  [_header("Name", "Name", first=True), _header("Updated Time", "Updated Time"),
                   _header("Detail", "view_detail"), _header("Delete", "delete")],
                  self.all_dataset_list, [dict(ALL_CRUMB, disabled=True)], "Registered Datasets",
                  go_back=self._go_back2_, view_detail_item=self._view_dataset_, delete_item=self._delete_dataset_)

    def _go_back2_(self, page=None):
        """Breadcrumbs of the data-set widget: "All" to the list, else the data set on show."""
        if page == "All":
            self._dataset_page_()
        else:
            self._view_dataset_(self.dataset_name)

    def _get_all_datasets(self, splitted=False):
        """Rebuild ``all_dataset_list`` from one listing of the registered data sets, newest first.

        A data set tagged "splitted" appears only when the tag equals the text of ``splitted``,
        or when no dashboard experiment links it: the split data sets are the processed ones,
        shown on the pages of the experiments that link them, and one that lost its
        experiment (reset or deleted) is listed here, where it can be deleted.
        """
        listing = DataSet().list_registered_data()
        self.all_dataset_list = []
        listing = listing.sort_values("Updated Time", ascending=False, kind="stable")
        linked = None
        for record in listing.to_dict("records"):
            tags = record.get("Tags") or {}
            record["Tags"] = {str(key): _display(value) for key, value in tags.items()}
            record["disable_detail"] = False
            if record["Name"] in DEMO_NAMES:
                record["disable_delete"] = True
            if "splitted" in tags and tags["splitted"] != str(bool(splitted)):
                if linked is None:
                    linked = _linked_anywhere(self.mlflow_client)
                if splitted or record["Name"] in linked:
                    continue
            self.all_dataset_list.append(record)

    def _view_dataset_(self, dataset):
        """Show the data splits of one registered data set."""
        self.dataset_name = dataset
        show_page(self.ds_registry_widget,
                  [_header("Data", "Name", first=True), _header("Sample Size", "sample_size"),
                   _header("Preview", "view_processing"), _header("Delete", "delete")],
                  self._get_data_splits(ds_name=dataset["Name"]), [dict(ALL_CRUMB), _crumb(dataset["Name"], True)],
                  "Data Details",
                  go_back=self._go_back2_, view_processing_item=self._view_perview_, delete_item=self._delete_detail_)

    @typed
    def _get_data_splits(self, ds_name: str):
        """The splits of the registered data set ``ds_name`` with their sizes; empty when they
        cannot be read. Only extra data sets can be deleted."""
        splits = []
        try:
            listing = DataSet().list_registered_data(ds_name)
            sizes = ast.literal_eval(listing.loc[0, "Tags"]["data_splits"])
            for name, size in sizes.items():
                splits.append({"Name": name, "sample_size": _display(size), "disable_delete": name in FIXED_SPLITS})
        except Exception:
            return []
        return splits

    def _view_perview_(self, dataset):
        """Show the first rows of one split of the data set on show, every cell as a value."""
        loaded = DataSet()
        loaded.load_registered_data(self.dataset_name["Name"])
        # Each column keeps its own type (a whole-table array would turn them all into one).
        frame = loaded.get_frame(dataset["Name"]).iloc[:PREVIEW_ROWS]
        keys = [PREVIEW_KEY % position for position in range(frame.shape[1])]
        show_page(self.ds_registry_widget,
                  [{"text": str(column), "value": key} for column, key in zip(frame.columns, keys)],
                  json_safe_records(frame.set_axis(keys, axis=1)),
                  [dict(ALL_CRUMB), _crumb(self.dataset_name["Name"], False), _crumb(dataset["Name"], True)],
                  "Preview", go_back=self._go_back2_, **NO_ROW_ACTIONS)

    def _delete_detail_(self, detail):
        """Delete an extra data set of the data set on show, and show its splits again."""
        dataset = DataSet()
        dataset.load_registered_data(self.dataset_name["Name"])
        if detail["Name"] in dataset.get_extra_data_list():
            dataset.delete_extra_data(detail["Name"])
            # It stays whose it was, with one extra data set less.
            with dataset.registering(name=self.dataset_name["Name"], override=True):
                pass
        self._view_dataset_(self.dataset_name)

    def _refuse_with_models(self, name, way_on):
        """Refuse to delete or replace the data set ``name`` while model versions are registered
        on it, naming them and their experiments: they would stay without the data they were
        trained and scored on. ``way_on`` ends the message, with %s for how to delete them."""
        held = versions_on(self.mlflow_client, name, FoundOnUse(lambda: self.experiment.model_owners()[0]))
        if held:
            raise ValueError("The dataset %r is kept, as models are registered on it: %s. " % (name, ", ".join(held))
                             + way_on % ("LocalModelZoo(LocalDataSet()).delete_registered_model(<model>, %r)" % name))

    def _refuse_deleting_with_models(self, name):
        """Refuse to delete the data set ``name`` while model versions are registered on it."""
        self._refuse_with_models(name, "Delete those versions first (%s), then the dataset.")

    def _refuse_demonstration(self, name):
        """Refuse an upload under the name of a demonstration data set, which the hub keeps as
        it is (its Delete is not offered either): experiments and the example notebook load it,
        and they register it again only when it is missing."""
        if name in DEMO_NAMES:
            raise ValueError("%r is the name of a demonstration dataset, which the hub keeps as it is: experiments "
                             "and the example notebook load it. Upload the file under another name." % name)

    def _refuse_replacing(self, name):
        """Refuse an upload that would replace the registered data set ``name``: an experiment's
        processed data set, which its processing registered and it links (its own next run
        replaces it), or a data set that model versions are registered on, as its deletion
        is refused. A data set a user registered is replaced, as Override says."""
        registered, owner, marked = registration_owner(self.mlflow_client, name)
        if not registered:
            return
        legacy = FoundOnUse(lambda: self.experiment.model_owners()[0])
        for experiment in dashboard_experiments(self.mlflow_client):
            if name not in linked_names(experiment.tags)[1]:
                continue
            # Whose it is by the rule the experiment's processing run follows.
            if own_processed(self.mlflow_client, experiment.experiment_id, experiment.name, name, owner, marked,
                             legacy):
                raise ValueError("The dataset %r is the processed dataset of experiment %r, registered by its "
                                 "processing; an upload does not replace it. Choose another name."
                                 % (name, experiment.name))
        self._refuse_with_models(name, "Choose another name, or delete those versions first (%s).")

    def _delete_dataset_(self, dataset):
        """Delete a registered data set, clearing the experiments whose raw data set it is; one
        that models are registered on is kept."""
        self._refuse_deleting_with_models(dataset["Name"])
        self._reset_experiments_of(dataset["Name"])
        DataSet().delete_registered_data(dataset["Name"])
        self._dataset_page_()

    # -- the "Experiment" tab ------------------------------------------------------------------------

    def _experiments_panel(self):
        """Open the "Experiment" tab: its widget, with the experiment list afresh."""
        area = self.switch_dict["experiments"]
        if not area["output_area"]:
            # In a card like the data-set tab's: the table keeps off the edge of the content.
            area["output_area"] = [v.Card(style_=CARD_STYLE, children=[self.exp_registry_widget])]
        self._index_page_()

    def _index_page_(self):
        """Show the dashboard experiments on the experiment widget."""
        self._get_experiments_()
        show_page(self.exp_registry_widget,
                  [_header("Name", "name", first=True), _header("Last Update Time", "last_update_time"),
                   _header("DataSet", "dataset"), _header("Detail", "view_detail"),
                   _header("Processing", "view_processing"), _header("Model", "view_model"),
                   _header("Testsuite", "view_testsuite"), _header("Delete", "delete")],
                  self.exps, [dict(ALL_CRUMB, disabled=True)], "Experiments",
                  go_back=self._go_back_, view_detail_item=self._view_detail_,
                  view_processing_item=self._view_processing_, view_model_item=self._view_model_,
                  view_testsuite_item=self._view_testsuite_, delete_item=self._delete_experiment_)

    def _go_back_(self, page=None):
        """Breadcrumbs of the experiment widget: "All" to the list, an experiment's name to its models."""
        if page == "All":
            self._index_page_()
        elif page == "DataSets":
            self._dataset_page_()
        else:
            for record in self.exps:
                if record["name"] == page:
                    self._view_model_(record)
                    break

    def _get_experiments_(self):
        """Rebuild ``exps``: one record per dashboard experiment, from one search of experiments
        and one search of their runs."""
        candidates = [experiment for experiment in dashboard_experiments(self.mlflow_client)
                      if "register_purpose" not in experiment.tags
                      and experiment.name not in (KAVRIN_DATASET_TAG, "Default")]
        with_results = experiments_with_results_(self.mlflow_client, [e.experiment_id for e in candidates])
        with_versions = experiments_with_versions_(self.mlflow_client)
        self.exps = []
        for experiment in candidates:
            tags = dict(experiment.tags)
            # The flags come from the names that the experiment's pages read.
            raw, processed, models = linked_names(tags)
            for key in RECORD_TAGS:
                tags.pop(key, None)
            self.exps.append({
                "id": experiment.experiment_id,
                "name": experiment.name,
                "creation_time": convert_timestamp_to_datetime(experiment.creation_time),
                "last_update_time": convert_timestamp_to_datetime(experiment.last_update_time),
                "dataset": raw[0] if raw else "",
                "tags": "{" + ", ".join("'%s': '%s'" % item for item in tags.items()) + "}",
                "disable_detail": not (raw or processed),
                "disable_processing": not processed,
                "disable_model": not models and experiment.experiment_id not in with_versions,
                "disable_testsuite": experiment.experiment_id not in with_results,
            })

    def _delete_experiment_(self, item=None):
        """Clear a dashboard experiment, delete its tracking experiment and list the rest. One
        deleted meanwhile (in another notebook, say) is left as it is."""
        try:
            Experiment._open_without_data(item["name"]).clear()
        except DeletedExperiment:
            self._index_page_()
            return
        for record in self.exps:
            if record["name"] == item["name"]:
                self.mlflow_client.delete_experiment(record["id"])
                break
        self._index_page_()

    def _view_detail_(self, exp):
        """Show the splits of the data sets an experiment links: its raw data set, then its
        processed ones."""
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        raw, processed, _ = linked_names(self.exp.tags)
        rows = [{"dataset": name, **split} for name in raw + [name for name in processed if name not in raw]
                for split in self._get_data_splits(ds_name=name)]
        show_page(self.exp_registry_widget,
                  [_header("DataSet", "dataset", first=True), _header("Data", "Name"),
                   _header("Sample Size", "sample_size")],
                  rows, [dict(ALL_CRUMB), _crumb(self.exp.name, True)], "Data Details", go_back=self._go_back_)

    def _get_process_steps(self, exp):
        """The preprocessing of each processed data set an experiment links, one row per feature,
        read from the tags it was registered with; a data set without recorded steps, or no
        longer registered, has one row that says so."""
        experiment = self.mlflow_client.get_experiment_by_name(exp["name"])
        if experiment is None:
            raise ValueError("No experiment named %r." % exp["name"])
        _, processed, _ = linked_names(experiment.tags)
        rows = []
        for name in processed:
            listing = DataSet().list_registered_data(name)
            if listing.empty:
                rows.append({"dataset": name, "name": NOT_REGISTERED})
                continue
            preprocessing = listing.loc[0, "Tags"].get("preprocessing")
            if not isinstance(preprocessing, dict) or not isinstance(preprocessing.get("features"), list):
                rows.append({"dataset": name, "name": NO_STEPS})
                continue
            settings = preprocessing.get("global_settings") or {}
            active = settings.get("active") or []
            for feature in copy.deepcopy(preprocessing["features"]):
                feature.pop("missing", None)
                feature.pop("unique", None)
                feature["active"] = "Yes" if feature.get("name") in active else "-"
                for role in ("sample_weight", "target_feature"):
                    feature[role] = "Yes" if role in settings and settings[role] == feature.get("name") else "-"
                rows.append({"dataset": name, **{str(key): _display(value) for key, value in feature.items()}})
        return rows

    def _view_processing_(self, exp):
        """Show the preprocessing steps of the processed data sets an experiment links."""
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        rows = self._get_process_steps(exp)
        headers = [_header("DataSet", "dataset", first=True), _header("Name", "name")] + [
            _header(text, value) for text, value in (
                ("Type", "type"), ("Active", "active"), ("Imputation", "imputation"), ("Binning", "binning"),
                ("Encoding", "encoding"), ("Scaling", "scaling"), ("Target", "target_feature"),
                ("Sample Weight", "sample_weight"))]
        show_page(self.exp_registry_widget, headers, rows, [dict(ALL_CRUMB), _crumb(self.exp.name, True)],
                  "Processing", go_back=self._go_back_)

    def _view_model_(self, exp):
        """Show the models registered on the data sets an experiment links (its processed data
        sets and those its model links name), and the versions it registered on other data
        sets (such as those of the data a reset dropped), one row per version."""
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        _, processed, models = linked_names(self.exp.tags)
        self.ds_names = processed + [name for name in models if name not in processed]
        self._get_models_()
        show_page(self.exp_registry_widget,
                  [_header("Name", "Name", first=True), _header("Version", "Version"), _header("DataSet", "dataset"),
                   _header("Parameters", "view_model"), _header("Delete", "delete")],
                  self.models, [dict(ALL_CRUMB), _crumb(self.exp.name, True)], "Model",
                  go_back=self._go_back_, view_model_item=self._view_parameter_, delete_item=self._delete_model_)

    def _get_models_(self):
        """Rebuild ``models`` from one listing of the model versions registered on the data sets
        of ``ds_names``, or by the experiment on show; their parameters are read when asked for."""
        versions = list_model_versions_(mlflow_client=self.mlflow_client)
        self.models = []
        for record in versions.to_dict("records"):
            dataset = record["Tags"].get("dataset")
            if dataset not in self.ds_names and record["Tags"].get(OWNER_TAG) != self.exp.experiment_id:
                continue
            record["Tags"] = {str(key): _display(value) for key, value in record["Tags"].items()}
            record = {str(key): _display(value) for key, value in record.items()}
            record["dataset"] = dataset
            self.models.append(record)
        self.params = {}

    def _get_registered_model_params(self, model):
        """The parameter table of the version of a model that its row shows (loaded once)."""
        key = (model["Name"], int(model["Version"]))
        if key not in self.params:
            loaded = self.model_zoo.load_registered_model(model["Name"], version=key[1])
            shown = MODEL_PARAM_DICT.get(type(loaded).__name__, {})
            rows = [{"Parameter": name, "Value": str(value)} for name, value in loaded.get_params().items()
                    if name in shown]
            self.params[key] = {"desserts": rows,
                                "headers": [{"text": "Parameter", "value": "Parameter"},
                                            {"text": "Value", "value": "Value"}]}
        return self.params[key]

    def _view_parameter_(self, model):
        """Show the parameters of one registered model version."""
        table = self._get_registered_model_params(model)
        crumbs = [dict(ALL_CRUMB), _crumb(self.exp.name, False),
                  _crumb(model["Name"] + " (version " + str(model["Version"]) + ")", True)]
        show_page(self.exp_registry_widget, table["headers"], table["desserts"], crumbs, "Parameters",
                  go_back=self._go_back_)

    def _delete_model_(self, model):
        """Delete the experiment's versions of a registered model on the row's data set, and list
        the models again: those it gave up when it was reset for such a row, the others for
        any other. A version that another experiment registered stays, and the page says
        whose it is."""
        # The version as the store holds it now (the row shows its tags as text).
        tags = self.mlflow_client.get_model_version(model["Name"], str(model["Version"])).tags
        dataset = tags.get("dataset", model["dataset"])
        legacy, _ = self.experiment.model_owners()
        owner = owner_of(model["Name"], tags, legacy)
        if owner != self.exp.experiment_id:
            where = "that experiment" if owner else "the model zoo that registered it"
            whose = owner_text(self.mlflow_client, tags, model["Name"], legacy)
            raise ValueError("Version %s of %s belongs to %s, not to experiment %r: delete it from %s."
                             % (model["Version"], model["Name"], whose, self.exp.name, where))
        experiment = Experiment._open_without_data(self.exp.name)
        experiment._delete_versions(model["Name"], dataset, released=is_released(tags))
        self._view_model_(self.exp_dict)

    def _view_testsuite_(self, exp):
        """Show the test results registered in an experiment."""
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self._get_testsuite_()
        show_page(self.exp_registry_widget,
                  [_header("Name", "Name", first=True), _header("Update Time", "update_time"),
                   _header("DataSet", "dataset"), _header("Model", "model"), _header("Data", "data"),
                   _header("Delete", "delete")],
                  self.fs_list, [dict(ALL_CRUMB), _crumb(self.exp.name, True)], "Testsuite",
                  go_back=self._go_back_, delete_item=self._delete_testsuite_)

    def _get_testsuite_(self):
        """Rebuild ``fs_list`` from one listing of the experiment's results. A row shows what can
        be read of it: a result without run tags, or whose "inputs" is no literal, still shows."""
        listing = list_registered_tests_(mlflow_client=self.mlflow_client, experiment_id=self.exp.experiment_id)
        self.fs_list = []
        shortened = "_pq_" + self.exp.name
        for run_id, name, start_time, tags in zip(listing["Id"], listing["Name"], listing["Start Time"],
                                                   listing["Tags"]):
            record = {
                "ID": run_id,
                "Name": name,
                "update_time": start_time,
                "dataset": str(tags.get("dataset", "")).replace(shortened, "_pq"),
                "model": str(tags.get("model", "")),
            }
            try:
                inputs = _read_literal(tags.get("inputs", ""))
            except _LITERAL_ERRORS:
                inputs = None
            if isinstance(inputs, dict):
                if "dataset" in inputs:
                    record["data"] = _display(inputs["dataset"])
                elif "test_dataset" in inputs:
                    record["data"] = _display(inputs["test_dataset"])
            self.fs_list.append(record)

    def _delete_testsuite_(self, fs):
        """Delete one registered result of the experiment on show, and list its results again."""
        Experiment._open_without_data(self.exp.name).delete_testsuite(name=fs["Name"], run_id=fs["ID"])
        self._view_testsuite_(self.exp_dict)

    def show_panel(self):
        """Get whole registry panel"""
        if self.whole_panel is not None:
            return self.whole_panel
        navigator_list = self.navigator(title="Registry Hub", tab_area=True, select_list=[])
        self.panel_template(navigator_list)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        self.selected_item.on_event("change", switch_btn)
        return self.whole_panel
