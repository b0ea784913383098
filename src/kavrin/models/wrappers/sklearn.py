"""Wrappers that turn scikit-learn style estimators into models of the package."""

from __future__ import annotations

import copy
import functools
import inspect
import warnings

import sklearn
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import UnsetMetadataPassedError
from sklearn.model_selection._search import BaseSearchCV
from sklearn.pipeline import Pipeline

from kavrin.exceptions import NoProbabilities
from kavrin.models.base import (ModelBaseClassifier, ModelBaseRegressor, answer_of, fitted_as_far_as_known,
                                rows_by_name)
from kavrin.utils.argcheck import check_exact


def _takes_sample_weight(fit):
    """Whether ``fit`` names a ``sample_weight`` parameter (False when that cannot be told)."""
    try:
        return "sample_weight" in inspect.signature(fit).parameters
    except (TypeError, ValueError):
        return False


def _takes_any_keyword(fit):
    try:
        return any(parameter.kind is inspect.Parameter.VAR_KEYWORD
                   for parameter in inspect.signature(fit).parameters.values())
    except (TypeError, ValueError):
        return False


def _last_step(pipeline, prefix=""):
    """The last step of the scikit-learn ``pipeline`` (that of a pipeline there, followed), as
    (name, step), the name as scikit-learn names its parameters ("prep__logit"); its step None
    when it passes its rows through."""
    name, step = pipeline.steps[-1]
    if isinstance(step, Pipeline):
        return _last_step(step, prefix + name + "__")
    if isinstance(step, str) and step == "passthrough":
        step = None
    return prefix + name, step


def _takes_weights(fit):
    return _takes_sample_weight(fit) or _takes_any_keyword(fit)


def _weight_keyword(estimator, prefix=""):
    """The keyword of ``estimator``'s fit that takes the sample weights ("sample_weight", or a
    pipeline's "<last step>__sample_weight", as scikit-learn hands a parameter to a step; a
    search's is that of what it searches, to which it hands every parameter of its fit), and
    what takes them, as (keyword, taker, the taker's name as scikit-learn names its parameters
    from ``estimator``, None for ``estimator`` itself). The keyword is None when what a
    pipeline or a search fits last takes none (the taker None for a pipeline that ends in no
    step that fits)."""
    if isinstance(estimator, BaseSearchCV):
        keyword, taker, name = _weight_keyword(estimator.estimator, prefix)
        if keyword is not None and taker is estimator.estimator and not _takes_weights(getattr(taker, "fit", None)):
            keyword = None
        return keyword, taker, "estimator" + ("__" + name if name else "")
    if not isinstance(estimator, Pipeline):
        return prefix + "sample_weight", estimator, None
    name, step = _last_step(estimator)
    if step is None or not _takes_weights(getattr(step, "fit", None)):
        return None, step, name
    keyword, taker, inner = _weight_keyword(step, prefix + name + "__")
    return keyword, taker, name + ("__" + inner if inner else "")


def _refused_by_a_pipeline(error):
    """Whether ``error`` (or what it was raised from or while) is a scikit-learn pipeline's
    refusal of the ``sample_weight`` keyword, which it takes only for a step it names: an
    ensemble or a search hands the weights to the pipelines it fits as they are."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, ValueError) and "does not accept the sample_weight parameter" in str(error):
            return True
        error = error.__cause__ or error.__context__
    return False


def _step_text(name, step):
    return "%r (%s)" % (name, type(step).__name__)


def _who(name, estimator):
    return ("Model %r" % name) if name else "A model of " + type(estimator).__name__


# The texts of the warnings about weights already given in this process.
_TOLD = set()


def _shown_every_time(text):
    """Whether the warning filters in force show the warning ``text`` each time it is given."""
    for action, message, category, module, lineno in warnings.filters:
        if (message is None or message.match(text)) and issubclass(UserWarning, category) \
                and (module is None or module.match(__name__)) and not lineno:
            return action in ("always", "error")
    return warnings.defaultaction in ("always", "error")


def _tell_once(text):
    """Warn ``text`` once in this process, as a warning given again from one place is shown once,
    unless the filters in force show each: a search fits its copies of a model under the filters
    of its caller set afresh for each fit, which would show the warning once per fit."""
    if text in _TOLD and not _shown_every_time(text):
        return
    _TOLD.add(text)
    warnings.warn(text, UserWarning, stacklevel=5)


def _warn_unweighted(name, estimator, why):
    _tell_once(_who(name, estimator) + " is fitted without its sample weights: " + why + ".")


def _takes_none(estimator, taker, name):
    """Why ``estimator`` is fitted without its sample weights: ``taker``, named ``name`` (see
    :func:`_weight_keyword`), takes none."""
    if name is None:
        return "its fit takes none"
    if taker is None:
        return "its pipeline ends in step %r, which fits nothing" % name
    where = "its last step " if isinstance(estimator, Pipeline) and "__" not in name else "what it fits last, "
    return where + _step_text(name, taker) + (" takes none" if where.startswith("its") else ", takes none")


def _asks_for(part, method):
    """Whether ``part`` can say if its ``method`` wants the sample weights."""
    ask = getattr(part, "set_%s_request" % method, None)
    if not callable(ask):
        return False
    try:
        return "sample_weight" in inspect.signature(ask).parameters
    except (TypeError, ValueError):
        return False


def _routed_requests(estimator):
    """What each part of ``estimator`` (among its parameters, at any depth) is to ask for when
    the sample weights are routed to its parts: for its fit, each pipeline's last step and
    every other part that takes them, the weights, a pipeline's other steps none; for its
    score, none, as a search scores its candidates unweighted without routing. As (part, fit
    wanted or None, score asked) triples, and the names of the parts that would want them
    for their fit and take none."""
    named = {}
    for key, value in estimator.get_params(deep=True).items():
        if hasattr(value, "fit") and not isinstance(value, type) and id(value) not in named:
            named[id(value)] = (key, value)
    last_of_pipeline = {}
    for _, value in named.values():
        if isinstance(value, Pipeline):
            for position, (_, step) in enumerate(value.steps):
                last_of_pipeline[id(step)] = position == len(value.steps) - 1
    requests, unweighted = [], []
    for key, value in named.values():
        if isinstance(value, Pipeline):
            continue
        wanted = last_of_pipeline.get(id(value), True)
        fitted = _takes_sample_weight(value.fit) and _asks_for(value, "fit")
        if not fitted and wanted and not _takes_any_keyword(value.fit):
            unweighted.append(_step_text(key, value))
        scored = _asks_for(value, "score")
        if fitted or scored:
            requests.append((value, wanted if fitted else None, scored))
    return requests, unweighted


# What no request was, told apart from any request.
_NO_REQUEST = object()


def _fit_routed(estimator, X, y, sample_weight, name):
    """Fit ``estimator`` with its sample weights routed by scikit-learn's metadata routing to
    each part that takes them, a pipeline's to its last step; each part asks for what it asked
    before once the fit is over."""
    requests, unweighted = _routed_requests(estimator)
    kept = [(part, copy.deepcopy(part.__dict__["_metadata_request"]) if "_metadata_request" in part.__dict__
             else _NO_REQUEST) for part, _, _ in requests]
    try:
        with sklearn.config_context(enable_metadata_routing=True):
            for part, wanted, scored in requests:
                if wanted is not None:
                    part.set_fit_request(sample_weight=wanted)
                if scored:
                    part.set_score_request(sample_weight=False)
            estimator.fit(X=X, y=y, sample_weight=sample_weight)
    finally:
        for part, request in kept:
            if request is _NO_REQUEST:
                part.__dict__.pop("_metadata_request", None)
            else:
                part.__dict__["_metadata_request"] = request
    if unweighted:
        _tell_once(_who(name, estimator) + " is fitted with its sample weights where its parts take them, but "
                   + ", ".join(unweighted) + (" takes none and is" if len(unweighted) == 1 else " take none and are")
                   + " fitted without them.")


def fit_weighted(estimator, X, y, sample_weight, name=None):
    """Fit ``estimator`` in place on ``X`` and ``y``, with the sample weights where it takes them.

    An estimator's fit is given them as ``sample_weight``; a scikit-learn pipeline's, for its
    last step (``<step>__sample_weight``), which is what learns from them. An ensemble or a
    search of pipelines hands the weights to its pipelines as they are, which refuse them: it
    is fitted again with scikit-learn's metadata routing taking them to each pipeline's last
    step and to each other part that takes them. An estimator that takes none (its fit names
    no ``sample_weight``, a pipeline's last step none) is fitted without them, and a warning
    names the model (``name``) and what takes none. Where the caller has turned scikit-learn's
    metadata routing on, the weights go as ``sample_weight``, as the requests set there say.
    The data reach the estimator unchanged.
    """
    if sample_weight is None:
        # Nothing to weight: estimators that refuse the keyword itself (a Pipeline raises
        # ValueError for it) still fit.
        estimator.fit(X=X, y=y)
        return
    routed = bool(sklearn.get_config().get("enable_metadata_routing", False))
    keyword, taker, taker_name = ("sample_weight", estimator, None) if routed else _weight_keyword(estimator)
    if keyword is None:
        _warn_unweighted(name, estimator, _takes_none(estimator, taker, taker_name))
        estimator.fit(X=X, y=y)
        return
    try:
        estimator.fit(X=X, y=y, **{keyword: sample_weight})
    except TypeError:
        # A fit that names sample_weight failed for another reason: dropping the weights and
        # fitting again would hide that and give an unweighted model.
        if _takes_sample_weight(getattr(taker, "fit", None)):
            raise
        _warn_unweighted(name, estimator, _takes_none(estimator, taker, taker_name))
        estimator.fit(X=X, y=y)
    except ValueError as error:
        if routed or taker is not estimator or not _refused_by_a_pipeline(error):
            raise
        try:
            if not callable(getattr(estimator, "get_params", None)):
                raise NotImplementedError("no parts to route the weights to")
            _fit_routed(estimator, X, y, sample_weight, name)
        except (UnsetMetadataPassedError, NotImplementedError, ValueError) as routing_error:
            # Made without scikit-learn's metadata routing (an ensemble of the user's own), it hands
            # the weights to its pipelines as they are, and no route takes them to their last steps.
            if not isinstance(routing_error, (UnsetMetadataPassedError, NotImplementedError)) \
                    and not _refused_by_a_pipeline(routing_error):
                raise
            _warn_unweighted(name, estimator, "it hands them to a pipeline as they are, which takes them only "
                                              "for a step it names, and they cannot be routed to its parts")
            estimator.fit(X=X, y=y)


def _names_no_weights(fit):
    """Whether the signature of ``fit`` can be read and names neither ``sample_weight`` nor
    keywords of any name."""
    try:
        inspect.signature(fit)
    except (TypeError, ValueError):
        return False
    return not _takes_weights(fit)


def tell_fitted_unweighted(model):
    """Warn, as :func:`fit_weighted` does, when ``model`` (a wrapper of this module) would be
    fitted without its sample weights because what learns from them takes none.

    A search that fits copies of the model in worker processes keeps their warnings there: it
    says so here, in the caller's process, before the fits (the fits in this process say it
    again only where the warning filters show every warning). An ensemble whose parts take
    them is told only by its fit.
    """
    if not isinstance(model, (KvSKLearnRegressor, KvSKLearnClassifier)):
        return
    if bool(sklearn.get_config().get("enable_metadata_routing", False)):
        return
    keyword, taker, taker_name = _weight_keyword(model.estimator)
    if keyword is None or (taker is not None and _names_no_weights(getattr(taker, "fit", None))):
        _warn_unweighted(model.name, model.estimator, _takes_none(model.estimator, taker, taker_name))


def _is_dunder(attr):
    return len(attr) > 4 and attr.startswith("__") and attr.endswith("__")


def _decided(wrapper, decide, X):
    return answer_of(wrapper, lambda rows: decide(rows_by_name(wrapper, wrapper.estimator, rows)), X)


class _SKLearnWrapper:
    """What the regressor and classifier wrappers share; holds no state of its own."""

    def __init__(self, estimator, name: str = None):
        check_exact("name", name, str, allow_none=True)
        self.name = name
        self.estimator = estimator

    def __getattr__(self, attr):
        # Only reached when normal lookup fails. The copy and pickle protocols look up
        # dunder names on the instance; answering those with the estimator's methods
        # would copy the estimator in place of the wrapper.
        try:
            estimator = self.__dict__["estimator"]
        except KeyError:
            raise AttributeError(attr) from None
        if _is_dunder(attr):
            raise AttributeError(attr)
        found = getattr(estimator, attr)
        if attr == "decision_function" and callable(found):
            # The tests read it as they read predict_proba: the rows given by name, its answer read.
            # Named as the estimator's own, which scikit-learn's inspection tools read.
            return functools.wraps(found)(functools.partial(_decided, self, found))
        return found

    def __sklearn_is_fitted__(self):
        return fitted_as_far_as_known(self.estimator)

    def _held_estimator(self):
        # What the fitted-state judgement reads, step by step when it is a pipeline.
        return self.estimator

    def get_params(self, deep=True):
        """Return the wrapper's parameters: ``name`` and ``estimator``.

        Parameters
        ----------
        deep : bool, default=True
            Accepted and ignored: the estimator's own parameters are never listed.

        Returns
        -------
        dict
            ``{"name": name, "estimator": estimator}``.
        """
        return {"name": self.name, "estimator": self.estimator}

    def set_params(self, **params):
        """Set ``name`` and ``estimator``, and pass every other parameter to the estimator.

        "name" and "estimator" belong to the wrapper; every other key is one of the
        estimator's own parameters, unprefixed, and goes to the estimator's
        ``set_params`` (to the new estimator when one is given). When that call fails,
        the wrapper keeps its previous name and estimator.

        Returns
        -------
        self
        """
        previous_name, previous_estimator = self.name, self.estimator
        if "name" in params:
            self.name = params.pop("name")
        if "estimator" in params:
            self.estimator = params.pop("estimator")
        try:
            self.estimator.set_params(**params)
        except BaseException:
            self.name, self.estimator = previous_name, previous_estimator
            raise
        return self

    def fit(self, X, y, sample_weight=None):
        """Fit the wrapped estimator in place.

        The data reach the estimator unchanged. The weights go where it takes them: a
        scikit-learn pipeline's to its last step, those of an ensemble or a search of
        pipelines to each pipeline's last step; an estimator whose ``fit`` takes no
        ``sample_weight`` (a pipeline whose last step takes none) is fitted without them, and
        a warning names it (see :func:`fit_weighted`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        fit_weighted(self.estimator, X, y, sample_weight, name=self.name)
        return self


class KvSKLearnRegressor(RegressorMixin, ModelBaseRegressor):
    """A template wrapper for scikit-learn regressors.

    Parameters
    ----------
    estimator : object
        A regressor following scikit-learn's conventions (``fit`` and ``predict``). The
        wrapper keeps this very object: fitting the wrapper fits it in place, and every
        attribute the wrapper does not have is read from it.
    name : str, default=None
        The model's name.

    Examples
    --------
    >>> from sklearn.linear_model import LinearRegression
    >>> model = KvSKLearnRegressor(LinearRegression(), name="lr")
    >>> model.fit([[0.0], [1.0], [2.0]], [0.0, 2.0, 4.0]).predict([[3.0]]).round(6)
    array([6.])
    """

    __init__ = _SKLearnWrapper.__init__
    __getattr__ = _SKLearnWrapper.__getattr__
    __sklearn_is_fitted__ = _SKLearnWrapper.__sklearn_is_fitted__
    _held_estimator = _SKLearnWrapper._held_estimator
    get_params = _SKLearnWrapper.get_params
    set_params = _SKLearnWrapper.set_params
    fit = _SKLearnWrapper.fit

    def _predict(self, X):
        return self.estimator.predict(rows_by_name(self, self.estimator, X))


class KvSKLearnClassifier(ClassifierMixin, ModelBaseClassifier):
    """A template wrapper for scikit-learn classifiers.

    Parameters
    ----------
    estimator : object
        A two-class classifier following scikit-learn's conventions (``fit`` and
        ``predict_proba``). The wrapper keeps this very object: fitting the wrapper fits
        it in place, and every attribute the wrapper does not have (``classes_``,
        ``decision_function``, ...) is read from it. The wrapper's labels come from the
        estimator's probabilities: one without ``predict_proba`` (such as scikit-learn's
        ``SGDClassifier`` with its default loss) fits, but its predictions raise
        :class:`kavrin.exceptions.NoProbabilities`.
    name : str, default=None
        The model's name.

    Examples
    --------
    >>> from sklearn.linear_model import LogisticRegression
    >>> model = KvSKLearnClassifier(LogisticRegression(), name="logit")
    >>> model.fit([[0.0], [1.0], [2.0], [3.0]], [0, 0, 1, 1]).predict([[-1.0], [4.0]])
    array([0, 1])
    """

    __init__ = _SKLearnWrapper.__init__
    __getattr__ = _SKLearnWrapper.__getattr__
    __sklearn_is_fitted__ = _SKLearnWrapper.__sklearn_is_fitted__
    _held_estimator = _SKLearnWrapper._held_estimator
    get_params = _SKLearnWrapper.get_params
    set_params = _SKLearnWrapper.set_params
    fit = _SKLearnWrapper.fit

    def _predict_proba(self, X):
        if not hasattr(self.estimator, "predict_proba"):
            # Labels and every classification test come from the probabilities: say so,
            # rather than scikit-learn's "has no attribute 'predict_proba'".
            raise NoProbabilities(self, source=self.estimator)
        return self.estimator.predict_proba(rows_by_name(self, self.estimator, X))
