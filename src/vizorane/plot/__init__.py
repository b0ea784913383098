"""Chart builders and the chart objects they return."""

from . import config, utils
from .bar import barplot
from .barstem import barstemplot
from .box import boxplot
from .chart import Chart
from .distribution import histplot, kdeplot
from .figure import Figure
from .heatmap import heatmap
from .line import lineplot
from .scatter import scatterplot
from .scatter3d import scatter3Dplot
from .subplots import SubPlots
from .tree import treeplot

__all__ = [
    "Chart",
    "Figure",
    "SubPlots",
    "barplot",
    "barstemplot",
    "boxplot",
    "config",
    "heatmap",
    "histplot",
    "kdeplot",
    "lineplot",
    "scatter3Dplot",
    "scatterplot",
    "treeplot",
    "utils",
]
