"""The distribution-shift view: distances of the worst against the base samples, and a click's densities."""

from __future__ import annotations

import gc
import weakref

import numpy as np
import pytest
from tests.dashboard.dashboard_helpers import small_dataset

from kavrin.dashboard.utils.distribution_shift import DistributionShift
from kavrin.utils.results import ValidationResult
from vizorane.render.local_server.utils import get_resource, handle_click

PAIR = {"dataset1": "test", "dataset2": "test", "sample_idx1": [0, 1], "sample_idx2": [2, 3, 4],
        "name1": "Unreliable", "name2": "Remaining"}


class DriftData:
    """A data set whose drift test returns ``n`` features with distances n, n-1, ... and records its calls."""

    def __init__(self, n=3, fail=None):
        self.n, self.fail, self.calls, self.errors_inside = n, fail, [], None

    def data_drift_test(self, **kwargs):
        self.calls.append(kwargs)
        self.errors_inside = np.geterr()
        if self.fail is not None:
            raise self.fail
        names = ["f%d" % i for i in range(self.n)]
        density = {name: {"legend": {"data": [kwargs["name1"], kwargs["name2"]]}, "figsize": {}, "style": {}}
                   for name in names}
        return ValidationResult(key="data_drift", value={"Distance_Scores": {name: float(self.n - i)
                                                                             for i, name in enumerate(names)}},
                                options={"summary": {}, "density": density})


class Suite:
    def __init__(self, dataset):
        self.dataset = dataset

    def get_dataset(self):
        return self.dataset


def shift(n=3, **kwargs):
    data = DriftData(n, **kwargs)
    return DistributionShift(Suite(data)), data


def payload():
    return {"figsize": (4.16, 2.49), "link_id": "area-1"}


@pytest.mark.parametrize("n, bars", [(3, 3), (10, 10), (25, 10)])
def test_the_first_ten_features_are_drawn_and_all_are_returned(n, bars):
    view, _ = shift(n)
    result = view.distribution_shift(data_info=dict(PAIR), link_id="area-1", additional_info=payload())
    assert result.key == "" and set(result.value) == {"features", "value"}
    assert result.value["features"] == ["f%d" % i for i in range(n)]
    assert result.value["value"] == [float(n - i) for i in range(n)]
    series = result.options["series"][0]
    assert [item["value"][0] for item in series["data"]] == result.value["features"][:bars]
    # The first bar, in the drift test's order, is highlighted as the selected one: a click
    # selects another bar instead, so the highlight marks the feature whose densities show.
    assert series["selectedMode"] == "single" and series["select"]["itemStyle"]["color"] == "#ff7f0e"
    assert [item.get("selected", False) for item in series["data"]] == [True] + [False] * (bars - 1)
    assert all("color" not in item["itemStyle"] for item in series["data"])


def test_chart_title_axis_size_and_click_event():
    view, _ = shift()
    options = view.distribution_shift(data_info=dict(PAIR), figsize=(4, 3), link_id="area-1",
                                      additional_info=payload()).options
    assert options["title"]["text"] == "PSI (Worst vs. Base)"
    assert options["yAxis"][0]["name"] == "PSI"
    assert options["figsize"] == {"width": 400, "height": 300}
    assert options["event"]["link_id"] == "area-1" and options["event"]["event_id"]
    assert options["tooltip"]["precision"] == 4


def test_the_samples_are_named_worst_and_base_without_changing_the_record():
    view, data = shift()
    record = dict(PAIR)
    view.distribution_shift(data_info=record, distance_metric="KS", additional_info=payload())
    assert record == PAIR
    assert data.calls == [dict(PAIR, name1="Worst", name2="Base", distance_metric="KS")]


def test_the_payload_carries_the_drift_options_that_the_view_keeps():
    view, _ = shift()
    first_payload, second_payload = payload(), payload()
    view.distribution_shift(data_info=dict(PAIR), additional_info=first_payload)
    view.distribution_shift(data_info=dict(PAIR), additional_info=second_payload)
    assert second_payload["options"] is view.options_all and first_payload["options"] is not view.options_all


def test_a_click_draws_the_feature_densities_into_the_linked_area():
    view, _ = shift()
    options = view.distribution_shift(data_info=dict(PAIR), link_id="area-1", additional_info=payload()).options
    untouched = dict(view.options_all["density"]["f0"])
    reply = handle_click(options["event"]["event_id"], {"selected": "f2"})
    density = view.options_all["density"]["f2"]
    assert reply["error"] is None and reply["link_id"] == "area-1" and reply["content"] is density
    assert get_resource(options["event"]["event_id"]) == {"selected": "f2"}
    assert density["legend"]["data"] == ["Worst", "Base"]
    # A size pair in inches, as every size pair of the charts: 100 pixels to the inch.
    assert density["figsize"] == {"width": pytest.approx(416), "height": pytest.approx(249)}
    assert density["link_id"] == "area-1" and density["auto_size"] is True
    assert view.options_all["density"]["f0"] == untouched


def test_without_a_payload_the_click_still_draws():
    view, _ = shift()
    options = view.distribution_shift(data_info=dict(PAIR), figsize=(5, 2), link_id="area-2").options
    reply = handle_click(options["event"]["event_id"], {"selected": "f1"})
    assert reply["error"] is None and view.options_all["density"]["f1"]["figsize"] == {"width": 500, "height": 200}


class Record(dict):
    pass


@pytest.mark.parametrize("arguments, name, expected, got", [
    ({"data_info": [PAIR]}, "data_info", "dict", "list"),
    ({"data_info": Record(PAIR)}, "data_info", "dict", "Record"),
    ({"data_info": None}, "data_info", "dict", "NoneType"),
    ({"data_info": PAIR, "distance_metric": 1}, "distance_metric", "str", "int"),
    ({"data_info": PAIR, "figsize": [8, 6]}, "figsize", "tuple", "list"),
    ({"data_info": PAIR, "link_id": 3}, "link_id", "str", "int"),
    ({"data_info": PAIR, "additional_info": []}, "additional_info", "dict", "list"),
    ({"data_info": [PAIR], "distance_metric": 1}, "data_info", "dict", "list"),
])
def test_arguments_of_the_wrong_type_are_refused_before_any_work(arguments, name, expected, got):
    view, data = shift()
    with pytest.raises(TypeError, match=r"Argument '%s' has incorrect type \(expected %s, got %s\)"
                       % (name, expected, got)):
        view.distribution_shift(**arguments)
    assert data.calls == []


# The error state NumPy starts a process with.
NUMPY_DEFAULT_ERRORS = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}


@pytest.fixture
def numpy_default_errors():
    """NumPy's default error state during the test, whatever an earlier test left: a call that
    set the process's state to "ignore" for good would then be seen in any test order."""
    with np.errstate(**NUMPY_DEFAULT_ERRORS):
        assert np.geterr() == NUMPY_DEFAULT_ERRORS
        yield


@pytest.mark.parametrize("fail", [None, ValueError("drift failed")])
def test_numpy_error_handling_is_relaxed_only_during_the_call(numpy_default_errors, fail):
    view, data = shift(fail=fail)
    if fail is None:
        view.distribution_shift(data_info=dict(PAIR), additional_info=payload())
    else:
        with pytest.raises(ValueError, match="drift failed"):
            view.distribution_shift(data_info=dict(PAIR), additional_info=payload())
    assert data.errors_inside["divide"] == "ignore" and data.errors_inside["invalid"] == "ignore"
    assert np.geterr() == NUMPY_DEFAULT_ERRORS


def test_a_failed_call_keeps_the_previous_options():
    view, data = shift()
    view.distribution_shift(data_info=dict(PAIR), additional_info=payload())
    kept = view.options_all
    data.fail = ValueError("drift failed")
    with pytest.raises(ValueError):
        view.distribution_shift(data_info=dict(PAIR), additional_info=payload())
    assert view.options_all is kept


def test_a_drift_without_features_is_a_clear_error():
    view, _ = shift(0)
    with pytest.raises(ValueError, match="no feature"):
        view.distribution_shift(data_info=dict(PAIR), additional_info=payload())


def test_the_click_registration_keeps_no_suite_alive():
    view, _ = shift()
    suite = weakref.ref(view.ts)
    view.distribution_shift(data_info=dict(PAIR), link_id="area-1", additional_info=payload())
    del view
    gc.collect()
    assert suite() is None


def test_with_a_real_data_set_the_drift_of_two_samples_is_drawn_and_clickable():
    dataset = small_dataset("shift", rows=60)
    test_rows = dataset.get_frame("test").shape[0]
    record = {"dataset1": "test", "dataset2": "test", "sample_idx1": np.arange(5),
              "sample_idx2": np.arange(5, test_rows)}
    view = DistributionShift(Suite(dataset))
    result = view.distribution_shift(data_info=record, link_id="area-3", additional_info=payload())
    direct = dataset.data_drift_test(distance_metric="PSI", name1="Worst", name2="Base", **record)
    assert result.value == {"features": list(direct.value["Distance_Scores"]),
                            "value": list(direct.value["Distance_Scores"].values())}
    reply = handle_click(result.options["event"]["event_id"], {"selected": result.value["features"][-1]})
    assert reply["error"] is None and reply["content"]
