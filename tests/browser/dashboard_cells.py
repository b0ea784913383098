"""Notebook cells shared by the browser tests of the model-testing panels."""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]

# The data sets and models of the dashboard tests, registered once per browser session (the
# session's notebooks share one store), and the experiment "E" on the credit data set.
SETUP = """
import json, pathlib, sys
sys.path.insert(0, %r)
from kavrin.data.dataset import LocalDataSet
if "credit" not in list(LocalDataSet().list_registered_data()["Name"]):
    from tests.dashboard.dashboard_helpers import register_panel_models
    register_panel_models()
from kavrin.dashboard.experiment import Experiment

experiment = Experiment("E")

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))
""" % str(REPOSITORY)

# Writes the experiment's registered results, newest first, to "registered.json".
REGISTERED = """
listing = experiment.list_testsuite()
write("registered.json", [{"name": name, "tags": tags} for name, tags in zip(listing["Name"], listing["Tags"])])
"""

VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")


def cell(source):
    """A cell's source without the indentation of its Python string."""
    return textwrap.dedent(source).strip()


def charts(panel):
    return panel.locator(".kavrin-content [_echarts_instance_]")


def wait_for_charts(page, panel, count, previous=()):
    """Wait until ``count`` charts are drawn in the panel, none of them one of ``previous``."""
    page.wait_for_function(
        """([root, count, previous]) => {
          const drawn = Array.from(root.querySelectorAll('.kavrin-content [_echarts_instance_]'));
          return drawn.length === count && drawn.every((element) => !previous.includes(
            element.getAttribute('_echarts_instance_')));
        }""",
        arg=[panel.element_handle(), count, list(previous)],
    )
    return [element.get_attribute("_echarts_instance_") for element in charts(panel).all()]


def choose(page, panel, label, item):
    """Open the select labelled ``label`` and click its entry ``item``."""
    field = panel.locator(".v-select").filter(has=page.locator("label", has_text=re.compile("^%s$" % label)))
    field.click()
    page.locator(".menuable__content__active .v-list-item", has_text=re.compile("^%s$" % item)).click()
