"""Effects of a fitted neural tree: raw pairwise interactions, purified into spline main effects."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy.special import expit
from sklearn.linear_model import RidgeCV

from kavrin.testsuite.interpret.fanova.constants import EFFECT_NAME
from kavrin.testsuite.interpret.fanova.tree_constant.base import as_rows
from kavrin.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase, selector
from kavrin.testsuite.interpret.fanova.tree_linear.utils import (
    child_positions,
    create_basis,
    key_column,
    search_records,
)

_DEGREE = 1
_N_KNOTS = 20
# Quantiles kept a feature: its observed values, in a record whose size does not grow with
# the rows; the purification draws from them.
N_QUANTILES = 1000
MARGINALS_KIND = "observed quantiles"


def _numpy(tensor):
    return tensor.detach().cpu().numpy()


def observed_marginals(X, names=None):
    """Each feature's observed values, summarised over all the rows of ``X``.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows; a missing value is left out of its feature.
    names : list of str, default=None
        The features' names, for the message about a feature without values.

    Returns
    -------
    dict
        Per feature, its smallest and largest value and ``N_QUANTILES`` quantiles, each an
        observed value, at the levels (k + 1/2) / ``N_QUANTILES``: drawing from them is
        drawing from the feature's values, whatever the number or the order of the rows.
    """
    rows = np.asarray(X.to_numpy() if hasattr(X, "to_numpy") else X, dtype=float)
    if rows.ndim != 2 or rows.shape[0] == 0:
        raise ValueError("X must be a two-dimensional matrix with at least one row")
    levels = (np.arange(N_QUANTILES) + 0.5) / N_QUANTILES
    quantiles = np.empty((N_QUANTILES, rows.shape[1]))
    lowest, highest = np.empty(rows.shape[1]), np.empty(rows.shape[1])
    for column in range(rows.shape[1]):
        values = rows[:, column]
        values = values[np.isfinite(values)]
        if values.size == 0:
            name = "column %d" % column if names is None else repr(names[column])
            raise ValueError("Feature %s has no value in the rows given: its effects have no measure to be "
                             "purified under" % name)
        quantiles[:, column] = np.quantile(values, levels, method="inverted_cdf")
        lowest[column], highest[column] = values.min(), values.max()
    return {"kind": MARGINALS_KIND, "quantiles": quantiles, "min": lowest, "max": highest}


def _knot_vector(quantiles, lowest, highest):
    """The degree-1 knot vector of a feature: its smallest and largest value, each repeated,
    around interior knots at quantiles of its observed values (duplicates dropped), so that
    the knots lie where the values do, however long the feature's tails."""
    levels = np.arange(1, _N_KNOTS + 1) / (_N_KNOTS + 1)
    interior = np.unique(np.quantile(quantiles, levels, method="inverted_cdf"))
    interior = interior[(interior > lowest) & (interior < highest)]
    return np.concatenate([[lowest] * (_DEGREE + 1), interior, [highest] * (_DEGREE + 1)]).astype(float)


class InterpretNeuralTree(InterpretLinearTreeBase):
    """Unwrap a fitted neural tree into FANOVA.

    A neural tree is a sum of single-split trees whose two leaves hold linear models of
    every feature, blended by logistic gates of the split feature. The decomposition runs in
    three steps:

    1. ``_leaf_flatting`` reads the network's parameters, rebuilds every tree as a
       three-node tree record and lists the leaves of all trees as linear leaf records,
       each scaled by its tree's output weight;
    2. ``_leaf_rearrangement`` groups the leaves by split feature and spreads each group
       over the pairs that its split feature forms with every other feature: the effect of
       the split feature and its own coefficient is assigned evenly to the corresponding
       interactions, every other coefficient to its own pair; these are the raw
       interactions;
    3. ``_effects_purification`` fits, on one synthetic sample, a degree-1 spline in each
       of the pair's features plus a constant to each raw interaction (ridge regression
       with a cross-validated penalty), moves the centred splines into main effects and
       the constants into ``intercept_``, and keeps the residual as the interaction. The
       sample draws each feature on its own from its observed values (the product of the
       marginals, as the tree extractors purify under), and the interior knots lie at
       quantiles of those values.

    With one feature there is no pair: the trees are the feature's main effect, whole, and
    purification centres it.

    The effect prediction of the neural tree differs from that of the other linear-tree
    extractors (its effects are soft-gated, not binned), so ``_predict_effect`` and
    ``_predict_raw_effects`` are overridden. ``intercept_`` includes the bias of the
    network's output layer, so that the intercept plus every effect is the network's output.

    Parameters
    ----------
    model : object
        The fitted neural tree: ``net_`` (``output_layer``, ``w``, ``b``,
        ``split_threshold``), ``split_feature_indice_list_``, ``estimator.estimators_``,
        ``nn_temperature`` and, for purification, its features' observed values
        ``fanova_marginals_``.
    feature_names : list of str
        The model's features, in column order.
    feature_types : list of str
        Their types.
    purification : bool, default=True
        Whether to purify the raw interactions. Purification draws from each feature's
        observed values, which the model keeps at fitting (``fanova_marginals_``, see
        :func:`observed_marginals`) or :meth:`set_data` gives; without them the effects wait.
    sample_size : int, default=10000
        Rows of the purification's synthetic sample.

    Attributes
    ----------
    explained_share_ : float
        Share of the network output's variance over the synthetic sample that the effects
        carry: 1.0 when they rebuild the whole output.
    explained_share_rows_ : int or None
        The rows of the synthetic sample it was measured on (None without purification,
        where nothing is measured).
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=10000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_gate_cache", None)
        return state

    # ------------------------------------------------------------------ evaluation

    def _group_gates(self, values, split_all, temperature):
        """The gate of every leaf of a split-feature group at every value of its split feature.

        The gates of a group depend on its split feature alone, and every pair of the group
        reads the same ones: they are kept for the last values seen, per group, so that a
        group's gates are computed once for all its pairs.
        """
        cache = self.__dict__.setdefault("_gate_cache", {})
        kept = cache.get(id(split_all))
        if kept is not None and kept[0] is split_all and kept[1].shape == values.shape \
                and np.array_equal(kept[1], values, equal_nan=True):
            return kept[2]
        bounds = split_all.to_numpy(dtype=float)
        lower, upper = bounds[:, 0], bounds[:, 1]
        column = values[:, None]
        # 1 - expit((x - upper) / T) below a threshold, expit((x - lower) / T) above it: an
        # open side's factor is exactly 1.
        with np.errstate(invalid="ignore"):
            gates = expit((column - lower) / temperature) * expit((upper - column) / temperature)
        cache[id(split_all)] = (split_all, values.copy(), gates)
        return gates

    def _pred_func_neural_tree(self, inputs, fidx, split_fidx, split_all, coef_all, intercept_all, temperature,
                               denominator_list):
        """Internal function for calculating the raw interaction outputs before purification."""
        inputs = np.asarray(inputs, dtype=float)
        gates = self._group_gates(inputs[:, split_fidx], split_all, temperature)
        coefs = coef_all.to_numpy(dtype=float)
        intercepts = intercept_all.to_numpy(dtype=float).reshape(-1)
        # One linear term per feature of the effect (two for a pair, one for the main effect
        # of a one-feature model), then the leaves' intercepts: one divisor each.
        output = gates @ intercepts / denominator_list[len(fidx)]
        for column, denominator in zip(fidx, denominator_list):
            output = output + gates @ coefs[:, column] / denominator * inputs[:, column]
        return output

    def _predict_func_1d_gam(self, inputs, fidx, degree, knot_vector, coef, mean):
        """Internal function for calculating the 1d main effect outputs after purification."""
        column = np.asarray(inputs, dtype=float)[:, [fidx]]
        return create_basis(column, degree, knot_vector) @ coef - mean

    def _predict_func_1d_neural_tree(self, inputs, func_kwargs_neural_tree, mean):
        """The main effect of a one-feature model: its soft-gated trees, centred."""
        output = 0
        for kwargs in func_kwargs_neural_tree:
            output = output + self._pred_func_neural_tree(inputs=inputs, **kwargs)
        return output - mean

    def _predict_func_2d_gam(self, inputs, func_kwargs_neural_tree, fidx, degree, knot_vector1, knot_vector2, coef,
                             intercept):
        """Internal function for calculating the 2d interaction outputs after purification."""
        inputs = np.asarray(inputs, dtype=float)
        output = 0
        for kwargs in func_kwargs_neural_tree:
            output = output + self._pred_func_neural_tree(inputs=inputs, **kwargs)
        basis = np.hstack([create_basis(inputs[:, [fidx[0]]], degree, knot_vector1),
                           create_basis(inputs[:, [fidx[1]]], degree, knot_vector2)])
        return output - (basis @ coef + intercept)

    def _entry_values(self, entry, X):
        if not self.purification:
            return sum((self._pred_func_neural_tree(inputs=X, **kwargs) for kwargs in entry["func_kwargs_list"]),
                       np.zeros(len(X)))
        if len(entry["fidx"]) == 1:
            return sum(((self._predict_func_1d_gam if "knot_vector" in term else self._predict_func_1d_neural_tree)(
                inputs=X, **term) for term in entry["func_kwargs_list"]), np.zeros(len(X)))
        if len(entry["fidx"]) == 2:
            return self._predict_func_2d_gam(inputs=X, **entry["func_kwargs"])
        return np.zeros(len(X))

    def _predict_effect(self, fidx, X):
        """Get the raw prediction of given feature idx."""
        wanted = selector(fidx)
        for group in self.effects_.values():
            for entry in group.values():
                if tuple(entry["fidx"]) == wanted:
                    return np.asarray(self._entry_values(entry, X), dtype=float)
        return np.zeros(len(X))

    def _predict_raw_effects(self, X):
        """Get the raw prediction using the unwrapped model."""
        prediction = self.intercept_ * np.ones(len(X))
        for group in self.effects_.values():
            for entry in group.values():
                prediction += self._entry_values(entry, X)
        return prediction

    # ------------------------------------------------------------------ decomposition

    def _leaf_flatting(self):
        net = self.model.net_
        learning_rates = _numpy(net.output_layer.weight).reshape(-1)
        coefs, intercepts, thresholds, features, children = [], [], [], [], []
        for position, tree in enumerate(self.model.estimator.estimators_):
            nodes = tree.tree_
            leaf_coefs = _numpy(net.w)[:, [2 * position, 2 * position + 1]]
            coefs.append(np.hstack([np.zeros((self.n_features_in_, 1)), leaf_coefs]).T)
            intercepts.append(np.array([0.0, *_numpy(net.b)[[2 * position, 2 * position + 1]]]))
            thresholds.append([_numpy(net.split_threshold)[position], -2, -2])
            features.append([self.model.split_feature_indice_list_[position], -2, -2])
            children.append(child_positions(nodes))
        leaf_table = search_records(coefs, intercepts, thresholds, features, children, learning_rates)
        # The output layer's bias is part of the network's output but of no tree: it starts
        # the intercept, so that the intercept plus the effects rebuild the output.
        bias = getattr(net.output_layer, "bias", None)
        return leaf_table, 0.0 if bias is None else float(_numpy(bias).reshape(-1).sum())

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        keys = []
        for record in self.leaf_nodes_:
            row = list(record["splits"])
            keys.append(tuple(sorted(row + ["none"] * (2 - len(row)), key=_key_order)))
        # Groups in column order of their split feature: a pair's keyword sets then come in
        # the order of its columns whatever the number of features.
        groups = sorted(set(keys), key=lambda row: [_key_order(key) for key in row])
        temperature = self.model.nn_temperature
        n_features = self.n_features_in_
        entries = {}
        for group in groups:
            members = [position for position, row in enumerate(keys) if row == group]
            split = key_column(group[0])
            records = [self.leaf_nodes_[position] for position in members]
            entries[self.feature_names[split]] = {
                "fidx": split,
                "split_all": pd.DataFrame([record["splits"][group[0]] for record in records])[["lower", "upper"]],
                "coef_all": pd.DataFrame([np.asarray(record["coef"], dtype=float) for record in records]),
                "intercept_all": pd.DataFrame([float(np.ravel(record["intercept"])[0]) for record in records]),
                "temperature": temperature,
            }
        mains, interaction = {}, {}
        for entry in entries.values():
            split = entry["fidx"]
            if n_features == 1:
                # No pair to spread over: the trees are the feature's main effect, whole.
                kwargs = {"fidx": [split], "split_fidx": split, "split_all": entry["split_all"],
                          "coef_all": entry["coef_all"], "intercept_all": entry["intercept_all"],
                          "temperature": entry["temperature"], "denominator_list": [1, 1]}
                mains[self.feature_names[split]] = {"fidx": [split], "func_kwargs_list": [kwargs]}
            for other in range(n_features):
                denominators = [n_features - 1] * 3
                if other == split:
                    continue
                if split < other:
                    pair = [split, other]
                    denominators[1] = 1
                else:
                    pair = [other, split]
                    denominators[0] = 1
                name = self.feature_names[pair[0]] + " & " + self.feature_names[pair[1]]
                kwargs = {"fidx": pair, "split_fidx": split, "split_all": entry["split_all"],
                          "coef_all": entry["coef_all"], "intercept_all": entry["intercept_all"],
                          "temperature": entry["temperature"], "denominator_list": denominators}
                if name not in interaction:
                    interaction[name] = {"fidx": pair, "func_kwargs_list": [kwargs]}
                else:
                    interaction[name]["func_kwargs_list"].append(kwargs)
        self.effects_[EFFECT_NAME[1]] = mains
        self.effects_[EFFECT_NAME[2]] = interaction

    # ------------------------------------------------------------------ observed values

    def count_marginals(self, X, n_jobs=None):
        """Each feature's observed values over all the rows of ``X`` (:func:`observed_marginals`),
        on the scale of the network's inputs; ``n_jobs`` is accepted for the models' common call."""
        del n_jobs
        return observed_marginals(as_rows(X, self.n_features_in_, by_rows=False), self.feature_names)

    def _checked_marginals(self, marginals):
        n_features = self.n_features_in_
        if not (isinstance(marginals, dict) and marginals.get("kind") == MARGINALS_KIND
                and np.shape(marginals.get("quantiles")) == (N_QUANTILES, n_features)
                and np.shape(marginals.get("min")) == (n_features,) and np.shape(marginals.get("max")) == (n_features,)):
            raise ValueError("marginals must be the record of observed_marginals(X) over rows of the model's %d "
                             "features" % n_features)
        return marginals

    def _kept_marginals(self):
        kept = getattr(self.model, "fanova_marginals_", None)
        return None if kept is None else self._checked_marginals(kept)

    @staticmethod
    def _same_marginals(first, second):
        if first is None or second is None:
            return first is second
        return all(np.array_equal(first[key], second[key]) for key in ("quantiles", "min", "max"))

    def _synthetic_sample(self):
        """``sample_size`` rows, each column drawn on its own from the feature's observed values
        (every kept quantile equally often), in an order of NumPy's global generator."""
        quantiles = np.asarray(self.marginals_["quantiles"], dtype=float)
        picks = (np.arange(self.sample_size) * quantiles.shape[0]) // self.sample_size
        return np.column_stack([np.random.permutation(quantiles[picks, index])
                                for index in range(self.n_features_in_)])

    def _leaf_output(self, X):
        """The network's output straight from the leaf records: every leaf's gate times its
        linear model, plus the output layer's bias."""
        output = np.full(len(X), self.leaf_intercept_)
        temperature = self.model.nn_temperature if self.leaf_nodes_ else 1.0
        for record in self.leaf_nodes_:
            (key, bounds), = record["splits"].items()
            values = X[:, key_column(key)]
            gate = expit((values - bounds["lower"]) / temperature) * expit((bounds["upper"] - values) / temperature)
            output += gate * (X @ np.asarray(record["coef"], dtype=float) + float(np.ravel(record["intercept"])[0]))
        return output

    def _effects_purification(self):
        if self.marginals_ is None:
            return
        np.random.seed(0)
        sample = self._synthetic_sample()
        # A network without trees leaves no tables: it purifies to its bias alone.
        mains = self.effects_.setdefault(EFFECT_NAME[1], {})
        interactions = self.effects_.setdefault(EFFECT_NAME[2], {})
        running = 0.0
        # What the effects carry of the output at every sample row, against the output itself.
        carried = np.full(len(sample), self.leaf_intercept_)
        for entry in list(mains.values()):
            # A one-feature model's main effect is its trees: centred, its mean to the intercept.
            raw = self._predict_func_1d_neural_tree(sample, entry["func_kwargs_list"], 0.0)
            carried += raw
            mean = float(np.mean(raw))
            entry["func_kwargs_list"] = [{"func_kwargs_neural_tree": entry["func_kwargs_list"], "mean": mean}]
            running += mean
        knots = {index: _knot_vector(self.marginals_["quantiles"][:, index], self.marginals_["min"][index],
                                     self.marginals_["max"][index]) for index in range(self.n_features_in_)}
        # A feature's basis on the sample is the same in every interaction that holds it.
        bases = {}
        for key, entry in interactions.items():
            first, second = entry["fidx"]
            pair_sample = np.zeros(sample.shape)
            pair_sample[:, [first, second]] = sample[:, [first, second]]
            for index in (first, second):
                if index not in bases:
                    bases[index] = create_basis(sample[:, [index]], _DEGREE, knots[index])
            basis1, basis2 = bases[first], bases[second]
            response = 0.0
            for kwargs in entry["func_kwargs_list"]:
                response = response + self._pred_func_neural_tree(pair_sample, **kwargs)
            carried += response
            ridge = RidgeCV().fit(np.hstack([basis1, basis2]), response)
            intercept, coef = float(ridge.intercept_), np.asarray(ridge.coef_, dtype=float)
            coef1, coef2 = coef[:basis1.shape[1]], coef[basis1.shape[1]:]
            means = {first: float(np.mean(basis1 @ coef1)), second: float(np.mean(basis2 @ coef2))}
            for index, part in ((first, coef1), (second, coef2)):
                term = {"fidx": index, "degree": _DEGREE, "knot_vector": knots[index], "coef": part,
                        "mean": means[index]}
                name = self.feature_names[index]
                if name not in mains:
                    mains[name] = {"fidx": [index], "func_kwargs_list": [term]}
                else:
                    mains[name]["func_kwargs_list"].append(term)
            interactions[key] = {"fidx": entry["fidx"], "func_kwargs": {
                "func_kwargs_neural_tree": entry["func_kwargs_list"], "fidx": entry["fidx"], "degree": _DEGREE,
                "knot_vector1": knots[first], "knot_vector2": knots[second], "coef": coef, "intercept": intercept}}
            running += intercept + means[first] + means[second]
        self.intercept_ = self.leaf_intercept_ + running
        output = self._leaf_output(sample)
        left_out = float(np.var(output - carried))
        self._explained_share = 1.0 if left_out == 0.0 else 1.0 - left_out / max(float(np.var(output)),
                                                                                  np.finfo(float).tiny)
        self.purified_ = True

    @property
    def explained_share_(self):
        """Share of the network output's variance over the synthetic sample that the effects
        carry (1.0 without purification, where the raw effects hold every leaf)."""
        self._ready()
        return self._explained_share if self.purification else 1.0

    @property
    def explained_share_rows_(self):
        """The number of rows of the synthetic sample the explained share was measured on
        (None without purification: the raw effects hold every leaf, nothing is measured)."""
        self._ready()
        return self.sample_size if self.purification else None


def _key_order(key):
    """Split keys in column order, the filler "none" last."""
    return (1, 0) if key == "none" else (0, key_column(key))
