"""Targets as users bring them: the values of the target column and what the first call that
trains or scores on them says (None: it works), with the way on that the refusal names."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

# 13 of the 40 rows the tests build miss their target: a classification target is offered only ways that keep
# its classes (a mean would make them fractional), a regression target any imputation.
MISSING = ("The target 't' of 'main' has 13 missing value(s); every model and test needs a finite target for every "
           "sample: drop those rows (the data set's set_active_samples keeps the others) or impute the target with its "
           "most frequent class (the data set's impute_missing(features=\"t\", method=\"most_frequent\", "
           "add_indicators=False), or Most frequent in the Imputation of the data processing panel).")
MISSING_AMOUNTS = ("The target 't' of 'main' has 13 missing value(s); every model and test needs a finite target for "
                   "every sample: drop those rows (the data set's set_active_samples keeps the others) or impute the "
                   "target (the data set's impute_missing, or the Imputation of the data processing panel).")
MANY = "classification takes two classes labelled 0 and 1: a target of more than two classes is not supported."

TARGET_CASES = [
    pytest.param([0, 1, 2], "The classification target 't' holds 3 values (0, 1 and 2); " + MANY + " If its values "
                            "are amounts to predict (such as a count), make the task a regression: the data set's "
                            "set_task_type(\"Regression\"), or Regression under Set Task Type in the data processing "
                            "panel.", id="count"),
    pytest.param(["low", "mid", "high"], "The classification target 't' holds 3 values ('high', 'low' and 'mid'); "
                                         + MANY, id="three-classes"),
    pytest.param(["no", "yes"], "The classification target 't' holds the values 'no' and 'yes'; classification takes "
                                "two classes labelled 0 and 1: encode the target", id="yes-no"),
    pytest.param([1, 2], "The classification target 't' holds the values 1 and 2; classification takes two classes "
                         "labelled 0 and 1: encode the target", id="one-two"),
    pytest.param([False, True], None, id="bool"),
    pytest.param(pd.Categorical([0, 1]), None, id="category-0-1"),
    pytest.param(pd.Categorical([False, True]), None, id="category-false-true"),
    pytest.param([0, 1, np.nan], MISSING, id="0-1-missing"),
    pytest.param(pd.array([False, True, None], dtype="boolean"), MISSING, id="nullable-boolean-missing"),
    # Told of its missing values first: encoded as it stands, it would still miss them.
    pytest.param(["FEMALE", "MALE", None], MISSING, id="text-missing"),
]

# Truth values with gaps are held as objects, which the tables type mixed and the processing
# panel leaves out: through the library only, where the target is read as its numbers once the
# rows that miss are left out.
LIBRARY_TARGET_CASES = [
    pytest.param([False, True, None], MISSING, id="bool-missing"),
]


def column_of(values, rows):
    """The target column: ``values`` repeated over ``rows`` rows (a category column for a
    categorical ``values``, a nullable column for a nullable one)."""
    column = [values[row % len(values)] for row in range(rows)]
    if isinstance(values, pd.Categorical):
        return pd.Categorical(column, categories=values.categories)
    if isinstance(values, pd.api.extensions.ExtensionArray):
        return pd.array(column, dtype=values.dtype)
    return column


def way_on(refusal):
    """The way on that ``refusal`` names: "drop or impute", "encode", "regression", or None."""
    for way, named in (("drop or impute", "drop those rows"), ("encode", "encode the target"),
                       ("regression", "set_task_type(\"Regression\")")):
        if named in refusal:
            return way
    return None
