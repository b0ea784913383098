"""Image files written without a browser: valid PNG and SVG of the right size."""

from __future__ import annotations

import struct
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

import vizorane as vz


def _png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.fixture(scope="module")
def charts():
    rng = np.random.default_rng(3)
    bars = vz.barplot(x=["a", "b"], y=[1, 2]).set_title("Bars </script> & co")
    bars.set_figsize((4, 3))
    heat = vz.heatmap(rng.normal(size=(4, 3)), show_label=True)
    tree = vz.treeplot([{"name": "root", "children": [{"name": "leaf"}]}])
    return {"bars": bars, "heat": heat, "tree": tree}


@pytest.mark.parametrize("name, size", [("bars", (400, 300)), ("heat", (600, 400)), ("tree", (600, 400))])
def test_png_has_the_figure_size_and_content(tmp_path, charts, name, size):
    target = tmp_path / "images" / "nested" / name
    assert vz.vizorane_save(charts[name].render(), file_name=str(target), format="png") is None
    path = target.with_name(name + ".png")
    assert _png_size(path) == size
    from PIL import Image

    with Image.open(path) as picture:
        colours = picture.convert("RGB").getcolors(maxcolors=1 << 16)
    assert colours is None or len(colours) > 20


def test_svg_is_well_formed_with_the_figure_size(tmp_path, charts):
    option = charts["bars"].render()
    option["figsize"] = {"height": 250, "width": "99%"}
    vz.vizorane_save(option, file_name=tmp_path / "bars", format="svg")
    root = ElementTree.parse(tmp_path / "bars.svg").getroot()
    assert root.tag.endswith("svg") and (root.get("width"), root.get("height")) == ("600", "250")
    texts = [element.text for element in root.iter() if element.tag.endswith("text")]
    assert "Bars </script> & co" in texts


def test_chart_objects_and_upper_case_formats(tmp_path, charts):
    vz.vizorane_save(charts["tree"], file_name=str(tmp_path / "tree"), format="PNG")
    assert (tmp_path / "tree.png").is_file()


@pytest.mark.parametrize(
    "chart, format, message",
    [
        (lambda: vz.barplot(x=["a"], y=[1]), "jpeg", "format"),
        (lambda: vz.scatter3Dplot(x=[1], y=[2], z=[3]), "png", "scatter3D"),
    ],
)
def test_refused_exports_write_nothing(tmp_path, chart, format, message):
    with pytest.raises(ValueError, match=message):
        vz.vizorane_save(chart(), file_name=str(tmp_path / "out" / "chart"), format=format)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "build",
    [
        lambda: vz.barplot(x=[], y=[], orient="horizontal").add_vline(0.5),
        lambda: vz.heatmap([]),
        lambda: vz.boxplot(x=[1, 2], y=[float("nan"), float("nan")]),
        lambda: vz.kdeplot([]),
        lambda: vz.histplot([float("nan")]),
        lambda: vz.barstemplot(x=[], y=[], value=[], stem_value=[]),
        lambda: vz.treeplot([]),
    ],
    ids=["bars", "heatmap", "boxes", "density", "histogram", "bar-stem", "tree"],
)
def test_empty_charts_export(tmp_path, build):
    vz.vizorane_save(build(), file_name=str(tmp_path / "empty"), format="svg")
    assert ElementTree.parse(tmp_path / "empty.svg").getroot().tag.endswith("svg")


# Registered before vizorane is imported, so it runs after vizorane's own exit handlers.
_AT_EXIT = """
import atexit, threading

def report():
    from vizorane.render import export
    print("engine left:", export._ENGINE is not None, "threads:", threading.active_count(), flush=True)

atexit.register(report)
import vizorane as vz
vz.vizorane_save(vz.barplot(x=["a"], y=[1]).render(), file_name=%r, format="svg")
"""


def test_the_engine_is_closed_before_the_interpreter_tears_down(tmp_path):
    # Torn down with the interpreter, its thread called back into Python when no thread may
    # run Python any more: the process hung or aborted after the script's last line.
    import os
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", _AT_EXIT % str(tmp_path / "chart")], capture_output=True,
                         text=True, timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "engine left: False threads: 1"
