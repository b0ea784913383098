"""vizorane: interactive charts as ECharts options, for notebooks and image files."""

from . import plot, render
from .plot import (
    Figure,
    SubPlots,
    barplot,
    barstemplot,
    boxplot,
    heatmap,
    histplot,
    kdeplot,
    lineplot,
    scatter3Dplot,
    scatterplot,
    treeplot,
)
from .render import vizorane_plot, vizorane_save
from .render.local_server.utils import add_share_data

__all__ = [
    "Figure",
    "SubPlots",
    "add_share_data",
    "barplot",
    "barstemplot",
    "boxplot",
    "heatmap",
    "histplot",
    "kdeplot",
    "lineplot",
    "plot",
    "render",
    "scatter3Dplot",
    "scatterplot",
    "treeplot",
    "vizorane_plot",
    "vizorane_save",
]
