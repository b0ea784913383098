"""Kernel-side registry of click links: what a click calls, and the last click per link."""

from __future__ import annotations

import logging
import threading
import uuid

_LOG = logging.getLogger(__name__)
_LOCK = threading.Lock()
# Registrations live as long as the kernel: handlers may hold large objects, which is intended.
_SHARED = {}
_CLICKS = {}


def add_share_data(id, data):
    """Keep ``data`` for the click link ``id`` for the life of the kernel.

    Parameters
    ----------
    id : str
        The event id that the chart's ``"event"`` entry names; a repeated id replaces the
        earlier entry.
    data : dict
        At least ``"func"`` (the click handler, called as ``func(js_input, data)``) and
        ``"link_id"`` (the page area its result goes to: chart options to draw there, or a
        text).
    """
    if not isinstance(id, str) or not id:
        raise TypeError("id must be a non-empty str; got %r" % (id,))
    if not isinstance(data, dict):
        raise TypeError("data must be a dict; got %s" % type(data).__name__)
    with _LOCK:
        _SHARED[id] = {"func": data.get("func"), "link_id": data.get("link_id"), "py_input": data}


def remove_share_data(id):
    """Forget the click link ``id`` and its click state, releasing what its data holds.

    A later click on a chart of that link is ignored, as for any unknown id. An id that
    is not registered is left alone.
    """
    with _LOCK:
        _SHARED.pop(id, None)
        _CLICKS.pop(id, None)


def register_event(event_id=None, func=None, link_id=None, py_input=None):
    """Register a click handler for a chart; returns the event id (made up when None)."""
    if event_id is None:
        event_id = "vz-event-" + uuid.uuid4().hex
    elif not isinstance(event_id, str) or not event_id:
        raise TypeError("event_id must be a non-empty str; got %r" % (event_id,))
    with _LOCK:
        _SHARED[event_id] = {"func": func, "link_id": link_id, "py_input": py_input}
    return event_id


def get_resource(event_id):
    """Return the click state of a link: ``{"selected": <last clicked category>}`` after a click.

    Parameters
    ----------
    event_id : str
        The event id.

    Returns
    -------
    dict
        A copy of the state; empty before any click and for unknown ids.
    """
    with _LOCK:
        return dict(_CLICKS.get(event_id, {}))


def handle_click(event_id, js_input):
    """Record a click on a linked chart and run its handler.

    Parameters
    ----------
    event_id : str
        The clicked chart's event id; unknown ids are ignored.
    js_input : dict
        What the page sends, with the clicked category under ``"selected"``.

    Returns
    -------
    dict or None
        ``{"link_id", "content", "error"}``: the handler's result for the page area (chart
        options, a dict, or a str), or the error text if it raised; None for unknown ids.
    """
    with _LOCK:
        entry = _SHARED.get(event_id)
        if entry is None:
            return None
        _CLICKS.setdefault(event_id, {})["selected"] = js_input.get("selected")
    reply = {"link_id": entry["link_id"], "content": None, "error": None}
    func = entry["func"]
    if func is None:
        return reply
    try:
        content = func(js_input, entry["py_input"])
    except Exception as error:  # a failing handler must leave the link usable
        _LOG.exception("click handler of %s failed", event_id)
        reply["error"] = "%s: %s" % (type(error).__name__, error)
        return reply
    reply["content"] = content if isinstance(content, (str, dict)) else None
    return reply
