"""Kernel-side state of linked charts."""

from . import utils

__all__ = ["utils"]
