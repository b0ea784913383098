"""Imputation of missing and special values, with indicator columns that mark the filled cells."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from kavrin.data.preprocessing import _protocol
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

# The dashboard's panels spell the strategy with a blank.
_STRATEGY_ALIASES = {"most frequent": "most_frequent"}
# What a strategy takes from the values of a column.
_TAKEN_FROM_VALUES = {"mean": "mean", "median": "median", "most_frequent": "most frequent value"}
# Feature types whose values are not all numbers, which the default features leave alone.
_NOT_NUMBERS = (DATE, MIXED)


class _NonNumericStrategy(TypeError):
    """A mean or median asked of a column whose values are not numbers."""


def _not_numbers(method, name, kind):
    """The refusal of a mean or median of the feature ``name`` of type ``kind``, naming both."""
    return _protocol.not_numbers("imputation", method, "fill", name, kind, "a %s is taken of numbers" % method,
                                 "Impute it with 'most_frequent' or 'constant', or leave it out (the default features "
                                 "leave date and mixed features alone)")


def fits_numerical(fill_value):
    """Whether the constant ``fill_value`` can fill a numerical feature: it must read as a
    finite number (a number, or a text such as "0" or "-1.5")."""
    try:
        return math.isfinite(float(fill_value))
    except (TypeError, ValueError, OverflowError):
        return False


def constant_misfit(fill_value, features):
    """The error for a constant that does not fit the numerical ``features`` (a list of names)."""
    plural = "s" if len(features) > 1 else ""
    return ValueError("The constant %r does not fit the numerical feature%s %s: a constant for a numerical "
                      "feature must be a finite number." % (fill_value, plural, ", ".join(map(str, features))))


# What pandas infers of a column's present values, by the kind of constant they take.
_NUMBER_KINDS = ("integer", "floating", "mixed-integer-float", "decimal", "boolean")
_TEXT_KINDS = ("string",)


def _holds(kind, values):
    """What the cells of a feature of type ``kind`` hold, for the constant that may fill them:
    "numbers", "text", or None when they are neither alone (dates, numbers beside text) or
    none is present."""
    if kind == NUMERICAL:
        return "numbers"
    if kind != CATEGORICAL:
        return None
    # As objects: a pandas category column would be inferred as "categorical", whatever it holds.
    inferred = pd.api.types.infer_dtype(np.asarray(values, dtype=object), skipna=True)
    return "numbers" if inferred in _NUMBER_KINDS else "text" if inferred in _TEXT_KINDS else None


def refuse_misfit_constant(fill_value, columns):
    """Refuse the constant ``fill_value`` when it is not of the kind of value that some of the
    features to fill hold: a numerical feature, or a categorical one holding numbers, takes a
    finite number (or a text that reads as one); a categorical feature holding text takes a
    text (or a missing marker, which leaves it as it is). A constant of the other kind would
    leave numbers beside text, which no summary can sort.

    Parameters
    ----------
    fill_value : object
        The constant.
    columns : iterable of (str, str, array-like)
        Each feature to fill: its name, its type and its cells.

    Raises
    ------
    ValueError
        Naming the features that the constant does not fit, by kind, and what fits them.
    """
    if fill_value is None:
        return  # the imputer refuses a constant that is not given
    number, text = fits_numerical(fill_value), isinstance(fill_value, str)
    missing_marker = not text and pd.api.types.is_scalar(fill_value) and pd.isna(fill_value)
    numerical, numbers, texts = [], [], []
    for name, kind, values in columns:
        held = _holds(kind, values)
        if held == "numbers" and not number:
            (numerical if kind == NUMERICAL else numbers).append(name)
        elif held == "text" and not (text or missing_marker):
            texts.append(name)
    refusals = []
    if numerical:
        refusals.append(str(constant_misfit(fill_value, numerical)))
    if numbers:
        plural = len(numbers) > 1
        refusals.append("The constant %r does not fit the categorical feature%s %s, which hold%s numbers: a constant "
                        "for a feature holding numbers must be a finite number."
                        % (fill_value, "s" if plural else "", ", ".join(map(str, numbers)), "" if plural else "s"))
    if texts:
        refusals.append("The constant %r does not fit the text feature%s %s: a constant for a feature holding text "
                        "must be a text, such as 'missing'." % (fill_value, "s" if len(texts) > 1 else "",
                                                                ", ".join(map(str, texts))))
    if refusals:
        raise ValueError(" ".join(refusals))


def _equal_cells(column, value):
    """True where a cell of a series equals ``value`` (a missing marker never does)."""
    equal = column == value
    if isinstance(equal, pd.Series) and not isinstance(equal.dtype, np.dtype):
        # A nullable column compares to pd.NA at its missing cells.
        return equal.to_numpy(dtype=bool, na_value=False)
    return np.asarray(equal, dtype=bool)


def _as_list(special_values):
    # One value (a text included, which would otherwise be read character by character)
    # stands for a list of that value.
    if isinstance(special_values, (str, bytes)) or not np.iterable(special_values):
        return [special_values]
    return list(special_values)


class IndicatorImputer(TransformerMixin, BaseEstimator):
    """Fill missing cells column by column, with indicator columns flagging what was filled.

    Besides pandas' missing markers, cells equal to ``missing_values`` or to one of
    ``special_values`` count as missing. Each column gets one fill value when fitted.

    Parameters
    ----------
    strategy : {"mean", "median", "most_frequent", "constant"}, default="mean"
        The fill value of a column: its mean or median (numeric columns only), its most
        frequent value (the smallest among ties), or ``fill_value``. "most frequent" is
        read as "most_frequent".
    fill_value : object, default=None
        The fill value of the "constant" strategy.
    add_indicators : bool, default=True
        Add the indicator columns: "<column>_missing_<missing_values>" (1 where the cell
        was missing, else 0) and "<column>_special_<value>" (True where the cell held that
        special value), for the columns that had such cells when fitted.
    missing_values : object, default=numpy.nan
        A placeholder that counts as missing.
    special_values : list-like or scalar, default=None
        Values that count as missing and get indicators of their own; one value (a text
        included) stands for the list of that value.

    Attributes
    ----------
    imputation_values_ : dict
        Column label to its fill value.
    indicator_columns_ : dict
        Column label to its indicator names, for the columns that have indicators.
    feature_names_ : pandas.Index
        The fitted column labels.
    """

    def __init__(self, strategy="mean", fill_value=None, add_indicators=True, missing_values=np.nan,
                 special_values=None):
        self.strategy = strategy
        self.fill_value = fill_value
        self.add_indicators = add_indicators
        self.missing_values = missing_values
        self.special_values = [] if special_values is None else special_values

    def _cleaned(self, column):
        if not isinstance(column.dtype, np.dtype) and column.dtype.kind in "biuf":
            # Nullable numbers and booleans (Int64, Float64, boolean) are filled as a float column with NaN is.
            column = column.astype(np.float64)
        cleaned = column.mask(_equal_cells(column, self.missing_values))
        for value in _as_list(self.special_values):
            cleaned = cleaned.mask(_equal_cells(cleaned, value))
        return cleaned

    def _fill_value(self, label, cleaned):
        strategy = _STRATEGY_ALIASES.get(self.strategy, self.strategy)
        numeric = cleaned.dtype == np.float64
        if strategy == "constant":
            if self.fill_value is None:
                raise ValueError("`fill_value` must be specified when `strategy='constant'`.")
            return True, self.fill_value
        if strategy in _TAKEN_FROM_VALUES and not cleaned.notna().any():
            # Filling from no value would leave the column empty, or fail obscurely.
            raise ValueError("Feature %r cannot be imputed with its %s: every value of it is missing. Impute it "
                             "with a constant, or leave it out." % (label, _TAKEN_FROM_VALUES[strategy]))
        if strategy == "most_frequent":
            return True, cleaned.mode()[0]
        if not numeric:
            raise _NonNumericStrategy("Imputation strategy '" + str(self.strategy)
                                      + "' is not supported for non-numeric data types.")
        if strategy == "mean":
            return True, float(cleaned.mean())
        if strategy == "median":
            return True, float(cleaned.median())
        return False, None

    def fit(self, X, y=None):
        """Fit the fill value and the indicators of every column of ``X``.

        Parameters
        ----------
        X : numpy.ndarray or pandas.DataFrame
            The columns; an array's columns are labelled 0 to n-1.
        y : None
            Ignored.

        Returns
        -------
        self
        """
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
        self.imputation_values_ = {}
        self.indicator_columns_ = {}
        self._indicator_tests_ = {}
        for label in frame.columns:
            raw = frame[label]
            cleaned = self._cleaned(raw)
            try:
                cleaned = cleaned.astype(np.float64)
            except (TypeError, ValueError):
                pass
            has_value, value = self._fill_value(label, cleaned)
            if has_value:
                self.imputation_values_[label] = value
            tests = []
            if raw.isna().any() or _equal_cells(raw, self.missing_values).any():
                tests.append((str(label) + "_missing_" + str(self.missing_values), None))
            for special in _as_list(self.special_values):
                if _equal_cells(raw, special).any():
                    tests.append((str(label) + "_special_" + str(special), special))
            if tests:
                self.indicator_columns_[label] = [name for name, _ in tests]
                self._indicator_tests_[label] = tests
        self.feature_names_ = frame.columns
        return self

    def transform(self, X):
        """Fill the fitted columns of ``X`` and add the indicator columns.

        Parameters
        ----------
        X : numpy.ndarray or pandas.DataFrame
            The columns fitted (an array in their order); ``X`` itself is not changed.

        Returns
        -------
        pandas.DataFrame
            The columns of ``X`` filled, then the indicator columns; all in floating point
            when every column converts.
        """
        check_is_fitted(self, "imputation_values_")
        frame = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(X, columns=self.feature_names_)
        if self.add_indicators:
            indicators = {}
            for label, tests in self._indicator_tests_.items():
                column = frame[label]
                for name, special in tests:
                    if special is None:
                        indicators[name] = (column.isna().to_numpy()
                                            | _equal_cells(column, self.missing_values)).astype(int)
                    else:
                        indicators[name] = _equal_cells(column, special)
            for name, values in indicators.items():
                frame[name] = values
        with pd.option_context("future.no_silent_downcasting", True):
            for label in self.feature_names_:
                frame[label] = self._cleaned(frame[label]).fillna(self.imputation_values_[label])
        try:
            frame = frame.astype(np.float64)
        except (TypeError, ValueError):
            pass
        return frame

    def get_feature_names_out(self, input_features=None):
        """The output column names: the input names, then the indicator names of each.

        Parameters
        ----------
        input_features : sequence, default=None
            Column labels; None takes the fitted ones.

        Returns
        -------
        numpy.ndarray
        """
        check_is_fitted(self, "imputation_values_")
        names = list(self.feature_names_ if input_features is None else input_features)
        out = list(names)
        if self.add_indicators:
            for name in names:
                out.extend(self.indicator_columns_.get(name, []))
        return np.array(out)


def default_features(features, names, types):
    """The features that imputation fills: ``features``, or by default every column but the
    date and mixed ones (a mean of them does not exist; a constant would mix kinds of value)."""
    return _protocol.resolve_features(features, [name for name, kind in zip(names, types)
                                                 if kind not in _NOT_NUMBERS])


class DataImputation:
    """The imputation step of a data set's preprocessing: one fitted ``IndicatorImputer`` per feature.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose partition the step is fitted on.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_imputing"
        self.fitted_ = False

    @typed
    def run(self, features=None, dataset: str = "main", method: str = "mean", fill_value=None,
            missing_values=np.nan, special_values=None, add_indicators=True):
        """Fit the imputation of missing and special values, feature by feature.

        Parameters
        ----------
        features : str or tuple of str, default=None
            The features to impute; None takes every column but the date and mixed ones.
        dataset : str, default="main"
            The partition the fill values are computed on: "main", "train", "test" or an
            extra data set.
        method : {"mean", "median", "most_frequent", "constant"}, default="mean"
            The fill value of each feature ("most frequent" is read as "most_frequent");
            categorical features get their most frequent value instead of a mean or median,
            and a feature whose values are not numbers (a date) is refused a mean or median,
            naming it.
            A method other than "constant" refuses a feature whose every value is missing.
        fill_value : int, float or str, default=None
            The fill value of the "constant" method; for a numerical feature, or a
            categorical one holding numbers, it must be a finite number (or a text that reads
            as one), and for a feature holding text it must be a text.
        missing_values : int, float or str, default=numpy.nan
            A placeholder that counts as missing.
        special_values : int, float, str, list or tuple, default=None
            Further values that count as missing and get indicators of their own.
        add_indicators : bool, default=True
            Add, per imputed feature, indicator columns flagging the missing cells and each
            special value.

        Returns
        -------
        ValidationResult
            key "data_preprocess_imputing"; ``value`` is the step's configuration: feature
            to "fidx", "imputer" and "feature_names_out".
        """
        inputs = {"add_indicators": add_indicators, "dataset": dataset, "features": features,
                  "fill_value": fill_value, "method": method, "missing_values": missing_values,
                  "special_values": special_values}
        types = self.dataset.all_feature_types
        names = self.dataset.all_feature_names
        features = default_features(features, names, types)
        data = self.dataset.get_data(dataset=dataset)
        if method == "constant":
            refuse_misfit_constant(fill_value, [(name, kind, data[:, fidx]) for fidx, (name, kind)
                                                in enumerate(zip(names, types)) if name in features])
        _protocol.reset(self)

        def fit_one(name, fidx, data):
            strategy = method
            if types[fidx] == CATEGORICAL and method in ("mean", "median"):
                strategy = "most_frequent"
            imputer = IndicatorImputer(add_indicators=add_indicators, special_values=special_values,
                                       missing_values=missing_values, fill_value=fill_value, strategy=strategy)
            try:
                imputer.fit(pd.DataFrame(_protocol.as_float_or_raw(data, fidx), columns=[name]))
            except _NonNumericStrategy:
                if strategy not in ("mean", "median"):
                    raise
                raise _not_numbers(method, name, types[fidx]) from None
            return imputer, imputer.get_feature_names_out().tolist()

        return _protocol.fitted_result(self, features, data, "imputer", fit_one, inputs)

    def transform(self, data):
        """Impute the fitted features of a table.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step was fitted on.

        Returns
        -------
        dict
            Feature name to a data frame of its imputed column and its indicator columns.
        """
        return _protocol.forward(self, data, lambda entry, column: entry["imputer"].transform(column))

    def inverse_transform(self, transformed_data):
        """Imputation is not undone: an empty dictionary, whatever is given."""
        return {}
