import math

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.utils import metrics
from kavrin.testsuite.utils.metrics import get_predict_func, get_scorer_funcs, reference_prediction
from kavrin.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION, REGRESSION_METRICS


class ProbaModel:
    def __init__(self, proba):
        self.proba = np.asarray(proba, dtype=float)

    def predict(self, X):
        return (self.proba > 0.5).astype(int)

    def predict_proba(self, X):
        return np.column_stack([1 - self.proba, self.proba])

    def decision_function(self, X):
        return np.full(len(self.proba), 99.0)


class PredictOnly:
    def __init__(self, prediction):
        self.prediction = np.asarray(prediction)

    def predict(self, X):
        return self.prediction


SIGNS = {"MSE": -1, "MAE": -1, "R2": 1, "ACC": 1, "AUC": 1, "F1": 1, "LogLoss": -1, "Brier": -1}


@pytest.mark.parametrize("name", REGRESSION_METRICS + CLASSIFICATION_METRICS)
def test_every_metric_has_its_sign_and_scores_a_known_case(name):
    y = np.array([0, 1, 1, 0, 1])
    model = ProbaModel([0.2, 0.8, 0.6, 0.4, 0.9])
    sign, scorer, predict = get_scorer_funcs(model, name)
    assert sign == SIGNS[name]
    assert scorer is getattr(metrics, scorer.__name__)
    score = scorer(y=y, prediction=predict(None), sample_weight=None)
    assert np.isfinite(score)
    assert score == scorer(y=y, prediction=predict(None), sample_weight=np.ones(5))


@pytest.mark.parametrize("name", ["mse", "", "Accuracy", None])
def test_unknown_metric_names(name):
    with pytest.raises(ValueError) as info:
        get_scorer_funcs(PredictOnly([1]), name)
    assert str(info.value) == ("Invalid metric name encountered. Got %r; the metric names are MSE, MAE, R2, ACC, "
                               "AUC, F1, LogLoss, Brier." % (name,))


def test_probability_metrics_on_constant_half():
    y = np.array([0, 0])
    model = ProbaModel([0.5, 0.5])
    assert math.isnan(get_scorer_funcs(model, "AUC")[1](y=y, prediction=model.predict_proba(None)[:, 1]))
    assert get_scorer_funcs(model, "LogLoss")[1](y=y, prediction=np.array([0.5, 0.5])) == pytest.approx(math.log(2))
    assert get_scorer_funcs(model, "Brier")[1](y=y, prediction=np.array([0.5, 0.5])) == pytest.approx(0.25)
    balanced = np.array([0, 1, 0, 1])
    assert get_scorer_funcs(model, "Brier")[1](y=balanced, prediction=np.full(4, 0.5)) == pytest.approx(0.25)


def test_label_and_regression_scores():
    y, labels = pd.Series([1, 0, 1]), np.array([1, 1, 1])
    assert get_scorer_funcs(PredictOnly(labels), "ACC")[1](y=y, prediction=labels) == pytest.approx(2 / 3)
    assert get_scorer_funcs(PredictOnly(labels), "F1")[1](y=y, prediction=labels) == pytest.approx(0.8)
    y, pred = np.array([1, 2, 3]), np.array([1, 2, 5])
    expected = {"MSE": 4 / 3, "MAE": 2 / 3, "R2": -1.0}
    for name, value in expected.items():
        assert get_scorer_funcs(PredictOnly(pred), name)[1](y=y, prediction=pred) == pytest.approx(value)


@pytest.mark.parametrize("name", REGRESSION_METRICS + CLASSIFICATION_METRICS)
@pytest.mark.parametrize("bad", ["nan", "length", "no_astype"])
def test_scorers_give_nan_instead_of_raising(name, bad):
    scorer = get_scorer_funcs(ProbaModel([0.5]), name)[1]
    y, prediction = np.array([0.0, 1.0, 1.0]), np.array([0.2, 0.7, 0.9])
    if bad == "nan":
        prediction[1] = np.nan
    elif bad == "length":
        prediction = prediction[:2]
    else:
        y = [0, 1, 1]
    assert math.isnan(scorer(y=y, prediction=prediction))


def test_prediction_keywords_are_read_from_the_installed_library():
    import inspect

    from sklearn.metrics import brier_score_loss

    assert metrics._KW_BRIER in inspect.signature(brier_score_loss).parameters
    assert metrics._KW_BRIER in ("y_prob", "y_proba")


def test_probability_function_is_resolved_at_call_time():
    sign, _, predict = get_scorer_funcs(PredictOnly([1]), "AUC")
    assert sign == 1
    with pytest.raises(AttributeError):
        predict(None)
    with pytest.raises(AttributeError):
        get_scorer_funcs(object(), "MSE")


def test_predict_functions():
    model = ProbaModel([0.5, 0.0, 1.0, 0.9])
    assert get_predict_func(PredictOnly([3.0]), REGRESSION, "anything")(None).tolist() == [3.0]
    assert get_predict_func(model, CLASSIFICATION)(None).tolist() == [0.5, 0.0, 1.0, 0.9]
    logodds = get_predict_func(model, CLASSIFICATION, response_method="decision_function")(None)
    assert logodds[0] == 0 and logodds[1] == pytest.approx(-11.5129, abs=1e-4)
    assert logodds[2] == pytest.approx(11.5129, abs=1e-4) and np.all(np.isfinite(logodds))
    assert get_predict_func(model, CLASSIFICATION, "predict_proba")(None)[3] == 0.9


@pytest.mark.parametrize(
    "model, task, method, error",
    [
        (PredictOnly([1]), REGRESSION, None, TypeError),
        (PredictOnly([1]), CLASSIFICATION, "auto", ValueError),
        (ProbaModel([0.5]), CLASSIFICATION, "AUTO", ValueError),
        (ProbaModel([0.5]), CLASSIFICATION, "predict", ValueError),
    ],
)
def test_predict_function_errors(model, task, method, error):
    with pytest.raises(error):
        get_predict_func(model, task, response_method=method)


@pytest.mark.parametrize(
    "model, task, expected",
    [
        (PredictOnly([[1.5], [2.5]]), REGRESSION, [1.5, 2.5]),
        (ProbaModel([0.2, 0.7]), CLASSIFICATION, [0.2, 0.7]),
    ],
)
def test_reference_prediction_gives_one_value_per_row(model, task, expected):
    assert reference_prediction(model, task, None).tolist() == expected


@pytest.mark.parametrize("call", [lambda: reference_prediction(PredictOnly([1]), "Ranking", None),
                                  lambda: get_predict_func(PredictOnly([1]), "Ranking")])
def test_unknown_task_type_is_refused(call):
    with pytest.raises(ValueError, match="Unsupported task type 'Ranking'"):
        call()


def test_refitted_model_is_followed():
    model = ProbaModel([0.2])
    predict = get_predict_func(model=model, task_type=CLASSIFICATION, response_method="predict_proba")
    model.proba = np.array([0.7])
    assert predict(None).tolist() == [0.7]


class DecisionOnly:
    """A raw classifier with a decision score and no probabilities."""

    def decision_function(self, X):
        return np.asarray(X, dtype=float)[:, 0] * 3.0


@pytest.mark.parametrize("method", ["auto", "decision_function"])
def test_model_without_probabilities_gives_its_own_decision_score(method):
    X = np.array([[-1.0], [0.5], [4.0]])
    predict = get_predict_func(DecisionOnly(), CLASSIFICATION, response_method=method)
    assert predict(X).tolist() == [-3.0, 1.5, 12.0]
    with pytest.raises(AttributeError):
        get_predict_func(DecisionOnly(), CLASSIFICATION, response_method="predict_proba")(X)


RAW_SAYS = "The model DecisionOnly gives no class probabilities: it has no predict_proba"
WRAPPED_SAYS = "Model sgd gives no class probabilities: its SGDClassifier has no predict_proba"


@pytest.mark.parametrize("model, method, said", [
    # A raw classifier: the one the library was handed has no predict_proba.
    (DecisionOnly(), "predict_proba", RAW_SAYS),
    # A wrapper: the estimator it holds has none (SGDClassifier's default loss gives none).
    ("wrapped", "predict_proba", WRAPPED_SAYS),
    ("wrapped", "decision_function", WRAPPED_SAYS),
    ("wrapped", "auto", WRAPPED_SAYS),
])
def test_probabilities_asked_of_a_model_without_them_are_refused_by_name(model, method, said):
    from sklearn.linear_model import SGDClassifier

    from kavrin.exceptions import NoProbabilities
    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

    X, y = np.array([[-1.0], [0.5], [4.0], [-2.0]]), np.array([0, 1, 1, 0])
    if model == "wrapped":
        model = KvSKLearnClassifier(SGDClassifier(random_state=0), name="sgd").fit(X, y)
    predict = get_predict_func(model, CLASSIFICATION, response_method=method)
    with pytest.raises(NoProbabilities, match="^" + said + ", and a classifier's predicted labels") as raised:
        predict(X)
    # It stays the missing attribute's kind of error, and says what needs them when told.
    assert isinstance(raised.value, AttributeError)
    assert str(raised.value.needed_for("explain_pfi")).startswith(said + ", and explain_pfi needs them.")
