"""Models: the model base, the wrappers, the built-in models and the model zoo."""

from kavrin.models import base
from kavrin.models.wrappers.builtin.tree import KvDecisionTreeClassifier, KvDecisionTreeRegressor
from kavrin.models.wrappers.builtin.xgb import KvXGBClassifier, KvXGBRegressor

__all__ = ["base", "KvXGBRegressor", "KvXGBClassifier", "KvDecisionTreeRegressor", "KvDecisionTreeClassifier"]
