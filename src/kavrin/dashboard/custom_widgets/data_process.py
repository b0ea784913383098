"""The widgets of the data processing panel: the feature table with the task setting, the four
preprocessing cards in its column headers, and the split-and-sample dialog.

Each widget forwards what the user does to a callback of its owner (plain class attributes,
None until the owner assigns them) and shows what the owner writes into its traits. The
preprocessing cards turn a choice into one label per feature (see :func:`step_label` of the
panel for how labels are read back): "-" for no step, the method's name, "Constant: <value>",
"Minmax: [<min>, <max>]" or "<Uniform|Quantile>: <bins>".
"""

from __future__ import annotations

import ipyvuetify as v
import traitlets
from ipywidgets import widget_serialization

from kavrin.dashboard.utils.setting_values import random_state_setting, setting_value
from kavrin.utils.argcheck import typed

NO_STEP = "-"
# The binning card's "Bins": as many as percentiles.
BINS = {"type": int, "info": {"min": 1, "max": 100, "step": 1}, "label": "Bins"}
# The dialog's numbers, which the run reads: a share of the rows strictly between none and all.
SAMPLE_RATIO = {"type": float, "info": {"min": 0, "max": 1, "bounds": "open"}, "label": "Sample Ratio"}
TEST_RATIO = {"type": float, "info": {"min": 0, "max": 1, "bounds": "open"}, "label": "Test Ratio"}
SAMPLE_SEED = random_state_setting("Random State of the Subsampling")
SPLIT_SEED = random_state_setting("Random State of the Train-Test Split")


def _names_of(features, kind=None, skip=None):
    """The "name" of each feature row, of every type or of ``kind`` alone, but ``skip``."""
    return [feature["name"] for feature in features
            if (kind is None or feature["type"] == kind) and feature["name"] != skip]


def _label(settings, names, label):
    for name in names:
        settings[name] = label


# The menu, its activator and the card of every preprocessing card; %(...)s are filled per widget.
_CARD = """
<template>
<v-menu v-model="show" offset-y left :close-on-content-click="false" max-width="500" z-index="300">
  <template v-slot:activator="{ on }">
    <span class="kv-step-header">%(title)s
      <v-btn icon x-small v-on="on" :disabled="!features.length" :color="features.length ? 'blue' : undefined"
             class="kv-step-open"><v-icon dense>%(icon)s</v-icon></v-btn>
    </span>
  </template>
  <v-card width="500" class="kv-step-card">
    <v-card-title class="text-h6">%(card_title)s</v-card-title>
    <v-card-text class="pb-0">
      <v-row dense align="center">%(method_row)s
      </v-row>
      %(selection)s
    </v-card-text>
    <v-divider></v-divider>
    <v-card-actions>
      <v-spacer></v-spacer>
      <v-btn color="primary" :disabled="%(set_disabled)s" @click="set()">Set</v-btn>
    </v-card-actions>
  </v-card>
</v-menu>
</template>
"""

_FEATURE_LIST = """
        <div style="margin: 10px 0;">or</div>
        <v-combobox v-model="%(model)s" :items="features.map(f => f.name)" label="%(label)s" multiple
                    small-chips clearable outlined dense hide-details @change="%(event)s"></v-combobox>"""


def _checkbox(model, label, event, condition=""):
    shown = ' v-if="%s"' % condition if condition else ""
    return ('\n        <v-checkbox%s v-model="%s" label="%s" @change="%s" dense hide-details class="mt-0 pt-0">'
            "</v-checkbox>" % (shown, model, label, event))


class ImputationWidget(v.VuetifyTemplate):
    """The imputation card in the header of the feature table's "imputation" column.

    "Set" labels the chosen features ("Mean", "Median", "Most frequent", "Constant: <value>",
    or "-" for "None"), records the labels in ``settings`` (kept over the widget's life) and
    calls ``parent_set_func("imputation", settings)``.
    """

    parent_set_func = None
    # The target, which the "Apply to all" choices leave out (it can still be named); set by the owner.
    target = None

    features = traitlets.List().tag(sync=True)
    impute_methods = traitlets.List(["Mean", "Median", "Most frequent", "Constant", "None"]).tag(sync=True)
    impute_method = traitlets.Unicode("Mean", allow_none=True).tag(sync=True)
    const_val = traitlets.Unicode("", allow_none=True).tag(sync=True)
    impute_features = traitlets.List().tag(sync=True)
    show = traitlets.Bool(False, allow_none=True).tag(sync=True)
    all = traitlets.Bool(False, allow_none=True).tag(sync=True)
    numerical_only = traitlets.Bool(False, allow_none=True).tag(sync=True)
    categorical_only = traitlets.Bool(False, allow_none=True).tag(sync=True)
    disabled = traitlets.Bool(False, allow_none=True).tag(sync=True)
    settings = traitlets.Dict(allow_none=True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        plain = "impute_method !== 'Mean' && impute_method !== 'Median'"
        selection = ('<div v-if="impute_method">'
                     + _checkbox("all", "Apply to all features", "select_all_features", plain)
                     + _checkbox("numerical_only", "Apply to all numerical features", "select_numerical_features")
                     + _checkbox("categorical_only", "Apply to all categorical features",
                                 "select_categorical_features", plain)
                     + _FEATURE_LIST % {"model": "impute_features", "label": "Apply To Selected Features",
                                        "event": "select_impute_features"}
                     + "\n      </div>")
        method_row = """
        <v-col cols="12" md="6">
          <v-select v-model="impute_method" :items="impute_methods" label="Imputation Method" outlined dense
                    hide-details @change="select_impute_method"></v-select>
        </v-col>
        <v-col cols="12" md="6">
          <v-text-field v-if="impute_method === 'Constant'" v-model="const_val" placeholder="Value" outlined
                        dense hide-details></v-text-field>
        </v-col>"""
        return _CARD % {
            "title": "Imputation", "icon": "mdi-basket-fill", "card_title": "Imputation", "method_row": method_row,
            "selection": selection,
            "set_disabled": "(impute_method === 'Constant' && !const_val) || "
                            "(!all && !numerical_only && !categorical_only && !(impute_features || []).length)",
        }

    @typed
    def vue_select_impute_method(self, method: str):
        """The method changed: every selection mode is cleared (the typed constant stays)."""
        with self.hold_sync():
            self.all = False
            self.numerical_only = False
            self.categorical_only = False
            self.impute_features = []

    def vue_select_all_features(self, all):
        """"Apply to all features" changed: the other modes are cleared."""
        with self.hold_sync():
            self.numerical_only = False
            self.categorical_only = False
            self.impute_features = []

    def vue_select_numerical_features(self, all):
        """"Apply to all numerical features" changed: the other modes are cleared."""
        with self.hold_sync():
            self.all = False
            self.categorical_only = False
            self.impute_features = []

    def vue_select_categorical_features(self, all):
        """"Apply to all categorical features" changed: the other modes are cleared."""
        with self.hold_sync():
            self.numerical_only = False
            self.all = False
            self.impute_features = []

    def vue_select_impute_features(self, fs):
        """The named features changed: the three boxes are cleared."""
        with self.hold_sync():
            self.all = False
            self.numerical_only = False
            self.categorical_only = False

    def vue_set(self, data=None):
        """Label the chosen features, hand every label to the owner, then reset the card."""
        if self.impute_method == "Constant":
            label = "Constant: " + str(self.const_val)
        elif self.impute_method == "None":
            label = NO_STEP
        else:
            label = self.impute_method
        if self.all:
            names = _names_of(self.features, skip=self.target)
        elif self.numerical_only:
            names = _names_of(self.features, "numerical", self.target)
        elif self.categorical_only:
            names = _names_of(self.features, "categorical", self.target)
        else:
            names = list(self.impute_features)
        _label(self.settings, names, label)
        self.parent_set_func("imputation", self.settings)
        with self.hold_sync():
            self.all = False
            self.numerical_only = False
            self.categorical_only = False
            self.show = False
            self.impute_features = []
            self.const_val = None


class _OneBoxCard(v.VuetifyTemplate):
    """A card with one box (every feature of ``_box_type``) or named features; "Set" labels them
    with ``_label()`` and hands every label to ``parent_set_func(_step, settings)``."""

    parent_set_func = None
    # The target, which the box leaves out (it can still be named); set by the owner.
    target = None
    _step = _box_type = None

    @typed
    def vue_select_method(self, method: str):
        """The method changed: the box and the named features are cleared."""
        with self.hold_sync():
            self.all = False
            self.selected_features = []

    def vue_select_all_features(self, all):
        """The box changed: the named features are cleared."""
        self.selected_features = []

    def vue_select_features(self, fs):
        """The named features changed: the box is cleared."""
        self.all = False

    def vue_set(self, data=None):
        """Label the chosen features, hand every label to the owner, then reset the card."""
        names = _names_of(self.features, self._box_type, self.target) if self.all else list(self.selected_features)
        _label(self.settings, names, self._label())
        self.parent_set_func(self._step, self.settings)
        with self.hold_sync():
            self.all = False
            self.show = False
            self.selected_features = []


class EncodingWidget(_OneBoxCard):
    """The encoding card in the header of the feature table's "encoding" column.

    "Set" labels the chosen features ("Ordinal", "Onehot", or "-" for "None") and calls
    ``parent_set_func("encoding", settings)``; its one box means every categorical feature.
    """

    parent_set_func = None

    features = traitlets.List().tag(sync=True)
    encoding_methods = traitlets.List(["Ordinal", "Onehot", "None"]).tag(sync=True)
    encoding_method = traitlets.Unicode("Ordinal").tag(sync=True)
    selected_features = traitlets.List().tag(sync=True)
    show = traitlets.Bool(False, allow_none=True).tag(sync=True)
    all = traitlets.Bool(False, allow_none=True).tag(sync=True)
    disabled = traitlets.Bool(False, allow_none=True).tag(sync=True)
    settings = traitlets.Dict(allow_none=True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        method_row = """
        <v-col cols="12" md="6">
          <v-select v-model="encoding_method" :items="encoding_methods" label="Encoding Method" outlined dense
                    hide-details @change="select_method"></v-select>
        </v-col>"""
        selection = ("<div>" + _checkbox("all", "Apply to all categorical features", "select_all_features")
                     + _FEATURE_LIST % {"model": "selected_features", "label": "Apply To Features",
                                        "event": "select_features"}
                     + "\n      </div>")
        return _CARD % {"title": "Encoding", "icon": "mdi-clipboard-list-outline", "card_title": "Encoding Settings",
                        "method_row": method_row, "selection": selection,
                        "set_disabled": "!all && !(selected_features || []).length"}

    _step, _box_type = "encoding", "categorical"

    def _label(self):
        return NO_STEP if self.encoding_method == "None" else self.encoding_method


class ScalingWidget(v.VuetifyTemplate):
    """The scaling card in the header of the feature table's "scaling" column.

    "Set" labels the chosen features ("Standardize", "Minmax: [<min>, <max>]", or "-" for
    "None") and calls ``parent_set_func("scaling", settings)``. "Apply to all numerical
    features" stays ticked after a "Set" (and wins over named features). "Min" and "Max"
    hold what was typed; "Set" refuses them, labelling nothing, unless they are whole numbers
    and "Max" is the larger. The owner may give ``guard``, a function that wraps "Set" (to
    show its refusal).
    """

    parent_set_func = None
    # The target, which the "Apply to all" boxes leave out (it can still be named); set by the owner.
    target = None
    guard = None

    features = traitlets.List().tag(sync=True)
    scaling_methods = traitlets.List(["Standardize", "Minmax", "None"]).tag(sync=True)
    selected_features = traitlets.List().tag(sync=True)
    scaling_method = traitlets.Unicode("Standardize").tag(sync=True)
    # The text typed, or a whole number: a refused value is kept, to be corrected.
    scale_min = traitlets.Union([traitlets.Int(), traitlets.Unicode()], default_value=0).tag(sync=True)
    scale_max = traitlets.Union([traitlets.Int(), traitlets.Unicode()], default_value=1).tag(sync=True)
    show = traitlets.Bool(False, allow_none=True).tag(sync=True)
    all = traitlets.Bool(False, allow_none=True).tag(sync=True)
    disabled = traitlets.Bool(False, allow_none=True).tag(sync=True)
    numerical_only = traitlets.Bool(False, allow_none=True).tag(sync=True)
    settings = traitlets.Dict(allow_none=True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        # The fields send the text typed, so that "Set" can refuse what is no whole number.
        method_row = """
        <v-col cols="12" md="6">
          <v-select v-model="scaling_method" :items="scaling_methods" label="Scaling Method" outlined dense
                    hide-details @change="select_method"></v-select>
        </v-col>
        <v-col cols="12" md="3">
          <v-text-field v-if="scaling_method === 'Minmax'" v-model="scale_min" type="number" step="1"
                        label="Min" placeholder="scale_min" outlined dense hide-details></v-text-field>
        </v-col>
        <v-col cols="12" md="3">
          <v-text-field v-if="scaling_method === 'Minmax'" v-model="scale_max" type="number" step="1"
                        label="Max" placeholder="scale_max" outlined dense hide-details></v-text-field>
        </v-col>"""
        selection = ("<div>" + _checkbox("all", "Apply to all features", "select_all_features")
                     + _checkbox("numerical_only", "Apply to all numerical features",
                                 "select_all_numerical_features")
                     + _FEATURE_LIST % {"model": "selected_features", "label": "Apply To Features",
                                        "event": "select_features"}
                     + "\n      </div>")
        return _CARD % {"title": "Scaling", "icon": "mdi-tune-vertical", "card_title": "Scaling Settings",
                        "method_row": method_row, "selection": selection,
                        "set_disabled": "!all && !numerical_only && !(selected_features || []).length"}

    @typed
    def vue_select_method(self, method: str):
        """The method changed: "Apply to all features" and the named features are cleared."""
        with self.hold_sync():
            self.all = False
            self.selected_features = []

    def vue_select_all_features(self, all):
        """"Apply to all features" changed: the named features and the numerical box are cleared."""
        with self.hold_sync():
            self.selected_features = []
            self.numerical_only = False

    def vue_select_all_numerical_features(self, all):
        """"Apply to all numerical features" changed: the named features and the other box are cleared."""
        with self.hold_sync():
            self.selected_features = []
            self.all = False

    def vue_select_features(self, fs):
        """The named features changed: "Apply to all features" is cleared."""
        self.all = False

    def vue_set(self, data=None):
        """Label the chosen features, hand every label to the owner, then reset the card."""
        return self._set() if self.guard is None else self.guard(self._set)()

    def _range(self):
        """The "Min" and "Max" typed, as whole numbers; refused unless "Max" is the larger."""
        low = setting_value("" if self.scale_min is None else self.scale_min, {"type": int, "label": "Min"})
        high = setting_value("" if self.scale_max is None else self.scale_max, {"type": int, "label": "Max"})
        if high <= low:
            # Scaling into an empty range fails.
            raise ValueError("Max must be a whole number greater than Min (%d); got %d." % (low, high))
        return low, high

    def _set(self):
        if self.scaling_method == "None":
            label = NO_STEP
        elif self.scaling_method == "Minmax":
            label = "Minmax: [%d, %d]" % self._range()
        else:
            label = self.scaling_method
        if self.all:
            names = _names_of(self.features, skip=self.target)
        elif self.numerical_only:
            names = _names_of(self.features, "numerical", self.target)
        else:
            names = list(self.selected_features)
        _label(self.settings, names, label)
        self.parent_set_func("scaling", self.settings)
        with self.hold_sync():
            self.all = False
            self.show = False
            self.selected_features = []


class BinningWidget(_OneBoxCard):
    """The binning card in the header of the feature table's "binning" column.

    "Set" labels the chosen features ("Uniform: <bins>", "Quantile: <bins>", or "-" for
    "None") and calls ``parent_set_func("binning", settings)``; its one box means every
    numerical feature. "Set" refuses "Bins" (see ``BINS``), labelling nothing, unless it is
    a whole number from 1 to 100. The owner may give ``guard``, a function that wraps "Set"
    (to show its refusal).
    """

    parent_set_func = None
    guard = None

    features = traitlets.List().tag(sync=True)
    binning_methods = traitlets.List(["Uniform", "Quantile", "None"]).tag(sync=True)
    selected_features = traitlets.List().tag(sync=True)
    binning_method = traitlets.Unicode("Uniform").tag(sync=True)
    number_bins = traitlets.Unicode("10").tag(sync=True)
    show = traitlets.Bool(False, allow_none=True).tag(sync=True)
    all = traitlets.Bool(False, allow_none=True).tag(sync=True)
    disabled = traitlets.Bool(False, allow_none=True).tag(sync=True)
    settings = traitlets.Dict(allow_none=True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        method_row = """
        <v-col cols="12" md="6">
          <v-select v-model="binning_method" :items="binning_methods" label="Binning Method" outlined dense
                    hide-details @change="select_method"></v-select>
        </v-col>
        <v-col cols="12" md="6">
          <v-text-field v-model="number_bins" label="Bins" placeholder="Value" outlined dense hide-details>
          </v-text-field>
        </v-col>"""
        selection = ("<div>" + _checkbox("all", "Apply to all numerical features", "select_all_features")
                     + _FEATURE_LIST % {"model": "selected_features", "label": "Apply To Features",
                                        "event": "select_features"}
                     + "\n      </div>")
        return _CARD % {"title": "Binning", "icon": "mdi-chart-histogram", "card_title": "Binning Settings",
                        "method_row": method_row, "selection": selection,
                        "set_disabled": "!all && !(selected_features || []).length"}

    _step, _box_type = "binning", "numerical"

    def vue_set(self, data=None):
        """Label the chosen features, hand every label to the owner, then reset the card."""
        labelled = super().vue_set
        return labelled(data) if self.guard is None else self.guard(labelled)(data)

    def _label(self):
        if self.binning_method == "None":
            return NO_STEP
        return self.binning_method + ": " + str(setting_value(self.number_bins, BINS))


class SplitAndSampleWidget(v.VuetifyTemplate):
    """The "Process and register" button and its dialog of subsampling, split and registration
    settings; "Run" hands them to ``parent_split_func`` as one dictionary (texts as typed)."""

    parent_process_func = None
    parent_split_func = None

    dialog = traitlets.Bool(False, allow_none=True).tag(sync=True)
    split = traitlets.Bool(True, allow_none=True).tag(sync=True)
    sample = traitlets.Bool(False, allow_none=True).tag(sync=True)
    disabled = traitlets.Bool(True, allow_none=True).tag(sync=True)
    sample_methods = traitlets.List(["Random"]).tag(sync=True)
    sample_method = traitlets.Unicode("Random", allow_none=True).tag(sync=True)
    sample_ratio = traitlets.Unicode("0.2", allow_none=True).tag(sync=True)
    sample_random_state = traitlets.Unicode("0", allow_none=True).tag(sync=True)
    split_ratio = traitlets.Unicode("0.2", allow_none=True).tag(sync=True)
    split_random_state = traitlets.Unicode("0", allow_none=True).tag(sync=True)
    register_name = traitlets.Unicode("", allow_none=True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
<v-dialog v-model="dialog" width="800">
  <template v-slot:activator="{ on }">
    <v-btn color="primary" text outlined class="mb-2 kv-process-open" :disabled="disabled" v-on="on"
           @click="process($event)"><v-icon dense left>mdi-tune-vertical</v-icon>Process and register</v-btn>
  </template>
  <v-card class="kv-process-dialog">
    <v-card-title class="text-h5 grey lighten-4">Process and Register</v-card-title>
    <v-container style="padding: 16px 24px;">
      <h3>Subsampling</h3>
      <v-row align="center">
        <v-col cols="12" md="2"><v-checkbox v-model="sample" hide-details class="mt-0"></v-checkbox></v-col>
        <v-col cols="12" md="3"><v-select v-model="sample_method" :items="sample_methods" label="Sampling Method"
                                          :disabled="!sample" dense outlined hide-details></v-select></v-col>
        <v-col cols="12" md="3"><v-text-field v-if="sample_method === 'Random'" v-model="sample_ratio"
                                              label="Sample Ratio" :disabled="!sample" dense outlined
                                              hide-details></v-text-field></v-col>
        <v-col cols="12" md="3"><v-text-field v-model="sample_random_state" label="Random State" :disabled="!sample"
                                              dense outlined hide-details></v-text-field></v-col>
      </v-row>
      <v-divider></v-divider><br>
      <h3>Train-Test Split</h3>
      <v-row align="center">
        <v-col cols="12" md="2"><v-checkbox v-model="split" hide-details class="mt-0"></v-checkbox></v-col>
        <v-col cols="12" md="3"><v-text-field v-model="split_ratio" label="Test Ratio" :disabled="!split" dense
                                              outlined hide-details></v-text-field></v-col>
        <v-col cols="12" md="3"><v-text-field v-model="split_random_state" label="Random State" :disabled="!split"
                                              dense outlined hide-details></v-text-field></v-col>
      </v-row>
      <v-divider></v-divider><br>
      <h3>Register</h3><br>
      <v-text-field v-model="register_name" label="Register Dataset Name" disabled dense outlined hide-details>
      </v-text-field>
    </v-container>
    <v-divider></v-divider>
    <v-card-actions>
      <v-spacer></v-spacer>
      <v-btn color="primary" class="kv-process-run" @click="split_func($event)">Run</v-btn>
    </v-card-actions>
  </v-card>
</v-dialog>
</template>
"""

    def vue_process(self, data=None):
        """The dialog opened: tell the owner."""
        self.parent_process_func()

    def vue_split_func(self, data=None):
        """Hand the settings to the owner as the ``other_settings`` record, then close the dialog."""
        other_settings = {}
        if self.split:
            other_settings["split"] = {"ratio": self.split_ratio, "random_state": self.split_random_state}
        if self.sample:
            other_settings["sample"] = {"method": self.sample_method, "ratio": self.sample_ratio,
                                        "random_state": self.sample_random_state}
        other_settings["register"] = {"name": self.register_name}
        self.parent_split_func(other_settings)
        self.dialog = False


class DataProcessWidget(v.VuetifyTemplate):
    """The processing tab's body: the task setting, the feature table (a type menu per row, the
    preprocessing cards in the step columns' headers), the split-and-sample button and the
    state of the last run (``status``: "init", "processing", "success" or "fail", with ``msg``)."""

    handle_select_feature_func = None
    handle_change_feature_type = None
    update_table_func = None

    status = traitlets.Unicode("init").tag(sync=True)
    msg = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    rows = traitlets.List().tag(sync=True)
    used_rows = traitlets.List().tag(sync=True)
    target_feature = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    target_features = traitlets.List().tag(sync=True)
    task_type = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    task_types = traitlets.List(traitlets.Unicode(), ["Regression", "Classification"]).tag(sync=True)
    sample_weight = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    sample_weights = traitlets.List().tag(sync=True)
    settings = traitlets.Dict(allow_none=True).tag(sync=True)
    impute_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)
    binning_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)
    encoding_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)
    scaling_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)
    other_setting_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
<v-card flat class="kv-data-process">
  <v-container fluid class="pa-2">
    <div v-if="used_rows.length">
      <h3>Task Setting</h3>
      <v-row dense>
        <v-col cols="12" md="4"><v-select v-model="target_feature" :items="target_features" label="Set Target Feature"
                                          dense outlined hide-details @change="set_target"></v-select></v-col>
        <v-col cols="12" md="4"><v-select v-model="task_type" :items="task_types" label="Set Task Type" dense outlined
                                          hide-details></v-select></v-col>
        <v-col cols="12" md="4"><v-select v-model="sample_weight" :items="sample_weights" label="Set Sample Weight"
                                          clearable dense outlined hide-details
                                          @change="set_sample_weight"></v-select></v-col>
      </v-row>
      <v-divider class="mt-2"></v-divider><br>
      <v-data-table v-model="selected" :headers="headers" :items="used_rows" item-key="name" :items-per-page="5"
                    show-select dense class="elevation-1 kv-feature-table" @input="select_features($event)">
        <template v-slot:header.data-table-select>
          <v-simple-checkbox class="kv-select-all"
                             :value="used_rows.some(r => r.isSelectable !== false)
                                     && used_rows.every(r => r.isSelectable === false
                                                             || selected.some(s => s.name === r.name))"
                             :indeterminate="selected.length > 0
                                             && !used_rows.every(r => r.isSelectable === false
                                                                      || selected.some(s => s.name === r.name))"
                             @input="select_all($event)"></v-simple-checkbox>
        </template>
        <template v-slot:item.name="{ item }"><span class="text-no-wrap">{{ item.name }}<v-chip v-if="item.protected"
                  x-small label class="ml-1 kv-protected"
                  title="Protected: kept apart for the fairness tests, never an active feature"
                  >protected</v-chip></span></template>
        <template v-slot:header.imputation="{ header }"><jupyter-widget :widget="impute_widget"></jupyter-widget></template>
        <template v-slot:header.binning="{ header }"><jupyter-widget :widget="binning_widget"></jupyter-widget></template>
        <template v-slot:header.encoding="{ header }"><jupyter-widget :widget="encoding_widget"></jupyter-widget></template>
        <template v-slot:header.scaling="{ header }"><jupyter-widget :widget="scaling_widget"></jupyter-widget></template>
        <template v-slot:item.type="{ item }">
          <v-menu offset-y>
            <template v-slot:activator="{ on }">
              <span v-on="on" class="text-no-wrap kv-type-menu" style="cursor: pointer;">{{ item.type }}<v-icon
                    size="22">mdi-menu-down</v-icon></span>
            </template>
            <v-list dense>
              <v-list-item @click="change_to_numerical(item)"><v-list-item-title>numerical</v-list-item-title></v-list-item>
              <v-list-item @click="change_to_categorical(item)"><v-list-item-title>categorical</v-list-item-title></v-list-item>
            </v-list>
          </v-menu>
        </template>
      </v-data-table>
      <br>
      <v-row justify="center" class="ma-0"><jupyter-widget :widget="other_setting_widget"></jupyter-widget></v-row>
    </div>
    <div v-else>
      <h4 class="text-center">Plese select dataset to get started. Or cannot find any valid features in the selected datasets.</h4>
    </div>
    <v-alert v-if="status === 'processing'" dense type="info" class="mt-2">Processing dataset...<v-progress-circular
             indeterminate color="white" size="20" style="margin-left: 10px;"></v-progress-circular></v-alert>
    <v-alert v-if="status === 'success'" dense type="success" class="mt-2">Processing done. {{ msg || '' }}</v-alert>
    <v-alert v-if="status === 'fail'" dense type="error" class="mt-2">Processing failed. {{ msg || '' }}</v-alert>
  </v-container>
</v-card>
</template>
<style id="kavrin-data-process">
.kv-feature-table th, .kv-feature-table td { padding: 0 4px !important; font-size: 12px !important; }
.kv-feature-table th .kv-step-header { display: inline-block; max-width: 72px; line-height: 1.2; }
</style>
"""

    def _task_record(self):
        return {"target_feature": self.target_feature, "task_type": self.task_type,
                "sample_weight": self.sample_weight}

    def vue_set_target(self, feature=None):
        """The target changed: the sample-weight choices drop it, the table is rebuilt and the
        task type follows the new target's type."""
        self.target_feature = feature
        self.sample_weights = [name for name in self.target_features if name != feature]
        self.update_table_func()
        for row in self.rows:
            if row["name"] == feature:
                self.task_type = "Regression" if row["type"] == "numerical" else "Classification"
        self.settings = self._task_record()

    def vue_set_sample_weight(self, feature=None):
        """The sample weight changed (None or {} when cleared): the table is rebuilt."""
        if feature == {}:
            feature = None
        self.sample_weight = feature
        self.update_table_func()
        self.settings = self._task_record()

    def vue_select_features(self, features=None):
        """The ticked rows changed: the owner receives them all."""
        self.handle_select_feature_func(features)

    def vue_select_all(self, value=None):
        """The box in the header: tick every row of the table that can be ticked, on every
        page (or none), and hand them to the owner. The rows of protected features
        ("isSelectable" false) cannot be ticked."""
        self.selected = [row for row in self.used_rows if row.get("isSelectable", True)] if value else []
        self.handle_select_feature_func(list(self.selected))

    def vue_change_to_numerical(self, feature):
        """The type menu of a row: make the feature numerical."""
        self.handle_change_feature_type(feature, "numerical")

    def vue_change_to_categorical(self, feature):
        """The type menu of a row: make the feature categorical."""
        self.handle_change_feature_type(feature, "categorical")
