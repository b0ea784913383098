"""The frame of a dashboard panel: a navigation drawer beside a scrolling content area."""

from __future__ import annotations

import ipyvuetify as v
import ipywidgets
import traitlets

_PANEL_CONTAINER = """
<div>
  <v-card :height="navigator_height" style="margin: 0px 1px 1px 1px;" class="m-1" color="#F4F4F4">
    <v-navigation-drawer absolute permanent left width="21%">
      <template v-slot:prepend>
        <v-list-item>
          <v-list-item-avatar>
            <jupyter-widget :widget="logo_widget"></jupyter-widget>
          </v-list-item-avatar>
          <v-list-item-content>
            <v-list-item-title>{{ title }}</v-list-item-title>
          </v-list-item-content>
        </v-list-item>
      </template>
      <v-divider></v-divider>
      <div v-if="show_dataset_selection">
        <v-container class="pb-0">
          <v-subheader class="pl-0" style="height: 30px;">Dataset</v-subheader>
          <v-select :items="datasets" v-model="selected_dataset" label="Select Dataset"
                    :disabled="disable_dataset_selection" outlined dense class="m-0"
                    @change="select_dataset(selected_dataset)"></v-select>
        </v-container>
      </div>
      <div v-if="menus.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item-group v-model="active_menu" active-class color="primary">
            <v-list-item v-for="(menu, idx) in menus" :key="idx" link @click="click_menu(idx)">
              <v-list-item-icon>
                <v-icon>{{ menu.icon }}</v-icon>
              </v-list-item-icon>
              <v-list-item-content>
                <v-list-item-title>{{ menu.text }}</v-list-item-title>
              </v-list-item-content>
            </v-list-item>
          </v-list-item-group>
        </v-list>
      </div>
      <div v-if="settings.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item link>
            <v-list-item-icon>
              <v-icon>mdi-check</v-icon>
            </v-list-item-icon>
            <v-list-item-content>
              <v-list-item-title>title</v-list-item-title>
            </v-list-item-content>
          </v-list-item>
        </v-list>
      </div>
    </v-navigation-drawer>
    <div :style="{height: navigator_height, marginLeft: '21%', overflowY: 'scroll', padding: '5px'}">
      <jupyter-widget :widget="right_widget"></jupyter-widget>
    </div>
  </v-card>
</div>
"""


class PanelContainerWidget(v.VuetifyTemplate):
    """A grey card whose left 21 % is a navigation drawer and whose rest shows ``right_widget``.

    The drawer holds a header (``logo_widget`` and ``title``), an optional data-set select
    (``datasets``, ``selected_dataset``), the menu of the panel's tabs (``menus``, entries
    with "icon" and "text") and an optional settings entry. A menu click calls
    ``handle_switch_tab(index)`` and a data-set choice ``handle_select_dataset_func(value)``;
    the owner assigns both callables on the instance.
    """

    handle_switch_tab = None
    handle_select_dataset_func = None

    title = traitlets.Unicode("Panel", allow_none=True).tag(sync=True)
    menus = traitlets.List().tag(sync=True)
    settings = traitlets.List().tag(sync=True)
    active_menu = traitlets.Int(0, allow_none=True).tag(sync=True)
    navigator_height = traitlets.Unicode("600px", allow_none=True).tag(sync=True)
    open_snackbar = traitlets.Bool(False, allow_none=True).tag(sync=True)
    status = traitlets.Unicode("init", allow_none=True).tag(sync=True)
    show_dataset_selection = traitlets.Bool(True, allow_none=True).tag(sync=True)
    datasets = traitlets.List().tag(sync=True)
    selected_dataset = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    disable_dataset_selection = traitlets.Bool(False, allow_none=True).tag(sync=True)
    right_widget = traitlets.Any(None, allow_none=True).tag(
        sync=True, **ipywidgets.widget_serialization
    )
    logo_widget = traitlets.Any(None, allow_none=True).tag(
        sync=True, **ipywidgets.widget_serialization
    )

    def vue_click_menu(self, menu_idx):
        """Browser event of a menu click: calls ``handle_switch_tab(menu_idx)``."""
        self.handle_switch_tab(menu_idx)

    def vue_select_dataset(self, dataset=None):
        """Browser event of a data-set choice: calls ``handle_select_dataset_func(dataset)``."""
        self.handle_select_dataset_func(dataset)

    @traitlets.default("template")
    def _template(self):
        return _PANEL_CONTAINER
