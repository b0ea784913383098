import re
import time

import mlflow
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from tests.diverged_networks import stub_network_output
from tests.models.conftest import SolverLogit, classification_frame, lbfgs, regression_frame

from kavrin.exceptions import ModelNotSupported, NotFinitePredictions
from kavrin.models import zoo as zoo_module
from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.builtin.glm_tree import KvGLMTreeBoostRegressor, KvGLMTreeRegressor
from kavrin.models.wrappers.builtin.moe import KvMoERegressor
from kavrin.models.wrappers.builtin.relu_dnn import KvReLUDNNRegressor
from kavrin.models.wrappers.builtin.linear import KvElasticNet
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils.constants import CLASSIFICATION_METRICS, KAVRIN_MODEL_TAG, REGRESSION_METRICS

pytestmark = pytest.mark.usefixtures("mlflow_home")


def linear(name="lr"):
    return KvSKLearnRegressor(LinearRegression(), name=name)


class Failing(KvSKLearnRegressor):
    def fit(self, X, y, sample_weight=None):
        raise RuntimeError("fit failed")


def test_construction_names_and_binds_the_experiment(regression_dataset, mlflow_home):
    zoo = LocalModelZoo(regression_dataset)
    assert re.fullmatch(r"modelzoo-[0-9a-f]{8}", zoo.experiment_name)
    assert mlflow.get_tracking_uri() == "sqlite:///" + mlflow_home + "/kavrin.db"
    experiment = zoo.mlflow_client.get_experiment(zoo.experiment_id)
    assert experiment.name == zoo.experiment_name and experiment.tags == {"register_purpose": "True"}
    assert zoo.mlflow_tag == KAVRIN_MODEL_TAG and zoo.run_logs == {} and zoo.random_state == 0
    assert zoo.dataset is regression_dataset and zoo.models == {}

    assert LocalModelZoo(regression_dataset, name="mine").experiment_name == "mine"
    assert LocalModelZoo(regression_dataset, name="mine", experiment_name="theirs").experiment_name == "theirs"


def test_reopening_an_experiment_keeps_its_identifier_and_tags(regression_dataset):
    first = LocalModelZoo(regression_dataset, experiment_name="shared")
    first.mlflow_client.set_experiment_tag(first.experiment_id, "note", "kept")
    second = LocalModelZoo(regression_dataset, experiment_name="shared")
    assert second.experiment_id == first.experiment_id
    assert second.mlflow_client.get_experiment(second.experiment_id).tags == {"register_purpose": "True",
                                                                                "note": "kept"}
    assert mlflow.get_experiment(mlflow.tracking.fluent._get_experiment_id()).name == "shared"


@pytest.mark.parametrize(
    "kwargs, argument, expected, got",
    [
        ({"models": type("D", (dict,), {})()}, "models", "dict", "D"),
        ({"name": 5}, "name", "str", "int"),
        ({"random_state": None}, "random_state", "int", "NoneType"),
        ({"random_state": True}, "random_state", "int", "bool"),
        ({"experiment_name": b"x"}, "experiment_name", "str", "bytes"),
        ({"models": [], "random_state": None}, "models", "dict", "list"),  # checked in this order
    ],
)
def test_constructor_argument_types(regression_dataset, kwargs, argument, expected, got):
    message = r"Argument '%s' has incorrect type \(expected %s, got %s\)" % (argument, expected, got)
    with pytest.raises(TypeError, match=message):
        LocalModelZoo(regression_dataset, **kwargs)


def test_models_dictionary_is_the_callers(regression_dataset):
    models = {"raw": "not even a model"}
    zoo = LocalModelZoo(regression_dataset, models=models, random_state=42)
    assert zoo.models is models and zoo.list_model_names() == ["raw"]
    assert zoo.list_model_names() is not zoo.list_model_names()
    with pytest.raises(AttributeError):
        zoo.models = {}


def test_add_model_names_replaces_and_refuses(regression_dataset):
    zoo = LocalModelZoo(regression_dataset)
    first, second = linear("lr"), linear("other")
    zoo.add_model(first)
    zoo.add_model(linear("b"), name="b")
    with pytest.raises(NameError, match="^Model name lr exists, please provide a new name.$"):
        zoo.add_model(second, name="lr")
    zoo.run_logs["lr"] = {"Duration": 1.0}
    zoo.add_model(second, name="lr", replace=True)
    assert zoo.get_model("lr") is second and second.name == "other"
    assert zoo.list_model_names() == ["lr", "b"] and zoo.run_logs == {"lr": {"Duration": 1.0}}
    zoo.add_model(linear(None))
    with pytest.raises(NameError, match="^Model name None exists"):
        zoo.add_model(linear(None))


@pytest.mark.parametrize(
    "model, name, error, message",
    [
        (LinearRegression(), "raw", ModelNotSupported,
         r"^Model not supported. Make sure to wrap your model using "
         r"kavrin.models.wrappers.api.kavrin_sklearn_regressor or kavrin_arbitrary_regressor$"),
        # Given unwrapped, it has no name of its own to read.
        (LinearRegression(), None, ModelNotSupported, "wrap your model using kavrin.models.wrappers.api"),
        (KvRegressor(len, name=7), None, TypeError, "^Expected unicode, got int$"),
        (linear(), 3, TypeError, r"Argument 'name' has incorrect type \(expected str, got int\)"),
    ],
)
def test_add_model_refusals_store_nothing(regression_dataset, model, name, error, message):
    zoo = LocalModelZoo(regression_dataset)
    with pytest.raises(error, match=message):
        zoo.add_model(model, name=name)
    assert zoo.models == {}


def test_refusal_names_the_classifier_wrappers(classification_dataset):
    with pytest.raises(ModelNotSupported, match="kavrin_sklearn_classifier or kavrin_arbitrary_classifier$"):
        LocalModelZoo(classification_dataset).add_model(LogisticRegression(), name="raw")


@pytest.mark.parametrize("name, error, message", [(None, TypeError, "expected str, got NoneType"),
                                                  ("nope", ValueError, "^Model nope not found$")])
def test_get_model_and_train_refuse_unknown_names(regression_dataset, name, error, message):
    zoo = LocalModelZoo(regression_dataset)
    for call in (zoo.get_model, zoo.train):
        with pytest.raises(error, match=message):
            call(name)


def test_train_records_times_duration_and_scores(regression_dataset, monkeypatch):
    zoo = LocalModelZoo(regression_dataset)
    model = linear()
    zoo.add_model(model)
    clock = iter([1700000000.9, 1700000002.25])
    monkeypatch.setattr(zoo_module.time, "time", lambda: next(clock))
    zoo.train("lr")
    record = zoo.run_logs["lr"]
    keys = ["start_time", "end_time", "Duration"]
    for metric in REGRESSION_METRICS:
        keys += ["train " + metric, "test " + metric]
    assert list(record) == keys
    assert record["start_time"] == time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(1700000000))
    assert record["end_time"] == time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(1700000002))
    assert record["Duration"] == pytest.approx(1.35)

    X, y, w = regression_dataset.get_X_y_data(dataset="test")
    expected = np.average((y.ravel() - model.predict(X).ravel()) ** 2, weights=w)
    assert record["test MSE"] == pytest.approx(expected)
    assert record["train R2"] > 0.95


def test_train_uses_train_weights_and_each_prediction_once(regression_dataset):
    calls = []

    def fit(X, y, sample_weight):
        calls.append(("fit", len(X), sample_weight is not None))

    def predict(X):
        calls.append(("predict", len(X)))
        return np.zeros(len(X))

    zoo = LocalModelZoo(regression_dataset)
    zoo.add_model(KvRegressor(predict, fit, name="f"))
    zoo.train("f")
    assert calls == [("fit", 90, True), ("predict", 90), ("predict", 30)]


def test_classification_scores_every_metric(classification_dataset):
    zoo = LocalModelZoo(classification_dataset)
    zoo.add_model(KvSKLearnClassifier(LogisticRegression(), name="logit"))
    zoo.train("logit")
    record = zoo.run_logs["logit"]
    assert [key for key in record if key.startswith("test ")] == ["test " + m for m in CLASSIFICATION_METRICS]
    assert 0.7 < record["test AUC"] <= 1.0 and record["train LogLoss"] > 0


def test_retraining_replaces_the_record_in_place(regression_dataset):
    zoo = LocalModelZoo(regression_dataset)
    zoo.add_model(linear("a"))
    zoo.add_model(linear("b"))
    zoo.train("a")
    zoo.train("b")
    first = zoo.run_logs["a"]
    zoo.train("a")
    assert list(zoo.run_logs) == ["a", "b"] and zoo.run_logs["a"] is not first


@pytest.mark.parametrize("failure", ["fit", "score"])
def test_failed_training_stores_no_record(regression_dataset, monkeypatch, failure):
    zoo = LocalModelZoo(regression_dataset)
    model = Failing(LinearRegression(), name="x") if failure == "fit" else linear("x")
    zoo.add_model(model)
    if failure == "score":
        monkeypatch.setattr(zoo_module, "get_scorer_funcs", lambda *a: (_ for _ in ()).throw(ValueError("bad")))
    with pytest.raises((RuntimeError, ValueError)):
        zoo.train("x")
    assert zoo.run_logs == {}


@pytest.mark.parametrize("make, who", [
    (lambda: KvGLMTreeRegressor(name="m"), "KvGLMTreeRegressor"),
    (lambda: KvElasticNet(name="m"), "KvElasticNet"),
    (lambda: KvMoERegressor(name="m", n_clusters=2, n_estimators=3), "KvMoERegressor"),
    (lambda: linear("m"), r"Model m \(LinearRegression\)"),
], ids=["glm-tree", "elastic-net", "mixture", "scikit-learn"])
def test_missing_values_are_refused_naming_the_features(make_dataset, make, who):
    """The zoo hands the models a matrix: the refusal names the data set's features, not "column 0"."""
    frame = regression_frame().drop(columns="w").rename(columns={"x1": "age", "x2": "deck"})
    frame.loc[[3, 5], "age"] = np.nan
    frame.loc[[5, 7], "deck"] = np.nan
    dataset = make_dataset(frame, target="y", task_type="Regression", train_idx=np.arange(90),
                           test_idx=np.arange(90, 120))
    zoo = LocalModelZoo(dataset)
    zoo.add_model(make())
    with pytest.raises(ValueError, match="^" + who + r" cannot take missing values; 3 rows have some, in age, deck\. "
                                         r"Impute them first .*impute_missing"):
        zoo.train("m")
    assert zoo.run_logs == {}


def test_unknown_task_type_trains_nothing(regression_dataset):
    zoo = LocalModelZoo(regression_dataset)
    zoo.add_model(linear())
    regression_dataset.task_type = "Ranking"
    with pytest.raises(ValueError, match="Unsupported task type 'Ranking'"):
        zoo.train("lr")
    assert not zoo.get_model("lr").__sklearn_is_fitted__()
    with pytest.raises(ModelNotSupported, match="kavrin_arbitrary_classifier$"):
        zoo.add_model(object(), name="o")


@pytest.mark.parametrize("silent", [False, True])
def test_train_all_shows_one_lasting_text_bar_unless_silent(regression_dataset, capsys, silent):
    zoo = LocalModelZoo(regression_dataset)
    zoo.add_model(linear("a"))
    zoo.add_model(KvElasticNet(name="b", alpha=0.01))
    zoo.train_all(silent=silent)
    assert list(zoo.run_logs) == ["a", "b"]
    shown = capsys.readouterr().err
    if silent:
        assert shown == ""
    else:
        # Shown at once, however quick the training, and left in the output when finished.
        assert shown.rstrip("\n").split("\r")[-1].startswith("Training models: 100%|")
        assert "2/2" in shown and shown.endswith("\n")


def test_train_all_stops_at_the_first_failure(regression_dataset):
    zoo = LocalModelZoo(regression_dataset)
    for model in (linear("a"), Failing(LinearRegression(), name="bad"), linear("c")):
        zoo.add_model(model)
    with pytest.raises(RuntimeError):
        zoo.train_all(silent=True)
    assert list(zoo.run_logs) == ["a"]


def test_leaderboard_rows_columns_and_order(regression_dataset):
    zoo = LocalModelZoo(regression_dataset)
    empty = zoo.leaderboard()
    assert empty.empty
    with pytest.raises(KeyError):
        zoo.leaderboard(order_by="test MSE")
    with pytest.raises(TypeError, match="order_by"):
        zoo.leaderboard(order_by=1)

    zoo.run_logs.update({
        "a": {"start_time": "t", "test MSE": 2.0},
        "b": {"start_time": "t", "test MSE": 5.0, "extra": 1},
        "c": {"start_time": "t"},
    })
    board = zoo.leaderboard()
    assert list(board.index) == ["a", "b", "c"] and list(board.columns) == ["start_time", "test MSE", "extra"]
    assert board.loc["a", "test MSE"] == 2.0 and board["test MSE"].dtype == object
    assert np.isnan(board.loc["c", "test MSE"])
    assert list(zoo.leaderboard(order_by="test MSE").index) == ["b", "a", "c"]
    assert list(zoo.leaderboard(order_by="test MSE", ascending=True).index) == ["a", "b", "c"]
    assert list(zoo.run_logs) == ["a", "b", "c"]


@pytest.mark.parametrize("columns, named", [
    ({"grade": ["L0_0", "L0_1"]}, "the feature grade holds text: encode it first"),
    ({"grade": ["L0_0", "L0_1"], "city": ["north", "south"]}, "the features grade, city hold text: encode them"),
    ({"grade": ["L0_0", "L0_1"], "year": ["1935-01-01", "1936-01-01", "1937-01-01"]},
     "the feature grade holds text: encode it .*; the feature year holds dates: turn it into numbers"),
])
def test_a_fit_on_text_categories_names_the_features_to_encode(make_dataset, columns, named):
    from sklearn.tree import DecisionTreeClassifier

    frame = classification_frame()
    for column, values in columns.items():
        frame[column] = np.resize(values, len(frame))
    dataset = make_dataset(frame, target="y", task_type="Classification",
                           feature_types={column: "date" if column == "year" else "categorical" for column in columns},
                           train_idx=np.arange(120), test_idx=np.arange(120, 160))
    zoo = LocalModelZoo(dataset)
    zoo.add_model(KvSKLearnClassifier(DecisionTreeClassifier(), name="tree"))
    with pytest.raises(ValueError, match="^Model tree takes numbers, and " + named) as raised:
        zoo.train("tree")
    assert "could not convert" in str(raised.value.__cause__) and zoo.run_logs == {}


def test_a_classifier_without_probabilities_says_training_needs_them(classification_dataset):
    from sklearn.linear_model import SGDClassifier

    from kavrin.exceptions import NoProbabilities

    zoo = LocalModelZoo(classification_dataset)
    zoo.add_model(KvSKLearnClassifier(SGDClassifier(random_state=0), name="sgd"))
    with pytest.raises(NoProbabilities, match=re.escape(
            "Model sgd gives no class probabilities: its SGDClassifier has no predict_proba, and training (it "
            "scores " + ", ".join(CLASSIFICATION_METRICS) + ") needs them.")):
        zoo.train("sgd")
    assert zoo.run_logs == {}


def _no_training(X, y, sample_weight, **settings):
    pass


def _half(X):
    return np.full((len(X), 2), 0.5)


@pytest.mark.parametrize("task, make", [
    ("Regression", lambda: KvRegressor(lambda X: np.zeros(len(X)))),
    ("Classification", lambda: KvClassifier(_half)),
], ids=["regressor", "classifier"])
@pytest.mark.parametrize("text", [False, True], ids=["numbers", "text-feature"])
def test_a_model_without_a_training_function_is_refused_by_name_with_the_way_on(make_dataset, task, make, text):
    frame = regression_frame().drop(columns="w") if task == "Regression" else classification_frame()
    if text:
        # Its refusal was once taken for one of features holding text.
        frame["grade"] = np.resize(["L0_0", "L0_1"], len(frame))
    dataset = make_dataset(frame, target="y", task_type=task, feature_types={"grade": "categorical"},
                           train_idx=np.arange(90), test_idx=np.arange(90, 120))
    zoo = LocalModelZoo(dataset)
    zoo.add_model(KvRegressor(lambda X: np.ones(len(X)), _no_training) if task == "Regression"
                  else KvClassifier(_half, _no_training), name="trained")
    zoo.add_model(make(), name="fn")
    message = ("Model fn is made of a prediction function and has no training function (fit_function), so the zoo "
               "cannot train it. It predicts as it is: put it under test directly, for example with "
               "LocalTestSuite(dataset=..., model=...); to train it in a zoo, give it a training function "
               "fit_function(X, y, sample_weight, **hyperparameters), for example with set_params(fit_function=...).")
    for train in (lambda: zoo.train_all(silent=True), lambda: zoo.train("fn")):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$") as raised:
            train()
        assert str(raised.value.__cause__) == "The provided fit function is not callable."
        assert list(zoo.run_logs) == ["trained"]
    zoo.get_model("fn").set_params(fit_function=_no_training)
    zoo.train("fn")
    assert list(zoo.run_logs) == ["trained", "fn"]


@pytest.mark.parametrize("solver", [None, "lbfgs", lbfgs], ids=["none", "text", "callable"])
def test_an_estimator_whose_parameter_fit_function_names_a_solver_trains_as_one_without_it(classification_dataset,
                                                                                            solver):
    zoo = LocalModelZoo(classification_dataset)
    zoo.add_model(KvSKLearnClassifier(LogisticRegression(), name="plain"))
    zoo.add_model(KvSKLearnClassifier(SolverLogit(fit_function=solver), name="own"))
    zoo.train_all(silent=True)
    scores = {name: {key: value for key, value in record.items() if key.startswith(("train ", "test "))}
              for name, record in zoo.run_logs.items()}
    assert scores["own"] == scores["plain"]
    # A fit that fails is the estimator's own failure, not that of a missing training function.
    zoo.get_model("own").set_params(C=-1.0)
    with pytest.raises(ValueError, match=r"'C' parameter of LogisticRegression must be a float in the range "
                                         r"\(0\.0, inf\]\. Got -1\.0 instead\.$"):
        zoo.train("own")


def _some_not_finite(X, **settings):
    prediction = np.ones(len(X))
    prediction[:3] = [np.nan, np.inf, -np.inf]
    return prediction


def _some_far_off(X, **settings):
    prediction = np.ones(len(X))
    prediction[:3] = [1e200, -1e200, 1e150]  # finite, but the first two square to no finite number
    return prediction


@pytest.mark.parametrize("model, message", [
    # The zoo's own check, for any model: its step sizes are found among its settings.
    (KvRegressor(_some_not_finite, _no_training, name="own", learning_rate=5.0),
     "Model x predicts values that are not finite (NaN or infinite) for 3 of its 90 training rows: its training "
     "diverged. Lower its learning_rate (5) and train it again."),
    # Without a step size to name, it may as well hold stored predictions that are missing.
    (KvRegressor(_some_not_finite, _no_training, name="own"),
     "Model x predicts values that are not finite (NaN or infinite) for 3 of its 90 training rows. Check its "
     "settings and the training data, and train it again."),
    # Finite predictions whose squared error is not: every score of them would be infinite or NaN.
    (KvRegressor(_some_far_off, _no_training, name="own", learning_rate=100.0),
     "Model x predicts values so far from the target that their squared error is not finite (it overflows) for 2 "
     "of its 90 training rows: its training diverged. Lower its learning_rate (100) and train it again."),
    # A built-in model refuses its own fit; the zoo names it as the zoo holds it.
    (KvReLUDNNRegressor(learning_rate=1e20, epochs=1, name="own"),
     "Model x predicts values that are not finite (NaN or infinite) for 90 of its 90 training rows: its training "
     "diverged. Lower its learning_rate (1e+20) and train it again."),
])
def test_a_model_that_predicts_no_finite_number_for_its_training_rows_is_refused(regression_dataset, model,
                                                                                  message, monkeypatch):
    stub_network_output(monkeypatch, np.nan)  # the network's divergence, whatever the CPU makes of it
    zoo = LocalModelZoo(regression_dataset)
    zoo.add_model(model, name="x")
    with pytest.raises(NotFinitePredictions, match="^" + re.escape(message) + "$"):
        zoo.train("x")
    assert zoo.run_logs == {}


def test_a_boosted_glm_tree_whose_training_error_overflows_is_refused_naming_its_learning_rate(regression_dataset):
    # Each tree overshoots the last a hundredfold: the predictions stay finite (or, rounded
    # otherwise, do not), their squared errors do not.
    zoo = LocalModelZoo(regression_dataset)
    zoo.add_model(KvGLMTreeBoostRegressor(learning_rate=100, n_estimators=100), name="glm")
    with pytest.raises(NotFinitePredictions, match=(
            r"^Model glm predicts values (that are not finite|so far from the target).* for 90 of its 90 training "
            r"rows: its training diverged\. Lower its learning_rate \(100\) and train it again\.$")):
        zoo.train("glm")
    assert zoo.run_logs == {}
