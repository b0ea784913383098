"""Every interpretation refuses a partition without rows instead of showing importances of 0."""

from __future__ import annotations

import numpy as np
import pytest

from kavrin.models import KvDecisionTreeRegressor, KvMoERegressor, KvReLUDNNRegressor, KvXGBRegressor
from kavrin.models.wrappers.builtin.linear import KvElasticNet
from kavrin.testsuite.interpret.base import Interpreter
from kavrin.utils.constants import REGRESSION
from tests.models.conftest import StandInDataSet, regression_frame

MODELS = {
    "xgboost": lambda: KvXGBRegressor(n_estimators=10, max_depth=2, n_jobs=1),
    "relu": lambda: KvReLUDNNRegressor(hidden_layer_sizes=(4,), epochs=2),
    "linear": lambda: KvElasticNet(feature_names=["x1", "x2"], alpha=0.01),
    "tree": lambda: KvDecisionTreeRegressor(max_depth=2),
    "moe": lambda: KvMoERegressor(n_clusters=2, n_estimators=5),
}
CALLS = [
    ("xgboost", "interpret_fi", {}), ("xgboost", "interpret_ei", {}),
    ("xgboost", "interpret_effects", {"features": "x1"}), ("xgboost", "interpret_local_fi", {}),
    ("xgboost", "interpret_local_ei", {}),
    ("relu", "interpret_fi", {}), ("relu", "interpret_local_linear_fi", {}), ("relu", "interpret_llm_summary", {}),
    ("relu", "interpret_llm_pc", {}), ("relu", "interpret_llm_profile", {"feature": "x1"}),
    ("relu", "interpret_llm_violin", {}),
    ("linear", "interpret_fi", {}), ("linear", "interpret_ei", {}), ("linear", "interpret_effects", {"features": "x1"}),
    ("linear", "interpret_local_linear_fi", {}),
    ("tree", "interpret_local_tree", {}),
    ("moe", "interpret_fi", {}), ("moe", "interpret_effects_moe_average", {"features": "x1"}),
    ("moe", "interpret_local_moe_weights", {}), ("moe", "interpret_moe_cluster_analysis", {}),
]


@pytest.fixture(scope="module")
def dataset():
    frame = regression_frame(n=80).drop(columns="w")
    return StandInDataSet(frame, target="y", task_type=REGRESSION, train_idx=np.arange(80), test_idx=np.arange(60, 80),
                          extra={"empty": frame.iloc[:0]}, name="reg")


@pytest.fixture(scope="module")
def fitted(dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return {kind: make().fit(X, y.ravel()) for kind, make in MODELS.items()}


@pytest.mark.parametrize("kind, method, arguments", CALLS, ids=["%s-%s" % (kind, method) for kind, method, _ in CALLS])
def test_an_interpretation_of_no_rows_is_refused(dataset, fitted, kind, method, arguments):
    interpreter = Interpreter(dataset, fitted[kind])
    assert getattr(interpreter, method)(dataset="test", **arguments) is not None
    with pytest.raises(ValueError, match="The partition 'empty' has no rows"):
        getattr(interpreter, method)(dataset="empty", **arguments)
