"""The base of the linear-leaf tree extractors: leaf records turned into binned linear effects."""

from __future__ import annotations

import copy
import numbers

import numpy as np

from kavrin.testsuite.interpret.fanova.constants import EFFECT_NAME
from kavrin.testsuite.interpret.fanova.tree_constant.base import as_rows, effect_key, effect_name
from kavrin.testsuite.interpret.fanova.tree_linear.utils import key_column
from kavrin.utils.constants import NUMERICAL
from kavrin.utils.parallel import limit_threads

MAIN, PAIR = EFFECT_NAME[1], EFFECT_NAME[2]

# The kind written into a marginal record, so that a record of another extractor is told apart.
MARGINALS_KIND = "linear-leaf bins"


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
    the bin that the threshold ends. A missing value gets some bin: the callers read it at
    its feature's missing cell, or leave it NaN.
    """
    return np.clip(np.searchsorted(splits, values, side="left") - 1, 0, len(splits) - 2)


def binned_sums(lower, upper, values, splits=None):
    """Cut points and per-bin sums of leaves given by their intervals on one feature.

    Parameters
    ----------
    lower, upper : ndarray of shape (n_leaves,)
        The leaves' intervals (lower, upper]; +-inf for open sides.
    values : ndarray of shape (n_leaves, n_values)
        What each leaf adds on its interval.
    splits : ndarray, default=None
        Cut points that hold every bound, to sum on; by default the leaves' own bounds.

    Returns
    -------
    splits : ndarray
        The ascending distinct bounds, from -inf to +inf.
    sums : ndarray of shape (len(splits) - 1, n_values)
        Per bin, the sum over the leaves that cover it.
    """
    if splits is None:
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


def add_piecewise(record, splits, coef, intercept, missing=None):
    """A main-effect record plus a piecewise-linear function of the same feature, on the
    union of both cut grids; ``missing`` is the function's value at the feature's missing
    cell, added to the record's."""
    union = np.union1d(record["splits"], splits)
    starts = union[:-1]
    mine = np.searchsorted(record["splits"], starts, side="right") - 1
    theirs = np.searchsorted(splits, starts, side="right") - 1
    result = {"fidx": list(record["fidx"]), "splits": union,
              "coef": np.asarray(record["coef"])[mine] + np.asarray(coef)[theirs],
              "intercept": np.asarray(record["intercept"])[mine] + np.asarray(intercept)[theirs]}
    if "missing" in record or missing is not None:
        result["missing_share"] = record.get("missing_share", 0.0)
        result["missing"] = float(record.get("missing", 0.0)) + (0.0 if missing is None else float(missing))
    return result


def empty_main(column, routed=False):
    """A main effect that is zero everywhere (at the feature's missing cell too, ``routed``)."""
    record = {"fidx": [int(column)], "splits": np.array([-np.inf, np.inf]), "coef": np.zeros(1),
              "intercept": np.zeros(1)}
    if routed:
        record.update(missing_share=0.0, missing=0.0)
    return record


def missing_counts(marginals, n_features):
    """Per feature, the number of counted rows that miss it in a marginal record (0 where the
    record counts none, as those counted before missing values had a cell)."""
    found = marginals.get("missing")
    if found is None:
        return np.zeros(n_features)
    return np.array([0.0 if count is None else float(count) for count in found])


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
    holds_missing : ndarray of shape (n_leaves, n_features)
        Per leaf and column, whether a missing value of the column reaches the leaf: on a
        column its path splits on, as its interval's "missing" says (no, where it says
        nothing); on any other column, yes.
    reads : ndarray of shape (n_leaves, n_features)
        Per leaf and column, whether its linear model reads the column: its
        "linear_features", and every column of a coefficient other than 0.
    missing_output : ndarray of shape (n_leaves,)
        What the leaf outputs where a column its linear model reads is missing (its
        "missing_output"; its intercept where the record gives none).
    """

    def __init__(self, records, n_features):
        n_leaves = len(records)
        self.lower = np.full((n_leaves, n_features), -np.inf)
        self.upper = np.full((n_leaves, n_features), np.inf)
        self.coef = np.zeros((n_leaves, n_features))
        self.intercept = np.zeros(n_leaves)
        self.holds_missing = np.ones((n_leaves, n_features), dtype=bool)
        self.reads = np.zeros((n_leaves, n_features), dtype=bool)
        self.missing_output = np.zeros(n_leaves)
        self.columns = []
        read_leaves, read_columns = [], []
        for position, record in enumerate(records):
            columns = []
            for key, bounds in record["splits"].items():
                column = key_column(key)
                if column >= n_features:
                    raise ValueError("Leaf %d splits on column %d; the model has %d features"
                                     % (position, column, n_features))
                self.lower[position, column] = bounds["lower"]
                self.upper[position, column] = bounds["upper"]
                self.holds_missing[position, column] = bounds.get("missing", False)
                columns.append(column)
            coef = np.asarray(record["coef"], dtype=float).reshape(-1)
            if coef.shape[0] != n_features:
                raise ValueError("Leaf %d has %d coefficients; the model has %d features"
                                 % (position, coef.shape[0], n_features))
            self.coef[position] = coef
            self.intercept[position] = float(np.ravel(record["intercept"])[0])
            for column in record.get("linear_features", ()):
                if not 0 <= column < n_features:
                    raise ValueError("Leaf %d reads column %d in its linear model; the model has %d features"
                                     % (position, column, n_features))
                read_leaves.append(position)
                read_columns.append(column)
            self.missing_output[position] = record.get("missing_output", self.intercept[position])
            self.columns.append(tuple(sorted(columns)))
        self.reads[read_leaves, read_columns] = True
        self.reads |= self.coef != 0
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

    A model that routes missing values (``routes_missing``: LightGBM) gives every feature of
    an effect one more cell, "missing", apart from its bins: a leaf holds it where every
    split on the feature along its path sends missing values its way, and adds there what
    it outputs with the value missing. A main effect then also holds "missing_share" (the
    share of the counted rows that miss its feature) and "missing" (its value at the
    missing cell); an interaction "missing_share1" and "missing_share2", "missing1" and
    "missing1_coef2" (per bin of its second feature, the constant and the slope on the
    second feature where the first is missing), "missing2" and "missing2_coef1" (the same
    per bin of the first feature, the second missing) and "missing12" (both missing). A
    missing value (NaN) is evaluated at its cell, so the intercept plus the effects is the
    raw output on rows with missing values too. The effects of a model that cannot take
    missing values have no such cell, and give NaN where a value is missing.

    With ``purification``, the effects are purified under the product of the features'
    marginal shares: the share of the rows whose value of a feature falls in each bin of
    its cut points, and the mean value of the feature there, counted over all the rows
    given (:meth:`count_marginals`), each feature on its own, the missing cell with the share
    of the rows that miss the feature. Every interaction hands to the
    main effects of its two features, per bin of each, its mean over the other feature
    under that feature's shares, a linear function of its own feature there; the table
    then has zero mean along each feature, in every bin, also in a bin that no row falls
    in. Every main effect then hands its mean to the intercept. The sum of the effects does
    not change, and a main effect is the partial dependence of the model's raw output under
    the product of the marginals, centred; the effects depend neither on the order of the
    rows nor on a draw. The shares are those the model kept at fitting
    (``fanova_marginals_``), counted over the rows it kept (``purification_sample_``) for a
    model fitted before it kept shares, or those of :meth:`set_data`.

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
        Largest number of rows a subclass draws for what needs whole rows; the effects of
        linear leaves on at most two features explain the whole output, so these draw none.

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
    marginals_ : dict or None
        The marginal shares the effects are purified under (:meth:`count_marginals`).
    """

    # Whether the model routes missing values, so that its effects hold a missing cell.
    routes_missing = False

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
        self.marginals_ = None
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
                self.marginals_ = self._kept_marginals()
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
        of its feature, on one bin (with what the leaf outputs instead where the feature is
        missing, at its missing cell). Returns the intercept; ``mains`` (column to record) grows."""
        free = np.flatnonzero(table.n_keys == 0)
        slopes = table.coef[free].sum(axis=0)
        gaps = np.zeros(self.n_features_in_)
        if self.routes_missing:
            for position in free:
                read = np.flatnonzero(table.reads[position])
                if read.size > 1:
                    raise ValueError("Leaf %d is a tree of one leaf whose linear model reads columns %s: where one "
                                     "of them is missing it outputs a constant instead, which no main effect or "
                                     "pairwise interaction carries." % (position, read.tolist()))
                if read.size:
                    gaps[read[0]] += table.missing_output[position] - table.intercept[position]
        for column in np.flatnonzero((slopes != 0) | (gaps != 0)):
            mains[column] = add_piecewise(mains.get(column, self._empty_main(column)), np.array([-np.inf, np.inf]),
                                          slopes[[column]], np.zeros(1),
                                          gaps[column] if self.routes_missing else None)
        return self.leaf_intercept_ + float(np.sum(table.intercept[free]))

    def _empty_main(self, column):
        return empty_main(column, self.routes_missing)

    def _store(self, mains, pairs, intercept):
        """Write the effects: main effects by column order, interactions by their pair of columns."""
        self.effects_[MAIN] = {self.feature_names[column]: mains[column] for column in sorted(mains)}
        self.effects_[PAIR] = {effect_name(self.feature_names, pair): pairs[pair] for pair in sorted(pairs)}
        self.intercept_ = intercept

    # ------------------------------------------------------------------ marginal shares

    def _grids(self):
        """Per feature, the ascending cut points of every raw effect that holds it, together
        (None for a feature in no effect): the bins its marginal shares are counted on."""
        cuts = [[] for _ in range(self.n_features_in_)]
        for group in self._raw_effects[0].values():
            for record in group.values():
                if len(record["fidx"]) == 1:
                    cuts[record["fidx"][0]].append(record["splits"])
                else:
                    cuts[record["fidx"][0]].append(record["splits1"])
                    cuts[record["fidx"][1]].append(record["splits2"])
        return [np.unique(np.concatenate(found)) if found else None for found in cuts]

    def count_marginals(self, X, n_jobs=None):
        """Count each feature's marginal shares over all the rows of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order (usually all the training rows); missing
            values (NaN) count in no bin, but apart.
        n_jobs : int, default=None
            Accepted for the models' common call; one vectorised pass a feature needs no
            threads of its own.

        Returns
        -------
        dict
            Per feature that an effect holds, its cut points and, per bin between them, the
            number of rows whose value falls in it and the sum of those values, and the
            number of rows that miss it ("missing"): a record whose size depends on the
            trees, not on the rows, to be kept with the model and given to :meth:`set_data`.
        """
        del n_jobs
        # In the layout given: a data frame's columns are read where they lie.
        rows = as_rows(X, self.n_features_in_, by_rows=False)
        if rows.shape[0] == 0:
            raise ValueError("X must hold at least one row")
        cuts, counts, sums, missing = [], [], [], []
        for column, grid in enumerate(self._grids()):
            if grid is None:
                cuts.append(None)
                counts.append(None)
                sums.append(None)
                missing.append(None)
                continue
            values = rows[:, column]
            finite = values[np.isfinite(values)]
            missing.append(0.0 if finite.size == values.size else float(np.count_nonzero(np.isnan(values))))
            values = finite
            bins = locate(grid, values)
            cuts.append(grid)
            counts.append(np.bincount(bins, minlength=len(grid) - 1).astype(float))
            sums.append(np.bincount(bins, weights=values, minlength=len(grid) - 1))
        return {"kind": MARGINALS_KIND, "cuts": cuts, "counts": counts, "sums": sums, "missing": missing}

    def _checked_marginals(self, marginals):
        """``marginals`` if they hold shares on a refinement of every feature's cut points,
        else a ``ValueError`` that says what does not fit."""
        if not (isinstance(marginals, dict) and marginals.get("kind") == MARGINALS_KIND
                and all(len(marginals.get(key, ())) == self.n_features_in_ for key in ("cuts", "counts", "sums"))):
            raise ValueError("marginals must be a record of count_marginals of this kind of model, with one entry "
                             "per feature (%d)" % self.n_features_in_)
        if marginals.get("missing") is not None and len(marginals["missing"]) != self.n_features_in_:
            raise ValueError("marginals must count the rows that miss each feature, one entry per feature (%d)"
                             % self.n_features_in_)
        gaps = missing_counts(marginals, self.n_features_in_) if self.routes_missing else np.zeros(self.n_features_in_)
        for column, grid in enumerate(self._grids()):
            if grid is None:
                continue
            cuts = marginals["cuts"][column]
            if cuts is None or not np.all(np.isin(grid, cuts)):
                raise ValueError("The marginals of feature %r were counted on other cut points than the model's "
                                 "trees: count them with count_marginals on the rows the model was trained on"
                                 % self.feature_names[column])
            counts = np.asarray(marginals["counts"][column], dtype=float)
            if counts.shape != (len(cuts) - 1,) or np.asarray(marginals["sums"][column]).shape != counts.shape:
                raise ValueError("The marginals of feature %r hold %s counts for %d bins"
                                 % (self.feature_names[column], counts.shape, len(cuts) - 1))
            if not counts.sum() + gaps[column] > 0:
                raise ValueError("Feature %r has no value in the rows the marginals were counted on: its effects "
                                 "have no measure to be purified under" % self.feature_names[column])
        return marginals

    def _kept_marginals(self):
        """The shares the model kept at fitting, else counted over the rows it kept; None when
        it kept neither (or shares of other trees than these), to wait for :meth:`set_data`."""
        kept = getattr(self.model, "fanova_marginals_", None)
        if kept is not None:
            try:
                return self._checked_marginals(kept)
            except ValueError:
                pass
        rows = getattr(self.model, "purification_sample_", None)
        return None if rows is None else self._checked_marginals(self._counted(rows, rows))

    def _counted(self, X, rows):
        """The marginal shares over ``rows`` (``X`` as a matrix). Over the rows that a model
        stored before it kept shares kept instead (``purification_sample_``), without a
        missing cell: the shares it had then, over the values each feature has."""
        marginals = self.count_marginals(rows)
        if X is getattr(self.model, "purification_sample_", None):
            marginals["missing"] = None
        return marginals

    @staticmethod
    def _same_marginals(first, second):
        """Whether two marginal records hold the same shares."""
        if first is None or second is None:
            return first is second
        for key in ("cuts", "counts", "sums"):
            for one, other in zip(first[key], second[key]):
                if (one is None) != (other is None) or (one is not None and not np.array_equal(one, other)):
                    return False
        return np.array_equal(missing_counts(first, len(first["cuts"])), missing_counts(second, len(second["cuts"])))

    def _shares(self, column, splits):
        """The marginal shares of ``column`` on the bins of ``splits`` (cut points of its
        grid), the mean value of the column in each bin (0 where no row falls) and the share
        of its missing cell (0 for a model that does not route missing values)."""
        marginals = self.marginals_
        cuts = marginals["cuts"][column]
        # Each counted bin lies in one bin of ``splits``: the one its lower cut point opens.
        target = np.searchsorted(splits, cuts[:-1], side="right") - 1
        counts = np.bincount(target, weights=marginals["counts"][column], minlength=len(splits) - 1)
        sums = np.bincount(target, weights=marginals["sums"][column], minlength=len(splits) - 1)
        means = np.divide(sums, counts, out=np.zeros_like(sums), where=counts > 0)
        gap = missing_counts(marginals, self.n_features_in_)[column] if self.routes_missing else 0.0
        # The rows that miss the feature are counted rows too: every share is over all of them.
        total = counts.sum() + gap
        return counts / total, means, float(gap / total)

    @property
    def needs_data(self):
        """Whether purification waits for rows of data (:meth:`set_data`)."""
        return bool(self.purification) and not self.purified_

    def set_data(self, X, random_state=0, marginals=None):
        """Purify the effects under the marginal shares of rows of data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows of the data the model was trained on, in the model's column order; the
            shares are counted over all of them unless ``marginals`` are given.
        random_state : int, default=0
            Accepted for the extractors' common call: these effects draw no rows from ``X``
            (linear leaves explain the whole output; a neural tree draws from the shares).
        marginals : dict, default=None
            Shares counted before (:meth:`count_marginals`, kept with the model at
            fitting), used in place of counting over ``X``.

        Returns
        -------
        self
        """
        del random_state  # the effects are sums of the leaves: no row is drawn
        rows = as_rows(X, self.n_features_in_, by_rows=False)
        if rows.shape[0] == 0:
            raise ValueError("X must hold at least one row")
        marginals = self._checked_marginals(self._counted(X, rows) if marginals is None else marginals)
        if not self.purification or (self.purified_ and self._same_marginals(marginals, self.marginals_)):
            return self
        effects, intercept = self._raw_effects
        self.effects_, self.intercept_ = copy.deepcopy(effects), intercept
        self.marginals_ = marginals
        with limit_threads():
            self._effects_purification()
        return self

    # ------------------------------------------------------------------ purification

    def _effects_purification(self):
        """Move every interaction's means into main effects and every main effect's mean into
        the intercept, under the product of ``marginals_``; without them, the effects wait for
        :meth:`set_data`."""
        if self.marginals_ is None:
            return
        mains = {record["fidx"][0]: record for record in self.effects_.get(MAIN, {}).values()}
        pairs = {}
        for name, record in self.effects_.get(PAIR, {}).items():
            a, b = record["fidx"]
            pure, row_part, column_part = _purify_pair(record, self._shares(a, record["splits1"]),
                                                       self._shares(b, record["splits2"]))
            pairs[name] = pure
            mains[a] = add_piecewise(mains.get(a, self._empty_main(a)), record["splits1"], *row_part)
            mains[b] = add_piecewise(mains.get(b, self._empty_main(b)), record["splits2"], *column_part)
        centred = {}
        intercept = self.intercept_
        for column in sorted(mains):
            record = dict(mains[column])
            shares, means, gap = self._shares(column, record["splits"])
            mean = float(np.sum(shares * (record["intercept"] + record["coef"] * means)))
            if "missing" in record:
                mean += gap * record["missing"]
                record["missing_share"] = gap
                record["missing"] = record["missing"] - mean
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
        """The values of one effect over the rows ``X``; a missing value at its feature's
        missing cell where the effect has one (else NaN)."""
        if len(entry["fidx"]) == 1:
            values = X[:, entry["fidx"][0]]
            bins = locate(entry["splits"], values)
            output = entry["intercept"][bins] + entry["coef"][bins] * values
            if "missing" in entry:
                gaps = np.isnan(values)
                if gaps.any():
                    output[gaps] = entry["missing"]
            return output
        a, b = entry["fidx"]
        first, second = X[:, a], X[:, b]
        rows, columns = locate(entry["splits1"], first), locate(entry["splits2"], second)
        output = (entry["intercept"][rows, columns] + entry["coef1"][rows, columns] * first
                  + entry["coef2"][rows, columns] * second)
        if "missing12" in entry:
            gap1, gap2 = np.isnan(first), np.isnan(second)
            if gap1.any() or gap2.any():
                only = gap1 & ~gap2
                output[only] = (np.asarray(entry["missing1"])[columns[only]]
                                + np.asarray(entry["missing1_coef2"])[columns[only]] * second[only])
                only = gap2 & ~gap1
                output[only] = (np.asarray(entry["missing2"])[rows[only]]
                                + np.asarray(entry["missing2_coef1"])[rows[only]] * first[only])
                output[gap1 & gap2] = entry["missing12"]
        return output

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
            Zero for an effect the model does not have. A missing value (NaN) of one of the
            effect's features is read at that feature's missing cell, as the model routes
            it; NaN for a model that cannot take missing values.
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
    """Purify one interaction under the product of its two features' marginal shares.

    ``first`` and ``second`` hold, per bin of each feature, its share and the feature's mean
    value there, and the share of its missing cell. Returns the purified record and what it
    gave away: (coef, intercept) per bin of its first feature and per bin of its second,
    each a linear function of that feature, followed, for an interaction with missing
    cells, by the value given away at the feature's missing cell.
    """
    share1, mean1, gap1 = first
    share2, mean2, gap2 = second
    intercept = np.array(record["intercept"], dtype=float)
    coef1, coef2 = np.array(record["coef1"], dtype=float), np.array(record["coef2"], dtype=float)
    routed = "missing12" in record
    if routed:
        # The first feature missing: per bin of the second, a linear function of it; the
        # second missing: per bin of the first, likewise; both missing: a constant.
        missing1, missing1_coef2 = (np.array(record[key], dtype=float) for key in ("missing1", "missing1_coef2"))
        missing2, missing2_coef1 = (np.array(record[key], dtype=float) for key in ("missing2", "missing2_coef1"))
        missing12 = float(record["missing12"])
    # Per bin of the first feature, the mean over the second is a linear function of the
    # first: its slope and its level go to the first feature's main effect.
    row_coef = coef1 @ share2
    row_intercept = (intercept + coef2 * mean2) @ share2
    if routed:
        row_coef = row_coef + missing2_coef1 * gap2
        row_intercept = row_intercept + missing2 * gap2
        row_missing = float((missing1 + missing1_coef2 * mean2) @ share2 + missing12 * gap2)
        missing2_coef1 = missing2_coef1 - row_coef
        missing2 = missing2 - row_intercept
        missing1 = missing1 - row_missing
        missing12 -= row_missing
    coef1 -= row_coef[:, None]
    intercept -= row_intercept[:, None]
    # Under a product measure, taking the column means next leaves the row means at zero:
    # the column means average to zero over the second feature's shares.
    column_coef = share1 @ coef2
    column_intercept = share1 @ (intercept + coef1 * mean1[:, None])
    if routed:
        column_coef = column_coef + gap1 * missing1_coef2
        column_intercept = column_intercept + gap1 * missing1
        column_missing = float(share1 @ (missing2 + missing2_coef1 * mean1) + gap1 * missing12)
        missing1_coef2 = missing1_coef2 - column_coef
        missing1 = missing1 - column_intercept
        missing2 = missing2 - column_missing
        missing12 -= column_missing
    coef2 -= column_coef
    intercept -= column_intercept
    pure = {"fidx": list(record["fidx"]), "splits1": record["splits1"], "splits2": record["splits2"],
            "coef1": coef1, "coef2": coef2, "intercept": intercept}
    if not routed:
        return pure, (row_coef, row_intercept), (column_coef, column_intercept)
    pure.update(missing_share1=float(gap1), missing_share2=float(gap2), missing1=missing1,
                missing1_coef2=missing1_coef2, missing2=missing2, missing2_coef1=missing2_coef1, missing12=missing12)
    return pure, (row_coef, row_intercept, row_missing), (column_coef, column_intercept, column_missing)
