"""One chart of each kind drawn by a real headless Chromium from our HTML alone."""

from __future__ import annotations

import subprocess

import numpy as np
import pytest

import vizorane as vz
from vizorane.render._html import placeholder_html

pytestmark = [
    pytest.mark.browser,
    pytest.mark.usefixtures("chromium"),
]

CELL_WIDTH, CELL_HEIGHT, COLUMNS = 400, 300, 4


def _charts():
    rng = np.random.default_rng(5)
    x = np.linspace(0, 10, 40)
    groups = rng.choice(["a", "b"], size=300)
    line_and_dots = vz.Figure().add(vz.lineplot(x=[0, 10], y=[-1, 1], label="Pred"))
    line_and_dots.add(vz.scatterplot(x=x, y=np.cos(x), label="Obs", sampling=True)).set_legend()
    panels = vz.SubPlots(
        [vz.barplot(x=["a", "b"], y=[1, 2]).set_tooltip(precision=4), vz.barplot(x=["a", "b"], y=[5, 3])],
        subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]],
    ).set_title("Panels")
    return {
        "line": vz.lineplot(x, np.sin(x), label=np.where(x > 5, "b", "a"), symbol="circle").set_legend(),
        "bar": vz.barplot(x=["alpha", "beta", "gamma"], y=[3, -1, 2]).set_title("</script><b>bold?</b>"),
        "barh": vz.barplot(x=["f1", "f2", "f3"], y=[1, 2, 3], orient="horizontal").add_vline(1.5),
        "scatter": vz.scatterplot(x=rng.normal(size=300), y=rng.normal(size=300), samples_color=rng.uniform(size=300),
                                  smoother_order=1, allow_large=False),
        "box": vz.boxplot(x=groups, y=rng.normal(size=300), orient="vertical"),
        "hist": vz.histplot(rng.normal(size=500)).add_vline(0.0),
        "kde": vz.kdeplot(x=rng.normal(size=300), label=groups, fill_area=True).set_legend(title="Group"),
        "heat": vz.heatmap(rng.normal(size=(5, 4)), show_label=True),
        "barstem": vz.barstemplot(x=["f1", "f2"], y=[0.5, -1.0], value=[1.5, 2.0], stem_value=[0.2, -0.4]),
        "tree": vz.treeplot([{"name": "root", "children": [{"name": "left", "lineStyle": {"color": "orange"}},
                                                           {"name": "right"}]}]),
        "scatter3d": vz.scatter3Dplot(x=rng.normal(size=200), y=rng.normal(size=200), z=rng.normal(size=200)),
        "figure": line_and_dots,
        "subplots": panels,
    }


def _saturated_pixels(picture, column, row):
    box = (column * CELL_WIDTH, row * CELL_HEIGHT, (column + 1) * CELL_WIDTH, (row + 1) * CELL_HEIGHT)
    pixels = np.asarray(picture.crop(box).convert("RGB"), dtype=int)
    return int(np.count_nonzero(pixels.max(axis=2) - pixels.min(axis=2) > 60))


def test_each_kind_of_chart_draws(tmp_path):
    charts = _charts()
    cells = []
    for chart in charts.values():
        option = chart.render()
        option["figsize"] = {"width": CELL_WIDTH, "height": CELL_HEIGHT}
        option["toolbox"]["popup"] = False
        cells.append(vz.vizorane_plot(option, return_html=True, silent=True))
    cells.append(placeholder_html("linked-area", {"width": CELL_WIDTH, "height": CELL_HEIGHT}))
    linked = vz.barplot(x=["p", "q"], y=[2, 1]).render()
    linked.update(link_id="linked-area", figsize={"width": CELL_WIDTH, "height": CELL_HEIGHT})
    page = (
        "<html><body style='margin:0;background:#fff'>"
        "<div style='display:grid;grid-template-columns:repeat(%d,%dpx);grid-auto-rows:%dpx'>" % (
            COLUMNS, CELL_WIDTH, CELL_HEIGHT)
        + "".join("<div>%s</div>" % cell for cell in cells)
        + "</div>" + vz.vizorane_plot(linked, return_html=True, silent=True) + "</body></html>"
    )
    (tmp_path / "page.html").write_text(page, encoding="utf-8")
    rows = -(-len(cells) // COLUMNS)
    shot = tmp_path / "shot.png"
    run = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader",
         "--enable-unsafe-swiftshader", "--hide-scrollbars", "--enable-logging=stderr", "--v=0",
         "--virtual-time-budget=10000", "--screenshot=%s" % shot,
         "--window-size=%d,%d" % (COLUMNS * CELL_WIDTH, rows * CELL_HEIGHT), (tmp_path / "page.html").as_uri()],
        capture_output=True, text=True, timeout=180,
    )
    assert shot.is_file(), run.stderr[-2000:]
    assert "Uncaught" not in run.stderr, run.stderr[-2000:]
    from PIL import Image

    with Image.open(shot) as picture:
        drawn = {name: _saturated_pixels(picture, index % COLUMNS, index // COLUMNS)
                 for index, name in enumerate(list(charts) + ["linked"])}
    assert all(count > 150 for count in drawn.values()), drawn
