import copy

import pytest
from IPython.display import HTML

from kavrin.utils import results
from kavrin.utils.results import ValidationResult


def chart(tag, **extra):
    return dict({"chart_id": tag, "series": [{"type": "line"}], "toolbox": {"popup": True}}, **extra)


def bar_chart(categories):
    return {
        "chart_id": "bars",
        "series": [{"type": "line"}, {"type": "bar"}],
        "yAxis": [{"type": "value"}, {"type": "category", "data": list(categories)}],
        "toolbox": {},
    }


class RecordingVz:
    """Stands in for the charting layer and records what it is given."""

    def __init__(self):
        self.plotted, self.saved = [], []

    def vizorane_plot(self, chart, return_html=False, silent=False):
        self.plotted.append((chart, return_html, silent))
        return "<div>%s</div>" % chart["chart_id"]

    def vizorane_save(self, chart, file_name=None, format="png"):
        self.saved.append((chart, file_name, format))


@pytest.fixture
def vz(monkeypatch):
    recorder = RecordingVz()
    monkeypatch.setattr(results, "vz", recorder)
    return recorder


NESTED = {"a": chart("1"), "b": {"x": chart("2"), "y": {"z": chart("3")}}, "c": None}


@pytest.mark.parametrize(
    "options, names",
    [
        (None, []),
        (chart("1"), [None]),
        (NESTED, ["a", ("b", "x"), ("b", "y", "z")]),
        ({}, []),
        ({"a": None}, []),
        ({1: {2: chart("1")}}, [(1, 2)]),
        ({1.5: {2: chart("1")}}, [(1.5, 2)]),
        ({("a", "b"): chart("1")}, [("a", "b")]),
    ],
)
def test_figure_names_follow_the_flattening(options, names):
    result = ValidationResult(key="k", options=options)
    before = copy.deepcopy(options)
    assert result.get_figure_names() == names
    assert result.get_figure_names() == names
    assert result.options == before


def test_record_keeps_what_it_is_given():
    table = object()
    result = ValidationResult("k", "ds", "m", {"a": 1}, [1], table, len, None)
    assert (result.key, result.data, result.model, result.inputs, result.value) == ("k", "ds", "m", {"a": 1}, [1])
    assert result.table is table and result.func is len and result.options is None
    empty = ValidationResult(key="k")
    assert [empty.data, empty.model, empty.inputs, empty.value, empty.table, empty.func, empty.options] == [None] * 7


def test_plot_without_options_checks_arguments_then_returns_none(vz):
    result = ValidationResult(key="k")
    assert result.plot() is None and result.plot_save() is None
    assert vz.plotted == [] and vz.saved == []
    with pytest.raises(TypeError, match=r"'figsize' has incorrect type \(expected tuple, got list\)"):
        result.plot(figsize=[6, 6])
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        result.plot_save(format=None)


def test_plot_sizes_joins_and_leaves_options_untouched(vz):
    result = ValidationResult(key="k", options=copy.deepcopy(NESTED))
    html = result.plot(figsize=(8, 4))
    assert isinstance(html, HTML)
    assert html.data == "<div>1</div><div>2</div><div>3</div>"
    assert all(c["figsize"] == {"width": 800, "height": 400} for c, _, _ in vz.plotted)
    assert all(r is True and s is True for _, r, s in vz.plotted)
    assert result.options == NESTED
    result.plot(display=True, figsize=(6.5, 6))
    assert vz.plotted[-1][2] is False and vz.plotted[-1][0]["figsize"]["width"] == 650.0


@pytest.mark.parametrize(
    "name, drawn",
    [(None, ["1", "2", "3"]), ("a", ["1"]), ("b", ["2", "3"]), (("b", "x"), ["2"]), (["b", "x"], ["2"]),
     (("b", "y", "z"), ["3"])],
)
def test_plot_selects_by_name(vz, name, drawn):
    ValidationResult(key="k", options=NESTED).plot(name=name)
    assert [c["chart_id"] for c, _, _ in vz.plotted] == drawn


def test_plot_name_errors(vz):
    result = ValidationResult(key="k", options=NESTED)
    with pytest.raises(ValueError, match="Invalid name; call result.get_figure_names"):
        result.plot(name="missing")
    with pytest.raises(KeyError):
        result.plot(name=("b", "missing"))


@pytest.mark.parametrize("n_bars, kept", [(5, list("HIJKL")), (0, list("ABCDEFGHIJKL")), (20, list("ABCDEFGHIJKL")),
                                          (-3, list("DEFGHIJKL"))])
def test_bar_trimming_keeps_the_last_categories(vz, n_bars, kept):
    result = ValidationResult(key="k", options={"bars": bar_chart("ABCDEFGHIJKL")})
    result.plot(n_bars=n_bars)
    assert vz.plotted[0][0]["yAxis"][1]["data"] == kept
    assert vz.plotted[0][0]["yAxis"][0] == {"type": "value"}


def test_bar_trimming_only_touches_bar_charts_and_checks_its_type(vz):
    line = chart("1", yAxis=[{"type": "category", "data": list("ABC")}])
    ValidationResult(key="k", options=line).plot(n_bars=1)
    assert vz.plotted[0][0]["yAxis"][0]["data"] == list("ABC")
    with pytest.raises(TypeError, match=r"expected int, got bool"):
        ValidationResult(key="k", options=line).plot(n_bars=True)


def test_popup_switch(vz):
    result = ValidationResult(key="k", options={"a": chart("1", toolbox={"popup": "custom"})})
    result.plot(popup=True)
    result.plot(popup=False)
    assert vz.plotted[0][0]["toolbox"]["popup"] == "custom"
    assert vz.plotted[1][0]["toolbox"]["popup"] is False


EXAMPLE = {"hist": chart("h"), "grp": {"a": chart("a")}}


@pytest.mark.parametrize(
    "kwargs, paths",
    [
        ({}, ["images/data_eda_1d-hist", "images/data_eda_1d-grp-a"]),
        ({"file_name": "out/fig"}, ["out/fig-hist", "out/fig-grp-a"]),
        ({"name": "hist", "file_name": "fig"}, ["fig"]),
        ({"name": "grp", "file_name": "fig"}, ["fig-a"]),
        # The default stem keeps the keys that selected the chart.
        ({"name": "grp"}, ["images/data_eda_1d-grp-a"]),
        ({"name": ["grp", "a"]}, ["images/data_eda_1d-grp-a"]),
        ({"file_name": "/tmp/x/fig"}, ["/tmp/x/fig-hist", "/tmp/x/fig-grp-a"]),
    ],
)
def test_plot_save_paths(vz, kwargs, paths):
    ValidationResult(key="data_eda_1d", options=EXAMPLE).plot_save(**kwargs)
    assert [path for _, path, _ in vz.saved] == paths
    assert all(fmt == "png" and c["figsize"] == {"width": 600, "height": 600} for c, _, fmt in vz.saved)


@pytest.mark.parametrize("options", [EXAMPLE, NESTED, {("roc_auc", "test"): chart("1"), "b": {"x": chart("2")}},
                                     {0: chart("1"), 1: chart("2")}])
def test_charts_saved_one_at_a_time_keep_files_of_their_own(vz, options):
    result = ValidationResult(key="k", options=options)
    for name in result.get_figure_names():
        result.plot_save(name=name)
    paths = [path for _, path, _ in vz.saved]
    assert len(set(paths)) == len(paths) == len(result.get_figure_names())
    if not any(isinstance(key, int) for key in options):  # number keys: saved only when selected
        vz.saved.clear()
        result.plot_save()
        assert [path for _, path, _ in vz.saved] == paths


def test_plot_save_single_chart_and_key_types(vz):
    ValidationResult(key="k", options=chart("1")).plot_save(format="svg")
    assert vz.saved == [(vz.saved[0][0], "images/k", "svg")]
    with pytest.raises(ValueError, match="Invalid key type"):
        ValidationResult(key="k", options={1: chart("1")}).plot_save()
    ValidationResult(key="k", options={1: chart("1")}).plot()
    assert len(vz.plotted) == 1


@pytest.mark.parametrize("hostile", ["../../etc/passwd", "a/b", "..\\x", "c\0d"])
def test_chart_names_from_data_cannot_leave_the_folder(vz, hostile):
    ValidationResult(key="k", options={"grp": {hostile: chart("1")}}).plot_save(file_name="out/fig")
    path = vz.saved[0][1]
    assert path.startswith("out/fig-grp-")
    tail = path[len("out/"):]
    assert "/" not in tail and "\\" not in tail and ".." not in tail and "\0" not in tail


def test_plot_shows_its_charts_in_one_output_that_carries_each_script_once():
    import vizorane

    charts = {"flat": vizorane.lineplot([0, 1], [0, 1]).render(),
              "group": {"solid": vizorane.scatter3Dplot(x=[0, 1], y=[0, 1], z=[0, 1]).render(),
                        "bars": vizorane.barplot(x=["a"], y=[1]).render()}}
    text = ValidationResult(key="k", options=charts).plot().data
    copies = [text.count('data-vizorane-script="%s"' % name) for name in ("echarts", "echarts-gl")]
    assert copies == [1, 1] and text.count('class="vizorane-chart"') == 3
