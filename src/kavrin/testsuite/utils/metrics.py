"""Metric names, their signs and scorers, and the prediction function each metric needs."""

from __future__ import annotations

import inspect

import numpy as np
import pandas as pd
from sklearn.metrics import (
    accuracy_score,
    brier_score_loss,
    f1_score,
    log_loss,
    mean_absolute_error,
    mean_squared_error,
    r2_score,
    roc_auc_score,
)

from kavrin.exceptions import NoProbabilities
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.helper import safe_execute

_PROBA_LOWER = 1e-05
_PROBA_UPPER = 1 - 1e-05
_NO_RESPONSE = "Model does not have function predict_proba or decision_function."

# Metrics scored on the probability of label 1; the others take the model's predictions.
PROBABILITY_METRICS = ("AUC", "LogLoss", "Brier")
# Every name get_scorer_funcs accepts, in its order.
METRIC_NAMES = ("MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier")


def _prediction_keyword(metric):
    """The name under which ``metric`` takes the prediction in the installed scikit-learn.

    The name has changed between releases (``y_prob`` became ``y_proba`` for the Brier
    score); reading it from the signature keeps a renamed keyword from silently turning
    every score into the NaN fallback.
    """
    return list(inspect.signature(metric).parameters)[1]


_KW_MSE = _prediction_keyword(mean_squared_error)
_KW_MAE = _prediction_keyword(mean_absolute_error)
_KW_R2 = _prediction_keyword(r2_score)
_KW_ACC = _prediction_keyword(accuracy_score)
_KW_AUC = _prediction_keyword(roc_auc_score)
_KW_F1 = _prediction_keyword(f1_score)
_KW_LOGLOSS = _prediction_keyword(log_loss)
_KW_BRIER = _prediction_keyword(brier_score_loss)


@safe_execute(np.nan)
def safe_mean_squared_error(y, prediction, sample_weight=None):
    """Mean squared error; NaN when it cannot be computed."""
    return mean_squared_error(y_true=y.astype(float), **{_KW_MSE: prediction.astype(float)},
                              sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_mean_absolute_error(y, prediction, sample_weight=None):
    """Mean absolute error; NaN when it cannot be computed."""
    return mean_absolute_error(y_true=y.astype(float), **{_KW_MAE: prediction.astype(float)},
                               sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_r2_score(y, prediction, sample_weight=None):
    """Coefficient of determination; NaN when it cannot be computed."""
    return r2_score(y_true=y.astype(float), **{_KW_R2: prediction.astype(float)},
                    sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_accuracy_score(y, prediction, sample_weight=None):
    """Accuracy of predicted labels; NaN when it cannot be computed."""
    return accuracy_score(y_true=y.astype(float), **{_KW_ACC: prediction.astype(float)},
                          sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_roc_auc_score(y, prediction, sample_weight=None):
    """Area under the ROC curve of class-1 scores; NaN when it cannot be computed."""
    return roc_auc_score(y_true=y.astype(float), **{_KW_AUC: prediction.astype(float)},
                         sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_f1_score(y, prediction, sample_weight=None):
    """Binary F1 score of label 1; NaN when it cannot be computed."""
    return f1_score(y_true=y.astype(float), **{_KW_F1: prediction.astype(float)},
                    sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_log_loss(y, prediction, sample_weight=None):
    """Log loss of class-1 probabilities; NaN when it cannot be computed."""
    return log_loss(y_true=y.astype(float), **{_KW_LOGLOSS: prediction.astype(float)},
                    sample_weight=sample_weight, labels=[0, 1])


@safe_execute(np.nan)
def safe_brier_score_loss(y, prediction, sample_weight=None):
    """Brier score of class-1 probabilities; NaN when it cannot be computed."""
    return brier_score_loss(y_true=y.astype(float), **{_KW_BRIER: prediction.astype(float)},
                            sample_weight=sample_weight)


def undefined_metric_reason(metric, y=None, rows="the rows"):
    """Why ``metric`` has no value (NaN) on ``rows``, in words, for a note beside the empty cell.

    Parameters
    ----------
    metric : str
        The metric's name.
    y : array-like, default=None
        The target of the rows scored; None gives the metric's usual reason.
    rows : str, default="the rows"
        What the rows are, for the text, such as "the test partition".

    Returns
    -------
    str
        For example "AUC needs rows of both classes, and the test partition holds class 1
        only", or "R2 needs at least two rows, and the segment has one".
    """
    if y is None:
        return {"AUC": "AUC needs rows of both classes", "R2": "R2 needs at least two rows"}.get(
            metric, metric + " could not be computed on " + rows)
    values = np.ravel(np.asarray(y, dtype=object))
    values = values[~pd.isna(values)]
    if values.size == 0:
        return rows + " has no rows with a target"
    if metric == "AUC":
        classes = pd.unique(values)
        if classes.size < 2:
            label = classes[0]
            if isinstance(label, float) and label.is_integer():
                label = int(label)
            return "AUC needs rows of both classes, and " + rows + " holds class " + str(label) + " only"
    if metric == "R2" and values.size < 2:
        return "R2 needs at least two rows, and " + rows + " has one"
    return metric + " could not be computed on " + rows


def unsupported_task(task_type):
    """The error of a task type that is neither regression nor classification."""
    return ValueError("Unsupported task type " + repr(task_type) + "; expected " + repr(REGRESSION) + " or "
                      + repr(CLASSIFICATION) + ".")


def reference_prediction(model, task_type, X):
    """The model's output that residuals are taken from, one value per row: the predictions
    for regression, the probability of label 1 for classification.

    Raises
    ------
    ValueError
        For any other task type.
    """
    if task_type == REGRESSION:
        return np.ravel(np.asarray(model.predict(X)))
    if task_type == CLASSIFICATION:
        return np.asarray(model.predict_proba(X))[:, 1]
    raise unsupported_task(task_type)


def scores_reference_prediction(task_type, metric):
    """Whether ``metric`` scores the reference prediction itself: a regressor's predictions
    for a metric of predictions, a classifier's probability of label 1 for a probability
    metric."""
    return ((task_type == REGRESSION and metric not in PROBABILITY_METRICS)
            or (task_type == CLASSIFICATION and metric in PROBABILITY_METRICS))


@typed
def get_predict_func(model, task_type, response_method: str = "auto"):
    """Return a function of the feature table giving the predictions a metric needs.

    Parameters
    ----------
    model : object
        The fitted model.
    task_type : str
        "Regression" or "Classification".
    response_method : str, default="auto"
        For classification: "predict_proba" (probability of class 1), "decision_function"
        (log-odds of that probability) or "auto" (the probability when the model has
        ``predict_proba``). A model without ``predict_proba`` has no probability to take
        the log-odds of: "auto" and "decision_function" then give the model's own
        ``decision_function``, on the scale of the model's decision score.

    Returns
    -------
    callable
        For regression the model's predictions; for classification the probability of
        class 1, its log-odds or the model's decision score, one value per row. Asked for
        probabilities, a model that gives none raises
        :class:`kavrin.exceptions.NoProbabilities` when the function is called.
    """

    def get_predict(X):
        return model.predict(X)

    def probabilities(X):
        method = getattr(model, "predict_proba", None)
        if method is None:
            raise NoProbabilities(model)
        return method(X)

    def get_predict_proba(X):
        return probabilities(X)[:, 1]

    def get_log_odds(X):
        proba = np.clip(probabilities(X)[:, 1], _PROBA_LOWER, _PROBA_UPPER)
        return np.log(proba / (1 - proba))

    def get_decision_score(X):
        return np.ravel(model.decision_function(X))

    if task_type == REGRESSION:
        return get_predict
    if task_type == CLASSIFICATION:
        if response_method == "auto":
            if hasattr(model, "predict_proba"):
                return get_predict_proba
            if hasattr(model, "decision_function"):
                return get_decision_score
            raise ValueError(_NO_RESPONSE)
        if response_method == "decision_function":
            if not hasattr(model, "predict_proba") and hasattr(model, "decision_function"):
                return get_decision_score
            return get_log_odds
        if response_method == "predict_proba":
            return get_predict_proba
        raise ValueError(_NO_RESPONSE)
    raise unsupported_task(task_type)


def get_scorer_funcs(estimator, score_name):
    """Return ``(score_sign, scoring_func, predict_func)`` for a metric name.

    ``score_sign`` is +1 where a larger score is better (R2, ACC, AUC, F1) and -1 otherwise
    (MSE, MAE, LogLoss, Brier). ``scoring_func(y=..., prediction=..., sample_weight=...)``
    returns NaN instead of raising. ``predict_func(X)`` gives what the scorer expects: the
    model's predictions, or the probability of class 1 for AUC, LogLoss and Brier.
    """
    if score_name == "MSE":
        return -1, safe_mean_squared_error, estimator.predict
    if score_name == "MAE":
        return -1, safe_mean_absolute_error, estimator.predict
    if score_name == "R2":
        return 1, safe_r2_score, estimator.predict
    if score_name == "ACC":
        return 1, safe_accuracy_score, estimator.predict
    if score_name == "AUC":
        return 1, safe_roc_auc_score, _probability_function(estimator)
    if score_name == "F1":
        return 1, safe_f1_score, estimator.predict
    if score_name == "LogLoss":
        return -1, safe_log_loss, _probability_function(estimator)
    if score_name == "Brier":
        return -1, safe_brier_score_loss, _probability_function(estimator)
    raise ValueError("Invalid metric name encountered. Got %r; the metric names are %s."
                     % (score_name, ", ".join(METRIC_NAMES)))


def _probability_function(estimator):
    return get_predict_func(model=estimator, task_type=CLASSIFICATION, response_method="predict_proba")
