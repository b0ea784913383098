"""Typed arguments: the one place where public entry points check their argument types.

Parameters annotated ``str``, ``int``, ``tuple``, ``list`` or ``dict`` must hold exactly that
type: a subclass is refused, so ``True`` is no ``int``, a NumPy string is no ``str`` and a named
tuple is no ``tuple``. ``None`` passes only where the parameter's default is ``None``.
Parameters annotated ``float`` are converted to ``float`` (integers, booleans and NumPy reals
are accepted; text and ``None`` are refused). An annotation ending in "| None" also lets
``None`` pass. Any other annotation, ``bool`` and other unions included, is not checked.
"""

from __future__ import annotations

import functools
import inspect
import numbers

import numpy as np

TYPE_ERROR = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
STR_SUBCLASS_ERROR = "Expected %s, got %.200s"
COUNT_ERROR = "%.200s() takes %.8s %d positional argument%.1s (%d given)"

_EXACT = {"str": str, "int": int, "tuple": tuple, "list": list, "dict": dict}
_EMPTY = inspect.Parameter.empty


def type_error(name, expected, value):
    """The ``TypeError`` of a typed argument ``name`` that received ``value``."""
    return TypeError(TYPE_ERROR % (name, expected, type(value).__name__))


def check_exact(name, value, expected, allow_none=False):
    """Raise the typed-argument error unless ``value`` is exactly of type ``expected``."""
    if value is None and allow_none:
        return value
    if type(value) is not expected:
        raise type_error(name, expected.__name__, value)
    return value


def to_float(name, value, allow_none=False):
    """Convert a real number to ``float``; refuse text, ``None`` and other objects."""
    if value is None and allow_none:
        return None
    if isinstance(value, (float, int, np.floating, np.integer, np.bool_)) or (
        isinstance(value, numbers.Real) and not isinstance(value, (str, bytes))
    ):
        return float(value)
    if isinstance(value, np.ndarray) and value.ndim == 0 and np.issubdtype(value.dtype, np.number):
        return float(value)
    raise type_error(name, "float", value)


# Annotation texts written for a plain tuple or dictionary in method tables.
_ALIASES = {"Tuple": "tuple", "Dict": "dict"}


def annotation_check(annotation):
    """The check an annotation asks for: ``(type name, accepts None)``, or ``(None, False)``.

    Annotations are types or their texts ("str", "float", ...); "Tuple" and "Dict" stand for
    a plain tuple and dictionary, and a trailing "| None" lets ``None`` pass whatever the default. Any other
    annotation (``bool``, unions, generics) asks for no check.
    """
    if annotation is _EMPTY:
        return None, False
    if not isinstance(annotation, str):
        if annotation in (str, int, tuple, list, dict, float):
            return annotation.__name__, False
        return None, False
    text = annotation.replace(" ", "")
    nullable = text.endswith("|None")
    if nullable:
        text = text[: -len("|None")]
    text = _ALIASES.get(text, text)
    if text == "float" or text in _EXACT:
        return text, nullable
    return None, False


def _count_error(func_name, positional, n_given, too_many):
    n_required = sum(1 for p in positional if p.default is _EMPTY)
    if n_required == len(positional):
        qualifier, count = "exactly", n_required
    elif too_many:
        qualifier, count = "at most", len(positional)
    else:
        qualifier, count = "at least", n_required
    return TypeError(COUNT_ERROR % (func_name, qualifier, count, "" if count == 1 else "s", n_given))


def typed(func):
    """Check and convert the annotated arguments of ``func`` before its body runs.

    The check runs after argument binding: first every ``float`` parameter is converted,
    then the exact-type parameters are checked in signature order; the first failure
    raises ``TypeError`` naming the argument, the expected type and the type received.
    """
    signature = inspect.signature(func)
    params = list(signature.parameters.values())
    conversions = []  # (name, allow_none)
    exact_checks = []  # (name, type, allow_none)
    for param in params:
        kind, nullable = annotation_check(param.annotation)
        allow_none = nullable or param.default is None
        if kind == "float":
            conversions.append((param.name, allow_none))
        elif kind in _EXACT:
            exact_checks.append((param.name, _EXACT[kind], allow_none))
    has_varargs = any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in params)
    positional = [
        p for p in params
        if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    ]

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        if not has_varargs and len(args) > len(positional):
            raise _count_error(func.__name__, positional, len(args), too_many=True)
        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError as exc:
            for index, param in enumerate(positional):
                if param.default is _EMPTY and index >= len(args) and param.name not in kwargs:
                    raise _count_error(func.__name__, positional, index, too_many=False) from None
            raise TypeError("%s() %s" % (func.__name__, exc)) from None
        bound.apply_defaults()
        arguments = bound.arguments
        for name, allow_none in conversions:
            if name in arguments:
                arguments[name] = to_float(name, arguments[name], allow_none)
        for name, expected, allow_none in exact_checks:
            if name in arguments:
                check_exact(name, arguments[name], expected, allow_none)
        return func(*bound.args, **bound.kwargs)

    return wrapper
