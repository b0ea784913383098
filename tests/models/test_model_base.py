import pickle

import numpy as np
import pytest
from sklearn.base import ClassifierMixin, RegressorMixin, clone

from kavrin.models import base
from kavrin.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor


class Doubler(RegressorMixin, ModelBaseRegressor):
    def __init__(self, name=None):
        self.name = name

    def _predict(self, X):
        return 2 * np.asarray(X)[:, 0]


class FixedProba(ClassifierMixin, ModelBaseClassifier):
    def __init__(self, proba=None, name=None):
        self.proba = proba
        self.name = name

    def _predict_proba(self, X):
        return np.asarray(self.proba)


class WithDecision(FixedProba):
    def _decision_function(self, X):
        return np.log(np.asarray(self.proba)[:, 1])


class ReadsDataset(RegressorMixin, ModelBaseRegressor):
    def __init__(self, dataset, scale=None, name=None):
        self.dataset = dataset
        self.scale = scale
        self.name = name


def test_models_package_reexports_base_module():
    import kavrin.models as models

    assert models.base is base
    assert issubclass(ModelBaseRegressor, ModelBase) and issubclass(ModelBaseClassifier, ModelBase)


def test_regressor_predict_is_the_hook():
    np.testing.assert_array_equal(Doubler().predict(np.array([[1.0], [3.0]])), [2.0, 6.0])


class Columns(ModelBaseRegressor):
    def __init__(self, width=1):
        self.width = width

    def _predict(self, X):
        return np.tile(np.asarray(X)[:, :1], (1, self.width))


@pytest.mark.parametrize("width, shape", [(1, (3,)), (2, (3, 2))])
def test_single_output_column_becomes_one_value_per_row(width, shape):
    # A column would broadcast against a target vector into an n-by-n matrix.
    assert Columns(width).predict(np.ones((3, 2))).shape == shape


@pytest.mark.parametrize(
    "proba, classes, expected",
    [
        ([[0.9, 0.1], [0.2, 0.8]], None, [0, 1]),
        ([[0.5, 0.5]], None, [0]),  # a tie goes to the first class
        ([[0.3, 0.7], [0.6, 0.4]], np.array([0.0, 1.0]), [1.0, 0.0]),
        ([0.2, 0.9], None, [0, 1]),  # one column of positive-class probabilities
        ([[0.3, 0.7]], [0], [1]),  # classes_ that do not fit the columns are not used
    ],
)
def test_classifier_labels_from_probabilities(proba, classes, expected):
    model = FixedProba(proba)
    if classes is not None:
        model.classes_ = classes
    labels = model.predict(np.zeros((len(proba), 1)))
    np.testing.assert_array_equal(labels, expected)
    np.testing.assert_array_equal(model.predict_proba(None), proba)


def test_decision_function_only_with_its_hook():
    proba = [[0.5, 0.5], [0.2, 0.8]]
    assert not hasattr(FixedProba(proba), "decision_function")
    np.testing.assert_allclose(WithDecision(proba).decision_function(None), np.log([0.5, 0.8]))
    assert not hasattr(Doubler(), "predict_proba")


def test_save_writes_a_pickle_at_exactly_the_path(tmp_path):
    model = Doubler(name="d")
    path = str(tmp_path / "some name.pkl")
    model.save(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["some name.pkl"]
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is Doubler and restored.name == "d"
    np.testing.assert_array_equal(restored.predict(np.ones((2, 1))), [2.0, 2.0])


def test_base_fit_returns_the_model_which_has_nothing_to_learn_and_is_fitted():
    model = Doubler()
    assert model.__sklearn_is_fitted__() is True
    assert model.fit(None, None) is model
    assert model.__sklearn_is_fitted__() is True


def test_clone_shares_the_dataset_and_copies_other_parameters():
    dataset, scale = object(), [1.0, 2.0]
    model = ReadsDataset(dataset, scale=scale, name="r")
    copy = clone(model)
    assert copy.dataset is dataset
    assert copy.scale == scale and copy.scale is not scale
    assert copy.name == "r"
