"""Split-conformal reliability of a model: prediction intervals or prediction sets, with coverage and width."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.calibration import calibration_curve
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.utils.metrics import reference_prediction
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.parallel import limit_threads
from kavrin.utils.results import ValidationResult

# Texts of the four prediction sets, in code order, and each set's code.
_SET_TEXTS = ["Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}"]
_SET_CODES = {frozenset({0}): 0, frozenset({1}): 1, frozenset({0, 1}): 2, frozenset(): 3}

# The set of a row, indexed by 2 * (label 0 admitted) + (label 1 admitted).
_SETS_BY_MEMBERSHIP = (frozenset(), frozenset({1}), frozenset({0}), frozenset({0, 1}))


def _require_fit_features(test, X, task_type):
    """Refuse text features where the calibration fits models on the features: regression
    only, as classification works on the predicted probabilities alone."""
    if task_type == REGRESSION:
        test._require_numerical_features(X, "the reliability test's residual-quantile models")


def _check_alpha(alpha):
    # Outside (0, 1) no calibration is meaningful: 0 admits every label and every value, and
    # 1 or more would report a coverage near zero as if it were a finding.
    if not 0.0 < alpha < 1.0:
        raise ValueError("alpha must lie strictly between 0 and 1; got " + repr(alpha) + ".")


def _require_calibration_rows(n_rows, train_dataset, same, test_size, task_type):
    """Refuse a calibration too small to run, naming the partition, before scikit-learn refuses
    to split it in its own words. Regression halves its calibration rows (interval models,
    then their correction), so it needs two; classification one. Calibrating and evaluating on
    one partition splits it at ``test_size`` first (a share outside (0, 1) is left to the
    split's own refusal)."""
    needed = 2 if task_type == REGRESSION else 1
    if not same:
        if n_rows < needed:
            raise ValueError("The reliability test calibrates on the partition " + repr(train_dataset) + ", which has "
                             + str(n_rows) + " row(s); it needs at least " + str(needed) + ".")
        return
    if not 0.0 < test_size < 1.0:
        return
    n_evaluated = math.ceil(test_size * n_rows)
    if n_evaluated < 1 or n_rows - n_evaluated < needed:
        raise ValueError("The reliability test splits the partition " + repr(train_dataset) + " (" + str(n_rows)
                         + " row(s)) at test_size=" + repr(test_size) + " into " + str(n_rows - n_evaluated)
                         + " calibration and " + str(n_evaluated) + " evaluated row(s); it needs at least "
                         + str(needed) + " and 1. Use a larger partition or calibrate on another one.")


def _conformal_rank(n_scores, alpha):
    """The rank k = ceil((n + 1)(1 - alpha)) of the conformal threshold among n scores."""
    # Rounding first keeps a product that is an integer in exact arithmetic, such as
    # 20 * 0.95, from stepping one rank up.
    return math.ceil(round((n_scores + 1) * (1.0 - alpha), 9))


def _set_membership(quantile, prediction):
    """Whether labels 0 and 1 are admitted, one row of two booleans per sample."""
    probability = np.ravel(np.asarray(prediction, dtype=float))
    scores = np.column_stack([np.abs(0.0 - probability), np.abs(1.0 - probability)])
    return scores <= quantile


# The most samples a line of the prediction-interval chart passes through.
CHART_POINTS = 2000


class ReliabilityTest(TestBase):
    """Reliability diagnosis of one model on one data set by split conformal prediction.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test: ``predict`` for regression, ``predict_proba`` (two columns,
        label 1 second) for classification.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_reliability"

    # -- charts ------------------------------------------------------------------------------

    @staticmethod
    def _visualize_prediction_interval(y, pred, low, high):
        """Chart the predictions and the interval ends over the ascending actual response.

        Each line passes through at most ``CHART_POINTS`` samples, evenly spaced in that
        order from the first to the last: a line through every sample of a large partition
        shows nothing more and makes the chart megabytes to send and draw.
        """
        actual = np.ravel(np.asarray(y, dtype=float))
        order = np.argsort(actual, kind="stable")
        if order.shape[0] > CHART_POINTS:
            order = order[np.linspace(0, order.shape[0] - 1, CHART_POINTS).round().astype(np.int64)]
        x = actual[order]
        figure = vz.Figure()
        figure.add(vz.lineplot(x=x, y=np.ravel(pred)[order], label="Pred"))
        figure.add(vz.lineplot(x=x, y=np.ravel(low)[order], label="Low"))
        figure.add(vz.lineplot(x=x, y=np.ravel(high)[order], label="High"))
        figure.set_xaxis(axis_name="Actual Response")
        figure.set_yaxis(axis_name="Prediction Values")
        figure.set_tooltip(show=False)
        figure.set_legend()
        figure.set_title("Reliability Test")
        return figure.render()

    @staticmethod
    def _visualize_prediction_set(y, pred, prediction_sets):
        """Chart the calibration curve and every sample's prediction set over its probability."""
        y_ticks = _SET_TEXTS
        set_labels = _SET_CODES
        # Look every set up first, so that a foreign label fails before anything is drawn.
        y_values = np.array([set_labels[frozenset(s)] for s in prediction_sets], dtype=np.int64)
        labels = np.ravel(y)
        probability = np.ravel(pred)
        prob_true, prob_pred = calibration_curve(labels, probability, n_bins=10)
        order = np.argsort(prob_pred)
        figure = vz.Figure()
        figure.add(vz.lineplot(x=prob_pred[order], y=prob_true[order], label="Calib Curve"))
        figure.add(vz.scatterplot(x=probability, y=labels, label=np.array(y_ticks)[y_values], sampling=True))
        figure.set_xaxis(axis_name="Predicted Probability", lim=(-0.05, 1.05))
        figure.set_yaxis(axis_name="Probability of Being Grounded", lim=(-0.05, 1.05))
        figure.set_legend()
        figure.set_tooltip(precision=4)
        figure.set_title("Reliability Test")
        return figure.render()

    # -- regression: conformalized quantile regression on the residuals ----------------------

    @staticmethod
    def predict_interval_regressor(model_qr, X):
        """Predict the residual quantiles of the rows of ``X``.

        Parameters
        ----------
        model_qr : dict
            The quantile-model table of ``_run_regressor``.
        X : numpy.ndarray of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        list of numpy.ndarray
            The lower residual quantile first, then the upper one.
        """
        with limit_threads():
            return [entry["model"].predict(X) for entry in model_qr.values()]

    @staticmethod
    def _eval_regressor(model_qr, calibration_qval, X, y, prediction):
        """Prediction intervals of the rows of ``X`` with their coverage and width.

        Returns
        -------
        tuple of numpy.ndarray
            Lower ends, upper ends, coverage (both ends inclusive) and width.
        """
        q_low, q_high = ReliabilityTest.predict_interval_regressor(model_qr, X)
        target = np.ravel(np.asarray(y, dtype=float))
        point = np.ravel(np.asarray(prediction, dtype=float))
        eval_pred_low = point + np.ravel(q_low) - calibration_qval
        eval_pred_high = point + np.ravel(q_high) + calibration_qval
        eval_coverage = (eval_pred_high - target >= 0) & (eval_pred_low - target <= 0)
        # The two quantile estimators are fitted apart and may cross.
        eval_width = np.abs(eval_pred_high - eval_pred_low)
        return eval_pred_low, eval_pred_high, eval_coverage, eval_width

    @staticmethod
    @typed
    def _run_regressor(X, y, prediction, alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        """Fit the residual-quantile estimators and calibrate their correction.

        Half of the rows (shuffled by ``random_state``) fit one estimator of the
        ``alpha / 2`` and one of the ``1 - alpha / 2`` quantile of the residual; the other
        half gives the conformity scores whose finite-sample ``1 - alpha`` quantile is the
        correction added to both ends of every interval.

        Returns
        -------
        model_qr : dict
            "low" and "high", in this order, each with "quantile", "sign" and the fitted "model".
        calibration_qval : float
            The correction; negative when the estimated band is too wide.
        """
        _check_alpha(alpha)
        X = np.asarray(X)
        residual = np.ravel(np.asarray(y, dtype=float)) - np.ravel(np.asarray(prediction, dtype=float))
        tr_idx, val_idx = train_test_split(np.arange(X.shape[0]), test_size=0.5, random_state=random_state)
        model_qr = {
            "low": {"quantile": alpha / 2, "sign": -1},
            "high": {"quantile": 1 - alpha / 2, "sign": 1},
        }
        with limit_threads():
            for entry in model_qr.values():
                estimator = HistGradientBoostingRegressor(
                    loss="quantile", quantile=entry["quantile"], max_depth=max_depth, random_state=random_state)
                entry["model"] = estimator.fit(X[tr_idx], residual[tr_idx])
        residual_val = residual[val_idx]
        signed_scores = [
            (residual_val - np.ravel(q)) * entry["sign"]
            for q, entry in zip(ReliabilityTest.predict_interval_regressor(model_qr, X[val_idx]),
                                model_qr.values())
        ]
        conformal_scores = np.max(np.vstack(signed_scores), axis=0)
        n_calibration = len(val_idx)
        quantile_ratio = max(min((1 - alpha) * (n_calibration + 1) / n_calibration, 1.0), 0.0)
        calibration_qval = float(np.quantile(conformal_scores, quantile_ratio))
        return model_qr, calibration_qval

    # -- classification: conformal prediction sets -------------------------------------------

    @staticmethod
    def predict_interval_classifier(quantile, prediction):
        # Each row gets its own set object, so a caller may change one without touching others.
        membership = _set_membership(quantile, prediction)
        codes = 2 * membership[:, 0] + membership[:, 1]
        return [set(_SETS_BY_MEMBERSHIP[code]) for code in codes.tolist()]

    @staticmethod
    def _eval_classifier(quantile, y, prediction):
        eval_prediction_sets = ReliabilityTest.predict_interval_classifier(quantile, prediction)
        eval_binary_prediction_sets = _set_membership(quantile, prediction)
        label = np.ravel(np.asarray(y).astype(int))
        if label.size and (label.min() < 0 or label.max() > 1):
            # A negative label would silently index the other column.
            raise IndexError("Labels must be 0 or 1; got " + repr(sorted(set(label.tolist()) - {0, 1})) + ".")
        eval_coverage = eval_binary_prediction_sets[np.arange(label.size), label]
        eval_width = eval_binary_prediction_sets.sum(axis=1)
        return eval_prediction_sets, eval_coverage, eval_width

    @staticmethod
    @typed
    def _run_classifier(y, prediction, alpha: float = 0.1):
        """Function that calculates nonconformity score and prediction sets for classification tasks."""
        _check_alpha(alpha)
        calibration_scores = np.abs(np.ravel(np.asarray(y, dtype=float))
                                    - np.ravel(np.asarray(prediction, dtype=float)))
        n_scores = calibration_scores.size
        if n_scores == 0:
            raise ValueError("The prediction sets need at least one calibration row.")
        # The k-th smallest of n scores is exceeded by a new row's score with probability at
        # most (n + 1 - k) / (n + 1) <= alpha, however few the rows; a plain quantile at
        # 1 - alpha undercovers small calibration sets.
        rank = _conformal_rank(n_scores, alpha)
        if rank > n_scores:
            # Too few rows to certify 1 - alpha: only the set of both labels is safe.
            return math.inf
        return float(np.partition(calibration_scores, rank - 1)[rank - 1])

    # -- the test ----------------------------------------------------------------------------

    @typed
    def run(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
            alpha: float = 0.1, max_depth: int = 5, width_threshold: float = 0.1, random_state: int = 0):
        """Evaluates model reliability using split conformal prediction.

        Prediction intervals (regression) or prediction sets (classification) are
        calibrated on the rows of ``train_dataset`` and evaluated on the rows of
        ``test_dataset``. When both name the same partition, its rows are split at random:
        a share ``test_size`` is evaluated and the rest calibrates. The result tells how
        often the intervals or sets hold the true value (the coverage, targeted at
        ``1 - alpha``), how wide they are, and which evaluated samples are unreliable.

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="test"
            Partition whose rows calibrate the intervals or sets; these need not be the
            rows the model was trained on. An extra data set's name is accepted too.
        test_dataset : {"main", "train", "test"}, default="test"
            Partition whose rows are evaluated.
        test_size : float, default=0.5
            Share of the partition that is evaluated when ``train_dataset`` and
            ``test_dataset`` are the same; ignored otherwise.
        alpha : float, default=0.1
            Target miscoverage rate, strictly between 0 and 1: the intervals or sets aim to
            hold the true value for a share ``1 - alpha`` of the samples.
        max_depth : int, default=5
            Depth limit of the residual-quantile estimators (regression only).
        width_threshold : float, default=0.1
            Share of the evaluated samples, those with the widest intervals, marked
            unreliable (regression only).
        random_state : int, default=0
            Seed of the split of a shared partition and of the residual-quantile estimators.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_reliability":

            - ``table``: one row with "Avg.Width" (mean interval width, or mean set size)
              and "Avg.Coverage" (share of evaluated samples whose interval or set holds
              the true value);
            - ``value["interval"]``: one entry per evaluated sample, all lists in the same
              order: "X" (features), "y" (target), "sample_idx" (position within
              ``test_dataset``), "Prediction" (prediction, or probability of label 1),
              "Coverage" and "Width";
            - ``value["data_info"]``: the unreliable samples ("sample_idx1", named
              "Unreliable") and the remaining evaluated ones ("sample_idx2", named
              "Remaining"), as positions within ``test_dataset`` ("dataset1" and
              "dataset2");
            - ``options``: the chart: the intervals over the actual response
              (regression), or the calibration curve with every sample's prediction set
              (classification).

        Raises
        ------
        ValueError
            If ``alpha`` is not strictly between 0 and 1, before any work.

        Notes
        -----
        Regression uses conformalized quantile regression on the model's residuals. The
        calibration rows are split 50/50: on the fitting rows two gradient-boosting
        estimators learn the ``alpha / 2`` and ``1 - alpha / 2`` quantiles of the
        residual; on the threshold rows the conformity scores give one correction, at the
        finite-sample level ``(1 - alpha)(m + 1) / m``, that widens (or narrows) every
        interval. The widest ``width_threshold`` share of the intervals are marked
        unreliable.

        Classification scores label k of a sample with probability p of label 1 by
        ``|k - p|`` and takes as threshold the k-th smallest of the true labels' scores on
        the n calibration rows, k = ceil((n + 1)(1 - alpha)), so that the sets hold the
        true label for at least a share ``1 - alpha`` of new samples however small the
        calibration set; with fewer than ``1 / alpha - 1`` calibration rows every set holds
        both labels. A sample's prediction set holds every label whose score is within the
        threshold: {0}, {1}, {0, 1} or {}. The samples whose set is {} or {0, 1} are
        unreliable; ``max_depth`` and ``width_threshold`` play no part.

        The residual-quantile estimators run on one thread, so that the test keeps its
        speed on a machine whose cores are busy; the model under test keeps its own
        settings. Sample weights play no part.

        Examples
        --------
        Compare the unreliable samples with the remaining ones by the data set's drift
        test:

        >>> result = ReliabilityTest(ds, model).run(alpha=0.1)  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        >>> ds.data_drift_test(**result.value["data_info"])  # doctest: +SKIP
        """
        _check_alpha(alpha)
        inputs = {
            "alpha": alpha,
            "max_depth": max_depth,
            "random_state": random_state,
            "test_dataset": test_dataset,
            "test_size": test_size,
            "train_dataset": train_dataset,
            "width_threshold": width_threshold,
        }
        calibration, evaluation, test_idx, task_type = self._partitions(
            train_dataset, test_dataset, test_size, random_state)
        cal_X, cal_y, cal_prediction = calibration
        test_X, test_y, test_prediction = evaluation

        if task_type == REGRESSION:
            model_qr, calibration_qval = self._run_regressor(
                X=cal_X, y=cal_y, prediction=cal_prediction, alpha=alpha, max_depth=max_depth,
                random_state=random_state)
            low, high, test_cov, test_width = self._eval_regressor(
                model_qr=model_qr, calibration_qval=calibration_qval, X=test_X, y=test_y,
                prediction=test_prediction)
            widest_first = np.argsort(test_width)[::-1]
            n_unreliable = int(width_threshold * test_width.size)
            unreliable, remaining = widest_first[:n_unreliable], widest_first[n_unreliable:]
            options = self._visualize_prediction_interval(y=test_y, pred=test_prediction, low=low, high=high)
        else:
            quantile = self._run_classifier(y=cal_y, prediction=cal_prediction, alpha=alpha)
            prediction_sets, test_cov, test_width = self._eval_classifier(
                quantile=quantile, y=test_y, prediction=test_prediction)
            unreliable, remaining = np.flatnonzero(test_width != 1), np.flatnonzero(test_width == 1)
            options = self._visualize_prediction_set(y=test_y, pred=test_prediction,
                                                     prediction_sets=prediction_sets)

        value = {
            "interval": {
                "X": test_X.tolist(),
                "y": test_y.tolist(),
                "sample_idx": test_idx.tolist(),
                "Prediction": test_prediction.tolist(),
                "Coverage": test_cov.tolist(),
                "Width": test_width.tolist(),
            },
            "data_info": {
                "dataset1": test_dataset,
                "dataset2": test_dataset,
                "sample_idx1": test_idx[unreliable].tolist(),
                "sample_idx2": test_idx[remaining].tolist(),
                "name1": "Unreliable",
                "name2": "Remaining",
            },
        }
        table = pd.DataFrame(np.array([[np.mean(test_width), np.mean(test_cov)]], dtype=float),
                             columns=["Avg.Width", "Avg.Coverage"])
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    def _partitions(self, train_dataset, test_dataset, test_size, random_state, train_rows=None):
        """Fetch, predict and split the rows: the calibration part (X, y, prediction), the
        evaluation part (X, y, prediction), the evaluated rows' positions within
        ``test_dataset``, and the task type. ``train_rows``, if given, is ``train_dataset``
        read beforehand, (X, y, the model's reference prediction), and is not read or
        predicted again."""
        task_type = self.dataset.task_type
        if train_rows is None:
            X, y, _ = self._checked_data(train_dataset)
            prediction = None
        else:
            X, y, prediction = train_rows
        X, y = np.asarray(X), np.ravel(np.asarray(y))
        _require_calibration_rows(X.shape[0], train_dataset, train_dataset == test_dataset, test_size, task_type)
        if train_dataset == test_dataset:
            _require_fit_features(self, X, task_type)
            train_idx, test_idx = train_test_split(np.arange(X.shape[0]), test_size=test_size,
                                                   random_state=random_state)
            if prediction is None:
                prediction = reference_prediction(self.model, task_type, X)
            calibration = (X[train_idx], y[train_idx], prediction[train_idx])
            evaluation = (X[test_idx], y[test_idx], prediction[test_idx])
            return calibration, evaluation, test_idx, task_type
        test_X, test_y, _ = self._checked_data(test_dataset)
        test_X = np.asarray(test_X)
        _require_fit_features(self, X, task_type)
        if prediction is None:
            prediction = reference_prediction(self.model, task_type, X)
        calibration = (X, y, prediction)
        evaluation = (test_X, np.ravel(np.asarray(test_y)), reference_prediction(self.model, task_type, test_X))
        return calibration, evaluation, np.arange(test_X.shape[0]), task_type
