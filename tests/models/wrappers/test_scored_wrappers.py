import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from kavrin.models.wrappers.scored import KvScoredClassifier, KvScoredRegressor
from kavrin.utils.constants import CLASSIFICATION, REGRESSION


@pytest.fixture
def scored_data(make_dataset):
    frame = pd.DataFrame({
        "x": [0.0, 1.0, 2.0, 3.0, 4.0],
        "pred": [10.0, 11.0, 12.0, 13.0, 14.0],
        "other": [5.0, 4.0, 3.0, 2.0, 1.0],
        "proba": [0.8, 0.3, 0.5, 0.1, 0.9],
        "y": [1.0, 0.0, 1.0, 0.0, 1.0],
    })
    return make_dataset(frame, target="y", task_type=REGRESSION, prediction="pred", prediction_proba="proba",
                          train_idx=[0, 1, 2], test_idx=[3, 4])


def features(dataset, partition):
    return dataset.get_X_y_data(dataset=partition)[0]


def test_column_comes_from_the_dataset_unless_given(scored_data):
    assert KvScoredRegressor(scored_data).prediction_name == "pred"
    assert KvScoredClassifier(scored_data).prediction_proba_name == "proba"
    scored_data.prediction_name = None
    model = KvScoredRegressor(scored_data, prediction_name="other", name="s")
    assert (model.prediction_name, model.name, model.dataset) == ("other", "s", scored_data)


@pytest.mark.parametrize(
    "cls, message",
    [
        (KvScoredRegressor, "prediction_name is not specified and dataset also does not set prediction_name"),
        (KvScoredClassifier,
         "prediction_proba_name is not specified and dataset also does not set prediction_proba_name"),
    ],
)
def test_no_column_anywhere_is_refused(scored_data, cls, message):
    scored_data.prediction_name = scored_data.prediction_proba_name = None
    with pytest.raises(ValueError, match="^" + message + "$"):
        cls(scored_data)


@pytest.mark.parametrize("cls", [KvScoredRegressor, KvScoredClassifier])
@pytest.mark.parametrize("argument", ["name", "column"])
def test_typed_arguments(scored_data, cls, argument):
    column = "prediction_name" if cls is KvScoredRegressor else "prediction_proba_name"
    key = "name" if argument == "name" else column
    with pytest.raises(TypeError, match=r"Argument '%s' has incorrect type \(expected str, got int\)" % key):
        cls(scored_data, **{key: 7})


@pytest.mark.parametrize("partition, expected", [("test", [13.0, 14.0]), ("train", [10.0, 11.0, 12.0]),
                                                 ("main", [10.0, 11.0, 12.0, 13.0, 14.0])])
def test_regressor_answers_with_the_matching_partition(scored_data, partition, expected):
    model = KvScoredRegressor(scored_data)
    np.testing.assert_array_equal(model.predict(features(scored_data, partition)), expected)
    assert model.is_fitted_ is True and model.fit(None, None) is model


def test_first_listed_partition_wins_when_features_are_equal(scored_data):
    scored_data._partitions["train"] = np.arange(5)
    # "main" comes first in get_data_list and holds the same rows.
    np.testing.assert_array_equal(KvScoredRegressor(scored_data).predict(features(scored_data, "train")),
                                  [10.0, 11.0, 12.0, 13.0, 14.0])


@pytest.mark.parametrize(
    "asked",
    [
        lambda X: X[:2],  # a subset of rows
        lambda X: X[::-1],  # another row order
        lambda X: pd.DataFrame(X, columns=["x", "other"]),  # other column labels
        lambda X: X.astype(np.float32),  # another element type
    ],
)
@pytest.mark.parametrize("cls, message", [(KvScoredRegressor, "Prediction for this X not available."),
                                          (KvScoredClassifier, "Prediction proba for this X not available.")])
def test_data_that_is_no_partition_has_no_answer(scored_data, asked, cls, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        cls(scored_data).predict(asked(features(scored_data, "main")))


def test_classifier_probabilities_from_the_stored_column(scored_data):
    model = KvScoredClassifier(scored_data)
    assert model.classes_ == [0, 1] and model.is_fitted_ is True
    X = features(scored_data, "main")
    np.testing.assert_allclose(model.predict_proba(X),
                               [[0.2, 0.8], [0.7, 0.3], [0.5, 0.5], [0.9, 0.1], [0.1, 0.9]])
    np.testing.assert_array_equal(model.predict(X), [1, 0, 0, 0, 1])


def test_unknown_column_fails_at_the_first_matching_prediction(scored_data):
    model = KvScoredRegressor(scored_data, prediction_name="missing")
    with pytest.raises(ValueError, match="missing"):
        model.predict(features(scored_data, "test"))


def test_answers_follow_the_dataset_and_clones_share_it(scored_data):
    model = KvScoredRegressor(scored_data, name="s")
    scored_data._partitions["test"] = np.array([0, 4])
    np.testing.assert_array_equal(model.predict(features(scored_data, "test")), [10.0, 14.0])
    twin = clone(model)
    assert twin.dataset is scored_data and twin.get_params() == model.get_params()
    np.testing.assert_array_equal(twin.predict(features(scored_data, "test")), [10.0, 14.0])


def test_answers_on_a_dataset_with_text_features(make_dataset):
    frame = pd.DataFrame({"g": ["a", "b", "a"], "x": [1.0, 2.0, 3.0], "proba": [0.4, 0.6, 0.9],
                          "y": [0.0, 1.0, 1.0]})
    dataset = make_dataset(frame, target="y", task_type=CLASSIFICATION, prediction_proba="proba",
                             feature_types={"g": "categorical"}, train_idx=[0, 1], test_idx=[2])
    model = KvScoredClassifier(dataset)
    np.testing.assert_allclose(model.predict_proba(features(dataset, "test")), [[0.1, 0.9]])
