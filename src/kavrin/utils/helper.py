"""Small helpers shared across the package: fallbacks, documentation copying, hashing, JSON."""

from __future__ import annotations

import datetime
import functools
import json

import numpy as np

from kavrin.utils.argcheck import typed  # noqa: F401  (re-exported: the typed-argument decorator)


def safe_execute(fallback):
    """Return a decorator whose function returns ``fallback`` instead of raising.

    Used by the metric scorers, which must give NaN for data they cannot score (a
    segment with one class for AUC, a NaN prediction) rather than stop an analysis.
    """

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception:
                return fallback

        return wrapper

    return decorator


def add_docs(doc):
    """Return a decorator that gives a function ``doc`` as its documentation.

    Facade methods carry the documentation of the analysis they forward to; the
    function itself (name, signature, annotations) is left as it is.
    """

    def decorator(func):
        func.__doc__ = doc
        return func

    return decorator


class HashableDict(dict):
    """An ordered, writable dictionary that can also be hashed by its items.

    Test-suite arguments pass through ``hash_list_dict`` so that they can serve as keys of
    cached results; group configurations must still be readable and writable mappings.
    """

    def __hash__(self):
        return hash(tuple(self.items()))

    def __reduce__(self):
        return (HashableDict, (dict(self),))


def hash_list_dict(value):
    """Return a hashable form of ``value`` with the same content.

    Lists become tuples and dictionaries become :class:`HashableDict`, recursively; tuples
    keep their type with their elements converted; anything else comes back unchanged.
    """
    if isinstance(value, dict):
        return HashableDict((key, hash_list_dict(item)) for key, item in value.items())
    if type(value) is list or type(value) is tuple:
        return tuple(hash_list_dict(item) for item in value)
    return value


class NumpyEncoder(json.JSONEncoder):
    """JSON encoder that writes NumPy arrays as lists and NumPy scalars as numbers."""

    def default(self, o):
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.generic):
            return o.item()
        return super().default(o)


def convert_timestamp_to_datetime(timestamp):
    """Format a tracking-store time (milliseconds since the epoch) as local date-and-time text.

    Any value that is not a valid time (``None``, text, out of range) is returned as text,
    so a listing never fails on one odd record.
    """
    try:
        moment = datetime.datetime.fromtimestamp(float(timestamp) / 1000.0)
    except (TypeError, ValueError, OverflowError, OSError):
        return "" if timestamp is None else str(timestamp)
    return moment.strftime("%Y-%m-%d %H:%M:%S")
