"""`BasePanel`: the frame, selectors, settings, tab switching and registration every dashboard panel shares.

How a panel is built on it (a complete two-tab panel is ``ColumnPanel`` in
``tests/dashboard/test_panel_base.py``)::

    class MyPanel(BasePanel):
        def __init__(self, experiment, data_select_disable=False, param_dict=None):
            super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                             param_dict=param_dict)
            self.get_dataset_select(splitted=True)          # dataset_select, dataset_list, ds
            self.data_select = self.get_data_select(default="test")
            self.get_model_select(relate_data=(self.dataset_list or [""])[0])   # model_select, models
            if param_dict is None:
                self.param_dict = {"accuracy": {"metric": {"default": "MSE", "type": str,
                                                           "info": ["MSE", "MAE"], "label": "Metric"}}}
            self.switch_dict = {"accuracy": {"panel_func": self._accuracy_panel,
                                             "update_func": self._update_accuracy, "icon": "mdi-table",
                                             "display_name": "Accuracy", "output_area": [],
                                             "latest_result": None}}
            self.sort_out_param()
            self.out = ipywidgets.Output()

        def _accuracy_panel(self):                 # builds the tab once, and computes it
            if self.switch_dict["accuracy"]["output_area"]:
                return
            row = v.Row(children=[self.display_card(self.out, lg=12)])
            self._update_accuracy()
            self.switch_dict["accuracy"]["output_area"] = [row]

        def _update_accuracy(self):                # recomputes; reads the settings' "output"
            tab = self.switch_dict["accuracy"]
            tab["latest_result"] = None            # a failed update leaves nothing to register
            metric = self.param_dict["accuracy"]["metric"]["output"]
            result = ...                           # the library call, the chart into self.out
            tab["latest_result"] = result

        def show_panel(self):
            register = component.register_btn_popup(experiment=self.experiment.name,
                                                    register_func=self.register_test_general)
            navigation = self.navigator(title="My Panel", tab_area=True,
                                        select_list=[self.dataset_select, self.data_select, self.model_select],
                                        custom_widgets=[component.custom_widgets_container([register])])
            self.panel_template(navigation)        # opens the first tab
            self.initialize_panel()

            def connect_data(widget, event, data):
                self.initialize_panel()            # recomputes the shown tab

            self.data_select.on_event("change", connect_data)
            self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
            return self.whole_panel

Event handlers: the selects, the tab list and the setting widgets that the base makes run
every handler registered on them through :meth:`guard`; a panel wraps the handlers of the
widgets it makes itself with ``self.guard(handler)``. A guarded handler that raises shows
an error alert above the panel's content, which stays as it was, and takes down the
progress indicator; set ``raise_errors`` true (tests) to see the exception as well. The
panel shows one alert at a time (:meth:`show_error`, also for a note about a result shown,
with ``type="warning"``); it goes when the next guarded action on the panel succeeds.

Settings: a value typed into a setting is checked before anything runs on it: a number
against the range of its setting (its "min"; its "max" too for a whole number, and where the
range's "bounds" say so). A refusal names the setting by its "label" and the values it
takes; the tab then shows nothing computed with the earlier value and has no result to
register, until its settings are taken again.

Recomputing: :meth:`initialize_panel` marks every tab that has an "update_func" out of
date and shows one tab; a tab is recomputed when it is next shown, once: by its
"panel_func" when its "output_area" is empty (the builder computes as it builds), else by
its "update_func". A tab nobody opens is never computed. A change of a setting recomputes
the shown tab through its "update_func".

Selections: a data-set, partition or model selection that fails part-way changes nothing.
A handler reads all the selection needs into local names first (:meth:`read_selection`
for a data set and its models, :meth:`read_models` for models, which also runs the
loading check :meth:`get_loading_error`), then takes it over (:meth:`take_selection`
and the panel's own attributes). When reading fails, the handler puts back the value of
the select the person changed and lets the exception reach the guard, which shows it as
the panel's alert. A data set whose first models cannot be loaded is no failure of its
own: it is taken as the panel would open on it (its models read with
:meth:`read_loadable_models`), all its models offered and the ones that did not load
named in the alert, so that another can be chosen.
"""

from __future__ import annotations

import ipyvuetify as v

from kavrin.dashboard.panels import component
from kavrin.dashboard.utils.setting_values import convert_setting, setting_value
from kavrin.dashboard.utils.tag_record import linked_name, tag_pieces, zoo_experiment_name
from kavrin.data.dataset import LocalDataSet
from kavrin.models.base import other_classes, refusal_on
from kavrin.utils.argcheck import check_exact
from kavrin.utils.naming import LONGEST_FILE_NAME, safe_file_part
from kavrin.utils.validation import require_binary_target

# Positions of the navigation column's children (the column is ``whole_panel.children[0]``).
TITLE_LOC = 0
SELECT_LOC = 1
TAB_LOC = 2
PARAM_LOC = 3  # the settings row of the shown tab
NOTICE_LOC = -2  # a free row for notices (snackbars, alerts) that panels append
CUSTOM_LOC = -1  # holds the custom widgets given to the navigator
# Position of the content container: ``whole_panel.children[CONTENT_PATH[0]].children[CONTENT_PATH[1]]``.
CONTENT_PATH = (1, 0)

DEFAULT_PANEL_HEIGHT = 600
# The width in pixels a panel's content is drawn for; charts shrink to their card beyond it.
CONTENT_WIDTH = 880
DEFAULT_ASPECT = 0.6


def _choice_valid(value, setting):
    info = setting.get("info")
    if not isinstance(info, (list, tuple)):
        return True
    if setting.get("type") is list:
        return isinstance(value, (list, tuple)) and all(item in info for item in value)
    return value in info


class OfferedVersion(int):
    """The version of a registered model that a model select offers (an int), with the
    registered name it is a version of: a model that another experiment registered is
    offered under a name of its own."""

    def __new__(cls, version, registered_name):
        offered = super().__new__(cls, version)
        offered.registered_name = registered_name
        return offered


def _offered_name(name, label, taken):
    """The name "<name> (<label>)", made a model name by the rule of registered names and told
    apart from the names in ``taken``."""
    from kavrin.models.zoo import _SUFFIX

    base = safe_file_part(name + " (" + label + ")", default=name, suffix=_SUFFIX)
    text, number = base, 1
    while text in taken:
        number += 1
        text = base + " #" + str(number)
    return text


def registered_model_name(loaded_name):
    """The registered name of a model the zoo loaded: its name without the "-<version>" the
    zoo appends (a registered name may itself hold "-")."""
    return str(loaded_name).rsplit("-", 1)[0]


def load_usable_model(zoo, name, version, dataset=None):
    """Load version ``version`` of the registered model ``name`` with ``zoo``, refusing one
    that cannot predict a few rows of ``dataset`` (by default the zoo's), which it is asked to
    (an earlier release registered models that were never fitted, or that failed to predict),
    or that cannot be tested on it.

    Raises
    ------
    ValueError
        For a model that cannot predict: one never fitted (or a part of which was not), one
        that scikit-learn refuses to predict with (naming the step and the way on), any other
        naming the part that failed and the error; or a classifier fitted on other classes than
        the data set's 0 and 1; each naming its version and the way to delete it; and what the
        zoo's loading raises.
    """
    model = zoo.load_registered_model(name=name, version=version)
    dataset = zoo.dataset if dataset is None else dataset
    where = "(Delete on its row of the experiment's models in RegistryPanel().show_panel())"
    deleting = "delete it " + where + " and register a trained one"
    registered = "Registered model " + str(name) + " version " + str(version)
    refusal = refusal_on(model, dataset)
    if refusal is not None and refusal.misjudged is not None:
        # A pipeline registered before scikit-learn's own check of it was read.
        raise ValueError(registered + " cannot predict, as " + refusal.failure() + "; then delete the model " + where
                         + " and register it trained again.") from refusal.error
    if refusal is not None and refusal.untrained:
        part = refusal.untrained_part()
        raise ValueError(registered + (" cannot predict, as " + part if part else " was never fitted and cannot predict")
                         + ": " + deleting + ".") from refusal.error
    if refusal is not None:
        raise ValueError(registered + " cannot predict, as " + refusal.failure() + ": delete it " + where + " and "
                         "register one that predicts.") from refusal.error
    classes = other_classes(model, dataset)
    if classes is not None:
        # Registered before the zoo refused such models: every test would compare its labels with 0 and 1.
        raise ValueError("Registered model " + str(name) + " version " + str(version) + " was fitted on the classes "
                         + repr(classes) + ", not the data set's 0 and 1, which every test compares its labels "
                         "with: " + deleting + " on the data set.")
    return model


class SuiteRefusal(ValueError, AttributeError):
    """What a :class:`RefusedSuite` answers when asked for anything: the refusal, a
    ``ValueError`` the panel's guard shows; and an ``AttributeError`` too, so that a look
    that only asks whether the suite has something (``hasattr``, ``getattr`` with a
    default) is told no rather than failing."""


class RefusedSuite:
    """The test suite of a panel whose data set the suite refuses (a target that misses values,
    or a classification target that is not 0 and 1): every test asked of it raises that
    refusal, which the panel's guard shows as its alert. The panel itself opens, so that
    another data set can be chosen."""

    def __init__(self, refusal):
        self.refusal = str(refusal)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise SuiteRefusal(self.refusal)


def opening_suite(dataset, **models):
    """The test suite a panel opens with on ``dataset`` and ``models`` (``model=`` or
    ``models=``), or a :class:`RefusedSuite` when the data set is refused."""
    from kavrin.testsuite.suite import LocalTestSuite

    try:
        require_binary_target(dataset)
    except ValueError as refusal:
        return RefusedSuite(refusal)
    return LocalTestSuite(dataset, **models)


def cannot_load_text(name, reason):
    """What a panel says of the registered model ``name`` that did not load, for ``reason``
    (the text of the error)."""
    return "Model " + str(name) + " cannot be loaded: " + reason


def _tab_index(data):
    if data is None or data == {} or data == "":
        return 0
    return int(data)


class BasePanel:
    """The base of every dashboard panel.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment the panel belongs to.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets, in a disabled data-set select.
    param_dict : dict, default=None
        The panel's settings: tab key to setting key to a dictionary with "default" (a text,
        also for numbers), "type" (``str``, ``int``, ``float`` or ``list``), "info" (a list
        of choices, or a range with "min", "max", "step" and optionally "bounds": a whole
        number beyond "max" is refused, a real number too where "bounds" is "closed" or
        "open", and neither where it is "min") and "label"; optionally
        "control" ({other setting: [values of this one under which it applies]}), "hide"
        (true: never shown) and "disabled". The base adds "output", the current value
        converted to "type" (the choice "None" as None). None gives an empty dictionary.
    panel_height : int, default=None
        The panel's height in pixels (600 when None).
    overflow_y : str, default=None
        CSS overflow of the content column ("visible" lets long content grow the panel;
        "auto", the default, scrolls it).

    Attributes
    ----------
    experiment, ds, param_dict, switch_dict, whole_panel, selected_item, dataset_select,
    dataset_list, model_zoo, model_list, related_models, model, models, error_list,
    circular_progress, fixed_height, param_loc
        See the methods that set them. ``switch_dict`` maps each tab key to "panel_func"
        (builds the tab into "output_area"), "update_func" (recomputes it, or None),
        "display_name", optionally "icon", "output_area" (the list of widgets shown as the
        tab's content) and "latest_result" (what registration stores).
    """

    raise_errors = False
    param_loc = PARAM_LOC

    def __init__(self, experiment, data_select_disable=False, param_dict=None, panel_height=None,
                 overflow_y=None):
        check_exact("param_dict", param_dict, dict, allow_none=True)
        self.experiment = experiment
        self.data_select_disable = bool(data_select_disable)
        self.param_dict = {} if param_dict is None else param_dict
        self.switch_dict = {}
        self.panel_height = DEFAULT_PANEL_HEIGHT if panel_height is None else panel_height
        self.fixed_height = self.panel_height
        self.overflow_y = "auto" if overflow_y is None else overflow_y
        self.ds = LocalDataSet()
        self.dataset_list = []
        self.dataset_select = None
        self.data_select = None
        self.model_select = None
        self.model_list = []
        self.related_models = {}
        self.model = None
        self.models = []
        self.error_list = []
        self.whole_panel = None
        self.selected_item = None
        self.current_tab = None
        self.circular_progress = v.ProgressCircular(indeterminate=True, color="primary", size=48,
                                                    class_="ma-6")
        self.__model_zoo = None
        self.__model_errors = {}
        # While a data-set selection is read: that data set, and its models that failed to load.
        self.__reading = None
        self.__read_errors = {}
        self.__setting_widgets = {}
        self.__setting_values = {}
        self.__stale = set()
        self.__opened_by_template = False
        self.__reshown = False
        self.__content = None
        self.__settings_row = None
        self.__shown = []
        self.__alert = None
        self.__alert_of_action = False

    # -- events ----------------------------------------------------------------------------------

    def guard(self, handler):
        """``handler`` wrapped so that an exception it raises is shown as an alert above the
        panel's content (which stays as it was), with no progress indicator left running; when
        it succeeds, the alert an earlier action left goes."""
        def event(*args, **kwargs):
            # A user's action since the frame opened: the next initialisation recomputes.
            self.__opened_by_template = False
            return handler(*args, **kwargs)

        return component.guarded(event, self.show_error, finish=self.__end_action,
                                 reraise=lambda: self.raise_errors, succeeded=self.__action_succeeded)

    def show_error(self, error, type="error"):
        """Show an alert above the content the panel showed last, in place of the one it showed.

        Parameters
        ----------
        error : Exception or str
            The error, or the text to show.
        type : str, default="error"
            The alert's kind: "error", or "warning" or "info" for a note about a result that
            is shown (an empty or undefined value and why).

        The alert stays until the next action on the panel succeeds (an alert shown during an
        action stays after it), or a tab is shown.
        """
        replaced, self.__alert = self.__alert, component.error_alert(error, type=type)
        # Kept past the end of the action that shows it.
        self.__alert_of_action = component.in_guarded_call()
        if self.__content is None:
            self.error_list = [self.__alert]
        else:
            self.__content.children = [self.__alert] + list(self.__shown)
        if replaced is not None:
            replaced.close()

    def __clear_alert(self):
        alert, self.__alert = self.__alert, None
        if alert is None:
            return
        if self.__content is not None:
            self.__content.children = [child for child in self.__content.children if child is not alert]
        if alert in self.error_list:
            self.error_list = [child for child in self.error_list if child is not alert]
        alert.close()

    def __action_succeeded(self):
        if not self.__alert_of_action:
            self.__clear_alert()

    def __end_action(self):
        self.__alert_of_action = False
        if self.__content is not None and self.circular_progress in self.__content.children:
            self.__content.children = list(self.__shown)

    def __guarded_widget(self, widget):
        widget.guard = self.guard
        return widget

    # -- data set, partition and model selection -----------------------------------------------------

    def get_dataset_select(self, splitted=False):
        """Build the data-set select ``dataset_select`` and load its first data set as ``ds``.

        The experiment's own data sets come first: its raw data set, then its processed ones.
        With ``data_select_disable`` only these are offered (and the select is disabled);
        otherwise every other registered data set follows, newest first.

        Parameters
        ----------
        splitted : bool, default=False
            Offer only data sets registered with a train/test split.

        Returns
        -------
        PanelSelect
            Also kept as ``dataset_select``; the offered names are ``dataset_list``.
        """
        listing = self.ds.list_registered_data()
        usable = {name for name, tags in zip(listing["Name"], listing["Tags"])
                  if not splitted or (tags or {}).get("splitted") == "True"}
        tags = self.experiment.get_mlflow_experiment().tags
        own = [linked_name(tags.get("raw_dataset"))] + tag_pieces(tags.get("pq_datasets"))
        offered = []
        for name in own:
            if name is not None and name in usable and name not in offered:
                offered.append(name)
        if not self.data_select_disable:
            offered += [name for name in listing["Name"] if name in usable and name not in offered]
        self.dataset_list = offered
        self.dataset_select = self.__guarded_widget(component.PanelSelect(
            label="Dataset", items=list(offered), v_model=offered[0] if offered else None,
            disabled=self.data_select_disable, class_="my-2", dense=True, outlined=True, hide_details=True))
        if offered:
            self.load_experiment_data(name=offered[0])
        else:
            self.ds = LocalDataSet()
        return self.dataset_select

    def get_registered_data_name(self, value):
        """The registered data-set name that a value of ``dataset_select`` stands for, or None."""
        if isinstance(value, str) and value in self.dataset_list:
            return value
        return None

    def load_experiment_data(self, name):
        """Load the registered data set ``name`` into a new data set and make it ``ds``.

        The experiment's own data set is never changed. When loading fails, ``ds`` stays
        as it was.
        """
        self.ds = self.read_registered_data(name)
        if self.dataset_select is not None and name in self.dataset_select.items:
            self.dataset_select.v_model = name

    def read_registered_data(self, name):
        """A new data set holding the registered data set ``name``; ``ds`` is not changed.

        Panels that load several things for one selection read into local names with
        this and :meth:`read_models`, and take them over only once all have loaded.
        """
        check_exact("name", name, str)
        dataset = LocalDataSet()
        dataset.load_registered_data(name)
        return dataset

    def read_selection(self, data, load=None):
        """Read what choosing ``data`` in ``dataset_select`` needs, without changing the panel.

        Parameters
        ----------
        data : object
            The select's value (a data-set name; anything else names none, and ``ds`` is used).
        load : callable, default=None
            Called as ``load(dataset, related)`` to load the models the panel takes from it.

        Returns
        -------
        tuple
            ``(dataset, related, loaded)``: the data set, its models (name to version, as
            :meth:`list_related_models` gives them) and what ``load`` returned. Make the panel
            use them with :meth:`take_selection` once everything has loaded.

        Raises
        ------
        Exception
            What reading or loading raised; the select then shows the data set in use again.
            Models that ``load`` reads with :meth:`read_loadable_models` raise nothing when
            they cannot be loaded: the data set is taken without them, and they are named.
        """
        name = self.get_registered_data_name(data)
        self.__read_errors = {}
        try:
            dataset = self.ds if name is None else self.read_registered_data(name)
            related = self.list_related_models(name)
            # The models read now are judged against the data set they are read for.
            self.__reading = dataset
            loaded = None if load is None else load(dataset, related)
        except Exception:
            self.__read_errors = {}
            if self.dataset_select is not None:
                self.dataset_select.v_model = self.ds.name if self.ds.name in self.dataset_select.items else None
            raise
        finally:
            self.__reading = None
        return dataset, related, loaded

    def take_selection(self, dataset, related):
        """Make ``dataset`` the panel's ``ds`` and ``related`` its models (``related_models``
        and ``model_list``), as :meth:`read_selection` read them; the models of it that
        could not be loaded are from now on reported by :meth:`get_loading_error`."""
        self.ds = dataset
        if self.dataset_select is not None and dataset.name in self.dataset_select.items:
            self.dataset_select.v_model = dataset.name
        self.related_models = dict(related)
        self.model_list = list(related)
        # The failures of the former data set's models do not apply to this one's.
        self.__model_errors, self.__read_errors = self.__read_errors, {}
        # Nor do the former data set's cards, emptied when this one's first tab fails: its
        # alert then stands alone, as when the panel opens on the data set.
        self.__shown = []

    def get_data_select(self, default="main", exclude=None):
        """Build the partition select ``data_select`` over the partitions of ``ds``.

        Parameters
        ----------
        default : str, default="main"
            The partition chosen first, when ``ds`` has it; else its first partition.
        exclude : list, default=None
            Partitions not offered (such as ["main"]).

        Returns
        -------
        PanelSelect
        """
        excluded = set(exclude or [])
        items = [name for name in self.ds.get_data_list() if name not in excluded]
        chosen = default if default in items else (items[0] if items else None)
        self.data_select = self.__guarded_widget(component.PanelSelect(
            label="Data", items=items, v_model=chosen, class_="my-2", dense=True, outlined=True,
            hide_details=True))
        return self.data_select

    def refresh_data_select(self, default="test", exclude=None, keep_chosen=True):
        """Offer the partitions of ``ds`` in ``data_select`` (after a change of data set),
        keeping the chosen partition when ``ds`` has it (and ``keep_chosen``), else choosing
        ``default`` (None: the first partition)."""
        excluded = set(exclude or [])
        items = [name for name in self.ds.get_data_list() if name not in excluded]
        current = self.data_select.v_model
        if keep_chosen and current in items:
            chosen = current
        else:
            chosen = default if default in items else (items[0] if items else None)
        with self.data_select.hold_sync():
            self.data_select.items = items
            self.data_select.v_model = chosen

    @property
    def model_zoo(self):
        """The model zoo that loads registered models (made on first use)."""
        if self.__model_zoo is None:
            from kavrin.models.zoo import LocalModelZoo

            self.__model_zoo = LocalModelZoo(dataset=self.ds,
                                             experiment_name=zoo_experiment_name(self.ds.name, self.experiment.name))
        return self.__model_zoo

    @model_zoo.setter
    def model_zoo(self, zoo):
        self.__model_zoo = zoo

    def get_model_select(self, relate_data=None, multiple_select=True):
        """Build the model select ``model_select`` over the models registered on a data set.

        Parameters
        ----------
        relate_data : str, default=None
            The data set whose registered models are offered; None or "" offers none.
        multiple_select : bool, default=True
            A multiple choice (``v_models``, the first model chosen; the loaded models in
            ``models``), or a single one (``v_model``; the loaded model in ``model``).

        Returns
        -------
        PanelMultiSelect or PanelSelect
            Afterwards ``model_list`` holds the offered names and ``related_models`` the
            version of each (see :meth:`list_related_models`). A model that cannot be loaded
            is left out of ``models`` (``model`` None) and reported by :meth:`get_loading_error`.
        """
        related = self.list_related_models(relate_data)
        self.related_models = related
        self.model_list = list(related)
        self.__model_errors = {}
        chosen = self.model_list[:1]
        loaded = [self.__load_model(name) for name in chosen]
        kind = component.PanelMultiSelect if multiple_select else component.PanelSelect
        if type(self.model_select) is not kind:
            # Made once; later calls refill the same select, which the frame shows and the
            # panel's handlers are registered on.
            # The chosen models show their whole names (one never outgrows a file name), so
            # that names alike at the start are told apart.
            settings = {"label": "Models", "max_text_length": LONGEST_FILE_NAME} if multiple_select else {
                "label": "Model", "dense": True, "outlined": True, "hide_details": True}
            self.model_select = self.__guarded_widget(kind(class_="my-2", **settings))
        self.offer_models()
        if multiple_select:
            self.models = [model for model in loaded if model is not None]
        else:
            self.model = loaded[0] if loaded else None
        return self.model_select

    def __load_model(self, name):
        try:
            return self.load_related_model(name, self.related_models[name])
        except Exception as error:
            self.__model_errors[name] = component.error_text(error)
            return None

    def list_related_models(self, relate_data):
        """The models registered on the data set ``relate_data``, as the model select offers
        them: offered name to version (an :class:`OfferedVersion`), empty for None or "".
        Changes nothing.

        A panel tests the models of other experiments too, as it only reads them; each is
        told apart by its name. For each registered name, in the listing's order: the latest
        version of the panel's experiment, under the registered name; the latest version that
        belongs to no experiment there is, under the registered name too, or as
        "<name> (version <n>)" beside one of the experiment's own; and the latest version of
        each other experiment, as "<name> (<experiment>)". Versions an experiment's reset
        gave up (trained on data it dropped) are not offered.
        """
        from kavrin.utils.registry import is_released, list_model_versions_, owner_of

        if not relate_data:
            return {}
        versions = list_model_versions_(mlflow_client=self.experiment.mlflow_client, dataset=relate_data)
        legacy, experiments = self.experiment.model_owners()
        own = self.experiment.experiment_id
        latest = {}
        for name, version, tags in zip(versions["Name"], versions["Version"], versions["Tags"]):
            if is_released(tags):
                # Trained on data its experiment's reset dropped: shown against no data set.
                continue
            owner = owner_of(name, tags, legacy)
            # Versions come oldest first: the last one of an owner is its latest.
            latest[(name, owner if owner == own or owner in experiments else None)] = int(version)
        rank = {name: position for position, name in enumerate(dict.fromkeys(name for name, _ in latest))}
        ordered = sorted(latest, key=lambda key: (rank[key[0]], key[1] != own, key[1] is not None))
        own_names = {name for name, owner in latest if owner == own}
        offered = {}
        for name, owner in ordered:
            if owner == own or (owner is None and name not in own_names):
                offered[(name, owner)] = name
        taken = set(offered.values())
        for name, owner in ordered:
            if (name, owner) not in offered:
                label = "version " + str(latest[(name, owner)]) if owner is None else experiments[owner]
                offered[(name, owner)] = _offered_name(name, label, taken)
                taken.add(offered[(name, owner)])
        return {offered[key]: OfferedVersion(latest[key], key[0]) for key in ordered}

    def load_related_model(self, name, version=None):
        """Load version ``version`` of the model offered as ``name`` (by default the version
        ``related_models`` offers), named by its offered name (its registered name, for a
        version that does not say otherwise), for ``ds`` (or the data set :meth:`read_selection`
        reads models for). Changes nothing but forgetting a failure to load it that
        :meth:`get_model_select` recorded.

        Raises
        ------
        ValueError
            Without a version, for a name the model select does not offer; and when the zoo
            cannot load it.
        """
        if version is None:
            if name not in self.related_models:
                raise ValueError("Model " + str(name) + " is not registered on data set " + str(self.ds.name) + ".")
            version = self.related_models[name]
        registered = getattr(version, "registered_name", name)
        # The zoo was made for the data set the panel opened on; a classifier is judged by the
        # target it is to be tested on.
        dataset = self.ds if self.__reading is None else self.__reading
        model = load_usable_model(self.model_zoo, registered, int(version), dataset=dataset)
        model.name = name
        # A failure recorded when the model select first loaded it is over.
        self.__model_errors.pop(name, None)
        return model

    def offer_models(self, select=None):
        """Offer ``model_list`` in ``select`` (by default ``model_select``), its first model
        chosen: as the one value of a single select, as the one choice of a multiple one."""
        select = self.model_select if select is None else select
        with select.hold_sync():
            select.items = list(self.model_list)
            if isinstance(select, component.PanelMultiSelect):
                select.v_models = self.model_list[:1]
            else:
                select.v_model = self.model_list[0] if self.model_list else None

    def read_models(self, names, related=None, dataset=None, require_protected=False):
        """The registered models ``names``, loaded for a selection without changing the panel.

        Parameters
        ----------
        names : list
            The registered names, in the order wanted.
        related : dict, default=None
            Name to version of the offered models (``related_models`` when None; what
            :meth:`read_selection` read for a data set not taken over yet).
        dataset : LocalDataSet, default=None
            The data set the models are for (``ds`` when None), checked with them.
        require_protected : bool, default=False
            The data set must have protected features.

        Returns
        -------
        list

        Raises
        ------
        ValueError
            When a model cannot be loaded, or :meth:`get_loading_error` reports a problem with
            them or with the data set.
        """
        related = self.related_models if related is None else related
        names = list(names)
        models = [self.load_related_model(name, related.get(name)) for name in names]
        problem = self.loading_error_text(model_selected=names, require_protected=require_protected,
                                          dataset=dataset)
        if problem is not None:
            raise ValueError(problem)
        return models

    def read_loadable_models(self, names, related, dataset, require_protected=False):
        """The registered models ``names`` that can be loaded, in order, for the data set
        ``dataset`` that :meth:`read_selection` reads (its ``load`` calls this); changes
        nothing of the panel.

        A model that cannot be loaded is left out: once :meth:`take_selection` takes the data
        set, :meth:`get_loading_error` names it with the reason, as it names a first model that
        does not load when the panel opens. The arguments are as for :meth:`read_models`.

        Raises
        ------
        ValueError
            When :meth:`get_loading_error` reports a problem with the data set.
        """
        problem = self.loading_error_text(require_protected=require_protected, dataset=dataset)
        if problem is not None:
            raise ValueError(problem)
        models = []
        for name in names:
            try:
                models.append(self.load_related_model(name, related.get(name)))
            except Exception as error:
                self.__read_errors[name] = component.error_text(error)
        return models

    def get_loading_error(self, model_selected=None, require_protected=False, dataset=None):
        """The error alerts of what the panel cannot work with; empty when all is well.

        Reported: a panel without data (the experiment has none, or nothing is chosen); with
        ``require_protected``, a data set without protected features; each name of
        ``model_selected`` (a name or a list) whose model could not be loaded. The data set
        checked is ``dataset``, by default ``ds`` (one read for a selection not yet taken
        over is checked before it is).

        Returns
        -------
        list of ipyvuetify.Alert
            Also kept as ``error_list``.
        """
        dataset = self.ds if dataset is None else dataset
        messages = []
        if dataset.data is None:
            messages.append("No data to work on: experiment " + str(self.experiment.name)
                            + " has no dataset. Load one with data_load, or choose a registered dataset.")
        elif require_protected and not dataset.protected_feature_names:
            messages.append(" ".join(filter(None, [
                "Dataset " + dataset.name + " has no protected features; set them first.",
                self.other_datasets_text(require_protected=True, dataset=dataset)])))
        if isinstance(model_selected, str):
            model_selected = [model_selected]
        for name in model_selected or []:
            if name in self.__model_errors:
                messages.append(cannot_load_text(name, self.__model_errors[name]))
        for alert in self.error_list:
            # Replaced: a panel shows the list it asked for last.
            alert.close()
        self.error_list = [component.error_alert(message, dismissible=False) for message in messages]
        return self.error_list

    def other_datasets_text(self, require_protected=False, dataset=None):
        """A sentence naming the experiment's other data sets offered in ``dataset_select``
        that have registered models (and protected features, with ``require_protected``), and
        how to choose one; None when none has. For the messages of a panel opened on a data
        set it cannot work with (``dataset``, by default ``ds``)."""
        from kavrin.data import _registration

        dataset = self.ds if dataset is None else dataset
        tags = self.experiment.get_mlflow_experiment().tags
        own = [linked_name(tags.get("raw_dataset"))] + tag_pieces(tags.get("pq_datasets"))
        client = self.experiment.mlflow_client
        # Neither the data set checked nor the one the panel stays on (a refused choice keeps it).
        serving = [name for name in self.dataset_list if name in own and name not in (dataset.name, self.ds.name)
                   and (not require_protected or _registration.registered_protected_features(client, name))
                   and self.list_related_models(name)]
        if not serving:
            return None
        what = "protected features and registered models" if require_protected else "registered models"
        if len(serving) == 1:
            text, it = "The experiment's dataset " + serving[0] + " has " + what + ": ", "it"
        else:
            text, it = "The experiment's datasets " + ", ".join(serving) + " have " + what + ": ", "one"
        if self.data_select_disable:
            # The select is made disabled; only a panel opened after the switch offers a choice.
            return (text + "call support_multiple_datasets() of experiment " + str(self.experiment.name)
                    + ", then open the panel again and choose " + it + " in the Dataset select.")
        return text + "choose " + it + " in the Dataset select."

    def loading_error_text(self, model_selected=None, require_protected=False, dataset=None):
        """What :meth:`get_loading_error` reports, as one text; None when all is well."""
        errors = self.get_loading_error(model_selected=model_selected, require_protected=require_protected,
                                        dataset=dataset)
        return " ".join(str(alert.children[0]) for alert in errors) if errors else None

    # -- settings ----------------------------------------------------------------------------------

    def render_param(self, default, type):
        """The initial "output" of a parameter descriptor: ``default`` converted to ``type``."""
        return convert_setting(default, type)

    def sort_out_param(self):
        """Give every setting of ``param_dict`` its "output": the current value of its widget
        (when it has one and the value is still among the choices), else its "default",
        converted to its "type". A value its setting does not take leaves the "output" it
        had; showing its tab reports it."""
        for tab, settings in self.param_dict.items():
            for key, setting in settings.items():
                try:
                    setting["output"] = self.__checked(tab, key, self.__setting_value(tab, key))
                except ValueError:
                    if "output" not in setting:
                        setting["output"] = convert_setting(setting.get("default"), setting.get("type"))

    def __checked(self, tab, key, value):
        """``value`` as the setting ``key`` of ``tab`` takes it; a refusal names the setting as
        its widget is captioned."""
        setting = self.param_dict[tab][key]
        if "label" not in setting:
            setting = dict(setting, label=key)
        return setting_value(value, setting)

    def __setting_value(self, tab, key):
        """The value of the widget of a setting while it is among the choices, else the default."""
        setting = self.param_dict[tab][key]
        values = self.__setting_values.get(tab, {})
        if key in values and _choice_valid(values[key], setting):
            return values[key]
        return setting.get("default")

    def __refusal(self, tab):
        """The refusal of the first shown setting of ``tab`` whose widget holds a value the
        setting does not take (see :func:`kavrin.dashboard.utils.setting_values.setting_value`:
        a number below the "min" of its range, beyond its "max" for a whole number or where
        its "bounds" say so, or no number), or None."""
        hidden = self.__hidden(tab)
        for key, setting in self.param_dict.get(tab, {}).items():
            if key in hidden:
                continue
            try:
                self.__checked(tab, key, self.__setting_value(tab, key))
            except ValueError as error:
                return error
        return None

    def refresh_setting_widgets(self, tab):
        """Rebuild the setting widgets of ``tab`` from ``param_dict``, each starting from its
        "default" (which also becomes its "output")."""
        for widget in self.__setting_widgets.pop(tab, {}).values():
            widget.close()
        self.__setting_values.pop(tab, None)
        for setting in self.param_dict.get(tab, {}).values():
            setting["output"] = convert_setting(setting.get("default"), setting.get("type"))
        if tab == self.current_tab:
            self.__show_settings(tab)

    def __widgets_of(self, tab):
        if tab not in self.__setting_widgets:
            widgets = {}
            self.__setting_values[tab] = {}
            for key, setting in self.param_dict.get(tab, {}).items():
                self.__setting_values[tab][key] = setting.get("default")
                widget = component.get_param_widget(label=setting.get("label", key), default=setting.get("default"),
                                                    type=setting.get("type"), info=setting.get("info"))
                widget.disabled = bool(setting.get("disabled", False))
                widget.guard = self.guard
                widget.on_event("change", self.__setting_handler(tab, key))
                widgets[key] = widget
            self.__setting_widgets[tab] = widgets
        return self.__setting_widgets[tab]

    def __setting_handler(self, tab, key):
        def changed(widget, event, data):
            self.__setting_values.setdefault(tab, {})[key] = data
            self.__apply_controls(tab)
            refusal = self.__refusal(tab)
            if refusal is not None:
                self.__refuse(tab)
                raise refusal
            setting = self.param_dict[tab][key]
            setting["output"] = self.__checked(tab, key, data)
            entry = self.switch_dict.get(tab, {})
            if tab != self.current_tab or entry.get("update_func") is None:
                return
            if not entry.get("output_area"):
                # Its first build failed: build it now.
                self.switch_tab_general(list(self.switch_dict).index(tab))
                return
            try:
                entry["update_func"]()
            except Exception:
                # A setting the tab takes but its test cannot work with: the tab's cards, emptied by
                # the failed run, go with what they showed, and the alert stands alone.
                self.__refuse(tab)
                raise
            self.__stale.discard(tab)
            self.__show_content(tab)

        return changed

    def __refuse(self, tab):
        """A setting of ``tab`` was refused: nothing computed with the settings before it stays
        shown or registrable; the tab is computed again once its settings are taken."""
        entry = self.switch_dict.get(tab)
        if entry is None or entry.get("update_func") is None:
            return
        entry["latest_result"] = None
        self.__stale.add(tab)
        if tab == self.current_tab:
            self.__shown = []
            if self.__content is not None:
                self.__content.children = [] if self.__alert is None else [self.__alert]

    def __show_content(self, tab):
        """Show the output area of ``tab``, below the alert when there is one."""
        self.__shown = list(self.switch_dict[tab].get("output_area") or [])
        if self.__content is not None:
            self.__content.children = ([] if self.__alert is None else [self.__alert]) + list(self.__shown)

    def __hidden(self, tab):
        """The keys of the settings of ``tab`` whose widgets are hidden."""
        settings = self.param_dict.get(tab, {})
        current = self.__setting_values.get(tab, {})
        hidden = {key for key, setting in settings.items() if setting.get("hide")}
        for key, setting in settings.items():
            for dependent, values in (setting.get("control") or {}).items():
                if current.get(key, setting.get("default")) not in values:
                    hidden.add(dependent)
        return hidden

    def __apply_controls(self, tab):
        settings = self.param_dict.get(tab, {})
        hidden = self.__hidden(tab)
        for key, widget in self.__setting_widgets.get(tab, {}).items():
            widget.disabled = bool(settings.get(key, {}).get("disabled", False))
            if key in hidden:
                widget.hide()
            else:
                widget.show()

    def __show_settings(self, tab):
        if self.__settings_row is None:
            return
        widgets = self.__widgets_of(tab)
        self.__apply_controls(tab)
        self.__settings_row.children = list(widgets.values())

    # -- frame -------------------------------------------------------------------------------------

    def navigator(self, title, tab_area=False, select_list=None, custom_widgets=None):
        """The navigation column's widgets: title, selects, tab list, settings row, notices and
        custom widgets, at the positions ``TITLE_LOC`` ... ``CUSTOM_LOC``.

        Parameters
        ----------
        title : str
            The panel's title.
        tab_area : bool, default=False
            Show the tab list ``selected_item``: one item per ``switch_dict`` entry, labelled by
            its "display_name" and "icon"; its "change" event carries the tab's position.
        select_list : list, default=None
            The selects, in order.
        custom_widgets : list, default=None
            Further widgets (a ``custom_widgets_container``); the first is reachable as
            ``whole_panel.children[0].children[-1].children[0]``.

        Returns
        -------
        list
            The widgets that :meth:`panel_template` lays out.
        """
        items = []
        for key, tab in self.switch_dict.items():
            children = []
            if tab.get("icon"):
                children.append(v.ListItemIcon(class_="mr-3", children=[v.Icon(small=True, children=[tab["icon"]])]))
            # A long name wraps in the narrow column rather than being cut.
            children.append(v.ListItemContent(children=[
                v.ListItemTitle(class_="text-wrap", children=[tab.get("display_name", key)])]))
            items.append(v.ListItem(children=children, dense=True))
        self.selected_item = self.__guarded_widget(component.PanelTabs(
            v_model=0, mandatory=True, color="primary", children=items))
        tabs = v.List(dense=True, nav=True, class_="pa-0" if tab_area else "pa-0 d-none",
                      children=[self.selected_item])
        self.__settings_row = v.Html(tag="div", class_="kavrin-settings", children=[])
        navigation = [None] * 6
        navigation[TITLE_LOC] = v.Html(tag="div", class_="text-h6 py-2", children=[title])
        navigation[SELECT_LOC] = v.Html(tag="div", children=list(select_list or []))
        navigation[TAB_LOC] = tabs
        navigation[PARAM_LOC] = self.__settings_row
        navigation[NOTICE_LOC] = v.Html(tag="div", children=[])
        navigation[CUSTOM_LOC] = v.Html(tag="div", class_="pt-2", children=list(custom_widgets or []))
        return navigation

    def panel_template(self, nav):
        """Lay the panel out as ``whole_panel`` and open its first tab.

        ``whole_panel.children[0]`` is the navigation column (the widgets of ``nav``) and
        ``whole_panel.children[1].children[0]`` the content container (``CONTENT_PATH``), whose
        ``children`` are the shown tab's "output_area" (or error alerts).
        """
        background = "background-color: #F4F4F4;"
        content_style = "min-height: %dpx; overflow-y: %s;" % (self.fixed_height, self.overflow_y)
        self.__content = v.Html(tag="div", class_="kavrin-content", children=[])
        if not nav[SELECT_LOC].children and not any(self.param_dict.values()):
            # A navigation of tabs alone (no selects, no settings) needs only its labels' width.
            navigation = v.Col(class_="pa-3", style_=background + " flex: 0 0 170px; max-width: 170px;",
                               children=list(nav))
            content = v.Col(class_="pa-3", style_=content_style + " flex: 1 1 0; min-width: 0;",
                            children=[self.__content])
        else:
            navigation = v.Col(cols=12, md=3, class_="pa-3", style_=background, children=list(nav))
            content = v.Col(cols=12, md=9, class_="pa-3", style_=content_style, children=[self.__content])
        self.whole_panel = v.Row(no_gutters=True, class_="kavrin-panel ma-0",
                                 style_="border: 1px solid #e0e0e0; border-radius: 4px; background: white;",
                                 children=[navigation, content])
        if self.switch_dict:
            self.switch_tab_general(0)
            self.__opened_by_template = True
        return self.whole_panel

    def open_panel(self, nav):
        """Lay the panel out (:meth:`panel_template`) and show its first tab computed
        (:meth:`initialize_panel`), through the guard: a panel whose first tab cannot be
        computed still opens, with the reason as its alert.

        Returns
        -------
        ipyvuetify.Row
            ``whole_panel``.
        """
        def open_first_tab():
            self.panel_template(nav)
            self.initialize_panel()

        self.guard(open_first_tab)()
        return self.whole_panel

    def initialize_panel(self, initial_tab_idx=None):
        """Show the panel afresh for the current data set, partition and models.

        Every tab with an "update_func" is out of date from now on; the tab shown
        (``initial_tab_idx``, else the current one) is recomputed now, the others when they
        are next opened. Right after :meth:`panel_template`, which has just computed the
        first tab, nothing is computed again.
        """
        opened = self.__opened_by_template
        if opened:
            self.__opened_by_template = False
        else:
            self.__stale = {key for key, tab in self.switch_dict.items() if tab.get("update_func") is not None}
        if not self.switch_dict:
            return
        keys = list(self.switch_dict)
        if initial_tab_idx is None:
            initial_tab_idx = keys.index(self.current_tab) if self.current_tab in keys else 0
        # Showing again the tab just computed computes nothing: a note its computation left stays.
        self.__reshown = opened and keys[_tab_index(initial_tab_idx)] == self.current_tab
        try:
            self.switch_tab_general(initial_tab_idx)
        finally:
            self.__reshown = False

    def switch_tab_general(self, data):
        """Show the tab at position ``data`` of ``switch_dict`` ({} or None: the first).

        The tab's "panel_func" runs, then, when the tab was built before and is out of date,
        its "update_func"; the content shows its "output_area" afterwards. When this fails,
        the panel keeps showing the tab it showed before; with none shown before (a first
        tab that cannot be computed), the tab's settings are shown, to correct it. A tab
        whose shown settings hold a value its setting does not take opens emptied and
        raises that refusal.
        """
        index = _tab_index(data)
        key = list(self.switch_dict)[index]
        tab = self.switch_dict[key]
        previous = self.current_tab
        refusal = self.__refusal(key)
        if refusal is not None:
            # The tab opens emptied, with the setting to correct beside it.
            self.current_tab = key
            self.__refuse(key)
            self.__show_settings(key)
            if self.selected_item is not None and self.selected_item.v_model != index:
                self.selected_item.v_model = index
            raise refusal
        built = bool(tab.get("output_area"))
        result_before = tab.get("latest_result")
        alert_before = self.__alert
        self.current_tab = key
        if self.__content is not None:
            self.__content.children = [self.circular_progress]
        try:
            if tab.get("panel_func") is not None:
                tab["panel_func"]()
            update = tab.get("update_func")
            if built and key in self.__stale and update is not None and tab.get("latest_result") is result_before:
                update()
        except Exception:
            if previous is None:
                # Nothing was shown before: the settings of this tab stay to correct it.
                self.__show_settings(key)
            else:
                self.current_tab = previous
            if self.__content is not None:
                self.__content.children = list(self.__shown)
            if previous is not None and self.selected_item is not None:
                self.selected_item.v_model = list(self.switch_dict).index(previous)
            raise
        self.__stale.discard(key)
        if self.__alert is alert_before and not self.__reshown:
            # What the tab computed just now stays noted.
            self.__clear_alert()
        self.__show_content(key)
        if self.selected_item is not None and self.selected_item.v_model != index:
            self.selected_item.v_model = index
        self.__show_settings(key)

    # -- registration ------------------------------------------------------------------------------

    def register_test_general(self):
        """Register the shown tab's "latest_result" in the experiment, under the result's key.

        Raises
        ------
        ValueError
            When the shown tab holds no result.
        """
        tab = self.switch_dict.get(self.current_tab, {})
        result = tab.get("latest_result")
        if result is None:
            raise ValueError("There is no result to register on this tab yet.")
        self.experiment.register_testsuite(name=result.key, test_result=result)

    # -- layout helpers ------------------------------------------------------------------------------

    def display_card(self, output, lg=None, padding_x=False, padding_y=False):
        """A card holding ``output``, as a column of a ``Row``: two default cards share a row,
        ``lg=12`` spans it."""
        classes = ["ma-1"] + (["px-4"] if padding_x else []) + (["py-4"] if padding_y else [])
        span = 6 if lg is None else lg
        return v.Col(cols=12, md=span, lg=span, class_="pa-1",
                     children=[v.Card(outlined=True, class_=" ".join(classes), children=[output])])

    def flex_width(self, cols=None):
        """The width in pixels of a chart in one of ``cols`` cards side by side (a whole row
        when None)."""
        cols = 1 if not cols else cols
        return int(CONTENT_WIDTH / cols) - 24

    def flex_height(self, cols=None, rows=None, ratio=None):
        """The height in pixels of a chart in one of ``cols`` cards per row: ``ratio`` (0.6
        when None) times its width, at most the panel's height shared by ``rows`` rows."""
        height = self.flex_width(cols) * (DEFAULT_ASPECT if ratio is None else ratio)
        if rows:
            height = min(height, self.fixed_height / rows)
        return int(height)

