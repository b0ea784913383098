"""Time render() and vizorane_plot on a 100k-point scatter chart against plain references.

Run from the repository root: ``python bench/bench_vizorane.py [n_points]``. Prints the best
of several runs and ratios to a plain ``json.dumps`` of the same points and to ECharts itself
(drawing the same options with its SVG renderer in embedded V8).
"""

from __future__ import annotations

import json
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "src"))

import vizorane as vz  # noqa: E402
from vizorane.render.export import _engine  # noqa: E402

REPEATS = 5


def best_of(function, repeats=REPEATS):
    timings = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        timings.append(time.perf_counter() - start)
    return min(timings), result


def main(n_points=100_000):
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=n_points), rng.normal(size=n_points)

    reference, _ = best_of(lambda: json.dumps(np.column_stack([x, y]).tolist()))
    build, chart = best_of(lambda: vz.scatterplot(x=x, y=y))
    render, option = best_of(chart.render)
    plot, html = best_of(lambda: vz.vizorane_plot(option, return_html=True, silent=True))
    engine = _engine()
    option_text = json.dumps(option)
    echarts, _ = best_of(lambda: engine.svg(option_text, 600, 400), repeats=2)

    ours = build + render + plot
    print("points: %d" % n_points)
    print("json.dumps of the points (reference): %8.1f ms" % (reference * 1e3))
    print("scatterplot():                        %8.1f ms" % (build * 1e3))
    print("render():                             %8.1f ms" % (render * 1e3))
    print("vizorane_plot(return_html=True):      %8.1f ms  (%.1f MB of HTML)" % (plot * 1e3, len(html) / 1e6))
    print("ECharts draws it (SVG, embedded V8):  %8.1f ms" % (echarts * 1e3))
    print("ratio build+render+plot / json.dumps: %8.2f" % (ours / reference))
    print("ratio render+plot / json.dumps:       %8.2f" % ((render + plot) / reference))
    print("ratio build+render+plot / ECharts:    %8.2f" % (ours / echarts))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
