"""The numbers a person types into a panel: checked against the setting's range, and the
arguments the test panels compute from them in exact decimal arithmetic.

:func:`setting_value` is the one check of a typed number: it converts the text to the
setting's type and refuses what the setting does not take, naming the setting by its label
and the values it takes, before anything runs on it.

A setting shows a decimal text ("0.9", "0.1"); a test wants the floating-point number of
a value computed from it. Computing in binary floating point first would hand the test a
neighbour of the number the user asked for (1 - 0.9 is not 0.1, 3 * 0.1 is not 0.3), so
the value is computed on the decimal itself and converted once, at the end.
"""

from __future__ import annotations

import math
import numbers
from decimal import Decimal, InvalidOperation

NOISE_STEPS = 4
NONE_TEXT = "None"
# A range's "bounds" says which of its "min" and "max" a value is checked against: "closed"
# (both, included), "open" (both, excluded) or "min" (the field's "max" only limits its
# arrows, as the libraries take larger values). A whole-number setting is a count (bins,
# trees, points, iterations) whose "max" is what a machine can do, so "closed" is its
# default; a real-number setting's default is "min".

# The largest seed NumPy and scikit-learn take.
RANDOM_STATE_MAX = 2 ** 32 - 1


def random_state_setting(label="Random State"):
    """The setting of a seed: a whole number from 0 to 4294967295, "0" by default."""
    return {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": RANDOM_STATE_MAX}, "label": label}


def _bound_text(number):
    number = float(number)
    # Beyond what a float holds exactly, its digits are noise: 1e+300, not 301 digits.
    return str(int(number)) if number.is_integer() and abs(number) < 2 ** 53 else repr(number)


def _typed_text(value):
    """A refused value as the message shows it: a number as typed, other text quoted."""
    if value is None:
        return "an empty field"
    if isinstance(value, str):
        text = value.strip()
        if not text:
            return "an empty field"
        return text if _parse(text, float) is not None else repr(value)
    return _bound_text(value) if _parse(value, float) is not None else repr(value)


def _parse(value, type_):
    """``value`` as a number of ``type_`` (``int`` or ``float``), or None when it is none."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        text = value.strip()
        if type_ is int:
            try:
                return int(text)
            except ValueError:
                pass
        try:
            value = float(text)
        except ValueError:
            return None
    if not isinstance(value, numbers.Real) or not math.isfinite(value):
        return None
    if type_ is int:
        return int(value) if float(value).is_integer() else None
    return float(value)


def convert_setting(value, type_):
    """A setting's value converted to its ``type_``; the text "None" (and None) give None.

    An integer written as a whole decimal number ("5.0") is accepted for ``int``.
    """
    if value is None or (isinstance(value, str) and value == NONE_TEXT):
        return None
    if type_ is None:
        return value
    if type_ is list:
        return list(value) if isinstance(value, (list, tuple)) else [value]
    if type_ is int and isinstance(value, str):
        try:
            return int(value)
        except ValueError:
            number = float(value)
            if not number.is_integer():
                raise ValueError("Expected a whole number, got " + repr(value) + ".") from None
            return int(number)
    return type_(value)


def setting_value(value, setting, high=None, note=None):
    """The value of a setting as a person gave it, converted to the setting's "type" and
    checked against the range of its "info".

    A number setting (type ``int`` or ``float``) takes a number written as text or given as a
    number ("5.0" for a whole number too); its range, a dictionary with "min" and "max", checks
    both for a whole number and "min" alone for a number, unless "bounds" says "closed" (min
    to max), "open" (strictly between them) or "min". Other settings are converted by
    :func:`convert_setting`. The text "None" (and None) gives None, but for a number field
    (a number setting not offered as choices), which refuses it as an empty one.

    Parameters
    ----------
    value : object
        The widget's value (a text, a number, a list).
    setting : dict
        The setting: "type", "info" and "label" (the name the panel shows).
    high : int or float, default=None
        A largest value that the data decides (the last row of a partition), taken as well
        as the range's; checked whatever "bounds" says.
    note : str, default=None
        Why the values end at ``high``, added to a refusal.

    Returns
    -------
    object
        The converted value.

    Raises
    ------
    ValueError
        For a value the setting does not take; the message names the setting's label, the
        values it takes and the value given.
    """
    type_ = setting.get("type")
    info = setting.get("info")
    # A number field has no "None" to offer: an emptied one may come as none.
    empty = value is None or (isinstance(value, str) and value == NONE_TEXT)
    if empty and not (type_ in (int, float) and not isinstance(info, (list, tuple))):
        return None
    if type_ not in (int, float):
        return convert_setting(value, type_)
    limits = info if isinstance(info, dict) else {}
    bounds = limits.get("bounds", "closed" if type_ is int else "min")
    low, top = limits.get("min"), (limits.get("max") if bounds != "min" else None)
    low_open = top_open = bounds == "open"
    if high is not None and (top is None or high < top):
        top, top_open = high, False
    number = _parse(value, type_)
    fits = number is not None
    if fits and low is not None:
        fits = number > low if low_open else number >= low
    if fits and top is not None:
        fits = number < top if top_open else number <= top
    if fits:
        return number
    takes = _takes("a whole number" if type_ is int else "a number", (low, low_open), (top, top_open))
    raise ValueError("%s must be %s%s; got %s." % (setting.get("label") or "This setting", takes,
                                                   "" if note is None else " (" + note + ")", _typed_text(value)))


def _takes(kind, low, top):
    """The values a number setting takes, in words: ``low`` and ``top`` are (bound or None,
    whether the bound itself is excluded)."""
    (low, low_open), (top, top_open) = low, top
    if low is not None and top is not None and not low_open and not top_open:
        return "%s from %s to %s" % (kind, _bound_text(low), _bound_text(top))
    words = [kind]
    if low is not None:
        words.append(("greater than " if low_open else "of at least ") + _bound_text(low))
    if top is not None:
        words.append(("and " if low is not None else "") + ("less than " if top_open else "of at most "
                                                            if low is None else "at most ") + _bound_text(top))
    return " ".join(words)


def decimal_value(value, label):
    """The exact decimal a setting's value spells: a text as it stands, a number as its
    shortest round-trip text (0.9 gives "0.9").

    Raises
    ------
    ValueError
        When the value is no finite decimal number; the message names the setting ``label``.
    """
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise ValueError("%s must be a number, got %r." % (label, value))
    text = value.strip() if isinstance(value, str) else repr(value)
    try:
        number = Decimal(text)
    except InvalidOperation:
        raise ValueError("%s must be a number, got %r." % (label, value)) from None
    if not number.is_finite():
        raise ValueError("%s must be a finite number, got %r." % (label, value))
    return number


def coverage_alpha(coverage):
    """The miscoverage 1 - ``coverage`` as the floating-point number nearest to it: a
    coverage of 0.9 gives exactly the number 0.1."""
    return float(1 - decimal_value(coverage, "Expected Coverage"))


def noise_levels(level):
    """The four noise levels 1, 2, 3 and 4 times ``level``, each the floating-point number
    nearest to the exact product: a level of 0.1 gives (0.1, 0.2, 0.3, 0.4)."""
    base = decimal_value(level, "Noise Level")
    return tuple(float(step * base) for step in range(1, NOISE_STEPS + 1))
