"""Searches of models not known to keep what they learn in themselves: one fit at a time, in the
process that tunes them, each on fresh copies of the model and of what its code reads of the
session, all as they were when the search began.

Only some models are known to keep everything a fit learns in themselves: the package's own
models, and the estimators of scikit-learn, XGBoost, LightGBM and CatBoost, with the pipelines and
ensembles built of them, as long as they hold no callable or object of the user's (a function kept
in a scorer or in ``np.vectorize`` included). Those are searched on scikit-learn's clones, in
parallel where asked. Any other model (a prediction-function model with its training function, a
model class of the user's own, a step of the user's in a pipeline) may train, as a side effect of
its fit, what lives outside it (a notebook object its functions name, a default argument, the
object its methods are bound to, a file), or go on training what it holds (a net trained further at
every call). Its candidates are fitted here, one after the other, each fold fitted and then scored
before the next fit starts, so that the fits read the session as it is (its modules, files, seeds,
thread limits; what they print reaches it).

Every fit starts from fresh copies, made together by one pickle round trip in this process, of:

- the model, whose estimators start unfitted as scikit-learn's clone gives them (their fitted
  attributes, named with a trailing underscore, are left out) while every other attribute, the
  objects it holds, the cells of its closures and the objects its methods are bound to are copied;
- the objects of the notebook or of the user's modules that the model's functions, and the methods
  of the user's classes it is made of, name (a global, or an attribute of a module of the user's),
  followed through the functions those name;
- the default arguments of those functions.

Copied together, two roads to one object (a bound method and a global naming its object, an
attribute and the global it holds) lead to one copy. While a copy is fitted and scored, every such
name and default holds the copy's objects; when the search ends, also on an error or an interrupt,
each holds again the very object it held (a name that held none holds none), untouched by any fit.
Classes, functions, modules and code stay the session's own objects. What no copy can be made of
(a lock, an open file, a connection, a generator) is shared by the copies, as the session shares
it. Arrays go out of band into one read-only snapshot that each copy maps privately, so a copy
costs memory only for what a fit writes, and one copy is alive at a time.

What lives outside the session's memory (a file, a database) or outside what the code names (a
library's state, a class attribute) is not copied: it is found afterwards by asking the model to
predict the rows it predicted before the search, and one that predicts otherwise is named and taken
as not trained.
"""

from __future__ import annotations

import builtins
import contextlib
import copyreg
import dis
import functools
import gc
import io
import mmap
import operator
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
from kavrin.models.base import (_FEATURE_NAMES, _REFUSED_FIT, _named, library_module, library_of, prediction_refusal,
                                refuse_fit, rows_to_ask)
from kavrin.models.wrappers.arbitrary import prediction_function_model
from kavrin.models.zoo import name_in_a_zoo

# -- which models are known to keep what they learn in themselves ------------------------------

# The libraries whose estimators keep in themselves all that their fit learns.
_ESTIMATOR_LIBRARIES = frozenset({"kavrin", "sklearn", "xgboost", "lightgbm", "catboost"})
# Besides those and Python's own modules, the libraries whose objects and functions a model may hold
# as settings or data without training anything through them (an array, a random generator, a
# splitter, np.log1p, a joblib cache of a pipeline's steps).
_VALUE_LIBRARIES = _ESTIMATOR_LIBRARIES | {"numpy", "scipy", "pandas", "joblib"} | frozenset(sys.stdlib_module_names)


def _is_estimator(value):
    return not isinstance(value, type) and callable(getattr(value, "get_params", None))


def _python_function_ufunc(value):
    """Whether ``value`` is a ufunc made of a Python function by ``np.frompyfunc``, whose function
    it does not show: its loops take and give objects only, and its name says it."""
    return isinstance(value, np.ufunc) and str(value.__name__).endswith(" (vectorized)") and all(
        set(loop.replace("->", "")) == {"O"} for loop in value.types)


def _attributes_looked_into(value):
    """Whether ``value`` is a library's object whose attributes may hold what the user gives it (a
    scorer's function, the function of ``np.vectorize``): neither an estimator, listed by its
    parameters, nor a class, a function, a module or data."""
    return (not _is_estimator(value) and isinstance(getattr(value, "__dict__", None), dict)
            and not isinstance(value, (type, types.ModuleType, types.FunctionType, np.ndarray, np.generic))
            and library_of(value) != "pandas")


def _parts(value):
    """What ``value`` holds that a fit of it may use, as (name, part) pairs: an estimator's own
    parameters, a container's entries, a partial's function and arguments, a bound method's object,
    the attributes of a library's object (see :func:`_attributes_looked_into`)."""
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
    if library_of(value) in _VALUE_LIBRARIES and _attributes_looked_into(value):
        return [("." + str(key), item) for key, item in vars(value).items()]
    return []


def _held_as_parts(value):
    # A container, a partial or a bound method is what it holds.
    return isinstance(value, (dict, list, tuple, set, frozenset, functools.partial, types.MethodType)) or (
        isinstance(value, types.BuiltinMethodType) and not isinstance(getattr(value, "__self__", None),
                                                                      types.ModuleType))


def _of_the_users(value):
    """Whether ``value`` itself, not what it holds, is of the user's own: an estimator of a class
    defined outside the libraries known to keep what they learn, a ufunc of a Python function, or
    any other object (a function, a class, an instance) defined outside the libraries a model may
    hold settings and data of."""
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)) or _held_as_parts(value):
        return False
    if _python_function_ufunc(value):
        return True
    return library_of(value) not in (_ESTIMATOR_LIBRARIES if _is_estimator(value) else _VALUE_LIBRARIES)


def _walk(model):
    """``model`` and every part it holds (see ``_parts``), each once, depth first in the order they
    are held, as (name, part), the name as scikit-learn names the parameters of the model ("" for
    the model itself, "fit_function", "estimator__steps[1][1]", "scoring._score_func")."""
    seen, waiting = set(), [("", model)]
    while waiting:
        name, value = waiting.pop()
        if id(value) in seen:
            continue
        seen.add(id(value))
        yield name, value
        for key, part in reversed(_parts(value)):
            waiting.append((key if not name else name + key if key[:1] in "[." else name + "__" + key, part))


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


def _kind_of(part):
    """How a warning names ``part``, the user's own: "a function of your own (fit)", "of a class of
    your own (Memory)"."""
    if _python_function_ufunc(part):
        return "a function of your own (%s, made a ufunc by np.frompyfunc)" % str(part.__name__)[:-len(" (vectorized)")]
    if callable(part) and not isinstance(part, type) and not _is_estimator(part):
        return "a %s of your own (%s)" % ("function" if isinstance(part, types.FunctionType) else "callable",
                                          getattr(part, "__qualname__", type(part).__qualname__))
    return "of a class of your own (%s)" % (part if isinstance(part, type) else type(part)).__qualname__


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
    return OneAtATime(("it is " + _kind_of(part) if not name else "its %s is %s" % (name, _kind_of(part)))
                      + ", which is not known to keep what it learns in itself", "it")


# -- what a model's code reads of the session ------------------------------------------------------

def _users_code(value):
    """Whether the function or class ``value`` is defined by the user's code."""
    return not library_module((getattr(value, "__module__", None) or "__main__").partition(".")[0])


_GLOBAL_OPS = frozenset({"LOAD_GLOBAL", "STORE_GLOBAL", "DELETE_GLOBAL"})
_ATTRIBUTE_OPS = frozenset({"LOAD_ATTR", "LOAD_METHOD", "STORE_ATTR", "DELETE_ATTR"})


@functools.lru_cache(maxsize=4096)
def _names_in(code):
    """The global names ``code`` and the code nested in it (its lambdas, comprehensions, inner
    functions) read, write or delete, and the (global, attribute) pairs it reads as one (a
    module's attribute, ``helpers.STATE``), each once in order."""
    names, attributes, codes = {}, {}, [code]
    while codes:
        current = codes.pop()
        previous = None
        for instruction in dis.get_instructions(current):
            if instruction.opname in _GLOBAL_OPS:
                names[instruction.argval] = None
            elif instruction.opname in _ATTRIBUTE_OPS and previous is not None and previous.opname == "LOAD_GLOBAL":
                attributes[(previous.argval, instruction.argval)] = None
            previous = instruction
        codes.extend(reversed([const for const in current.co_consts if isinstance(const, types.CodeType)]))
    return tuple(names), tuple(attributes)


def _functions_of(cls):
    """The functions of the user's class ``cls`` and of its bases of the user's: its methods, static
    and class methods, and those of its properties."""
    functions = []
    for klass in cls.__mro__:
        if not _users_code(klass):
            continue
        for attribute in vars(klass).values():
            if isinstance(attribute, (staticmethod, classmethod)):
                attribute = attribute.__func__
            if isinstance(attribute, property):
                functions.extend((attribute.fget, attribute.fset, attribute.fdel))
            elif isinstance(attribute, functools.cached_property):
                functions.append(attribute.func)
            else:
                functions.append(attribute)
    return [function for function in functions if isinstance(function, types.FunctionType)]


_ATOMS = (type(None), bool, int, float, complex, str, bytes, range, type(Ellipsis), type(NotImplemented))


def _atomic(value, depth=0):
    """Whether ``value`` can change in no way (a number, a text, a tuple of such), so a name holding
    it needs no copy."""
    if isinstance(value, _ATOMS):
        return True
    if type(value) in (tuple, frozenset) and depth < 3:
        return all(_atomic(item, depth + 1) for item in value)
    return False


# How many objects the look for what a model's code names goes through at most: enough for any
# model, so that a model holding a huge graph of objects costs a bounded look.
_MOST_OBJECTS = 200_000
# Objects whose references lead into the running interpreter, not to the model's state.
_NOT_FOLLOWED = (types.ModuleType, types.CodeType, types.FrameType, types.GeneratorType, types.CoroutineType,
                 types.AsyncGeneratorType, types.TracebackType, types.BuiltinFunctionType, types.WrapperDescriptorType,
                 types.MethodWrapperType, types.MethodDescriptorType, types.GetSetDescriptorType,
                 types.MemberDescriptorType)


# What a place holds where its name is not set.
_MISSING = object()


class _Place:
    """A name the model's code reads in a namespace (a module's globals, a notebook's), and what it
    held when the search began (``_MISSING`` for nothing)."""

    __slots__ = ("namespace", "name", "held", "copied")

    def __init__(self, namespace, name):
        self.namespace, self.name = namespace, name
        self.held = namespace.get(name, _MISSING)
        # A name whose object cannot change, or that the session keeps as it is (a class, a function of
        # a module), is given back that very object at every fit; a closure made at run time is copied.
        self.copied = self.held is not _MISSING and not _atomic(self.held) and not _kept_as_it_is(self.held)

    def put(self, value):
        if value is _MISSING:
            self.namespace.pop(self.name, None)
        else:
            self.namespace[self.name] = value


def _session_reads(model):
    """What the code of ``model`` reads of the session: the places (see :class:`_Place`) named by
    the user's functions that the model holds, that the methods of the user's classes it is made of
    hold, and that those places hold in turn, each once; and the user's functions among them kept
    by the session (see :func:`_kept_as_it_is`) whose default arguments may change."""
    module_namespaces = {id(vars(module)) for module in list(sys.modules.values())
                         if isinstance(getattr(module, "__dict__", None), dict)}
    places, with_defaults = {}, {}
    seen, waiting = set(), [model]
    while waiting and len(seen) < _MOST_OBJECTS:
        value = waiting.pop()
        if id(value) in seen or isinstance(value, _ATOMS):
            continue
        seen.add(id(value))
        if isinstance(value, type):
            if _users_code(value):
                waiting.extend(_functions_of(value))
            continue
        if isinstance(value, types.FunctionType):
            if not _users_code(value):
                continue
            namespace = value.__globals__
            names, attributes = _names_in(value.__code__)
            for name in names:
                if name not in namespace and hasattr(builtins, name):
                    continue
                key = (id(namespace), name)
                if key not in places:
                    places[key] = _Place(namespace, name)
                    waiting.append(places[key].held)
            for module_name, attribute in attributes:
                module = namespace.get(module_name)
                if isinstance(module, types.ModuleType) and not library_module(module.__name__.partition(".")[0]):
                    key = (id(vars(module)), attribute)
                    if key not in places:
                        places[key] = _Place(vars(module), attribute)
                        waiting.append(places[key].held)
            defaults = (value.__defaults__ or ()) + tuple((value.__kwdefaults__ or {}).values())
            if _kept_as_it_is(value) and not _atomic(defaults):
                with_defaults[id(value)] = value
            waiting.extend(defaults)
            waiting.extend(cell.cell_contents for cell in value.__closure__ or () if _filled(cell))
            waiting.extend(vars(value).values())
            continue
        if isinstance(value, _NOT_FOLLOWED) or (isinstance(value, dict) and id(value) in module_namespaces):
            continue
        waiting.extend(gc.get_referents(value))
    return list(places.values()), list(with_defaults.values())


def _filled(cell):
    try:
        cell.cell_contents
    except ValueError:
        return False
    return True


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


def _fitted_attribute(name):
    # As scikit-learn tells a fitted estimator: an attribute named with a trailing underscore.
    return isinstance(name, str) and name.endswith("_") and not name.startswith("__")


def _unfitted(reduced):
    """The reduction ``reduced`` of an estimator without its fitted attributes."""
    if not isinstance(reduced, tuple) or len(reduced) < 3:
        return reduced
    state = reduced[2]
    if isinstance(state, dict):
        state = {key: value for key, value in state.items() if not _fitted_attribute(key)}
    elif isinstance(state, tuple) and len(state) == 2 and isinstance(state[0], dict):
        state = ({key: value for key, value in state[0].items() if not _fitted_attribute(key)}, state[1])
    else:
        return reduced
    return reduced[:2] + (state,) + reduced[3:]


def _estimators_of(model):
    """The ids of ``model`` and of the estimators among its parameters, at every depth (a pipeline's
    steps, a wrapper's estimator), which a copy gives unfitted as scikit-learn's clone does."""
    found, waiting = set(), [model]
    while waiting:
        value = waiting.pop()
        if isinstance(value, (list, tuple)):
            waiting.extend(value)
        elif isinstance(value, dict):
            waiting.extend(value.values())
        elif _is_estimator(value) and id(value) not in found:
            found.add(id(value))
            try:
                waiting.extend(value.get_params(deep=False).values())
            except Exception:  # noqa: BLE001 - an estimator that cannot list its parameters has no more of them
                pass
    return found


# The persistent id of the list of objects a copy keeps by reference.
_KEPT = -1


class _SessionPickler(pickle.Pickler):
    """Pickles a model for copies loaded back in this process: what belongs to the session (see
    :func:`_kept_as_it_is`, and the namespaces its functions read) by reference to the very object,
    as its place in ``kept``; what cannot be pickled (a lock, a file, a connection, a generator) by
    reference too, so that the copies share it; closures made at run time by value, cells and all,
    with their globals and code by reference; the estimators whose ids are in ``unfitted`` without
    their fitted attributes; everything else as pickle does."""

    def __init__(self, file, kept, buffer_callback, namespaces, unfitted):
        super().__init__(file, protocol=5, buffer_callback=buffer_callback)
        self._kept, self._places, self._globals, self._unfitted = kept, {}, set(namespaces), unfitted
        self._kept_list = object()

    def _place_of(self, obj):
        index = self._places.get(id(obj))
        if index is None:
            index = self._places[id(obj)] = len(self._kept)
            self._kept.append(obj)
        return index

    def persistent_id(self, obj):
        if obj is self._kept_list:
            return _KEPT
        if id(obj) not in self._globals and not _kept_as_it_is(obj):
            return None
        return self._place_of(obj)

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
        # As pickle reduces it, but for what cannot be reduced, which the copies share.
        reduce = copyreg.dispatch_table.get(type(obj))
        try:
            reduced = reduce(obj) if reduce is not None else obj.__reduce_ex__(5)
        except Exception:  # noqa: BLE001 - whatever keeps an object from being copied
            return operator.getitem, (self._kept_list, self._place_of(obj))
        return _unfitted(reduced) if id(obj) in self._unfitted else reduced


class _SessionUnpickler(pickle.Unpickler):
    """Loads what :class:`_SessionPickler` pickled, its objects kept by reference from ``kept``."""

    def __init__(self, data, kept, buffers):
        super().__init__(io.BytesIO(data), buffers=buffers)
        self._kept = kept

    def persistent_load(self, pid):
        return self._kept if pid == _KEPT else self._kept[pid]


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
        # The mappings given to copies, let go of when the search ends.
        self._mapped = []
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
            mapping = mmap.mmap(self._fd, self._size, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ | mmap.PROT_WRITE)
            self._mapped.append(mapping)
            mapped = memoryview(mapping)
            return [mapped[start:end].toreadonly() if readonly else mapped[start:end]
                    for (start, end), readonly in zip(self._spans, self._readonly)]
        return [data if readonly else bytearray(data) for data, readonly in zip(self._bytes, self._readonly)]

    def let_go(self):
        """Unmap the mappings of the copies before the newest that nothing holds any more, so that
        a search holds one copy's at a time."""
        self._mapped = [kept for kept in self._mapped[:-1] if not _unmapped(kept)] + self._mapped[-1:]

    def close(self):
        """Let go of the memory file, and unmap every mapping no copy holds any more (after the
        cyclic collection where a copy's objects refer to each other)."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        self._mapped = [kept for kept in self._mapped if not _unmapped(kept)]
        if self._mapped:
            gc.collect()
            self._mapped = [kept for kept in self._mapped if not _unmapped(kept)]


def _unmapped(mapping):
    """Unmap ``mapping`` unless a copy still holds its memory; whether it is unmapped."""
    try:
        mapping.close()
    except BufferError:
        return False
    return True


class _Snapshot:
    """The model, with what its code reads of the session (see :func:`_session_reads`), as they were
    when the search began, from which :meth:`copy` makes fresh copies put in place of them;
    :meth:`restore` gives every place back what it held.

    Raises whatever keeps the copies from being made or loaded back."""

    def __init__(self, model):
        self._kept, buffers = [], []
        self._buffers = self._spare = None
        self._places, self._functions, self._defaults = [], [], []
        self._places, self._functions = _session_reads(model)
        self._defaults = [(function.__defaults__, function.__kwdefaults__) for function in self._functions]
        copied = [place for place in self._places if place.copied]
        try:
            file = io.BytesIO()
            # Every array in one piece goes out of band (the callback's None), copied from the model's own.
            _SessionPickler(file, self._kept, buffers.append, {id(place.namespace) for place in self._places},
                            _estimators_of(model)).dump(
                (model, [place.held for place in copied], self._defaults))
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
        """A fresh copy of the model as it was, put in place with what its code reads: every place
        the model's code names holds the copy's objects (or what it held, when that cannot change)."""
        spare, self._spare = self._spare, None
        model, values, defaults = self._load() if spare is None else spare
        values = iter(values)
        for place in self._places:
            place.put(next(values) if place.copied else place.held)
        for function, (positional, keywords) in zip(self._functions, defaults):
            function.__defaults__, function.__kwdefaults__ = positional, keywords
        if self._buffers is not None:
            self._buffers.let_go()
        return model

    def restore(self):
        """Give every place the model's code names the very object it held (nothing where it held
        nothing), and every function its defaults."""
        for place in self._places:
            place.put(place.held)
        for function, (positional, keywords) in zip(self._functions, self._defaults):
            function.__defaults__, function.__kwdefaults__ = positional, keywords

    def close(self):
        """Give every place back what it held, and let go of every copy (see :meth:`_Buffers.close`)."""
        self.restore()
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
    and of what its code reads, as they were when the search began, at the candidate's parameters,
    and fits it. One copy is alive at a time: the copy of the fit before is let go when the next one
    is made, and the last one when the search ends (:meth:`close`)."""

    def __init__(self, model, snapshot, feature_names, check):
        self.model = model
        self._snapshot = snapshot
        self._names = tuple(feature_names)
        self._check = check
        self._holder = None
        self._refusal = None

    def fresh(self, holder):
        self._let_go()
        self._holder = holder
        copied = self._snapshot.copy()
        if isinstance(getattr(copied, "__dict__", None), dict):
            # As fitted_on_features names them for a copy the search makes itself.
            copied.__dict__[_FEATURE_NAMES] = self._names
        return copied

    def _let_go(self):
        if self._holder is not None:
            self._holder._copy = None
            self._holder = None

    def close(self):
        """Let go of the last copy, give every name its object back and let go of the snapshot."""
        self._let_go()
        self._snapshot.close()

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


# -- the model asked before and after the search ---------------------------------------------------

# How many rows of the tuned partition the model is asked to predict before and after the search:
# enough to see a changed model, few enough to cost little beside the search, whatever the model.
_ROWS_PROBED = 256

# Why a model that a search changed is not taken as trained, as the entries that refuse it say.
_TRAINED_BY_A_SEARCH = ("a search that tuned it changed what %s reads that no copy holds (a file, a database); train "
                        "it again")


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


def _snapshot_of(model, named):
    """The snapshot of ``model`` that a search copies it from (see :class:`_Snapshot`).

    Raises
    ------
    ValueError
        Naming the model and what kept a copy of it from being made: a search never fits the
        model itself."""
    try:
        return _Snapshot(model)
    except Exception as error:  # noqa: BLE001 - whatever keeps a copy from being made or loaded back
        raise ValueError("The model %s cannot be tuned: a search fits copies of the model and of what its code reads, "
                         "never the model itself, and no copy of them can be made here (%s: %s). Make what it holds "
                         "picklable, or tune a model that holds it otherwise." % (named, type(error).__name__, error)) \
            from error


@contextlib.contextmanager
def fitted_one_at_a_time(search, model, why, feature_names, X, regression):
    """Run ``search`` of ``model``, not known to keep what it learns in itself for the reason ``why``
    (see :func:`why_one_at_a_time`), one fit at a time in this process, each fit on fresh copies of
    the model and of what its code reads of the session, as they were (see the notes above); yields
    what the search fits in place of the model.

    Refuses, before any fit, a model that answers the rows of the partition ``X`` in a form the
    tests cannot read, as the test suite refuses it, and every fit of one whose first fitted copy
    does. Warns, naming the model, where the search would have run more fits at once. When the
    search ends, also when it fails, every name the model's code reads holds its own object again.
    A model that then does not answer as before the search for the same rows (or that answers where
    it could not) is named in a warning and taken as not trained (see
    :func:`kavrin.models.base.refuse_fit`), so that whatever reads it asks for it to be trained again.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        A ``ValueError`` naming a model whose answers the tests cannot read.
    ValueError
        Naming a model of which no copy can be made (see :func:`_snapshot_of`).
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
    copies = _FreshCopies(model, _snapshot_of(model, named), feature_names,
                          lambda copied: _unread_answer(copied, X, regression, feature_names, named))
    try:
        with _run_one_at_a_time():
            yield copies
    finally:
        copies.close()
        after = _answers(model, rows, feature_names)
        if not all(same_answer(old, new) for old, new in zip(before, after)):
            warnings.warn("The model %s does not predict after the search as it did before it: the search's fits "
                          "changed what %s reads that no copy holds (a file, a database, a library's or a class's "
                          "state), so the candidates' scores may also carry that state from fit to fit. It is taken "
                          "as not trained: train it again before using it, %s."
                          % (named, why.reads, _training_advice(model)), UserWarning)
            if getattr(getattr(type(model), "fit", None), "_forgets_refusal", False):
                # Only a model whose own fit takes the mark back is marked: training it again does.
                refuse_fit(model)
                model.__dict__[_REFUSED_FIT] = _TRAINED_BY_A_SEARCH % why.reads
