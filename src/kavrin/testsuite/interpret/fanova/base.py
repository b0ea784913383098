"""The functional-ANOVA interpretation host of models decomposed into main effects and interactions."""

from __future__ import annotations

import functools

import numpy as np
import pandas as pd

from kavrin.testsuite.interpret.fanova.constants import row_blocks
from kavrin.testsuite.interpret.fanova.global_effect_importance import GlobalEffectImportance
from kavrin.testsuite.interpret.fanova.global_effects import MISSING_LABEL, GlobalEffects
from kavrin.testsuite.interpret.fanova.global_feature_importance import GlobalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_effect_importance import LocalEffectImportance
from kavrin.testsuite.interpret.fanova.local_feature_importance import LocalFeatureImportance
from kavrin.utils.constants import CLASSIFICATION


def _rows_of(X, rows):
    return X.iloc[rows] if hasattr(X, "iloc") else X[rows]


class _ColumnMoments:
    """The count, mean and sum of squared deviations of every column over the values that are
    not missing, gathered block by block (each block's moments merged into the running ones,
    which keeps the variance as exact as one pass over the whole column)."""

    def __init__(self, n_columns):
        self.count = np.zeros(n_columns)
        self.mean = np.zeros(n_columns)
        self.squares = np.zeros(n_columns)

    def add(self, columns, values):
        values = np.asarray(values, dtype=float)
        missing = np.isnan(values)
        if missing.any():
            count = values.shape[0] - missing.sum(axis=0)
            deviation = np.where(missing, 0.0, values)
            mean = np.divide(deviation.sum(axis=0), count, out=np.zeros(values.shape[1]), where=count > 0)
            deviation -= mean
            deviation[missing] = 0.0
        else:
            count = np.full(values.shape[1], float(values.shape[0]))
            mean = values.sum(axis=0) / max(values.shape[0], 1)
            deviation = values - mean
        squares = np.einsum("ij,ij->j", deviation, deviation)
        before, before_mean = self.count[columns], self.mean[columns]
        total = before + count
        shift = mean - before_mean
        share = np.divide(count, total, out=np.zeros_like(total), where=total > 0)
        self.mean[columns] = before_mean + shift * share
        self.squares[columns] += squares + shift * shift * before * share
        self.count[columns] = total

    def variances(self):
        """The population variance of every column; NaN for a column with no value."""
        return np.divide(self.squares, self.count, out=np.full(self.count.shape, np.nan), where=self.count > 0)

    def means(self):
        """The mean of every column; NaN for a column with no value."""
        return np.where(self.count > 0, self.mean, np.nan)


def _shares(variances):
    total = np.sum(variances)
    return variances / total if total > 0 else np.zeros_like(variances)


# Below this share of the output's variance explained by the effects, the charts say so.
EXPLAINED_SHARE_NOTE_BELOW = 0.99
EXPLAINED_SHARE = "Explained share"
# The number of rows the share was measured on, beside it.
EXPLAINED_SHARE_ROWS = "Explained share rows"
# Room that the note takes below a chart's title, in pixels.
_NOTE_HEIGHT = 20


def _rows_text(rows):
    return "%d row%s" % (rows, "" if rows == 1 else "s")


def explained_share_text(share, rows=None):
    """What a chart says of the share of the output's variance that the effects explain,
    measured on ``rows`` rows (None when the model does not say); a share that could not be
    measured (NaN) is said to be so."""
    if share is None or np.isnan(share):
        reason = ("no rows to measure it on" if not rows else
                  "the output does not vary over the " + _rows_text(rows) + " it was measured on")
        return "The share of the output's variance that the effects explain cannot be measured: " + reason
    text = "The effects explain " + format(100 * share, "0.1f") + "% of the output's variance"
    return text if rows is None else text + ", measured on " + _rows_text(rows)


def note_explained_share(options, share, rows=None):
    """Write under the title of the rendered chart ``options`` how much of the output the
    effects explain (see ``explained_share_text``), after any note already there."""
    title = options.setdefault("title", {"text": "", "left": "center"})
    text = explained_share_text(share, rows)
    title["subtext"] = title["subtext"] + "\n" + text if title.get("subtext") else text
    grid = options.get("grid")
    if isinstance(grid, dict) and isinstance(grid.get("top"), (int, float)):
        grid["top"] += _NOTE_HEIGHT


def _reports_explained_share(entry):
    """The entry ``entry`` of a mixin, its result given the share of the output that the
    model's effects explain."""

    @functools.wraps(entry)
    def run(self, *args, **kwargs):
        return self._with_explained_share(entry(self, *args, **kwargs))

    notes = """Notes
        -----
        The value also holds "Explained share": the share of the model output's variance
        that its main effects and pairwise interactions explain (below 1 where trees
        deeper than two leave interactions of three or more features out), measured on a
        sample of the rows the effects were extracted from, rows with missing values
        included; and "Explained share rows": the number of rows it was measured on (None
        where nothing is left out, so that the share is 1 without measuring, or where the
        model does not say). Below 0.99, the chart says so under its title; a share that
        cannot be measured (NaN: no rows, or an output that does not vary over them) is
        said to be so there.

        """
    run.__doc__ = entry.__doc__.replace("Examples\n", notes + "Examples\n", 1)
    return run


def _value_text(values):
    # A missing value is written as the effect charts label its cell.
    return ", ".join(MISSING_LABEL if pd.isna(value)
                     else format(float(value), ".6g") if isinstance(value, (int, float, np.number)) else str(value)
                     for value in values)


class InterpretFANOVA(GlobalEffects, GlobalFeatureImportance, GlobalEffectImportance, LocalFeatureImportance,
                      LocalEffectImportance):
    """Interpretation of a model through its main effects and pairwise interactions.

    The model carries its effects in ``kavrin_effects_`` ({"main_effect": {name: {"fidx":
    [column], ...}}, "interaction": {"a & b": {"fidx": [column, column], ...}}}) and
    evaluates them with ``predict_effect_list(fidx_list, X)`` (the built-in models), or
    one at a time with ``predict_effect(fidx=..., X=...)``, on rows in the features' own
    units; its output is the intercept plus the sum of the effects (for a classifier, on
    the scale its effects are built on).

    The share of the output's variance that the effects explain (``explained_share``)
    and the number of rows it was measured on are part of every result, and the charts
    say it when it is below 0.99 or cannot be measured.

    A missing value is evaluated at its feature's missing cell, as the model routes it
    (for models that route missing values), so importances count the rows with missing
    values and a row missing a value has a contribution for every feature.

    Importances: an effect's importance is the variance of its values over the partition,
    as a share of the sum over all effects; a feature's importance is the share of its main
    effect plus half the share of every interaction that holds it. A sample's local
    contribution of a feature is its main effect there plus half of each interaction that
    holds it; the prediction shown with local views is the model's prediction (the
    probability of class 1 for a classifier).

    Parameters
    ----------
    model : ModelBase
        The fitted, interpretable model.
    dataset : LocalDataSet
        The data set under test.
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    # ------------------------------------------------------------------ the entries

    run_effects = _reports_explained_share(GlobalEffects.run_effects)
    run_fi = _reports_explained_share(GlobalFeatureImportance.run_fi)
    run_ei = _reports_explained_share(GlobalEffectImportance.run_ei)
    run_local_fi = _reports_explained_share(LocalFeatureImportance.run_local_fi)
    run_local_ei = _reports_explained_share(LocalEffectImportance.run_local_ei)

    def explained_share(self):
        """Return the share of the output's variance that the model's effects explain, as the
        model reports it (``explained_share_``), or None for a model that reports none.

        Returns
        -------
        float or None
        """
        share = getattr(self.model, "explained_share_", None)
        return None if share is None else float(share)

    def explained_share_rows(self):
        """Return the number of rows the explained share was measured on, as the model
        reports it (``explained_share_rows_``), or None where the share needed no rows or
        the model does not say.

        Returns
        -------
        int or None
        """
        rows = getattr(self.model, "explained_share_rows_", None)
        return None if rows is None else int(rows)

    def _with_explained_share(self, result):
        share = self.explained_share()
        if share is None:
            return result
        rows = self.explained_share_rows()
        # One effect (or importance) has one chart; a batch of main effects one per feature.
        parts = ([(result.value, result.options)] if "chart_id" in result.options
                 else [(result.value[name], result.options[name]) for name in result.options])
        for value, options in parts:
            value[EXPLAINED_SHARE] = share
            value[EXPLAINED_SHARE_ROWS] = rows
            if np.isnan(share) or share < EXPLAINED_SHARE_NOTE_BELOW:
                note_explained_share(options, share, rows)
        return result

    # ------------------------------------------------------------------ the model's effects

    def _effects(self):
        """(name, column positions) of every effect: main effects, then interactions."""
        effects = self.model.kavrin_effects_
        return [(name, tuple(int(index) for index in record["fidx"]))
                for group in ("main_effect", "interaction") for name, record in effects.get(group, {}).items()]

    def get_main_effects(self):
        """Return the names of the model's main effects, in the model's feature order.

        Returns
        -------
        list of str
        """
        return list(self.model.kavrin_effects_.get("main_effect", {}))

    def get_interactions(self):
        """Return the names of the model's pairwise interactions ("a & b").

        Returns
        -------
        list of str
        """
        return list(self.model.kavrin_effects_.get("interaction", {}))

    def _effect_values(self, X):
        effects = self._effects()
        values = np.empty((np.shape(X)[0], len(effects)))
        for rows, columns, block in self._effect_blocks(X, effects):
            values[rows, columns] = block
        return effects, values

    def _effect_blocks(self, X, effects):
        """The values of ``effects`` over ``X`` in blocks: (row slice, column slice, values).

        A model with ``predict_effect_list`` evaluates every effect a block of rows at a time;
        a model of the bare interface evaluates one effect at a time over all the rows.
        """
        n_rows = np.shape(X)[0]
        evaluate = getattr(self.model, "predict_effect_list", None)
        if evaluate is not None:
            fidx_list = [fidx for _, fidx in effects]
            for rows in row_blocks(n_rows, len(effects)):
                yield rows, slice(None), np.asarray(evaluate(fidx_list, _rows_of(X, rows)), dtype=float)
            return
        for column, (_, fidx) in enumerate(effects):
            values = self.model.predict_effect(fidx=fidx[0] if len(fidx) == 1 else list(fidx), X=X)
            yield slice(None), slice(column, column + 1), np.asarray(values, dtype=float).reshape(-1, 1)

    def _effect_moments(self, X, effects):
        moments = _ColumnMoments(len(effects))
        for _, columns, block in self._effect_blocks(X, effects):
            moments.add(columns, block)
        return moments

    def _feature_contributions(self, X):
        """Each feature's main effect plus half of each interaction that holds it, per row."""
        effects = self._effects()
        contributions = np.zeros((np.shape(X)[0], self.dataset.n_features))
        for rows, columns, block in self._effect_blocks(X, effects):
            contributions[rows] += self._by_feature(effects[columns], block)
        return contributions

    def _by_feature(self, effects, values):
        """Effect values (one column per effect, or one row of them) gathered per feature:
        a main effect goes to its feature, an interaction half to each of its two."""
        values = np.asarray(values, dtype=float)
        contributions = np.zeros(values.shape[:-1] + (self.dataset.n_features,))
        for column, (_, fidx) in enumerate(effects):
            contributions[..., list(fidx)] += values[..., [column]] / len(fidx)
        return contributions

    def _centring_means(self, X):
        """Each feature's mean contribution: the mean of every effect over the rows where it
        is defined, gathered per feature as the contributions are. A missing value on one
        row leaves the means of the effects that do not hold its feature whole."""
        effects = self._effects()
        return self._by_feature(effects, self._effect_moments(X, effects).means())

    def _prediction(self, X):
        if self.dataset.task_type == CLASSIFICATION:
            return np.asarray(self.model.predict_proba(X))[:, 1]
        return np.ravel(self.model.predict(X))

    # ------------------------------------------------------------------ the hosts' computations

    def calculate_ei(self, X):
        """Return the effect names and the variance share of each effect over ``X``.

        Returns
        -------
        names : ndarray of str
        importance : ndarray of float
        """
        effects = self._effects()
        variances = self._effect_moments(X, effects).variances() if len(X) else np.zeros(len(effects))
        return np.asarray([name for name, _ in effects], dtype=object), _shares(variances)

    def calculate_fi(self, X):
        """Return the feature names and each feature's share: its main effect's share plus
        half the share of every interaction that holds it.

        Returns
        -------
        names : ndarray of str
        importance : ndarray of float
        """
        effects = self._effects()
        _, shares = self.calculate_ei(X)
        importance = np.zeros(self.dataset.n_features)
        for share, (_, fidx) in zip(shares, effects):
            importance[list(fidx)] += share / len(fidx)
        return np.asarray(self.dataset.feature_names, dtype=object), importance

    def calculate_local_fi(self, X):
        """Return the feature names, each feature's contribution to the row ``X`` and the prediction.

        Returns
        -------
        names : ndarray of str
        scores : ndarray of float
        prediction : ndarray of shape (1,)
        """
        row = np.asarray(X).reshape(1, -1)
        return (np.asarray(self.dataset.feature_names, dtype=object), self._feature_contributions(row)[0],
                self._prediction(row))

    def predict_main_effect(self, X):
        """Return each feature's contribution (as in ``calculate_local_fi``) for every row of ``X``.

        Returns
        -------
        ndarray of shape (n_samples, n_features)
        """
        return self._feature_contributions(X)

    def calculate_local_ei(self, X):
        """Return, for the one-row matrix ``X``, the effect names, the row's values of each
        effect's features, each effect's value and the prediction.

        Returns
        -------
        names : ndarray of str
        values : ndarray of object
            The feature's value for a main effect, "value, value" for an interaction.
        scores : ndarray of float
        prediction : ndarray of shape (1,)
        """
        effects, values = self._effect_values(X)
        row = np.asarray(X)[0]
        shown = np.empty(len(effects), dtype=object)
        for column, (_, fidx) in enumerate(effects):
            shown[column] = row[fidx[0]] if len(fidx) == 1 else _value_text(row[list(fidx)])
        return np.asarray([name for name, _ in effects], dtype=object), shown, values[0], self._prediction(X)
