"""Common base of every model: prediction over the wrappers' hooks, saving, scikit-learn protocol."""

from __future__ import annotations

import copy
import functools
import numbers
import pickle
import re
import warnings

import numpy as np
from sklearn.base import BaseEstimator, clone
from sklearn.compose import ColumnTransformer
from sklearn.exceptions import NotFittedError
from sklearn.feature_selection import SelectFromModel, SelectorMixin
from sklearn.frozen import FrozenEstimator
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted

from kavrin.exceptions import NotFinitePredictions, values_named_by
from kavrin.utils.constants import REGRESSION
from kavrin.utils.validation import is_binary_label

# Constructor parameters that hold the caller's data set: a cloned model shares it, since
# a model never owns (or copies) the data it reads.
_SHARED_PARAMS = ("dataset",)

# The instance attribute that marks a model whose last fit was refused (see refuse_fit).
_REFUSED_FIT = "_kavrin_refused_fit"

# The instance attribute of a copy made by fitted_on_features: the names of its features.
_FEATURE_NAMES = "_kavrin_feature_names"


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
    """Whether ``model`` is ready to predict, as far as can be told.

    Each kind of model answers for itself, through scikit-learn's fitted-state hook
    (``__sklearn_is_fitted__``). A model whose training the model zoo refused (its predictions
    were not finite) is not ready until it is fitted again; an object that cannot tell is taken
    as ready: its own prediction answers. Whatever it says, the pipelines it predicts through
    (those among the fitted parts of an ensemble or a wrapper too) are judged as a pipeline is
    (see :func:`fitted_as_far_as_known`).
    """
    if _fit_refused(model):
        return False
    if isinstance(model, Pipeline):
        # Its own hook reads its last step alone (see _pipeline_steps).
        return fitted_as_far_as_known(model)
    hook = getattr(type(model), "__sklearn_is_fitted__", None)
    if hook is not None and not hook(model):
        return False
    # An ensemble's hook, if it has one, reads its own attributes, not the pipelines it predicts through.
    return not partly_untrained_steps(model) and not _refused_last_steps(model)


def _is_sklearn_code(function):
    return (getattr(function, "__module__", None) or "").partition(".")[0] == "sklearn"


def fitted_as_far_as_known(estimator):
    """Whether ``estimator`` is fitted, unless it is known not to be.

    An estimator is known to be untrained when it says so itself: through scikit-learn's
    fitted-state hook, or through an ``is_fitted()`` of its own library's (CatBoost's). Or when
    it fits with scikit-learn's own ``fit`` (scikit-learn's classes and the user's subclasses
    of them that keep that fit), which keeps what it learns in attributes ending in "_", so
    that scikit-learn's check judges it. An estimator whose fit is the user's own may keep what
    it learns under any name, and a ready predictor has no fit at all: of those, nothing says
    they cannot predict, and their own prediction answers if they cannot. A scikit-learn
    pipeline is judged by every step (see :func:`_pipeline_steps`), and by scikit-learn's own
    fitted check, which its predictions read (see :func:`_refused_last_steps`); so is each
    pipeline among the fitted parts of an ensemble or a wrapper (see :func:`_parts_of`).
    """
    return (_fitted_as_far_as_known(estimator, ("predict", "predict_proba"))
            and not _refused_last_steps(estimator))


# What a step of a pipeline may be asked to do; a step that scikit-learn cannot judge is ready
# when it does one of them.
_STEP_OPERATIONS = ("transform", "predict", "predict_proba", "decision_function")


def _fitted_as_far_as_known(estimator, operations):
    if isinstance(estimator, Pipeline):
        return not _untrained_pipeline_steps(estimator)
    # An ensemble's own check reads its own attributes, not the pipelines it predicts through.
    return _fitted_by_itself(estimator, operations) and not partly_untrained_steps(estimator)


def _fitted_by_itself(estimator, operations):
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
        # Made elsewhere, without scikit-learn's base: ready, if it does what it is there for.
        return any(callable(getattr(estimator, method, None)) for method in operations)
    return True


def _step_fitted_as_far_as_known(step):
    """Whether a step of a pipeline is fitted, unless it is known not to be (see
    :func:`fitted_as_far_as_known`)."""
    if isinstance(step, FeatureUnion):
        # Its own hook puts each part to scikit-learn's check, which takes a fitted part of the
        # user's own (whose fit keeps what it learns under any name) for one never fitted.
        return all(_step_fitted_as_far_as_known(part) for _, part in step.transformer_list
                   if part is not None and not (isinstance(part, str) and part in ("drop", "passthrough")))
    if isinstance(step, SelectFromModel) and step.prefit and not hasattr(step, "estimator_"):
        # It selects by the estimator it was given, fitted elsewhere, and is never fitted itself.
        return _step_fitted_as_far_as_known(step.estimator)
    return _fitted_as_far_as_known(step, _STEP_OPERATIONS)


def _pipeline_steps(pipeline, prefix=""):
    """The steps of the scikit-learn ``pipeline`` as (name, step) pairs, those of the pipelines
    among them in their place, named as scikit-learn names their parameters ("prep__scaler");
    "passthrough" and None steps are left out.

    The pipeline's own fitted-state hook reads its last step alone, taking the others as fitted
    with it: a step fitted elsewhere beside one never fitted would pass it, and fail at the
    first prediction."""
    for name, step in pipeline.steps:
        if step is None or (isinstance(step, str) and step == "passthrough"):
            continue
        if isinstance(step, Pipeline):
            yield from _pipeline_steps(step, prefix + name + "__")
        else:
            yield prefix + name, step


def _untrained_pipeline_steps(pipeline, prefix=""):
    """The steps of ``pipeline`` (see :func:`_pipeline_steps`) known to be untrained, as texts
    "'scaler' (StandardScaler)"; of a step that is trained but holds a pipeline with a step
    never fitted (an ensemble, a frozen estimator), that step (see :func:`_untrained_parts`)."""
    return [text for name, step in _pipeline_steps(pipeline, prefix) for text in _untrained_parts(name, step)]


def _untrained_parts(name, step):
    """How the step ``name`` of a pipeline is named among those known to be untrained: none when
    it is fitted as far as known; the steps never fitted of the pipelines it holds, when it is
    trained itself (see :func:`partly_untrained_steps`); else itself."""
    if _step_fitted_as_far_as_known(step):
        return []
    held = [] if isinstance(step, FeatureUnion) or not _fitted_by_itself(step, _STEP_OPERATIONS) else \
        partly_untrained_steps(step, name + "__")
    return held or ["%r (%s)" % (name, type(step).__name__)]


def partly_untrained_steps(estimator, prefix=""):
    """The steps known to be untrained of a scikit-learn pipeline whose last step is trained
    (which scikit-learn's own check takes for the whole), as texts "'scaler' (StandardScaler)";
    for any other estimator, those of the pipelines among its fitted parts (see
    :func:`_held_pipelines`), named from the estimator ("'lr__scaler' (StandardScaler)"), or
    from ``prefix``. A pipeline whose last step is untrained too names none: one given as it is
    is refused as untrained as a whole, as it always was, and one held by an ensemble is taken
    for one it was given to fit copies of, which it does not predict with."""
    if isinstance(estimator, Pipeline):
        return _partly_untrained_pipeline_steps(estimator, prefix)
    return [text for named, pipeline in _held_pipelines(estimator, prefix)
            for text in _partly_untrained_pipeline_steps(pipeline, named)]


def _partly_untrained_pipeline_steps(pipeline, prefix=""):
    steps = list(_pipeline_steps(pipeline, prefix))
    if not steps:
        return []
    untrained = [_untrained_parts(name, step) for name, step in steps]
    last_name, last = steps[-1]
    if untrained[-1] == ["%r (%s)" % (last_name, type(last).__name__)]:
        return []
    return [text for texts in untrained for text in texts]


def _is_model_part(value):
    return not isinstance(value, type) and (isinstance(value, BaseEstimator) or callable(getattr(type(value), "fit", None)))


def _parts_of(estimator):
    """The parts that predicting with ``estimator`` goes through, as (name, part) pairs, each
    name as scikit-learn names the part's parameters from ``estimator`` ("scaler", "lr"), or
    None for the very estimator a wrapper holds, which is named as the wrapper is.

    A pipeline's steps, a union's parts and a column transformer's fitted transformers; the
    estimator a model of the package holds (``_held_estimator()``) or a frozen estimator
    holds, fitted elsewhere; and the fitted parts of any other estimator: its attributes
    ending in "_" that hold estimators, or lists, tuples or dictionaries of them, as an
    ensemble keeps its fitted copies (``estimators_``, ``named_estimators_``,
    ``final_estimator_``, ``regressor_``, ``best_estimator_``). They are named by their key
    ("lr"), else by the attribute without its "_" ("regressor", "estimators[3]"). A part in
    an attribute that is the very object of the parameter of its name without the "_" is the
    one it was given, not what it predicts with (a bagging ensemble's ``estimator_``), and a
    feature selector's estimator only tells it which features to keep."""
    if isinstance(estimator, Pipeline):
        return list(estimator.steps)
    if isinstance(estimator, FeatureUnion):
        return list(estimator.transformer_list)
    if isinstance(estimator, ColumnTransformer):
        # The fitted copies transform, where there are any.
        return [(name, part) for name, part, _ in getattr(estimator, "transformers_", estimator.transformers)]
    if isinstance(estimator, FrozenEstimator):
        return [(None, estimator.estimator)]
    held = getattr(type(estimator), "_held_estimator", None)
    if held is not None:
        return [(None, held(estimator))]
    if isinstance(estimator, SelectorMixin):
        return []
    state = getattr(estimator, "__dict__", None) or {}
    fitted = [(attr, value) for attr, value in state.items() if attr.endswith("_") and not attr.startswith("_")
              and value is not state.get(attr[:-1], _ABSENT)]
    found = []
    # Named ones first: an ensemble keeps the same fitted copies in a list and by name.
    for attr, value in fitted:
        if isinstance(value, dict):
            found += [(str(key), part) for key, part in value.items() if _is_model_part(part)]
    for attr, value in fitted:
        if _is_model_part(value):
            found.append((attr[:-1], value))
        elif type(value) in (list, tuple):
            found += [("%s[%d]" % (attr[:-1], index), part) for index, part in enumerate(value)
                      if _is_model_part(part)]
    parts, seen = [], set()
    for name, part in found:
        if id(part) not in seen:
            seen.add(id(part))
            parts.append((name, part))
    return parts


# What no parameter holds, told apart from a parameter that holds None.
_ABSENT = object()


def _part_prefix(prefix, name):
    return prefix if name is None else prefix + name + "__"


def _pipelines_of(estimator, prefix="", seen=None):
    """The scikit-learn pipelines that predicting with ``estimator`` goes through, as (prefix,
    pipeline) pairs, the prefix naming the pipeline's steps as scikit-learn names their
    parameters ("prep__"): ``estimator`` itself when it is one, and those among its parts
    (see :func:`_parts_of`: the steps of a pipeline, the parts of a union or a column
    transformer, the fitted parts of an ensemble), at any depth."""
    seen = set() if seen is None else seen
    if id(estimator) in seen:
        return
    seen.add(id(estimator))
    if isinstance(estimator, Pipeline):
        yield prefix, estimator
    for name, part in _parts_of(estimator):
        if not isinstance(part, str) and part is not None:
            yield from _pipelines_of(part, _part_prefix(prefix, name), seen)


def _held_pipelines(estimator, prefix="", seen=None):
    """The pipelines among the parts of ``estimator`` (see :func:`_parts_of`), and among the
    parts of those parts that are no pipelines, as (prefix, pipeline) pairs as
    :func:`_pipelines_of` gives them; the pipelines within those pipelines are their steps."""
    seen = {id(estimator)} if seen is None else seen
    for name, part in _parts_of(estimator):
        if isinstance(part, str) or part is None or id(part) in seen:
            continue
        seen.add(id(part))
        if isinstance(part, Pipeline):
            yield _part_prefix(prefix, name), part
        else:
            yield from _held_pipelines(part, _part_prefix(prefix, name), seen)


@functools.cache
def _pipelines_refuse_unmarked_steps():
    """Whether this scikit-learn's pipelines refuse to predict and transform when their own
    fitted check finds their last step unfitted, as they do from scikit-learn 1.8 on (before,
    they warned and went on)."""

    class Unmarked(BaseEstimator):
        def fit(self, X, y=None):
            return self

        def transform(self, X):
            return X

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Pipeline([("unmarked", Unmarked())]).transform(np.zeros((1, 1)))
    except NotFittedError:
        return True
    return False


def _own_check_refusal(pipeline):
    """What scikit-learn's fitted check of ``pipeline`` raises where its predictions and
    transforms read it (every error but a NotFittedError that this scikit-learn only warns
    of); None when it passes."""
    try:
        with warnings.catch_warnings():
            # What a check that passes, or that scikit-learn only warns of, says is no refusal.
            warnings.simplefilter("ignore")
            check_is_fitted(pipeline)
    except NotFittedError as error:
        return error if _pipelines_refuse_unmarked_steps() else None
    except Exception as error:  # noqa: BLE001 - whatever the check raises, a prediction raises too
        return error
    return None


def _refused_last_steps(estimator):
    """The steps, fitted as far as known (see :func:`fitted_as_far_as_known`), by which
    scikit-learn refuses to predict with ``estimator``: the last step of each of its pipelines
    (see :func:`_pipelines_of`) that the pipeline's own fitted check, which its predictions and
    transforms read, fails on, as (name, step, error) triples.

    That check reads the last step alone, as scikit-learn's estimators keep what they learn in
    attributes ending in "_": a step of the user's own that keeps it under other names, or
    that does not derive from scikit-learn's base, fails it however well it was fitted. A last
    step never fitted is left out: it is refused as such."""
    refused = []
    for prefix, pipeline in _pipelines_of(estimator):
        last = next(((name, step) for name, step in reversed(pipeline.steps)
                     if not (isinstance(step, str) and step == "passthrough")), None)
        if last is None or isinstance(last[1], Pipeline) or not _step_fitted_as_far_as_known(last[1]):
            # A pipeline ending in a pipeline is refused by that one's check, named by its step.
            continue
        error = _own_check_refusal(pipeline)
        if error is not None:
            refused.append((prefix + last[0], last[1], error))
    return refused


def _lacking(step, error):
    """What a fitted step lacks for scikit-learn's fitted check, which raised ``error`` on it."""
    if not callable(getattr(step, "fit", None)):
        return "a fit method"
    if not hasattr(step, "__sklearn_tags__"):
        return "scikit-learn's BaseEstimator as a base class"
    if isinstance(error, NotFittedError):
        return 'an attribute ending in "_"'
    return "what the check reads (" + type(error).__name__ + ": " + str(error).split("\n")[0][:200] + ")"


def _held(model):
    """What tells whether ``model`` can predict: the estimator it wraps (``_held_estimator()``),
    else the model itself."""
    held = getattr(type(model), "_held_estimator", None)
    return model if held is None else held(model)


def sklearn_refusal(model):
    """Why scikit-learn refuses to predict with ``model``, fitted as far as known, by the fitted
    check of one of its pipelines (see :func:`_refused_last_steps`), and the way on, as a
    (reason, way) pair of texts; None when it does not.

    The reason reads "scikit-learn's fitted check, which a pipeline's predictions read, takes
    its last step 'own' (OwnClassifier) for one never fitted, as the step lacks an attribute
    ending in "_"".
    """
    refused, copies = _copies_apart(_refused_last_steps(_held(model)))
    if not refused:
        return None
    named, lacking = [], []
    for (name, step, error), more in zip(refused, copies):
        text = "%r (%s)" % (name, type(step).__name__)
        owner = name.rpartition("__")[0]
        named.append("its last step " + text if not owner else
                     "its step " + text + ", the last of its pipeline " + repr(owner)
                     + (" and of %d more like it" % more if more else "") + ",")
        lacking.append(_lacking(step, error))
    if len(refused) == 1:
        # "Never fitted" is what the check says; an error of another kind is a step it cannot judge.
        reason = ("takes " + named[0] + " for one never fitted" if isinstance(refused[0][2], NotFittedError)
                  else "cannot judge " + named[0]) + ", as the step lacks " + lacking[0]
    else:
        lacks = ("as they lack " + lacking[0] if len(set(lacking)) == 1 else
                 "as " + ", ".join(repr(name) + " lacks " + text for (name, _, _), text in zip(refused, lacking)))
        reason = "refuses " + ", ".join(named[:-1]) + " and " + named[-1] + ", " + lacks
    ways = []
    if "a fit method" in lacking:
        ways.append("give it a fit method")
    if "a fit method" in lacking or "scikit-learn's BaseEstimator as a base class" in lacking:
        ways.append("derive its class from scikit-learn's BaseEstimator (from sklearn.base import BaseEstimator)")
    ways.append('keep what it learns in an attribute ending in "_", as scikit-learn\'s estimators do, or give it a '
                "method __sklearn_is_fitted__() that tells whether it is fitted")
    way = ("; ".join(ways[:-1]) + "; and " if len(ways) > 1 else "") + ways[-1]
    if len(refused) > 1:
        way = "for each such step, " + way
    return "scikit-learn's fitted check, which a pipeline's predictions read, " + reason.replace(",,", ","), way


def _copies_apart(refused):
    """The refused steps (see :func:`_refused_last_steps`) less those of the copies an ensemble
    fits of one part (in "estimators[0]", "estimators[1]", ...), refused as the first is, and
    how many copies each stands for beside itself."""
    kept, copies, first = [], [], {}
    for name, step, error in refused:
        kind = (re.sub(r"\[\d+\]", "[]", name), type(step), type(error))
        if kind in first and kind[0] != name:
            copies[first[kind]] += 1
            continue
        first[kind] = len(kept)
        kept.append((name, step, error))
        copies.append(0)
    return kept, copies


def only_refused_by_sklearn(model):
    """Whether ``model`` would be ready to predict (see :func:`can_predict`) but for the fitted
    check of one of its pipelines (see :func:`sklearn_refusal`): training it again would not
    change that."""
    held = _held(model)
    return (not _fit_refused(model) and bool(_refused_last_steps(held))
            and _fitted_as_far_as_known(held, ("predict", "predict_proba")))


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


def refuse_untrained(models):
    """Refuse the models among ``models`` (None left out) that must be trained before they can
    predict and are not, naming each once and how to train it; and those that scikit-learn
    refuses to predict with, trained as they are (see :func:`sklearn_refusal`), naming each
    and the way on.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        A ``ValueError`` (and ``AttributeError``) naming the models that cannot predict.
    """
    lacking = [model for model in _distinct(models) if not can_predict(model)]
    if not lacking:
        return
    untrained = [model for model in lacking if not only_refused_by_sklearn(model)]
    untrained_ids = {id(model) for model in untrained}
    sentences = [_untrained_sentence(untrained)] if untrained else []
    for model in lacking:
        refusal = sklearn_refusal(model)
        if refusal is None:
            continue
        named = _named([model])[0]
        if id(model) not in untrained_ids:
            opening = "Model " + named + " cannot predict: "
        else:
            opening = "Even trained, " + ("it" if len(untrained) == 1 else named) + " cannot predict: "
        sentences.append(opening + refusal[0] + ": " + refusal[1] + ".")
    raise NotFittedError(" ".join(sentences))


def _untrained_sentence(lacking):
    """The refusal of the models ``lacking``, which are not trained, naming them and how to train them."""
    names = [getattr(model, "name", None) for model in lacking]
    named = _named(lacking)
    if len(lacking) > 1:
        steps = [untrained_steps_text(model) for model in lacking]
        named = [text + (" (" + step + ")" if step else "") for text, step in zip(named, steps)]
        return ("Models " + ", ".join(named) + " are not trained: train them first, for example with a model zoo "
                "(zoo = LocalModelZoo(dataset), zoo.add_model(...) for each, then zoo.train_all()) or with their own "
                "fit(X, y).")
    if _fit_refused(lacking[0]):
        return ("Model %s is not trained: %s, for example with a model zoo (zoo.train(%r)) or with its own fit(X, y)."
                % (named[0], refused_fit_text(lacking[0]), str(names[0] or "m")))
    adding = "zoo.add_model(model); zoo.train(%r)" % str(names[0]) if names[0] else \
        "zoo.add_model(model, name='m'); zoo.train('m')"
    steps = untrained_steps_text(lacking[0])
    return ("Model " + named[0] + " is not trained: " + (steps + "; " if steps else "") + "train it first, for "
            "example with a model zoo (zoo = LocalModelZoo(dataset); " + adding + ") or with its own fit(X, y).")


def _named(models, names=None):
    """How a message names each of ``models``: by ``names`` when given, else by its own name
    ("'logit'"), else by its type ("of type LogisticRegression")."""
    names = [getattr(model, "name", None) for model in models] if names is None else names
    return [repr(str(name)) if name else "of type " + type(model).__name__ for model, name in zip(models, names)]


def untrained_steps(model):
    """The steps of ``model`` known to be untrained beside steps that are trained (see
    :func:`partly_untrained_steps`: those of a scikit-learn pipeline, given as it is or held by
    a model that answers ``_held_estimator()``), as texts "'scaler' (StandardScaler)"."""
    return partly_untrained_steps(_held(model))


def untrained_steps_text(model):
    """"its step 'scaler' (StandardScaler) is not fitted", naming the steps of
    :func:`untrained_steps` (none: "")."""
    steps = untrained_steps(model)
    if not steps:
        return ""
    if len(steps) == 1:
        return "its step " + steps[0] + " is not fitted"
    return "its steps " + ", ".join(steps[:-1]) + " and " + steps[-1] + " are not fitted"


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

        Parameters
        ----------
        path : str
            The file to write; an existing file is replaced.
        """
        with open(path, "wb") as handle:
            pickle.dump(self, handle, protocol=pickle.HIGHEST_PROTOCOL)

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
    """Base of regressors: ``predict`` returns what the ``_predict`` hook gives."""

    def predict(self, X):
        """Predict the target of each row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, in the column order the model was trained on.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The predictions, as the model's prediction hook gives them; a single output
            given as one column comes back as a vector, one value per row.
        """
        prediction = self._predict(X)
        if isinstance(prediction, np.ndarray) and prediction.ndim == 2 and prediction.shape[1] == 1:
            return prediction.ravel()
        return prediction


def _has_decision_hook(model):
    # Tested on the class so that a wrapper never answers through attribute forwarding.
    return hasattr(type(model), "_decision_function")


class ModelBaseClassifier(ModelBase):
    """Base of two-class classifiers over the hook ``_predict_proba(X)``.

    ``predict_proba`` returns the hook's probabilities (two columns, the positive class
    second) and ``predict`` the label of the more probable class. Classifiers that define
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
        return self._predict_proba(X)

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
        proba = np.asarray(self._predict_proba(X))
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
        return self._decision_function(X)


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
