"""The data summary, two-feature, three-feature and multivariate panels, driven by their handlers."""

from __future__ import annotations

import re
import sys
import types

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest
from tests.dashboard.dashboard_helpers import choose, drawn_charts, small_dataset
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import (
    DataProcessingPanel,
    DataSummaryPanel,
    EDA2DPanel,
    EDAMultivariatePanel,
    Scatter3DPanel,
    component,
)
from kavrin.dashboard.panels._data_views import refuse_large_scatter, sampling
from kavrin.dashboard.panels.data_summary import top_text
from kavrin.dashboard.panels.scatter_3d import coordinate_defaults
from kavrin.data.dataset import LocalDataSet
from kavrin.data.exploration.eda_2d import EDA2D
from kavrin.data.exploration.eda_pca import EDAPCA


def explored_dataset(name="explored", rows=200):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows) + 0.123456,
                          "c": rng.choice(["p", "q", "r"], rows), "one": ["only"] * rows, "x3": rng.normal(size=rows)})
    frame["y"] = frame["x1"] - frame["x2"] + rng.normal(scale=0.1, size=rows)
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    return dataset


@pytest.fixture
def experiment(demo_store):
    experiment = Experiment("X")
    experiment.data_load(explored_dataset())
    small_dataset("numbers", rows=30).register()
    return experiment


def opened(cls, experiment):
    panel = cls(experiment)
    panel.raise_errors = True
    panel.show_panel()
    return panel


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def container(panel):
    return panel.whole_panel.children[0].children[-1].children[0]


def settings_row(panel):
    return panel.whole_panel.children[0].children[panel.param_loc].children


@pytest.fixture
def counted(monkeypatch):
    """Counts the calls of a class's method (and still makes them)."""
    def count(cls, name):
        calls = []
        original = getattr(cls, name)

        def recorded(self, *args, **kwargs):
            calls.append(kwargs)
            return original(self, *args, **kwargs)

        monkeypatch.setattr(cls, name, recorded)
        return calls

    return count


@pytest.mark.parametrize("launcher", ["data_process", "data_summary", "eda_2d", "eda_3d", "eda_multivariate"])
def test_the_launchers_open_the_panels(experiment, launcher):
    tree = getattr(experiment, launcher)()
    assert isinstance(tree, v.Row) and tree.children[0].children[0].children


@pytest.mark.parametrize("method, proportion, rows, expected", [
    ("Random", 0.01, 1234, ("random", 12)), ("Random", 0.29, 100, ("random", 28)), ("Random", 0.01, 50, ("random", 1)),
    (None, 0.5, 100, ("random", None)), ("Other", 1.0, 7, ("other", 7)), (None, 0.0, 100, ("random", None)),
])
def test_a_sampling_proportion_is_taken_of_all_rows(method, proportion, rows, expected):
    assert sampling(types.SimpleNamespace(shape=(rows, 3)), method, proportion) == expected


def test_a_sampling_proportion_of_zero_is_refused():
    with pytest.raises(ValueError, match="samples no rows"):
        sampling(types.SimpleNamespace(shape=(100, 3)), "Random", 0.0)


# -- the feature-type dialog --------------------------------------------------------------------------


def test_the_type_dialog_changes_a_type_and_shows_a_refused_one_undone(experiment):
    dataset = explored_dataset()
    received = []

    def change(widget, event, data):
        received.append((widget.name, data))
        dataset.set_feature_type(widget.name, data)

    dialog = component.type_change_radio(ds=dataset, type_change_func=change)
    assert dialog.radios["c"].v_model == "categorical" and list(dialog.radios) == dataset.all_feature_names
    dialog.radios["x1"].fire_event("change", "categorical")
    assert received == [("x1", "categorical")] and dialog.radios["x1"].v_model == "categorical"
    dialog.radios["c"].v_model = "numerical"
    with pytest.raises(ValueError):
        dialog.radios["c"].fire_event("change", "bogus")
    assert dialog.radios["c"].v_model == "categorical"


# -- data summary -------------------------------------------------------------------------------------


@pytest.mark.parametrize("category, count, text", [("A", 12.0, "A: 12"), (2.0, 5, "2.0: 5"), (np.nan, np.nan, None),
                                                   (None, None, None)])
def test_top_value_texts(category, count, text):
    assert top_text(category, count) == text


def test_opening_the_summary_makes_one_summary_and_keeps_it_per_tab(experiment, counted):
    calls = counted(LocalDataSet, "summary")
    panel = opened(DataSummaryPanel, experiment)
    assert calls == [{"dataset": "main"}]
    assert content(panel)[0].children[1].children[0].children[0] is panel.table_out["overall"]
    assert panel.table_out["overall"].children == [panel.overall_table]
    assert panel.overall_table.headers == ["Attribute", "Count"]
    overall = panel.switch_dict["overall"]["latest_result"]
    assert list(overall.table.columns) == ["index", 0] and overall.key == "data_summary"
    assert panel.numerical_table.headers == ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
    assert panel.numerical_table.desserts[1][0] == "x2" and panel.numerical_table.style_.startswith("max-height:")
    assert panel.categorical_table.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
    one = panel.categorical_table.desserts[1]
    assert one[0] == "one" and one[3] == "only: 200" and one[4] is None and one[5] is None


def test_a_row_click_draws_its_feature_and_keeps_it_as_the_result(experiment):
    panel = opened(DataSummaryPanel, experiment)
    panel.selected_item.fire_event("change", 1)
    first = panel.switch_dict["numerical"]["latest_result"]
    assert first.inputs["feature"] == "x1" and first.options["figsize"]["height"] == panel.flex_height(cols=2, rows=2)
    assert len(drawn_charts(panel.plot_out["numerical"])) == 1
    panel.numerical_table.vue_click_row(2)
    clicked = panel.switch_dict["numerical"]["latest_result"]
    assert panel.numerical_table.selected_idx == 2 and clicked.inputs["feature"] == "x3"
    assert first.inputs["feature"] == "x1" and clicked.options["title"] != first.options["title"]
    panel.register_test_general()
    assert list(experiment.list_testsuite()["Name"]) == ["data_summary"]


def test_the_plot_type_and_bins_reach_the_chart(experiment, counted):
    panel = opened(DataSummaryPanel, experiment)
    panel.selected_item.fire_event("change", 1)
    calls = counted(type(panel.eda_obj), "run")
    bins = settings_row(panel)[1]
    bins.fire_event("change", "4") if not hasattr(bins, "vue_change_func") else bins.vue_change_func("4")
    settings_row(panel)[0].fire_event("change", "Density")
    assert calls == [{"plot_type": "histogram", "dataset": "main", "bins": 4},
                     {"plot_type": "density", "dataset": "main"}]
    panel.selected_item.fire_event("change", 2)
    assert panel.switch_dict["categorical"]["latest_result"].inputs["feature"] == "c"


def test_a_partition_change_recomputes_the_shown_tab_only(experiment, counted):
    panel = opened(DataSummaryPanel, experiment)
    panel.selected_item.fire_event("change", 1)
    calls = counted(type(panel.eda_obj), "run")
    choose(panel.data_select, "test")
    assert [call["dataset"] for call in calls] == ["test"]
    panel.selected_item.fire_event("change", 2)
    panel.selected_item.fire_event("change", 1)
    assert [call["dataset"] for call in calls] == ["test", "test"]


def test_a_type_change_moves_a_feature_between_the_tables(experiment):
    panel = opened(DataSummaryPanel, experiment)
    panel.popup_widget.radios["x1"].fire_event("change", "categorical")
    assert "x1" in list(panel.categorical_table_pd["name"]) and "x1" not in list(panel.numerical_table_pd["name"])
    assert panel.ds.all_feature_types[0] == "categorical"


@pytest.mark.parametrize("cls", [DataSummaryPanel, EDA2DPanel])
def test_a_type_the_column_cannot_take_is_refused_and_the_radio_goes_back(experiment, cls):
    panel = opened(cls, experiment)
    panel.raise_errors = False
    radio = container(panel).children[-1].radios["c"]
    radio.v_model = "numerical"  # the browser's choice, before its event
    radio.fire_event("change", "numerical")
    assert radio.v_model == "categorical" and panel.ds.all_feature_types[2] == "categorical"
    alert = content(panel)[0]
    assert isinstance(alert, v.Alert)
    assert "Feature 'c' cannot be numerical: it holds the value" in alert.children[0]
    # The panel still reads its data set: another type change refreshes it.
    panel.raise_errors = True
    container(panel).children[-1].radios["x1"].fire_event("change", "categorical")
    assert panel.ds.all_feature_types[0] == "categorical"


def test_a_data_set_change_rebuilds_the_exploration_on_the_new_data(experiment):
    panel = opened(DataSummaryPanel, experiment)
    register, types_before = container(panel).children
    choose(panel.dataset_select, "numbers")
    assert panel.ds.name == "numbers" and panel.eda_obj.dataset is panel.ds
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "main"
    new_register, new_types = container(panel).children
    assert isinstance(new_register, v.Dialog) and new_register is not register and list(new_types.radios) == ["x1", "x2", "y"]
    panel.selected_item.fire_event("change", 2)
    categorical = panel.switch_dict["categorical"]["latest_result"]
    assert categorical.table is None and "feature" not in categorical.inputs
    assert panel.plot_out["categorical"].outputs == ()


def test_a_failed_load_keeps_the_data_set_and_its_choice(experiment, monkeypatch):
    panel = opened(DataSummaryPanel, experiment)
    panel.raise_errors = False

    def refuse(name):
        raise ValueError("the store is away")

    monkeypatch.setattr(panel, "read_registered_data", refuse)
    choose(panel.dataset_select, "numbers")
    assert panel.ds.name == "explored" and panel.dataset_select.v_model == "explored"
    assert "the store is away" in content(panel)[0].children[0]


@pytest.mark.parametrize("cls, tab, key, typed, message, good", [
    (DataSummaryPanel, 1, "bins", "0", "n_bins must be a whole number from 1 to 100; got 0.", "4"),
    (DataSummaryPanel, 1, "bins", "abc", "n_bins must be a whole number from 1 to 100; got 'abc'.", "4"),
    (EDA2DPanel, 0, "sample_size", "-0.5", "Sampling Proportion must be a number of at least 0; got -0.5.", "0.5"),
    (Scatter3DPanel, 0, "sample_size", "", "Sampling Proportion must be a number of at least 0; got an empty field.",
     "0.5"),
    (EDAMultivariatePanel, 1, "n_components", "0", "Num of Components must be a whole number from 1 to 20; got 0.",
     "3"),
])
def test_a_refused_setting_of_a_data_panel_is_named_and_leaves_no_result(experiment, cls, tab, key, typed, message,
                                                                         good):
    panel = opened(cls, experiment)
    panel.raise_errors = False
    if tab:
        panel.selected_item.fire_event("change", tab)
    current = panel.switch_dict[panel.current_tab]
    field = settings_row(panel)[list(panel.param_dict[panel.current_tab]).index(key)]
    browser_event(field, "change_func", typed)
    assert [alert.children[0] for alert in content(panel)] == [message]
    assert current["latest_result"] is None
    browser_event(field, "change_func", good)
    assert content(panel) == current["output_area"] and current["latest_result"] is not None


# -- two and three features ----------------------------------------------------------------------------


def test_the_2d_panel_passes_its_settings_and_fits_the_chart(experiment, counted):
    calls = counted(EDA2D, "run")
    panel = opened(EDA2DPanel, experiment)
    assert calls == [{"feature_x": "x1", "feature_y": "y", "dataset": "main", "sample_size": 2,
                      "sample_method": "random", "smoother_order": 2, "feature_color": None}]
    result = panel.switch_dict["eda2d"]["latest_result"]
    assert result.options["style"]["overflow"] == "hidden"
    assert result.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    settings_row(panel)[2].fire_event("change", "x3")
    coloured = panel.switch_dict["eda2d"]["latest_result"]
    assert calls[-1]["feature_color"] == "x3" and "itemHeight" in coloured.options["visualMap"]


def test_a_2d_panel_whose_first_chart_cannot_be_drawn_opens_with_the_reason(demo_store):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"when": pd.date_range("2020-01-01", periods=50), "x": rng.normal(size=50),
                          "y": rng.normal(size=50), "c": rng.choice(["p", "q"], 50)})
    dataset = LocalDataSet(name="dated")
    dataset.load_dataframe(frame)
    experiment = Experiment("D")
    experiment.data_load(dataset)
    tree = experiment.eda_2d()
    alerts = [child.children[0] for child in tree.children[1].children[0].children if isinstance(child, v.Alert)]
    assert alerts == ["The type of when is date, and the type of c is categorical which is not supported."]
    # With no tab to change, the chart drawn next takes the alert away.
    coordinate_x = tree.children[0].children[EDA2DPanel.param_loc].children[0]
    coordinate_x.fire_event("change", "x")
    shown = tree.children[1].children[0].children
    assert not any(isinstance(child, v.Alert) for child in shown) and len(shown) == 1


def test_the_2d_panel_hides_what_a_categorical_pair_does_not_use(experiment):
    panel = opened(EDA2DPanel, experiment)
    widgets = settings_row(panel)
    assert not any("d-none" in (w.class_ or "") for w in widgets)
    widgets[0].fire_event("change", "c")
    assert ["d-none" in (w.class_ or "") for w in widgets] == [False, False, True, True, True, True]


def test_a_failed_update_leaves_nothing_to_register(experiment):
    panel = opened(EDA2DPanel, experiment)
    panel.raise_errors = False
    panel.param_dict["eda2d"]["feature_color"]["output"] = "nobody"
    choose(panel.data_select, "test")
    assert panel.switch_dict["eda2d"]["latest_result"] is None
    assert "nobody" in content(panel)[0].children[0]
    with pytest.raises(ValueError, match="no result to register"):
        panel.register_test_general()


def test_a_data_set_change_resets_the_features_and_keeps_the_sampling(experiment):
    panel = opened(EDA2DPanel, experiment)
    settings_row(panel)[3].fire_event("change", "None")
    choose(panel.dataset_select, "numbers")
    settings = panel.param_dict["eda2d"]
    assert (settings["feature_x"]["output"], settings["feature_y"]["output"]) == ("x1", "y")
    assert settings["feature_color"]["info"] == ["None", "x1", "x2", "y"]
    assert settings["sample_method"]["output"] is None and panel.eda_api.dataset is panel.ds
    assert panel.switch_dict["eda2d"]["latest_result"].data == "numbers"


@pytest.mark.parametrize("cls, method_position", [(EDA2DPanel, 3), (Scatter3DPanel, 4)])
def test_a_scatter_of_more_points_than_a_chart_draws_is_refused_naming_the_sampling(experiment, monkeypatch,
                                                                                   cls, method_position):
    import vizorane as vz

    # The 200 rows of the data set stand for a million: a chart draws at most 150 points here.
    monkeypatch.setattr(vz.plot.config, "MAX_POINTS", 150)
    panel = opened(cls, experiment)
    panel.raise_errors = False
    shown = panel.switch_dict["eda2d" if cls is EDA2DPanel else "eda3d"]
    settings_row(panel)[method_position].fire_event("change", "None")
    assert shown["latest_result"] is None
    message = content(panel)[0].children[0]
    assert "200 rows, more than the 150 points" in message and "Sampling Method Random" in message
    assert "Sampling Proportion of at most 0.75" in message


@pytest.mark.parametrize("rows, advised", [(150_000, "0.66"), (125_000, "0.8"), (100_001, "0.99"),
                                            (30_000_000, "0.0033")])
def test_the_advised_sampling_proportion_is_one_the_scatter_takes(rows, advised):
    class Rows:
        """A data set of ``rows`` rows, in one partition."""
        shape = (rows, 3)

        def partition_size(self, partition):
            return rows

    with pytest.raises(ValueError, match=r"Sampling Proportion of at most %s\.$" % re.escape(advised)):
        refuse_large_scatter(Rows(), "main", None)
    method, size = sampling(Rows(), "Random", float(advised))
    refuse_large_scatter(Rows(), "main", size)
    assert size <= 100_000


def test_a_box_plot_of_every_row_is_drawn_and_a_layer_scatter_refuses_beyond_the_limit(experiment, monkeypatch):
    import vizorane as vz

    monkeypatch.setattr(vz.plot.config, "MAX_POINTS", 150)
    panel = opened(EDA2DPanel, experiment)
    settings_row(panel)[0].fire_event("change", "c")
    settings_row(panel)[3].fire_event("change", "None")
    assert panel.switch_dict["eda2d"]["latest_result"].options["series"][0]["type"] == "boxplot"
    with pytest.raises(ValueError, match="A scatter chart of 151 points is more than the 150"):
        vz.scatterplot(x=np.arange(151.0), y=np.arange(151.0))
    with pytest.raises(ValueError, match="of 151 points"):
        vz.scatter3Dplot(x=np.arange(151.0), y=np.arange(151.0), z=np.arange(151.0), sampling=False)
    # A thinned scatter keeps fewer points than a chart draws.
    monkeypatch.setattr(vz.plot.config, "SAMPLING_LIMIT", 100)
    assert len(vz.scatterplot(x=np.arange(151.0), y=np.arange(151.0), sampling=True).render()["series"][0]["data"]) == 100


@pytest.mark.parametrize("names, expected", [(["a", "b", "c", "d"], ("a", "b", "d")), (["a", "b"], ("a", "b", "b")),
                                             (["a"], ("a", "a", "a")), ([], ("", "", ""))])
def test_3d_coordinates_default_to_what_there_is(names, expected):
    assert coordinate_defaults(names) == expected


def test_the_3d_panel_draws_its_scatter_and_follows_a_data_set_change(experiment):
    panel = opened(Scatter3DPanel, experiment)
    settings = panel.param_dict["eda3d"]
    assert [settings[key]["output"] for key in ("feature_x", "feature_y", "feature_z")] == ["x1", "x2", "y"]
    result = panel.switch_dict["eda3d"]["latest_result"]
    assert result.key == "data_eda_3d" and result.options["figsize"]["width"] == panel.flex_width()
    settings_row(panel)[3].fire_event("change", "x3")
    assert "itemHeight" in panel.switch_dict["eda3d"]["latest_result"].options["visualMap"]
    choose(panel.dataset_select, "numbers")
    assert settings["feature_z"]["output"] == "y" and panel.switch_dict["eda3d"]["latest_result"].data == "numbers"


# -- multivariate --------------------------------------------------------------------------------------


@pytest.fixture
def stand_in_umap(monkeypatch):
    """A stand-in umap module: the embedding is the first columns of the matrix."""
    class UMAP:
        def __init__(self, **settings):
            self.n_components = settings["n_components"]

        def fit_transform(self, X):
            return X[:, :self.n_components] * 2.0

    monkeypatch.setitem(sys.modules, "umap", types.SimpleNamespace(UMAP=UMAP))


def test_the_correlation_is_computed_once_when_opened_and_again_on_a_partition(experiment, counted):
    calls = counted(LocalDataSet, "eda_correlation")
    panel = opened(EDAMultivariatePanel, experiment)
    assert calls == [{"dataset": "main"}]
    options = panel.switch_dict["corr"]["latest_result"].options
    assert options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    choose(panel.data_select, "train")
    assert calls == [{"dataset": "main"}, {"dataset": "train"}]


def test_pca_runs_again_only_when_its_components_partition_or_data_set_change(experiment, counted):
    runs = counted(EDAPCA, "run")
    panel = opened(EDAMultivariatePanel, experiment)
    panel.selected_item.fire_event("change", 1)
    assert runs == [{"n_components": 5, "dataset": "main"}]
    widgets = settings_row(panel)
    widgets[0].fire_event("change", "PC3")
    widgets[3].fire_event("change", "x1")
    widgets[4].fire_event("change", "None")
    assert len(runs) == 1
    result = panel.switch_dict["pca"]["latest_result"]
    assert list(result.options) == ["loading", "scatter"]
    # The loadings' scale is shown, centred at zero.
    scale = result.options["loading"]["visualMap"]
    assert scale["show"] is True and scale["min"] == -scale["max"] < 0
    assert len(result.table) == 15 and len(panel.pca_result.table) == 200
    assert result.options["scatter"]["figsize"] == {"width": panel.flex_width(cols=2), "height": panel.flex_height(cols=2, ratio=1)}
    # Its height follows the width that its card gives it.
    assert result.options["scatter"]["style"] == {"aspect-ratio": "1 / 1", "height": "auto"}
    choose(panel.data_select, "test")
    assert runs[-1] == {"n_components": 5, "dataset": "test"}
    choose(panel.dataset_select, "numbers")
    assert runs[-1]["dataset"] == "main" and panel.pca_obj.dataset is panel.ds and len(runs) == 3


@pytest.mark.parametrize("n_components, message, corrected", [
    ("2", "Coordinate-Z is PC3, but a Num of Components of 2 gives PC1 and PC2 only: choose a Num of Components of "
          "at least 3, or another Coordinate-Z.", {2: "PC2"}),
    ("1", "Coordinate-Y is PC2, but a Num of Components of 1 gives PC1 only: choose a Num of Components of at least "
          "2, or another Coordinate-Y.", {2: "PC1", 1: "PC1"}),
])
def test_a_coordinate_beyond_the_components_is_refused_before_the_analysis(experiment, counted, n_components,
                                                                           message, corrected):
    runs = counted(EDAPCA, "run")
    panel = opened(EDAMultivariatePanel, experiment)
    panel.raise_errors = False
    panel.selected_item.fire_event("change", 1)
    widgets = settings_row(panel)
    browser_event(widgets[list(panel.param_dict["pca"]).index("n_components")], "change_func", n_components)
    assert [alert.children[0] for alert in content(panel)] == [message]
    assert len(runs) == 1 and panel.switch_dict["pca"]["latest_result"] is None
    assert panel.left_out.outputs == () and panel.right_out.outputs == ()
    # Shown again, the tab opens with the reason and its settings, to correct them.
    panel.selected_item.fire_event("change", 0)
    panel.selected_item.fire_event("change", 1)
    assert panel.current_tab == "pca" and [alert.children[0] for alert in content(panel)] == [message]
    widgets = settings_row(panel)
    for position, choice in corrected.items():
        widgets[position].fire_event("change", choice)
    assert runs[-1]["n_components"] == int(n_components) and panel.switch_dict["pca"]["latest_result"] is not None
    assert len(drawn_charts(panel.right_out)) == 1 and not any(isinstance(alert, v.Alert) for alert in content(panel))


def test_a_coordinate_beyond_the_columns_analysed_is_refused_naming_them(demo_store):
    frame = pd.DataFrame({"a": np.arange(30.0), "b": np.random.default_rng(0).normal(size=30)})
    dataset = LocalDataSet(name="pair")
    dataset.load_dataframe(frame)
    experiment = Experiment("P")
    experiment.data_load(dataset)
    panel = opened(EDAMultivariatePanel, experiment)
    panel.raise_errors = False
    panel.selected_item.fire_event("change", 1)
    assert panel.current_tab == "pca" and [alert.children[0] for alert in content(panel)] == [
        "Coordinate-Z is PC3, but the PCA of partition main (2 columns to analyse) gives PC1 and PC2 only: choose "
        "another Coordinate-Z."]
    settings_row(panel)[2].fire_event("change", "PC1")
    assert panel.switch_dict["pca"]["latest_result"] is not None and len(drawn_charts(panel.right_out)) == 1


def test_the_umap_tab_says_what_it_needs_without_umap_learn(experiment, monkeypatch):
    monkeypatch.setitem(sys.modules, "umap", None)
    panel = opened(EDAMultivariatePanel, experiment)
    panel.selected_item.fire_event("change", 2)
    assert "umap-learn" in panel.umap_notice.children[0] and "d-none" not in panel.umap_notice.class_
    assert panel.switch_dict["umap"]["latest_result"] is None and panel.current_tab == "umap"


def test_the_umap_tab_opens_drawn_and_keeps_its_embedding(experiment, stand_in_umap, counted):
    from kavrin.data.exploration.eda_umap import EDAUMAP

    runs = counted(EDAUMAP, "run")
    panel = opened(EDAMultivariatePanel, experiment)
    panel.selected_item.fire_event("change", 2)
    assert runs == [{"n_components": 5, "dataset": "main", "n_neighbors": 10}] and panel.umap_sign == 1
    result = panel.switch_dict["umap"]["latest_result"]
    assert len(drawn_charts(panel.umap_out)) == 1 and len(result.table) == 15 and "series" in result.options
    settings_row(panel)[1].fire_event("change", "C4")
    assert len(runs) == 1
    panel.register_test_general()
    assert list(experiment.list_testsuite()["Name"]) == ["data_eda_umap"]


def test_a_data_set_change_refreshes_the_colour_choices(experiment):
    panel = opened(EDAMultivariatePanel, experiment)
    choose(panel.dataset_select, "numbers")
    assert panel.param_dict["pca"]["feature_color"]["info"] == ["None", "x1", "x2", "y"]
    assert panel.umap_sign == 0 and panel.switch_dict["corr"]["latest_result"].data == "numbers"


def test_the_processing_panel_offers_a_type_change_through_its_table_not_the_dialog(experiment):
    panel = opened(DataProcessingPanel, experiment)
    assert panel.whole_panel.children[0].children[1].children == [panel.dataset_select]


@pytest.mark.parametrize("panel_class, coordinates", [
    (EDA2DPanel, {0: "b", 1: "c"}),
    # With a colour, too: no "zero-size array to reduction operation minimum".
    (EDA2DPanel, {0: "a", 1: "b", 2: "c"}),
    (Scatter3DPanel, {0: "a", 1: "b", 2: "c"}),
])
def test_coordinates_that_no_sampled_row_has_values_for_are_named(experiment, panel_class, coordinates):
    rng = np.random.default_rng(2)
    b, c = np.full(300, np.nan), rng.uniform(size=300)
    b[:2], c[:2] = [1.0, 2.0], np.nan
    sparse = LocalDataSet(name="sparse")
    sparse.load_dataframe(pd.DataFrame({"a": rng.normal(size=300), "b": b, "c": c}))
    sparse.register()
    panel = opened(panel_class, experiment)
    panel.raise_errors = False
    choose(panel.dataset_select, "sparse")
    for position, name in coordinates.items():
        settings_row(panel)[position].fire_event("change", name)
    (alert,) = [child for child in content(panel) if isinstance(child, v.Alert)]
    # The default proportion 0.01 samples 3 rows of the 300, before the cleaning.
    assert alert.children[0].startswith("No row of the 3 sampled from the 300 of 'main' has values for all of ")
    assert alert.children[0].endswith(": sample more rows or choose other features.")
    tab = panel.switch_dict[panel.current_tab]
    assert tab["latest_result"] is None and tab["output_area"][0].children[0].children[0].children[0].outputs == ()
