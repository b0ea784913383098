"""The multivariate exploration panel: the correlation heat map, the principal components
(loadings and a scatter of three components) and a UMAP embedding of a partition."""

from __future__ import annotations

import copy

import ipyvuetify as v
import ipywidgets
import vizorane as vz

from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._data_views import (
    clear,
    feature_names,
    keep_as_default,
    load_chosen,
    replace_widgets,
    sampling,
    sampling_settings,
)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.data.exploration.eda_pca import EDAPCA

# Rows of the component table kept in a registered result.
KEPT_ROWS = 15


def _component_index(choice, prefix):
    """The position of a component choice ("PC3" or "C3" gives 2)."""
    return int(choice.rsplit(prefix, 1)[-1]) - 1


def _listed(prefix, count):
    """The components ``prefix``1 to ``prefix``<count> in words: "PC1", "PC1 and PC2", "PC1 to PC4"."""
    names = [prefix + str(number) for number in range(1, count + 1)]
    return names[0] if count == 1 else " and ".join(names) if count == 2 else names[0] + " to " + names[-1]


def _trimmed(result, options):
    """A copy of an analysis result for registration: the charts drawn and the first rows of its table."""
    kept = copy.copy(result)
    kept.inputs = copy.deepcopy(result.inputs)
    kept.options = options
    kept.table = result.table.head(KEPT_ROWS).copy()
    return kept


def _component_settings(prefix, names, n_neighbors=False):
    choices = [prefix + str(number) for number in range(1, 6)]
    settings = {
        "feature_x": {"default": prefix + "1", "type": str, "info": choices, "label": "Coordinate-X"},
        "feature_y": {"default": prefix + "2", "type": str, "info": choices, "label": "Coordinate-Y"},
        "feature_z": {"default": prefix + "3", "type": str, "info": choices, "label": "Coordinate-Z"},
        "feature_color": {"default": "None", "type": str, "info": ["None"] + names, "label": "Color"},
        **sampling_settings(),
        "n_components": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 20},
                         "label": "Num of Components"},
    }
    if n_neighbors:
        settings["n_neighbors"] = {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 50},
                                   "label": "Num of Neighbors", "hide": True}
    return settings


class EDAMultivariatePanel(BasePanel):
    """Panel for multivariate EDA

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings of the tabs "corr" (none), "pca" and "umap"; None gives the component
        axes, the colour, the sampling and the number of components (and of neighbours).

    Notes
    -----
    The principal-component analysis and the UMAP embedding are kept and run again only when
    their number of components (and neighbours), the partition or the data set change; axes,
    colour and sampling only redraw. UMAP needs the package umap-learn (the extra "umap").
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            names = feature_names(self)
            self.param_dict = {"corr": {}, "pca": _component_settings("PC", names),
                               "umap": _component_settings("C", names, n_neighbors=True)}
            self.sort_out_param()
        self.switch_dict = {
            "corr": {"display_name": "Correlation", "panel_func": self._corr_panel, "update_func": self._update_corr,
                     "icon": "mdi-grid", "output_area": [], "latest_result": None},
            "pca": {"display_name": "PCA", "panel_func": self._pca_panel, "update_func": self._update_pca,
                    "icon": "mdi-alpha-p-box-outline", "output_area": [], "latest_result": None},
            "umap": {"display_name": "UMAP", "panel_func": self._umap_panel, "update_func": self._update_umap,
                     "icon": "mdi-alpha-u-box-outline", "output_area": [], "latest_result": None},
        }
        self.right_out = ipywidgets.Output()
        self.left_out = ipywidgets.Output()
        self.umap_out = ipywidgets.Output()
        self.corr_out = ipywidgets.Output()
        self.umap_notice = v.Alert(type="warning", dense=True, text=True, class_="ma-1 d-none", children=[])
        self._umap_card = self.display_card(self.umap_out, lg=12, padding_x=True)
        # 1 once the UMAP tab is laid out for the current data set (which its builder computes).
        self.umap_sign = 0
        self.umap_params = {"n_components": None, "n_neighbors": None}
        self.pca_params = {"n_components": None}
        self.pca_obj = self.pca_result = self.umap_obj = self.umap_result = None
        self._pca_source = self._umap_source = None

    # -- tab layouts ------------------------------------------------------------------------------

    def _corr_panel(self):
        tab = self.switch_dict["corr"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.corr_out, lg=12, padding_x=True)])
        self._update_corr()
        tab["output_area"] = [row]

    def _pca_panel(self):
        tab = self.switch_dict["pca"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.left_out), self.display_card(self.right_out)])
        if self._update_pca():
            tab["output_area"] = [row]

    def _umap_panel(self):
        tab = self.switch_dict["umap"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.umap_notice, self._umap_card])
        if self._update_umap():
            tab["output_area"] = [row]
            self.umap_sign = 1

    # -- views -------------------------------------------------------------------------------------

    def _source(self):
        """What a kept analysis belongs to: the data set, its schema and the partition."""
        return (self.ds, self.ds.meta_info, self.data_select.v_model)

    def _same_source(self, kept):
        return kept is not None and all(a is b for a, b in zip(kept[:2], self._source()[:2])) \
            and kept[2] == self._source()[2]

    def _scatter_settings(self, tab):
        settings = {key: setting["output"] for key, setting in self.param_dict[tab].items()}
        method, size = sampling(self.ds, settings["sample_method"], settings["sample_size"])
        prefix = "PC" if tab == "pca" else "C"
        axes = [_component_index(settings[key], prefix) for key in ("feature_x", "feature_y", "feature_z")]
        return axes, {"feature_color": settings["feature_color"], "sample_method": method, "sample_size": size}

    def _coordinates_refused(self, tab, computed, cause, advice, outputs):
        """Whether a coordinate of ``tab`` lies beyond its ``computed`` components: then the
        tab shows only the panel's alert, which names the coordinate and ``cause``, and its
        ``outputs`` are emptied. The tab stays open with its settings to correct, and is laid
        out again when next shown."""
        prefix = "PC" if tab == "pca" else "C"
        for key in ("feature_x", "feature_y", "feature_z"):
            setting = self.param_dict[tab][key]
            needed = _component_index(setting["output"], prefix) + 1
            if needed > computed:
                for out in outputs:
                    clear(out)
                self.switch_dict[tab]["output_area"] = []
                self.show_error("%s is %s, but %s gives %s only: choose %s." % (
                    setting["label"], setting["output"], cause, _listed(prefix, computed),
                    advice % {"label": setting["label"], "needed": needed}))
                return True
        return False

    def _components_refused(self, tab, n_components, outputs):
        """Whether "Num of Components" leaves a coordinate of ``tab`` without its component
        (see :meth:`_coordinates_refused`), told before anything is computed."""
        return self._coordinates_refused(tab, n_components, "a Num of Components of %d" % n_components,
                                         "a Num of Components of at least %(needed)d, or another %(label)s", outputs)

    def _update_corr(self):
        """Compute and draw the correlation heat map of the partition."""
        tab = self.switch_dict["corr"]
        tab["latest_result"] = None  # a failed update leaves nothing to register
        result = self.ds.eda_correlation(dataset=self.data_select.v_model)
        options = result.options
        options["visualMap"]["itemHeight"] = vz.plot.utils.get_itemheight(
            top=options["grid"]["top"], bottom="20%", height=self.flex_height())
        options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
        component.show_outputs(self.corr_out, options)
        tab["latest_result"] = result

    def _update_pca(self):
        """Draw the loadings and the component scatter, running the analysis again only when
        its number of components, the partition or the data set changed; False when a
        coordinate is refused instead."""
        tab = self.switch_dict["pca"]
        tab["latest_result"] = None
        n_components = self.param_dict["pca"]["n_components"]["output"]
        outputs = (self.left_out, self.right_out)
        if self._components_refused("pca", n_components, outputs):
            return False
        if self.pca_params["n_components"] != n_components or not self._same_source(self._pca_source):
            self._pca_source = None
            self.pca_obj = EDAPCA(self.ds)
            self.pca_result = self.pca_obj.run(n_components=n_components, dataset=self.data_select.v_model)
            self.pca_params = {"n_components": n_components}
            self._pca_source = self._source()
        # Fewer columns than components asked for give fewer components.
        computed = self.pca_result.table.shape[1]
        if self._coordinates_refused("pca", computed, "the PCA of partition %s (%d columns to analyse)" % (
                self.data_select.v_model, computed), "another %(label)s", outputs):
            return False
        # Square: the loadings' feature names need the height of a chart of its own.
        size = {"width": self.flex_width(cols=2), "height": self.flex_height(cols=2, ratio=1)}
        loading = self.pca_result.options
        loading["figsize"] = dict(size)
        axes, scatter_settings = self._scatter_settings("pca")
        scatter = self.pca_obj.visualize_pca_scatter(self.pca_result.table.values, *axes, **scatter_settings).options
        scatter["figsize"] = dict(size)
        # A card narrower than the chart shrinks its width: the height follows, so the
        # perspective view keeps the square it is framed for instead of losing its sides.
        scatter["style"].update({"aspect-ratio": "1 / 1", "height": "auto"})
        component.show_outputs(self.left_out, loading)
        component.show_outputs(self.right_out, scatter)
        tab["latest_result"] = _trimmed(self.pca_result, {"loading": loading, "scatter": scatter})
        return True

    def _update_umap(self):
        """Draw the UMAP scatter (or say what it needs), embedding again only when its numbers of
        components or neighbours, the partition or the data set changed; False when a
        coordinate is refused instead."""
        tab = self.switch_dict["umap"]
        tab["latest_result"] = None
        settings = self.param_dict["umap"]
        n_components, n_neighbors = settings["n_components"]["output"], settings["n_neighbors"]["output"]
        if self._components_refused("umap", n_components, (self.umap_out,)):
            return False
        if (self.umap_params["n_components"] != n_components or self.umap_params["n_neighbors"] != n_neighbors
                or not self._same_source(self._umap_source)):
            # Imported here: without umap-learn only this tab lacks its view, and says why.
            from kavrin.data.exploration.eda_umap import EDAUMAP

            self._umap_source = None
            self.umap_obj = EDAUMAP(self.ds)
            try:
                self.umap_result = self.umap_obj.run(n_components=n_components, dataset=self.data_select.v_model,
                                                     n_neighbors=n_neighbors)
            except ImportError as error:
                self.umap_notice.children = [component.error_text(error)]
                self.umap_notice.class_ = "ma-1"
                self._umap_card.class_ = "pa-1 d-none"
                self.umap_out.outputs = ()
                return True
            self.umap_params["n_components"] = n_components
            self.umap_params["n_neighbors"] = n_neighbors
            self._umap_source = self._source()
        self.umap_notice.class_ = "ma-1 d-none"
        self._umap_card.class_ = "pa-1"
        axes, scatter_settings = self._scatter_settings("umap")
        scatter = self.umap_obj.visualize_umap_scatter(self.umap_result.table.values, *axes,
                                                       **scatter_settings).options
        scatter["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
        component.show_outputs(self.umap_out, scatter)
        tab["latest_result"] = _trimmed(self.umap_result, scatter)
        return True

    # -- the page -------------------------------------------------------------------------------------

    def _register_button(self):
        return component.register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)

    def show_panel(self):
        """Get whole EDA multivariate visualization panel"""
        container = component.custom_widgets_container([self._register_button()])
        navigator_list = self.navigator(title="EDA Multivariate", select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[container])
        self.panel_template(navigator_list)
        self.initialize_panel()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            load_chosen(self, data)
            self.umap_sign = 0
            replace_widgets(container, [self._register_button()])
            names = feature_names(self)
            for tab in ("pca", "umap"):
                settings = self.param_dict.get(tab, {})
                for setting in settings.values():
                    keep_as_default(setting)
                if "feature_color" in settings:
                    colour = settings["feature_color"]
                    colour["info"] = ["None"] + names
                    if colour["default"] not in colour["info"]:
                        colour["default"] = "None"
            self.sort_out_param()
            for tab in ("pca", "umap"):
                self.refresh_setting_widgets(tab)
            self.initialize_panel()

        def connect_data(widget, event, data):
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
