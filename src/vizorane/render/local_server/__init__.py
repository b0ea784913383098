"""Kernel-side state of linked charts; ``channel.ClickChannel`` carries their clicks from the page."""

from . import utils

__all__ = ["utils"]
