"""Common base of every model: prediction over the wrappers' hooks, saving, scikit-learn protocol."""

from __future__ import annotations

import collections
import copy
import functools
import numbers
import os
import pickle
import site
import sys
import sysconfig
import types
import uuid
import warnings

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, clone
from sklearn.compose import ColumnTransformer, make_column_selector
from sklearn.exceptions import NotFittedError
from sklearn.frozen import FrozenEstimator
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted

from kavrin.data.base import DataSetBase, _is_numeric_column, leading_feature_rows
from kavrin.exceptions import (KavrinError, ModelNotSupported, NoProbabilities, NotFinitePredictions, UnreadAnswer,
                               ValuesNotTaken, given_feature_names, values_named_by)
from kavrin.utils.constants import REGRESSION
from kavrin.utils.validation import is_binary_label

# Constructor parameters that hold the caller's data set: a cloned model shares it, since
# a model never owns (or copies) the data it reads.
_SHARED_PARAMS = ("dataset",)

# The instance attribute that marks a model whose last fit was refused (see refuse_fit).
_REFUSED_FIT = "_kavrin_refused_fit"

# The instance attribute of a copy made by fitted_on_features: the names of its features.
_FEATURE_NAMES = "_kavrin_feature_names"

# The instance attribute of a model whose estimator the package fitted on a data frame of the
# features it names, which the estimator does not name itself (a step of the user's own first).
_FRAME_FEATURES = "_kavrin_frame_features"


def params_with_hyperparameters(model, own):
    """The parameters of a model that keeps its named constructor parameters ``own`` as
    attributes and any further keyword in ``hyperparameters``: a new dictionary, the named
    ones in the order of ``own``, then the others in theirs."""
    params = {key: getattr(model, key) for key in own}
    params.update(model.hyperparameters)
    return params


def set_params_with_hyperparameters(model, own, params):
    """Set ``params`` on such a model: a name among ``own`` as its attribute, any other as a
    hyper-parameter. Nothing is checked; returns the model."""
    for key, value in params.items():
        if key in own:
            setattr(model, key, value)
        else:
            model.hyperparameters[key] = value
    return model


def can_predict(model):
    """Whether ``model`` may be ready to predict, as far as it tells by itself, at no cost.

    Not while the model zoo's refusal of its last training stands (its predictions were not
    finite), nor when its own fitted-state hook (``__sklearn_is_fitted__``) says it is not
    fitted; an object that cannot tell is taken as ready. Whether a model predicts is told
    by asking it to (see :func:`prediction_refusal`): this only says which of the refusals
    of a model that cannot is the one to give (train it first).
    """
    if _fit_refused(model):
        return False
    hook = getattr(type(model), "__sklearn_is_fitted__", None)
    if hook is None:
        return True
    try:
        return bool(hook(model))
    except Exception:  # noqa: BLE001 - a hook that cannot judge what it holds says nothing
        return True


def _is_sklearn_code(function):
    return (getattr(function, "__module__", None) or "").partition(".")[0] == "sklearn"


def fitted_as_far_as_known(estimator):
    """Whether ``estimator`` is fitted, unless it is known not to be, as it tells by itself.

    An estimator is known to be untrained when it says so: through scikit-learn's fitted-state
    hook, or through an ``is_fitted()`` of its own library's (CatBoost's). Or when it fits with
    scikit-learn's own ``fit`` (scikit-learn's classes and the user's subclasses of them that
    keep that fit), which keeps what it learns in attributes ending in "_", so that
    scikit-learn's check judges it. An estimator whose fit is the user's own may keep what it
    learns under any name, and a ready predictor has no fit at all: of those, nothing says
    they cannot predict. A pipeline answers by its own hook, which reads its last step. Only
    the estimator's own attributes are read: what it holds answers when it is asked to predict
    (see :func:`prediction_refusal`).
    """
    if hasattr(type(estimator), "__sklearn_is_fitted__"):
        try:
            return bool(estimator.__sklearn_is_fitted__())
        except NotFittedError:
            # A hook may answer as scikit-learn's check does.
            return False
        except Exception:  # noqa: BLE001 - a hook that cannot judge what it holds says nothing
            return True
    own_answer = getattr(type(estimator), "is_fitted", None)
    if callable(own_answer):
        try:
            answer = estimator.is_fitted()
        except Exception:  # noqa: BLE001 - a method of that name that cannot answer says nothing
            answer = None
        if isinstance(answer, (bool, np.bool_)):
            return bool(answer)
    try:
        check_is_fitted(estimator)
    except NotFittedError:
        return not _is_sklearn_code(getattr(type(estimator), "fit", None))
    except Exception:  # noqa: BLE001 - no estimator that scikit-learn can judge
        # Made elsewhere, without scikit-learn's base: ready, if it predicts at all.
        return any(callable(getattr(estimator, method, None)) for method in ("predict", "predict_proba"))
    return True


# How many rows a model is asked to predict before it is taken: a prediction of any row goes
# through every part the model predicts with, and a few cost next to nothing.
_ROWS_ASKED = 5


def rows_to_ask(X):
    """The rows of the feature matrix ``X`` a model is asked to predict before it is taken:
    its first few rows without a missing value, or its first few when every row misses one.
    A model that takes no missing value is not refused for the gaps of a data set here: the
    analyses that read those rows name them."""
    try:
        complete = ~pd.isna(X).any(axis=1)
    except (TypeError, ValueError):
        complete = None
    if complete is not None and complete.any():
        return X[np.flatnonzero(complete)[:_ROWS_ASKED]]
    return X[:_ROWS_ASKED]


def _is_model_part(value):
    return value is not None and not isinstance(value, type) and (
        isinstance(value, BaseEstimator)
        or any(callable(getattr(type(value), method, None)) for method in _PART_METHODS))


# What a part of a model does, one of them at least.
_PART_METHODS = ("fit", "predict", "predict_proba", "transform", "decision_function")


def _holds_as_itself(value, part):
    """Whether ``value`` is ``part``, or a frozen estimator or a model of the package around it,
    which predicts as it does (a frozen estimator answers through it, without a method of its
    own on the way)."""
    while value is not part:
        held = getattr(type(value), "_held_estimator", None)
        if isinstance(value, FrozenEstimator):
            value = value.estimator
        elif held is not None and not isinstance(value, type):
            value = held(value)
        else:
            return False
        if value is None:
            return False
    return True


def _found_in(value, part, depth=0):
    """How ``part`` is reached within ``value``, a list, tuple or dictionary (nested ones too):
    "[2]", "[0][1]", or the key or the name of its (name, part) pair ("lr"); None when it is
    not in it."""
    if isinstance(value, dict):
        return next((str(key) for key, item in value.items() if _holds_as_itself(item, part)), None)
    if type(value) not in (list, tuple) or depth > 2:
        return None
    if type(value) is tuple and len(value) >= 2 and isinstance(value[0], str) and _holds_as_itself(value[1], part):
        return value[0]
    for index, item in enumerate(value):
        if _holds_as_itself(item, part):
            return "[%d]" % index
        inner = _found_in(item, part, depth + 1) if type(item) in (list, tuple) else None
        if inner is not None:
            return inner if not inner.startswith("[") and type(item) is tuple else "[%d]" % index + inner
    return None


def _name_within(holder, part):
    """How ``part`` is named within ``holder``, as scikit-learn names the parameters of a part
    ("scaler", "lr", "estimators[3]", "regressor"): "" for the very estimator a model of the
    package, or a frozen estimator, holds (named as its holder is); None when ``holder`` holds
    it nowhere it can tell."""
    if holder is not part and _holds_as_itself(holder, part):
        return ""
    if isinstance(holder, Pipeline):
        return next((name for name, step in holder.steps if _holds_as_itself(step, part)), None)
    if isinstance(holder, FeatureUnion):
        return next((name for name, step in holder.transformer_list if _holds_as_itself(step, part)), None)
    if isinstance(holder, ColumnTransformer):
        fitted = getattr(holder, "transformers_", holder.transformers)
        return next((name for name, step, _ in fitted if _holds_as_itself(step, part)), None)
    state = getattr(holder, "__dict__", None) or {}
    # Named ones first: an ensemble keeps the same fitted copies in a list and by name.
    for value in state.values():
        if isinstance(value, dict):
            found = _found_in(value, part)
            if found is not None:
                return found
    for attr, value in state.items():
        written = attr[:-1] if attr.endswith("_") and not attr.endswith("__") else attr
        if _holds_as_itself(value, part):
            return written
        found = _found_in(value, part)
        if found is not None:
            return written + found if found.startswith("[") else found
    return None


def _failed_part(model, error):
    """The part of ``model`` whose own method ``error`` came from, the innermost whose method a
    prediction went through (the traceback tells), as a (name, part, holder) triple: the name
    as scikit-learn names its parameters from the model ("prep__scaler", "estimators[0]"),
    None where the way to it cannot be told; None for all three when the model itself raised
    it, or the estimator it wraps."""
    owners = []
    trace = error.__traceback__
    while trace is not None:
        owner = trace.tb_frame.f_locals.get("self")
        if _is_model_part(owner) and not any(owner is seen for seen in owners):
            owners.append(owner)
        trace = trace.tb_next
    names, holder, current = [], None, model
    for owner in owners:
        if owner is model or owner is current:
            continue
        name = _name_within(current, owner)
        if name is None:
            # Reached some other way (a function of its own, a copy): named by its kind alone.
            return None, owner, None
        if name:
            names.append(name)
            holder = current
        current = owner
    if not names:
        return None, None, None
    return "__".join(names), current, holder


def _last_step(pipeline):
    return next(((name, step) for name, step in reversed(pipeline.steps)
                 if not (isinstance(step, str) and step == "passthrough")), None)


def _raised_by_fitted_check(error):
    """Whether ``error`` was raised within scikit-learn's fitted check."""
    trace = error.__traceback__
    while trace is not None:
        frame = trace.tb_frame
        if frame.f_code.co_name == "check_is_fitted" and \
                frame.f_globals.get("__name__", "").partition(".")[0] == "sklearn":
            return True
        trace = trace.tb_next
    return False


def _lacking(step, error):
    """What a fitted step lacks for scikit-learn's fitted check, which raised ``error`` on it."""
    if not callable(getattr(step, "fit", None)):
        return "a fit method"
    if not hasattr(step, "__sklearn_tags__"):
        return "scikit-learn's BaseEstimator as a base class"
    if isinstance(error, NotFittedError):
        return 'an attribute ending in "_"'
    return "what the check reads (" + type(error).__name__ + ": " + str(error).split("\n")[0][:200] + ")"


def _misjudged_last_step(part, name, error):
    """Why scikit-learn refuses to predict with the pipeline ``part`` (named ``name`` from the
    model, None for the model itself) when its fitted check, which its predictions read, raised
    ``error`` on its last step, a step of the user's own that keeps what it learns where the
    check does not look, and the way on, as a (reason, way) pair of texts; None for any other
    failure (a scikit-learn step that is not fitted is just that)."""
    if not isinstance(part, Pipeline) or not _raised_by_fitted_check(error):
        return None
    last = _last_step(part)
    if last is None or isinstance(last[1], Pipeline):
        return None
    step_name, step = last
    if _is_sklearn_code(getattr(type(step), "fit", None)) and hasattr(step, "__sklearn_tags__"):
        return None
    if not fitted_as_far_as_known(step):
        # The step says it is not fitted (as the package's models do): the check judged it right.
        return None
    text = "%r (%s)" % (step_name if name is None else name + "__" + step_name, type(step).__name__)
    named = "its last step " + text if name is None else \
        "its step " + text + ", the last of its pipeline " + repr(name) + ","
    lacking = _lacking(step, error)
    # "Never fitted" is what the check says; an error of another kind is a step it cannot judge.
    reason = ("scikit-learn's fitted check, which a pipeline's predictions read, "
              + ("takes " + named + " for one never fitted" if isinstance(error, NotFittedError) else "cannot judge "
                 + named) + ", as the step lacks " + lacking).replace(",,", ",")
    ways = []
    if lacking == "a fit method":
        ways.append("give it a fit method")
    if lacking in ("a fit method", "scikit-learn's BaseEstimator as a base class"):
        ways.append("derive its class from scikit-learn's BaseEstimator (from sklearn.base import BaseEstimator)")
    ways.append('keep what it learns in an attribute ending in "_", as scikit-learn\'s estimators do, or give it a '
                "method __sklearn_is_fitted__() that tells whether it is fitted")
    return reason, ("; ".join(ways[:-1]) + "; and " if len(ways) > 1 else "") + ways[-1]


def _error_text(error):
    # One line, without the full stop the sentence it goes into ends with.
    text = " ".join(str(error).split()).rstrip(".")
    if len(text) > 300:
        text = text[:297] + "..."
    return type(error).__name__ + (": " + text if text else "")


class PredictionRefusal:
    """Why a model failed to predict the rows it was asked to (see :func:`prediction_refusal`).

    Attributes
    ----------
    model : object
        The model.
    error : BaseException or None
        What its prediction raised; None when it answered in a form the tests cannot read.
    unread : str or None
        That form, in words ("its predict_proba gives a list of 2 tables for 5 rows, ...").
    part : str or None
        The part of it whose method raised the error, in words ("its step 'prep__scaler'
        (StandardScaler)", "its part 'estimators[0]' (Pipeline)", "a part of type Pipeline"
        where the way to it cannot be told); None for the model itself.
    untrained : bool
        Whether it is not trained: a part of it (or itself) is not fitted, as scikit-learn's
        NotFittedError or its own fitted-state hook says, and training it would mend that.
    misjudged : tuple or None
        For a pipeline whose fitted check takes a last step of the user's own for one never
        fitted, the (reason, way) texts that say so; training it again would not help.
    """

    def __init__(self, model, error, unread=None):
        self.model = model
        self.error = error
        self.unread = unread
        if error is None:
            self.misjudged = self.part = None
            self.untrained = False
            return
        # A model that says it is not fitted is not fitted as a whole, whatever part of it failed.
        name, part, holder = _failed_part(model, error) if can_predict(model) else (None, None, None)
        self.misjudged = _misjudged_last_step(_held(model) if part is None else part, name, error)
        if self.misjudged is None and name is not None and isinstance(part, Pipeline) \
                and isinstance(error, NotFittedError) and _raised_by_fitted_check(error):
            # Its own check reads its last step, a scikit-learn one: that is the step not fitted.
            last = _last_step(part)
            if last is not None:
                name, part, holder = name + "__" + last[0], last[1], part
        if part is None:
            self.part = None
        elif name is None:
            self.part = "a part of type " + type(part).__name__
        else:
            kind = "step" if isinstance(holder, (Pipeline, FeatureUnion, ColumnTransformer)) else "part"
            self.part = "its %s %r (%s)" % (kind, name, type(part).__name__)
        self.untrained = self.misjudged is None and (isinstance(error, NotFittedError) or not can_predict(model))

    def failure(self):
        """What failed, in words: "its part 'members' (Pipeline) raised TypeError: ...", or the
        reason and the way on of a misjudged pipeline."""
        if self.unread is not None:
            return self.unread
        if self.misjudged is not None:
            return self.misjudged[0] + ": " + self.misjudged[1]
        return (self.part + " raised " if self.part else "it raised ") + _error_text(self.error)

    def untrained_part(self):
        """"its step 'scaler' (StandardScaler) is not fitted" for an untrained model whose part
        (not itself) is what is not fitted; "" otherwise."""
        return self.part + " is not fitted" if self.untrained and self.part else ""


def _prediction_method(model, regression):
    """The name of the method the tests read ``model``'s predictions from."""
    if regression:
        return "predict"
    # As the tests read a classifier: its probabilities, else its decision score, else its labels.
    return next((method for method in ("predict_proba", "decision_function")
                 if callable(getattr(model, method, None))), "predict")


def _unread_answer(answer, method, n_rows, labels=True, n_classes=2):
    """What keeps the tests from reading ``answer``, what ``method`` gave for ``n_rows`` rows,
    in words: class probabilities come as a table of numbers, one row per row asked and two
    columns (or one per class of a model of ``n_classes`` classes, which is refused as such
    where it is given: see :func:`refuse_other_classes`), a decision score as one number per
    row, a prediction as one value per row, a number unless it may be a label (``labels``);
    None when they can read it."""
    try:
        values = np.asarray(answer)
        shape = values.shape
    except Exception:  # noqa: BLE001 - an answer that is no array is described by its kind
        values = shape = None
    if shape is not None and len(shape) >= 1 and shape[0] == n_rows and (
            len(shape) == 2 and shape[1] in (2, n_classes) if method == "predict_proba"
            else len(shape) == 1 or (len(shape) == 2 and shape[1] == 1)):
        # A classifier's labels are judged by the classes they hold (see refuse_other_classes).
        if (method == "predict" and labels) or _holds_numbers(values):
            return None
        return "its %s gives values that are not numbers for %d rows (%s), where the tests read numbers" % (
            method, n_rows, ", ".join(repr(value) for value in values.ravel()[:3].tolist()))
    if isinstance(answer, (list, tuple)) and shape is not None and len(shape) > 2:
        given = "a %s of %d tables" % (type(answer).__name__, len(answer))
    elif shape is not None:
        given = "values of shape %s" % (shape,)
    else:
        given = "a %s" % type(answer).__name__
    read = ("a table of class probabilities, a row per row and a column per class" if method == "predict_proba"
            else "one value per row")
    if method == "predict_proba" and shape is not None and len(shape) == 2 and shape[1] > max(2, n_classes):
        # More columns than classes: which is the class 1 no one can tell.
        read += ", of which it has %d" % max(2, n_classes)
    return "its %s gives %s for %d rows, where the tests read %s" % (method, given, n_rows, read)


def _holds_numbers(values):
    if values.dtype.kind != "O":
        return values.dtype.kind in "biuf"
    return all(value is None or isinstance(value, numbers.Number) for value in values.ravel().tolist())


def prediction_refusal(model, X, regression, feature_names=None, predictor=None):
    """Ask ``model`` to predict the rows ``X`` (see :func:`rows_to_ask`) as the tests read it:
    a regressor's ``predict``, a classifier's ``predict_proba`` (else its decision score);
    None when it answers as they read it, else a :class:`PredictionRefusal` telling why not.

    A model with nothing to learn (its predictions are stored with the data set, and answer
    only for a whole partition) is not asked; nor is one asked for no row (``X`` None or
    empty). A classifier that gives no class probabilities is not refused for that here (each
    test that needs them says so): it is asked for its decision score instead, else for the
    labels of the estimator it wraps. ``feature_names`` name the columns of ``X`` to a model that
    names the features it refuses. ``predictor`` answers for the model (a cache of its
    answers, which the rows' scores then read, warnings and all); the model itself when None,
    and its warnings at this look are not shown.
    """
    if X is None or len(X) == 0 or getattr(type(model), "fit", None) is ModelBase.fit:
        return None
    method = _prediction_method(model, regression)
    target = model if predictor is None else predictor
    try:
        with warnings.catch_warnings(), values_named_by(() if feature_names is None else feature_names):
            if predictor is None:
                # A model's warnings are told where its predictions are read, not at this look.
                warnings.simplefilter("ignore")
            try:
                answer = getattr(target, method)(X)
            except NoProbabilities:
                # Without probabilities it may still predict, or not be trained at all: its
                # decision score tells which, else the labels of the estimator it wraps (whose
                # error, when it has no way to predict at all, is the one to give).
                held = _held(model)
                if callable(getattr(target, "decision_function", None)):
                    method = "decision_function"
                    answer = target.decision_function(X)
                elif held is not model:
                    method = "predict"
                    answer = held.predict(X)
                else:
                    return None
    except NoProbabilities:
        return None
    except UnreadAnswer as error:
        # Read by the model's own predictions, which refuse it at every call.
        return PredictionRefusal(model, None, error.unread)
    except Exception as error:  # noqa: BLE001 - whatever stops a prediction refuses the model
        return PredictionRefusal(model, error)
    # A regressor's predictions are the numbers every regression score reads; a classifier's
    # labels, read on a regression data set, are not the answer refused here.
    classifier = isinstance(model, ModelBaseClassifier) or any(
        callable(getattr(model, name, None)) for name in ("predict_proba", "decision_function"))
    unread = _unread_answer(answer, method, len(X), labels=not regression or classifier,
                            n_classes=_probability_columns(model))
    if unread is not None:
        return PredictionRefusal(model, None, unread)
    # Taken, a model given its features by position is told so once, here where it is taken
    # rather than at each of its predictions.
    positional = positional_features_text(model, feature_names)
    if positional is not None:
        tell_once(positional)
    return None


def _held(model):
    """The estimator a model of the package wraps (``_held_estimator()``), else the model itself."""
    held = getattr(type(model), "_held_estimator", None)
    return model if held is None else held(model)


def _fit_refused(model):
    return _REFUSED_FIT in getattr(model, "__dict__", {})


def refuse_fit(model):
    """Mark the fit ``model`` just made as refused (see :func:`can_predict`): the model keeps it,
    since nothing tells what it held before, but it is not taken as trained until a fit of its
    own succeeds."""
    model.__dict__[_REFUSED_FIT] = True


def _distinct(models):
    """``models`` without None and without a model given again (the same object, as the
    suite's ``model`` and among its ``models``), in order."""
    distinct, seen = [], set()
    for model in models:
        if model is not None and id(model) not in seen:
            seen.add(id(model))
            distinct.append(model)
    return distinct


def rows_of(dataset):
    """The rows of ``dataset`` a model is asked to predict before it is taken there: the first
    rows its tests read (those of its partitions "train" and "test", else its active rows)
    without a missing value, wherever they lie (see :func:`rows_to_ask`); None without a data
    set, or data."""
    if dataset is None:
        return None
    if isinstance(dataset, DataSetBase):
        return leading_feature_rows(dataset, _ROWS_ASKED)
    # A data set of another make hands its rows out by partition, if at all: once read, all of
    # them are looked through.
    read = getattr(dataset, "get_X_y_data", None)
    X = None
    if read is not None:
        parts = []
        for partition in ("train", "test"):
            try:
                parts.append(np.asarray(read(partition)[0]))
            except Exception:  # noqa: BLE001 - a partition it does not hand out
                continue
        try:
            X = np.concatenate(parts) if parts else np.asarray(read("main")[0])
        except Exception:  # noqa: BLE001 - no rows to ask
            X = None
    return None if X is None else rows_to_ask(X)


def refusal_on(model, dataset):
    """:func:`prediction_refusal` of ``model`` asked to predict rows of ``dataset`` (see
    :func:`rows_of`), as its tests would read it; None without a data set."""
    X = rows_of(dataset)
    if X is None:
        return None
    return prediction_refusal(model, X, dataset.task_type == REGRESSION, dataset.feature_names)


def refuse_unable(models, dataset):
    """Refuse the models among ``models`` (None left out) that cannot predict rows of their data
    set ``dataset`` (see :func:`rows_of` and :func:`prediction_refusal`), or whose last training
    was refused: those that must be trained first, named together with how to train them, and
    each other one by name, the part of it that failed and the error. Without a data set (or
    data), none is asked, and those that say they are not fitted (see :func:`can_predict`)
    are refused as not trained; a refused training is refused all the same.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        A ``ValueError`` (and ``AttributeError``) naming the models that cannot predict.
    """
    X = rows_of(dataset)
    regression = getattr(dataset, "task_type", None) == REGRESSION
    feature_names = None if X is None else dataset.feature_names
    untrained, refused = [], []
    for model in _distinct(models):
        if _fit_refused(model) or (X is None and not can_predict(model)):
            # With no rows to ask, a model's own word that it is not trained is all there is to go by.
            untrained.append((model, None))
            continue
        refusal = None if X is None else prediction_refusal(model, X, regression, feature_names)
        if refusal is None:
            continue
        if refusal.untrained:
            untrained.append((model, refusal))
        else:
            refused.append((model, refusal))
    if not untrained and not refused:
        return
    sentences = [_untrained_sentence(untrained, dataset)] if untrained else []
    named = _named([model for model, _ in refused])
    sentences += ["Model " + text + " cannot predict: " + refusal.failure() + "."
                  for text, (_, refusal) in zip(named, refused)]
    error = NotFittedError(" ".join(sentences))
    causes = [refusal.error for _, refusal in untrained + refused if refusal is not None]
    raise error from (causes[0] if len(causes) == 1 else None)


def _predicts(model):
    return any(callable(getattr(model, method, None)) for method in ("predict", "predict_proba"))


def _wrapping_text(model, dataset, name):
    """How to make ``model``, an estimator that is not a model of the package, one: the wrapper
    of the data set's task, else of the estimator's kind, called with the name ``name``."""
    task = getattr(dataset, "task_type", None)
    regression = task == REGRESSION if task is not None else (
        getattr(model, "_estimator_type", None) == "regressor"
        or not any(callable(getattr(model, method, None)) for method in ("predict_proba", "decision_function")))
    return "kavrin_sklearn_%s(model, name=%s)" % ("regressor" if regression else "classifier", name)


def _unwrapped_refusal(model, dataset):
    """Why the suite cannot take ``model``, which predicts, on ``dataset`` (None: no data set
    yet), in a sentence; None when it can."""
    if not hasattr(model, "name"):
        if isinstance(model, ModelBase):
            return ("Model of type %s has no name, which every test names its results by: give it one "
                    "(model.name = 'm')." % type(model).__name__)
        return ("Model of type %s is not a model of the package and has no name, which every test names its results "
                "by: wrap it as one first, for example with %s (from kavrin.models.wrappers.api)."
                % (type(model).__name__, _wrapping_text(model, dataset, "'m'")))
    names = getattr(dataset, "feature_names", None)
    own = None if isinstance(model, ModelBase) or not names else own_feature_names(model)
    names = None if own is None else [str(name) for name in names]
    if own is None or own == names:
        return None
    positions, by_name = feature_positions(own, names)
    if positions is None and len(own) == len(names):
        # Handed the data set's rows as they are, it would read some features as others; wrapped, it is
        # refused as well.
        return _unplaced_text(model, model, own, names)
    if not by_name:
        return None
    # Given as it is, it is handed the data set's rows as they are, whatever features it names:
    # wrapped, it is given the features it names by name. Wrapped or not, one that names other
    # features is given them by position, or cannot be given them at all.
    return ("Model %s is not a model of the package and names the features it was fitted on (%s), which are not the "
            "data set's features in their order (%s): wrap it first, for example with %s (from "
            "kavrin.models.wrappers.api), which gives it its features by name."
            % (_named([model])[0], ", ".join(own), ", ".join(map(str, names)),
               _wrapping_text(model, dataset, repr(str(model.name or "m")))))


def refuse_unwrapped(models, dataset=None):
    """Refuse the models among ``models`` (None left out) that predict but cannot be tested as
    they are given: one without a ``name``, which every test names its results by (an estimator
    given as it is, rather than wrapped as a model of the package), and an estimator given as it
    is that was fitted on features of ``dataset`` in another order, or on some of them (it would
    be handed the data set's rows as they are, where wrapped it is given them by name; one fitted
    on other features is given them by position either way). Each is named with its type and
    the wrapper that makes it a model of the package (of the task of ``dataset``, when given).
    So is one of as many features as ``dataset`` that can be given them neither by name nor by
    position (see :func:`feature_positions`), which no wrapper mends. What does not predict at
    all is left to the look at what a model predicts (see :func:`refuse_unable`).

    Raises
    ------
    ModelNotSupported
        "Model of type LogisticRegression is not a model of the package and has no name, ...",
        with the way on.
    """
    sentences = [_unwrapped_refusal(model, dataset) for model in _distinct(models) if _predicts(model)]
    sentences = [sentence for sentence in sentences if sentence is not None]
    if sentences:
        raise ModelNotSupported(" ".join(sentences))


def _untrained_sentence(lacking, dataset=None):
    """The refusal of the models ``lacking``, (model, refusal) pairs of models that are not
    trained, naming them and how to train them (an estimator that is not a model of the
    package wrapped first, as the zoo takes only those, by the wrapper of ``dataset``'s task)."""
    models = [model for model, _ in lacking]
    names = [getattr(model, "name", None) for model in models]
    named = _named(models)
    parts = [refusal.untrained_part() if refusal is not None else "" for _, refusal in lacking]
    if len(lacking) > 1:
        named = [text + (" (" + part + ")" if part else "") for text, part in zip(named, parts)]
        return ("Models " + ", ".join(named) + " are not trained: train them first, for example with a model zoo "
                "(zoo = LocalModelZoo(dataset), zoo.add_model(...) for each, then zoo.train_all()) or with their own "
                "fit(X, y).")
    if _fit_refused(models[0]):
        return ("Model %s is not trained: %s, for example with a model zoo (zoo.train(%r)) or with its own fit(X, y)."
                % (named[0], refused_fit_text(models[0]), str(names[0] or "m")))
    if not isinstance(models[0], ModelBase):
        name = str(names[0] or "m")
        adding = "zoo.add_model(%s); zoo.train(%r)" % (_wrapping_text(models[0], dataset, repr(name)), name)
    elif names[0]:
        adding = "zoo.add_model(model); zoo.train(%r)" % str(names[0])
    else:
        adding = "zoo.add_model(model, name='m'); zoo.train('m')"
    return ("Model " + named[0] + " is not trained: " + (parts[0] + "; " if parts[0] else "") + "train it first, for "
            "example with a model zoo (zoo = LocalModelZoo(dataset); " + adding + ") or with its own fit(X, y).")


def _named(models, names=None):
    """How a message names each of ``models``: by ``names`` when given, else by its own name
    ("'logit'"), else by its type ("of type LogisticRegression")."""
    names = [getattr(model, "name", None) for model in models] if names is None else names
    return [repr(str(name)) if name else "of type " + type(model).__name__ for model, name in zip(models, names)]


def _classes_as_written(model):
    """The classes a classifier was fitted on (its ``classes_``), as plain Python values; None
    for a regressor, or a model that holds none."""
    if isinstance(model, ModelBaseRegressor):
        return None
    try:
        classes = model.classes_
    except Exception:  # noqa: BLE001 - a model that cannot tell its classes tells none
        return None
    if classes is None:
        return None
    try:
        values = np.asarray(classes, dtype=object).ravel().tolist()
    except (TypeError, ValueError):
        return None
    return [value.item() if isinstance(value, np.generic) else value for value in values]


def other_classes(model, dataset=None):
    """The classes ``model`` was fitted on (its ``classes_``, as plain Python values: [-1, 1],
    ['no', 'yes']) when they are not all labels of a classification target, 0 and 1 (bool,
    integers, 0.0 and 1.0), and ``dataset`` is no regression one; None otherwise, and for a
    regressor or a model that holds no ``classes_``. A data set of no task type yet (or none)
    is taken for a classification one: it can take no other classes."""
    if getattr(dataset, "task_type", None) == REGRESSION:
        return None
    classes = _classes_as_written(model)
    if classes is None or all(is_binary_label(value) for value in classes):
        return None
    return classes


def refuse_other_classes(models, dataset=None, names=None):
    """Refuse the classifiers among ``models`` (None left out) fitted on classes other than the
    labels 0 and 1 of a classification target (bool, integers, 0.0 and 1.0), naming them,
    their classes and the way on. Every test reads the positive class's probability from the
    second column, whatever it is called, but compares the labels a model predicts with the
    target's 0 and 1: a model of the labels -1 and 1 would be scored as wrong wherever it
    predicts -1. Models that hold no ``classes_``, and regressors, pass; so does every model
    when ``dataset`` is a regression one (see :func:`other_classes`).

    Parameters
    ----------
    models : list
        The models to check.
    dataset : LocalDataSet, default=None
        The data set they are given with.
    names : list of str, default=None
        The names the models go by in a model zoo that holds them; their own when None.

    Raises
    ------
    ValueError
        "Model 'logit' was fitted on the classes [-1, 1], but the data set's target 'y' is
        labelled 0 and 1, ...", with the way on.
    """
    in_zoo = names is not None
    names = names if in_zoo else [getattr(model, "name", None) for model in models]
    other, seen = [], set()
    for model, name in zip(models, names):
        if model is None or id(model) in seen:
            # Given twice (as the suite's model and among its models), it is named once.
            continue
        seen.add(id(model))
        classes = other_classes(model, dataset)
        if classes is not None:
            other.append((model, name, classes))
    if not other:
        return
    named = _named([model for model, _, _ in other], [name for _, name, _ in other])
    target = getattr(dataset, "target_feature_name", None)
    labelled = ("the data set's target " + repr(str(target)) if target is not None
                else "a data set's classification target") + " is labelled 0 and 1"
    wrapping = "kavrin_arbitrary_classifier(model.predict_proba, name=%s) (from kavrin.models.wrappers.api)"
    if len(other) > 1:
        found = ", ".join(text + " (classes " + repr(classes) + ")" for text, (_, _, classes) in zip(named, other))
        raise ValueError("Models " + found + " were fitted on classes other than 0 and 1, but " + labelled + ", which "
                         "every test compares a model's labels with: fit each on labels 0 and 1 (encode the labels it "
                         "learns from as 0 and 1, or train it in a model zoo), or, for a model of two classes whose "
                         "second stands for the data set's 1, wrap its probabilities in a model that reads their "
                         "second column as the class 1: " + wrapping % "..." + ".")
    model, name, classes = other[0]
    if in_zoo:
        training = "zoo.train(%r)" % str(name)
    else:
        training = ("zoo.add_model(model); zoo.train(%r)" % str(name) if name
                    else "zoo.add_model(model, name='m'); zoo.train('m')")
    way = ("fit it on labels 0 and 1 (encode the labels it learns from as 0 and 1, or train it in a model zoo: "
           + training + ")")
    if len(classes) == 2:
        way += (", or, if its second class (%r) stands for the data set's 1, wrap its probabilities in a model that "
                "reads their second column as the class 1: " % (classes[1],) + wrapping % repr(str(name or "m")))
    else:
        way += "; a classifier of more than two classes is not supported"
    raise ValueError("Model " + named[0] + " was fitted on the classes " + repr(classes) + ", but " + labelled
                     + ", which every test compares the model's labels with: " + way + ".")


def refused_fit_text(model):
    """Why a model whose last training was refused (see :func:`refuse_fit`) cannot predict,
    and how to train it; None for any other model. Training it again as it stands would
    diverge again, so the text names the settings to lower."""
    if not _fit_refused(model):
        return None
    why = model.__dict__[_REFUSED_FIT]
    if isinstance(why, str):
        # A refusal that says why, and how to train the model again, itself.
        return why
    settings = [setting for setting, _ in step_size_settings(model)]
    other = "a smaller " + " or ".join(settings) if settings else "other settings"
    return ("its last training was refused, as its predictions were not all finite numbers; train it again with "
            + other)


def step_size_settings(model):
    """The settings of ``model`` that size its training steps (those named like a learning
    rate, its estimator's included), with their values, the largest first."""
    try:
        params = model.get_params(deep=True)
    except Exception:  # noqa: BLE001 - a model that cannot list its settings names none
        return []
    found = [(name, value) for name, value in params.items() if "learning_rate" in name
             and isinstance(value, numbers.Real) and not isinstance(value, bool)]
    return sorted(found, key=lambda item: -abs(float(item[1])) if np.isfinite(float(item[1])) else -np.inf)


def _decision_values(predictor, X):
    """The raw output of a classifier for the rows ``X`` (its decision function: log-odds or
    margin) as numbers, or None when it offers none."""
    decide = getattr(predictor, "decision_function", None)
    if not callable(decide):
        return None
    try:
        return np.asarray(decide(X), dtype=float)
    except (AttributeError, NotImplementedError):
        return None  # a decision function the wrapped estimator does not offer after all


def _not_finite_rows(values, n_rows):
    """Per row of ``values`` (one number or one row of numbers each), whether one is not finite."""
    return ~np.isfinite(np.asarray(values, dtype=float).reshape(n_rows, -1)).all(axis=1)


def _overflowing_rows(values, y, n_rows):
    """Per row, whether the squared error of the predictions ``values`` against the target
    ``y`` is not finite where the target is (a prediction so large its error overflows);
    None when the target is no numbers or has another shape."""
    try:
        target = np.asarray(y, dtype=float).reshape(n_rows, -1)
        with np.errstate(over="ignore", invalid="ignore"):
            error = np.square(np.asarray(values, dtype=float).reshape(n_rows, -1) - target)
    except (TypeError, ValueError):
        return None
    return (~np.isfinite(error) & np.isfinite(target)).any(axis=1)


def refuse_not_finite(model, X, classification, name=None, predictor=None, y=None):
    """Refuse a trained model whose predictions for its training rows ``X`` are not all finite.

    A classifier's raw output (its ``decision_function``, when it has one) is read beside its
    probabilities: the link squeezes an infinite log-odds into a probability of 0 or 1 on one
    CPU and gives NaN on another, while the raw output is infinite on both. A regressor is
    also refused when, given the target ``y``, the squared error of a finite prediction is
    not finite: every score of it would be infinite or NaN.

    Parameters
    ----------
    model : ModelBase
        The trained model; its step-size settings are named as the ones to lower.
    X : array-like of shape (n_samples, n_features)
        Rows it was trained on.
    classification : bool
        Whether its class probabilities and raw output are checked (else its predictions).
    name : str, default=None
        The model's name in the message; its own ``name`` (or its class's) when None.
    predictor : object, default=None
        What answers ``predict``, ``predict_proba`` and ``decision_function`` for the model
        (a cache of its answers); the model itself when None.
    y : array-like of shape (n_samples,) or (n_samples, 1), default=None
        The training target, whose squared errors a regressor's predictions are checked by;
        unchecked when None.

    Raises
    ------
    NotFinitePredictions
        When a row's prediction (or raw output) is NaN or infinite, or its squared error is.
    """
    predictor = model if predictor is None else predictor
    answers = predictor.predict_proba(X) if classification else predictor.predict(X)
    try:
        values = np.asarray(answers, dtype=float)
    except (TypeError, ValueError):
        return  # labels that are no numbers are finite by nature
    n_rows = values.shape[0] if values.ndim else 1
    if n_rows == 0:
        return
    lost = _not_finite_rows(values, n_rows)
    if classification:
        raw = _decision_values(predictor, X)
        if raw is not None and raw.ndim and raw.shape[0] == n_rows:
            lost |= _not_finite_rows(raw, n_rows)
    if lost.any():
        _refuse(model, name, lost)
    if not classification and y is not None:
        overflow = _overflowing_rows(values, y, n_rows)
        if overflow is not None and overflow.any():
            _refuse(model, name, overflow, squared_error=True)


def refuse_not_finite_outputs(model, outputs, name=None):
    """Refuse ``model`` when its ``outputs`` for its training rows (one row of numbers each,
    or one number) are not all finite, as :func:`refuse_not_finite` does; also for the
    output of a model still being fitted in steps, which the next step would fit."""
    values = np.asarray(outputs, dtype=float)
    lost = _not_finite_rows(values, values.shape[0]) if values.size else np.zeros(0, dtype=bool)
    if lost.any():
        _refuse(model, name, lost)


def _refuse(model, name, lost, squared_error=False):
    if name is None:
        name = getattr(model, "name", None) or type(model).__name__
    raise NotFinitePredictions(name, int(lost.sum()), int(lost.size), step_size_settings(model),
                               squared_error=squared_error)


def fitted_on_features(model, names):
    """A copy of ``model`` (scikit-learn's ``clone``) that knows it is given the rows of the
    features ``names`` as a matrix, as :func:`kavrin.exceptions.values_named_by` tells a
    model within this thread: the copy and the copies made of it carry the names into the
    worker threads and processes of a parallel search, which that context does not reach."""
    copied = clone(model)
    copied.__dict__[_FEATURE_NAMES] = tuple(names)
    return copied


def _forgetting_refusal(fit):
    """``fit`` of a model class, which, once it returns, takes back a refusal of an earlier fit
    (see :func:`refuse_fit`): whoever fits the model, the last fit is what it holds. A copy
    made by :func:`fitted_on_features` fits with its features named."""

    @functools.wraps(fit)
    def fitted(self, *args, **kwargs):
        names = self.__dict__.get(_FEATURE_NAMES)
        if names is None:
            result = fit(self, *args, **kwargs)
        else:
            with values_named_by(names):
                result = fit(self, *args, **kwargs)
        self.__dict__.pop(_REFUSED_FIT, None)
        return result

    fitted._forgets_refusal = True
    return fitted


def _keeping_feature_names(make_clone):
    """``__sklearn_clone__`` of a model class, whose copies keep the feature names that
    :func:`fitted_on_features` gave the model."""

    @functools.wraps(make_clone)
    def cloned(self):
        copied = make_clone(self)
        names = self.__dict__.get(_FEATURE_NAMES)
        if names is not None:
            copied.__dict__[_FEATURE_NAMES] = names
        return copied

    cloned._keeps_feature_names = True
    return cloned


def library_of(value):
    """The top-level package that defines ``value``: a class's or a function's own, else its
    class's ("builtins" where none is told)."""
    module = value.__module__ if isinstance(value, (type, types.FunctionType, types.BuiltinFunctionType)) \
        else type(value).__module__
    return (module or "builtins").partition(".")[0]


def _install_folders():
    folders = set(site.getsitepackages()) | {site.getusersitepackages()}
    folders |= {sysconfig.get_paths()[key] for key in ("purelib", "platlib", "stdlib", "platstdlib")}
    return tuple(sorted({os.path.realpath(folder) + os.sep for folder in folders if folder}))


def library_module(top):
    """Whether the top-level module ``top`` is Python's own, this package's or an installed
    library, rather than the user's code (the notebook, a cell, a helper module of a folder of
    theirs)."""
    if top in sys.stdlib_module_names or top in ("builtins", "kavrin", "vizorane"):
        return True
    module = sys.modules.get(top)
    path = getattr(module, "__file__", None) or next(iter(getattr(module, "__path__", None) or ()), None)
    # Told once per file: a module not imported yet, or one without a file, is told again each time.
    return bool(path) and _installed_file(path)


@functools.lru_cache(maxsize=None)
def _installed_file(path):
    return os.path.realpath(path).startswith(_install_folders())


def own_feature_names(estimator):
    """The names of the features ``estimator`` was fitted on, in its order, when it names them:
    its ``feature_names_in_`` (a scikit-learn estimator or pipeline fitted on a data frame, and
    the scikit-learn models of XGBoost and LightGBM), a CatBoost model's ``feature_names_``
    unless they are the positions it calls a matrix's columns by; None for any other."""
    try:
        names = getattr(estimator, "feature_names_in_", None)
    except Exception:  # noqa: BLE001 - a model that cannot tell its features names none
        names = None
    if names is None and library_of(estimator) == "catboost":
        try:
            names = estimator.feature_names_
        except Exception:  # noqa: BLE001
            names = None
        if names is not None and _position_names(names):
            names = None
    if names is None:
        return None
    try:
        return [str(name) for name in names]
    except TypeError:
        return None


def fitted_names(model, estimator):
    """The names of the features ``estimator``, held by ``model``, was fitted on, in its order:
    those it names itself (see :func:`own_feature_names`), else those of the data frame the
    package fitted it on where a step of the user's own took a matrix for one (see
    :func:`fit_on_features`); None for any other."""
    own = own_feature_names(estimator)
    if own is None:
        own = getattr(model, "__dict__", {}).get(_FRAME_FEATURES)
    return own


def given_names(model):
    """The names of the features of the rows ``model`` is given as a matrix: those of the
    context it predicts in (see :func:`kavrin.exceptions.values_named_by`), else those a copy
    of it carries (see :func:`fitted_on_features` and :func:`naming_features`); None when
    nothing tells."""
    names = given_feature_names()
    if names:
        return names
    carried = getattr(model, "__dict__", {}).get(_FEATURE_NAMES)
    return tuple(carried) if carried else None


def _model_text(model, estimator=None):
    name = getattr(model, "name", None)
    kind = type(model if estimator is None else estimator).__name__
    return ("Model %s (%s)" % (name, kind)) if name else "A model of " + kind


def _position_names(names):
    """Whether ``names`` are only the positions of their columns ('0', '1', ...), as XGBoost and
    LightGBM call the columns of a data frame made of a matrix (``pd.DataFrame(X)``)."""
    return [str(name) for name in names] == [str(position) for position in range(len(names))]


def feature_positions(own, names):
    """Where the rows of the features ``names`` hold each of the features ``own`` a model was
    fitted on, as (positions, by name): by name where every name it gives is one of ``names``
    (a model fitted on some of them, or on them in another order, included); else by position
    where it takes as many features, the first as its first, and so on, and each name it gives
    that is one of ``names`` stands at that very position (a model fitted on a data frame of the
    same columns under other names, some renamed, or on one made of a matrix, whose names are
    only positions); (None, False) for a model that takes another number of features, or whose
    names would be given other features by position (x1, x0, x2, z against x0, x1, x2, x3)."""
    position_of = _first_positions(names)
    if all(name in position_of for name in own):
        return [position_of[name] for name in own], True
    if len(own) == len(names) and not _crossed(own, position_of):
        return list(range(len(own))), False
    return None, False


def _first_positions(names):
    """The position of each of ``names`` (as text), the first where one is given twice."""
    position_of = {}
    for position, name in enumerate(names):
        position_of.setdefault(str(name), position)
    return position_of


def _crossed(own, position_of):
    """The names among ``own`` (a model's features, in its order) that are features at another
    position of the rows whose positions ``position_of`` gives, with the position of each in
    ``own``, as (position, name) pairs: by position, each would be given another feature."""
    return [(position, name) for position, name in enumerate(own) if position_of.get(name, position) != position]


def _listed(names, most=20):
    names = [str(name) for name in names]
    if len(names) <= most:
        return ", ".join(names)
    return ", ".join(names[:most]) + " and %d more" % (len(names) - most)


def _unplaced_text(model, estimator, own, names):
    # Short enough to be read whole where the look at a model quotes it.
    names = [str(name) for name in names]
    lacking = [name for name in own if name not in set(names)]
    crossed = _crossed(own, _first_positions(names)) if len(own) == len(names) else []
    # As many features, some of the data set's at other positions: by position they would be mixed up.
    mixed = "" if not crossed else ", which would give it %s%s" % (
        ", ".join("%s as %s" % (names[position], name) for position, name in crossed[:3]),
        ", and so on" if len(crossed) > 3 else "")
    return ("%s takes %d feature%s (%s) and the data set has %d (%s), lacking %s: it can be given them neither by "
            "name nor by position%s. Fit it on the data set's features, all or some of them by name."
            % (_model_text(model, estimator), len(own), "" if len(own) == 1 else "s", _listed(own, 8), len(names),
               _listed(names, 8), _listed(map(repr, lacking), 8), mixed))


def positional_features_text(model, names):
    """The warning that ``model`` is given the features ``names`` by position (see
    :func:`feature_positions`), naming it and both lists of features; None when it is given
    them by name, takes no names, names only positions, or cannot be given them at all."""
    own = own_feature_names(_held(model))
    if own is None or not names or _position_names(own):
        return None
    names = [str(name) for name in names]
    positions, by_name = feature_positions(own, names)
    if positions is None or by_name:
        return None
    # The pairs that differ are the news; the first few say how the rest go.
    differing = [(name, mine) for name, mine in zip(names, own) if name != mine]
    pairs = ", ".join("%s as %s" % pair for pair in differing[:3]) + (", and so on" if len(differing) > 3 else "")
    return ("%s was fitted on features named %s, which are not all features of the data set (%s): it is given the "
            "data set's features by position, %s. Fit it on a data frame of the data set's features to have them "
            "given by name." % (_model_text(model, _held(model)), _listed(own), _listed(names), pairs))


# The texts of the warnings about features given by position already shown in this process.
_TOLD = set()


def _filter_action(text, category):
    """What the warning filters in force do with the warning ``text`` of ``category``."""
    for action, message, kind, module, lineno in warnings.filters:
        if (message is None or message.match(text)) and issubclass(category, kind) and module is None \
                and not lineno:
            return action
    return warnings.defaultaction


def tell_once(text, category=UserWarning, stacklevel=3):
    """Warn ``text`` once in this process, unless the filters in force show each warning: an
    analysis asks a model several times where it is given, and a warning shown each time would
    bury the rest. One the filters hide (a look at a model under ``ignore``) is not counted as
    shown."""
    action = _filter_action(text, category)
    if action == "ignore" or (text in _TOLD and action not in ("always", "error")):
        return
    _TOLD.add(text)
    warnings.warn(text, category, stacklevel=stacklevel)


def _picks_by_name(columns):
    """Whether the columns a column transformer takes, ``columns``, are picked by name (a name,
    names, a slice of names, or a selector of a data frame's columns), which it can do on a data
    frame only."""
    if isinstance(columns, str) or isinstance(columns, make_column_selector):
        return True
    if isinstance(columns, slice):
        return isinstance(columns.start, str) or isinstance(columns.stop, str)
    if isinstance(columns, (list, tuple, np.ndarray, pd.Index)):
        return any(isinstance(column, str) for column in columns)
    return False


def picks_columns_by_name(estimator):
    """Whether ``estimator`` holds (or is) a column transformer that picks columns by name, within
    a pipeline, an ensemble or a search alike: it cannot be fitted on a matrix, or predict one."""
    if isinstance(estimator, ColumnTransformer):
        return any(_picks_by_name(columns) for _, _, columns in estimator.transformers)
    try:
        params = estimator.get_params(deep=True)
    except Exception:  # noqa: BLE001 - an estimator that lists no parts holds none
        return False
    return any(isinstance(value, ColumnTransformer) and picks_columns_by_name(value) for value in params.values())


def rows_to_fit(estimator, X, names):
    """The rows ``X`` as ``estimator`` is to be fitted on them, ``names`` being the features of a
    matrix (None when nothing tells): a data frame of those features, holding the same values,
    for an estimator that picks its columns by name (see :func:`picks_columns_by_name`), as the
    user would give it; ``X`` itself for any other, which trains on a matrix as it did."""
    if not names or isinstance(X, pd.DataFrame) or np.ndim(X) != 2 or np.shape(X)[1] != len(names) \
            or not picks_columns_by_name(estimator):
        return X
    return _frame_of(None, np.asarray(X), [str(name) for name in names])


def _column_transformers(estimator):
    """The column transformers ``estimator`` is or holds (within a pipeline, an ensemble or a
    search alike), each once."""
    found = [estimator] if isinstance(estimator, ColumnTransformer) else []
    try:
        params = estimator.get_params(deep=True)
    except Exception:  # noqa: BLE001 - an estimator that lists no parts holds none
        params = {}
    for value in params.values():
        if isinstance(value, ColumnTransformer) and not any(value is seen for seen in found):
            found.append(value)
    return found


def columns_not_given(estimator, names):
    """The columns the column transformers of ``estimator`` pick by their very names (a name, a
    list of names) that are not among the features ``names``, in its order, each once: columns
    a data frame of those features lacks (a protected feature, the target)."""
    given = {str(name) for name in names}
    lacking = []
    for transformer in _column_transformers(estimator):
        for _, _, columns in transformer.transformers:
            picked = [columns] if isinstance(columns, str) else \
                list(columns) if isinstance(columns, (list, tuple, np.ndarray, pd.Index)) else []
            lacking += [column for column in picked
                        if isinstance(column, str) and column not in given and column not in lacking]
    return lacking


def _features_text(names):
    return ("the column %s, which is not" if len(names) == 1 else "the columns %s, which are not") \
        % _listed(names, 8)


def _took_matrix_for_frame(error):
    """Whether ``error`` is numpy's refusal of a matrix read as a data frame, in code of the
    user's own (the function of a ``FunctionTransformer``, a step's transform): the matrix
    indexed by the names of columns (IndexError: "only integers, slices ... are valid
    indices"), or asked for an attribute of a data frame (AttributeError: "'numpy.ndarray'
    object has no attribute 'loc'"). What a step that picks its columns by name raises given
    a matrix."""
    if isinstance(error, KavrinError):
        return False
    text = str(error)
    if not ((isinstance(error, IndexError) and text.startswith("only integers, slices"))
            or (isinstance(error, AttributeError) and text.startswith("'numpy.ndarray' object has no attribute"))):
        return False
    trace = error.__traceback__
    if trace is None:
        return False
    while trace.tb_next is not None:
        trace = trace.tb_next
    # What a library raises in its own code is no step of the user's reading its rows.
    return not library_module((trace.tb_frame.f_globals.get("__name__") or "__main__").partition(".")[0])


def fit_on_features(fit, model, estimator, X, names):
    """Fit ``estimator``, held by ``model``, by calling ``fit(rows)`` with the rows ``X`` as it is
    to be fitted on them, ``names`` being the features of a matrix (None when nothing tells): as
    :func:`rows_to_fit` gives them, a data frame for an estimator whose column transformer picks
    columns by name, else ``X`` itself. Where a step of the user's own takes that matrix for a
    data frame (it picks columns by name, as ``FunctionTransformer(lambda df: df[["x1",
    "x2"]])`` does), the estimator is fitted again on a data frame of those features, as the
    user would fit it, and is given data frames of them to predict (where it keeps no names of
    its own, ``model`` keeps them: see :func:`fitted_names`); an estimator that fits on the
    matrix is fitted on it as ever.

    Raises
    ------
    ValueError
        When the fit on a data frame of the features fails and a column transformer of the
        estimator picks by name columns that are not among them (a protected feature, the
        target), naming the model and those columns.
    """
    state = getattr(model, "__dict__", {})
    state.pop(_FRAME_FEATURES, None)
    rows = rows_to_fit(estimator, X, names)
    try:
        try:
            fit(rows)
        except (IndexError, AttributeError) as error:
            if rows is not X or not names or np.ndim(X) != 2 or np.shape(X)[1] != len(names) \
                    or not _took_matrix_for_frame(error):
                raise
            rows = _frame_of(None, np.asarray(X), [str(name) for name in names])
            fit(rows)
            if own_feature_names(estimator) is None:
                # What reads the frame keeps no names (a step of the user's own): the model is given
                # frames of these features to predict, as it was fitted.
                state[_FRAME_FEATURES] = [str(name) for name in names]
    except Exception as error:
        lacking = columns_not_given(estimator, names) if rows is not X else []
        if not lacking or isinstance(error, KavrinError):
            raise
        raise ValueError("%s picks by name %s among the features it is given (%s): models are given a data set's "
                         "features alone, not its protected features, target or other columns. Pick features only, "
                         "or make %s a feature of the data set." % (
                             _model_text(model, estimator), _features_text(lacking), _listed(names, 8),
                             "it" if len(lacking) == 1 else "them")) from error


def _lightgbm_categories(estimator, frame):
    """The columns of ``frame`` that a LightGBM model fitted on categories saw as such, with the
    categories of each (its ``pandas_categorical``), by position: those holding text or
    categories, else those it was told were categorical, when they are as many."""
    try:
        booster = estimator.booster_
    except Exception:  # noqa: BLE001 - not fitted, or no LightGBM model of scikit-learn's kind
        return {}
    lists = getattr(booster, "pandas_categorical", None)
    if not lists:
        return {}
    held = [position for position, dtype in enumerate(frame.dtypes)
            if not _is_numeric_column(dtype)]
    if len(held) != len(lists):
        params = getattr(booster, "params", None) or {}
        declared = params.get("categorical_column", params.get("categorical_feature"))
        if isinstance(declared, str):
            declared = [part for part in declared.split(",") if part.strip()]
        try:
            held = [int(position) for position in declared or ()]
        except (TypeError, ValueError):
            return {}
        if len(held) != len(lists) or any(not 0 <= position < frame.shape[1] for position in held):
            return {}
    return dict(zip(held, (list(categories) for categories in lists)))


def _xgboost_types(estimator):
    """The booster of an XGBoost model and the kinds of its features ("float", "c", ...), or
    (None, None)."""
    try:
        booster = estimator.get_booster()
        return booster, list(booster.feature_types or ())
    except Exception:  # noqa: BLE001 - not fitted, or no XGBoost model of scikit-learn's kind
        return None, None


def _xgboost_categories(estimator):
    """The features an XGBoost model took as categorical, with their categories (None where it
    cannot tell them: it codes categories by their values in any case), by position."""
    booster, types = _xgboost_types(estimator)
    positions = [position for position, kind in enumerate(types or ()) if kind == "c"]
    if not positions:
        return {}
    try:
        stored = booster.get_categories(export_to_arrow=True).to_arrow()
        categories = [None if values is None else values.to_pylist() for _, values in stored]
    except Exception:  # noqa: BLE001 - categories it keeps in no form that can be read here
        categories = [None] * len(types)
    return {position: categories[position] if position < len(categories) else None for position in positions}


# The parameters every parameter search of scikit-learn's kind is made with (its grid and
# randomized searches, the halving ones, the tuners' own), which no other estimator of
# scikit-learn's takes all of (a threshold tuning or a feature elimination takes some).
_SEARCH_PARAMETERS = frozenset(("estimator", "scoring", "refit", "cv", "error_score", "return_train_score"))


def is_search(estimator):
    """Whether ``estimator`` is a parameter search of scikit-learn's kind (``GridSearchCV``,
    ``RandomizedSearchCV``, a halving search, a tuner's search), told by what it shows in
    public, as scikit-learn exports no class of them all: once fitted, its results
    (``cv_results_``) beside the best estimator it refitted (``best_estimator_``) and the
    estimator it searches; else the parameters a search is made with, which it shows before
    it is fitted too. A model of the package that holds a search is none itself."""
    if isinstance(estimator, type):
        return False
    state = getattr(estimator, "__dict__", None) or {}
    if "best_estimator_" in state and "cv_results_" in state and "estimator" in state:
        return True
    get_params = getattr(estimator, "get_params", None)
    if not callable(get_params):
        return False
    try:
        return _SEARCH_PARAMETERS <= set(get_params(deep=False))
    except Exception:  # noqa: BLE001 - an estimator that cannot list its parameters is no search
        return False


def _first_reader(estimator):
    """What reads the rows ``estimator`` is given as they are: the best estimator of a search that
    refitted one, the first step of a pipeline (followed within), else the estimator itself."""
    seen = set()
    while id(estimator) not in seen:
        seen.add(id(estimator))
        if isinstance(estimator, Pipeline):
            steps = [step for _, step in estimator.steps if step is not None and not (
                isinstance(step, str) and step == "passthrough")]
            if not steps:
                break
            estimator = steps[0]
        elif "best_estimator_" in getattr(estimator, "__dict__", ()) and is_search(estimator):
            # Told by its own attributes first: this runs at every prediction.
            estimator = estimator.best_estimator_
        else:
            break
    return estimator


def _as_fitted(estimator, frame):
    """``frame``, whose columns are those ``estimator`` was fitted on in its order, with the
    columns it saw as pandas categories made categories again, of the categories it learnt
    (a LightGBM model matches them by position, an XGBoost model codes them by value): the data
    set hands text. Columns already of the category type, and every other model's, are left as
    they are (a histogram gradient boosting and CatBoost take text). A search, or a pipeline,
    hands the rows to what reads them first (its best estimator refitted, its first step), which
    is judged so."""
    estimator = _first_reader(estimator)
    library = library_of(estimator)
    if library == "lightgbm":
        seen = _lightgbm_categories(estimator, frame)
    elif library == "xgboost":
        seen = _xgboost_categories(estimator)
    else:
        return frame
    dtypes = frame.dtypes.tolist()
    seen = {position: categories for position, categories in seen.items()
            if position < len(dtypes) and not isinstance(dtypes[position], pd.CategoricalDtype)}
    if not seen:
        return frame
    frame = frame.copy(deep=False)
    for position, categories in seen.items():
        frame.isetitem(position, pd.Categorical(frame.iloc[:, position], categories=categories))
    return frame


def _frame_of(estimator, rows, columns):
    frame = pd.DataFrame(rows, columns=columns)
    # A table of text and numbers comes as objects: its numbers become numbers again.
    if rows.dtype == object:
        frame = frame.infer_objects()
    return frame if estimator is None else _as_fitted(estimator, frame)


def _takes_matrix(estimator):
    """Whether ``estimator`` takes its features as a matrix as readily as a data frame (an XGBoost
    model that saw no categories, a CatBoost model)."""
    library = library_of(estimator)
    return library == "catboost" or (library == "xgboost" and "c" not in (_xgboost_types(estimator)[1] or ()))


def rows_by_name(model, estimator, X):
    """The rows ``X`` as ``estimator``, held by ``model``, is to be given them: unchanged when
    it was fitted on no names (see :func:`fitted_names`); else its own features, in its order.

    A matrix is the features of its context (see :func:`given_names`) in their order: the
    estimator is given them by name where every feature it names is one of them, else by
    position where it takes as many and none of the features it names stands elsewhere among
    them (see :func:`feature_positions`). It becomes a data frame
    of the estimator's features, or, for a model of a library that takes matrices alike
    (XGBoost, CatBoost), the matrix itself, its columns put in the estimator's order where that
    differs. A matrix outside any context is the estimator's own features in its order: as it
    is, but as a data frame of them for an estimator that picks columns by name (see
    :func:`picks_columns_by_name`). A data frame holding every feature the estimator names
    gives those columns; any other is given as it is. Columns the estimator saw as pandas
    categories (LightGBM, XGBoost) are given as categories again.

    Raises
    ------
    ValueError
        When the estimator, naming features the matrix of its context does not hold, takes
        another number of features than it holds, or as many with some of its own at other
        positions: naming the model, both lists, those the data set lacks and those that
        position would mix up.
    """
    own = fitted_names(model, estimator)
    if own is None:
        return X
    if isinstance(X, pd.DataFrame):
        columns = [str(column) for column in X.columns]
        if not set(own) <= set(columns):
            return X
        if columns != own:
            X = X.iloc[:, [columns.index(name) for name in own]]
        return _as_fitted(estimator, X)
    if np.ndim(X) != 2:
        return X
    names = given_names(model)
    width = np.shape(X)[1]
    if names is None or width != len(names):
        if names is None and width == len(own) and picks_columns_by_name(estimator):
            return _frame_of(estimator, np.asarray(X), own)
        return X
    positions, _ = feature_positions(own, [str(name) for name in names])
    if positions is None:
        raise ValueError(_unplaced_text(model, estimator, own, names))
    in_order = positions == list(range(width))
    if _takes_matrix(estimator):
        return X if in_order else np.asarray(X)[:, positions]
    rows = np.asarray(X)
    return _frame_of(estimator, rows if in_order else rows[:, positions], own)


def naming_features(model, names):
    """``model`` itself, or, when the estimator it holds names its features, a shallow copy of it
    that carries ``names``, the features of the matrices it is given: for work handed to worker
    threads and processes, which the context of :func:`kavrin.exceptions.values_named_by` does
    not reach."""
    if not names or fitted_names(model, _held(model)) is None:
        return model
    copied = copy.copy(model)
    copied.__dict__[_FEATURE_NAMES] = tuple(names)
    return copied


def missing_values_refusal(kind, X, error, names=None):
    """What a model (``kind``, as the message names it) means by ``error``, the error its
    library raised on the rows ``X``, in words that name the features holding missing values
    (a :class:`ValuesNotTaken`): when ``error`` is about missing values ("Input X contains NaN")
    and ``X`` holds some; else None. The columns are called by ``names`` (one per column), else
    by a data frame's own names, else by position, as :meth:`ValuesNotTaken.named` names them
    later."""
    if isinstance(error, KavrinError) or "NaN" not in str(error):
        return None
    try:
        missing = np.asarray(pd.isna(X.to_numpy() if isinstance(X, pd.DataFrame) else np.asarray(X)))
    except (TypeError, ValueError):
        return None
    if missing.ndim != 2 or not missing.any():
        return None
    if names is None or len(names) != missing.shape[1]:
        names = ([str(column) for column in X.columns] if isinstance(X, pd.DataFrame)
                 else ["column %d" % position for position in range(missing.shape[1])])
    counts = missing.sum(axis=0)
    held = [position for position, count in enumerate(counts) if count]
    return ValuesNotTaken(kind, "missing", [(names[position], counts[position]) for position in held],
                          int(missing.any(axis=1).sum()), held, missing.shape[1])


def _as_numbers(values):
    """``values``, an array, as numbers where it holds numbers or numbers written as text (None
    and missing as NaN); as it is where a value is none (a label, a list)."""
    if values.dtype.kind not in "OUS":
        return values
    try:
        return values.astype(float)
    except (TypeError, ValueError):
        return values


def _label_order(columns, classes):
    """The positions of the columns labelled ``classes``, in their order, when the labels
    ``columns`` are those classes (as they are, or written as text), each once; else None."""
    for key in (lambda value: value, str):
        try:
            position_of = {key(column): position for position, column in enumerate(columns)}
            order = [position_of.get(key(label)) for label in classes]
        except TypeError:  # labels that cannot be looked up
            continue
        if len(position_of) == len(columns) and None not in order:
            return order
    return None


def read_answer(answer, classes=None):
    """The numbers a model's ``answer`` holds, as an array: an array as it is; the values of a
    data frame or a series; a list or a tuple of numbers, or of rows of numbers, as the array of
    them. Numbers written as text are read as numbers in every form. A data frame whose columns
    are labelled ``classes`` (a classifier's classes, given for its probabilities) is read by
    those labels, in the order of the classes, whatever the order of its columns. An answer
    that holds no such table (a list of several tables, rows of different lengths) comes back
    as it is, for the look at a model (:func:`prediction_refusal`) to describe."""
    if isinstance(answer, np.ndarray):
        return _as_numbers(answer)
    if isinstance(answer, pd.DataFrame) and classes is not None and answer.shape[1] == len(classes):
        order = _label_order(list(answer.columns), classes)
        if order is not None and order != list(range(len(order))):
            answer = answer.iloc[:, order]
    if isinstance(answer, (pd.DataFrame, pd.Series)):
        try:
            return answer.to_numpy(dtype=float, na_value=np.nan)
        except (TypeError, ValueError):
            return answer.to_numpy()
    if not isinstance(answer, (list, tuple)):
        return answer
    try:
        values = np.asarray(answer)
        if values.dtype == object:
            values = np.asarray(answer, dtype=float)
    except (TypeError, ValueError):
        return answer
    return _as_numbers(values) if values.ndim <= 2 else answer


def _probability_columns(model):
    """How many columns of class probabilities ``model`` answers as it should: one per class
    for a model of more than two classes (its ``classes_``), else two."""
    classes = _classes_as_written(model)
    return len(classes) if classes is not None and len(classes) > 2 else 2


def _rows_asked(X):
    try:
        return len(X)
    except TypeError:
        return None


def answer_of(model, hook, X, method="predict"):
    """What the prediction hook ``hook`` of ``model`` (the one behind its ``method``) answers
    for the rows ``X``, read as numbers (see :func:`read_answer`), class probabilities by the
    labels of their columns where those are the model's classes; a refusal of missing values
    in its library's words is named by the features holding them (see
    :func:`missing_values_refusal`).

    Raises
    ------
    kavrin.exceptions.UnreadAnswer
        When the answer holds another number of rows than ``X``, or class probabilities more
        columns than the two classes, naming the model.
    """
    try:
        answer = hook(X)
    except ValueError as error:
        refusal = missing_values_refusal(_model_text(model, _held(model)), X, error)
        if refusal is None:
            raise
        raise refusal from error
    labelled = method == "predict_proba" and isinstance(answer, pd.DataFrame)
    values = read_answer(answer, _classes_as_written(model) if labelled else None)
    n_rows = _rows_asked(X)
    shape = getattr(values, "shape", None)
    if n_rows is None or not shape:
        return values
    n_classes = 2
    if method == "predict_proba" and len(shape) == 2 and shape[1] > 2:
        # A model of more classes is refused as such where it is given (see refuse_other_classes).
        n_classes = _probability_columns(model)
    if shape[0] != n_rows or (method == "predict_proba" and len(shape) == 2 and shape[1] > n_classes):
        raise UnreadAnswer(_model_text(model), _unread_answer(values, method, n_rows, n_classes=n_classes))
    return values


class _Discarded:
    """A file that keeps nothing of what is written to it."""

    @staticmethod
    def write(data):
        return len(data)


class _LastSeen(pickle.Pickler):
    """A pickler that keeps the last object it was about to store (``last``): where pickling
    fails, the object it cannot store (a function is stored by its name, and one that cannot be
    found by it fails there; any other object by its state)."""

    def __init__(self):
        super().__init__(_Discarded(), protocol=pickle.HIGHEST_PROTOCOL)
        self.last = None

    def reducer_override(self, obj):
        self.last = obj
        return NotImplemented


def _unstorable_object(model):
    """The object that pickling ``model`` stops at; None when it pickles after all."""
    tracer = _LastSeen()
    try:
        tracer.dump(model)
    except Exception:  # noqa: BLE001 - whatever stops it, the object it stopped at is the one asked
        return tracer.last
    return None


def _held_items(value):
    """What pickling ``value`` stores of what it holds, as (how it is reached, the value) pairs:
    the items of a list, a tuple, a set or a dictionary, an object's attributes, what a bound
    method or a partial function is made of. A function or a class is stored by its name."""
    if isinstance(value, dict):
        return [("[%r]" % (key,), item) for key, item in value.items()]
    if isinstance(value, (list, tuple)):
        return [("[%d]" % position, item) for position, item in enumerate(value)]
    if isinstance(value, (set, frozenset)):
        return [("", item) for item in value]
    if isinstance(value, types.MethodType):
        return [(".__self__", value.__self__)]
    if isinstance(value, functools.partial):
        return [(".func", value.func), (".args", value.args), (".keywords", value.keywords)]
    if isinstance(value, (type, types.FunctionType, types.BuiltinFunctionType, types.ModuleType, str, bytes,
                          numbers.Number, np.ndarray)):
        return []
    state = getattr(value, "__dict__", None)
    return [("." + str(key), item) for key, item in state.items()] if isinstance(state, dict) else []


def _where_held(model, culprit, most=20000):
    """How ``culprit`` is reached from ``model``, by the attributes, keys and positions on the
    way ("estimator.lock"; "" for the model itself), and whether what is reached there is an
    instance of it (a class); (None, False) when it is not among the first ``most`` objects."""
    def found(value):
        if value is culprit:
            return True, False
        return (True, True) if isinstance(culprit, type) and type(value) is culprit else (False, False)

    reached, instance = found(model)
    if reached:
        return "", instance
    queue, seen = collections.deque([(model, "")]), {id(model)}
    while queue and len(seen) < most:
        value, path = queue.popleft()
        for key, item in _held_items(value):
            reached, instance = found(item)
            if reached:
                return (path + key).lstrip("."), instance
            if id(item) not in seen:
                seen.add(id(item))
                queue.append((item, path + key))
    return None, False


def _found_by_name(named):
    """Whether ``named``, a function or a class, is what its module names by its qualified name,
    where pickle looks for it again."""
    found = sys.modules.get(getattr(named, "__module__", None) or "")
    for part in (getattr(named, "__qualname__", None) or "").split("."):
        found = getattr(found, part, None)
    return found is named


def _unstorable_reason(model, error):
    """Why ``model``, which pickling refused with ``error``, cannot be stored, in words: what it
    holds that cannot be, where, and the way on (for :meth:`ModelBase.save` and the model zoo's
    registration); None when it pickles after all (``error`` came from elsewhere)."""
    culprit = _unstorable_object(model)
    if culprit is None:
        return None
    where, instance = _where_held(model, culprit)
    holder = ("it is " if where == "" else "it holds " if where is None else "its %s is " % where) \
        + ("an instance of " if instance else "")
    if isinstance(culprit, (type, types.FunctionType)):
        kind = "class" if isinstance(culprit, type) else "function"
        own = "a lambda" if culprit.__name__ == "<lambda>" else "the %s %s" % (kind, culprit.__name__)
        if "<locals>" in culprit.__qualname__:
            outer = culprit.__qualname__.rpartition(".<locals>.")[0].replace(".<locals>", "")
            outer = "a lambda" if outer.endswith("<lambda>") else "the function " + outer
            return ("%s%s defined inside %s: pickle stores a %s by the module and the name it is found under, and one "
                    "defined inside another function is found under none, so the model could not be loaded back in "
                    "another session. Define %s at the notebook's top level or in a module (with what it reads from "
                    "%s kept there too, or passed to it), and make the model of it again"
                    % (holder, own, outer, kind, "it" if own == "a lambda" else culprit.__name__, outer))
        if own == "a lambda":
            return ("%sa lambda of %s: pickle stores a function by the module and the name it is found under, which a "
                    "lambda lacks, so the model could not be loaded back in another session. Define the function with "
                    "def at the notebook's top level or in a module, and make the model of it again"
                    % (holder, culprit.__module__))
        if not _found_by_name(culprit):
            return ("%s%s of %s, which %s.%s no longer names (it was defined again or removed since): pickle stores a "
                    "%s by the name it is found under. Make the model again of the %s as it is now"
                    % (holder, own, culprit.__module__, culprit.__module__, culprit.__qualname__, kind, kind))
    return ("%sa %s, which pickle cannot store (%s). Leave it out of what the model keeps (make it where it is "
            "used), or give its class a __getstate__ that leaves it out"
            % (holder, _type_text(culprit), _error_text(error)))


def _type_text(value):
    module = type(value).__module__
    return type(value).__qualname__ if module in (None, "builtins") else module + "." + type(value).__qualname__


def unstorable_refusal(model, error, name=None):
    """The refusal to store ``model``, which pickling refused with ``error``: a
    :class:`pickle.PicklingError` naming it (by ``name``, else its own name), what it holds
    that cannot be stored, where, and the way on; its ``reason`` holds the text after the
    model's name, for a caller that names it otherwise. ``error`` itself when it is such a
    refusal and no ``name`` is given, or when the model pickles after all."""
    reason = getattr(error, "reason", None) if isinstance(error, pickle.PicklingError) else None
    if reason is None:
        reason = _unstorable_reason(model, error)
        if reason is None:
            return error
    elif name is None:
        return error
    refusal = pickle.PicklingError("Model %s cannot be stored: %s." % (
        repr(str(name)) if name is not None else _named([model])[0], reason))
    refusal.reason = reason
    return refusal


class ModelBase(BaseEstimator):
    """Common base of every model of the package.

    Subclasses keep their state in plain instance attributes (``name``, ``estimator``,
    ``is_fitted_``, ``classes_``, ``hyperparameters``, ...) and define the prediction hook
    ``_predict(X)`` (regressors) or ``_predict_proba(X)`` (classifiers); the base supplies
    ``predict``, ``predict_proba`` and ``save`` on top of them. No subclass needs to run
    this constructor: the base keeps no state of its own.

    Deriving from scikit-learn's ``BaseEstimator`` lets ``clone``, parameter searches and
    the inspection functions work on the model itself rather than on what it wraps.
    """

    def fit(self, X, y, sample_weight=None):
        """Do nothing and return the model.

        Models whose predictions are already at hand (stored prediction columns) have
        nothing to learn; every other model defines its own ``fit``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, ignored.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target, ignored.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights, ignored.

        Returns
        -------
        self : ModelBase
        """
        return self

    def save(self, path):
        """Write the model as a pickle file at exactly ``path``.

        A function is stored by the module and the name it is found under, as pickle stores
        it: one of a notebook loads back where the notebook defines it again, and one defined
        inside another function (a closure), or a lambda, cannot be stored at all.

        Parameters
        ----------
        path : str
            The file to write; an existing file is replaced, once the model is written whole.

        Raises
        ------
        pickle.PicklingError
            When the model holds what cannot be stored: a function defined inside another
            function or a lambda, an object that cannot be pickled (a lock, an open file),
            naming the model, the object, where it holds it, and the way on. Nothing is
            written, and a file at ``path`` is left as it was.
        """
        # Written beside its place and moved there whole: a refused model leaves no half of a file.
        written = os.path.join(os.path.dirname(os.path.abspath(path)),
                               "." + os.path.basename(path) + "." + uuid.uuid4().hex[:8] + ".part")
        try:
            with open(written, "xb") as handle:
                try:
                    pickle.dump(self, handle, protocol=pickle.HIGHEST_PROTOCOL)
                except OSError:
                    raise
                except Exception as error:  # noqa: BLE001 - whatever pickling refuses is named
                    refusal = unstorable_refusal(self, error)
                    if refusal is error:
                        raise
                    raise refusal from error
            os.replace(written, path)
        except BaseException:
            try:
                os.remove(written)
            except OSError:
                pass
            raise

    # Whether fitting this kind of model always sets ``is_fitted_``: then one without it was
    # never trained. Of a model made elsewhere, a missing flag says nothing.
    _records_fit = False

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # The fit the class resolves to, wherever it is defined (a mixin's included).
        fit = cls.fit
        if fit is not ModelBase.fit and not getattr(fit, "_forgets_refusal", False):
            cls.fit = _forgetting_refusal(fit)
        make_clone = cls.__sklearn_clone__
        if not getattr(make_clone, "_keeps_feature_names", False):
            cls.__sklearn_clone__ = _keeping_feature_names(make_clone)

    def __sklearn_is_fitted__(self):
        # Whether the model can predict, as far as it can tell; scikit-learn asks it too (partial
        # dependence), so that it takes what the test suite takes. A model with nothing to learn
        # always can; one that records its fits in ``is_fitted_`` once fitted; of any other (a
        # model class of the user's own, a prediction function whose training may have run
        # elsewhere), nothing says it cannot.
        if type(self).fit is ModelBase.fit:
            return True
        if self._records_fit or "is_fitted_" in vars(self):
            return bool(getattr(self, "is_fitted_", False))
        return True

    def __sklearn_clone__(self):
        # One memo for all parameters: a training and a prediction function bound to one
        # object must stay bound to one copy of it, or fitting the copy would not reach
        # what it predicts with.
        memo = {}
        copied = {}
        for key, value in self.get_params(deep=False).items():
            if key in _SHARED_PARAMS:
                copied[key] = value
            elif hasattr(value, "get_params") and not isinstance(value, type):
                copied[key] = clone(value)
            else:
                copied[key] = copy.deepcopy(value, memo)
        return type(self)(**copied)


class ModelBaseRegressor(ModelBase):
    """Base of regressors: ``predict`` returns the numbers the ``_predict`` hook answers (see
    :func:`answer_of`)."""

    def predict(self, X):
        """Predict the target of each row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, in the column order the model was trained on.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The predictions, the numbers the model's prediction hook answers (an array, a
            list, a tuple, a series or a data frame, read as an array); a single output
            given as one column comes back as a vector, one value per row.

        Raises
        ------
        kavrin.exceptions.ValuesNotTaken
            When the model's library refuses the missing values ``X`` holds, naming the
            columns that hold them and the way to fill them.
        """
        prediction = answer_of(self, self._predict, X, "predict")
        if isinstance(prediction, np.ndarray) and prediction.ndim == 2 and prediction.shape[1] == 1:
            return prediction.ravel()
        return prediction


def _has_decision_hook(model):
    # Tested on the class so that a wrapper never answers through attribute forwarding.
    return hasattr(type(model), "_decision_function")


class ModelBaseClassifier(ModelBase):
    """Base of two-class classifiers over the hook ``_predict_proba(X)``.

    ``predict_proba`` returns the hook's probabilities (two columns, the positive class
    second), read as numbers whatever form the hook answers them in (see :func:`answer_of`),
    and ``predict`` the label of the more probable class. Classifiers that define
    ``_decision_function(X)`` also offer a public ``decision_function``.
    """

    def predict_proba(self, X):
        """Predict the class probabilities of each row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, in the column order the model was trained on.

        Returns
        -------
        ndarray of shape (n_samples, 2)
            The probability of class 0, then of class 1.
        """
        return answer_of(self, self._predict_proba, X, "predict_proba")

    def predict(self, X):
        """Predict the class label of each row of ``X``.

        The label is the class of the larger probability; a tie goes to the first
        class, so a positive-class probability of exactly 0.5 gives the label 0.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, in the column order the model was trained on.

        Returns
        -------
        ndarray of shape (n_samples,)
            The labels, taken from ``classes_`` when the model has one entry per
            probability column, else the column positions 0 and 1.
        """
        proba = np.asarray(answer_of(self, self._predict_proba, X, "predict_proba"))
        if proba.ndim == 1:
            positions = (proba > 0.5).astype(int)
            width = 2
        else:
            positions = np.argmax(proba, axis=1)
            width = proba.shape[1]
        classes = getattr(self, "classes_", None)
        if classes is not None and len(classes) == width:
            return np.asarray(classes)[positions]
        return positions

    @available_if(_has_decision_hook)
    def decision_function(self, X):
        """Return the log-odds of the positive class for each row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, in the column order the model was trained on.

        Returns
        -------
        ndarray of shape (n_samples,)
            The model's decision values.
        """
        return answer_of(self, self._decision_function, X, "decision_function")


def keep_fit_if_finite(model, X, kept, y=None):
    """Refuse the fit just made on ``X`` (with the target ``y``, when given) when the model's
    predictions for those rows, its raw output or its squared errors are not all finite (a
    training that diverged), putting back ``kept``, the model's attributes from before the
    fit: a refused fit leaves the model as it was.

    Raises
    ------
    NotFinitePredictions
        See :func:`refuse_not_finite`.
    """
    try:
        refuse_not_finite(model, X, isinstance(model, ModelBaseClassifier), y=y)
    except NotFinitePredictions:
        model.__dict__.clear()
        model.__dict__.update(kept)
        raise
