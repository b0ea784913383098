"""Arguments the test panels compute from their settings, in exact decimal arithmetic.

A setting shows a decimal text ("0.9", "0.1"); a test wants the floating-point number of
a value computed from it. Computing in binary floating point first would hand the test a
neighbour of the number the user asked for (1 - 0.9 is not 0.1, 3 * 0.1 is not 0.3), so
the value is computed on the decimal itself and converted once, at the end.
"""

from __future__ import annotations

from decimal import Decimal, InvalidOperation

NOISE_STEPS = 4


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
