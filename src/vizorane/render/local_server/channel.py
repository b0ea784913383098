"""The page side of click links: a hidden widget that carries chart clicks to the kernel and the reply back.

A drawn chart whose options hold an "event" announces a click on one of its items as the
page event "vizorane:click". A :class:`ClickChannel` on the page hands it to
:func:`~vizorane.render.local_server.utils.handle_click` over the notebook's own widget
channel (no port, no server), and draws the handler's reply into the page area that the
link names: chart HTML is drawn as a chart, any other reply shown as plain text. A failing
handler leaves the area as it was and is reported in the browser console.

Several channels may be on a page (one per dashboard panel); each click is handled once.
"""

from __future__ import annotations

import ipyvue
import traitlets

from .utils import handle_click

_TEMPLATE = """
<template>
  <span class="vizorane-click-channel" style="display: none;"></span>
</template>
<script>
module.exports = {
  mounted() {
    this.listener = (event) => {
      const detail = event.detail || {};
      // Every channel on the page hears the click; the first one takes it.
      if (detail.vizorane_taken) return;
      detail.vizorane_taken = true;
      this.click({ event_id: detail.event_id, link_id: detail.link_id, selected: detail.selected });
    };
    document.addEventListener("vizorane:click", this.listener);
  },
  beforeDestroy() {
    document.removeEventListener("vizorane:click", this.listener);
  },
  methods: {
    jupyter_show(reply) {
      if (!reply || typeof reply.link_id !== "string") return;
      const area = document.getElementById(reply.link_id);
      if (!area) return;
      if (reply.error) {
        console.warn("vizorane: the click handler failed: " + reply.error);
        return;
      }
      if (typeof reply.content !== "string") return;
      const box = document.createElement("div");
      box.innerHTML = reply.content;
      const holders = Array.from(box.querySelectorAll(".vizorane-chart"));
      if (!holders.length || !window.vizorane) {
        area.textContent = box.textContent;
        return;
      }
      area.appendChild(box);
      // Inserted scripts do not run: the page's own drawing code draws each chart, which
      // replaces the area's content since the chart names the area as its link.
      holders.forEach((holder) => window.vizorane.draw(holder.id));
    },
  },
};
</script>
"""


class ClickChannel(ipyvue.VueTemplate):
    """A hidden widget that makes the clicks of the linked charts on its page reach their
    handlers; display it (or put it in a widget layout) once on a page with such charts."""

    template = traitlets.Unicode(_TEMPLATE).tag(sync=True)

    def vue_click(self, data):
        """A click from the page: run the link's handler and send its reply back."""
        if not isinstance(data, dict) or not isinstance(data.get("event_id"), str):
            return
        reply = handle_click(data["event_id"], {"selected": data.get("selected")})
        if reply is not None:
            self.send({"method": "show", "args": [reply]})
