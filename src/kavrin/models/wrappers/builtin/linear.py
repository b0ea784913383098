"""Built-in elastic net and logistic regression with one-hot encoded categorical features."""

from __future__ import annotations

import copy
from collections import OrderedDict

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.preprocessing import OneHotEncoder

from kavrin.models.wrappers.builtin.fitting import refuse_missing
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.utils.argcheck import check_exact
from kavrin.utils.constants import CATEGORICAL, NUMERICAL

# Attributes that a fit sets; a fit that fails restores them as they were.
_FITTED_ATTRIBUTES = (
    "n_features_in_",
    "feature_names_",
    "feature_types_",
    "encoders_",
    "feature_names_out_list_",
    "categories_list_",
    "coef_",
    "intercept_",
)


def _encode_group(record, data):
    """The design-matrix columns of one feature: a two-dimensional array, one row per row of ``data``."""
    column = data[:, [record["fidx"]]]
    encoder = record["encoder"]
    if encoder is None:
        if column.dtype == object:
            # Numbers held in an object matrix (beside text categories) are handed on as
            # floats: the values are the same, and the estimator need not convert them.
            try:
                return column.astype(float)
            except (TypeError, ValueError):
                return column
        return column
    names = encoder.feature_names_in_
    dense = encoder.transform(pd.DataFrame(column, columns=names)).toarray().astype(float)
    # The first category is the reference level: its indicator is always zero, so that
    # its effect, and that of a category unseen at fitting, is 0.
    dense[:, 0] = 0.0
    return dense


def wrapper_func(encoders):
    """Return the function that turns a raw feature matrix into the model's design matrix.

    Parameters
    ----------
    encoders : mapping
        Encoder records by feature name, in feature order, as ``encoders_`` holds them:
        each a dictionary with "fidx" (the feature's column), "encoder" (a fitted
        one-hot encoder, or None) and "feature_names_out" (its design-matrix columns).

    Returns
    -------
    callable
        ``transform(data)``: for a two-dimensional array ``data`` with the features as
        columns, a data frame with, per feature in order, its own values (no encoder;
        as floats when they are numbers) or one 0/1 indicator column per category seen
        at fitting, the first always 0. A category unseen at fitting gives all zeros.
    """

    def transform(data):
        groups = [_encode_group(record, data) for record in encoders.values()]
        columns = [name for record in encoders.values() for name in record["feature_names_out"]]
        if all(group.dtype.kind in "fiub" for group in groups):
            return pd.DataFrame(np.hstack(groups).astype(float, copy=False), columns=columns)
        # Columns that are not numbers keep their own values, each in its own column.
        frames = [pd.DataFrame(group, columns=record["feature_names_out"])
                  for group, record in zip(groups, encoders.values())]
        return pd.concat(frames, axis=1)

    return transform


class KvLinearModelBase:
    def __init__(self, feature_names=None, feature_types=None):
        self.feature_names = feature_names
        self.feature_types = feature_types

    def _encode_categorical(self, X):
        """Fit a one-hot encoder per categorical feature of the training matrix ``X``.

        Sets ``feature_names_`` and ``feature_types_`` (copies of the constructor's
        lists, or "X0", "X1", ... and all numerical) and returns the encoder records,
        the design-matrix column names and the category lists, one entry per feature.
        """
        if self.feature_names is None:
            self.feature_names_ = ["X" + str(i) for i in range(self.n_features_in_)]
        else:
            self.feature_names_ = copy.deepcopy(self.feature_names)
        if self.feature_types is None:
            self.feature_types_ = [NUMERICAL] * self.n_features_in_
        else:
            self.feature_types_ = copy.deepcopy(self.feature_types)

        encoders = OrderedDict()
        feature_names_out_list = []
        categories_list = []
        for fidx, (name, feature_type) in enumerate(zip(self.feature_names_, self.feature_types_)):
            if feature_type == CATEGORICAL:
                encoder = OneHotEncoder(handle_unknown="ignore")
                encoder.fit(pd.DataFrame(X[:, [fidx]], columns=[name]))
                names_out = list(encoder.get_feature_names_out())
                categories = list(encoder.categories_[0])
            else:
                encoder, names_out, categories = None, [name], None
            encoders[name] = {"fidx": fidx, "encoder": encoder, "feature_names_out": names_out}
            categories_list.append(categories)
            feature_names_out_list.append(names_out)
        return encoders, feature_names_out_list, categories_list

    def _numerical_positions(self, types):
        types = [NUMERICAL] * self.n_features_in_ if types is None else list(types)
        return [position for position, feature_type in enumerate(types) if feature_type != CATEGORICAL]

    def _refuse_missing(self, X, types):
        """Refuse missing values in the columns used as numbers (a category column keeps its
        missing values as one more category)."""
        refuse_missing(self, X, np.asarray(X.to_numpy() if hasattr(X, "to_numpy") else X),
                       self._numerical_positions(types))

    def _design_matrix(self, X):
        """The design matrix of the rows ``X`` for the fitted estimator."""
        transform = wrapper_func(self.encoders_)
        self._refuse_missing(X, self.feature_types_)
        return transform(X)

    def _coef_slices(self):
        stops = np.cumsum([len(names) for names in self.feature_names_out_list_])
        return [slice(stop - len(names), stop) for stop, names in zip(stops, self.feature_names_out_list_)]

    def predict_effect(self, fidx, X):
        """Return the main effect of one feature for every row of ``X``.

        The effect is the feature's contribution to the linear predictor (prediction
        units for the elastic net, log-odds for the logistic regression), without the
        intercept: its coefficient times its value for a feature without encoder, the
        coefficient of the row's category for a categorical feature (0 for the first
        category and for categories unseen at fitting). Only the feature's own
        design-matrix columns enter it.

        Parameters
        ----------
        fidx : int
            The feature's position among the model's features (its column in ``X``).
        X : ndarray of shape (n_samples, n_features)
            Features, in the column order of the training matrix.

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        record = list(self.encoders_.values())[fidx]
        group = np.asarray(_encode_group(record, X), dtype=float)
        return group @ np.asarray(self.coef_[self._coef_slices()[fidx]], dtype=float)

    def extract_model_info(self, X):
        """Group the coefficients by feature and compute each feature's mean main effect.

        Sets ``kavrin_effects_`` to {"main_effect": {feature name: record}}, each record
        holding "fidx" (a one-element list), "type", "categories", "coefs" (the
        feature's slice of ``coef_``) and "feature_names_out", and
        ``main_effect_mean_`` to the plain mean over the rows of ``X`` of each feature's
        ``predict_effect``, one entry per column of ``X`` (0.0 where no feature is).

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            Features, in the column order of the training matrix; usually the training
            partition.
        """
        slices = self._coef_slices()
        main_effect_mean = np.zeros(X.shape[1], dtype=float)
        effects = OrderedDict()
        for fidx, name in enumerate(self.feature_names_):
            effects[name] = {
                "fidx": [fidx],
                "type": self.feature_types_[fidx],
                "categories": self.categories_list_[fidx],
                "coefs": self.coef_[slices[fidx]],
                "feature_names_out": self.feature_names_out_list_[fidx],
            }
            main_effect_mean[fidx] = np.mean(self.predict_effect(fidx, X))
        self.main_effect_mean_ = main_effect_mean
        self.kavrin_effects_ = {"main_effect": effects}

    def interpret(self, dataset):
        """Extract the main effects on the data set's training features and return the interpreter.

        Each call recomputes ``kavrin_effects_`` and ``main_effect_mean_``.

        Parameters
        ----------
        dataset : LocalDataSet
            The data set whose features the model was trained on.

        Returns
        -------
        InterpretLinearModel
        """
        from kavrin.testsuite.interpret.linear_model.base import InterpretLinearModel

        self.extract_model_info(X=dataset.train_x)
        return InterpretLinearModel(model=self, dataset=dataset)


def _fit_linear(model, X, y, sample_weight):
    saved = {key: model.__dict__[key] for key in _FITTED_ATTRIBUTES if key in model.__dict__}
    # A scikit-learn fit may record the new feature names before it fails on the data.
    saved_estimator = copy.deepcopy(model.estimator.__dict__)
    try:
        model.n_features_in_ = X.shape[1]
        model._refuse_missing(X, model.feature_types)
        model.encoders_, model.feature_names_out_list_, model.categories_list_ = model._encode_categorical(X)
        model.estimator.fit(wrapper_func(model.encoders_)(X), y, sample_weight)
        model.coef_ = np.array(model.estimator.coef_, dtype=float).ravel()
        model.intercept_ = np.array(model.estimator.intercept_, dtype=float).ravel()
    except BaseException:
        for key in _FITTED_ATTRIBUTES:
            model.__dict__.pop(key, None)
        model.__dict__.update(saved)
        model.estimator.__dict__.clear()
        model.estimator.__dict__.update(saved_estimator)
        raise
    return model


def _clone_linear(model):
    # get_params lists only the estimator's settings; a clone must also keep the name and
    # the feature types, or it would fit categorical features as numbers.
    params = {key: clone(value, safe=False) for key, value in model.get_params(deep=False).items()}
    return type(model)(
        name=model.name,
        feature_names=copy.deepcopy(model.feature_names),
        feature_types=copy.deepcopy(model.feature_types),
        **params,
    )


_FIT_DOC = """Encode the categorical features and fit the estimator on the design matrix.

        Every fit starts the encoding afresh from the constructor's feature names and
        types. A fit that fails leaves the model as it was.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            Features, in the order of ``feature_names``; categorical columns may hold
            text. Missing values in the other columns are refused, naming the columns.
        y : array-like of shape (n_samples,)
            Target.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """


class KvElasticNet(KvSKLearnRegressor, KvLinearModelBase):
    """A lightweight wrapper of scikit-learn's ``ElasticNet``.

    Categorical features are preprocessed by one-hot encoding in the wrapper: each gets
    one indicator column per training category, the first category being the reference
    level whose indicator is always zero. The fitted coefficients stay on the model in
    flat form (``coef_``, ``intercept_``) so that main effects can be extracted.

    Parameters
    ----------
    name : str, default=None
        The model's name.
    feature_names : list of str, default=None
        The features, in the column order of every matrix the model sees; by default
        "X0", "X1", ...
    feature_types : list of str, default=None
        One type per feature; "categorical" features are one-hot encoded, every other
        type is used as a number. By default all are numerical.
    *args, **kwargs
        Passed to ``ElasticNet``.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[0.0, "a"], [1.0, "b"], [2.0, "a"], [3.0, "b"]], dtype=object)
    >>> model = KvElasticNet(feature_names=["x", "g"], feature_types=["numerical", "categorical"],
    ...                      alpha=0.0001)
    >>> model.fit(X, np.array([0.0, 3.0, 2.0, 5.0])).coef_.round(2)
    array([1., 0., 2.])
    """

    def __init__(self, name: str = None, feature_names=None, feature_types=None, *args, **kwargs):
        check_exact("name", name, str, allow_none=True)
        KvLinearModelBase.__init__(self, feature_names=feature_names, feature_types=feature_types)
        estimator = ElasticNet(*args, **kwargs)
        KvSKLearnRegressor.__init__(self, name=name, estimator=estimator)

    def get_params(self, deep=True):
        """Return the elastic net's own parameters (``ElasticNet.get_params``)."""
        return self.estimator.get_params(deep=deep)

    def fit(self, X, y, sample_weight=None):
        return _fit_linear(self, X, y, sample_weight)

    fit.__doc__ = _FIT_DOC
    __sklearn_clone__ = _clone_linear

    def _predict(self, X):
        return self.estimator.predict(self._design_matrix(X))


class KvLogisticRegression(KvSKLearnClassifier, KvLinearModelBase):
    """A lightweight wrapper of scikit-learn's ``LogisticRegression``.

    Categorical features are preprocessed by one-hot encoding in the wrapper: each gets
    one indicator column per training category, the first category being the reference
    level whose indicator is always zero. The fitted coefficients stay on the model in
    flat form (``coef_``, ``intercept_``) so that main effects, in log-odds of the
    positive class, can be extracted.

    Parameters
    ----------
    name : str, default=None
        The model's name.
    feature_names : list of str, default=None
        The features, in the column order of every matrix the model sees; by default
        "X0", "X1", ...
    feature_types : list of str, default=None
        One type per feature; "categorical" features are one-hot encoded, every other
        type is used as a number. By default all are numerical.
    *args, **kwargs
        Passed to ``LogisticRegression``.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[0.0], [1.0], [2.0], [3.0]])
    >>> KvLogisticRegression().fit(X, np.array([0, 0, 1, 1])).predict(X)
    array([0, 0, 1, 1])
    """

    def __init__(self, name: str = None, feature_names=None, feature_types=None, *args, **kwargs):
        check_exact("name", name, str, allow_none=True)
        KvLinearModelBase.__init__(self, feature_names=feature_names, feature_types=feature_types)
        estimator = LogisticRegression(*args, **kwargs)
        KvSKLearnClassifier.__init__(self, name=name, estimator=estimator)

    def get_params(self, deep=True):
        """Return the logistic regression's own parameters (``LogisticRegression.get_params``)."""
        return self.estimator.get_params(deep=deep)

    def fit(self, X, y, sample_weight=None):
        return _fit_linear(self, X, y, sample_weight)

    fit.__doc__ = _FIT_DOC
    __sklearn_clone__ = _clone_linear

    def _decision_function(self, X):
        return self.estimator.decision_function(self._design_matrix(X))

    def _predict_proba(self, X):
        return self.estimator.predict_proba(self._design_matrix(X))
