"""Models: the model base, the wrappers, the built-in models and the model zoo."""

from kavrin.models import base
from kavrin.models.wrappers.builtin.glm_tree import (
    KvGLMTreeBoostClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeRegressor,
)
from kavrin.models.wrappers.builtin.lgbm import KvLGBMClassifier, KvLGBMRegressor
from kavrin.models.wrappers.builtin.moe import KvMoEClassifier, KvMoERegressor
from kavrin.models.wrappers.builtin.neural_tree import KvNeuralTreeClassifier, KvNeuralTreeRegressor
from kavrin.models.wrappers.builtin.relu_dnn import KvReLUDNNClassifier, KvReLUDNNRegressor
from kavrin.models.wrappers.builtin.tree import KvDecisionTreeClassifier, KvDecisionTreeRegressor
from kavrin.models.wrappers.builtin.xgb import KvXGBClassifier, KvXGBRegressor

__all__ = ["base", "KvXGBRegressor", "KvXGBClassifier", "KvDecisionTreeRegressor", "KvDecisionTreeClassifier",
           "KvLGBMRegressor", "KvLGBMClassifier", "KvGLMTreeRegressor", "KvGLMTreeClassifier",
           "KvGLMTreeBoostRegressor", "KvGLMTreeBoostClassifier", "KvNeuralTreeRegressor", "KvNeuralTreeClassifier",
           "KvReLUDNNRegressor", "KvReLUDNNClassifier", "KvMoERegressor", "KvMoEClassifier"]
