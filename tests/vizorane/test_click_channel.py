"""Clicks on linked charts between page and kernel: the channel widget, and forgetting a link."""

from __future__ import annotations

import pytest

import vizorane as vz
from vizorane.render._html import gl_block, option_json
from vizorane.render.local_server.channel import ClickChannel, reply_message
from vizorane.render.local_server.utils import get_resource, handle_click, remove_share_data


@pytest.mark.parametrize("content", [
    "No llm for this feature",
    "<img src=x onerror=alert(1)>",  # only the layer's own chart HTML goes in as HTML
])
def test_an_answer_that_is_no_chart_is_shown_as_text(content):
    message = reply_message({"link_id": "area", "content": content, "error": None})
    assert message == {"link_id": "area", "html": None, "text": content, "error": None}


@pytest.mark.parametrize("answer", ["options", "html"])
@pytest.mark.parametrize("option", [vz.barplot(x=["a"], y=[1]).render(),
                                    vz.scatter3Dplot(x=[0, 1], y=[0, 1], z=[0, 1]).render()])
def test_a_chart_answer_carries_its_options_not_the_scripts_the_clicked_page_runs(option, answer):
    # A handler answers with the chart's options, or with the HTML that draws them anywhere.
    content = option if answer == "options" else vz.vizorane_plot(option, return_html=True, silent=True)
    message = reply_message({"link_id": "area", "content": content, "error": None})
    assert message["text"] is None and message["link_id"] == "area" and message["error"] is None
    # The chart's own part (holder, options, drawing call); of the scripts, only ECharts GL
    # comes with a 3-D chart, since the clicked page may have drawn none yet.
    shown = message["html"]
    chart = shown[shown.index('<div id="vz-'):]
    assert shown == '<div class="vizorane-output">' + (gl_block() if "grid3D" in option else "") + chart
    assert option_json(option) in chart
    if answer == "html":
        assert chart == content[content.index('<div id="vz-'):]


def test_nothing_is_sent_for_unknown_links_or_silent_handlers():
    assert reply_message(None) is None
    assert reply_message({"link_id": "area", "content": None, "error": None}) is None
    failed = reply_message({"link_id": "area", "content": None, "error": "ValueError: no grid"})
    assert failed["error"] == "ValueError: no grid" and failed["html"] is None


def test_a_click_reported_by_the_page_runs_the_handler_and_answers_the_page(monkeypatch):
    seen = []
    vz.add_share_data(id="channel-test", data={"link_id": "area", "func": lambda js, py: seen.append(js) or "drawn"})
    channel = ClickChannel()
    sent = []
    monkeypatch.setattr(channel, "send", sent.append)
    channel._handle_event(None, {"event": "click", "data": {"event_id": "channel-test", "selected": "b"}}, [])
    assert seen == [{"selected": "b"}] and get_resource("channel-test") == {"selected": "b"}
    assert sent == [{"method": "show", "args": [{"link_id": "area", "html": None, "text": "drawn", "error": None}]}]
    channel.vue_click({"event_id": "unknown", "selected": "b"})
    channel.vue_click("not a click")
    assert len(sent) == 1


def test_a_removed_link_is_forgotten_with_its_clicks():
    vz.add_share_data(id="removed-test", data={"link_id": "area", "func": lambda js, py: "x"})
    handle_click("removed-test", {"selected": "a"})
    remove_share_data("removed-test")
    remove_share_data("never-registered")
    assert handle_click("removed-test", {"selected": "a"}) is None and get_resource("removed-test") == {}
