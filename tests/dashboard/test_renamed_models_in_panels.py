"""Registered models fitted on a data frame under other names than the data set's, or on one made
of a matrix, are ranked in the panels that load them, given the data set's features by position."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import Ridge
from sklearn.metrics import mean_squared_error
from tests.dashboard.model_panel_helpers import experiment_with, regression
from xgboost import XGBRegressor

from kavrin.dashboard.panels import ModelLeaderboardPanel, ModelZooPanel
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo

# The columns each model is fitted on: the data set's under other names, and those of pd.DataFrame(X).
FITTED = {"renamed": (lambda: Ridge(), ["a", "b"]),
          "positions": (lambda: XGBRegressor(n_estimators=10, max_depth=2, n_jobs=1), [0, 1])}


def _fitted(dataset, make, columns):
    X, y, _ = dataset.get_X_y_data("train")
    return make().fit(pd.DataFrame(X, columns=columns), np.ravel(y))


def _test_mse(dataset, estimator, columns):
    X, y, _ = dataset.get_X_y_data("test")
    return mean_squared_error(np.ravel(y), estimator.predict(pd.DataFrame(X, columns=columns)))


@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel])
def test_models_fitted_on_other_names_are_ranked_by_their_own_scores(demo_store, panel_class):
    # Both were left out of the table: "was fitted on the features 'a', 'b', which the data set lacks".
    dataset = regression("alpha")
    experiment = experiment_with(dataset)
    zoo = LocalModelZoo(dataset=dataset)
    expected = {}
    for name, (make, columns) in FITTED.items():
        estimator = _fitted(dataset, make, columns)
        zoo.add_model(KvSKLearnRegressor(estimator, name=name))
        experiment.register_model(name, modelzoo=zoo)
        expected[name] = round(_test_mse(dataset, estimator, columns), 4)
    panel = panel_class(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    table = panel.leaderboard_out
    if panel_class is ModelZooPanel:
        headers = [header if isinstance(header, str) else header["value"] for header in table.headers]
        scores = {row[0]: row[headers.index("test MSE")] for row in table.desserts}
    else:
        scores = {row["Model"]: row["test MSE"] for row in table.items}
    assert scores == pytest.approx(expected)
