"""The data processing panel: task setting, feature types and preprocessing per feature, then a
sample, a split and the registration of the processed data set, linked to the experiment."""

from __future__ import annotations

import warnings

import ipyvuetify as v
import numpy as np
import pandas as pd

from kavrin.dashboard.custom_widgets.data_process import (
    BINS,
    NO_STEP,
    SAMPLE_RATIO,
    SAMPLE_SEED,
    SPLIT_SEED,
    TEST_RATIO,
    BinningWidget,
    DataProcessWidget,
    EncodingWidget,
    ImputationWidget,
    ScalingWidget,
    SplitAndSampleWidget,
)
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._data_views import TABLE_TYPES, SummaryCache, load_chosen, type_of
from kavrin.dashboard.panels.base import BasePanel
from kavrin.dashboard.utils.setting_values import setting_value
from kavrin.data.preprocessing.imputation import refuse_misfit_constant
from kavrin.data.subsampling.base import SubSampling
from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, MIXED, NUMERICAL, REGRESSION
from kavrin.utils.store import LeftoverWarning
from kavrin.utils.validation import require_binary_target, require_target_values

STEP_COLUMNS = ("imputation", "binning", "encoding", "scaling")
TABLE_COLUMNS = ("name", "missing", "unique", "type") + STEP_COLUMNS
HEADERS = [
    {"text": "Feature", "align": "start", "value": "name"},
    {"text": "Type", "value": "type"},
    {"text": "Unique", "value": "unique"},
    {"text": "Missing", "value": "missing"},
    {"text": "Imputation", "value": "imputation", "sortable": False},
    {"text": "Binning", "value": "binning", "sortable": False},
    {"text": "Encoding", "value": "encoding", "sortable": False},
    {"text": "Scaling", "value": "scaling", "sortable": False},
]
# The data-set method of each step column.
STEP_METHODS = {"imputation": "impute_missing", "binning": "bin_numerical", "encoding": "encode_categorical",
                "scaling": "scale_numerical"}


def _number(text, convert, what):
    try:
        return convert(text)
    except (TypeError, ValueError):
        kind = "a whole number" if convert is int else "a number"
        raise ValueError("The " + what + " must be " + kind + ", got " + repr(text) + ".") from None


def _whole_number(text, what, feature):
    return _number(text, int, what + " of feature " + str(feature))


def step_call(column, label, feature):
    """The data-set call that the step label ``label`` of ``column`` stands for, or None for "-".

    Returns
    -------
    tuple or None
        (method name, keyword arguments) for ``feature``: "Mean" gives ``impute_missing`` with
        the method "mean", "Constant: 0" the method "constant" and the fill value "0" (the
        text, blanks removed), "Uniform: 10" ``bin_numerical`` with 10 bins, "Onehot"
        ``encode_categorical``, "Minmax: [0, 1]" ``scale_numerical`` with the range (0, 1).

    Raises
    ------
    ValueError
        For a bin count that "Bins" does not take, a range bound that is no whole number, or a
        range without two bounds.
    """
    if label == NO_STEP:
        return None
    method, value = label.lower(), None
    if ":" in method:
        pieces = label.replace(" ", "").split(":")
        method, value = pieces[0].lower(), pieces[1]
    settings = {"features": [feature], "method": method}
    if column == "imputation":
        settings["fill_value"] = value
    elif column == "binning":
        settings["bins"] = setting_value(value, dict(BINS, label="Bins of feature " + str(feature)))
    elif column == "scaling":
        bounds = None
        if value is not None:
            parts = value.strip("[]").split(",")
            if len(parts) < 2:
                raise ValueError("The min-max range of feature " + str(feature) + " needs two bounds, got "
                                 + repr(value) + ".")
            bounds = (_whole_number(parts[0], "range bound", feature), _whole_number(parts[1], "range bound", feature))
        settings["minmax_range"] = bounds
    return STEP_METHODS[column], settings


class DataProcessingPanel(BasePanel):
    """Panel for data processing

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment; the processed data set is registered as the chosen data
        set's name, "_pq_" and the experiment's name, and linked to it.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        Handed to the panel base; the panel has no settings of its own.

    Notes
    -----
    Each run starts from the chosen data set as loaded (with the types changed here), in a
    copy of its own: neither the experiment's data set nor an earlier run's sample or split
    reaches it. Date and mixed features have no row in the table and never become active.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        if self.ds.data is not None:
            self.ds.reset_preprocess()
        self.switch_dict = {"processing": {"panel_func": self._processing_panel, "update_func": None,
                                           "output_area": [], "latest_result": None, "display_name": "Processing"}}
        impute_widget = ImputationWidget(features=[], disabled=False)
        binning_widget = BinningWidget(features=[], disabled=False)
        scaling_widget = ScalingWidget(features=[], disabled=False)
        encoding_widget = EncodingWidget(features=[], disabled=False)
        split_widget = SplitAndSampleWidget()
        self.dp = DataProcessWidget(headers=[dict(header) for header in HEADERS], rows=[],
                                    impute_widget=impute_widget, binning_widget=binning_widget,
                                    encoding_widget=encoding_widget, scaling_widget=scaling_widget,
                                    other_setting_widget=split_widget, target_features=[])
        for widget in (impute_widget, binning_widget, scaling_widget, encoding_widget):
            widget.parent_set_func = self.guard(self._set_preprocess_)
        # Its range and bins are refused before any label is set.
        scaling_widget.guard = binning_widget.guard = self.guard
        split_widget.parent_process_func = self.guard(self._process_)
        # A run reports its failure as the widget's "fail" state, with the error's message.
        split_widget.parent_split_func = component.guarded(self._split_, self._show_run_error, finish=self._end_run,
                                                           reraise=lambda: self.raise_errors)
        self.dp.handle_select_feature_func = self.guard(self._select_features_)
        self.dp.handle_change_feature_type = self.guard(self._change_feature_type_)
        self.dp.update_table_func = self.guard(self._update_table_)
        self.active_features = []
        self.summary_table = None
        self.notice = v.Alert(type="info", dense=True, text=True, class_="mb-2 d-none", children=[])
        # The notice's lines: the features left out of processing, and why the chosen target
        # cannot be classified as it stands.
        self._notes = {"left_out": None, "target": None}
        self._line_break = v.Html(tag="br", children=[])
        self.dp.observe(lambda change: self._note_target(), names=["target_feature", "task_type"])
        self._summaries = SummaryCache()
        self.error_list = self.get_loading_error()

    # -- the tab -------------------------------------------------------------------------------

    def _processing_panel(self):
        tab = self.switch_dict["processing"]
        if not tab["output_area"]:
            tab["output_area"] = [self.notice, self.dp]

    # -- data set, features and types -------------------------------------------------------------

    def _usable_names(self):
        """The features the table can hold: numerical and categorical ones, in column order."""
        return [name for name, kind in zip(self.ds.all_feature_names, self.ds.all_feature_types) if kind in TABLE_TYPES]

    def _select_dataset_(self):
        """Fill the task setting, the table and the widgets from the panel's data set.

        The target is the data set's own, with the data set's task type (the last feature,
        with the task type of its type, when it has none); a target that the table cannot hold
        (a mixed or date feature) is still offered and shown, so that the run names it instead
        of quietly taking another feature.
        """
        names = self._usable_names() if self.ds.data is not None else []
        left_out = [name for name in self.ds.all_feature_names if name not in names]
        # A protected feature takes no role: it is kept apart for the fairness tests.
        protected = self._protected()
        roles = [name for name in names if name not in protected]
        target = self.ds.target_feature_name if self.ds.data is not None else None
        if target is None:
            target = roles[-1] if roles else None
        dp = self.dp
        with dp.hold_sync():
            dp.target_features = roles + [target] if target is not None and target not in roles else list(roles)
            dp.sample_weights = [name for name in roles if name != target]
            dp.target_feature = target
            # The data set's own target keeps the data set's task: a classification target held
            # as floats (0, 1 and gaps) is typed numerical.
            own_task = self.ds.task_type if target == self.ds.target_feature_name else None
            dp.task_type = (own_task if own_task in (REGRESSION, CLASSIFICATION)
                            else REGRESSION if type_of(self.ds, target) == NUMERICAL else CLASSIFICATION)
            dp.sample_weight = None
            dp.selected = []
            dp.status = "init"
            dp.msg = None
        self._update_table_()
        dp.settings = self._task_record()
        for widget in (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget):
            # Labels set for the features of another data set are not carried over.
            with widget.hold_sync():
                widget.features = []
                widget.settings = {}
        split_widget = dp.other_setting_widget
        split_widget.disabled = True
        name = self.get_registered_data_name(self.dataset_select.v_model) if self.dataset_select else None
        split_widget.register_name = (name or self.ds.name) + "_pq"
        self._notes["left_out"] = ("Date and mixed features are left out of processing: " + ", ".join(left_out)
                                   if left_out else None)
        self._note_target()

    def _note_target(self):
        """Show in the notice why the chosen target cannot be used as it stands (missing values,
        or a classification target of values other than 0 and 1), as the run would refuse
        it, or nothing."""
        dp, note = self.dp, None
        target = dp.target_feature
        if (dp.task_type in (CLASSIFICATION, REGRESSION) and self.ds.data is not None
                and target in self.ds.all_feature_names and self.ds.partition_size("main")):
            try:
                require_target_values(target, self.ds.get_frame(dataset="main", columns=[target])[target],
                                      dp.task_type)
            except ValueError as refusal:
                note = str(refusal)
        self._notes["target"] = note
        lines = [line for line in self._notes.values() if line]
        children = []
        for line in lines:
            children += [self._line_break, line] if children else [line]
        self.notice.children = children
        self.notice.class_ = "mb-2" if lines else "mb-2 d-none"

    def _change_feature_type_(self, feature, type_):
        """Give the feature of the row ``feature`` the type ``type_`` and rebuild the table."""
        self.ds.set_feature_type(feature["name"], type_)
        self._update_table_()

    def _update_table_(self):
        """Rebuild the table rows: every feature, and every feature but the sample weight."""
        dp = self.dp
        for widget in (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget):
            # Called after every change of the target: no "Apply to all" choice reaches it.
            widget.target = dp.target_feature
        if self.ds.data is None:
            self.summary_table = None
            self.dp.rows = self.dp.used_rows = []
            return
        with self.dp.hold_sync():
            self.dp.rows = self._generate_summary_table_()
            self.dp.used_rows = self._generate_summary_table_(excludes=[self.dp.sample_weight])

    def _protected(self):
        return set(self.ds.protected_feature_names) if self.ds.data is not None else set()

    def _select_features_(self, features):
        """The ticked rows ``features`` become the active features (with the target and the
        sample weight) and the choices of the four preprocessing cards. Protected features
        cannot be ticked (their boxes are disabled); a tick of one is refused, naming it,
        and changes nothing."""
        features = list(features or [])
        protected = [row["name"] for row in features if row["name"] in self._protected()]
        if protected:
            raise ValueError("Protected features cannot be active features; they are kept apart for the fairness "
                             "tests: " + ", ".join(map(str, protected)) + ".")
        active, numerical, categorical = [], [], []
        for row in features:
            active.append(row["name"])
            if row["type"] == NUMERICAL:
                numerical.append(row)
            elif row["type"] == CATEGORICAL:
                categorical.append(row)
        active.append(self.dp.target_feature)
        if self.dp.sample_weight is not None:
            active.append(self.dp.sample_weight)
        # Each name once: a ticked target stays where it was ticked.
        self.active_features = [name for position, name in enumerate(active)
                                if name is not None and name not in active[:position]]
        self.dp.impute_widget.features = features
        self.dp.binning_widget.features = numerical
        self.dp.encoding_widget.features = categorical
        self.dp.scaling_widget.features = features
        self.dp.other_setting_widget.disabled = not features

    # -- the summary table ---------------------------------------------------------------------------

    def _generate_summary_table_(self, excludes=()):
        """Build ``summary_table`` afresh (every step "-") and return its rows as records.

        One row per numerical or categorical feature, in column order, less ``excludes``.
        """
        summary = self._summaries.summary(self.ds)
        parts = []
        for kind in TABLE_TYPES:
            part = summary.table[kind][["missing", "unique"]].copy()
            part["type"] = kind
            for column in STEP_COLUMNS:
                part[column] = NO_STEP
            parts.append(part)
        stacked = pd.concat(parts)
        names = [name for name in self.ds.all_feature_names if name not in excludes and name in stacked.index]
        table = stacked.loc[names]
        table.index.name = "name"
        table = table.reset_index()
        self.summary_table = table
        return self._table_records(table)

    def _table_records(self, table):
        """The rows of ``table`` as the widget shows them: a protected feature's row is marked,
        and its box cannot be ticked ("Select all" leaves it out)."""
        records = component.json_safe_records(table)
        protected = self._protected()
        for record in records:
            if record["name"] in protected:
                record.update(protected=True, isSelectable=False)
        return records

    def _set_preprocess_(self, ops_type, settings):
        """Write the step labels ``settings`` (feature name to label) into the column ``ops_type``.

        A categorical target takes no "Onehot" encoding and no scaling. Labels that set a
        constant that does not fit the values of a feature are refused, all of them, before any
        is written, and the card's labels go back to the table's.
        """
        table = self.summary_table
        if ops_type == "imputation":
            self._refuse_misfit_constants(table, settings)
        for feature_name, ops_value in settings.items():
            rows = table["name"] == feature_name
            if feature_name == self.dp.target_feature and rows.any():
                if table.loc[rows, "type"].iloc[0] == CATEGORICAL and (ops_value == "Onehot" or ops_type == "scaling"):
                    continue
            table.loc[rows, ops_type] = ops_value
        self.dp.used_rows = self._table_records(table)

    def _refuse_misfit_constants(self, table, settings):
        """Refuse the new imputation labels of ``settings`` whose constant does not fit a
        feature's values, naming those features; the refused labels leave ``settings``
        (the card's own record), so the card's next "Set" does not carry them again."""
        shown = dict(zip(table["name"], table["imputation"]))
        try:
            self._check_constants({name: label for name, label in settings.items()
                                   if name in shown and label != shown[name]})
        except ValueError:
            for name in settings:
                if name in shown:
                    settings[name] = shown[name]
            raise

    def _check_constants(self, labels):
        """Refuse imputation ``labels`` (feature name to label) that set a constant of another
        kind than a feature's values (a text that is no finite number on a feature holding
        numbers), naming the features."""
        constants = {}
        for name, label in labels.items():
            call = step_call("imputation", label, name)
            if call is not None and call[1]["method"] == "constant" and name in self.ds.all_feature_names:
                constants.setdefault(call[1]["fill_value"], []).append(name)
        refusals = []
        for value, names in constants.items():
            frame = self.ds.get_frame(dataset="main", columns=names)
            try:
                refuse_misfit_constant(value, [(name, type_of(self.ds, name), frame[name]) for name in names])
            except ValueError as refusal:
                refusals.append(str(refusal))
        if refusals:
            raise ValueError(" ".join(refusals))

    # -- the run ------------------------------------------------------------------------------------

    def _process_(self):
        """The dialog opened; nothing to do."""

    def _task_record(self):
        return {"target_feature": self.dp.target_feature, "task_type": self.dp.task_type,
                "sample_weight": self.dp.sample_weight}

    def _show_run_error(self, error):
        with self.dp.hold_sync():
            self.dp.msg = component.error_text(error)
            self.dp.status = "fail"
        self.dp.other_setting_widget.dialog = False

    def _end_run(self):
        """An interruption (Kernel > Interrupt) passes the guard on its way to the notebook: the
        run that it stopped ends as failed all the same, without its spinner."""
        if self.dp.status == "processing":
            self._show_run_error("The run was interrupted.")

    def _split_(self, other_settings):
        """Process, sample, split and register the chosen data set as the settings say.

        ``other_settings`` holds "register" ({"name"}) and optionally "split" ({"ratio",
        "random_state"}) and "sample" ({"method", "ratio", "random_state"}), as texts; the run
        completes it with the task setting and the active features, and registers it as the
        "global_settings" of the processed data set's "preprocessing" tag.
        """
        dp = self.dp
        if self.summary_table is None:
            raise ValueError("Choose a dataset with features to process first.")
        table = self.summary_table.copy()
        active = list(self.active_features)
        record = self._task_record()
        self._check_target(record["target_feature"])
        name = None
        if "register" in other_settings:
            name = str(other_settings["register"]["name"]) + "_" + str(self.experiment.name)
            self.experiment.check_processed_name(name)
        # Every label and number is read before anything changes: one that reads wrong ends the run here.
        calls = [call for row in table.to_dict("records") for column in STEP_COLUMNS
                 for call in [step_call(column, row[column], row["name"])] if call is not None]
        for method, settings in calls:
            if method == "impute_missing" and settings["features"] == [record["target_feature"]]:
                # An indicator of the target would be a feature telling the models where it was missing.
                settings["add_indicators"] = False
        # Types may have changed since the labels were set.
        self._check_constants(dict(zip(table["name"], table["imputation"])))
        sample, split = other_settings.get("sample"), other_settings.get("split")
        if sample is not None:
            if sample["method"] != "Random":
                raise ValueError("Unknown sampling method " + repr(sample["method"]) + "; choose Random.")
            sample_ratio = setting_value(sample["ratio"], SAMPLE_RATIO)
            sample_seed = setting_value(sample["random_state"], SAMPLE_SEED)
        if split is not None:
            split_ratio = setting_value(split["ratio"], TEST_RATIO)
            split_seed = setting_value(split["random_state"], SPLIT_SEED)
        dp.settings = dict(record)
        dp.other_setting_widget.dialog = False
        with dp.hold_sync():
            dp.msg = None
            dp.status = "processing"
        work = self.ds.raw_copy()
        work.set_active_features(active)
        work.set_target(record["target_feature"])
        # After the target, which sets the task type of its type: the chosen task type holds.
        work.set_task_type(record["task_type"])
        if record["sample_weight"] is not None:
            work.set_sample_weight(record["sample_weight"])
        for method, settings in calls:
            getattr(work, method)(**settings)
        work.preprocess()
        # Only the processed target tells: an encoding may have made it 0 and 1.
        require_binary_target(work)
        other_settings.update(record)
        other_settings["active"] = active
        if sample is not None:
            drawn = SubSampling(work).subsample_random(dataset="main", sample_size=sample_ratio,
                                                       random_state=sample_seed).value["sample_idx"]
            # The sample holds positions among the active rows; the data set takes positions in its table.
            active_rows = np.arange(work.shape[0])
            inactive = work.meta_info.inactive_sample_idx
            if inactive is not None and len(inactive):
                active_rows = np.setdiff1d(active_rows, np.asarray(inactive, dtype=np.int64))
            work.set_active_samples(sample_idx=np.sort(active_rows[np.asarray(drawn, dtype=np.int64)]))
        if split is not None:
            work.set_random_split(test_ratio=split_ratio, random_state=split_seed)
        kept = self._kept_features(table, active, record)
        if name is not None:
            features = table
            weight = record["sample_weight"]
            if weight is not None and weight in work.all_feature_names:
                features = pd.concat([table, self._weight_row(work, weight)], ignore_index=True)
            tags = {"preprocessing": {"features": component.json_safe_records(features),
                                      "global_settings": other_settings}}
            notes = self._register_and_link(work, name, tags)
            dp.msg = " ".join(["Registered as " + name + ", keeping " + kept + "."] + notes)
        else:
            dp.msg = "Kept " + kept + "."
        dp.status = "success"

    def _check_target(self, target):
        """Refuse a run without a target, or with one the table cannot hold, naming it."""
        if target is None:
            raise ValueError("Choose a target feature first.")
        kind = type_of(self.ds, target)
        if kind is None:
            raise ValueError("The target " + repr(target) + " is no feature of the dataset; choose another target.")
        if kind not in TABLE_TYPES:
            held = " (its values are of more than one kind, such as numbers and None)" if kind == MIXED else ""
            raise ValueError("The target " + repr(target) + " is a " + kind + " feature" + held + ", which "
                             "processing does not take: choose another target, or register the data with "
                             + repr(target) + " numerical or categorical.")

    def _kept_features(self, table, active, record):
        """How many of the features a run can keep (the table's, but the target, the sample
        weight and the protected ones) it keeps."""
        roles = (record["target_feature"], record["sample_weight"])
        protected = self._protected()
        offered = [name for name in table["name"] if name not in roles and name not in protected]
        return "%d of %d features" % (len([name for name in active if name not in roles]), len(offered))

    def _register_and_link(self, work, name, tags):
        """Register ``work`` as ``name`` and link it to the experiment, in one step (see
        ``Experiment.register_dataset``); returns what the store said it left to remove."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", LeftoverWarning)
            self.experiment.register_dataset(work, name=name, tags=tags)
        notes = []
        for warning in caught:
            if issubclass(warning.category, LeftoverWarning):
                notes.append(str(warning.message))
            else:
                warnings.showwarning(warning.message, warning.category, warning.filename, warning.lineno)
        return notes

    @staticmethod
    def _weight_row(work, weight):
        """The table row of the sample-weight column, from the processed data's summary."""
        summary = work.summary()
        for kind in TABLE_TYPES:
            part = summary.table[kind]
            if weight in part.index:
                row = {"name": weight, "missing": part.loc[weight, "missing"], "unique": part.loc[weight, "unique"],
                       "type": kind}
                row.update({column: NO_STEP for column in STEP_COLUMNS})
                return pd.DataFrame([row], columns=list(TABLE_COLUMNS))
        return pd.DataFrame(columns=list(TABLE_COLUMNS))

    # -- the page --------------------------------------------------------------------------------

    def show_panel(self):
        """Get whole data process panel"""

        def connect_data(widget, event, data):
            if load_chosen(self, data):
                self._summaries.clear()
            self.initialize_panel()
            self._select_dataset_()

        navigator_list = self.navigator(title="Data Processing", tab_area=False, select_list=[self.dataset_select],
                                        custom_widgets=[])
        self.panel_template(navigator_list)
        self.initialize_panel()
        if self.error_list:
            self.whole_panel.children[1].children[0].children = self.error_list
        else:
            self.guard(connect_data)(None, None, None)
        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel
