"""Helpers for the widget tests: browser events delivered the way the widget layer delivers them."""

from __future__ import annotations

import traitlets


def declared_traits(cls):
    """The names of the traits that ``cls`` declares itself, in declaration order."""
    return [name for name, value in vars(cls).items() if isinstance(value, traitlets.TraitType)]


def browser_event(widget, event, data, buffers=None):
    """Deliver a template event to the kernel side, as ipyvue does for a browser message."""
    widget._handle_event(None, {"event": event, "data": data}, buffers or [])
