"""The model zoo on the package's own data set, end to end."""

import warnings

import numpy as np
import pytest
from sklearn.exceptions import DataConversionWarning
from sklearn.linear_model import LinearRegression, LogisticRegression

from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLogisticRegression
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo


def demo_dataset(name, rows):
    dataset = LocalDataSet(name=name)
    dataset.load(name)
    # The demonstration tables hold a few missing values; these models take none.
    complete = np.flatnonzero(~dataset.raw_data.isna().any(axis=1).to_numpy())
    dataset.set_active_samples(sample_idx=complete[:rows])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


@pytest.mark.parametrize(
    "data_name, models",
    [
        ("CaliforniaHousing", [KvSKLearnRegressor(LinearRegression(), name="lr"), KvElasticNet(name="enet")]),
        ("SimuCredit", [KvSKLearnClassifier(LogisticRegression(max_iter=500), name="logit"),
                        KvLogisticRegression(name="builtin")]),
    ],
)
def test_zoo_trains_on_a_data_set_with_vector_predictions(mlflow_home, data_name, models):
    dataset = demo_dataset(data_name, 2000)
    zoo = LocalModelZoo(dataset=dataset)
    for model in models:
        zoo.add_model(model)
    with warnings.catch_warnings():
        # A column-shaped target would draw scikit-learn's conversion warning.
        warnings.simplefilter("error", category=DataConversionWarning)
        zoo.train_all(silent=True)
    board = zoo.leaderboard()
    assert list(board.index) == [model.name for model in models]
    assert np.isfinite(board.filter(like="test ").to_numpy(dtype=float)).all()
    X, y, _ = dataset.get_X_y_data(dataset="test")
    for model in models:
        assert model.predict(X).shape == (len(y),)


def test_registered_model_round_trip_through_the_store(mlflow_home):
    dataset = demo_dataset("CaliforniaHousing", 1500)
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvSKLearnRegressor(LinearRegression(), name="lr"))
    zoo.train("lr")
    zoo.register("lr")
    listed = zoo.list_registered_models()
    assert list(listed["Name"]) == ["lr"]
    loaded = zoo.load_registered_model("lr")
    X, _, _ = dataset.get_X_y_data(dataset="test")
    np.testing.assert_allclose(loaded.predict(X), zoo.get_model("lr").predict(X))
