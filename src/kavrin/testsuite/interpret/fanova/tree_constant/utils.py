"""Leaf records of one fitted tree, read from its per-node arrays."""

from __future__ import annotations

import numpy as np

_UNBOUNDED = (-np.inf, np.inf)


def search_nodes(tree, node_id=0, rule={}, lr=1.0):  # noqa: B006  (never mutated)
    """List the leaves below one node of a tree as leaf records.

    Parameters
    ----------
    tree : dict
        Per-node arrays, node 0 being the root: "value" (flat, or scikit-learn's array of
        one output and one value per node), "feature" (the split feature's column),
        "threshold", "children_left" and "children_right" (negative on a leaf), and, for a
        model that routes missing values, "missing_left" (whether a node sends them to its
        left child).
    node_id : int, default=0
        The node to start from.
    rule : dict, default={}
        The bounds that the path to ``node_id`` sets: feature key ("f" and the column) to
        {"lower", "upper"}. It is read, never changed.
    lr : float, default=1.0
        The tree's weight: every leaf value is multiplied by it.

    Returns
    -------
    list of dict
        One record per leaf, depth first with the left subtree first: "splits", feature key
        to {"lower", "upper"} (the left child of a node takes the values up to its threshold,
        the right child those above it; minus or plus infinity where the path sets no
        bound), and "values", the leaf's value times ``lr``. With "missing_left", the bounds
        also hold "missing": whether every split on the feature along the path sends missing
        values towards the leaf. A node that is itself a leaf gives one record with empty
        "splits".
    """
    values = tree["value"]
    features = tree["feature"]
    thresholds = tree["threshold"]
    left_children = tree["children_left"]
    right_children = tree["children_right"]
    routes = tree.get("missing_left")
    records = []
    # Each stack entry owns its bounds dictionary; inner bounds are shared between the
    # paths until a split changes them, and every record gets copies of its own.
    stack = [(int(node_id), dict(rule))]
    while stack:
        node, bounds = stack.pop()
        left, right = int(left_children[node]), int(right_children[node])
        if left < 0 and right < 0:
            splits = {key: dict(bound) for key, bound in bounds.items()}
            records.append({"splits": splits, "values": float(np.ravel(values[node])[0]) * lr})
            continue
        key = "f" + str(int(features[node]))
        threshold = float(thresholds[node])
        known = bounds.get(key)
        lower, upper = _UNBOUNDED if known is None else (known["lower"], known["upper"])
        left_bounds = dict(bounds)
        left_bounds[key] = {"lower": lower, "upper": min(upper, threshold)}
        right_bounds = dict(bounds)
        right_bounds[key] = {"lower": max(lower, threshold), "upper": upper}
        if routes is not None:
            # Missing values reach a child when every split on the feature so far sent them its way.
            held = True if known is None else known.get("missing", True)
            to_left = bool(routes[node])
            left_bounds[key]["missing"] = held and to_left
            right_bounds[key]["missing"] = held and not to_left
        if right >= 0:
            stack.append((right, right_bounds))
        if left >= 0:
            stack.append((left, left_bounds))
    return records


def sklearn_tree_arrays(tree, value=None, routes=False):
    """The per-node arrays ``search_nodes`` reads, from a fitted scikit-learn tree (an
    estimator's ``tree_``); ``value`` replaces the tree's own node values. With ``routes``,
    "missing_left" holds the side to which each node sends missing values, as the fitted
    tree stores it."""
    arrays = {
        "value": tree.value if value is None else value,
        "feature": tree.feature,
        "threshold": tree.threshold,
        "children_left": tree.children_left,
        "children_right": tree.children_right,
    }
    if routes:
        arrays["missing_left"] = tree.missing_go_to_left
    return arrays


def accepts_missing(model):
    """Whether a fitted scikit-learn model takes missing values: then its trees route them
    (``missing_go_to_left``), also where no training row missed a value."""
    try:
        from sklearn.utils import get_tags
    except ImportError:  # scikit-learn before 1.6
        return bool(model._get_tags().get("allow_nan", False))
    return bool(get_tags(model).input_tags.allow_nan)


def class_one_share(tree):
    """Per node of a fitted scikit-learn classification tree, the share of class 1 in its
    class weights."""
    class_weights = tree.value[:, 0, :]
    return class_weights[:, 1] / np.sum(class_weights, axis=1, dtype=float)
