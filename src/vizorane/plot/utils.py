"""Helpers that callers use to size colour scales and choose their precision."""

from __future__ import annotations

import math

import numpy as np

from ._convert import as_float

_TITLE_ROOM = 30  # px that a chart title takes above the plot area
_MIN_ITEM_HEIGHT = 20  # px; a visual map shorter than this is unreadable


def _to_pixels(size, height):
    if isinstance(size, str):
        text = size.strip()
        if text.endswith("%"):
            return float(text[:-1]) * height / 100.0
        if text.endswith("px"):
            return float(text[:-2])
        return float(text)
    if size is None:
        return 0.0
    return float(size)


def get_itemheight(top, bottom="20%", height=400, with_title=False):
    """Height in pixels of a visual map's colour bar that fits beside a plot area.

    Parameters
    ----------
    top : float or str
        The plot area's top margin: pixels, ``"N%"`` of ``height`` or ``"Npx"``.
    bottom : float or str, default="20%"
        The bottom margin, in the same forms.
    height : float, default=400
        The chart height in pixels.
    with_title : bool, default=False
        Whether to keep room for a chart title as well.

    Returns
    -------
    int
        The item height in pixels, at least 20.

    Examples
    --------
    >>> get_itemheight(top="10%", bottom="20%", height=400)
    280
    """
    height = float(height)
    room = height - _to_pixels(top, height) - _to_pixels(bottom, height)
    if with_title:
        room -= _TITLE_ROOM
    return int(max(_MIN_ITEM_HEIGHT, round(room)))


def auto_round_num(values):
    """Number of decimals that suits a colour scale over ``values``.

    Two significant digits of the finite range are kept: a range of 100 gives 0, a range
    of 1 gives 2. Constant columns use the magnitude of their value; empty or non-numeric
    input gives 0.

    Parameters
    ----------
    values : array-like
        The column that the colour scale shows.

    Returns
    -------
    int
        A Python int between 0 and 10.

    Examples
    --------
    >>> auto_round_num([0.0, 0.5, 1.0])
    2
    """
    try:
        numbers = as_float(values)
    except (TypeError, ValueError):
        return 0
    numbers = numbers[np.isfinite(numbers)]
    if numbers.size == 0:
        return 0
    span = float(numbers.max() - numbers.min())
    if span == 0.0:
        span = abs(float(numbers[0]))
    if span == 0.0 or not math.isfinite(span):
        return 0
    return int(min(10, max(0, 2 - math.floor(math.log10(span)))))
