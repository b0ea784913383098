"""Table widgets of the dashboard: simple tables, row-selectable tables and paged data tables."""

from __future__ import annotations

import ipyvuetify as v
import traitlets

from kavrin.dashboard.custom_widgets._events import hidden_class, one_argument_callback, shown_class

# Templates only read the traits: every user action reaches the kernel as an event, so an
# owner's callback sees the data of the action and never a half-synchronised trait.

_HEADER_CELLS = """
        <th class="text-left" v-for="(header, h) in headers" :key="'h' + h">{{ header }}</th>"""

_VALUE_CELLS = """
          <td v-for="(cell, c) in row" :key="'c' + c">{{ cell }}</td>"""


def _parameter_dialog(key):
    """The per-row dialog that shows the parameter table of ``item_to_edit[key]``."""
    entry = "(item_to_edit[%s] || {})" % key
    return """
<v-dialog width="500px">
  <template v-slot:activator="{ on, attrs }">
    <v-btn icon class="mx-2" v-bind="attrs" v-on="on">
      <v-icon color="blue">mdi-file-document-box-search-outline</v-icon>
    </v-btn>
  </template>
  <v-card>
    <v-card-title class="text-h5 grey lighten-2" style="padding-left: 10px">Model Parameters:</v-card-title>
    <v-divider></v-divider>
    <v-simple-table :class="class_" :style="style_">
      <template v-slot:default>
        <thead>
          <tr>
            <th class="text-left" v-for="(header, h) in (%(entry)s.headers || [])" :key="'ph' + h">{{ header }}</th>
          </tr>
        </thead>
        <tbody>
          <tr v-for="(prow, p) in (%(entry)s.desserts || [])" :key="'pr' + p">
            <td v-for="(pcell, q) in prow" :key="'pc' + q">{{ pcell }}</td>
          </tr>
        </tbody>
      </template>
    </v-simple-table>
  </v-card>
</v-dialog>""" % {"entry": entry}


def _simple_table(table_attributes="", row_attributes="", value_cells=_VALUE_CELLS, extra_headers="",
                  extra_cells=""):
    return """
<v-simple-table :class="class_" :style="style_"%(table)s>
  <template v-slot:default>
    <thead>
      <tr>%(headers)s%(extra_headers)s
      </tr>
    </thead>
    <tbody>
      <tr v-for="(row, r) in desserts" :key="'r' + r"%(row)s>%(values)s%(extra_cells)s
      </tr>
    </tbody>
  </template>
</v-simple-table>
""" % {
        "table": table_attributes,
        "headers": _HEADER_CELLS,
        "extra_headers": extra_headers,
        "row": row_attributes,
        "values": value_cells,
        "extra_cells": extra_cells,
    }


_SIMPLE_TABLE = _simple_table(table_attributes=' :dense="dense"')

_ROW_SELECTABLE_TABLE = _simple_table(
    row_attributes=""" :class="r === selected_idx ? 'selected' : ''" @click="click_row(r)\"""",
    value_cells="""
          <td class="simple-row" style="height: 40px !important" v-for="(cell, c) in row"
              :key="'c' + c">{{ cell }}</td>""",
)

_REGISTER_TABLE = _simple_table(
    extra_headers="""
        <th>Parameters</th>
        <th>Register</th>""",
    extra_cells="""
          <td>%s</td>
          <td>
            <v-btn icon class="mx-0" :disabled="disable_click" @click="click_btn(row)">
              <v-icon color="blue">mdi-file-edit-outline</v-icon>
            </v-btn>
          </td>""" % _parameter_dialog("row[0]"),
)

_REGISTERED_TABLE = _simple_table(
    extra_headers="""
        <th>Parameters</th>
        <th>Delete</th>""",
    extra_cells="""
          <td>%s</td>
          <td>
            <v-btn icon class="mx-0" @click="click_btn(row)">
              <v-icon color="red">mdi-delete</v-icon>
            </v-btn>
          </td>""" % _parameter_dialog("row[0]"),
)


def _data_table(settings="", slots=""):
    # A table whose rows were never given shows as empty rather than failing in the browser.
    return """
<v-data-table :headers="headers" :items="items || []" :items-per-page="5" :class="class_"
              :style="style_"%(settings)s>%(slots)s
</v-data-table>
""" % {"settings": settings, "slots": slots}


_DELETE_ITEM_SLOT = """
  <template v-slot:item.delete="{ item }">
    <v-icon color="red" @click="delete_item(item)">mdi-delete</v-icon>
  </template>"""

_SORT_SETTINGS = """ :sort-by="sort_metric" :sort-desc="sort_asc" :custom-sort="sortRows\""""

# The sorting of the sortable tables: an empty cell (a score that could not be computed) goes
# last in either direction, instead of sorting as 0 (the data table's own rule), which would
# rank it first among errors or above negative scores.
_SORT_SCRIPT = """
<script>
module.exports = {
  methods: {
    sortRows(items, sortBy, sortDesc) {
      const keys = [].concat(sortBy || []);
      const desc = [].concat(sortDesc || []);
      const empty = (value) => value === null || value === undefined || value === "";
      return items.sort((a, b) => {
        for (let i = 0; i < keys.length; i++) {
          const x = a[keys[i]];
          const y = b[keys[i]];
          if (empty(x) || empty(y)) {
            if (empty(x) && empty(y)) continue;
            return empty(x) ? 1 : -1;
          }
          const order = typeof x === "number" && typeof y === "number"
            ? x - y : String(x).localeCompare(String(y), undefined, { numeric: true });
          if (order !== 0) return desc[i] ? -order : order;
        }
        return 0;
      });
    },
  },
};
</script>
"""


def _sortable(table):
    return "<template>" + table + "</template>" + _SORT_SCRIPT

_SELECT_DATASET_TABLE = _data_table(
    settings="""
              show-select single-select item-key="name" :value="selected"
              @item-selected="select_dataset($event)\"""",
    slots=_DELETE_ITEM_SLOT,
)

_DATASET_TABLE = _data_table(settings=' item-key="name"', slots=_DELETE_ITEM_SLOT)

_REGISTER_DATA_TABLE = _sortable(_data_table(
    settings=_SORT_SETTINGS,
    slots="""
  <template v-slot:item.register="{ item }">
    <v-icon v-if="item.register !== false" color="blue" :disabled="disable_btn"
            @click="click_btn(item)">mdi-file-edit-outline</v-icon>
  </template>""",
))

_REGISTERED_DATA_TABLE = _sortable(_data_table(
    settings=_SORT_SETTINGS,
    slots="""
  <template v-slot:item.delete="{ item }">
    <v-icon color="red" :disabled="disable_btn" @click="click_btn(item)">mdi-delete</v-icon>
  </template>
  <template v-slot:item.param="{ item }">%s
  </template>""" % _parameter_dialog("item['Model']"),
))


# The methods that several tables share, assigned in each class body so that every table
# stays a plain template widget.


def _on_button_click(self, func):
    """Make ``func(row)`` the click callback, replacing any earlier one."""
    self.vue_click_btn = one_argument_callback(func)


def _hide(self):
    """Hide the table by marking ``class_`` with " d-none"."""
    self.class_ = hidden_class(self.class_)


def _show(self):
    """Show the table again by removing every " d-none" from ``class_``."""
    self.class_ = shown_class(self.class_)


class KavrinSimpleTable(v.VuetifyTemplate):
    """A read-only table: one header cell per entry of ``headers``, one row per list in ``desserts``.

    Parameters
    ----------
    headers : list of str
        Column titles.
    desserts : list of list
        Rows, each the list of its cell values in column order.
    dense : bool, default=False
        Compact row height.
    class_, style_ : str
        Class list and inline style of the table element.
    """

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    dense = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _SIMPLE_TABLE


class KavrinRowSelectableTable(v.VuetifyTemplate):
    """A table whose rows can be clicked; the row at ``selected_idx`` carries the class "selected".

    A click on a row calls the function given to :meth:`on_click` with the row's index in
    ``desserts``; the marking moves only when the owner assigns ``selected_idx``.
    """

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    selected_idx = traitlets.Int(0).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    def vue_click_row(self, data):
        """Browser event of a row click; does nothing until :meth:`on_click` is called."""

    def on_click(self, func):
        """Make ``func(row_index)`` the click callback, replacing any earlier one."""
        self.vue_click_row = one_argument_callback(func)

    @traitlets.default("template")
    def _template(self):
        return _ROW_SELECTABLE_TABLE


class KavrinRegisterTable(v.VuetifyTemplate):
    """A model list with a parameter dialog and a register button per row.

    The first cell of a row is the model name that keys ``item_to_edit``; a click on the
    register button calls the :meth:`on_click` function with the row (its list of cells),
    unless ``disable_click`` is true.
    """

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict().tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disable_click = traitlets.Bool(False).tag(sync=True)

    def vue_click_btn(self, data):
        """Browser event of a register click; does nothing until :meth:`on_click` is called."""

    on_click = _on_button_click
    hide = _hide
    show = _show

    @traitlets.default("template")
    def _template(self):
        return _REGISTER_TABLE


class KavrinRegisteredTable(v.VuetifyTemplate):
    """A model list with a parameter dialog and a delete button per row.

    The first cell of a row is the model name that keys ``item_to_edit``; a click on the
    delete button calls the :meth:`on_click` function with the row (its list of cells).
    """

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict().tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    def vue_click_btn(self, data):
        """Browser event of a delete click; does nothing until :meth:`on_click` is called."""

    on_click = _on_button_click
    hide = _hide
    show = _show

    @traitlets.default("template")
    def _template(self):
        return _REGISTERED_TABLE


class KavrinSelectDatasetTable(v.VuetifyTemplate):
    """A paged list of data sets, identified by their "name" field, of which one can be selected.

    Ticking or unticking a row calls ``handle_select_dataset_func`` with the selection event
    (a dictionary with "item" and "value"); the delete icon calls ``handle_delete_item`` with
    the row. The owner assigns both callables on the instance.
    """

    handle_delete_item = None
    handle_select_dataset_func = None

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None, allow_none=True).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    selected = traitlets.List().tag(sync=True)

    def vue_select_dataset(self, ds=None):
        """Browser event of a row selection: hands its data to ``handle_select_dataset_func``."""
        self.handle_select_dataset_func(ds)

    def vue_delete_item(self, item=None):
        """Browser event of the delete icon: hands the row to ``handle_delete_item``."""
        self.handle_delete_item(item)

    @traitlets.default("template")
    def _template(self):
        return _SELECT_DATASET_TABLE


class KavrinDatasetTable(v.VuetifyTemplate):
    """A paged list of data sets, identified by their "name" field, with a delete icon per row.

    The delete icon calls ``handle_delete_item`` with the row; the owner assigns it on the
    instance.
    """

    handle_delete_item = None

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None, allow_none=True).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    def vue_delete_item(self, item=None):
        """Browser event of the delete icon: hands the row to ``handle_delete_item``."""
        self.handle_delete_item(item)

    @traitlets.default("template")
    def _template(self):
        return _DATASET_TABLE


class KavrinRegisterDataTable(v.VuetifyTemplate):
    """A sortable, paged model list with a register icon in the column whose value is "register".

    ``sort_metric`` names the row field to sort by and ``sort_asc`` true sorts it in
    descending order (the flag drives the table's descending switch). A click on an enabled
    register icon calls the :meth:`on_click` function with the row dictionary. A row whose
    "register" field is false has no icon: there is nothing to register.
    """

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None, allow_none=True).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    sort_metric = traitlets.Unicode("").tag(sync=True)
    sort_asc = traitlets.Bool(True).tag(sync=True)
    disable_btn = traitlets.Bool(False).tag(sync=True)

    def vue_click_btn(self, data):
        """Browser event of a register click; does nothing until :meth:`on_click` is called."""

    on_click = _on_button_click

    @traitlets.default("template")
    def _template(self):
        return _REGISTER_DATA_TABLE


class KavrinRegisteredDataTable(v.VuetifyTemplate):
    """A sortable, paged model list with a parameter dialog ("param") and a delete icon ("delete").

    The row field "Model" keys ``item_to_edit``. A click on an enabled delete icon calls the
    :meth:`on_click` function with the row dictionary.
    """

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None, allow_none=True).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    sort_metric = traitlets.Unicode("").tag(sync=True)
    sort_asc = traitlets.Bool(True).tag(sync=True)
    disable_btn = traitlets.Bool(False).tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict().tag(sync=True)

    def vue_click_btn(self, data):
        """Browser event of a delete click; does nothing until :meth:`on_click` is called."""

    on_click = _on_button_click

    @traitlets.default("template")
    def _template(self):
        return _REGISTERED_DATA_TABLE
