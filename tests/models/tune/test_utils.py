"""Metric scorers, the categorical-parameter rule and the parallel-coordinates chart of the tuners."""

import json
import warnings

import numpy as np
import pytest
from scipy import stats
from sklearn.exceptions import FitFailedWarning
from sklearn.metrics import log_loss, mean_squared_error, roc_auc_score

from kavrin.models.tune.grid_search import ModelTuneGridSearch
from kavrin.models.tune.optuna import ModelTuneOptuna
from kavrin.models.tune.pso import ModelTunePSO
from kavrin.models.tune.utils import METRIC_DICT, categorical_params, fit_error_message, visualize_parallel_plot
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS


@pytest.mark.parametrize("name", REGRESSION_METRICS + CLASSIFICATION_METRICS)
def test_every_metric_has_a_scorer_whose_sign_says_which_way_is_better(name):
    errors = {"MSE", "MAE", "LogLoss", "Brier"}
    assert METRIC_DICT[name]._sign == (-1 if name in errors else 1)


def test_scorers_score_the_model_as_the_metric_does(regression_data, classification_data, tree_regressor,
                                                    tree_classifier):
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    model = tree_regressor.fit(X, y.ravel())
    assert METRIC_DICT["MSE"](model, X, y.ravel()) == pytest.approx(-mean_squared_error(y, model.predict(X)))
    X, y, _ = classification_data.get_X_y_data(dataset="test")
    model = tree_classifier.fit(*classification_data.get_X_y_data(dataset="train")[:2])
    proba = model.predict_proba(X)[:, 1]
    assert METRIC_DICT["AUC"](model, X, y.ravel()) == pytest.approx(roc_auc_score(y.ravel(), proba))
    # Scored on one class only, the log loss still knows both labels.
    one_class = y.ravel() == 1
    assert METRIC_DICT["LogLoss"](model, X[one_class], y.ravel()[one_class]) == pytest.approx(
        -log_loss(y.ravel()[one_class], proba[one_class], labels=[0, 1]))


@pytest.mark.parametrize("values, categorical", [
    (["exact", "approx", "hist"], True),
    (("a", "b"), True),
    ([], True),
    ([np.int64(1), np.int64(2)], True),
    ([np.float32(0.5)], True),
    ([1, 5], False),
    ([0.01, 1.0], False),
    ([True, False], False),
    (["auto", 1], False),
    ([np.float64(0.5), "a"], False),
    ("abc", False),
    (np.array(["a", "b"]), False),
    (stats.uniform(0, 1), False),
])
def test_categorical_parameters_are_lists_and_tuples_without_numbers(values, categorical):
    space = {"p": values, "other": [1, 2]}
    found = categorical_params(space)
    assert ("p" in found) is categorical
    if categorical:
        assert found["p"] is values


def test_parallel_chart_draws_parameters_then_metrics_in_their_own_sense():
    search_result = {
        "params": [{"depth": 2, "method": "hist", "rate": 0.1}, {"depth": None, "method": "exact", "rate": 0.5},
                   {"depth": 4, "method": "hist", "rate": np.nan}],
        "mean_test_MSE": np.array([-2.0, -1.0, np.nan]),
        "mean_test_R2": np.array([0.5, 0.7, 0.1]),
    }
    option = visualize_parallel_plot(search_result=search_result,
                                     categorical_params_dict={"method": ["exact", "approx", "hist"]},
                                     metric_list=["MSE", "R2"], index=True)
    axes = option["parallelAxis"]
    assert [axis["name"] for axis in axes] == ["Index", "depth", "method", "rate", "MSE", "R2"]
    assert [axis["dim"] for axis in axes] == list(range(6))
    assert axes[2]["type"] == "category" and axes[2]["data"] == ["exact", "approx", "hist"]
    assert (axes[1]["min"], axes[1]["max"]) == (2.0, 4.0)
    assert option["series"][0]["data"] == [[0.0, 2.0, "hist", 0.1, 2.0, 0.5], [1.0, None, "exact", 0.5, 1.0, 0.7],
                                           [2.0, 4.0, "hist", None, None, 0.1]]
    assert option["visualMap"]["dimension"] == 4 and isinstance(option["style"], dict)
    json.dumps(option, allow_nan=False)
    plain = visualize_parallel_plot(search_result=search_result, categorical_params_dict={},
                                    metric_list=["R2"], index=False, figsize=(8, 4))
    assert [axis["name"] for axis in plain["parallelAxis"]] == ["depth", "method", "rate", "R2"]
    assert plain["parallelAxis"][1]["type"] == "category"  # text values draw on a category axis anyway
    assert plain["figsize"] == {"width": 800, "height": 400}


# -- searches that go on past failing candidates -------------------------------------------------

# A negative depth or impurity decrease makes the tree refuse to fit.
SEARCHES = {
    "optuna": lambda data, model, depths, **kwargs: ModelTuneOptuna(data, model).run(
        {"max_depth": depths}, n_iter=len(depths), sampler="grid", sampler_args={"search_space": {
            "max_depth": depths}}, cv=3, **kwargs),
    # One particle: every swarm batch is one candidate.
    "pso": lambda data, model, depths, **kwargs: ModelTunePSO(data, model).run(
        {"min_impurity_decrease": [min(depths) / 2.0, max(depths) / 8.0]}, n_iter=4, n_particles=1, cv=3,
        random_state=0, **kwargs),
    "grid": lambda data, model, depths, **kwargs: ModelTuneGridSearch(data, model).run(
        {"max_depth": depths}, cv=3, **kwargs),
}


@pytest.mark.parametrize("search", ["optuna", "pso", "grid"])
def test_candidates_whose_every_fit_fails_keep_error_score_rows_and_the_search_goes_on(search, regression_data,
                                                                                      tree_regressor):
    with pytest.warns(FitFailedWarning):
        result = SEARCHES[search](regression_data, tree_regressor, [-2, 4])
    scores = result.value["mean_test_MSE"]
    assert np.isnan(scores).any() and np.isfinite(scores).any()
    assert np.isfinite(result.table["MSE"].iloc[0]) and np.isnan(result.table["MSE"].iloc[-1])
    with pytest.raises(ValueError, match="must be"):
        SEARCHES[search](regression_data, tree_regressor, [-2, 4], error_score="raise")


@pytest.mark.parametrize("search", ["optuna", "pso", "grid"])
def test_a_search_whose_every_fit_fails_stops_with_the_first_fits_own_error(search, regression_data,
                                                                           tree_regressor):
    with pytest.raises(ValueError) as raised:
        SEARCHES[search](regression_data, tree_regressor, [-4, -2], error_score="raise")
    own = str(raised.value)
    with pytest.raises(ValueError, match=r"^All the \d+ fits failed; the first one failed with: ") as raised:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FitFailedWarning)
            SEARCHES[search](regression_data, tree_regressor, [-4, -2])
    message = str(raised.value)
    assert message.endswith(": " + own)
    assert "Traceback" not in message and 'File "' not in message and "sklearn" not in message


@pytest.mark.parametrize("traceback, message", [
    ('Traceback (most recent call last):\n  File "/srv/x.py", line 4, in fit\n    raise ValueError(text)\n'
     '    ^^^^^^^^^^^^^^^^^^^^^\nValueError: KvGLMTree cannot take missing values; 3 rows have some, in AGE.\n',
     "KvGLMTree cannot take missing values; 3 rows have some, in AGE."),
    # A chained failure: the last exception is the fit's own.
    ('Traceback (most recent call last):\n  File "/srv/a.py", line 1, in f\n    g()\nKeyError: \'x\'\n\n'
     'During handling of the above exception, another exception occurred:\n\nTraceback (most recent call last):\n'
     '  File "/srv/b.py", line 2, in fit\n    h()\nsklearn.utils._param_validation.InvalidParameterError: '
     'The \'max_depth\' parameter must be\n  an int in the range [1, inf).\n',
     "The 'max_depth' parameter must be\n  an int in the range [1, inf)."),
    ('Traceback (most recent call last):\n  File "/srv/a.py", line 1, in f\n    g()\nStopIteration\n', "StopIteration"),
])
def test_a_failed_fit_is_told_by_its_exceptions_own_words(traceback, message):
    assert fit_error_message(traceback) == message


def test_a_search_of_the_users_own_outside_the_tuners_fails_as_scikit_learns_does():
    from sklearn.model_selection import GridSearchCV
    from sklearn.model_selection import _search, _validation
    from sklearn.tree import DecisionTreeRegressor

    import kavrin.models.tune.optuna  # noqa: F401
    import kavrin.models.tune.pso  # noqa: F401

    # Every fold of the user's search is scikit-learn's own.
    assert _search._fit_and_score is _validation._fit_and_score
    X = np.arange(40, dtype=float).reshape(20, 2)
    with pytest.raises(ValueError) as raised, warnings.catch_warnings():
        warnings.simplefilter("ignore", FitFailedWarning)
        GridSearchCV(DecisionTreeRegressor(), {"max_depth": [-1, -2]}, cv=2).fit(X, X[:, 0])
    message = str(raised.value)
    assert message.startswith("\nAll the 4 fits failed.\nIt is very likely that your model is misconfigured.")
    assert "InvalidParameterError: The 'max_depth' parameter of DecisionTreeRegressor must be" in message


NAN_ROWS = np.array([[0.2, 0.8], [np.nan, np.nan]])


@pytest.mark.parametrize("before, after, same", [
    (NAN_ROWS, NAN_ROWS.copy(), True),  # a gap's NaN is the same answer
    (NAN_ROWS, np.array([[0.2, 0.8], [0.5, 0.5]]), False),
    (NAN_ROWS, NAN_ROWS[:1], False),
    (np.array(["a", "b"], dtype=object), np.array(["a", "b"], dtype=object), True),
    (KeyError, KeyError, True),  # not trained before, nor after
    (KeyError, NAN_ROWS, False),  # trained by the search
    (NAN_ROWS, ValueError, False),
])
def test_a_model_is_taken_as_changed_by_a_search_where_any_answer_differs(before, after, same):
    from kavrin.models.tune.one_at_a_time import same_answer

    assert same_answer(before, after) is same
