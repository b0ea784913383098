"""Robustness of a model: its performance on copies of a partition whose features carry random noise."""

from __future__ import annotations

import contextlib
import numbers
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin import _native
from kavrin.testsuite.base import TestBase, default_metric
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE
from kavrin.utils.parallel import kernel_threads
from kavrin.utils.progress import progress
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import unknown_feature_message

PERTURB_METHODS = ("normal", "quantile")
# The dashboard's choice of perturbing every feature.
ALL_FEATURES = "All Features"


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _check_perturbation(n_repeats, perturb_method, noise_level):
    if perturb_method not in PERTURB_METHODS:
        raise ValueError("Invalid perturb_method " + repr(perturb_method) + "; expected one of "
                         + ", ".join(map(repr, PERTURB_METHODS)) + ".")
    if not _is_number(noise_level) or not np.isfinite(noise_level) or noise_level < 0:
        raise ValueError("noise_level must be one non-negative number; got " + repr(noise_level) + ".")
    if isinstance(n_repeats, bool) or not isinstance(n_repeats, numbers.Integral) or n_repeats < 1:
        raise ValueError("n_repeats must be a positive integer; got " + repr(n_repeats) + ".")


class _FeatureProfile:
    """What perturbing some columns of one feature matrix needs, computed once for every copy
    and noise level: the columns, and per numerical column its spread (normal noise) or its
    sorted values and every value's quantile (quantile noise), each made on first use."""

    def __init__(self, X, columns, categorical):
        self.X = X
        numerical = [c for c in columns if not categorical[c]]
        self.categorical = [c for c in columns if categorical[c]]
        self.numerical = np.array(numerical, dtype=np.int64)
        # The kernels work on a float64 matrix: the features themselves when they are all
        # numbers, else the numerical columns to perturb, written back into each copy.
        self.whole = X.dtype.kind in "fiub"
        if self.whole:
            self.base = np.ascontiguousarray(X, dtype=np.float64)
            self.listed = self.numerical
        else:
            self.base = np.ascontiguousarray(X[:, self.numerical], dtype=np.float64)
            self.listed = np.arange(self.numerical.size, dtype=np.int64)
        self.pools = [np.asarray(X[:, c]) for c in self.categorical]
        # A missing category is no category to draw, nor a cell to fill: per column with
        # gaps, the rows that hold a category and those categories (None: no gap).
        self.present = []
        for pool in self.pools:
            missing = pd.isna(pool)
            self.present.append((~missing, pool[~missing]) if missing.any() else None)
        self._spread = None
        self._quantiles = None
        # The kernels' output, two buffers taking turns: the next copy is made in one while
        # the model predicts the copy in the other.
        self._buffers = [None, None]

    def _listed_block(self):
        if self.listed.size == self.base.shape[1] and np.array_equal(self.listed, np.arange(self.listed.size)):
            return self.base
        return self.base[:, self.listed]

    def spread(self):
        if self._spread is None:
            block = self._listed_block()
            if np.isnan(block).any():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    # A column of missing values only has no spread to scale by.
                    self._spread = np.nan_to_num(np.nanstd(block, axis=0), nan=0.0)
            else:
                self._spread = np.std(block, axis=0)
        return self._spread

    def quantiles(self):
        if self._quantiles is None:
            counts = np.count_nonzero(~np.isnan(self._listed_block()), axis=0)
            offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
            ordered = np.empty(int(offsets[-1]))
            quantile = np.empty((self.listed.size, self.base.shape[0]))
            _native.column_quantiles(self.base, self.listed, offsets, ordered, quantile, kernel_threads())
            self._quantiles = ordered, offsets, quantile
        return self._quantiles

    def prepare(self, method):
        """Compute what the copies of ``method`` need; returns the profile."""
        if self.listed.size:
            if method == "normal":
                self.spread()
            else:
                self.quantiles()
        return self

    def copy(self, method, noise_level, rng, slot=0, n_threads=None):
        """One perturbed copy of the features, made in buffer ``slot`` (0 or 1) by the kernels
        on ``n_threads`` threads (None: every usable core). The copy is overwritten by the
        next one made in the same buffer."""
        n_threads = kernel_threads() if n_threads is None else n_threads
        if self.listed.size:
            if self._buffers[slot] is None:
                self._buffers[slot] = np.empty_like(self.base)
            moved = self._buffers[slot]
            seed = int(rng.integers(0, 2**63))
            if method == "normal":
                _native.perturb_normal(self.base, self.listed, self.spread() * noise_level, seed, moved, n_threads)
            else:
                ordered, offsets, quantile = self.quantiles()
                _native.perturb_quantile(self.base, self.listed, quantile, ordered, offsets, noise_level, seed,
                                         moved, n_threads)
            if self.whole:
                copy = moved
            else:
                copy = np.array(self.X, copy=True)
                copy[:, self.numerical] = moved
        else:
            copy = np.array(self.X, copy=True)
        # A categorical value is replaced, with probability noise_level, by a value drawn
        # from its column's present values, so categories keep their frequencies; a missing
        # value stays missing. A column without gaps draws what it always drew.
        swap_rate = min(max(noise_level, 0.0), 1.0)
        for column, pool, present in zip(self.categorical, self.pools, self.present):
            chosen = rng.random(pool.size) < swap_rate
            drawn = pool
            if present is not None:
                chosen &= present[0]
                drawn = present[1]
            swapped = np.flatnonzero(chosen)
            copy[swapped, column] = drawn[rng.integers(0, drawn.size, size=swapped.size)]
        return copy


class RobustnessTest(TestBase):
    """Robustness diagnosis of one model on one data set: its scores under feature noise.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_robustness"

    def _perturbed_columns(self, perturb_features):
        names = list(self.dataset.feature_names)
        # A date has no noise scale of its own: dates are left as they are.
        dates = {position for position, kind in enumerate(self.dataset.feature_types) if kind == DATE}
        if perturb_features is None or perturb_features == ALL_FEATURES:
            return [position for position in range(len(names)) if position not in dates]
        requested = [perturb_features] if isinstance(perturb_features, str) else list(perturb_features)
        if not requested:
            raise ValueError("perturb_features must name at least one feature, or be None for all.")
        unknown = [name for name in requested if name not in names]
        if unknown:
            raise ValueError(unknown_feature_message(unknown[0], names))
        named_dates = [name for name in dict.fromkeys(requested) if names.index(name) in dates]
        if named_dates:
            raise ValueError("Date features cannot be perturbed: " + ", ".join(map(repr, named_dates))
                             + ". Leave them out of perturb_features (None perturbs every other feature).")
        return sorted({names.index(name) for name in requested})

    def perturbed_predictions(self, X, predict_func, n_repeats=10, perturb_features=None, perturb_method="normal",
                              noise_level=0.1, random_state=None, bar=None):
        """The predictions on ``n_repeats`` perturbed copies of ``X``, the step that ``run``
        repeats for each noise level and that the slicing robustness test takes on its own.

        Parameters
        ----------
        X : numpy.ndarray of shape (n_samples, n_features)
            The rows, features in the data set's order.
        predict_func : callable
            Maps a feature matrix to one output per row.
        n_repeats : int, default=10
            Number of perturbed copies.
        perturb_features : str or tuple of str, default=None
            The features to perturb; None (or "All Features") perturbs them all but the dates.
        perturb_method : {"normal", "quantile"}, default="normal"
            How numerical features are perturbed (see ``run``).
        noise_level : float, default=0.1
            Size of the perturbation.
        random_state : int, default=None
            Seed of NumPy's global generator, set before the copies are drawn (as ``run``
            does); None draws from the generator as it stands.
        bar : tqdm.tqdm, default=None
            A progress bar to advance by one per copy.

        Returns
        -------
        numpy.ndarray of shape (n_samples, n_repeats)
            Column j holds ``predict_func`` of the j-th perturbed copy.
        """
        _check_perturbation(n_repeats, perturb_method, noise_level)
        profile = self._profile(X, self._perturbed_columns(perturb_features))
        if random_state is not None:
            np.random.seed(random_state)
        return self._predict_copies(profile, predict_func, n_repeats, perturb_method, noise_level, bar=bar)[0]

    def _repeat_perturb_pred(self, X, predict_func, n_repeats, perturb_features=None, perturb_method="normal",
                             noise_level=0.1, bar=None):
        """:meth:`perturbed_predictions` without a seed: the copies draw from NumPy's global
        generator as it stands (the residual cluster test's perturbed responses)."""
        return self.perturbed_predictions(X, predict_func, n_repeats, perturb_features, perturb_method, noise_level,
                                          bar=bar)

    def _profile(self, X, columns):
        categorical = [feature_type == CATEGORICAL for feature_type in self.dataset.feature_types]
        return _FeatureProfile(np.asarray(X), columns, categorical)

    @staticmethod
    def _predict_copies(profile, predict_func, n_repeats, perturb_method, noise_level, score=None, bar=None,
                        worker=None):
        """The predictions on ``n_repeats`` perturbed copies (one column each) and, given ``score``
        (a function of one copy's predictions), the list of their scores; else None.
        ``bar``, a progress bar, advances by one per copy predicted; ``worker``, an executor of
        one thread, makes the copies and scores (None: one of its own)."""
        _check_perturbation(n_repeats, perturb_method, noise_level)
        # One draw from the global generator seeds a fast generator for all the noise, so
        # the caller's seed still decides every copy.
        rng = np.random.default_rng(np.random.randint(np.iinfo(np.int64).max, dtype=np.int64))
        predictions = np.empty((profile.X.shape[0], n_repeats))
        noise_level = float(noise_level)
        scored = []
        with contextlib.ExitStack() as stack:
            if worker is None:
                worker = stack.enter_context(ThreadPoolExecutor(max_workers=1))
            # The worker makes the next copy (in the kernels, without the GIL) and scores the
            # last one while the model predicts this one, so the model waits for neither. One
            # worker makes the copies in order: each draws the random numbers it would draw
            # made one after another here.
            pending = worker.submit(profile.copy, perturb_method, noise_level, rng, 0)
            for repeat in range(n_repeats):
                copy = pending.result()
                if repeat + 1 < n_repeats:
                    pending = worker.submit(profile.copy, perturb_method, noise_level, rng, (repeat + 1) % 2)
                predictions[:, repeat] = np.ravel(predict_func(copy))
                if bar is not None:
                    bar.update()
                if score is not None:
                    scored.append(worker.submit(score, predictions[:, repeat]))
            scores = None if score is None else [future.result() for future in scored]
        return predictions, scores

    @typed
    def run(self, dataset: str = "test", threshold: float = 0.1, metric: str = None, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0):
        """Score the model on copies of a partition whose features carry random noise.

        For each noise level the features are perturbed ``n_repeats`` times and the model
        is scored on every perturbed copy; a score that falls quickly with the noise marks
        a model that leans on exact feature values.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Partition to perturb; an extra data set's name is accepted too.
        threshold : float, default=0.1
            Share of the samples, those whose error grows most under the noise, reported
            as the worst samples of each level (between 0 and 1).
        metric : str, default=None
            Metric of the scores: "MSE", "MAE", "R2" for regression, "ACC", "AUC", "F1",
            "LogLoss", "Brier" for classification. None takes "MSE" for regression and
            "AUC" for classification.
        n_repeats : int, default=10
            Number of perturbed copies per noise level.
        perturb_features : str or tuple of str, default=None
            Features to perturb; None (or "All Features") perturbs every feature but the
            date features, which are left as they are (naming one is an error).
        perturb_method : {"normal", "quantile"}, default="normal"
            How a numerical feature is perturbed: "normal" adds Gaussian noise with a
            standard deviation of the noise level times the feature's own; "quantile"
            moves each value by a uniform shift of at most the noise level in the feature's
            quantile space (its empirical distribution), clipped to the observed range.
            A categorical feature's value is replaced, with probability the noise level, by
            a value drawn from the same column's present values; a missing value stays
            missing.
        noise_levels : float or tuple of float, default=0.1
            One noise level or several, in the order to report them.
        random_state : int, default=0
            Seed of the noise (NumPy's global generator is seeded with it).

        Returns
        -------
        ValidationResult
            Result with key "diagnose_robustness":

            - ``value``: one entry per noise level, keyed by the level as given, holding
              "score" (the model's outputs on each perturbed copy, in the form the metric
              takes: columns "Pred 0" to "Pred <n_repeats - 1>", one row per sample) and
              "data_info" (the ``threshold`` share of samples whose error grows most under
              that noise as "sample_idx1", worst first, named "Worst", and the other samples
              as "sample_idx2", named "Remaining", as positions within ``dataset``);
            - ``table``: the score of every repetition (rows), without noise (column 0.0)
              and at each noise level (one column per level, in order);
            - ``options``: box plots of the scores by noise level.

        Notes
        -----
        A sample's error is the absolute difference between its target and the model's
        output in the metric's form (value, label or probability of label 1); the growth is
        its mean over the copies minus its value without noise. Sample weights of the data
        set weigh the scores. Missing feature values stay missing.

        Examples
        --------
        >>> result = RobustnessTest(ds, model).run(noise_levels=(0.1, 0.2, 0.3))  # doctest: +SKIP
        >>> result.table.mean()  # doctest: +SKIP
        """
        inputs = {
            "dataset": dataset,
            "metric": metric,
            "n_repeats": n_repeats,
            "noise_levels": noise_levels,
            "perturb_features": perturb_features,
            "perturb_method": perturb_method,
            "random_state": random_state,
            "threshold": threshold,
        }
        if not 0.0 <= threshold <= 1.0:
            raise ValueError("threshold must lie between 0 and 1; got " + repr(threshold) + ".")
        levels = [noise_levels] if _is_number(noise_levels) else list(noise_levels)
        if not levels:
            raise ValueError("noise_levels must hold at least one noise level.")
        for level in levels:
            _check_perturbation(n_repeats, perturb_method, level)
        metric = default_metric(self, metric)

        columns = self._perturbed_columns(perturb_features)

        X, y, sample_weight = self._checked_data(dataset, weighted=True)
        _, score_func, predict_func = get_scorer_funcs(self.model, metric)
        target = np.ravel(y)
        with contextlib.ExitStack() as stack:
            worker = stack.enter_context(ThreadPoolExecutor(max_workers=1))
            # What the copies need (the spreads, or the sorted columns and ranks) is made while
            # the model predicts the rows as they are.
            profile = worker.submit(lambda: self._profile(X, columns).prepare(perturb_method))
            output = np.ravel(predict_func(X))
            original_score = score_func(target, output, sample_weight=sample_weight)
            original_error = np.abs(target.astype(float) - output.astype(float))
            profile = profile.result()
            bar = stack.enter_context(progress(total=len(levels) * n_repeats, desc="Robustness repeats", unit="copy"))
            np.random.seed(random_state)
            value, scores = {}, []
            n_worst = int(threshold * X.shape[0])
            for level in levels:
                outputs, level_scores = self._predict_copies(
                    profile, predict_func, n_repeats, perturb_method, level,
                    score=lambda prediction: score_func(target, prediction, sample_weight=sample_weight),
                    bar=bar, worker=worker)
                scores.append(level_scores)
                growth = np.mean(np.abs(target.astype(float)[:, None] - outputs), axis=1) - original_error
                worst_first = np.argsort(-growth, kind="stable")
                value[level] = {
                    "score": pd.DataFrame(outputs, columns=["Pred %d" % repeat for repeat in range(n_repeats)]),
                    "data_info": {
                        "dataset1": dataset,
                        "dataset2": dataset,
                        "sample_idx1": worst_first[:n_worst].tolist(),
                        "sample_idx2": worst_first[n_worst:].tolist(),
                        "name1": "Worst",
                        "name2": "Remaining",
                    },
                }

        level_columns = [0.0] + [float(level) for level in levels]
        table = pd.DataFrame(np.column_stack([np.full(n_repeats, original_score)] + [np.asarray(s) for s in scores]),
                             columns=level_columns)
        chart = vz.boxplot(x=np.tile(np.array(level_columns), n_repeats), y=table.values.ravel(), orient="vertical",
                           outliers=False)
        chart.set_xaxis(axis_name="Level of Perturbation", axis_type="category")
        chart.set_yaxis(axis_name=metric)
        chart.set_title("Perturbed Model Performance")
        chart.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=chart.render())
