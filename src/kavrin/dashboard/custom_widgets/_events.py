"""Event and visibility helpers shared by the template widgets."""

from __future__ import annotations

# The front end's display class that hides an element; the leading blank is part of the mark.
HIDE_MARK = " d-none"


def hidden_class(class_):
    """Return ``class_`` with the hide mark appended, unless it already holds one."""
    text = str(class_)
    return text if HIDE_MARK in text else text + HIDE_MARK


def shown_class(class_):
    """Return ``class_`` with every hide mark removed, the other classes in their order."""
    return str(class_).replace(HIDE_MARK, "")


def one_argument_callback(func):
    """Wrap ``func`` as an event handler of one argument that discards its result."""

    def click_func(data):
        func(data)

    return click_func


def change_callback(widget, event, func):
    """Wrap ``func`` as a change handler that calls ``func(widget, event, data)``."""

    def change_func(data):
        func(widget, event, data)

    return change_func


def check_change_event(event):
    """Refuse event names other than "change", the only event the widgets raise."""
    if event != "change":
        raise ValueError("Unsupported event %r: the widget only raises 'change'." % (event,))
