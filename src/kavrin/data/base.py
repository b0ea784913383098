"""The data-set base: tables, schema, partitions, protected features and registration of a data set."""

from __future__ import annotations

import contextlib
import html
import os
import warnings

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

from kavrin.data import _registration as registration
from kavrin.data.schema import DataMetaInfo
from kavrin.data.utils.builtin import load_builtin_data
from kavrin.data.utils.checks import check_type
from kavrin.data.utils.dates import as_objects
from kavrin.data.utils.preprocess import holds_na, na_as_nan, nullable_as_nan
from kavrin.utils import store
from kavrin.utils.argcheck import check_exact, to_float, type_error, typed
from kavrin.utils.constants import CLASSIFICATION, NUMERICAL, REGRESSION
from kavrin.utils.registry import NO_OWNER, OWNER_TAG
from kavrin.utils.tracking import get_mlflow_config
from kavrin.utils.validation import (
    first_not_a_number,
    missing_as_nan,
    require_rows,
    require_sample_weights,
    unknown_feature_message,
)

_SPLITS = ("main", "train", "test")
_ROLE_NAMES = ("target_feature_name", "sample_weight_name", "prediction_name", "prediction_proba_name")
_ROLE_SETTERS = ("set_target_feature", "set_sample_weight", "set_prediction", "set_prediction_proba")
_ROLE_FLAGS = ("target", "sample_weight", "prediction", "prediction_proba")


def _copy_schema(schema):
    return DataMetaInfo(**schema.to_dict())


def _is_numeric_column(dtype):
    return (is_numeric_dtype(dtype) or is_bool_dtype(dtype)) and not isinstance(dtype, pd.CategoricalDtype)


def _column_at(column, rows, numeric):
    """One column's values at row positions ``rows`` (None: every row, possibly a view), as
    the column gives them in ``to_numpy`` of a table: floats (missing: NaN) when ``numeric``,
    else the values a table of objects holds (NumPy types are cast by the caller), a nullable
    column's missing cells as NaN there too."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind not in "mM":
        values = column.to_numpy()
        return values if rows is None else values.take(rows)
    # Extension types and date-times (which become Timestamp objects) convert through pandas,
    # after the rows are picked so that only those are converted.
    values = column.array if rows is None else column.array.take(rows)
    if numeric:
        return values.to_numpy(dtype=float, na_value=np.nan)
    if isinstance(dtype, pd.DatetimeTZDtype):
        # Zoned ones as the date package shows them: pandas shows no clock of a zone at the
        # calendar's ends (it ends the process on pytz's zones before 1677).
        return as_objects(values)
    return na_as_nan(values) if holds_na(values) else values.to_numpy(dtype=object)


def _read_block(frame, names, rows):
    """Columns ``names`` of a table at row positions ``rows`` (None: every row) as one new 2-D
    array in column-major order: float when every column is numeric, else object (text kept
    as text). Each value is read once, straight into the array."""
    columns = [frame[name] for name in names]
    numeric = all(_is_numeric_column(column.dtype) for column in columns)
    n_rows = frame.shape[0] if rows is None else rows.size
    block = np.empty((n_rows, len(columns)), dtype=float if numeric else object, order="F")
    for position, column in enumerate(columns):
        block[:, position] = _column_at(column, rows, numeric)
    return block


def tested_rows(dataset):
    """The row positions (in table order) of the rows of ``dataset`` that its tests read: the
    active rows of "train" and "test", those that are set, or the active rows of "main" when
    neither is. Rows left out of both partitions are read by no test of a partition."""
    schema = dataset.meta_info
    partitions = [name for name, indices in (("train", schema.raw_train_idx), ("test", schema.raw_test_idx))
                  if indices is not None]
    frame, _, rows = dataset._partition("main")
    if not partitions:
        return np.asarray(rows, dtype=np.int64)
    read = np.zeros(frame.shape[0], dtype=bool)
    for name in partitions:
        read[np.asarray(dataset._partition(name)[2], dtype=np.int64)] = True
    return np.flatnonzero(read)


def leading_feature_rows(dataset, count):
    """The features of the first ``count`` rows that the tests of ``dataset`` read (see
    :func:`tested_rows`) and that miss no value, as :meth:`DataSetBase.get_X_y_data` reads
    them, or of the first ``count`` of those rows when every one misses a value; None for a
    data set that holds no data yet.

    The rows are looked for in growing blocks from the first, so that a table whose first rows
    are whole is not read further, while whole rows that lie far down are found all the same.
    """
    if dataset.data is None:
        return None
    frame = dataset._partition("main")[0]
    rows = tested_rows(dataset)
    names = dataset.feature_names
    found, start, size = [], 0, 20 * count
    while start < rows.size and len(found) < count:
        block = rows[start:start + size]
        complete = ~pd.isna(_read_block(frame, names, block)).any(axis=1)
        found.extend(block[complete][:count - len(found)])
        start += size
        size *= 4
    return _read_block(frame, names, np.asarray(found, dtype=np.int64) if found else rows[:count])


def _read_target(frame, name, rows):
    """The target column ``name`` at row positions ``rows`` (None: every row) as a 2-D array
    of one column, as :func:`_read_block` reads it, but a category column of numbers (or of
    False and True) as those numbers: what a registration gives back, and what scorers and
    estimators take for labels."""
    dtype = frame[name].dtype
    if isinstance(dtype, pd.CategoricalDtype) and _is_numeric_column(dtype.categories.dtype):
        values = frame[name].array if rows is None else frame[name].array.take(rows)
        return values.to_numpy(dtype=float, na_value=np.nan).reshape(-1, 1)
    block = _read_block(frame, [name], rows)
    # False, True and None make a column of objects, which no estimator or scorer takes for
    # labels: once the rows that miss are left out, it is read as its numbers too.
    if block.dtype == object and pd.api.types.infer_dtype(block.ravel(), skipna=True) == "boolean":
        return np.asarray(missing_as_nan(block), dtype=float)
    return block


def _read_weights(frame, name, rows):
    """The sample-weight column ``name`` at row positions ``rows`` (None: every row) as a new
    1-D float array (missing: NaN), or as the values it holds (objects, missing: NaN) when one
    of them is not a number. Nothing is refused here: a reader that weighs nothing takes them
    as they are, and one that weighs the rows refuses what no fit or score can take, naming
    the value (see :func:`require_sample_weights`)."""
    column = frame[name]
    if _is_numeric_column(column.dtype):
        w = column.to_numpy(dtype=float, na_value=np.nan)
        return w.copy() if rows is None else w.take(rows)
    # Only the rows read are converted: text in rows left out must not stop the reading.
    values = column if rows is None else column.take(rows)
    if _not_a_number(values) is not None:
        return missing_as_nan(_objects(values, copy=True))
    return values.to_numpy(dtype=float, na_value=np.nan)


def _unless_every_row(rows, n_rows):
    """``rows``, or None when they are every row of the table in order (no copy needed)."""
    if rows is None or (rows.size == n_rows and (n_rows == 0 or (rows[0] == 0 and rows[-1] == n_rows - 1
                                                                  and np.array_equal(rows, np.arange(n_rows))))):
        return None
    return rows


# Dropping up to this many columns from a table's view keeps the rest without a copy; more
# deletions split its blocks into ever more pieces, and one copy of the kept columns is cheaper.
_MAX_DROPPED_COLUMNS = 16


def _only_columns(frame, columns, owned):
    """The table's columns ``columns`` in that order, sharing its memory where pandas can: a
    table of its own (``owned``) loses the other columns in place, another table is first
    copied shallowly."""
    present = list(frame.columns)
    wanted = set(columns)
    dropped = [name for name in present if name not in wanted]
    kept = [name for name in present if name in wanted]
    if kept != columns or len(dropped) > _MAX_DROPPED_COLUMNS:
        return frame[columns]
    frame = frame if owned else frame.copy(deep=False)
    for name in dropped:
        # pandas leaves the remaining columns of the block as views of it.
        del frame[name]
    return frame


def _positions(argument, values, n_rows):
    """Validate row positions: a 1-D collection of integers in [0, n_rows)."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError("%s must be a one-dimensional collection of row positions." % argument)
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if not np.issubdtype(array.dtype, np.integer) or array.dtype == bool:
        raise ValueError("%s must hold integer row positions, got values of type %s." % (argument, array.dtype))
    if array.min() < 0 or array.max() >= n_rows:
        raise ValueError("%s holds row positions outside 0 to %d." % (argument, n_rows - 1))
    return array.astype(np.int64)


def _objects(column, copy=False):
    """A column's values as an array of objects (a new one with ``copy``); zoned date-times
    as the date package shows them (see :func:`_column_at`), always in a new array."""
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        return as_objects(column)
    return column.to_numpy(dtype=object, copy=copy)


def _not_a_number(column):
    """A value of ``column`` that is neither missing nor read as a number by ``float``, or
    None when every value is one or the other (what a numerical feature may hold)."""
    if _is_numeric_column(column.dtype):
        return None
    return first_not_a_number(_objects(column))


def not_a_column(name, columns):
    """The error for a name that is no column of the data set, listing the columns."""
    return ValueError("%r is not a column of the data set; the columns are: %s."
                      % (name, ", ".join(map(str, columns))))


def _names(argument, features):
    if features is None:
        return []
    if type(features) is str:
        return [features]
    if type(features) not in (list, tuple):
        raise type_error(argument, "list", features)
    for name in features:
        check_exact(argument, name, str)
    return list(features)


class DataSetBase:
    """State of a data set: its raw and processed tables, schema, partitions and registration.

    The raw table is what was loaded; the data (the processed table) is what analyses and
    models read, equal to the raw table until preprocessing replaces it. The schema
    (:attr:`meta_info`) describes the columns of the data. Partitions: "main" (all active
    rows), "train" and "test" (once a split is set) and each extra data set by its name.

    Parameters
    ----------
    name : str, default="dataset"
        The data set's name, which every analysis puts into its result.
    experiment_name : str, default="default"
        The tracking-store experiment the data set belongs to.
    """

    @typed
    def __init__(self, name: str = "dataset", experiment_name: str = "default"):
        self.__name = name
        self.__experiment_name = experiment_name
        self.__raw_data = None
        self.__data = None
        self.__meta_info = None
        # The schema of the raw columns while the data is a processed table.
        self.__raw_meta_info = None
        self.__raw_extra_data = {}
        self.__extra_data = {}
        self.__protected_feature_names = []
        self.__protected_frames = {}
        self.__tracking_uri = None
        self.__mlflow_client = None

    # -- tracking store ------------------------------------------------------------------

    def _init_mlflow_settings(self):
        """Bind the data set to the tracking store named by ``MLFLOW_HOME``.

        The client itself is created on first use, so that building a data set stays cheap.
        """
        _, self.__tracking_uri, _ = get_mlflow_config()
        self.__mlflow_client = None

    @property
    def mlflow_client(self):
        """The MLflow tracking client of the store the data set is bound to."""
        if self.__mlflow_client is None:
            if self.__tracking_uri is None:
                self._init_mlflow_settings()
            from mlflow.tracking import MlflowClient

            store.prepare_store(self.__tracking_uri)
            self.__mlflow_client = MlflowClient(tracking_uri=self.__tracking_uri)
        return self.__mlflow_client

    # -- hooks for the preprocessing of derived classes ------------------------------------

    def _discard_preprocessing(self):
        """Forget preprocessing steps that belong to a table that is being replaced."""

    def _transform_raw(self, frame):
        """Bring a raw-form table to the form of the data (identity without preprocessing)."""
        return frame

    # -- plain read-outs --------------------------------------------------------------------

    @property
    def name(self):
        return self.__name

    @property
    def experiment_name(self):
        return self.__experiment_name

    @property
    def data(self):
        """The data as a data frame (not a copy), or ``None`` before loading."""
        return self.__data

    @property
    def raw_data(self):
        """The table as loaded, before preprocessing (not a copy), or ``None``."""
        return self.__raw_data

    @property
    def shape(self):
        """(rows, columns) of the data, or ``None`` before loading."""
        return None if self.__data is None else self.__data.shape

    @property
    def meta_info(self):
        """The schema (:class:`~kavrin.data.schema.DataMetaInfo`) of the data, or ``None``."""
        return self.__meta_info

    def _schema_list(self, attribute):
        return [] if self.__meta_info is None else getattr(self.__meta_info, attribute)

    @property
    def task_type(self):
        return None if self.__meta_info is None else self.__meta_info.task_type

    @property
    def feature_names(self):
        """Names of the model features (active, without a role), in the column order of X."""
        return self._schema_list("feature_names")

    @property
    def feature_types(self):
        return self._schema_list("feature_types")

    @property
    def all_feature_names(self):
        """Names of all columns, in the column order of :meth:`get_data`."""
        return self._schema_list("all_feature_names")

    @property
    def all_feature_types(self):
        return self._schema_list("all_feature_types")

    @property
    def n_features(self):
        """Number of model features."""
        return len(self.feature_names)

    @property
    def target_feature_name(self):
        return None if self.__meta_info is None else self.__meta_info.target_feature_name

    @property
    def target_feature_type(self):
        return None if not self._has_target() else self.__meta_info.target_feature_type

    @property
    def target_feature_index(self):
        """Position of the target in :attr:`all_feature_names`, or ``None`` without a target."""
        return None if not self._has_target() else self.all_feature_names.index(self.target_feature_name)

    @property
    def sample_weight_name(self):
        return None if self.__meta_info is None else self.__meta_info.sample_weight_name

    @property
    def prediction_name(self):
        return None if self.__meta_info is None else self.__meta_info.prediction_name

    @property
    def prediction_proba_name(self):
        return None if self.__meta_info is None else self.__meta_info.prediction_proba_name

    @property
    def protected_feature_names(self):
        """Names of the protected features (group attributes of fairness analyses)."""
        return list(self.__protected_feature_names)

    @property
    def protected_data(self):
        """The protected columns over all rows of the main table, as a new data frame."""
        frame = self.__protected_frames.get("main")
        return pd.DataFrame() if frame is None else frame.copy()

    @property
    def raw_extra_data(self):
        """Extra data-set name to its raw table (a new dictionary; the tables are not copied)."""
        return dict(self.__raw_extra_data)

    @property
    def train_x(self):
        """Features of the training partition, a 2-D array in :attr:`feature_names` order."""
        return self.get_X_y_data(dataset="train")[0]

    def _has_target(self):
        return self.__meta_info is not None and self.__meta_info.has_target()

    def _require_data(self):
        if self.__data is None:
            raise ValueError("The dataset has no data. Load data with load, load_dataframe or load_registered_data first.")

    def get_extra_data_list(self):
        """Names of the extra data sets, in the order they were added."""
        return list(self.__raw_extra_data)

    def get_data_list(self):
        """Names of all partitions: "main", "train" and "test" when set, then the extra data sets."""
        if self.__data is None:
            return []
        names = ["main"]
        if self.__meta_info.raw_train_idx is not None:
            names.append("train")
        if self.__meta_info.raw_test_idx is not None:
            names.append("test")
        return names + self.get_extra_data_list()

    def to_df(self, raw_data=True):
        """Return a copy of the raw table (``raw_data`` true) or of the data."""
        self._require_data()
        return (self.__raw_data if raw_data else self.__data).copy()

    def raw_copy(self):
        """A new data set holding this one's raw tables: its name, schema (types, roles, active
        features and tags), split, active samples, extra data and protected features, without
        preprocessing steps.

        The tables are shared, not copied (a data set never changes a table in place), so a
        copy is cheap; whatever is done to the copy leaves this data set as it is.

        Returns
        -------
        DataSetBase
            A data set of this one's class.
        """
        self._require_data()
        copy = type(self)(name=self.__name, experiment_name=self.__experiment_name)
        schema = self.__meta_info
        if self.__data is not self.__raw_data:
            schema = self._carry_schema(self.__raw_data, self.__meta_info, self.__raw_meta_info)
        copy._install(self.__raw_data, _copy_schema(schema), self.__raw_extra_data, self.__protected_feature_names,
                      self.__protected_frames)
        return copy

    # -- loading ------------------------------------------------------------------------------

    @typed
    def load(self, name: str):
        """Load a built-in demonstration table ("BikeSharing", "TaiwanCredit", "SimuCredit" or
        "CaliforniaHousing"); its last column becomes the target."""
        self._set_raw_data(load_builtin_data(name))

    def load_dataframe(self, data):
        """Load a data frame as the data set's table.

        The frame is copied; its columns are typed by the column checks and its last column
        becomes the target. Everything derived from an earlier table (split, active samples,
        protected features, extra data, preprocessing steps) is dropped.

        Parameters
        ----------
        data : pandas.DataFrame
            The table; column labels must be distinct.
        """
        self._set_raw_data(data)

    def _set_raw_data(self, data):
        if not isinstance(data, pd.DataFrame):
            raise type_error("data", "DataFrame", data)
        if data.shape[1] == 0:
            raise ValueError("The data must have at least one column.")
        frame = data.copy()
        frame.columns = [str(label) for label in frame.columns]
        duplicated = frame.columns[frame.columns.duplicated()].tolist()
        if duplicated:
            raise ValueError("Column names must be distinct; repeated: %s." % sorted(set(duplicated)))
        frame = frame.reset_index(drop=True)
        types, _ = check_type(frame)
        schema = DataMetaInfo(name=self.__name, feature_names=list(frame.columns), feature_types=types)
        self._install(frame, schema, extra={}, protected_names=[], protected_frames={})

    def _install(self, frame, schema, extra, protected_names, protected_frames):
        self._discard_preprocessing()
        self.__raw_data = frame
        self.__data = frame
        self.__meta_info = schema
        self.__raw_meta_info = None
        self.__raw_extra_data = dict(extra)
        self.__extra_data = dict(extra)
        self.__protected_feature_names = list(protected_names)
        self.__protected_frames = dict(protected_frames)

    # -- processed tables (driven by preprocessing) --------------------------------------------

    def _set_data(self, data=None, sources=None):
        """Replace the data by a processed table, or, without arguments, by the raw table.

        Parameters
        ----------
        data : pandas.DataFrame, default=None
            A table with the raw table's rows; its columns may differ from the raw ones.
        sources : dict, default=None
            New column name to the column it was derived from, whose activity it inherits.
        """
        self._require_data()
        if data is None:
            if self.__data is self.__raw_data:
                return
            schema = self._carry_schema(self.__raw_data, self.__meta_info, self.__raw_meta_info)
            self.__data, self.__meta_info, self.__raw_meta_info = self.__raw_data, schema, None
            return
        if not isinstance(data, pd.DataFrame):
            raise type_error("data", "DataFrame", data)
        if data.shape[0] != self.__raw_data.shape[0]:
            raise ValueError("A processed table must keep the %d rows of the raw table, got %d."
                             % (self.__raw_data.shape[0], data.shape[0]))
        frame = data.reset_index(drop=True)
        frame.columns = [str(label) for label in frame.columns]
        raw_schema = self.__meta_info if self.__raw_meta_info is None else self.__raw_meta_info
        schema = self._carry_schema(frame, self.__meta_info, raw_schema, sources)
        self.__data, self.__meta_info, self.__raw_meta_info = frame, schema, raw_schema

    def _snapshot(self):
        """The state that preprocessing changes, for :meth:`_restore` after a failed step."""
        return self.__data, self.__meta_info, self.__raw_meta_info

    def _restore(self, snapshot):
        self.__data, self.__meta_info, self.__raw_meta_info = snapshot

    def _carry_schema(self, frame, current, fallback, sources=None):
        """A schema for ``frame`` that keeps, by column name, what ``current`` (then ``fallback``) said."""
        sources = sources or {}
        columns = list(frame.columns)
        known = [schema for schema in (current, fallback) if schema is not None]
        new_columns = [column for column in columns if not any(column in schema.features for schema in known)]
        detected = dict(zip(new_columns, check_type(frame[new_columns])[0])) if new_columns else {}
        entries = {}
        for position, column in enumerate(columns):
            record = next((schema.features[column] for schema in known if column in schema.features), None)
            if record is not None:
                kind, active = record.type, record.is_active()
            else:
                source = sources.get(column)
                origin = next((schema.features[source] for schema in known if source in schema.features), None)
                kind, active = detected[column], True if origin is None else origin.is_active()
            entries[column] = {"id": position, "name": column, "type": kind, "active": bool(active),
                               "target": False, "sample_weight": False, "prediction": False,
                               "prediction_proba": False}
        for role_name, flag in zip(_ROLE_NAMES, _ROLE_FLAGS):
            for schema in known:
                holder = getattr(schema, role_name)
                if holder is not None:
                    if holder in entries and not any(entries[holder][other] for other in _ROLE_FLAGS):
                        entries[holder][flag] = True
                    break
        return DataMetaInfo(
            name=current.name, description=current.description, features=entries, tags=current.tags,
            train_idx=current.raw_train_idx, test_idx=current.raw_test_idx,
            inactive_sample_idx=current.inactive_sample_idx,
            inactive_sample_idx_train=current.inactive_sample_idx_train,
            inactive_sample_idx_test=current.inactive_sample_idx_test,
            task_type=current.task_type, version=current.version,
        )

    def _set_extra_data(self, name=None, data=None):
        """Set the processed table of one extra data set, or, without arguments, reset every
        extra data set to its raw table."""
        if name is None and data is None:
            self.__extra_data = dict(self.__raw_extra_data)
            return
        check_exact("name", name, str)
        if name not in self.__raw_extra_data:
            raise ValueError("Unknown extra dataset %r." % name)
        if not isinstance(data, pd.DataFrame) or data.shape[0] != self.__raw_extra_data[name].shape[0]:
            raise ValueError("The processed table of extra dataset %r must be a data frame with its %d rows."
                             % (name, self.__raw_extra_data[name].shape[0]))
        self.__extra_data[name] = data.reset_index(drop=True)

    # -- extra data sets -----------------------------------------------------------------------

    @typed
    def set_raw_extra_data(self, name: str, data):
        """Add (or replace) an extra data set, a table with the raw table's columns.

        The table is copied and brought to the form of the data with the fitted
        preprocessing steps; it becomes the partition ``name``. A table without rows is
        refused, and an extra dataset already set under ``name`` is then kept.
        """
        self._require_data()
        if name in _SPLITS or name == "":
            raise ValueError("An extra dataset cannot be named %r." % name)
        if not isinstance(data, pd.DataFrame):
            raise type_error("data", "DataFrame", data)
        if data.shape[0] == 0:
            raise ValueError("The extra dataset %r has no rows; an extra dataset needs at least one." % name)
        frame = data.copy()
        frame.columns = [str(label) for label in frame.columns]
        missing = [column for column in self.__raw_data.columns if column not in frame.columns]
        if missing:
            raise ValueError("The extra dataset lacks the columns %s of the main data." % missing)
        frame = frame[list(self.__raw_data.columns)].reset_index(drop=True)
        processed = self._transform_raw(frame)
        protected = frame[self.__protected_feature_names].copy() if self.__protected_feature_names else None
        self.__raw_extra_data[name] = frame
        self.__extra_data[name] = processed.reset_index(drop=True)
        if protected is not None:
            self.__protected_frames[name] = protected

    @typed
    def delete_extra_data(self, name: str):
        """Remove an extra data set."""
        if name not in self.__raw_extra_data:
            raise ValueError("Unknown extra dataset %r." % name)
        del self.__raw_extra_data[name]
        del self.__extra_data[name]
        self.__protected_frames.pop(name, None)

    # -- roles, types and activity --------------------------------------------------------------

    def _change_schema(self, change):
        # Changes run on a copy, so a refused change leaves the schema as it was.
        self._require_data()
        schema = _copy_schema(self.__meta_info)
        change(schema)
        self.__meta_info = schema

    def _refuse_protected(self, feature):
        if feature is not None and feature in self.__protected_feature_names:
            raise ValueError("Feature %r is protected; remove it with set_protected_features before giving it a role."
                             % feature)

    def _set_role(self, setter, feature, require=None):
        check_exact("feature", feature, str, allow_none=True)
        self._refuse_protected(feature)

        def change(schema):
            getattr(schema, setter)(feature)
            # Once the schema took the column (an unknown name or a role conflict is refused
            # first), and before the changed copy replaces the schema.
            if require is not None and feature is not None:
                require(feature)

        self._change_schema(change)

    def set_target(self, feature):
        """Make a column the target (``None`` for none); the task type follows a numerical
        ("Regression") or categorical ("Classification") target."""
        self._set_role("set_target_feature", feature)

    def set_sample_weight(self, feature):
        """Make a column the sample weight (``None`` for none).

        Raises
        ------
        ValueError
            When the column's values in the active rows are not all numbers, finite and at
            least 0, or are all 0, naming the column, the counts and the way on; the sample
            weight stays as it was.
        """
        self._set_role("set_sample_weight", feature, self._require_weights)

    def _require_weights(self, feature):
        # The rows that models and tests of the data set read (see get_X_y_data).
        frame, _, rows = self._partition("main")
        weights = _read_weights(frame, feature, _unless_every_row(rows, frame.shape[0]))
        require_sample_weights(weights, feature, "main")

    def set_prediction(self, feature):
        """Make a column the stored prediction of a model (``None`` for none)."""
        self._set_role("set_prediction", feature)

    def set_prediction_proba(self, feature):
        """Make a column the stored predicted probability of a model (``None`` for none)."""
        self._set_role("set_prediction_proba", feature)

    @typed
    def set_task_type(self, task_type: str):
        """Set the task type, "Regression" or "Classification"."""
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("Invalid task type %r, must be %r or %r." % (task_type, REGRESSION, CLASSIFICATION))
        self._change_schema(lambda schema: schema.set_task_type(task_type))

    @typed
    def set_feature_type(self, feature: str, feature_type: str):
        """Set a column's type: "numerical", "categorical" or "mixed".

        A column becomes numerical only when every value it holds, in the data and in each
        extra data set, is missing or reads as a number; otherwise the change is refused
        (naming the feature and such a value) and the type stays as it was, so that every
        summary and analysis can still read the column.
        """
        self._require_data()
        if feature_type == NUMERICAL:
            for table in [self.__data, *self.__extra_data.values()]:
                if feature not in table.columns:
                    continue
                value = _not_a_number(table[feature])
                if value is not None:
                    raise ValueError("Feature %r cannot be numerical: it holds the value %r, which is not a number."
                                     % (feature, value))
        self._change_schema(lambda schema: schema.set_feature_type(feature, feature_type))

    def set_active_features(self, features):
        """Make the listed columns the active ones; role columns stay active.

        Parameters
        ----------
        features : list or tuple of str
            Column names; protected features cannot be listed.
        """
        names = _names("features", features)
        self._require_data()
        for name in names:
            self.__meta_info._validate_feature_name_(name)
            if name in self.__protected_feature_names:
                raise ValueError("Feature %r is protected and cannot be an active feature." % name)
        roles = [getattr(self.__meta_info, role) for role in _ROLE_NAMES]
        self._change_schema(lambda schema: schema.set_active_features(names + [role for role in roles if role]))

    def set_protected_features(self, features):
        """Set the protected features, the group attributes of fairness analyses.

        Protected columns are held apart from the model features: they become inactive
        (columns that stop being protected become active again), and their raw values are
        kept with the data set, so preprocessing does not change what fairness tests see.

        Parameters
        ----------
        features : str, list or tuple of str, or None
            Raw column names; ``None`` or an empty list removes every protected feature.
        """
        names = _names("features", features)
        self._require_data()
        for name in names:
            if name not in self.__raw_data.columns:
                raise ValueError("Invalid feature name: " + unknown_feature_message(name, list(self.__raw_data.columns)))
            roles = [getattr(self.__meta_info, role) for role in _ROLE_NAMES]
            if name in roles:
                raise ValueError("Feature %r holds a role (target, sample weight or prediction) and cannot be protected."
                                 % name)
        names = list(dict.fromkeys(names))
        released = [name for name in self.__protected_feature_names if name not in names]

        def change(schema):
            for name in released:
                if name in schema.features:
                    schema.features[name].activate()
            for name in names:
                if name in schema.features:
                    schema.features[name].deactivate()

        self._change_schema(change)
        if self.__raw_meta_info is not None:
            raw_schema = _copy_schema(self.__raw_meta_info)
            change(raw_schema)
            self.__raw_meta_info = raw_schema
        frames = {}
        if names:
            frames["main"] = self.__raw_data[names].copy()
            for extra, frame in self.__raw_extra_data.items():
                frames[extra] = frame[names].copy()
        self.__protected_feature_names = names
        self.__protected_frames = frames

    # -- samples and split ------------------------------------------------------------------------

    def set_active_samples(self, sample_idx=None):
        """Keep only the given rows active (``None``: every row).

        Parameters
        ----------
        sample_idx : array-like of int, default=None
            Row positions, from 0, in the raw table's order.
        """
        self._require_data()
        n_rows = self.__data.shape[0]
        if sample_idx is None:
            inactive = None
        else:
            active = np.zeros(n_rows, dtype=bool)
            active[_positions("sample_idx", sample_idx, n_rows)] = True
            inactive = np.flatnonzero(~active)
        schema = self.__meta_info

        def inactive_within(indices):
            if indices is None or inactive is None:
                return None
            return np.asarray(indices)[np.isin(indices, inactive)]

        train_inactive, test_inactive = inactive_within(schema.raw_train_idx), inactive_within(schema.raw_test_idx)

        def change(copy):
            copy.set_inactive_sample_idx(inactive)
            copy.set_inactive_sample_idx_train(train_inactive)
            copy.set_inactive_sample_idx_test(test_inactive)

        self._change_schema(change)

    def set_random_split(self, test_ratio=0.2, random_state=0):
        """Split the active rows at random into the partitions "train" and "test".

        Parameters
        ----------
        test_ratio : float, default=0.2
            Share of the rows that go to "test", strictly between 0 and 1.
        random_state : int, default=0
            Seed of the shuffle.
        """
        test_ratio = to_float("test_ratio", test_ratio)
        check_exact("random_state", random_state, int)
        self._require_data()
        if not 0.0 < test_ratio < 1.0:
            raise ValueError("test_ratio must be strictly between 0 and 1, got %r." % test_ratio)
        rows = self._active_rows()
        n_test = int(np.ceil(test_ratio * rows.size))
        if n_test == 0 or n_test == rows.size:
            raise ValueError("Cannot split %d active rows with test_ratio %r into two non-empty parts."
                             % (rows.size, test_ratio))
        shuffled = np.random.RandomState(random_state).permutation(rows)
        test_idx, train_idx = np.sort(shuffled[:n_test]), np.sort(shuffled[n_test:])
        self._set_split(train_idx, test_idx)

    def set_train_idx(self, train_idx):
        """Make the given rows (positions from 0) the partition "train"."""
        self._require_data()
        self._set_split(_positions("train_idx", train_idx, self.__data.shape[0]), self.__meta_info.raw_test_idx)

    def set_test_idx(self, test_idx):
        """Make the given rows (positions from 0) the partition "test"."""
        self._require_data()
        self._set_split(self.__meta_info.raw_train_idx, _positions("test_idx", test_idx, self.__data.shape[0]))

    def _set_split(self, train_idx, test_idx):
        inactive = self.__meta_info.inactive_sample_idx

        def inactive_within(indices):
            if indices is None or inactive is None:
                return None
            return np.asarray(indices)[np.isin(indices, inactive)]

        def change(schema):
            schema.set_train_idx(train_idx)
            schema.set_test_idx(test_idx)
            schema.set_inactive_sample_idx_train(inactive_within(train_idx))
            schema.set_inactive_sample_idx_test(inactive_within(test_idx))

        self._change_schema(change)

    # -- partitions ------------------------------------------------------------------------------

    def _active_rows(self):
        n_rows = self.__data.shape[0]
        inactive = self.__meta_info.inactive_sample_idx
        if inactive is None or len(inactive) == 0:
            return np.arange(n_rows)
        active = np.ones(n_rows, dtype=bool)
        active[np.asarray(inactive, dtype=np.int64)] = False
        return np.flatnonzero(active)

    def _partition(self, dataset, active_sample=True):
        """Return (table, protected table or None, row positions or None for all rows)."""
        check_exact("dataset", dataset, str)
        self._require_data()
        protected = self.__protected_frames.get("main")
        if dataset == "main":
            return self.__data, protected, self._active_rows() if active_sample else None
        if dataset in ("train", "test"):
            indices = self.__meta_info.raw_train_idx if dataset == "train" else self.__meta_info.raw_test_idx
            if indices is None:
                raise ValueError("Dataset %r is not set. Split the data with set_random_split, set_train_idx "
                                 "or set_test_idx first." % dataset)
            rows = np.asarray(indices, dtype=np.int64)
            inactive = self.__meta_info.inactive_sample_idx
            if active_sample and inactive is not None and len(inactive):
                rows = rows[~np.isin(rows, np.asarray(inactive, dtype=np.int64))]
            return self.__data, protected, rows
        if dataset in self.__extra_data:
            return self.__extra_data[dataset], self.__protected_frames.get(dataset), None
        raise ValueError("Unknown dataset %r; the available datasets are %s." % (dataset, self.get_data_list()))

    @staticmethod
    def _rows(frame, rows):
        # Every row in order (the usual "main") needs no copy of the table.
        rows = _unless_every_row(rows, frame.shape[0])
        return frame if rows is None else frame.take(rows)

    def get_data(self, dataset="main", active_sample=True, active_feature=False):
        """Return the rows of one partition as a 2-D array.

        Parameters
        ----------
        dataset : str, default="main"
            "main", "train", "test" or the name of an extra data set.
        active_sample : bool, default=True
            Only the active rows (extra data sets have no inactive rows).
        active_feature : bool, default=False
            Only the active columns; otherwise every column of :attr:`all_feature_names`.

        Returns
        -------
        numpy.ndarray
            Values as stored, in column order, but a nullable column's missing cells (pd.NA)
            as NaN; rows aligned with :meth:`get_X_y_data`.
        """
        frame, _, rows = self._partition(dataset, active_sample)
        columns = self.all_feature_names
        if active_feature:
            columns = [name for name, record in self.__meta_info.features.items() if record.is_active()]
        selected = self._rows(frame, rows)
        if list(selected.columns) != columns:
            selected = selected[columns]
        # Missing cells of nullable columns come as NaN, as those of a float column do.
        selected = nullable_as_nan(selected)
        # A table of one type may give a view of the stored data: callers get a copy.
        return selected.to_numpy(copy=selected is frame and selected.dtypes.nunique() <= 1)

    def get_frame(self, dataset="main", columns=None):
        """Return the active rows of one partition as a data frame, each column of its own type.

        The frame holds what :meth:`get_data` gives (every column) or, with ``columns``, those
        columns in that order (for example :attr:`feature_names` and the target, the values of
        :meth:`get_X_y_data`), without turning a table with text into one array of objects.
        Rows are labelled 0, 1, ... in partition order.

        Parameters
        ----------
        dataset : str, default="main"
            "main", "train", "test" or the name of an extra data set.
        columns : list of str, default=None
            The columns, in order; None takes :attr:`all_feature_names`.

        Returns
        -------
        pandas.DataFrame
            A read-only view: it may share memory with the data set's table, so copy it
            before changing it.

        Raises
        ------
        ValueError
            When the partition has no rows (it names the partition).
        """
        frame, _, rows = self._partition(dataset)
        require_rows(frame.shape[0] if rows is None else rows.size, dataset)
        columns = self.all_feature_names if columns is None else list(columns)
        unknown = [name for name in columns if name not in frame.columns]
        if unknown:
            raise not_a_column(unknown[0], self.all_feature_names)
        rows = _unless_every_row(rows, frame.shape[0])
        selected = frame if rows is None else frame.take(rows)  # the one copy of the rows
        if list(selected.columns) != columns:
            selected = _only_columns(selected, columns, owned=rows is not None)
        if not isinstance(selected.index, pd.RangeIndex) or selected.index.start != 0 or selected.index.step != 1:
            # A new index on a shallow copy: reset_index would copy every column.
            selected = selected if selected is not frame else selected.copy(deep=False)
            selected.index = pd.RangeIndex(selected.shape[0])
        return selected

    def get_X_y_data(self, dataset="main"):
        """Return the features, target and sample weights of one partition's active rows.

        Parameters
        ----------
        dataset : str, default="main"
            "main", "train", "test" or the name of an extra data set.

        Returns
        -------
        X : numpy.ndarray of shape (n_samples, n_features)
            In :attr:`feature_names` order; float when every feature is numeric, else object.
        y : numpy.ndarray of shape (n_samples, 1) or None
            The target (float when numeric, a category column of numbers included),
            ``None`` without a target.
        w : numpy.ndarray of shape (n_samples,) or None
            The sample weights as the column holds them, unchecked: float (missing: NaN),
            or objects when a value is not a number; ``None`` without a sample-weight column.
            Rows made active again, preprocessing, an extra data set or an earlier
            registration may bring weights that no fit or score can take: a reader that
            weighs the rows refuses them first
            (:func:`kavrin.utils.validation.require_read_weights`), naming the column, the
            partition, the counts and the way on; a reader that weighs nothing runs.
        """
        frame, _, rows = self._partition(dataset)
        rows = _unless_every_row(rows, frame.shape[0])
        X = _read_block(frame, self.feature_names, rows)
        target = self.target_feature_name
        y = None if target is None else _read_target(frame, target, rows)
        weight = self.sample_weight_name
        w = None if weight is None else _read_weights(frame, weight, rows)
        return X, y, w

    def get_protected_data(self, dataset="main"):
        """Return the protected columns of one partition's active rows as a 2-D array, in
        :attr:`protected_feature_names` order, rows aligned with :meth:`get_X_y_data`."""
        _, protected, rows = self._partition(dataset)
        if not self.__protected_feature_names:
            raise ValueError("The dataset has no protected features; set them with set_protected_features.")
        return _read_block(protected, list(protected.columns), _unless_every_row(rows, protected.shape[0]))

    def partition_size(self, dataset="main"):
        """Return the number of active rows of one partition, without reading them.

        Parameters
        ----------
        dataset : str, default="main"
            "main", "train", "test" or the name of an extra data set.

        Returns
        -------
        int
            The number of rows that :meth:`get_frame` gives for it.
        """
        frame, _, rows = self._partition(dataset)
        return int(frame.shape[0] if rows is None else rows.size)

    def _partition_sizes(self):
        return {partition: self.partition_size(partition) for partition in self.get_data_list()}

    # -- registration ------------------------------------------------------------------------------

    def register(self, name=None, tags=None, override=False):
        """Register the data set (its data, schema, splits, extra data and protected features)
        in the tracking store.

        Parameters
        ----------
        name : str, default=None
            The registered name; the data set's own name when None. It must be a portable
            file name: no "/", "\\", "..", control characters or any of < > : " | ? *, no
            blank or "." at either end, at most 255 bytes in UTF-8.
        tags : dict, default=None
            Tags kept in the schema (nested values allowed); None keeps the schema's tags.
        override : bool, default=False
            Replace a data set registered under the same name.

        Notes
        -----
        The data set is listed and loaded only once all its files are stored, so a
        process killed while registering leaves nothing that is listed, and a plain retry
        under the same name works.

        The registration is the user's, no dashboard experiment's, also when it replaces
        one an experiment registered: no experiment's processing replaces it in turn.
        """
        with self.registering(name=name, tags=tags, override=override, owner=NO_OWNER):
            pass

    @contextlib.contextmanager
    def registering(self, name=None, tags=None, override=False, owner=None):
        """Register the data set as :meth:`register` does, around a block that has to
        succeed with the registration (such as linking the data set to an experiment).

        The files are stored before the block runs; the data set is listed, and a data set
        it overrides removed, only when the block ends without an error. When the block
        raises, the new registration is removed and the store holds what it held before,
        the overridden data set included. No other registration of the store runs meanwhile,
        so the block should be short and must not register anything itself.

        Once the new registration is complete it is the one listed and loaded. Should the
        store refuse to remove the overridden one then, the registration stands and a
        :class:`kavrin.utils.store.LeftoverWarning` says so; the next registration into the
        store removes what is left, as it does after a process killed at that point.

        Parameters
        ----------
        name, tags, override
            As for :meth:`register`.
        owner : str, default=None
            Whose the registration is (:data:`kavrin.utils.registry.OWNER_TAG` of its run): the
            id of the dashboard experiment that registers it, written with its mark (see
            ``kavrin.data._registration.OWNER_MARK_TAG``), or "" for none. None keeps the owner
            and mark of the registration it replaces (no owner at all for a registration made
            before owners were written), so that re-registering a data set with an extra data
            set more or less leaves it whose it was.
        """
        name = self.__name if name is None else name
        check_exact("name", name, str)
        check_exact("tags", tags, dict, allow_none=True)
        registration.validate_registered_name(name)
        self._require_data()
        client = self.mlflow_client
        experiment_id = registration.dataset_experiment_id(client, create=False)
        if not override and registration.runs_named(client, experiment_id, name):
            raise ValueError("A dataset named %r is already registered. Use override=True to replace it." % name)
        schema = _copy_schema(self.__meta_info)
        schema.set_name(name)
        if tags is not None:
            schema.set_tags(tags)
        sizes = self._partition_sizes()
        run_tags = {
            registration.NAME_TAG: name,
            "data_splits": str(sizes),
            "splitted": str("train" in sizes and "test" in sizes),
            **registration.user_tags_run_tags(schema.tags),
        }
        with store.registration_lock(client), store.staging_folder(client) as folder:
            self._write_registration(folder, schema)
            experiment_id = registration.dataset_experiment_id(client, create=True)
            store.discard_orphans(client, experiment_id)
            current = registration.discard_superseded(client, experiment_id)
            existing = [run for run in current if run.data.tags[registration.NAME_TAG] == name]
            if existing and not override:
                raise ValueError("A dataset named %r is already registered. Use override=True to replace it." % name)
            if owner is None and existing:
                # With its mark, if the experiment's own registration wrote it.
                kept = existing[0].data.tags
                run_tags.update({key: kept[key] for key in (OWNER_TAG, registration.OWNER_MARK_TAG) if key in kept})
            elif owner is not None:
                run_tags[OWNER_TAG] = owner
                if owner != NO_OWNER:
                    run_tags[registration.OWNER_MARK_TAG] = owner
            run = client.create_run(experiment_id, tags=store.pending(run_tags), run_name=name)
            try:
                store.put_artifacts(client, run, *[os.path.join(folder, entry) for entry in os.listdir(folder)])
                client.set_terminated(run.info.run_id)
                # Still pending, so unlisted, while the caller's block runs.
                yield
                store.mark_complete(client, run.info.run_id)
            except BaseException:
                store.discard_run(client, run)
                raise
            # From here on the new registration is the one listed and loaded (the newest of its
            # name); the old one goes, with its files. Failing that, the registration still
            # stands, and the next one removes what is left.
            refused = self._discard_replaced(client, existing)
        if tags is not None:
            self.__meta_info.set_tags(tags)
        if refused is not None:
            warnings.warn("The dataset %r is registered, but the registration it replaces could not be removed "
                          "(%s). That one is no longer listed or loaded, and the next registration into the store "
                          "removes it." % (name, refused), store.LeftoverWarning, stacklevel=3)

    @staticmethod
    def _discard_replaced(client, runs):
        """Remove the replaced registrations ``runs``; the text of the first store error, or None."""
        refused = None
        for old in runs:
            try:
                with store.store_writes(client.tracking_uri):
                    store.discard_run(client, old)
            except Exception as error:
                refused = refused or "%s: %s" % (type(error).__name__, error)
        return refused

    def _write_registration(self, folder, schema):
        extras = self.get_extra_data_list()
        os.makedirs(os.path.join(folder, "extra"))
        os.makedirs(os.path.join(folder, "protected"))
        registration.write_frame(self.__data, os.path.join(folder, registration.DATA_FILE))
        registration.write_json(schema.to_dict(), os.path.join(folder, registration.SCHEMA_FILE))
        for position, extra in enumerate(extras):
            registration.write_frame(self.__extra_data[extra], os.path.join(folder, registration.extra_file(position)))
        if self.__protected_feature_names:
            registration.write_frame(self.__protected_frames["main"], os.path.join(folder, registration.protected_file()))
            for position, extra in enumerate(extras):
                registration.write_frame(self.__protected_frames[extra],
                                         os.path.join(folder, registration.protected_file(position)))
        info = {"format": 1, "extra_data": extras, "protected_features": self.__protected_feature_names}
        registration.write_json(info, os.path.join(folder, registration.INFO_FILE))

    @typed
    def load_registered_data(self, name: str):
        """Load the data set registered under ``name``: data, schema (tags included), splits,
        active samples, extra data and protected features. Afterwards :attr:`name` is ``name``."""
        registration.validate_registered_name(name, new=False)
        # Read where the store keeps the files: nothing is copied.
        found, loaded = registration.read_registered(self.mlflow_client, name, self._read_registration)
        if not found:
            raise ValueError("No dataset named %r is registered." % name)
        frame, schema, extras, protected_names, protected = loaded
        if list(frame.columns) != schema.all_feature_names:
            raise ValueError("The registered dataset %r is damaged: its table does not match its schema." % name)
        self._install(frame, schema, extras, protected_names, protected)
        self.__name = name

    @staticmethod
    def _read_registration(folder):
        """The table, schema, extra tables, protected feature names and protected tables
        registered in ``folder``."""
        info = registration.read_json(os.path.join(folder, registration.INFO_FILE))
        content = registration.read_json(os.path.join(folder, registration.SCHEMA_FILE))
        for key in ("train_idx", "test_idx", "inactive_sample_idx", "inactive_sample_idx_train",
                    "inactive_sample_idx_test"):
            if content.get(key) is not None:
                content[key] = np.asarray(content[key], dtype=np.int64)
        schema = DataMetaInfo(**content)
        frame = registration.read_frame(os.path.join(folder, registration.DATA_FILE))
        extras = {extra: registration.read_frame(os.path.join(folder, registration.extra_file(position)))
                  for position, extra in enumerate(info["extra_data"])}
        protected_names = info["protected_features"]
        protected = {}
        if protected_names:
            protected["main"] = registration.read_frame(os.path.join(folder, registration.protected_file()))
            for position, extra in enumerate(info["extra_data"]):
                protected[extra] = registration.read_frame(os.path.join(folder, registration.protected_file(position)))
        return frame, schema, extras, protected_names, protected

    def list_registered_data(self, name=None):
        """List the registered data sets, newest first.

        Parameters
        ----------
        name : str, default=None
            Only the data set of that name.

        Returns
        -------
        pandas.DataFrame
            Columns "Name", "Updated Time" and "Tags" (a dictionary: the registered tags with
            "data_splits", the text of a dictionary from partition to size, and "splitted").
            Tags too large for one store tag are listed whole only for a given ``name``;
            otherwise their entries that fit.
        """
        check_exact("name", name, str, allow_none=True)
        client = self.mlflow_client
        runs = registration.registered_runs(client, registration.dataset_experiment_id(client, create=False))
        if name is not None:
            # One data set: its tags come whole, from its schema when the store holds them short.
            rows = [registration.listing_row(run, client) for run in runs
                    if run.data.tags[registration.NAME_TAG] == name]
        else:
            rows = [registration.listing_row(run) for run in runs]
        return pd.DataFrame(rows, columns=["Name", "Updated Time", "Tags"])

    @typed
    def delete_registered_data(self, name: str):
        """Delete the data set registered under ``name`` from the tracking store, with its files."""
        client = self.mlflow_client
        runs = registration.runs_named(client, registration.dataset_experiment_id(client, create=False), name)
        if not runs:
            raise ValueError("No dataset named %r is registered." % name)
        with store.registration_lock(client):
            for run in runs:
                store.discard_run(client, run)

    # -- display ----------------------------------------------------------------------------------

    def _repr_html_(self):
        title = "<b>%s</b>" % html.escape(self.__name)
        if self.__data is None:
            return title + ": no data"
        facts = "%d rows, %d columns; task: %s; target: %s; partitions: %s" % (
            self.__data.shape[0], self.__data.shape[1], self.task_type, self.target_feature_name,
            ", ".join(self.get_data_list()))
        return title + "<br>" + html.escape(facts) + self.__meta_info._repr_html_()
