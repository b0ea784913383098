"""Leaf records of a fitted CatBoost model, read from its symmetric trees."""

from __future__ import annotations

import numpy as np

from kavrin.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase


# The side of a split (the leaf-index bit) that a missing value takes under each of CatBoost's
# per-feature treatments: a split holds when the value is above its border.
_MISSING_SIDE = {"AsFalse": "0", "AsIs": "0", "AsTrue": "1"}


class InterpretCATBoost(InterpretConstantTreeBase):
    """Functional-ANOVA effects of a fitted CatBoost model on numerical features.

    Every tree is symmetric: split k of a tree sends the values above its border to the side
    given by bit k of the leaf index. The split values are CatBoost's own borders (float32
    numbers), so leaf intervals hold their upper end (lower < x <= upper). Missing values go
    where the model sends them, feature by feature: above every border for a feature that
    had missing values in training under ``nan_mode="Max"``, below every border otherwise
    (under "Min", and for a feature that had none, whatever the mode); a model that forbids
    them ("Forbidden") gives its effects no missing cell. The effects
    rebuild the model's raw output (``prediction_type="RawFormulaVal"``): the model's
    scale multiplies the leaf values and its bias joins the intercept. CatBoost reads
    its trees through private members, which this extractor is tested against for the
    CatBoost release pinned by the package. A tree that is not symmetric (the
    "Depthwise" and "Lossguide" grow policies) and a model with categorical features
    (``cat_features``) are refused with ``ValueError``.

    Parameters
    ----------
    model : CatBoostRegressor or CatBoostClassifier
        The fitted model.
    feature_names, feature_types, purification, tolerance, sample_size
        As for ``InterpretConstantTreeBase``.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def _leaf_flatting(self):
        self._check_numerical_splits()
        leaf_nodes = []
        intercept = 0
        offset = 0
        leaf_values = self.model.get_leaf_values()
        leaf_counts = self.model._object._get_tree_leaf_counts()
        borders = self.model.get_borders()
        missing_sides = self._missing_sides()
        for tree in range(self.model.tree_count_):
            n_leaves = leaf_counts[tree]
            values = leaf_values[offset:offset + n_leaves]
            features, text_values = [], []
            for split in self.model._get_tree_splits(tree, None):
                parts = split.split(", bin=")
                features.append(int(parts[0]))
                text_values.append(float(parts[1]))
            depth = int(np.log2(n_leaves))
            if len(features) != depth or 2 ** depth != n_leaves:
                # Only a symmetric tree reads its leaf's side of every split from the leaf's bits.
                raise ValueError("CatBoost tree %d is not symmetric (%d leaves, %d splits): its leaves cannot be read. "
                                 "Train with grow_policy='SymmetricTree' to interpret the model."
                                 % (tree, n_leaves, len(features)))
            thresholds = []
            for feature, text_value in zip(features, text_values):
                feature_borders = np.asarray(borders[feature], dtype=float)
                thresholds.append(float(feature_borders[np.argmin(np.abs(feature_borders - text_value))]))
            offset += n_leaves
            sides = None if missing_sides is None else [missing_sides[feature] for feature in features]
            for leaf in range(n_leaves):
                code = format(leaf, "0%db" % depth)[::-1] if depth > 0 else ""
                splits = {}
                valid = True
                for k, (feature, threshold) in enumerate(zip(features, thresholds)):
                    key = "f" + str(feature)
                    if key not in splits:
                        splits[key] = {"upper": np.inf, "lower": -np.inf}
                        if sides is not None:
                            splits[key]["missing"] = True
                    if sides is not None:
                        splits[key]["missing"] = splits[key]["missing"] and code[k] == sides[k]
                    if code[k] == "0":
                        splits[key]["upper"] = min(threshold, splits[key]["upper"])
                    else:
                        splits[key]["lower"] = max(threshold, splits[key]["lower"])
                    if splits[key]["upper"] < splits[key]["lower"]:
                        valid = False
                if not valid:
                    continue
                if not splits:
                    intercept += values[leaf]
                    continue
                leaf_nodes.append({"splits": splits, "values": values[leaf]})
        return leaf_nodes, intercept

    def _missing_sides(self):
        """Per feature index, the side of its splits that a missing value takes: "0" (at or
        below the border) or "1" (above); None for a model that refuses missing values.

        The side is the model's own per feature, not its ``nan_mode``: CatBoost sends a
        missing value above every border only for a feature that had missing values in
        training under "Max"; a feature that had none compares its missing value as it is,
        and no comparison with a border holds, so it goes below even under "Max".
        """
        if self.model.get_all_params().get("nan_mode") not in ("Min", "Max"):
            return None
        sides = {}
        for feature, treatment in self.model._get_nan_treatments().items():
            if treatment not in _MISSING_SIDE:
                raise ValueError("CatBoost feature %d treats missing values as %r, which is none of %s: its "
                                 "missing values cannot be routed" % (feature, treatment, ", ".join(_MISSING_SIDE)))
            sides[int(feature)] = _MISSING_SIDE[treatment]
        return sides

    def _check_numerical_splits(self):
        """Refuse a model with categorical features: its splits on them (one-hot values, target
        statistics of categories) are no intervals of a feature's values."""
        indices = list(self.model.get_cat_feature_indices())
        if not indices:
            return
        own_names = getattr(self.model, "feature_names_", None) or []
        names = [self.feature_names[index] if index < len(self.feature_names) else own_names[index]
                 for index in indices]
        raise ValueError("The CatBoost model has the categorical features %s (cat_features): only numerical "
                         "splits can be read into effects; train without categorical features."
                         % ", ".join(repr(name) for name in names))

    def _margin_scale_and_bias(self):
        scale, bias = self.model.get_scale_and_bias()
        bias = np.ravel(bias)
        if bias.size != 1:
            raise ValueError("the model has %d outputs; effects are built for models with one" % bias.size)
        return float(scale), float(bias[0])
