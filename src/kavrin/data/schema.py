"""The data-set schema: a `Feature` record per column and the `DataMetaInfo` that holds them."""

from __future__ import annotations

import html
import json

from kavrin.utils.argcheck import STR_SUBCLASS_ERROR, check_exact, typed
from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, MIXED, NUMERICAL, REGRESSION
from kavrin.utils.validation import unknown_feature_message

_ROLE_CONFLICT = (
    "This feature is already assigned to be %s.Please reset %s to be None or another feature "
    "before setting it as %s feature."
)


class Feature:
    """One column of a data set: its id, name, type, activity and role flags.

    A passive record: it stores what it is told and enforces no rule between its four role
    flags (target, sample weight, prediction, predicted probability); the schema does.

    Parameters
    ----------
    id : int
        The column's number in the schema.
    name : str
        The column's name.
    type : str
        The feature type: "numerical", "categorical", "mixed" or "date".
    active : bool, default=True
    target, sample_weight, prediction, prediction_proba : bool, default=False
        The role flags.
    """

    @typed
    def __init__(self, id: int, name: str, type: str, active=True, target=False, sample_weight=False,
                 prediction=False, prediction_proba=False):
        self.__id = id
        self.__name = name
        self.__type = type
        self.__active = active
        self.__target = target
        self.__sample_weight = sample_weight
        self.__prediction = prediction
        self.__prediction_proba = prediction_proba

    @property
    def id(self):
        """The column's number in the schema."""
        return self.__id

    @property
    def type(self):
        """The feature type."""
        return self.__type

    @property
    def name(self):
        """The column's name."""
        return self.__name

    def is_active(self):
        return self.__active

    def is_sample_weight(self):
        return self.__sample_weight

    def is_prediction(self):
        return self.__prediction

    def is_prediction_proba(self):
        return self.__prediction_proba

    def is_target(self):
        return self.__target

    def is_feature(self):
        """Whether the column is a model feature: active and without a role."""
        if not self.is_active():
            return False
        for has_role in (self.is_target, self.is_prediction_proba, self.is_prediction, self.is_sample_weight):
            if has_role():
                return False
        return True

    def is_numerical(self):
        return self.__type == NUMERICAL

    def is_categorical(self):
        return self.__type == CATEGORICAL

    def is_mixed(self):
        return self.__type == MIXED

    def set_as_target(self):
        self.__active = True
        self.__target = True

    def remove_as_target(self):
        self.__target = False

    def set_as_sample_weight(self):
        self.__active = True
        self.__sample_weight = True

    def remove_as_sample_weight(self):
        self.__sample_weight = False

    def set_as_prediction(self):
        self.__active = True
        self.__prediction = True

    def remove_as_prediction(self):
        self.__prediction = False

    def set_as_prediction_proba(self):
        self.__active = True
        self.__prediction_proba = True

    def remove_as_prediction_proba(self):
        self.__prediction_proba = False

    def remove_all_tags(self):
        self.__target = False
        self.__sample_weight = False
        self.__prediction = False
        self.__prediction_proba = False

    def activate(self):
        self.__active = True

    def deactivate(self):
        self.__active = False

    @typed
    def set_type(self, type_value: str):
        """Set the feature type to "numerical", "categorical" or "mixed".

        Raises
        ------
        ValueError
            For any other type; the type is left unchanged.
        """
        if type_value != NUMERICAL and type_value != CATEGORICAL and type_value != MIXED:
            raise ValueError("Invalid feature type, must be numerical or categorical")
        self.__type = type_value

    def to_dict(self, light=True):
        """Return the record as a dictionary of the constructor's keyword arguments."""
        return {
            "id": self.__id,
            "name": self.__name,
            "type": self.__type,
            "active": self.__active,
            "target": self.__target,
            "sample_weight": self.__sample_weight,
            "prediction": self.__prediction,
            "prediction_proba": self.__prediction_proba,
        }

    def __repr__(self):
        return "Feature(%r)" % (self.to_dict(),)


def _text_or_none(value):
    if value is not None and type(value) is not str:
        raise TypeError(STR_SUBCLASS_ERROR % ("unicode", type(value).__name__))
    return value


def _int_or_none(value):
    if value is not None and type(value) is not int:
        raise TypeError(STR_SUBCLASS_ERROR % ("int", type(value).__name__))
    return value


class DataMetaInfo:
    """The schema of a data set: its columns, their roles and activity, the task type and the
    data set's descriptive metadata and row-index sets.

    Built either from parallel lists of column names and feature types (the last column
    becomes the target) or from the "features" entry of the dictionary form that
    :meth:`to_dict` writes; ``DataMetaInfo(**schema.to_dict())`` rebuilds a schema.

    Parameters
    ----------
    name, description : str, default=None
    features : dict, default=None
        Column name to the dictionary form of its :class:`Feature`.
    feature_names, feature_types : list, default=None
        Column names and their feature types; used only when ``features`` is None.
    tags : dict, default=None
    train_idx, test_idx, inactive_sample_idx, inactive_sample_idx_train, inactive_sample_idx_test : array-like, default=None
        Row-index sets, stored as received.
    task_type : str, default=None
        "Regression" or "Classification"; set from the target's type when a target is set.
    version : int, default=1
    """

    @typed
    def __init__(self, name: str = None, description: str = None, features: dict = None,
                 feature_names: list = None, feature_types: list = None, tags: dict = None,
                 train_idx=None, test_idx=None, inactive_sample_idx=None, inactive_sample_idx_train=None,
                 inactive_sample_idx_test=None, task_type: str = None, version=1):
        check_exact("version", version, int, allow_none=True)
        self.__name = name
        self.__description = description
        self.__tags = tags
        self.__version = version
        self.__raw_train_idx = train_idx
        self.__raw_test_idx = test_idx
        self.__inactive_sample_idx = inactive_sample_idx
        self.__inactive_sample_idx_train = inactive_sample_idx_train
        self.__inactive_sample_idx_test = inactive_sample_idx_test
        self.__task_type = task_type
        if features is not None:
            self._init_from_dict(features)
        else:
            self._init_from_scratch(feature_names, feature_types)

    # -- construction --------------------------------------------------------------------

    def _init_from_scratch(self, feature_names, feature_types):
        check_exact("feature_names", feature_names, list)
        check_exact("feature_types", feature_types, list)
        self.__features = {}
        self.__target_feature = None
        self.__sample_weight_feature = None
        self.__prediction_feature = None
        self.__prediction_proba_feature = None
        for index, (name, kind) in enumerate(zip(feature_names, feature_types)):
            self.__features[name] = Feature(id=index, name=str(name), type=str(kind))
        self.set_target_feature(feature_names[-1])

    def _init_from_dict(self, features):
        self.__features = {}
        self.__target_feature = None
        self.__sample_weight_feature = None
        self.__prediction_feature = None
        self.__prediction_proba_feature = None
        for key, entry in features.items():
            if entry["sample_weight"]:
                self.__sample_weight_feature = key
            if entry["target"]:
                self.__target_feature = key
            if entry["prediction"]:
                self.__prediction_feature = key
            if entry["prediction_proba"]:
                self.__prediction_proba_feature = key
            self.__features[key] = Feature(**entry)

    @classmethod
    def from_json(cls, path):
        """Read a schema from a JSON file holding its dictionary form.

        Parameters
        ----------
        path : str or path-like
            The file.

        Returns
        -------
        DataMetaInfo
        """
        with open(path) as handle:
            content = json.load(handle)
        return DataMetaInfo(**content)

    # -- plain attributes -----------------------------------------------------------------

    @property
    def name(self):
        return self.__name

    @property
    def version(self):
        return self.__version

    @property
    def description(self):
        return self.__description

    @property
    def tags(self):
        return self.__tags

    @property
    def task_type(self):
        return self.__task_type

    @property
    def features(self):
        """The column map: column name to its :class:`Feature`, in column order (not a copy)."""
        return self.__features

    @property
    def raw_train_idx(self):
        return self.__raw_train_idx

    @property
    def raw_test_idx(self):
        return self.__raw_test_idx

    @property
    def inactive_sample_idx(self):
        return self.__inactive_sample_idx

    @property
    def inactive_sample_idx_train(self):
        return self.__inactive_sample_idx_train

    @property
    def inactive_sample_idx_test(self):
        return self.__inactive_sample_idx_test

    @typed
    def set_name(self, name: str):
        self.__name = name

    @typed
    def set_version(self, version: int):
        self.__version = version

    @typed
    def set_description(self, description: str):
        self.__description = description

    @typed
    def set_tags(self, tags: dict):
        self.__tags = tags

    @typed
    def set_task_type(self, task: str):
        self.__task_type = task

    def set_train_idx(self, train_idx):
        self.__raw_train_idx = train_idx

    def set_test_idx(self, test_idx):
        self.__raw_test_idx = test_idx

    def set_inactive_sample_idx(self, inactive_sample_idx):
        self.__inactive_sample_idx = inactive_sample_idx

    def set_inactive_sample_idx_train(self, inactive_sample_idx_train):
        self.__inactive_sample_idx_train = inactive_sample_idx_train

    def set_inactive_sample_idx_test(self, inactive_sample_idx_test):
        self.__inactive_sample_idx_test = inactive_sample_idx_test

    @typed
    def get_feature(self, name: str):
        """Return the :class:`Feature` of a column (the record itself).

        Raises
        ------
        ValueError
            "Invalid feature name" for a name that is no column.
        """
        self._validate_feature_name_(name)
        return self.__features[name]

    @typed
    def _validate_feature_name_(self, feature_name: str):
        if feature_name not in self.__features:
            raise ValueError("Invalid feature name: " + unknown_feature_message(feature_name, list(self.__features)))

    def is_regression(self):
        return self.__task_type == REGRESSION

    def is_classification(self):
        return self.__task_type == CLASSIFICATION

    # -- roles and activation --------------------------------------------------------------

    def _assign_role(self, feature, role, conflicts, remove, give):
        check_exact("feature", feature, str, allow_none=True)
        record_name = "_DataMetaInfo__%s" % role
        holder = getattr(self, record_name)
        if holder is not None:
            getattr(self.get_feature(holder), remove)()
            setattr(self, record_name, None)
        if feature is None:
            return False
        requested_word = role[: -len("_feature")]
        for held_word, query in conflicts:
            if getattr(self.get_feature(feature), query)():
                raise ValueError(_ROLE_CONFLICT % (held_word, held_word, requested_word))
        getattr(self.get_feature(feature), give)()
        setattr(self, record_name, feature)
        return True

    def set_target_feature(self, feature):
        """Make a column the target (``None`` clears the role); the task type follows its type.

        Parameters
        ----------
        feature : str or None
            The column.

        Raises
        ------
        ValueError
            For an unknown column, or a column that holds another role.
        """
        given = self._assign_role(
            feature, "target_feature",
            (("prediction", "is_prediction"), ("prediction_proba", "is_prediction_proba"),
             ("sample_weight", "is_sample_weight")),
            "remove_as_target", "set_as_target",
        )
        if given:
            kind = self.__features[feature].type
            if kind == NUMERICAL:
                self.__task_type = REGRESSION
            elif kind == CATEGORICAL:
                self.__task_type = CLASSIFICATION

    def set_sample_weight(self, feature):
        """Make a column the sample weight (``None`` clears the role)."""
        self._assign_role(
            feature, "sample_weight_feature",
            (("prediction", "is_prediction"), ("prediction_proba", "is_prediction_proba"), ("target", "is_target")),
            "remove_as_sample_weight", "set_as_sample_weight",
        )

    def set_prediction(self, feature):
        """Make a column the stored prediction (``None`` clears the role)."""
        self._assign_role(
            feature, "prediction_feature",
            (("sample_weight", "is_sample_weight"), ("prediction_proba", "is_prediction_proba"),
             ("target", "is_target")),
            "remove_as_prediction", "set_as_prediction",
        )

    def set_prediction_proba(self, feature):
        """Make a column the stored predicted probability (``None`` clears the role)."""
        self._assign_role(
            feature, "prediction_proba_feature",
            (("prediction", "is_prediction"), ("sample_weight", "is_sample_weight"), ("target", "is_target")),
            "remove_as_prediction_proba", "set_as_prediction_proba",
        )

    @typed
    def set_active_features(self, features: list):
        """Activate exactly the listed columns; every other column becomes inactive (roles kept)."""
        for key, record in self.__features.items():
            if key in features:
                record.activate()
            else:
                record.deactivate()

    def set_inactive_features(self, features):
        """Deactivate exactly the listed columns; every other column becomes active.

        Raises
        ------
        RuntimeError
            When the list holds the target or the sample-weight column; nothing changes.
        """
        if self.__target_feature in features:
            raise RuntimeError("Cannot set target feature as inactive features")
        if self.__sample_weight_feature in features:
            raise RuntimeError("Cannot set sample_weight feature as inactive features")
        for key, record in self.__features.items():
            if key in features:
                record.deactivate()
            else:
                record.activate()

    @typed
    def set_feature_type(self, feature: str, feature_type: str):
        """Set a column's type to "numerical", "categorical" or "mixed" (the task type is kept)."""
        self.get_feature(feature).set_type(feature_type)

    # -- queries -----------------------------------------------------------------------------

    @property
    def all_feature_names(self):
        return list(self.__features)

    @property
    def all_feature_types(self):
        return [record.type for record in self.__features.values()]

    @property
    def feature_names(self):
        return [key for key, record in self.__features.items() if record.is_feature()]

    @property
    def feature_indices(self):
        return [record.id for record in self.__features.values() if record.is_feature()]

    @property
    def feature_types(self):
        return [record.type for record in self.__features.values() if record.is_feature()]

    @property
    def feature_names_numerical(self):
        return [key for key, record in self.__features.items() if record.is_feature() and record.is_numerical()]

    @property
    def feature_names_categorical(self):
        return [key for key, record in self.__features.items() if record.is_feature() and record.is_categorical()]

    @property
    def feature_names_mixed(self):
        return [key for key, record in self.__features.items() if record.is_feature() and record.is_mixed()]

    @property
    def target_feature_name(self):
        return _text_or_none(self.__target_feature)

    @property
    def target_feature_index(self):
        return _int_or_none(self.get_feature(self.__target_feature).id)

    @property
    def target_feature_type(self):
        return _text_or_none(self.get_feature(self.__target_feature).type)

    @property
    def sample_weight_name(self):
        return _text_or_none(self.__sample_weight_feature)

    @property
    def sample_weight_index(self):
        if not self.has_sample_weight():
            return None
        return _int_or_none(self.get_feature(self.__sample_weight_feature).id)

    @property
    def prediction_name(self):
        return _text_or_none(self.__prediction_feature)

    @property
    def prediction_proba_name(self):
        return _text_or_none(self.__prediction_proba_feature)

    def has_features(self):
        return len(self.feature_indices) > 0

    def has_target(self):
        return self.__target_feature is not None

    def has_sample_weight(self):
        return self.__sample_weight_feature is not None

    def has_prediction(self):
        return self.__prediction_feature is not None

    def has_prediction_proba(self):
        return self.__prediction_proba_feature is not None

    # -- dictionary form and display -------------------------------------------------------

    def features_to_dict(self):
        return {key: record.to_dict() for key, record in self.__features.items()}

    def to_dict(self):
        """Return the schema's dictionary form: 13 keys, each a keyword of the constructor."""
        return {
            "name": self.__name,
            "description": self.__description,
            "tags": self.__tags,
            "version": self.__version,
            "features": self.features_to_dict(),
            "feature_names": self.all_feature_names,
            "feature_types": self.all_feature_types,
            "train_idx": self.raw_train_idx,
            "test_idx": self.raw_test_idx,
            "inactive_sample_idx": self.inactive_sample_idx,
            "inactive_sample_idx_train": self.inactive_sample_idx_train,
            "inactive_sample_idx_test": self.inactive_sample_idx_test,
            "task_type": self.task_type,
        }

    def _repr_html_(self):
        content = self.to_dict()
        head = "".join(
            "<tr><th style='text-align:left'>%s</th><td style='text-align:left'>%s</td></tr>"
            % (html.escape(key), html.escape(str(content[key])))
            for key in ("name", "description", "task_type", "version", "tags")
        )
        columns = ("name", "type", "active", "target", "sample_weight", "prediction", "prediction_proba")
        rows = "".join(
            "<tr>" + "".join("<td>%s</td>" % html.escape(str(entry[column])) for column in columns) + "</tr>"
            for entry in content["features"].values()
        )
        header = "".join("<th>%s</th>" % column for column in columns)
        return "<table>%s</table><table><tr>%s</tr>%s</table>" % (head, header, rows)
