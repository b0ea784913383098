"""Classification targets as users bring them: the values of the target column and what the
first call that trains or scores on them says (None: it works)."""

from __future__ import annotations

import pytest

TARGET_CASES = [
    pytest.param([0, 1, 2], "The classification target 't' holds 3 values (0, 1 and 2); classification takes two "
                            "classes labelled 0 and 1: a target of more than two classes is not supported.",
                 id="three-classes"),
    pytest.param(["no", "yes"], "The classification target 't' holds the values 'no' and 'yes'; classification takes "
                                "two classes labelled 0 and 1: encode the target", id="yes-no"),
    pytest.param([1, 2], "The classification target 't' holds the values 1 and 2; classification takes two classes "
                         "labelled 0 and 1: encode the target", id="one-two"),
    pytest.param([False, True], None, id="bool"),
]


def column_of(values, rows):
    """The target column: ``values`` repeated over ``rows`` rows."""
    return [values[row % len(values)] for row in range(rows)]
