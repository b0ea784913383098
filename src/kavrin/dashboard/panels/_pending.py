"""Stand-ins for the dashboard panels that are not built yet."""

from __future__ import annotations


def pending_panel(name, title):
    """A class named ``name`` whose construction raises ``NotImplementedError`` naming the panel.

    Parameters
    ----------
    name : str
        The panel class's name, e.g. "DataSummaryPanel".
    title : str
        What the panel does, for the message, e.g. "data summary".
    """

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("The " + title + " panel (" + name + ") is not available yet.")

    return type(name, (), {"__init__": __init__, "__doc__": "The " + title + " panel (not available yet)."})
