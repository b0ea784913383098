import math

import pytest

from kavrin.testsuite.compare.fairness import CompareFairness
from kavrin.testsuite.diagnose.fairness import FairnessTest
from tests.testsuite.diagnose.conftest import LogisticClassifierStandIn
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config


def test_each_model_goes_through_the_fairness_test():
    dataset = fairness_dataset()
    models = [LogisticClassifierStandIn([2.0, -1.0, 0.0], name="m1"), LogisticClassifierStandIn([0.5, 0.0, 1.0],
                                                                                                name="m2")]
    result = CompareFairness(dataset, models).run(group_config=group_config(), threshold=0.8)
    assert result.key == "compare_fairness" and result.model == ["m1", "m2"]
    assert result.table.index.tolist() == ["m1", "m2"] and result.table.columns.tolist() == ["Gender", "Age",
                                                                                              "Weights"]
    for model in models:
        alone = FairnessTest(dataset, model).run(group_config=group_config())
        assert result.table.loc[model.name].tolist() == pytest.approx(alone.table.iloc[0].tolist())
        assert result.value[model.name]["Age"]["distance"] == pytest.approx(alone.value["Age"]["distance"])
    assert math.isnan(result.value["m1"]["Weights"]["distance"])
    assert set(result.options) == {"fairness", "distance"}
    assert result.options["fairness"]["legend"]["data"] == ["m1", "m2"]
    assert result.options["distance"]["yAxis"][0]["name"] == "KS"
    assert result.options["fairness"]["yAxis"][0]["name"] == "AIR"


def test_no_model_to_compare():
    with pytest.raises(ValueError, match="no model to compare"):
        CompareFairness(fairness_dataset(n_rows=20), []).run(group_config={})
