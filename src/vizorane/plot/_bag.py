"""Open attribute bags for axes, grids and series, which callers edit before rendering."""

from __future__ import annotations

import numpy as np

from ._convert import numbers_to_plain, to_plain


class _Bag:
    """An object whose public attributes become the keys of its rendered dict."""

    def __init__(self, **attrs):
        for key, value in attrs.items():
            setattr(self, key, value)

    def _public(self):
        return {key: value for key, value in vars(self).items() if not key.startswith("_")}

    def render(self):
        """Return the attributes set so far as a new plain dict."""
        return to_plain(self._public())

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join("%s=%r" % item for item in self._public().items()))


class _Axis(_Bag):
    """One axis; ``axisLabel`` is always a dict so callers can set keys in it."""

    def __init__(self, **attrs):
        self.axisLabel = {}
        super().__init__(**attrs)

    def render(self):
        """Return the axis as a new plain dict: a category axis of named items draws every
        name, and set ends that fall between the ticks are written at their precision."""
        from ._labels import end_formatter, every_name, is_named

        out = super().render()
        if is_named(self):
            every_name(out)
        elif out.get("type", "value") in ("value", "time", "log"):
            # Numbers of a narrow chart may not all fit: a label that would overlap another is left out.
            out["axisLabel"].setdefault("hideOverlap", True)
        formatter = end_formatter(out)
        if formatter is not None:
            out["axisLabel"]["formatter_func"] = formatter
        zone = getattr(self, "_zone", None)
        if zone is not None and isinstance(out.get("name"), str) and out["name"]:
            # Zoned dates are drawn at their wall-clock time: the axis says in which zone.
            out["name"] = "%s (%s)" % (out["name"], zone)
        return out


def _column_to_objects(column):
    if column.dtype.kind == "f":
        out = column.astype(object)
        out[~np.isfinite(column)] = None
        return out
    return column.astype(object, copy=False)


def columns_producer(*columns):
    """A function returning fresh ``[[c0, c1, ...], ...]`` lists from flat columns.

    Float columns give None where not finite; object columns (text, None) pass as they are.
    Building from arrays on each call keeps rendering vectorised and its results independent.
    """
    columns = [np.asarray(column) for column in columns]

    def produce():
        if not columns or columns[0].size == 0:
            return []
        if all(column.dtype.kind in "fiu" for column in columns):
            return numbers_to_plain(np.column_stack([column.astype(float, copy=False) for column in columns]))
        table = np.empty((columns[0].size, len(columns)), dtype=object)
        for index, column in enumerate(columns):
            table[:, index] = _column_to_objects(column)
        return table.tolist()

    return produce


class _Series(_Bag):
    """One series. Large numeric data stay as arrays until someone reads ``data``."""

    def __init__(self, type, data=None, producer=None, **attrs):
        self._producer = producer
        self._data = [] if data is None else data
        self.type = type
        super().__init__(**attrs)

    @property
    def data(self):
        """The series data as a mutable list (made from the arrays on first access)."""
        if self._producer is not None:
            self._data = self._producer()
            self._producer = None
        return self._data

    @data.setter
    def data(self, value):
        self._producer = None
        self._data = value

    def render(self):
        """Return the series as a new plain dict, ``"data"`` included."""
        out = to_plain(self._public())
        out["data"] = self._producer() if self._producer is not None else to_plain(self._data)
        return out

    def __deepcopy__(self, memo):
        import copy

        clone = _Series.__new__(_Series)
        memo[id(self)] = clone
        for key, value in vars(self).items():
            # The producer only reads arrays that nothing mutates, so sharing it is safe and cheap.
            clone.__dict__[key] = value if key == "_producer" else copy.deepcopy(value, memo)
        return clone
