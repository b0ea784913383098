"""Dashboard panels, the style sheet they share, and the thirteen panels the experiment opens.

The registry panel lives in ``kavrin.dashboard.panels.registry``; the panel base in
``kavrin.dashboard.panels.base``. A panel listed here that is not built yet is a stand-in
whose construction raises ``NotImplementedError`` naming it.
"""

from kavrin.dashboard.panels._pending import pending_panel
from kavrin.dashboard.panels.explainability import ExplainabilityPanel
from kavrin.dashboard.panels.fairness import FairnessPanel

DataProcessingPanel = pending_panel("DataProcessingPanel", "data processing")
DataSummaryPanel = pending_panel("DataSummaryPanel", "data summary")
EDA2DPanel = pending_panel("EDA2DPanel", "EDA 2D")
Scatter3DPanel = pending_panel("Scatter3DPanel", "3D scatter")
EDAMultivariatePanel = pending_panel("EDAMultivariatePanel", "EDA multivariate")
ModelComparePanel = pending_panel("ModelComparePanel", "model compare")
ModelZooPanel = pending_panel("ModelZooPanel", "model zoo")
ModelTestPanel = pending_panel("ModelTestPanel", "model test")
ModelLeaderboardPanel = pending_panel("ModelLeaderboardPanel", "model leaderboard")
WeaknessSlicingPanel = pending_panel("WeaknessSlicingPanel", "weakness slicing")
ModelTunePanel = pending_panel("ModelTunePanel", "model tune")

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
