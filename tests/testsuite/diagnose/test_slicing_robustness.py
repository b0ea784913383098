"""The slicing robustness test against the robustness test's perturbed predictions."""

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error

from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.utils.metrics import safe_mean_squared_error
from tests.testsuite.diagnose.slicing_data import slicing_case

Y = np.array([1.0, 3, 5, 7])
PREDICTION = np.array([[0.0, 0, 0], [3, 4, 3], [0, 0, 0], [7, 7, 9]])


@pytest.mark.parametrize("weights, columns, expected", [
    (None, [0, 1, 2], 0.8333333),
    (np.array([1.0, 1, 1, 3]), [0, 1, 2], 1.0833333),
    (None, [1], 0.5),
    (None, [], np.nan),
])
def test_segment_score_is_the_mean_over_repeats(weights, columns, expected):
    score = SlicingRobustness._get_score_func(safe_mean_squared_error)
    value = score(np.array([1, 3]), y=Y, prediction=PREDICTION[:, columns], sample_weight=weights)
    np.testing.assert_allclose(value, expected, rtol=1e-6)


@pytest.mark.parametrize("task, metric", [("regression", "MSE"), ("classification", "ACC")])
def test_segments_score_the_robustness_tests_perturbed_predictions(task, metric):
    dataset, model = slicing_case(task, n_rows=600)
    settings = dict(metric=metric, n_repeats=3, perturb_method="quantile", noise_levels=0.2, random_state=7)
    result = SlicingRobustness(dataset, model).run(features="grade", **settings)
    robustness = RobustnessTest(dataset, model).run(**settings)
    outputs = robustness.value[0.2]["score"]
    X, y, w = dataset.get_X_y_data(dataset="test")
    frame = outputs.assign(grade=dataset.get_data(dataset="test")[:, dataset.all_feature_names.index("grade")],
                           y=np.ravel(y), w=w)
    if metric == "MSE":
        def score(part, column):
            return mean_squared_error(part["y"], part[column], sample_weight=part["w"])
    else:
        def score(part, column):
            return np.average(part["y"] == part[column], weights=part["w"])
    expected = frame.groupby("grade").apply(
        lambda part: np.mean([score(part, "Pred %d" % repeat) for repeat in range(3)]), include_groups=False)
    np.testing.assert_allclose([record[metric] for record in result.value], expected.to_numpy())
    # The default threshold is the perturbed score of the whole partition, averaged over the repeats.
    assert result.value[0]["Threshold"] == pytest.approx(robustness.table[0.2].mean())


def test_batch_table_is_worst_first_and_refusals():
    dataset, model = slicing_case("regression")
    test = SlicingRobustness(dataset, model)
    result = test.run(features=(("x1",), ("x0",), ("x1",)), bins=4, n_repeats=2)
    assert list(result.options) == ["x1", "x0"] and result.key == "diagnose_slicing_robustness"
    table = result.table
    assert table.columns.tolist() == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    scores = table["MSE"].to_numpy()
    assert np.all(np.diff(scores[~np.isnan(scores)]) <= 0) and table.index.tolist() == list(range(8))
    assert sorted(result.inputs) == ["bins", "dataset", "features", "method", "metric", "n_estimators",
                                     "n_repeats", "noise_levels", "perturb_features", "perturb_method",
                                     "random_state", "threshold"]
    pair = test.run(features=("x0", "grade"), n_repeats=2, threshold=1.0)
    assert "chart_id" in pair.options and {record["Threshold"] for record in pair.value} == {1.0}
    for kwargs, error in (({"features": ("x0", ("x1",))}, ValueError), ({"method": "Uniform"}, ValueError),
                          ({"dataset": None}, TypeError), ({"n_repeats": True}, TypeError)):
        with pytest.raises(error):
            test.run(**kwargs)
