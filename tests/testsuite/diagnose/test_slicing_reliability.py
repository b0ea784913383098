"""The slicing reliability test against the reliability test's own per-sample intervals."""

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from tests.testsuite.diagnose.slicing_data import slicing_case


@pytest.mark.parametrize("task", ["regression", "classification"])
@pytest.mark.parametrize("metric, partitions", [("width", ("test", "test")), ("coverage", ("train", "test"))])
def test_segments_hold_the_reliability_tests_per_sample_measures(task, metric, partitions):
    dataset, model = slicing_case(task, n_rows=600)
    train_dataset, test_dataset = partitions
    settings = dict(train_dataset=train_dataset, test_dataset=test_dataset, alpha=0.2, random_state=3)
    result = SlicingReliability(dataset, model).run(features="grade", metric=metric, **settings)
    interval = ReliabilityTest(dataset, model).run(**settings).value["interval"]
    column = dataset.get_data(dataset=test_dataset)[:, dataset.all_feature_names.index("grade")]
    rows = pd.DataFrame({"grade": column[interval["sample_idx"]], "sample_idx": interval["sample_idx"],
                         "measure": np.asarray(interval[metric.capitalize()], dtype=float)})
    expected = rows.groupby("grade")["measure"].agg(["size", "mean"])
    assert [record["Segment"] for record in result.value] == expected.index.tolist()
    np.testing.assert_array_equal([record["Size"] for record in result.value], expected["size"])
    np.testing.assert_allclose([record[metric.capitalize()] for record in result.value], expected["mean"])
    for record in result.value:
        # Row positions are those of the evaluated partition.
        assert sorted(record["Sample_ID"]) == sorted(rows.loc[rows["grade"] == record["Segment"], "sample_idx"])
    assert result.value[0]["Threshold"] == pytest.approx(rows["measure"].mean())
    sign = -1 if metric == "width" else 1
    assert all(record["Weak"] == (record[metric.capitalize()] * sign <= record["Threshold"] * sign)
               for record in result.value)


def test_batch_layout_and_refusals():
    dataset, model = slicing_case("regression")
    test = SlicingReliability(dataset, model)
    result = test.run(features=(("x0",), ("grade",)), bins=3, threshold=2.0)
    assert result.key == "diagnose_slicing_reliability" and list(result.options) == ["x0", "grade"]
    assert result.table["Feature"].tolist() == ["x0"] * 3 + ["grade"] * 3
    assert result.inputs["test_size"] == 0.5 and result.inputs["metric"] == "width"
    with pytest.raises(ValueError, match="reliability metric"):
        test.run(features="x0", metric="Width")
    with pytest.raises(ValueError, match="alpha"):
        test.run(features="x0", alpha=1)
    with pytest.raises(TypeError, match="metric"):
        test.run(features="x0", metric=None)
