"""Helpers shared by the explainers: the capped row sample, the prediction function, the feature forms."""

from __future__ import annotations

import contextlib

import numpy as np
import pandas as pd
from scipy.stats.mstats import mquantiles
from sklearn.inspection import partial_dependence

from kavrin.testsuite.utils.metrics import get_predict_func
from kavrin.utils.constants import CLASSIFICATION, NUMERICAL, REGRESSION
from kavrin.utils.validation import feature_index, first_not_a_number, missing_as_nan, unknown_feature_message


def sample_rows(n_rows, sample_size, random_state=None):
    """Row positions of at most ``sample_size`` rows out of ``n_rows``.

    When there are more rows than ``sample_size``, that many distinct positions are drawn
    without replacement from numpy's process-wide generator, kept in the order drawn; the
    generator is seeded with ``random_state`` first unless it is None. Otherwise every
    position in order, and the generator is not touched.
    """
    if n_rows > sample_size:
        if random_state is not None:
            np.random.seed(random_state)
        return np.random.choice(n_rows, sample_size, replace=False)
    return np.arange(n_rows)


def task_predict_func(dataset, model, response_method):
    """The one-number-per-row prediction function of the data set's task: the model's
    ``predict`` for regression, the helper's classifier score for classification, None for
    any other task type (see ``unknown_task``)."""
    if dataset.task_type == REGRESSION:
        return model.predict
    if dataset.task_type == CLASSIFICATION:
        return get_predict_func(model=model, task_type=CLASSIFICATION, response_method=response_method)
    return None


def unknown_task(dataset):
    return ("The data set's task type %r is neither %r nor %r, so the model has no prediction to explain."
            % (dataset.task_type, REGRESSION, CLASSIFICATION))


def refuse_date_feature(analysis, name, kind="date features"):
    """Refuse the date feature ``name``, which ``analysis`` cannot explain, naming it and the
    way on: a date column whose dates were encoded as numbers (an ordinal encoding keeps its
    type) is explained once it is typed numerical.

    Raises
    ------
    ValueError
        "Partial dependence does not support date features; 'year' is one. ...".
    """
    raise ValueError("%s does not support %s; %r is one. Make it numerical with set_feature_type(%r, 'numerical') "
                     "when it holds numbers (such as the codes of an ordinal encoding of its dates), or leave it out "
                     "of the features." % (analysis, kind, name, name))


def ensure_classes(dataset, model, y):
    """Give a classifier without ``classes_`` the sorted distinct target values, which
    scikit-learn's inspection routines read from a classifier."""
    if dataset.task_type == CLASSIFICATION and not hasattr(model, "classes_"):
        model.classes_ = np.unique(np.ravel(y))


@contextlib.contextmanager
def inspected_classes(dataset, model, y):
    """Let scikit-learn's inspection routines read a classifier's classes while the block runs.

    A classifier without ``classes_`` is given them for good (see ``ensure_classes``). One that
    holds them in a list or another sequence, as a model made of a probability function does
    until it is trained (and so do such models pickled or registered that way), is lent them
    as an array: scikit-learn finds the column of the positive class by comparing ``classes_``
    with it element-wise, and a list compared whole finds none. Its own object is put back
    afterwards, so what it holds, and pickles, stays as it was.
    """
    ensure_classes(dataset, model, y)
    classes = getattr(model, "classes_", None)
    if dataset.task_type != CLASSIFICATION or classes is None or isinstance(classes, np.ndarray):
        yield
        return
    own = getattr(model, "__dict__", {})
    held = "classes_" in own
    kept = own.get("classes_")
    model.classes_ = np.asarray(classes)
    try:
        yield
    finally:
        if held:
            model.classes_ = kept
        else:
            # Read through the model (a wrapper's estimator, say): reading resumes there.
            del model.classes_


def features_as_numbers(X, positions, names, types):
    """``X`` with the columns at ``positions`` whose feature is typed numerical but holds its
    numbers as text ("1.5") read as numbers, missing values as NaN; the positions turned.

    Such a feature is explained as numbers, on a grid of numbers, as if the data set held it
    as floats; ``X`` is copied only when a column is turned. Columns already holding numbers
    (as objects too) are left as they are.

    Raises
    ------
    ValueError
        When such a column holds a value that reads as no number, naming the feature.
    """
    turned = []
    for position, name, kind in zip(positions, names, types):
        if kind != NUMERICAL or X.dtype != object:
            continue
        column = X[:, position]
        if not any(isinstance(value, str) for value in column):
            continue
        try:
            numbers = np.asarray(missing_as_nan(column), dtype=float)
        except (TypeError, ValueError, OverflowError):
            raise ValueError("Feature %r is typed numerical but holds %r, which is not a number; replace it, or make "
                             "the feature categorical with set_feature_type(%r, 'categorical')."
                             % (name, first_not_a_number(column), name)) from None
        if not turned:
            X = X.copy()
        X[:, position] = numbers
        turned.append(position)
    return X, turned


# Values of the feature matrix stacked for one model call of a two-way partial dependence (64 MB).
_STACKED_VALUES = 1 << 23


def present_value_grids(X, positions, names, percentiles, grid_resolution, categorical=()):
    """Partial-dependence grids of the columns at ``positions`` that hold missing values, built
    from the values present, by column position; None when no column misses a value.

    A grid is made as scikit-learn's ``partial_dependence`` makes it (the distinct values when
    fewer than ``grid_resolution`` or the column is in ``categorical``, else ``grid_resolution``
    evenly spaced values between the ``percentiles`` of the column), which it cannot do itself
    once a value is missing: its percentiles are then missing and so is the whole grid.

    Raises
    ------
    ValueError
        When a column holds no value at all (its feature named from ``names``), or its
        percentiles coincide.
    """
    grids = {}
    for position, name in zip(positions, names):
        column = X[:, position]
        missing = pd.isna(column)
        if not missing.any():
            continue
        present = column[~missing]
        if present.size == 0:
            raise ValueError("Feature %r has no value in the rows used, only missing ones; partial dependence "
                             "needs values to build its grid." % (name,))
        uniques = np.unique(present)
        if position in categorical or uniques.shape[0] < grid_resolution:
            grids[position] = uniques
            continue
        low, high = mquantiles(present.astype(float), prob=percentiles, axis=0)
        if np.allclose(low, high):
            raise ValueError("percentiles are too close to each other, unable to build the grid. Please choose "
                             "percentiles that are further apart.")
        grids[position] = np.linspace(low, high, num=grid_resolution, endpoint=True)
    return grids or None


def pair_dependence(model, X, first, first_grid, second, second_grid, response_method):
    """Two-way partial dependence of the columns ``first`` and ``second`` over their grids: the
    mean prediction on the rows of ``X`` with the pair set to each grid cell (rows of the
    result: ``first_grid``; columns: ``second_grid``).

    This is scikit-learn's brute-force average, which predicts the rows once per cell, made
    from fewer and larger model calls: the rows are stacked once per value of one grid, and
    ``partial_dependence`` sweeps the other grid over the stack keeping each row's
    prediction; each block of stacked rows averages to one cell.
    """
    swapped = len(second_grid) > len(first_grid)
    if swapped:
        first, first_grid, second, second_grid = second, second_grid, first, first_grid
    n_rows = X.shape[0]
    per_call = max(1, _STACKED_VALUES // max(1, X.shape[0] * X.shape[1]))
    blocks = []
    for start in range(0, len(first_grid), per_call):
        values = np.asarray(first_grid[start:start + per_call])
        stacked = np.tile(X, (len(values), 1))
        stacked[:, first] = np.repeat(values, n_rows)
        individual = partial_dependence(model, X=stacked, features=[second], custom_values={second: second_grid},
                                        response_method=response_method, method="brute",
                                        kind="individual")["individual"][0]
        # (values, rows, cells) -> mean over the rows of each block
        blocks.append(individual.reshape(len(values), n_rows, -1).transpose(0, 2, 1).mean(axis=2))
    joint = np.concatenate(blocks, axis=0)
    return joint.T if swapped else joint


def positions_of_names(names, feature_names):
    """The position of each of ``names`` among ``feature_names`` (its first occurrence there), the
    column that holds it; a name that is no feature is refused with a ``ValueError`` naming it."""
    return [feature_index(name, feature_names) for name in names]


def feature_forms(features, feature_names):
    """Bring ``features`` into the single or the group form of the effect explainers.

    Returns ``("single", names)`` with the names in data-set column order when every
    element is a feature name (one computation over all of them), or ``("group", names)``
    with the first name of each group, in the caller's order, when every element is a tuple
    or list whose first name is a feature. None stands for one group per feature and a
    single name for the list of that name.
    """
    if features is None:
        return "group", list(feature_names)
    if isinstance(features, str):
        features = [features]
    features = list(features)
    if all(isinstance(item, str) and item in feature_names for item in features):
        positions = sorted(feature_names.index(name) for name in features)
        return "single", [feature_names[position] for position in positions]
    if all(isinstance(item, (tuple, list)) and len(item) > 0 and isinstance(item[0], str)
           and item[0] in feature_names for item in features):
        return "group", [item[0] for item in features]
    unknown = next((item for item in features
                    if not (isinstance(item, str) and item in feature_names)
                    and not (isinstance(item, (tuple, list)) and len(item) > 0 and item[0] in feature_names)),
                   features)
    name = unknown[0] if unknown is not features and isinstance(unknown, (tuple, list)) and unknown else unknown
    if isinstance(name, str):
        raise ValueError(unknown_feature_message(name, feature_names))
    raise ValueError("features must be feature names, or groups (tuples or lists) whose first name is a "
                     "feature; %r is neither. The features are: %s." % (unknown, ", ".join(map(str, feature_names))))


def effects_by_form(form, names, feature_names, compute):
    """Run ``compute(names, positions)`` once for the single form, or once per name for the
    group form; returns the (value, table, options) of the result.

    The group form gives lists of values and tables, one per name in order, and options
    keyed by name (a name given twice keeps its place and its last chart).
    """
    if form == "single":
        return compute(names, positions_of_names(names, feature_names))
    value, table, options = [], [], {}
    for name in names:
        one_value, one_table, options[name] = compute([name], positions_of_names([name], feature_names))
        value.append(one_value)
        table.append(one_table)
    return value, table, options
