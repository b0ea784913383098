"""The base of the linear-leaf tree extractors: leaf records turned into binned linear effects."""

from __future__ import annotations

import copy
import numbers

import numpy as np

from kavrin.testsuite.interpret.fanova.constants import EFFECT_NAME
from kavrin.testsuite.interpret.fanova.tree_constant.base import as_rows, effect_key, effect_name, sorted_sample
from kavrin.testsuite.interpret.fanova.tree_linear.utils import key_column
from kavrin.utils.constants import NUMERICAL
from kavrin.utils.parallel import limit_threads

MAIN, PAIR = EFFECT_NAME[1], EFFECT_NAME[2]

# Purification stops once every remaining row or column mean of an interaction is below
# this share of the interaction's spread over the sample; it converges geometrically, so
# the cap on sweeps is only reached by a tolerance below the rounding of the sums.
_TOLERANCE = 1e-9
_MAX_SWEEPS = 1000
# Rows of a model's own kept data beyond which a fixed draw is taken.
_RANDOM_STATE = 0


def selector(fidx):
    """The selector of the extractors' own ``_predict_effect`` hook, as a tuple of column
    indexes: an integer (NumPy's too) is a main effect's column, a list the tuple of its
    items in their order; anything else is compared as given. The public evaluations
    normalise their selectors with ``effect_key`` first."""
    if isinstance(fidx, (numbers.Integral, np.integer)) and not isinstance(fidx, bool):
        return (int(fidx),)
    if isinstance(fidx, list):
        return tuple(fidx)
    return fidx


def locate(splits, values):
    """The bin of every value: bin b holds the values above cut point b up to cut point b + 1.

    A value equal to a threshold takes the left child in the trees read here, so it falls in
    the bin that the threshold ends. A missing value gets some bin; its effect is NaN anyway.
    """
    return np.clip(np.searchsorted(splits, values, side="left") - 1, 0, len(splits) - 2)


def binned_sums(lower, upper, values):
    """Cut points and per-bin sums of leaves given by their intervals on one feature.

    Parameters
    ----------
    lower, upper : ndarray of shape (n_leaves,)
        The leaves' intervals (lower, upper]; +-inf for open sides.
    values : ndarray of shape (n_leaves, n_values)
        What each leaf adds on its interval.

    Returns
    -------
    splits : ndarray
        The ascending distinct bounds, from -inf to +inf.
    sums : ndarray of shape (len(splits) - 1, n_values)
        Per bin, the sum over the leaves that cover it.
    """
    splits = np.unique(np.concatenate([lower, upper, [-np.inf, np.inf]]))
    start, stop = np.searchsorted(splits, lower), np.searchsorted(splits, upper)
    # A difference array over the cut grid: a leaf adds at its first bin and takes away
    # past its last, so one cumulative sum fills every bin whatever the number of leaves.
    steps = np.zeros((len(splits), values.shape[1]))
    np.add.at(steps, start, values)
    np.add.at(steps, stop, -values)
    return splits, np.cumsum(steps, axis=0)[:-1]


def binned_sums_2d(lower1, upper1, lower2, upper2, values):
    """Cut points on two features and per-cell sums of leaves given by their rectangles.

    Returns
    -------
    splits1, splits2 : ndarray
        The ascending distinct bounds on each feature, from -inf to +inf.
    sums : ndarray of shape (len(splits1) - 1, len(splits2) - 1, n_values)
    """
    splits1 = np.unique(np.concatenate([lower1, upper1, [-np.inf, np.inf]]))
    splits2 = np.unique(np.concatenate([lower2, upper2, [-np.inf, np.inf]]))
    start1, stop1 = np.searchsorted(splits1, lower1), np.searchsorted(splits1, upper1)
    start2, stop2 = np.searchsorted(splits2, lower2), np.searchsorted(splits2, upper2)
    steps = np.zeros((len(splits1), len(splits2), values.shape[1]))
    np.add.at(steps, (start1, start2), values)
    np.add.at(steps, (stop1, start2), -values)
    np.add.at(steps, (start1, stop2), -values)
    np.add.at(steps, (stop1, stop2), values)
    return splits1, splits2, np.cumsum(np.cumsum(steps, axis=0), axis=1)[:-1, :-1]


def add_piecewise(record, splits, coef, intercept):
    """A main-effect record plus a piecewise-linear function of the same feature, on the
    union of both cut grids."""
    union = np.union1d(record["splits"], splits)
    starts = union[:-1]
    mine = np.searchsorted(record["splits"], starts, side="right") - 1
    theirs = np.searchsorted(splits, starts, side="right") - 1
    return {"fidx": list(record["fidx"]), "splits": union,
            "coef": np.asarray(record["coef"])[mine] + np.asarray(coef)[theirs],
            "intercept": np.asarray(record["intercept"])[mine] + np.asarray(intercept)[theirs]}


def empty_main(column):
    """A main effect that is zero everywhere."""
    return {"fidx": [int(column)], "splits": np.array([-np.inf, np.inf]), "coef": np.zeros(1),
            "intercept": np.zeros(1)}


class LeafTable:
    """The leaf records of a linear-leaf model as arrays.

    Attributes
    ----------
    columns : list of tuple of int
        Per leaf, the columns its path splits on, ascending.
    lower, upper : ndarray of shape (n_leaves, n_features)
        Per leaf and column, its interval (-inf, +inf where the path sets no bound).
    coef : ndarray of shape (n_leaves, n_features)
    intercept : ndarray of shape (n_leaves,)
    """

    def __init__(self, records, n_features):
        n_leaves = len(records)
        self.lower = np.full((n_leaves, n_features), -np.inf)
        self.upper = np.full((n_leaves, n_features), np.inf)
        self.coef = np.zeros((n_leaves, n_features))
        self.intercept = np.zeros(n_leaves)
        self.columns = []
        for position, record in enumerate(records):
            columns = []
            for key, bounds in record["splits"].items():
                column = key_column(key)
                if column >= n_features:
                    raise ValueError("Leaf %d splits on column %d; the model has %d features"
                                     % (position, column, n_features))
                self.lower[position, column] = bounds["lower"]
                self.upper[position, column] = bounds["upper"]
                columns.append(column)
            coef = np.asarray(record["coef"], dtype=float).reshape(-1)
            if coef.shape[0] != n_features:
                raise ValueError("Leaf %d has %d coefficients; the model has %d features"
                                 % (position, coef.shape[0], n_features))
            self.coef[position] = coef
            self.intercept[position] = float(np.ravel(record["intercept"])[0])
            self.columns.append(tuple(sorted(columns)))
        if np.isnan(self.lower).any() or np.isnan(self.upper).any():
            raise ValueError("A leaf interval has a missing bound")
        self.n_keys = np.array([len(columns) for columns in self.columns], dtype=np.int64)

    def groups(self, n_keys):
        """{columns: positions} of the leaves that split on ``n_keys`` columns, ascending."""
        groups = {}
        for position, key in enumerate(self.columns):
            if len(key) == n_keys:
                groups.setdefault(key, []).append(position)
        return {key: np.asarray(groups[key]) for key in sorted(groups)}


class InterpretLinearTreeBase:
    """Functional-ANOVA effects of a tree model whose leaves hold linear models.

    A subclass reads a fitted model: ``_leaf_flatting()`` returns its leaf records and an
    intercept, and ``_leaf_rearrangement()`` adds the records up into ``effects_``, main
    effects under ``EFFECT_NAME[1]`` and pairwise interactions under ``EFFECT_NAME[2]``. A
    main effect holds "fidx" ([column]), ascending cut points "splits" from -inf to +inf,
    and one "coef" and one "intercept" per bin between consecutive cut points; at a value x
    in bin b it is ``intercept[b] + coef[b] * x``. An interaction holds "fidx" ([a, b],
    a < b), "splits1" and "splits2", and "coef1", "coef2" and "intercept" matrices with one
    row per bin of column a: at (x_a, x_b) in cell (p, q) it is ``intercept[p, q] +
    coef1[p, q] * x_a + coef2[p, q] * x_b``. Bins hold their upper end: a value equal to a
    threshold takes the left child, as in the trees. ``intercept_`` carries what no effect
    does, so that the intercept plus every effect is the model's raw output.

    With ``purification``, every interaction hands to the main effects of its two features,
    per bin of each, its average slope in that feature and its mean over the rows of data
    that fall in the bin, until, over the rows of every bin of either feature, it has zero
    mean and no average slope in that feature; then every main effect hands its mean to
    the intercept. The sum of the effects does not change. A bin that no row falls in hands
    over its average slope and mean with the other feature spread as in the rows. The rows
    are those the model kept at fitting (``purification_sample_``), or those given to
    :meth:`set_data`.

    Parameters
    ----------
    model : object
        The fitted model, read by the subclass.
    feature_names : list of str
        The model's features, in column order; distinct.
    feature_types : list of str
        Their types.
    purification : bool, default=True
        Whether to purify the effects.
    sample_size : int, default=1000
        Largest number of rows used for purification.

    Attributes
    ----------
    n_features_in_ : int
    min_, max_, unique_ : list or None
        Per feature, the smallest and largest value and the distinct values seen at fitting,
        as the model keeps them (None where it keeps none).
    leaf_nodes_ : list of dict
        The leaf records of ``_leaf_flatting()``.
    leaf_intercept_ : float
        The intercept of ``_leaf_flatting()``.
    intercept_ : float
        The output that no effect carries.
    effects_ : dict
        The effects, as above.
    sample_ : ndarray or None
        The rows used for purification.
    """

    def __init__(self, *, model, feature_names, feature_types, purification=True, sample_size=1000):
        feature_names = list(feature_names)
        n_features = len(feature_names)
        if len(set(feature_names)) != n_features:
            raise ValueError("feature_names must be distinct; the effects are keyed by them")
        fitted_features = getattr(model, "n_features_in_", None)
        if fitted_features is not None and int(fitted_features) != n_features:
            raise ValueError("The model was fitted on %d features; %d feature names were given"
                             % (int(fitted_features), n_features))
        if isinstance(sample_size, bool) or not isinstance(sample_size, numbers.Integral) or sample_size < 1:
            raise ValueError("sample_size must be a positive integer; got %r" % (sample_size,))
        feature_types = [NUMERICAL] * n_features if feature_types is None else list(feature_types)
        if len(feature_types) != n_features:
            raise ValueError("feature_types must hold one type per feature")
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.sample_size = int(sample_size)
        self.n_features_in_ = n_features
        self.min_ = getattr(model, "min_", None)
        self.max_ = getattr(model, "max_", None)
        self.unique_ = getattr(model, "unique_", None)
        kept = getattr(model, "purification_sample_", None)
        self.sample_ = None if kept is None else self._subsample(kept)
        leaf_nodes, leaf_intercept = self._leaf_flatting()
        self.leaf_nodes_ = list(leaf_nodes)
        self.leaf_intercept_ = float(leaf_intercept)
        self.intercept_ = self.leaf_intercept_
        self.effects_ = {}
        self.purified_ = False
        # The decomposition is the package's own work: its BLAS calls keep to the package's
        # thread count, which holds up on a busy machine.
        with limit_threads():
            self._leaf_rearrangement()
            self._raw_effects = (copy.deepcopy(self.effects_), self.intercept_)
            if self.purification:
                self._effects_purification()

    # ------------------------------------------------------------------ hooks

    def _leaf_flatting(self):
        """Return the leaf records of every tree and the intercept (the subclass reads the model)."""
        raise NotImplementedError

    def _leaf_rearrangement(self):
        """Fill ``effects_`` from ``leaf_nodes_`` (the subclass groups its leaves)."""
        raise NotImplementedError

    # ------------------------------------------------------------------ shared by the subclasses

    def _free_leaves(self, table, mains):
        """Fold the leaves whose path splits on no feature (trees of a single leaf) into the
        effects: their constant goes to the intercept and a slope of theirs to the main effect
        of its feature, on one bin. Returns the intercept; ``mains`` (column to record) grows."""
        free = np.flatnonzero(table.n_keys == 0)
        slopes = table.coef[free].sum(axis=0)
        for column in np.flatnonzero(slopes):
            mains[column] = add_piecewise(mains.get(column, empty_main(column)), np.array([-np.inf, np.inf]),
                                          slopes[[column]], np.zeros(1))
        return self.leaf_intercept_ + float(np.sum(table.intercept[free]))

    def _store(self, mains, pairs, intercept):
        """Write the effects: main effects by column order, interactions by their pair of columns."""
        self.effects_[MAIN] = {self.feature_names[column]: mains[column] for column in sorted(mains)}
        self.effects_[PAIR] = {effect_name(self.feature_names, pair): pairs[pair] for pair in sorted(pairs)}
        self.intercept_ = intercept

    # ------------------------------------------------------------------ data

    def _subsample(self, X, random_state=_RANDOM_STATE):
        rows = as_rows(X, self.n_features_in_)
        if rows.shape[0] == 0:
            raise ValueError("X must hold at least one row")
        return sorted_sample(rows, self.sample_size, random_state)

    @property
    def needs_data(self):
        """Whether purification waits for rows of data (:meth:`set_data`)."""
        return bool(self.purification) and not self.purified_

    def set_data(self, X, random_state=0):
        """Purify the effects over rows of data, in place of the rows the model kept.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows of the data the model was trained on, in the model's column order; at most
            ``sample_size`` of them are drawn (seeded by ``random_state``, NumPy's global
            generator untouched), in their order.
        random_state : int, default=0

        Returns
        -------
        self
        """
        rows = self._subsample(X, random_state)
        if not self.purification or (self.sample_ is not None and np.array_equal(rows, self.sample_)):
            return self
        effects, intercept = self._raw_effects
        self.effects_, self.intercept_ = copy.deepcopy(effects), intercept
        self.sample_ = rows
        with limit_threads():
            self._effects_purification()
        return self

    # ------------------------------------------------------------------ purification

    def _effects_purification(self):
        """Move every interaction's means into main effects and every main effect's mean into
        the intercept, over ``sample_``; without rows, the effects wait for :meth:`set_data`."""
        rows = self.sample_
        if rows is None:
            return
        mains = {record["fidx"][0]: record for record in self.effects_.get(MAIN, {}).values()}
        pairs = {}
        for name, record in self.effects_.get(PAIR, {}).items():
            a, b = record["fidx"]
            pure, row_part, column_part = _purify_pair(record, rows[:, a], rows[:, b])
            pairs[name] = pure
            mains[a] = add_piecewise(mains.get(a, empty_main(a)), record["splits1"], *row_part)
            mains[b] = add_piecewise(mains.get(b, empty_main(b)), record["splits2"], *column_part)
        centred = {}
        intercept = self.intercept_
        for column in sorted(mains):
            record = dict(mains[column])
            values = rows[:, column]
            finite = np.isfinite(values)
            if finite.any():
                bins = locate(record["splits"], values[finite])
                mean = float(np.mean(record["coef"][bins] * values[finite] + record["intercept"][bins]))
                record["intercept"] = record["intercept"] - mean
                intercept += mean
            centred[self.feature_names[column]] = record
        self.effects_[MAIN] = centred
        self.effects_[PAIR] = pairs
        self.intercept_ = intercept
        self.purified_ = True

    # ------------------------------------------------------------------ evaluation

    def _entries(self):
        for group in (MAIN, PAIR):
            yield from self.effects_.get(group, {}).values()

    def _effect_values(self, entry, X):
        if len(entry["fidx"]) == 1:
            values = X[:, entry["fidx"][0]]
            bins = locate(entry["splits"], values)
            return entry["intercept"][bins] + entry["coef"][bins] * values
        a, b = entry["fidx"]
        rows, columns = locate(entry["splits1"], X[:, a]), locate(entry["splits2"], X[:, b])
        return (entry["intercept"][rows, columns] + entry["coef1"][rows, columns] * X[:, a]
                + entry["coef2"][rows, columns] * X[:, b])

    def _predict_effect(self, fidx, X):
        """The values of the effect that ``fidx`` selects (its "fidx", in stored order), or
        zeros when there is none."""
        wanted = selector(fidx)
        for entry in self._entries():
            if tuple(entry["fidx"]) == wanted:
                return np.asarray(self._effect_values(entry, X), dtype=float)
        return np.zeros(len(X))

    def _predict_raw_effects(self, X):
        """The intercept plus every effect."""
        prediction = self.intercept_ * np.ones(len(X))
        for entry in self._entries():
            prediction = prediction + self._effect_values(entry, X)
        return prediction

    def _ready(self):
        if self.needs_data:
            raise RuntimeError("The effects wait for purification over rows of data: pass rows of the training "
                               "data with set_data(X), as the model's interpret(dataset) does.")

    @property
    def kavrin_effects_(self):
        """The effects as the models publish them: {"main_effect": {...}, "interaction": {...}}."""
        self._ready()
        return {"main_effect": self.effects_.get(MAIN, {}), "interaction": self.effects_.get(PAIR, {})}

    @property
    def explained_share_(self):
        """Share of the output's variance that the effects explain: 1.0, as the intercept
        plus the effects is the model's raw output (models whose leaves the effects cannot
        hold are refused)."""
        self._ready()
        return 1.0

    @property
    def effect_names_(self):
        """The names of the main effects, then of the interactions."""
        return [effect_name(self.feature_names, entry["fidx"]) for entry in self._entries()]

    def predict_effect(self, fidx, X):
        """Evaluate one effect for every row of ``X``.

        Parameters
        ----------
        fidx : int or sequence of int
            The column of a main effect, or the two columns of an interaction (in any order).
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order.

        Returns
        -------
        ndarray of shape (n_samples,)
            Zero for an effect the model does not have; NaN where a value of the effect's
            features is missing (the leaf records carry no route for missing values).
        """
        return self.predict_effect_list([fidx], X)[:, 0]

    def predict_effect_list(self, fidx_list, X):
        """Evaluate several effects for every row of ``X``, the rows read once.

        Parameters
        ----------
        fidx_list : list
            The effects, each given as ``fidx`` of ``predict_effect``.
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order.

        Returns
        -------
        ndarray of shape (n_samples, len(fidx_list))
            Column k holds what ``predict_effect(fidx_list[k], X)`` gives.
        """
        self._ready()
        rows = as_rows(X, self.n_features_in_)
        values = np.empty((rows.shape[0], len(fidx_list)))
        for column, fidx in enumerate(fidx_list):
            values[:, column] = self._predict_effect(effect_key(fidx), rows)
        return values

    def predict_from_effects(self, X):
        """The intercept plus every effect: the model's raw output.

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        self._ready()
        return self._predict_raw_effects(as_rows(X, self.n_features_in_))

    def __repr__(self):
        return "%s(%d leaves, %d effects)" % (type(self).__name__, len(self.leaf_nodes_),
                                              sum(1 for _ in self._entries()))


def _purify_pair(record, first, second):
    """Purify one interaction over the sample's values of its two features.

    Returns the purified record and what it gave away: (coef, intercept) per bin of its
    first feature and per bin of its second, each a linear function of that feature.
    """
    splits1, splits2 = record["splits1"], record["splits2"]
    intercept = np.array(record["intercept"], dtype=float)
    coef1, coef2 = np.array(record["coef1"], dtype=float), np.array(record["coef2"], dtype=float)
    n_rows, n_columns = intercept.shape
    given = (np.zeros(n_rows), np.zeros(n_rows)), (np.zeros(n_columns), np.zeros(n_columns))
    finite = np.isfinite(first) & np.isfinite(second)
    first, second = first[finite], second[finite]
    if first.size:
        row_bins, column_bins = locate(splits1, first), locate(splits2, second)
        cells = row_bins * n_columns + column_bins
        size = n_rows * n_columns
        weight = np.bincount(cells, minlength=size).reshape(n_rows, n_columns).astype(float)
        filled = np.maximum(weight, 1.0)
        mean1 = np.bincount(cells, weights=first, minlength=size).reshape(n_rows, n_columns) / filled
        mean2 = np.bincount(cells, weights=second, minlength=size).reshape(n_rows, n_columns) / filled
        row_weight, column_weight = weight.sum(axis=1), weight.sum(axis=0)
        row_share = np.divide(weight, row_weight[:, None], out=np.zeros_like(weight), where=row_weight[:, None] > 0)
        column_share = np.divide(weight, column_weight, out=np.zeros_like(weight), where=column_weight > 0)
        values = (intercept + coef1 * mean1 + coef2 * mean2)[weight > 0]
        tolerance = _TOLERANCE * max(float(np.ptp(values)) if values.size else 0.0, np.finfo(float).tiny)
        spread1, spread2 = float(np.ptp(first)), float(np.ptp(second))
        (row_coef, row_intercept), (column_coef, column_intercept) = given
        for _ in range(_MAX_SWEEPS):
            # The rows of each bin of the first feature: their average slope in it, then the
            # mean of the interaction over them, go to the first feature's main effect.
            slope = np.sum(row_share * coef1, axis=1)
            coef1 -= slope[:, None]
            level = np.sum(row_share * (intercept + coef1 * mean1 + coef2 * mean2), axis=1)
            intercept -= level[:, None]
            row_coef += slope
            row_intercept += level
            slope2 = np.sum(column_share * coef2, axis=0)
            coef2 -= slope2
            level2 = np.sum(column_share * (intercept + coef1 * mean1 + coef2 * mean2), axis=0)
            intercept -= level2
            column_coef += slope2
            column_intercept += level2
            if max(np.max(np.abs(level)), np.max(np.abs(level2)), np.max(np.abs(slope)) * spread1,
                   np.max(np.abs(slope2)) * spread2) <= tolerance:
                break
        _settle_unseen_bins(weight, first, second, row_bins, column_bins, intercept, coef1, coef2, given)
    pure = {"fidx": list(record["fidx"]), "splits1": splits1, "splits2": splits2, "coef1": coef1, "coef2": coef2,
            "intercept": intercept}
    return pure, given[0], given[1]


def _settle_unseen_bins(weight, first, second, rows, columns, intercept, coef1, coef2, given):
    """Purify, in place, the bins of an interaction that no sampled row falls in.

    Such a bin holds the mass of the leaves over it all the same, and is easily missed by a
    small sample when it is narrow. It hands over its average slope and its mean with the
    other feature spread as in the sample (independence where nothing is seen): the limit of
    giving the bin a vanishing weight, so the populated bins keep their means over the sample
    exactly. An unseen bin of one feature has no weight in any bin of the other, so both sides
    are settled in one pass once the populated part is pure.
    """
    row_weight, column_weight = weight.sum(axis=1), weight.sum(axis=0)
    unseen_rows, unseen_columns = row_weight == 0, column_weight == 0
    if not (unseen_rows.any() or unseen_columns.any()):
        return
    total = row_weight.sum()
    row_share, column_share = row_weight / total, column_weight / total
    # Each populated bin's mean value of its own feature, over all the sampled rows in it.
    row_mean1 = np.bincount(rows, weights=first, minlength=len(row_weight)) / np.maximum(row_weight, 1.0)
    column_mean2 = np.bincount(columns, weights=second, minlength=len(column_weight)) / np.maximum(column_weight, 1.0)
    (row_coef, row_intercept), (column_coef, column_intercept) = given
    # Once its average slope is gone, an unseen bin's mean no longer depends on where in the
    # bin its own feature lies.
    slope = np.where(unseen_rows, coef1 @ column_share, 0.0)
    slope2 = np.where(unseen_columns, row_share @ coef2, 0.0)
    coef1 -= slope[:, None]
    coef2 -= slope2
    level = np.where(unseen_rows, (intercept + coef2 * column_mean2) @ column_share, 0.0)
    level2 = np.where(unseen_columns, row_share @ (intercept + coef1 * row_mean1[:, None]), 0.0)
    intercept -= level[:, None] + level2
    row_coef += slope
    row_intercept += level
    column_coef += slope2
    column_intercept += level2
