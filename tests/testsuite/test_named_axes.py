"""The charts of named items (features, feature pairs) that the analyses draw: every name on
its axis, in a window that scrolls and shows the most important first."""

import numpy as np
import pytest

from kavrin.models import KvXGBClassifier
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset

FEATURES = 24
GROUPS = {"g": {"feature": "group", "protected": 1, "reference": 0}}


@pytest.fixture(scope="module")
def suite():
    frame = classification_frame(300, n_features=FEATURES)
    frame.insert(FEATURES, "group", (frame["x3"] > 0).astype(int))
    dataset = make_dataset(frame)
    dataset.set_protected_features(["group"])
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvXGBClassifier(n_estimators=5, max_depth=2, name="xgb").fit(X, y.ravel())
    return LocalTestSuite(dataset=dataset, model=model, name="named-axes")


def _named_axes(option, names):
    """``(key, position, axis)`` of the category axes whose every entry is one of ``names``."""
    return [(key, position, axis) for key in ("xAxis", "yAxis") for position, axis in enumerate(option[key])
            if axis.get("type") == "category" and axis.get("data") and set(axis["data"]) <= names]


ANALYSES = {
    "permutation importance": lambda ts: ts.explain_pfi(n_repeats=2).options,
    "interpretation importance": lambda ts: ts.interpret_fi().options,
    "local importance": lambda ts: ts.interpret_local_fi(sample_index=0).options,
    "local effect importance": lambda ts: ts.interpret_local_ei(sample_index=0).options,
    "LIME": lambda ts: ts.explain_lime(sample_index=0).options,
    "SHAP": lambda ts: ts.explain_shap(sample_index=0, baseline_sample_size=50).options,
    "binning mitigation": lambda ts: ts.diagnose_mitigate_unfair_binning(group_config=GROUPS, bins=3).options["g"],
    "PCA loadings": lambda ts: ts.get_dataset().eda_pca().options,
    "drift": lambda ts: ts.get_dataset().data_drift_test().options["summary"],
}


@pytest.mark.parametrize("analysis", sorted(ANALYSES))
def test_every_feature_name_is_drawn_in_a_window_that_starts_with_the_most_important(suite, analysis):
    option = ANALYSES[analysis](suite)
    features = suite.get_dataset().all_feature_names
    names = set(features) | {"%s & %s" % (a, b) for a in features for b in features}
    named = _named_axes(option, names)
    assert named, "no axis of feature names"
    for key, position, axis in named:
        assert axis["axisLabel"]["interval"] == 0, (key, position)
        [zoom] = [zoom for zoom in option["dataZoom"]
                  if zoom["type"] == "slider" and position in zoom.get(key + "Index", [])]
        count = len(axis["data"])
        if count > 20:
            # More names than fit: a window, at the top of a lying chart (its most important
            # entries, which the analyses put last), and the left of an upright one.
            assert zoom["show"] is True and zoom["endValue"] - zoom["startValue"] + 1 < count
        if key == "yAxis":
            assert zoom["endValue"] == count - 1
        else:
            assert zoom["startValue"] == 0
    bars = [series for series in option["series"] if series["type"] == "bar"]
    highlighted = [index for series in bars for index, bar in enumerate(series["data"])
                   if isinstance(bar, dict) and bar.get("itemStyle", {}).get("color") == "#ff7f0e"]
    assert not highlighted or all(zoom["startValue"] <= index <= zoom["endValue"] for index in highlighted
                                  for zoom in option["dataZoom"] if zoom["type"] == "slider")


def test_the_drift_scores_of_the_shift_chart_come_largest_first(suite):
    scores = suite.get_dataset().data_drift_test().value["Distance_Scores"]
    values = [value for value in scores.values() if not np.isnan(value)]
    assert values == sorted(values, reverse=True) and set(suite.get_dataset().feature_names) <= set(scores)
