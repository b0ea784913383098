"""The registry widget: one page of a registry (title, breadcrumbs and a table with action buttons)."""

from __future__ import annotations

import ipyvuetify as v
import traitlets

# Action columns: the column "value", the handler attribute it calls and the row flag that
# disables it.
ACTIONS = {
    "view_detail": ("handle_view_detail_item", "disable_detail"),
    "view_processing": ("handle_view_processing_item", "disable_processing"),
    "view_model": ("handle_view_model_item", "disable_model"),
    "view_testsuite": ("handle_view_testsuite_item", "disable_testsuite"),
    "delete": ("handle_delete_item", "disable_delete"),
}
# The key of a row's position in ``items``, added to the rows sent to the browser.
ROW_KEY = "__row"
# Columns of times, each kept on one line: a date broken at its hyphens reads as three values.
# Where a row is still too wide, names break (anywhere) so that every column stays in view.
TIME_COLUMNS = ("last_update_time", "update_time")


def _action_slot(action):
    _, flag = ACTIONS[action]
    color = "error" if action == "delete" else "primary"
    return """
    <template v-slot:item.%(action)s="{ item }">
      <v-btn x-small outlined color="%(color)s" class="text-none registry-action" :disabled="!!item.%(flag)s"
             @click="click_action({action: '%(action)s', row: item.%(row)s})">{{ captions.%(action)s }}</v-btn>
    </template>""" % {"action": action, "color": color, "flag": flag, "row": ROW_KEY}


def _time_slot(column):
    return """
    <template v-slot:item.%s="{ value }"><span class="text-no-wrap">{{ value }}</span></template>""" % column


_TEMPLATE = """
<template>
<v-card flat class="registry-widget">
  <div class="d-flex align-center flex-wrap px-2 pt-2" v-if="breadcrumbs && breadcrumbs.length">
    <template v-for="(crumb, c) in breadcrumbs">
      <v-icon v-if="c > 0" small :key="'s' + c">mdi-chevron-right</v-icon>
      <v-btn text small class="text-none registry-crumb" :key="'b' + c" :disabled="!!crumb.disabled"
             @click="go_back(crumb.text)">{{ crumb.text }}</v-btn>
    </template>
  </div>
  <v-card-title v-if="title" class="text-h6 py-2">{{ title }}</v-card-title>
  <v-data-table :headers="columns" :items="rows" item-key="%(row)s" :items-per-page="10" dense
                class="registry-table">%(slots)s
  </v-data-table>
</v-card>
</template>
<style id="kavrin-registry-widget">
.registry-table th, .registry-table td { padding: 0 4px !important; }
.registry-table td { overflow-wrap: anywhere; }
.registry-table .registry-action { min-width: 0 !important; padding: 0 4px !important; letter-spacing: 0 !important; }
</style>
""" % {"row": ROW_KEY, "slots": "".join([_action_slot(action) for action in ACTIONS]
                                        + [_time_slot(column) for column in TIME_COLUMNS])}


class RegistryWidget(v.VuetifyTemplate):
    """A registry page: ``title``, ``breadcrumbs`` and a table of ``items`` under ``headers``.

    Every assignment redraws the widget. A column whose "value" is "view_detail",
    "view_processing", "view_model", "view_testsuite" or "delete" shows one button per row,
    captioned by the column's "text"; a click calls ``handle_view_detail_item``,
    ``handle_view_processing_item``, ``handle_view_model_item``, ``handle_view_testsuite_item``
    or ``handle_delete_item`` with that row's dictionary from ``items``, unless the row's flag
    "disable_detail", "disable_processing", "disable_model", "disable_testsuite" or
    "disable_delete" is true. Clicking a crumb that is not "disabled" calls
    ``handle_go_back(crumb["text"])``. The owner assigns the handlers on the instance, and
    may give ``guard``, a function that wraps every handler call (to report its errors).

    Attributes
    ----------
    headers : list of dict
        Columns: "text" (the caption) and "value" (the row key shown), optionally "align"
        and "sortable".
    items : list of dict
        Rows; they may carry keys no column shows, and the action flags.
    breadcrumbs : list of dict
        Crumbs with "text", "disabled" and "href" (not followed).
    title : str
        The page's title.
    """

    handle_go_back = None
    handle_view_detail_item = None
    handle_view_processing_item = None
    handle_view_model_item = None
    handle_view_testsuite_item = None
    handle_delete_item = None
    guard = None

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List()
    breadcrumbs = traitlets.List().tag(sync=True)
    title = traitlets.Unicode("").tag(sync=True)
    # What the browser draws: the rows with their positions, the columns, and each action
    # column's caption.
    rows = traitlets.List().tag(sync=True)
    columns = traitlets.List().tag(sync=True)
    captions = traitlets.Dict().tag(sync=True)

    @traitlets.observe("items")
    def _send_rows(self, change):
        self.rows = [{**item, ROW_KEY: position} for position, item in enumerate(change["new"])]

    @traitlets.observe("headers")
    def _send_captions(self, change):
        # A column of buttons has nothing to sort by, and the room of a sort arrow in each of
        # five such headers is what a table the width of a notebook cell lacks.
        self.columns = [dict(header, sortable=False) if header.get("value") in ACTIONS else header
                        for header in change["new"]]
        self.captions = {header.get("value"): header.get("text", "") for header in change["new"]
                         if header.get("value") in ACTIONS}

    def _call(self, handler, argument):
        if handler is None:
            return None
        if self.guard is not None:
            handler = self.guard(handler)
        return handler(argument)

    def vue_click_action(self, data):
        """Browser event of an action button: ``{"action": <column value>, "row": <position>}``."""
        action = data.get("action")
        if action not in ACTIONS:
            return None
        row = data.get("row")
        if not isinstance(row, int) or not 0 <= row < len(self.items):
            return None
        item = self.items[row]
        handler_name, flag = ACTIONS[action]
        if item.get(flag):
            return None
        return self._call(getattr(self, handler_name), item)

    def vue_go_back(self, text):
        """Browser event of a crumb click: ``handle_go_back`` with the crumb's text, when enabled."""
        for crumb in self.breadcrumbs:
            if crumb.get("text") == text and not crumb.get("disabled"):
                return self._call(self.handle_go_back, text)
        return None

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE
