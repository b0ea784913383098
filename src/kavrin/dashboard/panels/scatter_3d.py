"""The three-feature scatter panel: three features of a partition in one three-dimensional scatter,
with an optional colour feature and a random sample."""

from __future__ import annotations

import ipyvuetify as v
import ipywidgets

from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._data_views import (
    clear,
    feature_names,
    fit_chart,
    keep_as_default,
    load_chosen,
    refuse_large_scatter,
    replace_widgets,
    sampling,
    sampling_settings,
)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.data.exploration.eda_3d import EDA3D


def coordinate_defaults(names):
    """The X, Y and Z defaults: the first, second and last feature; with fewer than three
    features, what there is (an empty name without any)."""
    if not names:
        return "", "", ""
    return names[0], names[min(1, len(names) - 1)], names[-1]


class Scatter3DPanel(BasePanel):
    """Panel for 3D EDA

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings of the tab "eda3d"; None gives the three coordinates, the colour and the
        sampling method and proportion.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        self.eda_api = EDA3D(self.ds)
        if param_dict is None:
            names = feature_names(self)
            x, y, z = coordinate_defaults(names)
            self.param_dict = {"eda3d": {
                "feature_x": {"default": x, "type": str, "info": names, "label": "Coordinate-X"},
                "feature_y": {"default": y, "type": str, "info": names, "label": "Coordinate-Y"},
                "feature_z": {"default": z, "type": str, "info": names, "label": "Coordinate-Z"},
                "feature_color": {"default": "None", "type": str, "info": ["None"] + names, "label": "Color"},
                **sampling_settings(),
            }}
            self.sort_out_param()
        self.switch_dict = {"eda3d": {"panel_func": self._eda_panel, "update_func": self._update_eda,
                                      "output_area": [], "latest_result": None, "display_name": "EDA3D"}}
        self.eda3d_out = ipywidgets.Output()

    def _eda_panel(self):
        tab = self.switch_dict["eda3d"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.eda3d_out, lg=12, padding_x=True)])
        self._update_eda()
        tab["output_area"] = [row]

    def _update_eda(self):
        """Compute and draw the scatter of the current settings and partition."""
        tab = self.switch_dict["eda3d"]
        tab["latest_result"] = None  # a failed update leaves nothing to register
        settings = {key: setting["output"] for key, setting in self.param_dict["eda3d"].items()}
        try:
            sample_method, sample_size = sampling(self.ds, settings["sample_method"], settings["sample_size"])
            refuse_large_scatter(self.ds, self.data_select.v_model, sample_size)
            result = self.eda_api.run(feature_x=settings["feature_x"], feature_y=settings["feature_y"],
                                      feature_z=settings["feature_z"], dataset=self.data_select.v_model,
                                      sample_method=sample_method, sample_size=sample_size,
                                      feature_color=settings["feature_color"])
            component.show_outputs(self.eda3d_out, fit_chart(self, result.options, top_key="grid3D"))
        except Exception:
            # Nothing charted stays under the alert: no chart of other settings, and no empty one.
            clear(self.eda3d_out)
            raise
        tab["latest_result"] = result

    def show_panel(self):
        """Get whole EDA 3D panel"""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self.initialize_panel()

        def custom_widgets():
            return [component.register_btn_popup(experiment=self.experiment.name,
                                                 register_func=self.register_test_general),
                    component.type_change_radio(ds=self.ds, type_change_func=self.guard(change_type))]

        container = component.custom_widgets_container(custom_widgets())
        navigator_list = self.navigator(title="EDA 3D Scatter", select_list=[self.dataset_select, self.data_select],
                                        custom_widgets=[container])
        # A first chart that cannot be drawn (such as a date against a category) opens as the alert.
        self.open_panel(navigator_list)

        def connect_dataset(widget, event, data):
            load_chosen(self, data)
            replace_widgets(container, custom_widgets())
            names = feature_names(self)
            x, y, z = coordinate_defaults(names)
            settings = self.param_dict["eda3d"]
            settings["feature_x"].update(default=x, info=names)
            settings["feature_y"].update(default=y, info=names)
            settings["feature_z"].update(default=z, info=names)
            settings["feature_color"].update(default="None", info=["None"] + names)
            for key in ("sample_method", "sample_size"):
                keep_as_default(settings[key])
            self.sort_out_param()
            self.refresh_setting_widgets("eda3d")
            self.eda_api = EDA3D(self.ds)
            self.initialize_panel()

        def connect_data(widget, event, data):
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
