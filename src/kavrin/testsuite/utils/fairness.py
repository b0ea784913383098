"""Group configurations of fairness analyses, the fairness metrics AIR, PR, RR and SMD, and the score
records and tables that the fairness mitigations share."""

from __future__ import annotations

import copy
import numbers
import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import precision_score, recall_score

from kavrin.testsuite.base import task_default
from kavrin.utils.argcheck import typed
from kavrin.utils.validation import infinite_cells

FAIRNESS_METRICS = ("AIR", "SMD", "PR", "RR")
# Half a step beyond the column's extreme, so that the extreme rows are members under the
# default exclusive bounds.
_BOUND_MARGIN = 1e-7
_BOUNDS_ERROR = "group_config is not properly specified regarding lower and upper bounds of features."


def check_fairness_metric(metric):
    """Raise ``ValueError`` unless ``metric`` is one of "AIR", "SMD", "PR" and "RR"."""
    if not isinstance(metric, str) or metric not in FAIRNESS_METRICS:
        raise ValueError("Unknown fairness metric %r; the fairness metrics are 'AIR', 'SMD', 'PR' and 'RR'."
                         % (metric,))


def _is_category(side):
    return isinstance(side, (str, numbers.Number, np.bool_))


def create_grouping_variable(data, config, feature_name):
    """Membership of one side of a group, given by a category or by bounds of one feature.

    Parameters
    ----------
    data : pandas.DataFrame
        The protected columns, by name.
    config : str, number or dict
        A category (rows whose value equals it are members), or a bounds dictionary with
        "lower" and/or "upper" and the flags "lower_inclusive" and "upper_inclusive"
        (exclusive when absent). A missing bound is filled in from the column's minimum
        (less 1e-7) or maximum (plus 1e-7) and written into ``config``, so a later parse of
        the same configuration reuses it.
    feature_name : str
        The column whose values are tested.

    Returns
    -------
    label : str
        For example "Gender: F" or "Age: [18.0000, 30.0000)".
    weights : pandas.Series
        1.0 for member rows, 0.0 for the others (rows with a missing value included).
    """
    label = "%s: " % (feature_name,)
    if _is_category(config):
        label += str(config)
        return label, (data[feature_name] == config).astype(float)
    if "lower" not in config and "upper" not in config:
        raise ValueError(_BOUNDS_ERROR)
    column = data[feature_name]
    if "lower" not in config:
        config["lower"] = column.min() - _BOUND_MARGIN
    if "upper" not in config:
        config["upper"] = column.max() + _BOUND_MARGIN
    label = "%s: " % (feature_name,)
    if "lower_inclusive" in config and config["lower_inclusive"]:
        label += "[%0.4f, " % config["lower"]
        member = column >= config["lower"]
    else:
        label += "(%0.4f, " % config["lower"]
        member = column > config["lower"]
    if "upper_inclusive" in config and config["upper_inclusive"]:
        label += "%0.4f]" % config["upper"]
        member = member & (column <= config["upper"])
    else:
        label += "%0.4f)" % config["upper"]
        member = member & (column < config["upper"])
    return label, member.astype(float)


def _present_weights(weights):
    """Membership weights of one side with every missing weight counted 0, as a row whose
    feature value is missing belongs to neither side: the weights as they are without a
    missing one, else as floats."""
    missing = pd.isna(weights)
    if not np.any(missing):
        return weights
    return np.where(missing, 0.0, weights).astype(float)


def _require_protected(group_name, names, feature_names, role):
    """Refuse a group that reads a column which is not a protected feature, naming them."""
    unknown = [name for name in names if name is None or name not in feature_names]
    if not unknown:
        return
    available = ", ".join(map(repr, feature_names)) or "none"
    if unknown[0] is None:
        raise ValueError("Group %r names no feature: give the protected feature that defines its sides as "
                         "\"feature\" (the protected features are: %s)." % (group_name, available))
    role += "s" if len(unknown) > 1 else ""
    raise ValueError("Group %r names the %s %s, not a protected feature of the data set; the protected "
                     "features are: %s." % (group_name, role, ", ".join(map(repr, unknown)), available))


def _require_finite_weights(group_name, side, column, weights):
    """Refuse the membership weights of one side that hold an infinite value, naming the group,
    the side, the weight column, the count and the way on: every weighted mean of that side
    would be NaN, with no word but NumPy's warning."""
    n_infinite = int(infinite_cells(weights).sum())
    if not n_infinite:
        return
    raise ValueError("The weight column %r of the %s side of group %r has %d infinite value(s); fairness metrics "
                     "need a finite membership weight for every sample (a missing one counts 0): drop those rows "
                     "(the data set's set_active_samples keeps the others; an extra dataset is set again without "
                     "them with set_raw_extra_data) or give that side another weight column of the protected "
                     "features." % (column, side, group_name, n_infinite))


def parse_group_config(data, feature_names, group_config):
    """Turn a group configuration into membership weights per row, group by group.

    Parameters
    ----------
    data : numpy.ndarray or pandas.DataFrame
        The protected columns of one partition.
    feature_names : list of str
        Their names, in column order.
    group_config : dict
        Group name to a definition with "protected" and "reference" and optionally
        "feature" and "by_weights":

        - by category: ``{"feature": "Gender", "protected": "F", "reference": "M"}``;
        - by bounds: ``{"feature": "Age", "protected": {"lower": 62, "lower_inclusive":
          True}, "reference": {"upper": 62}}``: a missing bound is filled in from the
          column (its minimum less 1e-7, its maximum plus 1e-7) and written into this
          configuration, which keeps it for later parses;
        - by weights: ``{"by_weights": True, "protected": "w_minority", "reference":
          "w_majority"}``: two columns of membership weights, taken as they are but for
          a missing weight, which counts 0; an infinite weight is refused.

    Returns
    -------
    dict
        Group name, in the configuration's order, to ``{"by_weights": <the flag or None>,
        "protected": <weights>, "reference": <weights>}``, one weight per row (1.0 or 0.0
        for groups given by category or bounds; 0.0 for a missing value or weight).

    Raises
    ------
    ValueError
        For a group whose feature (or weight column) is not one of ``feature_names``, or
        that names no feature, naming the group and the protected features; for a weight
        column that holds an infinite value, naming the group, the side, the column and
        the count.
    """
    feature_names = list(feature_names)
    if isinstance(data, pd.DataFrame):
        frame = data.reindex(columns=feature_names)
    else:
        frame = pd.DataFrame(data, columns=feature_names)
    result = {}
    for group_name, definition in group_config.items():
        protected = definition["protected"]
        reference = definition["reference"]
        by_weights = definition.get("by_weights", None)
        if by_weights:
            _require_protected(group_name, [protected, reference], feature_names, "weight column")
            protected_weights, reference_weights = frame[protected].values, frame[reference].values
            _require_finite_weights(group_name, "protected", protected, protected_weights)
            _require_finite_weights(group_name, "reference", reference, reference_weights)
            protected_weights = _present_weights(protected_weights)
            reference_weights = _present_weights(reference_weights)
        else:
            feature = definition.get("feature", None)
            _require_protected(group_name, [feature], feature_names, "feature")
            _, protected_weights = create_grouping_variable(data=frame, config=protected, feature_name=feature)
            _, reference_weights = create_grouping_variable(data=frame, config=reference, feature_name=feature)
            protected_weights, reference_weights = protected_weights.values, reference_weights.values
        result[group_name] = {"by_weights": by_weights, "protected": protected_weights,
                              "reference": reference_weights}
    return result


# -- metrics ------------------------------------------------------------------------------------


def _as_float(values):
    return np.asarray(values, dtype=float).ravel()


def _as_weights(values):
    return _as_float(_present_weights(np.asarray(values)))


def _ratio(pro, ref):
    return float(np.divide(pro, ref)) if ref > 0 else np.nan


def _weighted_mean(prediction, weights):
    return np.average(prediction, weights=weights) if weights.sum() > 0 else np.nan


def _weighted_score(scorer, y, prediction, weights):
    if not weights.sum() > 0:
        return np.nan
    # Rows without weight add nothing to a weighted precision or recall; leaving them out
    # gives the same score for a fraction of the work.
    rows = weights != 0
    return scorer(y[rows], prediction[rows], sample_weight=weights[rows])


@typed
def calculate_air(prediction, protected, reference, favorable_label: int = 1):
    """Adverse impact ratio: the protected side's weighted mean prediction over the reference
    side's (parity 1).

    With label predictions this is the ratio of the shares predicted favourable; with
    ``favorable_label`` 0 the predictions are recoded as 1 - prediction. A missing weight
    counts 0. NaN when a side has no weight or the reference mean is not positive.
    """
    prediction = _as_float(prediction)
    if favorable_label == 0:
        prediction = 1 - prediction
    pro = _weighted_mean(prediction, _as_weights(protected))
    ref = _weighted_mean(prediction, _as_weights(reference))
    return _ratio(pro, ref)


def _label_ratio(scorer, y, prediction, protected, reference, favorable_label):
    y, prediction = _as_float(y), _as_float(prediction)
    if favorable_label == 0:
        y, prediction = 1 - y, 1 - prediction
    pro = _weighted_score(scorer, y, prediction, _as_weights(protected))
    ref = _weighted_score(scorer, y, prediction, _as_weights(reference))
    return _ratio(pro, ref)


@typed
def calculate_precision_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Precision ratio: the protected side's weighted precision of the favourable label over
    the reference side's (parity 1); predictions must be labels. A missing weight counts 0.
    NaN when a side has no weight or the reference precision is not positive."""
    return _label_ratio(precision_score, y, prediction, protected, reference, favorable_label)


@typed
def calculate_recall_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Recall ratio: the protected side's weighted recall of the favourable label over the
    reference side's (parity 1); predictions must be labels. A missing weight counts 0. NaN
    when a side has no weight or the reference recall is not positive."""
    return _label_ratio(recall_score, y, prediction, protected, reference, favorable_label)


@typed
def calculate_smd(prediction, protected, reference, favorable_label: int = 1):
    """Standardized mean difference: the protected side's weighted mean prediction less the
    reference side's, in percent of the standard deviation of all predictions (parity 0).

    With ``favorable_label`` 0 the sign is reversed. A missing weight counts 0. NaN when a
    side has no weight or the standard deviation is not positive (one row, or all
    predictions equal).
    """
    prediction = _as_float(prediction)
    if favorable_label == 0:
        prediction = -prediction
    with warnings.catch_warnings():
        # One row has no standard deviation: the SMD is then NaN.
        warnings.simplefilter("ignore", RuntimeWarning)
        pred_std = np.std(prediction, ddof=1)
    pro = _weighted_mean(prediction, _as_weights(protected))
    ref = _weighted_mean(prediction, _as_weights(reference))
    return float((pro - ref) / pred_std * 100) if pred_std > 0 else np.nan


@typed
def calculate_metric(metric, y, prediction, protected, reference, favorable_label: int = 1):
    """One fairness metric of one group.

    Parameters
    ----------
    metric : {"AIR", "SMD", "PR", "RR"}
        The metric (see the ``calculate_*`` functions); any other value raises ``ValueError``.
    y : array-like
        True labels (used by "PR" and "RR" only).
    prediction : array-like
        Predictions: labels for "PR" and "RR", any numbers for "AIR" and "SMD".
    protected, reference : array-like
        Membership weights of the group's two sides, one per row; a missing weight
        counts 0.
    favorable_label : int, default=1
        The favourable label; 0 recodes predictions (and labels) so that 1 stands for it.

    Returns
    -------
    float
        The metric's value, NaN where it is undefined.
    """
    check_fairness_metric(metric)
    if metric == "AIR":
        return calculate_air(prediction=prediction, protected=protected, reference=reference,
                             favorable_label=favorable_label)
    if metric == "SMD":
        return calculate_smd(prediction=prediction, protected=protected, reference=reference,
                             favorable_label=favorable_label)
    if metric == "PR":
        return calculate_precision_ratio(y=y, prediction=prediction, protected=protected, reference=reference,
                                         favorable_label=favorable_label)
    return calculate_recall_ratio(y=y, prediction=prediction, protected=protected, reference=reference,
                                  favorable_label=favorable_label)


# -- what the fairness tests and mitigations share ---------------------------------------------

GROUP_CONFIG_DOC = """group_config : dict
            Group name to the definition of its protected and reference sides, in one of
            three forms:

            - by category of a protected feature:
              ``{"feature": "Gender", "protected": "Female", "reference": "Male"}``;
            - by bounds of a protected feature, each side a dictionary with "lower" and/or
              "upper" and the flags "lower_inclusive" and "upper_inclusive" (exclusive when
              absent): ``{"feature": "Age", "protected": {"lower": 62, "lower_inclusive":
              True}, "reference": {"upper": 62}}``. A missing bound is filled in from the
              partition's values (the minimum less 1e-7, the maximum plus 1e-7) and stays
              written into the configuration that the test receives (which the result's
              ``inputs`` holds; the test suite's methods pass the test a copy), so a later
              run with that configuration reuses it;
            - by membership weights: ``{"by_weights": True, "protected": "w_pro",
              "reference": "w_ref"}``, naming two protected columns whose values weigh each
              row's membership of each side (a missing value weighs 0, as a row whose
              feature value is missing belongs to neither side; an infinite value is
              refused).

            The sides are read from the data set's protected features (see
            ``set_protected_features``)."""


def default_fairness_metric(test, metric):
    """``metric``, or the test's default fairness metric for the data set's task type."""
    return task_default(test, metric, test.FAIRNESS_METRIC_REGRESSION, test.FAIRNESS_METRIC_CLASSIFICATION)


def score_record(groups, metric, y, fairness_prediction, favorable_label, score_func, performance_metric,
                 performance_prediction, sample_weight):
    """A mitigation's scores of one setting: {"Performance": {<metric>: score}, "Fairness":
    {<group>: fairness metric}}."""
    fairness_scores = {}
    for group_name, group in groups.items():
        fairness_scores[group_name] = calculate_metric(metric=metric, y=y, prediction=fairness_prediction,
                                                       protected=group["protected"], reference=group["reference"],
                                                       favorable_label=favorable_label)
    performance_score = score_func(y=y, prediction=performance_prediction, sample_weight=sample_weight)
    return {"Performance": {performance_metric: performance_score}, "Fairness": fairness_scores}


def score_tables(res_value_all, performance_metric, index_name):
    """The "Fairness" table (one row per setting, one column per group) and the "Performance"
    table (one row per setting, one column) of a mitigation's score records."""
    fairness = pd.DataFrame({setting: entry["Fairness"] for setting, entry in res_value_all.items()}).T
    fairness.index.name = index_name
    performance = pd.DataFrame({setting: entry["Performance"][performance_metric]
                                for setting, entry in res_value_all.items()}, index=[performance_metric]).T
    performance.index.name = index_name
    return {"Fairness": fairness, "Performance": performance}


def empty_sides(data, feature_names, group_config):
    """The sides of groups that hold no row of ``data``, where a fairness metric of the group
    is undefined (NaN) and its charts are empty.

    Parameters
    ----------
    data, feature_names, group_config
        As for :func:`parse_group_config`; the configuration is not changed (a missing bound
        is filled in on a copy).

    Returns
    -------
    list of tuple
        ``(group name, "protected" or "reference")`` of every side without weight, in the
        configuration's order.
    """
    groups = parse_group_config(data, feature_names, copy.deepcopy(group_config))
    found = []
    for name, group in groups.items():
        for side in ("protected", "reference"):
            if not np.nansum(np.asarray(group[side], dtype=float)) > 0:
                found.append((name, side))
    return found
