"""The preprocessing helper of a data set: it records steps, fits them as a chain, applies them
forwards and backwards, and saves and loads them."""

from __future__ import annotations

import copy
import inspect
import os
import pickle
import uuid
import warnings

import numpy as np
import pandas as pd

from kavrin.data.base import not_a_column
from kavrin.data.preprocessing._protocol import labelled
from kavrin.data.preprocessing.binning import NumericalBinning
from kavrin.data.preprocessing.encoding import CategoricalEncoding
from kavrin.data.preprocessing.imputation import DataImputation, default_features, refuse_misfit_constant
from kavrin.data.preprocessing.scaling import NumericalScaling
from kavrin.data.utils.checks import check_type
from kavrin.data.utils.preprocess import nullable_as_nan
from kavrin.utils.forwarding import DataHelper, records


class _Recorded:
    """One recorded step: its class and the settings of its ``run``."""

    def __init__(self, step_class, settings):
        self.step_class = step_class
        self.settings = dict(settings)


def _named_features(features):
    """The feature names a step's ``features`` setting lists (None for its default columns,
    or for a collection that only answers membership tests)."""
    if isinstance(features, str):
        return [features]
    if isinstance(features, (list, tuple)):
        return list(features)
    return None


def _refuse_unknown(features, columns):
    """Refuse a step on a name that is no column, where the step alone would pass over it."""
    names = _named_features(features)
    if names:
        known = set(columns)
        for name in names:
            if name not in known:
                raise not_a_column(name, columns)


# The check of one column that a step makes when it is fitted (it refuses a feature it cannot
# take, naming it), made on the raw column as soon as the step names the feature.
_COLUMN_CHECKS = {NumericalScaling: NumericalScaling.numbers_of, NumericalBinning: NumericalBinning.numbers_of,
                  CategoricalEncoding: CategoricalEncoding.categories_of}


def _method(step_class, settings):
    return settings.get("method", inspect.signature(step_class.run).parameters["method"].default)


def _refuse_untakable(step_class, settings, dataset):
    """Refuse a step on a feature whose raw values it cannot take (a date or text to scale or
    bin, numbers beside text to encode, a constant of another kind to impute), with the
    refusal of its fit."""
    if step_class is DataImputation:
        _refuse_misfit_constant(settings, dataset)
        return
    check = _COLUMN_CHECKS.get(step_class)
    names = _named_features(settings.get("features"))
    if check is None or not names:
        return
    method = _method(step_class, settings)
    raw = dataset.raw_data
    types = dict(zip(dataset.all_feature_names, dataset.all_feature_types))
    for name in dict.fromkeys(names):
        column = raw[[name]]
        kind = types.get(name) or check_type(column)[0][0]
        check(name, kind, nullable_as_nan(column).to_numpy(), method)


def _refuse_misfit_constant(settings, dataset):
    """Refuse an imputation by a constant of another kind than the raw values of a feature it
    fills (a number for text, a text for numbers), as its fit would."""
    if _method(DataImputation, settings) != "constant":
        return
    raw = dataset.raw_data
    types = dict(zip(dataset.all_feature_names, dataset.all_feature_types))
    kinds = [types.get(name) or check_type(raw[[name]])[0][0] for name in raw.columns]
    features = default_features(settings.get("features"), list(raw.columns), kinds)
    refuse_misfit_constant(settings.get("fill_value"), [(name, kind, raw[name]) for name, kind
                                                        in zip(raw.columns, kinds) if name in features])


# What a step is called where it is refused: the names of the dashboard's cards too.
_STEP_NAMES = {DataImputation: "Imputation", CategoricalEncoding: "Encoding", NumericalScaling: "Scaling",
               NumericalBinning: "Binning"}


def _as_numbers(column):
    """A column as floats, or None where its values are no numbers (text, dates held as objects),
    for telling its finite cells. A date or time span is finite where it is present: read as a
    number, a missing one (NaT) would be the smallest integer, a finite number."""
    if column.dtype.kind in "mM":
        return np.where(column.isna().to_numpy(), np.nan, 0.0)
    try:
        return column.to_numpy(dtype=float, na_value=np.nan)
    except (TypeError, ValueError):
        return None


def _number_text(number):
    try:
        return "%g" % number
    except (TypeError, OverflowError):
        return repr(number)


def _refuse_not_finite(recorded, step, before, after):
    """Refuse a fitted step whose output is not finite (NaN or infinite) in a row where its
    input was finite: an overflow, or a function outside its domain, would otherwise reach
    the data set as values no analysis or model can take. Names the step and the feature."""
    for feature, entry in step.config.items():
        source = _as_numbers(before[feature])
        if source is None:
            continue
        finite = np.isfinite(source)
        for name in entry["feature_names_out"]:
            values = _as_numbers(after[name])
            if values is None:
                continue
            lost = finite & ~np.isfinite(values)
            if lost.any():
                settings = recorded.settings
                how = repr(settings.get("method"))
                if settings.get("method") == "minmax" and settings.get("minmax_range") is not None:
                    how += " onto [%s]" % ", ".join(_number_text(bound) for bound in settings["minmax_range"])
                kind = _STEP_NAMES.get(recorded.step_class, recorded.step_class.__name__)
                raise ValueError("%s (%s) of feature %r gives %d values that are not finite (%d NaN, "
                                 "%d infinite) where %r was finite; choose settings that keep them finite%s."
                                 % (kind, how, feature, int(lost.sum()), int(np.isnan(values[lost]).sum()),
                                    int(np.isinf(values[lost]).sum()), feature,
                                    ", such as a narrower range" if settings.get("method") == "minmax" else ""))


def _named_steps(steps):
    """Steps named by kind and features, as "Binning (x), Encoding (text, date)"."""
    return ", ".join("%s (%s)" % (_STEP_NAMES.get(type(step), type(step).__name__), ", ".join(map(str, step.config)))
                     for step in steps)


def _warn_earlier_treatment(path, steps):
    """Say once, naming them, that loaded steps treat a missing value as the earlier version
    that fitted them did (imputation and scaling read one as they always did, and hold no
    record of it)."""
    earlier = [step for step in steps if isinstance(step, (NumericalBinning, CategoricalEncoding))
               and not step.keeps_missing_]
    if earlier:
        warnings.warn("The preprocessing file %r holds steps fitted by an earlier version: %s. They treat missing "
                      "values as that version did (a missing number in the top bin; a missing category coded as the "
                      "encoder learnt it, or as a category not seen), forward and back, as when the file was saved. "
                      "Fitting them again with preprocess() gives the current treatment: a missing value stays "
                      "missing." % (os.fspath(path), _named_steps(earlier)), UserWarning, stacklevel=4)


def _detached(step):
    # A fitted step holds its data set; the file keeps the step alone.
    clone = copy.copy(step)
    clone.dataset = None
    return clone


class Preprocessing(DataHelper):
    """Records, fits and applies the preprocessing steps of one data set.

    Steps are recorded in call order and fitted by :meth:`preprocess` as a chain: each step
    is fitted on the data set holding the table that the steps before it produced, so a
    step sees, for instance, the indicator columns that an imputation added. A step class
    follows the step protocol: it is built as ``Step(dataset)``; ``run(**settings)`` fits it
    on ``dataset.get_data(...)`` and sets ``config`` (feature to an entry holding
    "feature_names_out"), ``all_feature_names_in_`` and ``all_feature_names_out_``;
    ``transform`` and ``inverse_transform`` return dictionaries of per-feature frames, which
    this helper joins with the columns that the step leaves alone. Each step kind is one
    recording method, for example ``impute_missing = records(DataImputation)``
    (``kavrin.utils.forwarding``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set preprocessed.
    """

    impute_missing = records(DataImputation)
    scale_numerical = records(NumericalScaling)
    encode_categorical = records(CategoricalEncoding)
    bin_numerical = records(NumericalBinning)

    def __init__(self, dataset):
        super().__init__(dataset)
        self.__recorded = []
        self.__fitted = []

    @property
    def steps(self):
        """The recorded steps, as (step class, settings) pairs in call order."""
        return [(recorded.step_class, dict(recorded.settings)) for recorded in self.__recorded]

    @property
    def fitted_steps(self):
        """The fitted step objects of the last :meth:`preprocess`, in chain order."""
        return list(self.__fitted)

    def _restore_fitted(self, steps):
        """Put back fitted steps taken from :attr:`fitted_steps` (rollback of a failed preprocess)."""
        self.__fitted = list(steps)

    def _record(self, step_class, settings):
        """Record one step of ``step_class`` with the keyword settings of its ``run``.

        A feature that is no column of the raw table is refused at once, and so is one whose
        values the step cannot take (a date to scale, say), unless an earlier step may add
        columns or change values (imputation, encoding): such a name is checked when the
        chain is fitted, against the table that the earlier steps made.
        """
        raw = self.dataset.raw_data
        adding = any(recorded.step_class in (DataImputation, CategoricalEncoding) for recorded in self.__recorded)
        if raw is not None and not adding:
            _refuse_unknown(settings.get("features"), list(raw.columns))
            _refuse_untakable(step_class, settings, self.dataset)
        self.__recorded.append(_Recorded(step_class, settings))

    def preprocess(self, data):
        """Fit the recorded steps, from the raw table ``data``, and make the result the data set's data.

        A step whose output is not finite (NaN or infinite) in a row where its input was
        finite fails, naming the step and the feature. If a step fails, the data set's data
        and the fitted steps stay as they were.
        """
        dataset = self.dataset
        snapshot = dataset._snapshot()
        fitted = []
        try:
            dataset._set_data()
            table = data.reset_index(drop=True)
            for recorded in self.__recorded:
                _refuse_unknown(recorded.settings.get("features"), dataset.all_feature_names)
                step = recorded.step_class(dataset)
                step.run(**recorded.settings)
                output = _forward(step, table)
                _refuse_not_finite(recorded, step, table, output)
                table = output
                dataset._set_data(table, sources=_sources(step))
                fitted.append(step)
        except BaseException:
            dataset._restore(snapshot)
            raise
        self.__fitted = fitted

    def transform(self, data):
        """Apply the fitted steps to a raw-form table and return the preprocessed table.

        The result keeps the rows of ``data`` in their order, under its row index.
        """
        table = data.reset_index(drop=True)
        for step in self.__fitted:
            table = _forward(step, table)
        return _indexed_as(table, data)

    def inverse_transform(self, data):
        """Undo the fitted steps, last first, on a preprocessed table and return it in raw form.

        Steps that cannot be undone (imputation) keep their output column of the feature's
        own name. The result keeps the rows of ``data`` in their order, under its row index.
        """
        table = data.reset_index(drop=True)
        for step in reversed(self.__fitted):
            table = _backward(step, table)
        return _indexed_as(table, data)

    def reset(self):
        """Forget every recorded and fitted step."""
        self.__recorded = []
        self.__fitted = []

    def save(self, path):
        """Write the recorded and fitted steps to a pickle file at exactly ``path``.

        The file is written under a temporary name in the same folder and then put in place
        in one step, so a process stopped while writing leaves the file saved there before
        as it was.
        """
        content = {
            "format": 1,
            "recorded": [(recorded.step_class, recorded.settings) for recorded in self.__recorded],
            "fitted": [_detached(step) for step in self.__fitted],
        }
        folder, name = os.path.split(os.fspath(path))
        temporary = os.path.join(folder, ".%s.%s.tmp" % (name, uuid.uuid4().hex[:12]))
        try:
            with open(temporary, "xb") as handle:
                pickle.dump(content, handle)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, path)
        except BaseException:
            if os.path.lexists(temporary):
                os.remove(temporary)
            raise

    def load(self, path):
        """Read the steps of a file written by :meth:`save` and make them this helper's steps.

        Steps fitted by an earlier version transform, forward and back, as they did when the
        file was saved, missing values included; loading such a file says so, naming them.
        The file is a pickle: reading it runs code named in it. Load only files that you
        wrote or otherwise trust.
        """
        with open(path, "rb") as handle:
            content = pickle.load(handle)  # noqa: S301 - documented: trusted files only
        if not isinstance(content, dict) or content.get("format") != 1:
            raise ValueError("%s is not a preprocessing file." % (path,))
        recorded = [_Recorded(step_class, settings) for step_class, settings in content["recorded"]]
        fitted = content["fitted"]
        for step in fitted:
            step.dataset = self.dataset
        self.__recorded, self.__fitted = recorded, fitted
        _warn_earlier_treatment(path, fitted)


def _indexed_as(table, data):
    # The steps work on positions (their pieces may come back with a fresh index), so the
    # chain runs on a plain row range and the caller's labels are put back at the end.
    table.index = data.index
    return table


def _sources(step):
    sources = {}
    for feature, entry in step.config.items():
        for name in entry["feature_names_out"]:
            if name != feature:
                sources[name] = feature
    return sources


def _forward(step, table):
    table = labelled(table, step.all_feature_names_in_)
    pieces = step.transform(table)
    blocks = []
    for name in step.all_feature_names_in_:
        if name in step.config:
            piece = pd.DataFrame(pieces[name])
            piece.index = table.index
            blocks.append(piece)
        else:
            blocks.append(table[[name]])
    result = pd.concat(blocks, axis=1) if blocks else pd.DataFrame(index=table.index)
    return labelled(result, step.all_feature_names_out_)


def _backward(step, table):
    table = labelled(table, step.all_feature_names_out_)
    pieces = step.inverse_transform(table)
    blocks = []
    for name in step.all_feature_names_in_:
        if name in pieces:
            piece = pd.DataFrame(pieces[name])
            piece.index = table.index
            blocks.append(piece.iloc[:, :1].set_axis([name], axis=1))
        elif name in table.columns:
            blocks.append(table[[name]])
        else:
            blocks.append(pd.DataFrame({name: np.full(table.shape[0], np.nan)}, index=table.index))
    return pd.concat(blocks, axis=1) if blocks else pd.DataFrame(index=table.index)
