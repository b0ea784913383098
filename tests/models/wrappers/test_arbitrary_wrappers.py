import numpy as np
import pytest

from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor

X = np.array([[1.0], [2.0], [3.0]])
Y = np.array([0.0, 1.0, 1.0])


class Recorder:
    """A training or prediction function that remembers how it was called."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def two_columns(X):
    p = np.asarray(X, dtype=float)[:, 0] / 4
    return np.column_stack([1 - p, p])


def test_regressor_from_a_prediction_function_alone():
    predict = Recorder(np.zeros(3))
    model = KvRegressor(predict)
    assert model.name is None and model.hyperparameters == {} and model.is_fitted_ is True
    with pytest.raises(ValueError, match="^The provided fit function is not callable.$"):
        model.fit(X, Y)
    assert predict.calls == []


def test_regressor_calls_its_functions_with_the_hyper_parameters():
    predict, fit = Recorder(np.ones(3)), Recorder()
    model = KvRegressor(predict, fit, "r", alpha=0.5)
    assert list(model.get_params()) == ["predict_function", "fit_function", "name", "alpha"]
    # Not marked fitted, yet taken as fitted: its function may predict with what was trained elsewhere.
    assert not hasattr(model, "is_fitted_") and model.__sklearn_is_fitted__() is True

    assert model.fit(X, Y) is model and model.is_fitted_ is True
    assert fit.calls == [((X, Y, None), {"alpha": 0.5})]
    np.testing.assert_array_equal(model.predict(X), np.ones(3))
    assert predict.calls == [((X,), {"alpha": 0.5})]


def test_classifier_gives_hyper_parameters_to_training_only():
    proba, fit = Recorder(two_columns(X)), Recorder()
    model = KvClassifier(proba, fit, name="c", depth=3)
    model.fit(X, Y, sample_weight=np.ones(3))
    assert fit.calls[0][1] == {"depth": 3}
    model.predict_proba(X)
    assert proba.calls == [((X,), {})]


def test_classifier_classes_before_and_after_fit():
    model = KvClassifier(two_columns, fit_function=lambda X, y, w: None)
    assert model.classes_ == [0, 1] and model.is_fitted_ is True
    np.testing.assert_array_equal(model.predict(X), [0, 0, 1])
    model.fit(X, np.array([[1.0], [0.0], [1.0]]))
    np.testing.assert_array_equal(model.classes_, [0.0, 1.0])


@pytest.mark.parametrize("cls, function_key", [(KvRegressor, "predict_function"),
                                               (KvClassifier, "predict_proba_function")])
def test_set_params_keeps_a_flat_parameter_space(cls, function_key):
    model = cls(None, name="a", alpha=1)
    assert model.set_params(alpha=2, name="b", is_fitted_=False) is model
    assert model.name == "b" and model.hyperparameters == {"alpha": 2, "is_fitted_": False}
    assert model.is_fitted_ is True and "alpha" not in vars(model)
    model.set_params(**{function_key: two_columns})
    assert getattr(model, function_key) is two_columns
    assert model.get_params(deep=False) == model.get_params()
    rebuilt = cls(**model.get_params())
    assert all(rebuilt.get_params()[key] is value for key, value in model.get_params().items())


def test_classifier_treats_the_regressors_function_name_as_a_hyper_parameter():
    model = KvClassifier(two_columns).set_params(predict_function=len)
    assert model.hyperparameters == {"predict_function": len}
    assert model.predict_proba_function is two_columns


@pytest.mark.parametrize(
    "model, call, message",
    [
        (KvRegressor(None), "predict", "The provided predict function is not callable."),
        (KvClassifier("not a function"), "predict_proba", "The provided predict proba function is not callable."),
        (KvClassifier(two_columns), "fit", "The provided fit function is not callable."),
    ],
)
def test_functions_are_tested_when_called(model, call, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        getattr(model, call)(X) if call != "fit" else model.fit(X, Y)


def test_failed_training_leaves_the_state_as_it_was():
    def failing(X, y, w):
        raise RuntimeError("no")

    model = KvClassifier(two_columns, fit_function=failing)
    with pytest.raises(RuntimeError):
        model.fit(X, np.array([2, 3, 4]))
    assert model.classes_ == [0, 1]
    regressor = KvRegressor(lambda X: X[:, 0], fit_function=failing)
    with pytest.raises(RuntimeError):
        regressor.fit(X, Y)
    assert not hasattr(regressor, "is_fitted_")
