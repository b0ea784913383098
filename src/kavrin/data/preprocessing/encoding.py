"""Encoding of categorical columns: ordinal codes, one-hot columns or target encoding."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, TargetEncoder

from kavrin.data.preprocessing import _protocol
from kavrin.data.utils.checks import non_numeric_values
from kavrin.utils.argcheck import check_exact, typed
from kavrin.utils.constants import CATEGORICAL, MIXED
from kavrin.utils.validation import missing_as_nan, mixed_feature_ways, require_finite_target

ENCODING_METHODS = ("ordinal", "onehot", "target")


def _kind_of(values):
    return pd.api.types.infer_dtype(np.ravel(values), skipna=True)


def _as_text(values):
    """Values (an object array or series) as text, missing values as NaN: the form of a column
    that holds numbers beside text, which an encoder refuses to take as they are."""
    flat = np.ravel(values)
    present = ~pd.isna(flat)
    texts = flat.astype(object)
    texts[present] = flat[present].astype(str)
    if isinstance(values, pd.Series):
        return pd.Series(texts, index=values.index, name=values.name)
    return texts.reshape(np.shape(values))


def _is_nullable(values):
    dtype = values.dtype
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, pd.CategoricalDtype)


def _as_fitted(column, encoder):
    """A one-column frame of categories in the form the encoder was fitted on.

    Fitting reads a column's categories as numbers when every value converts (numeric text
    such as "1" or a zip code included); new data must be read the same way, or it would
    match no fitted category. A value that does not read as a number is then a category
    the encoder has not seen. A missing cell is NaN, None included: an encoder fitted by an
    earlier version is asked about one (the current one never is).
    """
    categories = encoder.categories_[0]
    if categories.dtype.kind != "f":
        values = column.iloc[:, 0]
        # A nullable column (pandas' string or boolean) is read as the objects fitting saw, its
        # pd.NA as the NaN an earlier fit learnt: it would otherwise be a category not seen.
        filled = missing_as_nan(values.astype(object) if _is_nullable(values) else values)
        if _kind_of(categories) == "string" and _kind_of(filled) not in ("string", "empty"):
            # Fitted on text (numbers beside text read as text): numbers match by their text.
            filled = _as_text(filled)
        return column if filled is values else filled.to_frame()
    values = column.iloc[:, 0]
    numbers = pd.to_numeric(values, errors="coerce").to_numpy(dtype=float)
    unreadable = np.isnan(numbers) & values.notna().to_numpy()
    if unreadable.any():
        finite = categories[np.isfinite(categories)]
        numbers[unreadable] = 2.0 * np.max(np.abs(finite), initial=0.0) + 1.0
    return pd.DataFrame({column.columns[0]: numbers}, index=column.index)


def _dense(encoder, column):
    """The encoder's output for a one-column frame, dense."""
    encoded = encoder.transform(_as_fitted(column, encoder))
    return encoded.toarray() if sparse.issparse(encoded) else encoded


def _encoded(entry, column):
    """The encoded columns of a one-column frame: NaN in every column where a value is missing
    (NaN, None, pd.NA or NaT). The encoder is not asked about a missing value."""
    encoder = entry["encoder"]
    missing = column.iloc[:, 0].isna().to_numpy()
    if not missing.any():
        return _dense(encoder, column)
    encoded = np.full((column.shape[0], len(entry["feature_names_out"])), np.nan)
    if not missing.all():
        encoded[~missing] = _dense(encoder, column[~missing])
    return encoded


def _encoded_as_before(entry, column):
    """The encoded columns of a one-column frame as an encoder fitted by an earlier version
    gives them: it is asked about a missing value too, which it learnt as one more category
    when the rows it was fitted on had gaps (NaN as an ordinal code, a "<feature>_nan" one-hot
    column, a target value of its own), and otherwise takes for a category it has not seen
    (-1, zeros, the target mean)."""
    return _dense(entry["encoder"], column)


def _decoded(entry, columns):
    """The categories of encoded columns: missing (NaN, NaT for dates) where a code is missing,
    None where an ordinal code is -1 (a category not seen in fitting)."""
    encoder = entry["encoder"]
    inverse = encoder.inverse_transform  # target encoding has none: fails here, as it should
    codes = columns.to_numpy()
    missing = columns.isna().to_numpy().any(axis=1)
    unseen = np.zeros(missing.shape, dtype=bool)
    if isinstance(encoder, OrdinalEncoder):
        with np.errstate(invalid="ignore"):
            unseen = ~missing & np.asarray(missing_as_nan(codes[:, 0]) == encoder.unknown_value, dtype=bool)
    known = ~(missing | unseen)
    categories = encoder.categories_[0]
    decoded = inverse(codes[known])[:, 0] if known.any() else np.zeros(0, dtype=categories.dtype)
    if categories.dtype.kind in "mM" and decoded.dtype == object:
        # The ordinal decoder builds objects, and numpy turns a nanosecond date into its
        # integer count of nanoseconds there: make them dates again.
        decoded = decoded.astype(categories.dtype)
    if known.all():
        return decoded.reshape(-1, 1)
    if not unseen.any() and decoded.dtype.kind in "fmM":
        restored = np.full(codes.shape[0], np.datetime64("NaT") if decoded.dtype.kind in "mM" else np.nan,
                           dtype=decoded.dtype)
    else:
        restored = np.full(codes.shape[0], np.nan, dtype=object)
        restored[unseen] = None
        # As time stamps: put in an object array, a nanosecond date would become an integer.
        decoded = pd.Series(decoded, dtype=decoded.dtype).astype(object).to_numpy()
    restored[known] = decoded
    return restored.reshape(-1, 1)


class CategoricalEncoding:
    """The encoding step of a data set's preprocessing: one fitted encoder per feature.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose partition the step is fitted on.
    """

    # Set by every run. A step read back from a file that an earlier version saved has no
    # record of its own and falls back to this: its encoders treat a missing value as they
    # did then, so that what they give is what the models trained on it saw.
    keeps_missing_ = False

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_encoding"
        self.config = None
        self.fitted_ = False

    @staticmethod
    def categories_of(name, kind, column, method):
        """The one-column values of the feature ``name`` (of type ``kind``) that its encoder is
        fitted on: floats when every value is a number, else the values with NaN where missing
        and numbers beside text read as text. A mixed feature holding text, or a feature with no
        value, is refused, naming it and the ways on, here and when the step is recorded."""
        values = _protocol.as_float_or_raw(column, 0)
        _protocol.refuse_no_value("encoding", method, "encode", name, kind, values, "no category")
        if values.dtype != object:
            return values
        if kind == MIXED:
            ways = mixed_feature_ways(name, non_numeric_values(values))
            raise _protocol.not_numbers("encoding", method, "encode", name, kind,
                                        "each of its numbers would be a category of its own beside its text",
                                        ways[0].upper() + ways[1:])
        return _as_text(values) if _kind_of(values) in ("mixed", "mixed-integer") else values

    @typed
    def run(self, features=None, dataset: str = "main", method: str = "ordinal", target: str = None):
        """Fit the encoding of categorical features, feature by feature.

        Parameters
        ----------
        features : str or tuple of str, default=None
            The features to encode; None takes every categorical column. A mixed feature
            (numbers and text) is refused, naming it and the ways on; a categorical feature
            holding numbers beside text is encoded by the text of its values.
        dataset : str, default="main"
            The partition the encoders are fitted on: "main", "train", "test" or an extra
            data set.
        method : {"ordinal", "onehot", "target"}, default="ordinal"
            "ordinal": one column of codes 0, 1, ... in sorted category order (-1 for a
            category not seen in fitting); "onehot": one 0/1 column per category but the
            first (all zeros for the first and for unseen categories); "target": the
            category's smoothed mean of ``target`` (one column per class for a target of
            more than two classes), which cannot be undone. The encoders learn the present
            categories only: a missing value stays missing (NaN in each of the feature's
            columns), whatever the rows fitted on held.
        target : str, default=None
            The target column of "target" encoding; None takes the data set's target.

        Returns
        -------
        ValidationResult
            key "data_preprocess_encoding"; ``value`` is the step's configuration: feature
            to "fidx", "encoder" and "feature_names_out".

        Raises
        ------
        ValueError
            For "target" encoding: "target feature overlap with features." when the target
            is among the features to encode, "target feature not specified." when there is
            no target; and for an unknown method, once a feature is to be encoded.
        """
        inputs = {"dataset": dataset, "features": features, "method": method, "target": target}
        features = _protocol.resolve_features(features, _protocol.of_type(self.dataset, CATEGORICAL))
        names = self.dataset.all_feature_names
        target_position = None
        if method == "target":
            if target is None:
                target = self.dataset.target_feature_name
                check_exact("target", target, str, allow_none=True)
            if target in features:
                raise ValueError("target feature overlap with features.")
            if target is None:
                raise ValueError("target feature not specified.")
            target_position = names.index(target)
        _protocol.reset(self)
        self.keeps_missing_ = True
        data = self.dataset.get_data(dataset=dataset)

        types = self.dataset.all_feature_types

        def fit_one(name, fidx, data):
            values = self.categories_of(name, types[fidx], data[:, [fidx]], method)
            # A missing value is no category: the encoder learns the present ones alone, and
            # a missing cell stays missing in transform (NaN in every output column).
            present = ~pd.isna(values).ravel()
            column = pd.DataFrame(values[present], columns=[name])
            if method == "ordinal":
                encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(column)
            elif method == "onehot":
                encoder = OneHotEncoder(drop="first", handle_unknown="ignore").fit(column)
            elif method == "target":
                y = _protocol.as_float_or_raw(data, target_position).ravel()
                require_finite_target(y, dataset, "target encoding", target)
                encoder = TargetEncoder().fit(column, y[present])
            else:
                raise ValueError("Unknown encoding method %r; the methods are %s."
                                 % (method, ", ".join(ENCODING_METHODS)))
            return encoder, encoder.get_feature_names_out().tolist()

        return _protocol.fitted_result(self, features, data, "encoder", fit_one, inputs)

    def transform(self, data):
        """Encode the fitted features of a table.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step was fitted on.

        Returns
        -------
        dict
            Feature name to a data frame of its encoded columns (dense), NaN in each of them
            where the feature's value is missing (a step fitted by an earlier version codes a
            missing value as it did then).
        """
        return _protocol.forward(self, data, _encoded if self.keeps_missing_ else _encoded_as_before)

    def inverse_transform(self, transformed_data):
        """Decode the encoded features of a table back to their categories.

        Parameters
        ----------
        transformed_data : pandas.DataFrame or numpy.ndarray
            A table with the columns the step produces.

        Returns
        -------
        dict
            Feature name to a one-column data frame of its categories (None for the code -1
            of an unseen category, missing where a code is missing).

        Raises
        ------
        AttributeError
            For a step fitted with "target" encoding, which cannot be undone.
        """
        return _protocol.backward(self, transformed_data, _decoded)
