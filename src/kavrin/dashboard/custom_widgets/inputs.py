"""Input controls of the dashboard: number field, range slider, chip select and multi-select."""

from __future__ import annotations

import ipyvuetify as v
import traitlets

from kavrin.dashboard.custom_widgets._events import (
    change_callback,
    check_change_event,
    hidden_class,
    shown_class,
)

_NUMBER_FIELD = """
<v-text-field :label="label" :class="class_" :style="style_" :outlined="outlined" :dense="dense"
              :hide-details="hide_details" type="number" v-model="v_model" :disabled="disabled"
              :min="min" :max="max" :step="step" @change="change_func(v_model)">
</v-text-field>
"""

_RANGE_SLIDER = """
<template>
  <v-range-slider :label="label" :class="class_" :style="style_" :hide-details="hide_details"
                  v-model="v_model" :dense="dense" :disabled="disabled" :max="max" :min="min"
                  :step="step" @change="change_func(v_model)">
    <template v-slot:prepend>
      <v-text-field v-model="v_model[0]" density="compact" style="width: 70px" type="number"
                    variant="outlined" :step="step" hide-details single-line></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field v-model="v_model[1]" style="width: 70px" type="number" :step="step"
                    variant="outlined" hide-details single-line></v-text-field>
    </template>
  </v-range-slider>
</template>
"""

_CHIP_SELECT = """
<template>
  <v-combobox v-model="v_model" :items="items" :label="label" :class="class_" :outlined="outlined"
              :dense="dense" :hide-details="hide_details" variant="solo" :disabled="disabled"
              chips clearable multiple @change="change_func(v_model)">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <v-chip v-if="index < max_display" v-bind="attrs" :model-value="selected" color="primary"
              small closable @click="select">
        <strong>{{ item }}</strong>&nbsp;
      </v-chip>
      <span v-if="index === max_display" class="text-grey text-caption align-self-center">
        (+{{v_model.length - max_display }} others)
      </span>
    </template>
  </v-combobox>
</template>
"""

_MULTI_SELECT = """
<template>
  <v-combobox v-model="v_models" :items="items" :label="label" :class="class_" :outlined="outlined"
              :dense="dense" :disabled="disabled" :hide-details="hide_details" variant="solo"
              :clearable="clearable" :placeholder="placeholder" multiple @change="change_func(v_models)">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <container>
        <span v-if="index < max_display && String(item).length > max_text_length"
              class="text-grey text-caption align-self-center"
        >&nbsp;{{ String(item).slice(0, max_text_length) }}...&nbsp;</span>
        <span v-if="index < max_display && String(item).length <= max_text_length"
              class="text-grey text-caption align-self-center text-break">&nbsp;{{ item }}&nbsp;</span>
        <span v-if="index === max_display" class="text-grey text-caption align-self-center"
        >(+{{v_models.length - max_display }})</span>
      </container>
    </template>
  </v-combobox>
</template>
"""


class _ChangeEvents:
    """The change-callback and visibility methods that the four input controls share."""

    def vue_change_func(self, data):
        """Browser change event; does nothing until :meth:`on_event` installs a callback."""

    def on_event(self, event, func):
        """Register ``func(widget, "change", data)`` as the one change callback.

        Parameters
        ----------
        event : str
            Must be "change"; any other name raises ``ValueError`` and keeps the callback
            in force.
        func : callable
            Called with the widget, the event name and the value the browser sent.
        """
        check_change_event(event)
        self.vue_change_func = change_callback(self, event, func)

    def clean_event(self):
        """Silence the widget: later changes reach no callback until :meth:`on_event`."""
        self.vue_change_func = _ignore

    def hide(self):
        """Hide the control by marking ``class_`` with " d-none"."""
        self.class_ = hidden_class(self.class_)

    def show(self):
        """Show the control again by removing every " d-none" from ``class_``."""
        self.class_ = shown_class(self.class_)


def _ignore(data):
    return None


class KavrinNumberField(v.VuetifyTemplate, _ChangeEvents):
    """A one-line number entry whose value ``v_model`` is the entered number as text.

    Parameters
    ----------
    label : str
        The field's label.
    v_model : str
        The value, as text.
    min, max : float or None
        Bounds offered to the browser's number entry; None for no bound.
    step : float, default=0.1
        Increment of the entry's arrows.
    """

    label = traitlets.Unicode("").tag(sync=True)
    v_model = traitlets.Unicode("").tag(sync=True)
    min = traitlets.Any(None, allow_none=True).tag(sync=True)
    max = traitlets.Any(None, allow_none=True).tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _NUMBER_FIELD


class KavrinRangeSlider(v.VuetifyTemplate, _ChangeEvents):
    """A two-handle slider picking an interval ``v_model`` = [lower, upper], with an end box each.

    Parameters
    ----------
    label : str
        The slider's label.
    v_model : list of float
        The interval's two ends; empty until set.
    min, max : float, default=0, 1
        The slider's range.
    step : float, default=0.1
        The slider's increment.
    """

    label = traitlets.Unicode("").tag(sync=True)
    v_model = traitlets.List().tag(sync=True)
    min = traitlets.Float(0).tag(sync=True)
    max = traitlets.Float(1).tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _RANGE_SLIDER


class KavrinChipSelect(v.VuetifyTemplate, _ChangeEvents):
    """A combobox for several choices that shows the chosen entries as chips.

    At most ``max_display`` chips are shown; the rest are summarised as "(+N others)".

    Parameters
    ----------
    label : str
        The combobox's label.
    v_model : list or None
        The chosen entries; None for no choice.
    items : list
        The choices offered.
    max_display : int, default=6
        How many chips are shown before the overflow caption.
    """

    label = traitlets.Unicode("").tag(sync=True)
    v_model = traitlets.Any(None, allow_none=True).tag(sync=True)
    items = traitlets.List().tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _CHIP_SELECT


class KavrinMultiSelect(v.VuetifyTemplate, _ChangeEvents):
    """A combobox for several text choices that shows the chosen entries as short text.

    An entry longer than ``max_text_length`` characters is cut and ends in "..."; at most
    ``max_display`` entries are shown, the rest summarised as "(+N)".

    Parameters
    ----------
    label : str
        The combobox's label.
    v_models : list of str or None
        The chosen entries; None for no choice.
    items : list of str
        The choices offered.
    max_display : int, default=6
        How many entries are shown before the overflow caption.
    max_text_length : int, default=8
        How many characters of an entry are shown before it is cut.
    clearable : bool, default=True
        Show the combobox's clear control.
    placeholder : str, default=""
        Shown in the empty field; any placeholder (even " ") keeps the label raised on the
        field's border, where a long label has the room to show whole.
    """

    label = traitlets.Unicode("").tag(sync=True)
    v_models = traitlets.Any(None, allow_none=True).tag(sync=True)
    items = traitlets.List().tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    max_text_length = traitlets.Int(8).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    clearable = traitlets.Bool(True).tag(sync=True)
    placeholder = traitlets.Unicode("").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _MULTI_SELECT
