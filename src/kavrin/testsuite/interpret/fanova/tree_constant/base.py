"""The base of the constant-leaf tree extractors: leaf records turned into functional-ANOVA effects."""

from __future__ import annotations

import numbers

import numpy as np

from kavrin import _native
from kavrin.testsuite.interpret.fanova.constants import row_blocks
from kavrin.utils.parallel import kernel_threads
from kavrin.utils.validation import missing_as_nan

MAIN_EFFECT = "main_effect"
INTERACTION = "interaction"

# Alternating purification of an interaction converges geometrically; this many sweeps
# without reaching the tolerance means a tolerance below the rounding of the sums.
_MAX_SWEEPS = 10000
# 2^28 cells (2 GiB of tables): beyond that the effects of a model are refused, not swapped.
_MAX_CELLS = 1 << 28


def as_rows(X, n_features, argument="X", by_rows=True):
    """``X`` as a float64 matrix with ``n_features`` columns: C-contiguous, or, with
    ``by_rows`` false, in whatever layout it has (a data frame's columns are not copied).
    A nullable column's missing cells (pd.NA) are missing values (NaN)."""
    rows = missing_as_nan(X.to_numpy() if hasattr(X, "to_numpy") else X)
    if rows.ndim != 2:
        raise ValueError("%s must be a two-dimensional matrix; got %d dimension(s)" % (argument, rows.ndim))
    if rows.shape[1] != n_features:
        raise ValueError("%s has %d columns; the model has %d features" % (argument, rows.shape[1], n_features))
    try:
        return np.ascontiguousarray(rows, dtype=float) if by_rows else np.asarray(rows, dtype=float)
    except (TypeError, ValueError) as error:
        raise ValueError("%s must hold numbers only: %s" % (argument, error)) from None


def cut_grid(features, values, n_features):
    """Each feature's sorted distinct finite values among ``values`` (``features[i]`` is the
    column of ``values[i]``), as the pair (pointers, cuts): feature f has the cuts
    ``cuts[pointers[f]:pointers[f + 1]]``."""
    features = np.asarray(features, dtype=np.int64)
    values = np.asarray(values, dtype=float)
    finite = np.isfinite(values)
    features, values = features[finite], values[finite]
    order = np.lexsort((values, features))
    features, values = features[order], values[order]
    distinct = np.ones(len(values), dtype=bool)
    distinct[1:] = (features[1:] != features[:-1]) | (values[1:] != values[:-1])
    features, values = features[distinct], values[distinct]
    pointers = np.zeros(n_features + 1, dtype=np.int64)
    np.cumsum(np.bincount(features, minlength=n_features), out=pointers[1:])
    return pointers, np.ascontiguousarray(values)


def count_marginals_on(grid, X, right_include, n_jobs=None, missing_value=np.nan):
    """Each feature's marginal counts over every row of ``X`` on a grid of cut points.

    Parameters
    ----------
    grid : tuple
        (pointers, cuts) as :func:`cut_grid` gives them: the cut points per feature.
    X : array-like of shape (n_samples, n_features)
        The rows, in the model's column order.
    right_include : bool
        Whether a cell holds its upper cut (the model's strictness).
    n_jobs : int, default=None
        Threads; None uses every core.
    missing_value : float, default=nan
        The model's own number for a missing value, if it has one: counted as missing,
        like NaN.

    Returns
    -------
    dict
        The record that ``set_data(X, marginals=...)`` takes: "cut_ptr", "cuts", "counts"
        (per feature, its number of rows in each of its cells), "missing" (per feature,
        its number of rows missing it) and "right_include". Its size depends on the grid,
        not on the rows. A record without "missing" (counted before missing values had a
        cell) reads as no row missing a value.
    """
    pointers, cuts = grid
    rows = as_rows(X, len(pointers) - 1, by_rows=False)
    counts, missing = _native.fanova_count_marginals(pointers, cuts, rows, bool(right_include),
                                                     float(missing_value), kernel_threads(n_jobs))
    return {"cut_ptr": pointers, "cuts": cuts, "counts": counts, "missing": missing,
            "right_include": bool(right_include)}


def sorted_sample(rows, size, random_state):
    """At most ``size`` of ``rows``, in their own order: all of them when they are that few, else
    a draw without replacement from a generator seeded with ``random_state``."""
    if rows.shape[0] <= size:
        return rows
    chosen = np.random.default_rng(random_state).choice(rows.shape[0], size, replace=False)
    return rows[np.sort(chosen)]


def _pack_leaves(records, scale, n_features, to_float32):
    """Leaf records as the flat arrays of the effect engine (values times ``scale``).

    "missing" holds, per condition, whether the leaf's box holds the feature's missing cell
    (its bounds' "missing"); it is None when no record carries a route for missing values.
    """
    offsets = [0]
    features, lowers, uppers, values, holds = [], [], [], [], []
    for position, record in enumerate(records):
        for key, bounds in record["splits"].items():
            if not (isinstance(key, str) and key[:1] == "f" and key[1:].isdigit()):
                raise ValueError("leaf record %d has the split key %r; keys are 'f' and a column number"
                                 % (position, key))
            feature = int(key[1:])
            if feature >= n_features:
                raise ValueError("leaf record %d splits on column %d; the model has %d features"
                                 % (position, feature, n_features))
            features.append(feature)
            lowers.append(bounds["lower"])
            uppers.append(bounds["upper"])
            holds.append(bounds.get("missing"))
        offsets.append(len(features))
        values.append(record["values"])
    lower = np.asarray(lowers, dtype=float)
    upper = np.asarray(uppers, dtype=float)
    if to_float32:
        with np.errstate(over="ignore"):
            lower, upper = (bound.astype(np.float32).astype(float) for bound in (lower, upper))
    routed = [hold is not None for hold in holds]
    if any(routed) and not all(routed):
        position = int(np.searchsorted(np.asarray(offsets), routed.index(False), side="right")) - 1
        raise ValueError("leaf record %d gives no route for missing values where the others do: every bound "
                         "holds \"missing\" or none does" % position)
    return {
        "offsets": np.asarray(offsets, dtype=np.int64),
        "feature": np.asarray(features, dtype=np.int64),
        "lower": lower,
        "upper": upper,
        "value": np.asarray(values, dtype=float) * float(scale),
        "missing": np.asarray(holds, dtype=np.uint8) if holds and all(routed) else None,
    }


def _is_column(index):
    return isinstance(index, (numbers.Integral, np.integer)) and not isinstance(index, (bool, np.bool_))


def effect_key(fidx):
    """The effect that ``fidx`` selects, as the ascending tuple of its columns.

    An integer (NumPy's too) selects the main effect of that column; a sequence of one
    column, or of two distinct columns in either order, selects a main effect or the
    interaction of the pair. Every public effect evaluation reads its selectors through
    this one rule.
    """
    if _is_column(fidx):
        return (int(fidx),)
    try:
        columns = list(fidx)
    except TypeError:
        columns = None
    if (columns is None or isinstance(fidx, (str, bytes)) or not 1 <= len(columns) <= 2
            or not all(_is_column(index) for index in columns) or len(set(columns)) != len(columns)):
        raise ValueError("An effect is selected by one column position or by a pair of distinct column positions; "
                         "got %r" % (fidx,))
    return tuple(sorted(int(index) for index in columns))


def effect_name(feature_names, fidx):
    """The name of an effect: its feature's name, or the two names joined by " & "."""
    return " & ".join(feature_names[index] for index in fidx)


class InterpretConstantTreeBase:
    """Functional-ANOVA effects of a tree ensemble whose leaves hold constants.

    A subclass reads a fitted model in ``_leaf_flatting()``, which returns the leaf records
    of all its trees and an intercept. A leaf record is {"splits": {"f<column>": {"lower",
    "upper"}}, "values": the leaf's contribution}; the base adds the records up into main
    effects (leaves on one feature) and pairwise interactions (leaves on two features), each
    a table on the cut points of its leaves. A record without splits adds its value to the
    intercept.

    One measure serves the whole decomposition: the product of the features' marginal
    shares, each feature's share of every cell of its cut points counted over all the rows
    that :meth:`set_data` is given (or kept by :meth:`count_marginals` when the model was
    fitted), so that the effects depend neither on a seed nor on the order of the rows.
    Leaves on three or more features (trees deeper than two) are decomposed under it: their
    parts on one and two features join the main effects and interactions, and what remains
    of higher order is left out; the share of the output's variance that the kept effects
    explain, over a sample of at most ``sample_size`` rows, is ``explained_share_`` (1.0
    when nothing is left out).

    With ``purification``, each interaction hands its weighted row and column means to the
    main effects of its two features, and each main effect its weighted mean to the
    intercept, under the same measure; the sum of the effects does not change. Every row
    and column of an interaction has a mean under it, even one that no row falls in, so a
    main effect is the model's partial dependence under the product of the marginals,
    centred, at any depth.

    Values are located as the models compare them, rounded to float32, with the upper end of
    each leaf's interval included when ``RIGHT_INCLUDE`` is true ((lower, upper]) and its
    lower end otherwise ([lower, upper)).

    "Missing" is one more value of each feature: a cell of its own beside the ordered cells,
    with its share of the rows counted (the other shares are then over all the rows too). A
    leaf record routes it by a "missing" entry beside "lower" and "upper": true when every
    split on the feature along the leaf's path sends missing values towards the leaf. The
    decomposition, purification and centring run over the missing cell as over any other,
    so a missing value (NaN, or the model's own number for missing, ``missing_value_``) is
    evaluated at its cell, as the model routes it, and the intercept plus the effects
    rebuild the raw output on rows with missing values too. On rows that miss no value the
    missing cells have share 0 and every other cell is what it would be without them.
    Records without routes (a model that takes no missing values) give no missing cell: an
    effect is then NaN for a row missing a value of one of its features.

    Parameters
    ----------
    model : object
        The fitted model whose trees the subclass reads.
    feature_names : list of str
        The model's features, in column order.
    feature_types : list of str
        Their types.
    purification : bool, default=True
        Whether to purify the effects.
    tolerance : float, default=0.001
        Purification stops when every remaining mean is at most this share of its table's
        spread (one pass settles an interaction but for rounding).
    sample_size : int, default=1000
        Largest number of rows that :meth:`set_data` keeps to measure the explained share.

    Attributes
    ----------
    leaf_nodes_ : list of dict
        The leaf records of ``_leaf_flatting()``.
    leaf_intercept_ : float
        The intercept of ``_leaf_flatting()``.
    marginals_ : dict or None
        The marginal counts the effects are built under (see :meth:`count_marginals`).
    sample_ : ndarray or None
        The rows kept by :meth:`set_data` for the explained share.
    missing_value_ : float
        The number the model reads as missing, besides NaN (NaN when it has none).
    """

    # Whether a leaf's interval holds its upper end (True) or its lower end (False).
    RIGHT_INCLUDE = False
    # Whether the record bounds are float32 numbers written in decimal, to be rounded back.
    FLOAT32 = False
    # An extractor stored before models' numbers for missing were read has none.
    missing_value_ = float("nan")

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000):
        tolerance = float(tolerance)
        if not tolerance > 0.0:
            raise ValueError("tolerance must be a positive number; got %r" % tolerance)
        if isinstance(sample_size, bool) or not isinstance(sample_size, (int, np.integer)) or sample_size < 1:
            raise ValueError("sample_size must be a positive integer; got %r" % (sample_size,))
        self.model = model
        self.feature_names = list(feature_names)
        self.feature_types = None if feature_types is None else list(feature_types)
        self.purification = purification
        self.tolerance = tolerance
        self.sample_size = int(sample_size)
        self.missing_value_ = float(self._model_missing_value())
        self.leaf_nodes_, self.leaf_intercept_ = self._leaf_flatting()
        scale, bias = self._margin_scale_and_bias()
        self._leaves = _pack_leaves(self.leaf_nodes_, scale, len(self.feature_names), self.FLOAT32)
        self._start = float(scale) * float(self.leaf_intercept_) + float(bias)
        depths = np.diff(self._leaves["offsets"])
        self.n_decomposed_leaves_ = int(np.sum(depths >= 3))
        self.marginals_ = None
        self.sample_ = None
        self._effects = None
        if not self.needs_data:
            self._build()

    # ------------------------------------------------------------------ hooks

    def _leaf_flatting(self):
        """Return the leaf records of every tree and the intercept (the subclass reads the model)."""
        raise NotImplementedError

    def _margin_scale_and_bias(self):
        """The model's own scale of its leaf values and the output it starts from.

        The output is ``scale * (intercept + sum of leaf values) + bias``; the base folds
        both into the effects, so that they rebuild the model's raw output (margin).
        """
        return 1.0, 0.0

    def _model_missing_value(self):
        """The number the model reads as missing besides NaN; NaN when it has none."""
        return np.nan

    def __setstate__(self, state):
        self.__dict__.update(state)
        effects = self._effects
        if effects is not None and "explained_share_rows" not in effects:
            # Stored before missing values had a cell: its leaves carry no route and its
            # tables no missing cell. Built again from its own leaves and shares, it gives
            # the effects it gave.
            self._build()

    # ------------------------------------------------------------------ data and building

    @property
    def needs_data(self):
        """Whether the effects need rows of data (purification, or leaves on three or more features)."""
        return bool(self.purification) or self.n_decomposed_leaves_ > 0

    def split_points(self):
        """Each feature's cut points, on which :meth:`count_marginals` counts the rows: here the
        finite bounds of the leaves; a subclass may read them straight from its model.

        Returns
        -------
        tuple
            (pointers, cuts): feature f has the sorted cuts ``cuts[pointers[f]:pointers[f + 1]]``.
        """
        leaves = self._leaves
        features = np.concatenate([leaves["feature"], leaves["feature"]])
        return cut_grid(features, np.concatenate([leaves["lower"], leaves["upper"]]), len(self.feature_names))

    def count_marginals(self, X, n_jobs=None):
        """Count each feature's marginal shares over every row of ``X`` on the model's cut points.

        The record is what ``set_data(X, marginals=...)`` builds the effects under; its size
        depends on the cut points, not on the rows, so a model can keep it in place of its
        training rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order; a missing value (NaN or ``missing_value_``)
            counts towards its feature's missing cell.
        n_jobs : int, default=None
            Threads; None uses every core.

        Returns
        -------
        dict
            A picklable record (see :func:`count_marginals_on`).
        """
        return count_marginals_on(self.split_points(), X, self.RIGHT_INCLUDE, n_jobs, self.missing_value_)

    def set_data(self, X, random_state=0, marginals=None):
        """Take the measure of the effects from rows of data, and build the effects.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows of the data the model was trained on (usually the training partition), in
            the model's column order. Each feature's marginal shares are counted over all of
            them, unless ``marginals`` gives them; at most ``sample_size`` of them are kept
            to measure the explained share.
        random_state : int, default=0
            Seed of the draw of the kept rows when ``X`` has more than ``sample_size``; the
            kept rows stay in their order. NumPy's global generator is not used.
        marginals : dict, default=None
            Marginal shares counted before, by :meth:`count_marginals` of this model.

        Returns
        -------
        self
        """
        rows = as_rows(X, len(self.feature_names), by_rows=False)
        if rows.shape[0] == 0:
            raise ValueError("X must hold at least one row")
        self.marginals_ = self.count_marginals(rows) if marginals is None else self._checked(marginals)
        self.sample_ = np.ascontiguousarray(sorted_sample(rows, self.sample_size, random_state))
        self._build()
        return self

    def _checked(self, marginals):
        keys = ("cut_ptr", "cuts", "counts", "right_include")
        if not isinstance(marginals, dict) or any(key not in marginals for key in keys):
            raise ValueError("marginals must be the record of count_marginals(X); got %r"
                             % (type(marginals).__name__,))
        if bool(marginals["right_include"]) != self.RIGHT_INCLUDE:
            raise ValueError("the marginals were counted with another model's strictness at the cut points: count "
                             "them with this model's count_marginals(X)")
        checked = {"cut_ptr": np.ascontiguousarray(marginals["cut_ptr"], dtype=np.int64),
                   "cuts": np.ascontiguousarray(marginals["cuts"], dtype=float),
                   "counts": np.ascontiguousarray(marginals["counts"], dtype=np.int64),
                   "right_include": self.RIGHT_INCLUDE}
        # Shares counted before missing values had a cell: no row missed a value.
        missing = marginals.get("missing")
        if missing is not None:
            checked["missing"] = np.ascontiguousarray(missing, dtype=np.int64)
        return checked

    def _build(self):
        leaves = self._leaves
        marginals = self.marginals_ or {}
        self._effects = _native.fanova_build(
            leaves["offsets"], leaves["feature"], leaves["lower"], leaves["upper"], leaves["value"],
            len(self.feature_names), self._start, marginals.get("cut_ptr"), marginals.get("cuts"),
            marginals.get("counts"), self.sample_, self.RIGHT_INCLUDE, bool(self.purification),
            self.tolerance, _MAX_SWEEPS, _MAX_CELLS, leaves.get("missing"), marginals.get("missing"),
            self.missing_value_,
        )
        features = list(zip(self._effects["feature0"].tolist(), self._effects["feature1"].tolist()))
        self._fidx = [(f,) if g < 0 else (f, g) for f, g in features]
        self._position = {fidx: position for position, fidx in enumerate(self._fidx)}

    def _built(self):
        if self._effects is None:
            reason = ("%d leaves split on three or more features and are decomposed under the data's marginals"
                      % self.n_decomposed_leaves_ if self.n_decomposed_leaves_ else "purification was asked for")
            raise RuntimeError("The effects of this model need rows of data (" + reason + "): pass rows of the "
                               "training data with set_data(X), as the model's interpret(dataset) does.")
        return self._effects

    # ------------------------------------------------------------------ the effects

    @property
    def intercept_(self):
        """The part of the output that no effect carries: the model's starting output,
        trees without splits and, after purification, the means of the effects."""
        return float(self._built()["intercept"])

    @property
    def explained_share_(self):
        """Share of the output's variance over the kept rows (``sample_``) explained by the
        kept effects (1.0 when no leaf splits on three or more features). Rows with missing
        values count like the others; NaN when it cannot be measured (the output does not
        vary over the rows)."""
        return float(self._built()["explained_share"])

    @property
    def explained_share_rows_(self):
        """The number of rows ``explained_share_`` was measured on; None when nothing is left
        out, so that the share is 1.0 without measuring."""
        effects = self._built()
        return int(effects["explained_share_rows"]) if self.n_decomposed_leaves_ else None

    @property
    def routes_missing_(self):
        """Whether the leaves route missing values, so that each feature has a missing cell."""
        return self._leaves.get("missing") is not None

    def missing_share(self, feature):
        """The share of the counted rows (``marginals_``) that miss column ``feature``: 0.0 on
        complete rows, with no rows counted, or for a model that routes no missing value."""
        marginals = self.marginals_
        if not self.routes_missing_ or not marginals or marginals.get("missing") is None:
            return 0.0
        pointers = marginals["cut_ptr"]
        missing = float(marginals["missing"][feature])
        total = missing + float(np.sum(marginals["counts"][pointers[feature] + feature:
                                                           pointers[feature + 1] + feature + 1]))
        return missing / total if total > 0 else 0.0

    @property
    def effect_fidx_(self):
        """The effects' column positions: one-element tuples (main effects) first, in column
        order, then pairs (interactions)."""
        self._built()
        return list(self._fidx)

    @property
    def effect_names_(self):
        """The effects' names, in the order of ``effect_fidx_``."""
        return [effect_name(self.feature_names, fidx) for fidx in self.effect_fidx_]

    def _axis_cuts(self, position, axis):
        effects = self._effects
        pointer = effects["axis_cut_ptr"]
        return effects["cuts"][pointer[2 * position + axis]:pointer[2 * position + axis + 1]].copy()

    def _table(self, position):
        """The effect's table with its missing cells: one row per ordered cell of the first
        feature and then the missing row; for an interaction, likewise one column per cell
        of the second feature and then the missing column."""
        effects = self._effects
        pointer = effects["table_ptr"]
        values = effects["tables"][pointer[position]:pointer[position + 1]].copy()
        return values.reshape(len(self._axis_cuts(position, 0)) + 2, -1)

    @property
    def kavrin_effects_(self):
        """The effects as tables, {"main_effect": {name: record}, "interaction": {name: record}}.

        A main effect's record holds "fidx" (a one-element list), "splits" (its ascending
        cut points) and "values" (one value per cell: below the first cut, between cuts,
        above the last); an interaction's holds "fidx" (two columns), "splits1", "splits2"
        and "values", a matrix with one row per cell of the first feature.

        A model that routes missing values adds the missing cells: a main effect's record
        "missing_share" (the share of the counted rows that miss the feature, 0.0 on
        complete rows) and "missing" (the effect of a missing value); an interaction's
        "missing_share1" and "missing_share2" (those of its first and second feature),
        "missing1" (one value per cell of the second feature, ordered as the columns of
        "values": the first feature missing), "missing2" (one value per cell of the first
        feature: the second missing) and "missing12" (both missing).
        """
        self._built()
        routed = self.routes_missing_
        main, interaction = {}, {}
        for position, fidx in enumerate(self._fidx):
            name = effect_name(self.feature_names, fidx)
            table = self._table(position)
            if len(fidx) == 1:
                record = {"fidx": list(fidx), "splits": self._axis_cuts(position, 0), "values": table[:-1, 0]}
                if routed:
                    record.update({"missing_share": self.missing_share(fidx[0]), "missing": float(table[-1, 0])})
                main[name] = record
            else:
                record = {"fidx": list(fidx), "splits1": self._axis_cuts(position, 0),
                          "splits2": self._axis_cuts(position, 1), "values": table[:-1, :-1]}
                if routed:
                    record.update({"missing_share1": self.missing_share(fidx[0]),
                                   "missing_share2": self.missing_share(fidx[1]),
                                   "missing1": table[-1, :-1], "missing2": table[:-1, -1],
                                   "missing12": float(table[-1, -1])})
                interaction[name] = record
        return {MAIN_EFFECT: main, INTERACTION: interaction}

    def _evaluate(self, X, positions, n_jobs=None):
        effects = self._built()
        rows = as_rows(X, len(self.feature_names))
        return _native.fanova_evaluate(
            rows, len(self.feature_names), effects["feature0"], effects["feature1"], effects["axis_cut_ptr"],
            effects["table_ptr"], effects["tables"], effects["feature_cut_ptr"], effects["feature_cuts"],
            effects["axis_map_ptr"], effects["axis_maps"], np.asarray(positions, dtype=np.int64),
            self.RIGHT_INCLUDE, self.missing_value_, kernel_threads(n_jobs),
        )

    def predict_effect(self, fidx, X, n_jobs=None):
        """Evaluate one effect for every row of ``X``.

        Parameters
        ----------
        fidx : int or sequence of int
            The column of a main effect, or the two columns of an interaction (in any order).
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order.
        n_jobs : int, default=None
            Threads; None uses every core.

        Returns
        -------
        ndarray of shape (n_samples,)
            The effect's value per row: zero for an effect the model does not have. A
            missing value (NaN or ``missing_value_``) reads its feature's missing cell, as
            the model routes it; NaN only for a model that routes no missing value.
        """
        return self.predict_effect_list([fidx], X, n_jobs)[:, 0]

    def predict_effect_list(self, fidx_list, X, n_jobs=None):
        """Evaluate several effects for every row of ``X`` in one pass over the rows.

        Parameters
        ----------
        fidx_list : list
            The effects, each given as ``fidx`` of ``predict_effect``.
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order.
        n_jobs : int, default=None
            Threads; None uses every core.

        Returns
        -------
        ndarray of shape (n_samples, len(fidx_list))
            Column k holds what ``predict_effect(fidx_list[k], X)`` gives.
        """
        self._built()
        positions = [self._position.get(effect_key(fidx)) for fidx in fidx_list]
        rows = as_rows(X, len(self.feature_names))
        known = [column for column, position in enumerate(positions) if position is not None]
        if len(known) == len(positions):
            return self._evaluate(rows, positions, n_jobs)
        # Effects the model lacks are zero columns between the evaluated ones; the evaluation
        # goes a block of rows at a time so that the result is the one full matrix held.
        values = np.zeros((rows.shape[0], len(positions)))
        if known:
            for block in row_blocks(rows.shape[0], len(known)):
                values[block, known] = self._evaluate(rows[block], [positions[column] for column in known], n_jobs)
        return values

    def predict_effects(self, X, n_jobs=None):
        """Evaluate every effect for every row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order.
        n_jobs : int, default=None
            Threads; None uses every core.

        Returns
        -------
        ndarray of shape (n_samples, n_effects)
            One column per effect, in the order of ``effect_names_``; a missing value reads
            its feature's missing cell (NaN for a model that routes no missing value).
        """
        self._built()
        return self._evaluate(X, np.arange(len(self._fidx)), n_jobs)

    def predict_from_effects(self, X, n_jobs=None):
        """The intercept plus every effect: the model's raw output when no leaf is left out.

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        return self.intercept_ + self.predict_effects(X, n_jobs).sum(axis=1)

    def predict_from_leaves(self, X, n_jobs=None):
        """The model's raw output summed straight from its leaf records.

        Returns
        -------
        ndarray of shape (n_samples,)
            A missing value follows the leaves' routes; NaN for a row whose value is missing
            on a feature that a leaf tests when they carry none.
        """
        rows = as_rows(X, len(self.feature_names))
        leaves = self._leaves
        return _native.fanova_ensemble_output(
            leaves["offsets"], leaves["feature"], leaves["lower"], leaves["upper"], leaves["value"],
            self._start, rows, self.RIGHT_INCLUDE, kernel_threads(n_jobs), leaves.get("missing"),
            self.missing_value_,
        )

    def __repr__(self):
        state = "no data yet" if self._effects is None else "%d effects" % len(self._fidx)
        return "%s(%d leaves, %s)" % (type(self).__name__, len(self.leaf_nodes_), state)
