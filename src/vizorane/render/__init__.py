"""Drawing charts in notebooks and writing them as images."""

from . import local_server, utils
from .export import vizorane_save
from .page import page_scripts
from .utils import vizorane_plot

__all__ = ["local_server", "page_scripts", "utils", "vizorane_plot", "vizorane_save"]
