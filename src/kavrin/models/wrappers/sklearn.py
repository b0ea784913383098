"""Wrappers that turn scikit-learn style estimators into models of the package."""

from __future__ import annotations

import contextlib
import copy
import functools
import inspect

import sklearn
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.calibration import CalibratedClassifierCV
from sklearn.compose import TransformedTargetRegressor
from sklearn.ensemble import StackingClassifier, StackingRegressor, VotingClassifier, VotingRegressor
from sklearn.ensemble._bagging import BaseBagging
from sklearn.exceptions import UnsetMetadataPassedError
from sklearn.metrics import get_scorer
from sklearn.pipeline import Pipeline
from sklearn.utils.metadata_routing import MetadataRouter, get_routing_for_object

from kavrin.exceptions import NoProbabilities
from kavrin.models.base import (ModelBaseClassifier, ModelBaseRegressor, answer_of, fitted_as_far_as_known,
                                fit_on_features, given_names, is_search, rows_by_name, tell_once)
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
    if is_search(estimator):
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


def _tell_once(text):
    # Once in this process: a search fits its copies of a model under its caller's filters, set
    # afresh for each fit, which would show the warning once per fit.
    tell_once(text, stacklevel=6)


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


def _is_estimator(value):
    return not isinstance(value, type) and callable(getattr(value, "fit", None))


def _predicts(part):
    return any(hasattr(part, method) for method in ("predict", "predict_proba", "decision_function"))


def _parts(estimator):
    """The estimators that ``estimator`` holds among its own parameters, as (name, part) pairs
    named as scikit-learn names its parameters: a pipeline's steps in their order, an
    ensemble's named estimators, a calibration's or a search's estimator, ..."""
    if isinstance(estimator, Pipeline):
        return [(name, step) for name, step in estimator.steps if _is_estimator(step)]
    get_params = getattr(estimator, "get_params", None)
    if not callable(get_params):
        return []
    try:
        # The deep listing names an ensemble's estimators, which the shallow one leaves in a list.
        params = get_params(deep=True)
    except (TypeError, AttributeError):
        return []
    return [(key, value) for key, value in params.items() if "__" not in key and _is_estimator(value)]


def _routes_to_parts(estimator):
    """Whether scikit-learn's metadata routing takes what ``estimator``'s fit is given on to
    its parts (a voting, a stacking, a bagging, a one-vs-rest, a calibration...), rather than
    ``estimator`` using it itself (an estimator, a boosting)."""
    try:
        return isinstance(get_routing_for_object(estimator), MetadataRouter)
    except Exception:  # noqa: BLE001 - one that has no routing (an AdaBoost) routes nothing
        return False


def _hands_them_on(part):
    """Whether ``part``, given the weights as ``sample_weight`` without scikit-learn's metadata
    routing, takes them to each of its parts that learns from them. What uses them itself does
    (an estimator, a boosting); so does a bagging, which draws its rows by them and gives its
    estimator the counts of the rows drawn where its fit names ``sample_weight`` and the rows
    drawn otherwise, a pipeline among them; a search hands them to what it searches. A voting,
    a stacking or a transformed target gives them as they are to each part that predicts, and
    a calibration to its estimator where its fit names ``sample_weight``: they do where each
    such part learns from them so given, which a pipeline refuses and a nearest-neighbour
    model does not take. Any other ensemble takes them to its parts only as the routing
    carries them: a one-vs-rest refuses them."""
    if is_search(part):
        return _hands_them_on(part.estimator)
    parts = _parts(part)
    # What holds no part uses them itself. The kinds known are told apart before the routing is
    # asked, which would cost each fit more than the checks.
    if not parts:
        return True
    if isinstance(part, BaseBagging):
        return all(not _takes_sample_weight(getattr(inner, "fit", None)) or _hands_them_on(inner)
                   for _, inner in parts)
    if isinstance(part, _GIVES_THEM_AS_THEY_ARE):
        return all(_learns_as_given(inner) for _, inner in parts if _predicts(inner))
    if isinstance(part, CalibratedClassifierCV):
        return all(_takes_sample_weight(getattr(inner, "fit", None)) and _learns_as_given(inner)
                   for key, inner in parts if key == "estimator")
    return not _routes_to_parts(part)


# The ensembles whose fit, without scikit-learn's metadata routing, gives the weights as
# ``sample_weight`` to each part that predicts.
_GIVES_THEM_AS_THEY_ARE = (VotingClassifier, VotingRegressor, StackingClassifier, StackingRegressor,
                           TransformedTargetRegressor)


def _learns_as_given(part):
    """Whether ``part``, its fit given the weights as ``sample_weight``, learns from them in
    each of its parts that learns (see :func:`_hands_them_on`)."""
    if is_search(part):
        return _learns_as_given(part.estimator)
    return not isinstance(part, Pipeline) and _takes_weights(getattr(part, "fit", None)) and _hands_them_on(part)


def _requests(estimator):
    """What ``estimator`` and each of its parts, at any depth, is to ask for when the sample
    weights are routed to its parts: for its fit, the weights wherever they are learnt from
    (each pipeline's last step, every part of an ensemble that predicts, and so on within
    those) and none elsewhere (a pipeline's other steps, what transforms an ensemble's
    target); for its score, none, as a search scores its candidates unweighted without
    routing. As (part, fit wanted or None, score asked) triples, the searches among the parts,
    and the parts that learn with the weights where they are routed and are given none, as
    (name, whether it takes none rather than being unable to ask for them) pairs."""
    requests, searches, unweighted, seen = [], [], [], set()

    def visit(part, name, weighted):
        if id(part) in seen:
            return
        seen.add(id(part))
        parts = _parts(part)
        if isinstance(part, Pipeline):
            last = part.steps[-1][1]
            for step_name, step in parts:
                visit(step, _joined(name, step_name), weighted and step is last)
            return
        if is_search(part):
            searches.append(part)
        fitted = weighted if _asks_for(part, "fit") else None
        scored = _asks_for(part, "score")
        if fitted is not None or scored:
            requests.append((part, fitted, scored))
        if not parts and weighted and fitted is None and name is not None:
            # One whose fit takes them but that cannot ask for them (a CatBoost model, a fit of
            # any keyword) is given none by the routing either.
            unweighted.append((_step_text(name, part), not _takes_weights(getattr(part, "fit", None))))
        for key, inner in parts:
            visit(inner, _joined(name, key), weighted and _predicts(inner))

    visit(estimator, None, True)
    return requests, searches, unweighted


def _joined(name, key):
    return key if name is None else name + "__" + key


def _unrequested(scorer):
    """``scorer`` (a scorer's name, a scorer, a function) as a scorer that asks for no weights."""
    if isinstance(scorer, str):
        scorer = get_scorer(scorer)
    elif _asks_for(scorer, "score"):
        scorer = copy.deepcopy(scorer)
    else:
        # A function of the user's asks for nothing.
        return scorer
    return scorer.set_score_request(sample_weight=False)


def _unweighted_scoring(scoring):
    """A search's ``scoring`` with each of its scorers asking for no weights, as the search
    names them (a list of names, as a dictionary of them)."""
    if scoring is None:
        # The estimator's own score, which asks for none (see _requests).
        return None
    if isinstance(scoring, (list, tuple)):
        return {scorer: _unrequested(scorer) for scorer in scoring}
    if isinstance(scoring, dict):
        return {key: _unrequested(scorer) for key, scorer in scoring.items()}
    return _unrequested(scoring)


# What no request was, told apart from any request.
_NO_REQUEST = object()


@contextlib.contextmanager
def _routes(estimator):
    """Within: scikit-learn's metadata routing on, each part of ``estimator`` asking for the
    weights as :func:`_requests` says and each of its searches scoring unweighted; gives
    whether any part takes the weights so routed, and the names of those that learn with them
    and take none. Each part asks again for what it asked before, and each search scores as
    it did, once the block is left, also when it raises."""
    requests, searches, unweighted = _requests(estimator)
    kept = [(part, copy.deepcopy(part.__dict__["_metadata_request"]) if "_metadata_request" in part.__dict__
             else _NO_REQUEST) for part, _, _ in requests]
    scorings = [(search, search.scoring) for search in searches]
    try:
        with sklearn.config_context(enable_metadata_routing=True):
            for part, fitted, scored in requests:
                if fitted is not None:
                    part.set_fit_request(sample_weight=fitted)
                if scored:
                    part.set_score_request(sample_weight=False)
            for search, scoring in scorings:
                search.scoring = _unweighted_scoring(scoring)
            try:
                # A bagging draws its rows by the weights, whatever its estimator asks for.
                taken = isinstance(estimator, BaseBagging) or bool(
                    get_routing_for_object(estimator).consumes("fit", ("sample_weight",)))
            except NotImplementedError:
                # A part without routing refuses them when fitted, saying why.
                taken = True
            yield taken, unweighted
    finally:
        for search, scoring in scorings:
            search.scoring = scoring
        for part, request in kept:
            if request is _NO_REQUEST:
                part.__dict__.pop("_metadata_request", None)
            else:
                part.__dict__["_metadata_request"] = request


def _listed(unweighted):
    """The parts of ``unweighted`` (see :func:`_requests`) as the subject of a sentence: those
    that take none, then those that cannot ask for them."""
    clauses, unasked = [], " cannot ask for them through scikit-learn's metadata routing"
    for takes_none, one, several in ((True, " takes none", " take none"), (False, unasked, unasked)):
        names = [text for text, none in unweighted if none is takes_none]
        if names:
            clauses.append(", ".join(names) + (one if len(names) == 1 else several))
    return " and ".join(clauses)


def _untaken(unweighted):
    """Why a model whose routed weights no part takes, those of ``unweighted`` learning with
    them (see :func:`_requests`), is fitted without them."""
    return _listed(unweighted) if unweighted else "none of its parts takes them"


def _routed_warning(name, estimator, taken, unweighted):
    """The warning of a fit with routed weights, ``taken`` by a part or not, those of
    ``unweighted`` learning with them and given none; None when every part that learns from
    them is given them."""
    if not taken:
        return _who(name, estimator) + " is fitted without its sample weights: " + _untaken(unweighted) + "."
    if unweighted:
        return (_who(name, estimator) + " is fitted with its sample weights where its parts take them, but "
                + _listed(unweighted) + (" and is" if len(unweighted) == 1 else " and are") + " fitted without them.")
    return None


def _fit_routed(estimator, X, y, sample_weight, name):
    """Fit ``estimator`` with its sample weights routed by scikit-learn's metadata routing to
    each part that learns from them (see :func:`_requests`), warning of the parts that take
    none. Returns None once fitted; or, leaving ``estimator`` to be fitted without them, why
    they cannot be routed: no part takes them, or a part refuses the routing."""
    with _routes(estimator) as (taken, unweighted):
        if not taken:
            return _untaken(unweighted)
        try:
            estimator.fit(X=X, y=y, sample_weight=sample_weight)
        except (UnsetMetadataPassedError, NotImplementedError) as error:
            return "scikit-learn's metadata routing cannot take them to its parts: " \
                + str(error).partition(". ")[0].rstrip(".")
    warning = _routed_warning(name, estimator, taken, unweighted)
    if warning is not None:
        _tell_once(warning)
    return None


def fit_weighted(estimator, X, y, sample_weight, name=None):
    """Fit ``estimator`` in place on ``X`` and ``y``, with the sample weights where it takes them.

    An estimator's fit is given them as ``sample_weight``; a scikit-learn pipeline's, for its
    last step (``<step>__sample_weight``), which is what learns from them; a search's, for what
    it searches; a bagging draws its rows by them; so does a voting, a stacking or a
    calibration give them to parts that all take them as given (see :func:`_hands_them_on`).
    Any other ensemble that takes the weights to its parts by scikit-learn's metadata routing
    (a one-vs-rest or one-vs-one, a voting of pipelines, a calibration of a pipeline, one of
    those ending a pipeline or searched) is fitted with that routing taking them to each part
    that learns from them: each pipeline's last step, each estimator of the ensemble (and of an
    ensemble there), a calibration's estimator and the calibration itself; a search among them
    still scores unweighted. The requests set for that fit are put back as they were once it
    is over. An estimator that takes none (its fit names no ``sample_weight``, a pipeline's
    last step none) is fitted without them, and a warning names the model (``name``) and what
    takes none; so does an ensemble whose parts take none, and one whose parts that take none
    (or cannot ask for them through the routing, as a CatBoost model) are fitted without them
    beside the others. Where the caller has turned scikit-learn's metadata routing on, the
    weights go as ``sample_weight``, as the requests set there say. The data reach the
    estimator unchanged.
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
    if not routed and not _hands_them_on(taker):
        why = _fit_routed(estimator, X, y, sample_weight, name)
        if why is not None:
            _warn_unweighted(name, estimator, why)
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
            fitted = _fit_routed(estimator, X, y, sample_weight, name) is None
        except ValueError as routing_error:
            if not _refused_by_a_pipeline(routing_error):
                raise
            fitted = False
        if not fitted:
            # Made without scikit-learn's metadata routing (an ensemble of the user's own), it hands
            # the weights to its pipelines as they are, and no route takes them to their last steps.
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
    fitted without its sample weights, or without them in some of its parts, because what
    learns from them takes none.

    A search that fits copies of the model in worker processes keeps their warnings there: it
    says so here, in the caller's process, before the fits (the fits in this process say it
    again only where the warning filters show every warning). An ensemble of the user's own
    that hands the weights to a pipeline is told only by its fit.
    """
    if not isinstance(model, (KvSKLearnRegressor, KvSKLearnClassifier)):
        return
    if bool(sklearn.get_config().get("enable_metadata_routing", False)):
        return
    keyword, taker, taker_name = _weight_keyword(model.estimator)
    if keyword is None or (taker is not None and _names_no_weights(getattr(taker, "fit", None))):
        _warn_unweighted(model.name, model.estimator, _takes_none(model.estimator, taker, taker_name))
    elif not _hands_them_on(taker):
        with _routes(model.estimator) as (taken, unweighted):
            warning = _routed_warning(model.name, model.estimator, taken, unweighted)
        if warning is not None:
            _tell_once(warning)


def _is_dunder(attr):
    return len(attr) > 4 and attr.startswith("__") and attr.endswith("__")


def _decided(wrapper, decide, X):
    return answer_of(wrapper, lambda rows: decide(rows_by_name(wrapper, wrapper.estimator, rows)), X,
                     "decision_function")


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

        The data reach the estimator unchanged, but for a matrix of the data set's features
        (the model zoo's, a tuner's, an analysis's), which an estimator that picks its columns
        by name (a column transformer of names, within a pipeline or not) is given as a data
        frame of those features, holding the same values (see
        :func:`kavrin.models.base.rows_to_fit`); so is one whose step of the user's own takes
        the matrix for a data frame (a function picking columns by name), fitted again on it
        (see :func:`kavrin.models.base.fit_on_features`), and a column transformer picking by
        name a column that is not a feature (a protected one) is refused naming it. The
        weights go where it takes them: a
        scikit-learn pipeline's to its last step, those of an ensemble (a voting, a stacking,
        a bagging, a one-vs-rest or one-vs-one, a calibration, nested or searched) to each of
        its parts that learns from them, each pipeline's last step there; an estimator whose
        ``fit`` takes no ``sample_weight`` (a pipeline whose last step takes none) is fitted
        without them, and a warning names it, as it names the parts of an ensemble that are
        given none (see :func:`fit_weighted`).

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
        fit_on_features(lambda rows: fit_weighted(self.estimator, rows, y, sample_weight, name=self.name),
                        self, self.estimator, X, given_names(self))
        return self


class KvSKLearnRegressor(RegressorMixin, ModelBaseRegressor):
    """A template wrapper for scikit-learn regressors.

    Parameters
    ----------
    estimator : object
        A regressor following scikit-learn's conventions (``fit`` and ``predict``). The
        wrapper keeps this very object: fitting the wrapper fits it in place, and every
        attribute the wrapper does not have is read from it. One fitted on a data frame,
        which names its features, is given the data set's features by name, in its own
        order, wherever the package makes it predict, or by position where it names others
        and takes as many (see :func:`kavrin.models.base.rows_by_name`).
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
        :class:`kavrin.exceptions.NoProbabilities`. One fitted on a data frame, which
        names its features, is given the data set's features by name, in its own order,
        wherever the package makes it predict, or by position where it names others and
        takes as many (see :func:`kavrin.models.base.rows_by_name`).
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
