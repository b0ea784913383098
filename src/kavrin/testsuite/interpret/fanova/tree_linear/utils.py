"""Leaf records of fitted linear-leaf trees, and the spline basis of the neural-tree purification."""

from __future__ import annotations

import numpy as np
from scipy.interpolate import BSpline

_UNBOUNDED = {"lower": -np.inf, "upper": np.inf}


def split_key(column):
    """The split key of a column: "f" and the column's index in decimal."""
    return "f" + str(int(column))


def key_column(key):
    """The column index of a split key ("f12" gives 12); any other text raises ``ValueError``."""
    if not (isinstance(key, str) and key[:1] == "f" and key[1:].isdigit()):
        raise ValueError("%r is not a split key; split keys are 'f' followed by a column index" % (key,))
    return int(key[1:])


def _narrowed(bounds, key, threshold, missing_left=None):
    """The bounds of the two children of a split of ``key`` at ``threshold``: (left, right).

    The left child takes the values up to and including the threshold. With
    ``missing_left`` (a tree that routes missing values), each child's interval also says
    whether missing values reach it ("missing"): they do where every split on the feature
    so far sent them its way.
    """
    known = bounds.get(key, _UNBOUNDED)
    left = dict(bounds)
    left[key] = {"lower": known["lower"], "upper": min(known["upper"], threshold)}
    right = dict(bounds)
    right[key] = {"lower": max(known["lower"], threshold), "upper": known["upper"]}
    if missing_left is not None:
        reached = known.get("missing", True)
        left[key]["missing"] = reached and missing_left
        right[key]["missing"] = reached and not missing_left
    return left, right


def _record(bounds, coef, intercept):
    splits = {key: dict(bound) for key, bound in bounds.items()}
    return {"splits": splits, "coef": coef, "intercept": intercept}


def _check_lgbm_split(node):
    decision = node.get("decision_type", "<=")
    if decision != "<=":
        raise ValueError("The LightGBM tree splits feature %s with the decision type %r: only numerical splits "
                         "('<=') can be read into effects; train without categorical features."
                         % (node.get("split_feature"), decision))
    if node.get("missing_type") == "Zero" and bool(node.get("default_left", True)) != (0.0 <= node["threshold"]):
        # Zero counts as missing there and goes the other way than its value would: no
        # interval of the feature describes that route.
        raise ValueError("The LightGBM tree sends zeros of feature %s to the side opposite to their value "
                         "(zero_as_missing): its effects cannot be read; train with zero_as_missing=False."
                         % node.get("split_feature"))


def _lgbm_missing_left(node):
    """Whether a LightGBM split sends a missing value (NaN) to its left child. Where the
    feature had missing values at training ("NaN"), or zeros count as missing ("Zero"), the
    node's default child takes them; otherwise LightGBM reads NaN as 0."""
    if node.get("missing_type", "None") in ("NaN", "Zero"):
        return bool(node.get("default_left", True))
    return 0.0 <= float(node["threshold"])


def search_nodes_lgbm(tree_structure, rule=None, lr=1.0, *, n_features):
    """List the leaves of one tree of a LightGBM model dump as linear leaf records.

    Parameters
    ----------
    tree_structure : dict
        The tree's "tree_structure" from ``booster_.dump_model()``: internal nodes hold
        "split_feature", "threshold", "decision_type", "left_child" and "right_child";
        leaves hold "leaf_value" and, in linear trees, "leaf_const", "leaf_features" and
        "leaf_coeff".
    rule : dict, default=None
        The bounds that the path to ``tree_structure`` sets (split key to {"lower",
        "upper"}); read, never changed.
    lr : float, default=1.0
        The tree's shrinkage. LightGBM stores every leaf already multiplied by it, so the
        records take the dumped values as they stand.
    n_features : int
        The number of model features: the length of every record's "coef".

    Returns
    -------
    list of dict
        One record per leaf, depth first with the left subtree first: "splits" (split key
        to the leaf's interval {"lower", "upper", "missing"}; a node's left child takes the
        values up to its threshold, the right child those above it, and "missing" says
        whether missing values of the feature reach the leaf, as the nodes route them),
        "coef" (the leaf's linear coefficients, one per model feature, zero for the
        features its model does not use), "intercept" (its constant term; "leaf_value" for
        a constant leaf), "linear_features" (the columns its linear model reads) and
        "missing_output" (what the leaf outputs where one of those columns is missing:
        LightGBM then gives its constant "leaf_value" in place of the linear model).

    Raises
    ------
    ValueError
        For a categorical split, or a split that routes zeros against their value.
    """
    del lr  # LightGBM applies the shrinkage to the leaves it stores
    records = []
    stack = [(tree_structure, dict(rule or {}))]
    while stack:
        node, bounds = stack.pop()
        if "left_child" not in node:
            coef = np.zeros(n_features)
            features = [int(feature) for feature in node.get("leaf_features") or []]
            if features:
                np.add.at(coef, np.asarray(features, dtype=np.int64), np.asarray(node["leaf_coeff"], dtype=float))
            record = _record(bounds, coef, float(node.get("leaf_const", node["leaf_value"])))
            record["linear_features"] = features
            record["missing_output"] = float(node["leaf_value"])
            records.append(record)
            continue
        _check_lgbm_split(node)
        left, right = _narrowed(bounds, split_key(node["split_feature"]), float(node["threshold"]),
                                _lgbm_missing_left(node))
        stack.append((node["right_child"], right))
        stack.append((node["left_child"], left))
    return records


def child_positions(nodes):
    """The children lists of a GLM tree's tree record, from its node mapping: per node in
    the mapping's order, -2 for a leaf, else the child's id minus 1 (its position)."""
    lefts = [-2 if node["is_leaf"] else node["left_child_id"] - 1 for node in nodes.values()]
    rights = [-2 if node["is_leaf"] else node["right_child_id"] - 1 for node in nodes.values()]
    return lefts, rights


def search_records(coefs, intercepts, thresholds, features, children, learning_rates):
    """The leaf records of a list of trees, given per tree its tree-record entries: one
    ``search_nodes_glmtree`` from the root of each, with its own learning rate."""
    leaf_table = []
    for position in range(len(coefs)):
        record = {"coef": coefs[position], "intercept": intercepts[position], "threshold": thresholds[position],
                  "feature": features[position], "children_left": children[position][0],
                  "children_right": children[position][1]}
        leaf_table.extend(list(search_nodes_glmtree(tree=record, node_id=0, rule={},
                                                    lr=float(learning_rates[position]))))
    return leaf_table


def search_nodes_glmtree(tree, node_id=0, rule=None, lr=1.0):
    """List the leaves below one node of a GLM tree record as linear leaf records.

    Parameters
    ----------
    tree : dict
        Per-node entries, node 0 being the root: "coef" (one row of coefficients per
        node), "intercept" (one value per node, as a column or flat), "threshold",
        "feature", "children_left" and "children_right" (-2, or any negative number, on a
        leaf).
    node_id : int, default=0
        The node to start from.
    rule : dict, default=None
        The bounds that the path to ``node_id`` sets; read, never changed.
    lr : float, default=1.0
        The tree's learning rate: every leaf's coefficients and intercept are multiplied
        by it.

    Returns
    -------
    list of dict
        One record per leaf, depth first with the left subtree first: "splits" (the left
        child of a node takes the values up to its threshold), "coef" (the leaf's row of
        "coef" times ``lr``) and "intercept" (its intercept times ``lr``). A node that is
        itself a leaf gives one record with empty "splits".
    """
    coefs = np.asarray(tree["coef"], dtype=float)
    intercepts = tree["intercept"]
    features, thresholds = tree["feature"], tree["threshold"]
    left_children, right_children = tree["children_left"], tree["children_right"]
    records = []
    stack = [(int(node_id), dict(rule or {}))]
    while stack:
        node, bounds = stack.pop()
        left_child, right_child = int(left_children[node]), int(right_children[node])
        if left_child < 0 and right_child < 0:
            intercept = float(np.ravel(intercepts[node])[0])
            records.append(_record(bounds, coefs[node] * lr, intercept * lr))
            continue
        left, right = _narrowed(bounds, split_key(features[node]), float(thresholds[node]))
        if right_child >= 0:
            stack.append((right_child, right))
        if left_child >= 0:
            stack.append((left_child, left))
    return records


def create_basis(x, degree, knot_vector):
    """The B-spline basis of one feature.

    Parameters
    ----------
    x : array-like of shape (n_samples, 1) or (n_samples,)
        The feature's values.
    degree : int
        The splines' degree.
    knot_vector : array-like
        Non-decreasing knots, the boundary knots repeated ``degree + 1`` times.

    Returns
    -------
    ndarray of shape (n_samples, len(knot_vector) - degree - 1)
        The value of every basis function at every row. Beyond the boundary knots the
        outer polynomial pieces go on; a missing value gives a row of NaN; a knot vector
        without extent (a feature that never varies) gives zeros, so that such a feature
        adds nothing.
    """
    values = np.asarray(x, dtype=float).reshape(-1)
    knots = np.asarray(knot_vector, dtype=float)
    degree = int(degree)
    basis = np.zeros((values.shape[0], knots.shape[0] - degree - 1))
    if not knots[-1] > knots[0]:
        return basis
    finite = np.isfinite(values)
    if np.any(finite):
        basis[finite] = BSpline.design_matrix(values[finite], knots, degree, extrapolate=True).toarray()
    basis[~finite] = np.nan
    return basis
