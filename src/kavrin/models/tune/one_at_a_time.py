"""Searches of models not known to keep what they learn in themselves: one fit at a time, in the
process that tunes them, each on a fresh copy of the model as it was when the search began.

Only some models are known to keep everything a fit learns in themselves: the package's own
models, and the estimators of scikit-learn, XGBoost, LightGBM and CatBoost, with the pipelines and
ensembles built of them, as long as they hold no callable or object of the user's. Those are
searched on scikit-learn's clones, in parallel where asked. Any other model (a prediction-function
model with its training function, a model class of the user's own, a step of the user's in a
pipeline) may train, as a side effect of its fit, what lives outside it (a closure's state, an
object its methods are bound to, a module's state, a file), or go on training what it holds (a
net trained further at every call). Its candidates are fitted here, one after the other, each fold
fitted and then scored before the next fit starts, so that the fits read the session as it is (its
modules and their state, files, seeds, thread limits; what they print reaches it).

Every fit starts from a fresh copy of the model as it was when the search began. The copy is made
here, by a pickle round trip in which whatever belongs to the session is kept as the very object
(classes, modules, module-level functions, the globals their functions read) and what belongs to
the model is copied (its attributes, the objects it holds, the cells of its closures, the objects
its methods are bound to), so that a closure's state, a net it holds or a notebook object it is
bound to starts afresh at every fit while every class, function and module of the session stays
the same object, untouched. Where no copy can be made (the model holds a lock, an open file, a
connection), the fits run on the model itself, whose parameters and attributes are given back.
What a copy cannot keep from the fits (a module's state, a file, a database) is found afterwards by
asking the model to predict the rows it predicted before the search: one that predicts otherwise
is taken as not trained.
"""

from __future__ import annotations

import contextlib
import functools
import io
import mmap
import os
import pickle
import sys
import types
import warnings

import joblib
import joblib.parallel
import numpy as np
from joblib.parallel import LokyBackend, MultiprocessingBackend, SequentialBackend, ThreadingBackend
from sklearn.base import is_classifier
from sklearn.exceptions import NotFittedError
from sklearn.utils import get_tags

from kavrin.exceptions import values_named_by
from kavrin.models.base import _FEATURE_NAMES, _REFUSED_FIT, _named, prediction_refusal, refuse_fit, rows_to_ask
from kavrin.models.wrappers.arbitrary import prediction_function_model
from kavrin.models.zoo import name_in_a_zoo

# -- which models are known to keep what they learn in themselves ------------------------------

# The libraries whose estimators keep in themselves all that their fit learns.
_ESTIMATOR_LIBRARIES = frozenset({"kavrin", "sklearn", "xgboost", "lightgbm", "catboost"})
# Besides those, the libraries whose objects and functions a model may hold as settings or data
# without training anything through them (an array, a random generator, a splitter, np.log1p).
_VALUE_LIBRARIES = _ESTIMATOR_LIBRARIES | {"numpy", "scipy", "pandas", "builtins", "math", "operator", "numbers",
                                           "collections", "datetime", "decimal", "fractions", "enum", "re"}


def _library(value):
    module = value.__module__ if isinstance(value, (type, types.FunctionType, types.BuiltinFunctionType)) \
        else type(value).__module__
    return (module or "builtins").partition(".")[0]


def _is_estimator(value):
    return not isinstance(value, type) and callable(getattr(value, "get_params", None))


def _parts(value):
    """What ``value`` holds that a fit of it may use, as (name, part) pairs: an estimator's own
    parameters, a container's entries, a partial's function and arguments, a bound method's object."""
    if isinstance(value, dict):
        return [(str(key), item) for key, item in value.items()]
    if isinstance(value, (list, tuple, set, frozenset)):
        return [("[%d]" % position, item) for position, item in enumerate(value)]
    if isinstance(value, functools.partial):
        return [("func", value.func), ("args", value.args), ("keywords", value.keywords)]
    if isinstance(value, types.MethodType) or (isinstance(value, types.BuiltinMethodType)
                                               and not isinstance(getattr(value, "__self__", None), types.ModuleType)):
        return [("__self__", getattr(value, "__self__", None))]
    if _is_estimator(value):
        try:
            params = value.get_params(deep=False)
        except Exception:  # noqa: BLE001 - an estimator that cannot list its parameters hides nothing reachable
            return []
        try:
            # The deep listing names the parts a shallow one leaves in a list (a pipeline's steps).
            named = [(key, part) for key, part in value.get_params(deep=True).items()
                     if "__" not in key and key not in params]
        except Exception:  # noqa: BLE001
            named = []
        return named + list(params.items())
    return []


def _held_as_parts(value):
    # A container, a partial or a bound method is what it holds.
    return isinstance(value, (dict, list, tuple, set, frozenset, functools.partial, types.MethodType)) or (
        isinstance(value, types.BuiltinMethodType) and not isinstance(getattr(value, "__self__", None),
                                                                      types.ModuleType))


def _of_the_users(value):
    """Whether ``value`` itself, not what it holds, is of the user's own: an estimator of a class
    defined outside the libraries known to keep what they learn, or any other object (a function,
    a class, an instance) defined outside the libraries a model may hold settings and data of."""
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)) or _held_as_parts(value):
        return False
    return _library(value) not in (_ESTIMATOR_LIBRARIES if _is_estimator(value) else _VALUE_LIBRARIES)


def _walk(model):
    """``model`` and every part it holds (see ``_parts``), each once, depth first in the order they
    are held, as (name, part), the name as scikit-learn names the parameters of the model ("" for
    the model itself, "fit_function", "estimator__steps[1][1]")."""
    seen, waiting = set(), [("", model)]
    while waiting:
        name, value = waiting.pop()
        if id(value) in seen:
            continue
        seen.add(id(value))
        yield name, value
        for key, part in reversed(_parts(value)):
            waiting.append((key if not name else name + key if key.startswith("[") else name + "__" + key, part))


def unknown_part(model):
    """The first part of ``model`` (itself included) that keeps it from being known to keep what it
    learns in itself, as (name, part) (see ``_walk``); None when every part is known (see the notes
    above)."""
    return next(((name, value) for name, value in _walk(model) if _of_the_users(value)), None)


def _prediction_function_part(model):
    """The first prediction-function model with a training function that ``model`` is or holds, or
    None."""
    for _, value in _walk(model):
        made_of = prediction_function_model(value)
        if made_of is not None and callable(made_of.fit_function):
            return value
    return None


class OneAtATime:
    """Why a model is searched one fit at a time (see :func:`why_one_at_a_time`): ``reason``, the
    words of the warnings ("its training function (fit_function) may train what its prediction
    function reads outside the model"), and ``reads``, what the model predicts with in the warning
    about a model the search changed ("its prediction function")."""

    def __init__(self, reason, reads):
        self.reason, self.reads = reason, reads


def why_one_at_a_time(model):
    """Why ``model`` is not known to keep what it learns in itself (an :class:`OneAtATime`); None
    when it is."""
    found = unknown_part(model)
    if found is None:
        return None
    made_of = _prediction_function_part(model)
    if made_of is not None:
        itself = made_of is model or prediction_function_model(model) is made_of
        return OneAtATime(("its" if itself else "it holds a model whose") + " training function (fit_function) may "
                          "train what its prediction function reads outside the model",
                          "its prediction function" if itself else "the prediction function of a model it holds")
    name, part = found
    if callable(part) and not isinstance(part, type) and not _is_estimator(part):
        what = "a %s of your own (%s)" % ("function" if isinstance(part, types.FunctionType) else "callable",
                                          getattr(part, "__qualname__", type(part).__qualname__))
    else:
        what = "of a class of your own (%s)" % (part if isinstance(part, type) else type(part)).__qualname__
    return OneAtATime(("it is " + what if not name else "its %s is %s" % (name, what))
                      + ", which is not known to keep what it learns in itself", "it")


# -- copies made in this process ---------------------------------------------------------------

def _new_cell():
    return types.CellType()


def _fill_cell(cell, state):
    filled, contents = state
    if filled:
        cell.cell_contents = contents


def _new_function(code, globals_, name, cells):
    return types.FunctionType(code, globals_, name, None, cells)


def _set_function_state(function, state):
    for attr, value in state.items():
        setattr(function, attr, value)


def _named_in_its_module(function):
    """Whether ``function`` is what its module holds under its qualified name (a decorated function
    of a module, a method of a class there), rather than a closure made at run time."""
    if "<locals>" in function.__qualname__:
        return False
    found = sys.modules.get(function.__module__)
    for name in function.__qualname__.split("."):
        found = getattr(found, name, None)
        if found is None:
            return False
    return found is function


def _kept_as_it_is(obj):
    """Whether ``obj`` belongs to the session, and is kept by reference in a copy: a class, a
    module, code, a function its module holds by name or one without a closure, a built-in."""
    if isinstance(obj, (type, types.ModuleType, types.CodeType)):
        return True
    if isinstance(obj, types.FunctionType):
        return not obj.__closure__ or _named_in_its_module(obj)
    return isinstance(obj, types.BuiltinFunctionType) and (
        obj.__self__ is None or isinstance(obj.__self__, types.ModuleType))


class _SessionPickler(pickle.Pickler):
    """Pickles a model for copies loaded back in this process: what belongs to the session (see
    :func:`_kept_as_it_is`, and the globals of functions) by reference to the very object, as its
    place in ``kept``; closures made at run time by value, cells and all, with their globals and
    code by reference; everything else as pickle does."""

    def __init__(self, file, kept, buffer_callback):
        super().__init__(file, protocol=5, buffer_callback=buffer_callback)
        self._kept, self._places, self._globals = kept, {}, set()

    def persistent_id(self, obj):
        if id(obj) not in self._globals and not _kept_as_it_is(obj):
            return None
        index = self._places.get(id(obj))
        if index is None:
            index = self._places[id(obj)] = len(self._kept)
            self._kept.append(obj)
        return index

    def reducer_override(self, obj):
        if isinstance(obj, types.FunctionType):
            # A closure made at run time: the functions kept as they are never get here.
            self._globals.add(id(obj.__globals__))
            state = {"__defaults__": obj.__defaults__, "__kwdefaults__": obj.__kwdefaults__,
                     "__dict__": obj.__dict__, "__qualname__": obj.__qualname__, "__module__": obj.__module__,
                     "__doc__": obj.__doc__, "__annotations__": obj.__annotations__}
            return (_new_function, (obj.__code__, obj.__globals__, obj.__name__, obj.__closure__), state, None, None,
                    _set_function_state)
        if isinstance(obj, types.CellType):
            try:
                state = (True, obj.cell_contents)
            except ValueError:
                state = (False, None)
            return _new_cell, (), state, None, None, _fill_cell
        return NotImplemented


class _SessionUnpickler(pickle.Unpickler):
    """Loads what :class:`_SessionPickler` pickled, its objects kept by reference from ``kept``."""

    def __init__(self, data, kept, buffers):
        super().__init__(io.BytesIO(data), buffers=buffers)
        self._kept = kept

    def persistent_load(self, pid):
        return self._kept[pid]


# The alignment of each array's bytes in a snapshot: enough for every NumPy type.
_ALIGNMENT = 64


class _Buffers:
    """The out-of-band buffers of a snapshot (the arrays of the model), from which each copy gets
    buffers of its own. Where the system offers anonymous memory files, they are written there once,
    and each copy maps them privately: a copy costs nothing until a fit writes into an array, and
    then only the pages written. Elsewhere each copy gets the bytes copied."""

    def __init__(self, buffers):
        views = [buffer.raw() for buffer in buffers]
        self._readonly = [view.readonly for view in views]
        self._spans, offset = [], 0
        for view in views:
            self._spans.append((offset, offset + view.nbytes))
            offset += -(-view.nbytes // _ALIGNMENT) * _ALIGNMENT
        self._size, self._fd, self._bytes = offset, None, None
        if self._size:
            self._fd = self._memory_file(views)
        if self._fd is None:
            self._bytes = [bytes(view) for view in views]

    def _memory_file(self, views):
        try:
            fd = os.memfd_create("kavrin-search-copy", os.MFD_CLOEXEC)
        except (AttributeError, OSError):
            return None
        try:
            os.ftruncate(fd, self._size)
            with mmap.mmap(fd, self._size, flags=mmap.MAP_SHARED) as shared:
                for (start, end), view in zip(self._spans, views):
                    shared[start:end] = view
        except (OSError, ValueError, BufferError):
            os.close(fd)
            return None
        return fd

    def fresh(self):
        """Buffers for one more copy, each its own."""
        if self._fd is not None:
            mapped = memoryview(mmap.mmap(self._fd, self._size, flags=mmap.MAP_PRIVATE,
                                          prot=mmap.PROT_READ | mmap.PROT_WRITE))
            return [mapped[start:end].toreadonly() if readonly else mapped[start:end]
                    for (start, end), readonly in zip(self._spans, self._readonly)]
        return [data if readonly else bytearray(data) for data, readonly in zip(self._bytes, self._readonly)]

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class _Snapshot:
    """The model as it was when the search began, from which :meth:`copy` makes fresh copies.

    Raises whatever keeps the model from being pickled (a lock, an open file, a connection)."""

    def __init__(self, model):
        self._kept, buffers = [], []
        self._buffers = self._spare = None
        try:
            file = io.BytesIO()
            # Every array in one piece goes out of band (the callback's None), copied from the model's own.
            _SessionPickler(file, self._kept, buffers.append).dump(model)
            self._pickled = file.getvalue()
            self._buffers = _Buffers(buffers) if buffers else None
            # A model that pickles may still not load (a class whose pickle cannot rebuild it): the
            # first copy is made here, and kept for the first fit.
            self._spare = self._load()
        except BaseException:
            self.close()
            raise

    def _load(self):
        buffers = self._buffers.fresh() if self._buffers is not None else None
        return _SessionUnpickler(self._pickled, self._kept, buffers).load()

    def copy(self):
        """A fresh copy of the model as it was."""
        spare, self._spare = self._spare, None
        return self._load() if spare is None else spare

    def close(self):
        self._kept = None
        self._spare = None
        if self._buffers is not None:
            self._buffers.close()
            self._buffers = None


# -- what a search fits in place of the model ----------------------------------------------------


def model_name(model):
    """The model's name as the user gave it: its own, else the one a model zoo holds it under;
    None when it has neither."""
    return getattr(model, "name", None) or name_in_a_zoo(model)


class _FreshCopies:
    """What a search fits in place of a model not known to keep what it learns in itself: every copy
    the search makes of it (its clones) is a :class:`_FreshCopy`, which gets a fresh copy of the model
    as it was when the search began at the candidate's parameters, and fits it. One copy is alive at
    a time: the copy of the fit before is let go when the next one is made."""

    def __init__(self, model, snapshot, feature_names, check):
        self.model = model
        self._snapshot = snapshot
        self._names = tuple(feature_names)
        self._check = check
        self._holder = None
        self._refusal = None

    def fresh(self, holder):
        if self._holder is not None:
            self._holder._copy = None
        self._holder = holder
        copied = self._snapshot.copy()
        if isinstance(getattr(copied, "__dict__", None), dict):
            # As fitted_on_features names them for a copy the search makes itself.
            copied.__dict__[_FEATURE_NAMES] = self._names
        return copied

    def fitted(self, copied):
        """Refuse, at every fit, a model whose first fitted copy answered in a form the tests cannot
        read, as the test suite refuses it."""
        if self._check is not None:
            check, self._check = self._check, None
            self._refusal = check(copied)
        if self._refusal is not None:
            raise ValueError(self._refusal)

    def __sklearn_clone__(self):
        return _FreshCopy(self)

    def __sklearn_tags__(self):
        return get_tags(self.model)

    def __repr__(self):
        return repr(self.model)

    def __getattr__(self, name):
        # Only attributes it lacks: classes_ and the like, the model's as it was.
        if name.startswith("__") or name in ("model", "_snapshot", "_names", "_check", "_holder", "_refusal"):
            raise AttributeError(name)
        return getattr(self.model, name)


class _FreshCopy:
    """One fit's copy of a model searched on fresh copies (see :class:`_FreshCopies`)."""

    def __init__(self, copies):
        self._copies = copies
        self._copy = None

    def __sklearn_clone__(self):
        return _FreshCopy(self._copies)

    def __sklearn_tags__(self):
        return get_tags(self._copies.model)

    def __repr__(self):
        return repr(self._copies.model)

    def __getattr__(self, name):
        # Only attributes it lacks: the prediction methods, classes_ and the like, of its fitted copy.
        if name.startswith("__") or name in ("_copies", "_copy"):
            raise AttributeError(name)
        copied = self._copy
        return getattr(self._copies.model if copied is None else copied, name)

    def set_params(self, **params):
        self._copy = self._copies.fresh(self)
        self._copy.set_params(**params)
        return self

    def fit(self, X, y=None, **fit_params):
        if self._copy is None:
            self._copy = self._copies.fresh(self)
        self._copy.fit(X, y, **fit_params)
        self._copies.fitted(self._copy)
        return self


class _OneModel:
    """What a search fits in place of a model of which no copy can be made: every copy the search
    makes of it is this very object, which sets each candidate's parameters on the one model it
    holds (those the previous candidate set and this one does not are given back their first
    values, as a fresh copy would have them), fits it and predicts with it."""

    def __init__(self, model):
        self._model = model
        try:
            self._first = model.get_params(deep=True)
        except Exception:
            # A model that cannot list its parameters cannot be given a candidate's either: the
            # search stops with its own error at the first candidate.
            self._first = {}
        self._set = ()

    def __sklearn_clone__(self):
        return self

    def __sklearn_tags__(self):
        return get_tags(self._model)

    def __repr__(self):
        return repr(self._model)

    def __getattr__(self, name):
        # Only attributes it lacks: the prediction methods, classes_ and the like.
        if name.startswith("__") or name in ("_model", "_first", "_set"):
            raise AttributeError(name)
        return getattr(self._model, name)

    def set_params(self, **params):
        self.give_back(keep=params)
        self._model.set_params(**params)
        self._set = tuple(params)
        return self

    def give_back(self, keep=()):
        """Give the parameters the last candidate set, but for those of ``keep``, their first values."""
        first = {name: self._first[name] for name in self._set if name not in keep and name in self._first}
        self._set = tuple(name for name in self._set if name in keep)
        if first:
            self._model.set_params(**first)

    def fit(self, X, y=None, **fit_params):
        self._model.fit(X, y, **fit_params)
        return self


def _parts_with_attributes(model):
    """``model`` and every estimator among its parts that keeps its attributes in a dictionary of
    its own, each once."""
    return [value for _, value in _walk(model)
            if _is_estimator(value) and isinstance(getattr(value, "__dict__", None), dict)]


@contextlib.contextmanager
def _attributes_kept(model):
    """Run a block that fits ``model`` itself, then give it and its parts back the attributes they
    had (a search fits it only to score its candidates)."""
    kept = [(part, dict(vars(part))) for part in _parts_with_attributes(model)]
    try:
        yield
    finally:
        for part, attributes in kept:
            now = vars(part)
            now.clear()
            now.update(attributes)


# -- the model asked before and after the search ---------------------------------------------------

# How many rows of the tuned partition the model is asked to predict before and after the search:
# enough to see a changed model, few enough to cost little beside the search, whatever the model.
_ROWS_PROBED = 256

# Why a model that a search changed is not taken as trained, as the entries that refuse it say.
_TRAINED_BY_A_SEARCH = "a search that tuned it trained what %s reads outside the model; train it again"


def _answers(model, rows, feature_names):
    """What ``model`` answers for ``rows`` by each of its ways of predicting that a search scores
    (a classifier's probabilities and labels, a regressor's predictions): an array, or the type of
    the error it raised."""
    methods = ("predict_proba", "predict") if is_classifier(model) else ("predict",)
    answers = []
    for method in methods:
        try:
            with values_named_by(feature_names):
                answers.append(np.asarray(getattr(model, method)(rows)))
        except Exception as error:
            answers.append(type(error))
    return answers


def same_answer(before, after):
    """Whether a model answered ``after`` the search as ``before`` it (see :func:`_answers`)."""
    if not isinstance(before, np.ndarray) or not isinstance(after, np.ndarray):
        # A model that raised before answers the same when it raises after; one that could not
        # predict and now can was trained by the search.
        return not isinstance(before, np.ndarray) and not isinstance(after, np.ndarray)
    if before.shape != after.shape:
        return False
    try:
        return bool(np.array_equal(before, after, equal_nan=True))
    except TypeError:
        # Answers that are not numbers have no NaN to match.
        return bool(np.array_equal(before, after))


def _probed_rows(X):
    """The rows of the tuned partition ``X`` that the model is asked to predict around the search:
    at most ``_ROWS_PROBED``, spread evenly over it."""
    n_rows = len(X)
    positions = np.unique(np.linspace(0, n_rows - 1, num=min(n_rows, _ROWS_PROBED)).round().astype(int))
    return X[positions]


def _unread_answer(model, X, regression, feature_names, named):
    """The refusal of ``model`` (a copy of the model ``named`` so, say) as the test suite gives it
    when it answers the rows ``X`` in a form the tests cannot read ("Model 'g' cannot predict: its
    predict_proba gives ..."); None when it answers as they read it, or cannot answer at all (it is
    not trained yet)."""
    refusal = prediction_refusal(model, rows_to_ask(X), regression, feature_names)
    if refusal is None or refusal.unread is None:
        return None
    return "Model %s cannot predict: %s." % (named, refusal.failure())


# -- running the search ----------------------------------------------------------------------------

# joblib's backends that run a search of one worker one fit after another on the calling thread.
_LOCAL_BACKENDS = (SequentialBackend, ThreadingBackend, MultiprocessingBackend, LokyBackend)


def _at_once(n_jobs):
    """How many fits a search of ``n_jobs`` workers would run at once under the joblib
    configuration active here."""
    try:
        return joblib.effective_n_jobs(n_jobs)
    except Exception:
        # A backend that cannot count its workers here (a cluster without workers yet).
        return 1


@contextlib.contextmanager
def _run_one_at_a_time():
    """Run a search of one worker one fit after another on this thread, under any joblib backend:
    joblib's own backends do so for one worker; another (a cluster's) would send even one
    worker's fits away, so the search runs under joblib's sequential backend."""
    backend, _ = joblib.parallel.get_active_backend()
    if isinstance(backend, _LOCAL_BACKENDS):
        yield
        return
    with joblib.parallel_config(backend="sequential"):
        yield


def _training_advice(model):
    in_a_zoo, own = name_in_a_zoo(model), getattr(model, "name", None)
    if in_a_zoo:
        zoo = "zoo.train(%r)" % str(in_a_zoo)
    elif own:
        # Its own name is a zoo's name for it only once it is added.
        zoo = "zoo.add_model(model); zoo.train(%r)" % str(own)
    else:
        zoo = "zoo.add_model(model, name='m'); zoo.train('m')"
    return "for example with a model zoo (" + zoo + ") or with its own fit(X, y)"


@contextlib.contextmanager
def fitted_one_at_a_time(search, model, why, feature_names, X, regression):
    """Run ``search`` of ``model``, not known to keep what it learns in itself for the reason ``why``
    (see :func:`why_one_at_a_time`), one fit at a time in this process, each fit on a fresh copy of
    the model as it was (see the notes above); yields what the search fits in place of the model.

    Refuses, before any fit, a model that answers the rows of the partition ``X`` in a form the
    tests cannot read, as the test suite refuses it, and every fit of one whose first fitted copy
    does. Warns, naming the model, where the search would have run more fits at once. After the
    search, also when it fails, a model that does not answer as before it for the same rows (or that
    answers where it could not) is named in a warning and taken as not trained (see
    :func:`kavrin.models.base.refuse_fit`), so that whatever reads it asks for it to be trained again.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        A ``ValueError`` naming a model whose answers the tests cannot read.
    """
    named = _named([model], [model_name(model)])[0]
    unread = _unread_answer(model, X, regression, feature_names, named)
    if unread is not None:
        raise NotFittedError(unread)
    at_once = _at_once(search.n_jobs)
    if at_once > 1:
        warnings.warn("The model %s is tuned one fit at a time in this process, not %d at once: %s, so each fold is "
                      "fitted and then scored before the next fit starts. Pass n_jobs=1 to tune it without this "
                      "warning." % (named, at_once, why.reason), UserWarning)
    rows = _probed_rows(X)
    before = _answers(model, rows, feature_names)
    try:
        snapshot, no_copy = _Snapshot(model), None
    except Exception as error:  # noqa: BLE001 - whatever keeps a copy from being made
        snapshot, no_copy = None, error
    try:
        if snapshot is not None:
            with _run_one_at_a_time():
                yield _FreshCopies(model, snapshot, feature_names,
                                   lambda copied: _unread_answer(copied, X, regression, feature_names, named))
        else:
            with _attributes_kept(model):
                model.__dict__[_FEATURE_NAMES] = tuple(feature_names)
                one = _OneModel(model)
                try:
                    with _run_one_at_a_time():
                        yield one
                finally:
                    one.give_back()
    finally:
        if snapshot is not None:
            snapshot.close()
        after = _answers(model, rows, feature_names)
        if not all(same_answer(old, new) for old, new in zip(before, after)):
            fitted = ("" if no_copy is None else ", as no copy of it could be made (%s: %s) and the search fitted the "
                      "model itself" % (type(no_copy).__name__, no_copy))
            warnings.warn("The model %s does not predict after the search as it did before it: the search's fits "
                          "trained what %s reads outside the model (a module's state, a file, a database)%s. It is "
                          "taken as not trained: train it again before using it, %s."
                          % (named, why.reads, fitted, _training_advice(model)), UserWarning)
            if getattr(getattr(type(model), "fit", None), "_forgets_refusal", False):
                # Only a model whose own fit takes the mark back is marked: training it again does.
                refuse_fit(model)
                model.__dict__[_REFUSED_FIT] = _TRAINED_BY_A_SEARCH % why.reads
