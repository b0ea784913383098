"""Leaf records of a fitted XGBoost model, read from its booster's node table."""

from __future__ import annotations

import json
import math

import numpy as np

from kavrin.testsuite.interpret.fanova.tree_constant.base import (
    InterpretConstantTreeBase,
    count_marginals_on,
    cut_grid,
)
from kavrin.testsuite.interpret.fanova.tree_constant.utils import search_nodes

# Objectives whose base_score is a probability (the margin starts at its log-odds) or a
# positive mean (the margin starts at its logarithm); every other, binary:logitraw among
# them, starts at base_score itself.
_LOGIT_OBJECTIVES = {"binary:logistic", "reg:logistic"}
_LOG_OBJECTIVES = {"count:poisson", "reg:gamma", "reg:tweedie", "survival:aft", "survival:cox"}


def _logit_margin(score):
    """The margin a logistic booster starts from, as XGBoost computes it: in single precision,
    with the base score held within [1e-6, 1 - 1e-6], so that a model fitted on one class
    (base score 0 or 1) starts from a finite margin."""
    score = np.float32(min(max(score, 1e-6), 1.0 - 1e-6))
    return -math.log(float(np.float32(1.0) / score - np.float32(1.0)))


def _learner(booster):
    return json.loads(booster.save_config())["learner"]


def _check_booster(booster):
    """Refuse a booster whose margin no leaf records rebuild: a DART or linear booster."""
    kind = _learner(booster)["gradient_booster"]["name"]
    if kind != "gbtree":
        reason = ("its trees are weighted by dropout, which the leaf records do not carry" if kind == "dart"
                  else "it has no trees")
        raise ValueError("The XGBoost model uses the %r booster: its effects cannot be read, as %s. Train it with "
                         "booster='gbtree'." % (kind, reason))


def _check_interval_splits(table):
    """Refuse trees that split a feature by a set of categories, which no interval describes."""
    if "Category" in table and table["Category"][table["Yes"].notna()].notna().any():
        raise ValueError("The XGBoost model splits categorical features by category sets: its effects are read from "
                         "interval splits only. Encode the categorical features as numbers (or train without "
                         "enable_categorical) to interpret it.")


def _node_table(booster):
    """The booster's node table, with every feature that is not categorical written as a
    number: the table writes the split of an integer feature (a pandas integer column)
    rounded up to a whole number, which the booster does not compare with, and cannot be
    written at all for a boolean one. The booster itself is left as it is."""
    types = booster.feature_types
    if types and any(kind in ("int", "i") for kind in types):
        booster = booster.copy()
        booster.feature_types = ["float" if kind in ("int", "i") else kind for kind in types]
    return booster.trees_to_dataframe()


def booster_split_points(booster, n_features):
    """Each feature's split values over every tree of a booster, as float32 numbers, read from
    the booster's JSON model: a cheap read (no node table, no leaf records), so that a model
    can count its training rows' marginal shares as it is fitted.

    Returns
    -------
    tuple
        (pointers, cuts) as ``cut_grid`` gives them.
    """
    _check_booster(booster)
    trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    features, values = [], []
    for tree in trees:
        # Leaves have no left child; category-set splits have no split value (and are refused).
        split = (np.asarray(tree["left_children"]) >= 0) & (np.asarray(tree.get("split_type", 0)) == 0)
        features.append(np.asarray(tree["split_indices"], dtype=np.int64)[split])
        values.append(np.asarray(tree["split_conditions"], dtype=np.float32)[split])
    features = np.concatenate(features) if features else np.zeros(0, dtype=np.int64)
    values = np.concatenate(values).astype(float) if values else np.zeros(0)
    if features.size and features.max() >= n_features:
        raise ValueError("the booster splits on column %d; the rows have %d columns" % (features.max(), n_features))
    return cut_grid(features, values, n_features)


def missing_value(model):
    """The number a fitted XGBoost model reads as missing besides NaN (its ``missing``
    setting); NaN when it has none."""
    value = getattr(model, "missing", None)
    return np.nan if value is None else float(value)


def count_booster_marginals(model, X, n_jobs=None):
    """The record of ``InterpretXGBoot(model, ...).count_marginals(X)``, without reading the
    leaves: each feature's marginal counts over every row of ``X`` on the booster's split values,
    and its rows missing it (NaN or the model's ``missing`` number)."""
    return count_marginals_on(booster_split_points(model.get_booster(), np.shape(X)[1]), X, False, n_jobs,
                              missing_value(model))


class InterpretXGBoot(InterpretConstantTreeBase):
    """Functional-ANOVA effects of a fitted XGBoost model.

    XGBoost sends a value x to the left child when float32(x) < split: leaf intervals hold
    their lower end ([lower, upper)), and the split values are taken exactly, as float32
    numbers, so that values next to a split are located as the booster routes them. The
    effects rebuild the booster's margin (``output_margin=True``): the intercept holds the
    margin the booster starts from (the log-odds of ``base_score``, held within
    [1e-6, 1 - 1e-6] as XGBoost holds it, for logistic objectives, so a classifier fitted
    on one class has a finite intercept; ``base_score`` itself for ``binary:logitraw``).
    A missing value, NaN or the model's ``missing`` number (``missing_value_``), follows
    each node's default child, as in the booster.

    Models whose margin the leaf records cannot rebuild exactly are refused with
    ``ValueError``: DART and linear boosters, categorical splits by category sets, models
    of several outputs (classifiers of three or more classes, multi-output regressions),
    and log-link models (Poisson, gamma, Tweedie, survival AFT, Cox) with a base score of 0, whose
    margin is not finite.

    Parameters
    ----------
    model : object
        A fitted XGBoost model offering ``get_booster()``, with one output.
    feature_names, feature_types, purification, tolerance, sample_size
        As for ``InterpretConstantTreeBase``.
    """

    RIGHT_INCLUDE = False
    FLOAT32 = False

    def _leaf_flatting(self):
        leaf_nodes = []
        booster = self.model.get_booster()
        _check_booster(booster)
        table = _node_table(booster)
        _check_interval_splits(table)
        table = table.set_index("ID")
        table["is_leaf"] = table["Yes"].isna()
        table["value"] = table["Gain"]
        is_leaf = table["is_leaf"].to_numpy()
        names = booster.feature_names
        if names is not None:
            position = {}
            for index, name in enumerate(names):
                position.setdefault(name, index)
            split_features = [position[name] for name in table["Feature"][~is_leaf]]
        else:
            split_features = [int(name[1:]) for name in table["Feature"][~is_leaf]]
        features = np.full(len(table), -2, dtype=np.int64)
        features[~is_leaf] = split_features
        table["features"] = features
        # The split value itself, as the float32 number the booster compares with: a
        # threshold moved below it would send values just under the split the wrong way.
        thresholds = np.full(len(table), -2.0)
        thresholds[~is_leaf] = table["Split"].to_numpy(dtype=float)[~is_leaf].astype(np.float32)
        table["thresholds"] = thresholds
        row_of = dict(zip(table.index, range(len(table))))
        root_index = np.array([row_of[str(tree) + "-0"] for tree in table["Tree"]], dtype=np.int64)
        table["root_index"] = root_index
        left = np.full(len(table), -2, dtype=np.int64)
        right = np.full(len(table), -2, dtype=np.int64)
        left[~is_leaf] = [row_of[child] for child in table["Yes"][~is_leaf]]
        right[~is_leaf] = [row_of[child] for child in table["No"][~is_leaf]]
        left[~is_leaf] -= root_index[~is_leaf]
        right[~is_leaf] -= root_index[~is_leaf]
        table["children_left"] = left
        table["children_right"] = right
        # Each split's default child, where the booster sends missing values.
        table["missing_left"] = (table["Missing"] == table["Yes"]) & ~table["is_leaf"]
        table = table.reset_index().set_index("Tree")

        leaf_rows = table["Feature"] == "Leaf"
        split_trees = table.index[leaf_rows & (table["Node"] != 0)].unique()
        columns = {key: table[column].to_numpy() for key, column in (
            ("value", "value"), ("feature", "features"), ("threshold", "thresholds"),
            ("children_left", "children_left"), ("children_right", "children_right"),
            ("missing_left", "missing_left"))}
        root_of = dict(zip(table.index, table["root_index"]))
        counts = table.index.value_counts()
        for tree in split_trees:
            start = root_of[tree]
            stop = start + counts[tree]
            tree_arrays = {key: values[start:stop] for key, values in columns.items()}
            leaf_nodes.extend(search_nodes(tree=tree_arrays, node_id=0, rule={}, lr=1.0))
        intercept = float(table["Gain"][leaf_rows & (table["Node"] == 0)].sum())
        return leaf_nodes, intercept

    def _model_missing_value(self):
        return missing_value(self.model)

    def split_points(self):
        """Each feature's split values over every tree of the booster (see ``booster_split_points``)."""
        return booster_split_points(self.model.get_booster(), len(self.feature_names))

    def _margin_scale_and_bias(self):
        config = _learner(self.model.get_booster())
        parameters = config["learner_model_param"]
        scores = [float(item) for item in parameters["base_score"].strip("[]").split(",") if item.strip()]
        classes = int(parameters.get("num_class", 0))
        if classes > 1:
            raise ValueError("The XGBoost model is a classifier of %d classes: its trees add up to one margin per "
                             "class, and effects are built for models with one output (two classes or a "
                             "regression)." % classes)
        outputs = max(len(scores), int(parameters.get("num_target", 1)))
        if outputs != 1:
            raise ValueError("the booster has %d outputs; effects are built for boosters with one" % outputs)
        objective = config["objective"]["name"]
        score = scores[0]
        if objective in _LOGIT_OBJECTIVES:
            return 1.0, _logit_margin(score)
        if objective in _LOG_OBJECTIVES:
            if score <= 0.0:
                raise ValueError("The XGBoost model (objective %r) starts from a base score of %s, whose logarithm, "
                                 "its starting margin, is not finite (a training target of zeros only gives "
                                 "it): it has no effects to read." % (objective, score))
            return 1.0, math.log(score)
        return 1.0, score
