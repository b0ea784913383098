"""Dashboard panels, the style sheet they share, and the thirteen panels the experiment opens.

The registry panel lives in ``kavrin.dashboard.panels.registry``; the panel base in
``kavrin.dashboard.panels.base``.
"""

from kavrin.dashboard.panels.data_processing import DataProcessingPanel
from kavrin.dashboard.panels.data_summary import DataSummaryPanel
from kavrin.dashboard.panels.eda_2d import EDA2DPanel
from kavrin.dashboard.panels.eda_multivariate import EDAMultivariatePanel
from kavrin.dashboard.panels.explainability import ExplainabilityPanel
from kavrin.dashboard.panels.fairness import FairnessPanel
from kavrin.dashboard.panels.leaderboard import ModelLeaderboardPanel
from kavrin.dashboard.panels.model_compare import ModelComparePanel
from kavrin.dashboard.panels.model_test import ModelTestPanel
from kavrin.dashboard.panels.model_tune import ModelTunePanel
from kavrin.dashboard.panels.model_zoo import ModelZooPanel
from kavrin.dashboard.panels.scatter_3d import Scatter3DPanel
from kavrin.dashboard.panels.weakness import WeaknessSlicingPanel

__all__ = [
    "DataProcessingPanel",
    "DataSummaryPanel",
    "EDA2DPanel",
    "Scatter3DPanel",
    "EDAMultivariatePanel",
    "ModelComparePanel",
    "ModelZooPanel",
    "ModelTestPanel",
    "ExplainabilityPanel",
    "FairnessPanel",
    "ModelLeaderboardPanel",
    "WeaknessSlicingPanel",
    "ModelTunePanel",
]
