"""The way a click on a linked chart reaches the kernel, and its answer the page.

A drawn chart whose options hold an ``"event"`` announces each click on the page as a DOM
event ("vizorane:click"). A :class:`ClickChannel` widget shown anywhere on that page hears
it, hands it to :func:`~vizorane.render.local_server.utils.handle_click` on the kernel, and
puts what the click handler returned into the page area the link names: chart options (or
chart HTML made by ``vizorane_plot``) are drawn there, any other text is shown as text.
"""

from __future__ import annotations

import ipyvue
import traitlets

from vizorane.render._html import chart_html, without_page_scripts
from vizorane.render.local_server.utils import handle_click

# Only chart HTML made by ``vizorane_plot`` is put into the page as HTML; it starts so.
_CHART_HTML_START = '<div class="vizorane-output">'

_TEMPLATE = """
<template>
  <span class="vizorane-click-channel" style="display: none"></span>
</template>
<script>
module.exports = {
  mounted() {
    this.listener = (event) => {
      const detail = event.detail || {};
      // Several channels may be on one page: the first one to hear a click sends it.
      if (detail.vizoraneSent) return;
      detail.vizoraneSent = true;
      this.click({event_id: String(detail.event_id), selected: detail.selected});
    };
    document.addEventListener("vizorane:click", this.listener);
  },
  beforeDestroy() {
    document.removeEventListener("vizorane:click", this.listener);
  },
  methods: {
    jupyter_show(reply) {
      const area = document.getElementById(reply.link_id);
      if (!area) return;
      if (reply.error) {
        // The chart shown before stays; the reason goes to the console.
        console.error("vizorane: the click handler failed: " + reply.error);
        return;
      }
      if (typeof reply.html === "string") {
        area.innerHTML = reply.html;
        // Scripts put in by innerHTML do not run: draw each chart of the answer here.
        area.querySelectorAll(".vizorane-chart").forEach((holder) => {
          if (window.vizorane) window.vizorane.draw(holder.id);
        });
      } else if (typeof reply.text === "string") {
        area.textContent = reply.text;
      }
    }
  }
};
</script>
"""


def reply_message(reply):
    """The message that tells the page what to show for a handled click, or None.

    Parameters
    ----------
    reply : dict or None
        What :func:`handle_click` returned.

    Returns
    -------
    dict or None
        ``{"link_id", "html", "text", "error"}``: a chart goes as "html" (its options, without
        the scripts the page runs already), other text as "text"; None for an unknown link or
        an answer that is neither.
    """
    if reply is None:
        return None
    content = reply.get("content")
    message = {"link_id": reply.get("link_id"), "html": None, "text": None, "error": reply.get("error")}
    if isinstance(content, dict):
        message["html"] = chart_html(content, scripts="gl")
    elif isinstance(content, str) and content.startswith(_CHART_HTML_START):
        # The page that was clicked draws charts already: the answer carries the options.
        message["html"] = without_page_scripts(content)
    elif isinstance(content, str):
        message["text"] = content
    elif message["error"] is None:
        return None
    return message


class ClickChannel(ipyvue.VueTemplate):
    """A hidden widget that carries clicks on linked charts between the page and the kernel.

    Show one on the page of the charts (a dashboard panel holds its own): a click on a bar
    of a chart registered with ``add_share_data`` or ``set_event`` then calls its handler
    on the kernel, and the handler's answer replaces the content of the linked page area.
    """

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE

    def vue_click(self, data):
        """Handle a click the page reported: ``{"event_id", "selected"}``."""
        if not isinstance(data, dict) or not isinstance(data.get("event_id"), str):
            return
        message = reply_message(handle_click(data["event_id"], {"selected": data.get("selected")}))
        if message is not None:
            self.send({"method": "show", "args": [message]})
