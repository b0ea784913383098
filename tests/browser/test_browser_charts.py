"""Chart outputs in a real JupyterLab page: each one draws on a page that has no ECharts yet."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

_CHARTS = """
import vizorane as vz
from kavrin.utils.results import ValidationResult

def bars():
    return dict(vz.barplot(x=["a", "b", "c"], y=[3, 1, 2]).render(), figsize={"width": 300, "height": 200})

def line():
    return dict(vz.lineplot([0, 1, 2], [1, 0, 1]).render(), figsize={"width": 300, "height": 200})

def result(key):
    return ValidationResult(key=key, options={"bars": bars(), "more": {"line": line()}})
"""

# Each cell builds charts that are never shown before the ones it shows.
_SILENT_THEN_SHOWN = {
    "vizorane_plot": ("""
        hidden = vz.vizorane_plot(bars(), return_html=True, silent=True)
        vz.vizorane_plot(line())
        """, 1),
    "result_plot": ("""
        built = result("built").plot(figsize=(3, 2))
        result("shown").plot(figsize=(3, 2))
        """, 2),
    "returned_html": ("""
        from IPython.display import HTML, display
        hidden = vz.vizorane_plot(bars(), return_html=True, silent=True)
        display(HTML(vz.vizorane_plot(line(), return_html=True, silent=True)))
        """, 1),
}


def _cell(source):
    return textwrap.dedent(source).strip()


def _drawn(page, expected):
    """Wait until ``expected`` chart holders are settled; return what each shows instead of a
    chart (empty for a drawn one)."""
    page.wait_for_function(
        """(expected) => {
          const holders = document.querySelectorAll('.vizorane-chart');
          return holders.length === expected && Array.from(holders).every(
            (holder) => holder.querySelector('canvas') || holder.textContent.includes('vizorane:'));
        }""",
        arg=expected,
    )
    return page.evaluate(
        """() => Array.from(document.querySelectorAll('.vizorane-chart'),
                            (holder) => holder.querySelector('canvas') ? '' : holder.textContent)"""
    )


@pytest.mark.parametrize("case", sorted(_SILENT_THEN_SHOWN))
def test_a_shown_chart_draws_after_charts_built_silently_in_its_cell(notebook, case):
    source, shown = _SILENT_THEN_SHOWN[case]
    book = notebook([_cell(_CHARTS) + "\n\n" + _cell(source)])
    book.run_cell(0)
    assert _drawn(book.page, shown) == [""] * shown


def test_a_reopened_and_an_exported_notebook_draw_every_saved_chart(notebook, browser, tmp_path):
    cells = [
        # A chart redrawn in place: only the last output stays in the saved notebook.
        _cell(_CHARTS) + "\n\n" + _cell("""
        from IPython.display import clear_output
        vz.vizorane_plot(bars())
        clear_output(wait=True)
        vz.vizorane_plot(line())
        """),
        _cell(_SILENT_THEN_SHOWN["result_plot"][0]),
    ]
    book = notebook(cells)
    for index in range(len(cells)):
        book.run_cell(index)
    assert _drawn(book.page, 3) == [""] * 3
    saved = book.save()

    # A new page has no ECharts of its own: only the saved outputs can bring it.
    reopened = notebook(name=book.path)
    assert _drawn(reopened.page, 3) == [""] * 3
    reopened.screenshot("charts-reopened.png")

    run = subprocess.run([sys.executable, "-m", "nbconvert", "--to", "html", "--output-dir", str(tmp_path),
                          str(saved)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    page = browser.new_page()
    try:
        # The exported page names script hosts on the internet; only the file itself may load.
        page.route("**/*", lambda route: route.continue_() if route.request.url.startswith("file:")
                   else route.abort())
        page.goto((tmp_path / saved.with_suffix(".html").name).as_uri(), wait_until="domcontentloaded")
        assert _drawn(page, 3) == [""] * 3
    finally:
        page.close()
