"""The scripts that a standalone page carries to draw charts offline."""

from __future__ import annotations

import pytest

import vizorane as vz
from vizorane.render import page_scripts
from vizorane.render._assets import echarts_gl_source, echarts_source


@pytest.mark.parametrize("options, with_gl", [
    ((), False),
    ([vz.barplot(x=["a"], y=[1]).render(), None], False),
    ([vz.barplot(x=["a"], y=[1]).render(), vz.scatter3Dplot(x=[1, 2], y=[1, 2], z=[1, 2]).render()], True),
])
def test_page_scripts_inline_echarts_once_and_gl_only_for_3d(options, with_gl):
    scripts = page_scripts(options)
    assert scripts.count(echarts_source()[:200]) == 1
    assert (echarts_gl_source()[:200] in scripts) is with_gl
    assert "window.vizorane" in scripts or "root.vizorane" in scripts
    # Nothing inside the inlined sources can end their script elements early.
    assert scripts.lower().count("</script") == scripts.lower().count("<script")
