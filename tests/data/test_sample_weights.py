"""Sample weights that no model or test can take are refused by name where they are set and
where a model or test weighs the rows with them, and nothing is fitted, scored or changed
then; readers that weigh nothing run on them."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.models.tune.grid_search import ModelTuneGridSearch
from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.residual_interpret import ResidualInterpret
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.explain.ale import ALEExplainer
from kavrin.testsuite.explain.lime_explainer import LIMEExplainer
from kavrin.testsuite.explain.pdp import PDPExplainer
from kavrin.testsuite.explain.pfi import PFIExplainer
from kavrin.testsuite.explain.shap_explainer import SHAPExplainer
from tests.testsuite.diagnose.conftest import LinearRegressorStandIn

N_ROWS = 20
# Row 2 falls in "train" (rows 0 to 9), rows 12 and 15 in "test" (rows 10 to 19).
BAD_ROWS = [2, 12, 15]
WAYS = ("choose another sample weight, or none (the data set's set_sample_weight, or Set Sample Weight in the data "
        "processing panel).")


def weighted_frame(bad=None, rows=BAD_ROWS):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x0": rng.normal(size=N_ROWS), "x1": rng.normal(size=N_ROWS),
                          "v": np.full(N_ROWS, 2.0), "w": np.linspace(0.5, 2.0, N_ROWS)})
    frame["y"] = 2.0 * frame["x0"] + rng.normal(size=N_ROWS)
    if bad is not None:
        frame["w"] = frame["w"].astype(object if isinstance(bad, str) else float)
        frame.loc[rows, "w"] = bad
    return frame


def loaded(frame):
    dataset = LocalDataSet(name="weights")
    dataset.load_dataframe(frame)
    return dataset


def missing_message(partition, count):
    return ("The sample weight 'w' of '%s' has %d missing value(s); weighted models and tests need a finite weight of "
            "at least 0 for every sample: drop those rows (the data set's set_active_samples keeps the others), fill "
            "them (the data set's impute_missing(features='w', add_indicators=False), then preprocess()) or %s"
            % (partition, count, WAYS))


def refused_message(partition, counts):
    return ("The sample weight 'w' of '%s' has %s value(s); weighted models and tests need a finite weight of at "
            "least 0 for every sample: drop those rows (the data set's set_active_samples keeps the others) or %s"
            % (partition, counts, WAYS))


@pytest.mark.parametrize("bad, rows, message", [
    (np.nan, BAD_ROWS, missing_message("main", 3)),
    (np.inf, BAD_ROWS, refused_message("main", "3 infinite")),
    (-1.0, BAD_ROWS, refused_message("main", "3 negative")),
    (-np.inf, [2], refused_message("main", "1 infinite")),
    ("heavy", BAD_ROWS, "The sample weight 'w' of 'main' holds the value 'heavy', which is not a number; a sample "
                        "weight must be a column of numbers: " + WAYS),
    (0.0, list(range(N_ROWS)), "The sample weight 'w' of 'main' is 0 for every sample; weighted models and tests need "
                               "a positive total weight: " + WAYS),
], ids=["missing", "infinite", "negative", "minus-infinite", "text", "all-zero"])
def test_a_weight_column_no_model_can_take_is_refused_when_set_and_the_weight_stays(bad, rows, message):
    dataset = loaded(weighted_frame(bad, rows))
    dataset.set_sample_weight("v")
    before = dataset.meta_info.to_dict()
    with pytest.raises(ValueError) as refused:
        dataset.set_sample_weight("w")
    assert str(refused.value) == message
    assert dataset.sample_weight_name == "v" and dataset.meta_info.to_dict() == before


def test_weights_of_inactive_rows_are_not_read_so_the_column_is_taken():
    dataset = loaded(weighted_frame(np.nan))
    dataset.set_active_samples([row for row in range(N_ROWS) if row not in BAD_ROWS])
    dataset.set_sample_weight("w")
    assert dataset.sample_weight_name == "w" and dataset.get_X_y_data()[2].size == N_ROWS - 3


def split_with_bad_weights_read(bad):
    """The weight set while the bad rows were inactive; the rows then made active again and
    split: "train" holds one bad weight and "test" two (as a data set registered before bad
    weights were refused when set reads back)."""
    dataset = loaded(weighted_frame(bad))
    dataset.set_active_samples([row for row in range(N_ROWS) if row not in BAD_ROWS])
    dataset.set_sample_weight("w")
    dataset.set_active_samples(None)
    dataset.set_train_idx(np.arange(10))
    dataset.set_test_idx(np.arange(10, N_ROWS))
    return dataset


def train_in_zoo(dataset):
    fits = []
    zoo = LocalModelZoo(dataset)
    zoo.add_model(KvRegressor(lambda X: np.zeros(len(X)), lambda X, y, sample_weight: fits.append(1), name="f"))
    return lambda: zoo.train("f"), lambda: fits == [] and zoo.run_logs == {}


def tune_in_grid(dataset):
    fits = []
    model = KvRegressor(lambda X, slope: slope * X[:, 0], lambda X, y, sample_weight, slope: fits.append(1),
                        name="f", slope=1.0)
    return lambda: ModelTuneGridSearch(dataset, model).run({"slope": [1.0, 2.0]}, cv=2), lambda: fits == []


def run_test(test, **settings):
    def entry(dataset):
        model = LinearRegressorStandIn([2.0, 0.0, 0.0])
        return lambda: test(dataset, model).run(**settings), lambda: model.calls == 0
    return entry


@pytest.mark.parametrize("entry, partition", [
    (train_in_zoo, "train"),
    (tune_in_grid, "train"),
    (run_test(AccuracyTable), "train"),
    (run_test(RobustnessTest, n_repeats=2), "test"),
    (run_test(ResilienceTest), "test"),
    (run_test(SlicingAccuracy, features="x0"), "test"),
    (run_test(ResidualClusterTest, n_clusters=2, rf_n_estimators=5), "test"),
    (run_test(ResidualInterpret, n_estimators=2), "test"),
    # Of the binnings, only auto-xgb1 weighs the rows (a weighted XGBoost fit).
    (run_test(SlicingReliability, features="x0", method="auto-xgb1", n_estimators=2), "test"),
], ids=["zoo-training", "grid-search", "accuracy-table", "robustness", "resilience", "slicing", "residual-cluster",
        "residual-interpret", "slicing-reliability-auto-xgb1"])
@pytest.mark.parametrize("bad, counts", [(np.nan, None), (np.inf, "infinite"), (-0.5, "negative")],
                         ids=["missing", "infinite", "negative"])
def test_weights_no_model_can_take_are_refused_where_a_model_or_test_reads_them(mlflow_home, entry, partition, bad,
                                                                                counts):
    dataset = split_with_bad_weights_read(bad)
    schema = dataset.meta_info.to_dict()
    call, untouched = entry(dataset)
    with pytest.raises(ValueError) as refused:
        call()
    count = 1 if partition == "train" else 2
    assert str(refused.value) == (missing_message(partition, count) if counts is None
                                  else refused_message(partition, "%d %s" % (count, counts)))
    assert untouched() and dataset.meta_info.to_dict() == schema


def test_weights_of_an_extra_data_set_are_handed_out_as_they_are_and_refused_where_a_test_weighs_them():
    dataset = loaded(weighted_frame())
    dataset.set_sample_weight("w")
    dataset.set_raw_extra_data("late", weighted_frame(np.nan, [0]))
    weights = dataset.get_X_y_data(dataset="late")[2]
    assert np.isnan(weights[0]) and np.array_equal(weights[1:], np.linspace(0.5, 2.0, N_ROWS)[1:])
    model = LinearRegressorStandIn([2.0, 0.0, 0.0])
    with pytest.raises(ValueError) as refused:
        RobustnessTest(dataset, model).run(dataset="late", n_repeats=2)
    assert str(refused.value) == (
        "The sample weight 'w' of 'late' has 1 missing value(s); weighted models and tests need a finite weight of at "
        "least 0 for every sample: drop those rows (set the extra dataset again without them with "
        "set_raw_extra_data), fill them (the data set's impute_missing(features='w', add_indicators=False), then "
        "preprocess()) or " + WAYS)
    assert model.calls == 0


@pytest.mark.parametrize("entry", [train_in_zoo, run_test(AccuracyTable)], ids=["zoo-training", "accuracy-table"])
def test_a_weight_that_is_text_is_named_where_a_model_or_test_weighs_the_rows(mlflow_home, entry):
    dataset = split_with_bad_weights_read("heavy")
    call, untouched = entry(dataset)
    with pytest.raises(ValueError) as refused:
        call()
    assert str(refused.value) == ("The sample weight 'w' of 'train' holds the value 'heavy', which is not a number; "
                                  "a sample weight must be a column of numbers: " + WAYS)
    assert untouched()


def quadratic(X):
    X = np.asarray(X, dtype=float)
    return 2.0 * X[:, 0] + X[:, 1] ** 2


def explained(test, read, **settings):
    return lambda dataset: read(test(dataset, KvRegressor(quadratic, name="q")).run(**settings))


# Each expected value is what the previous release gave on the same call on the data set with
# three missing weights (which it took when the weight was set); it weighed nothing either.
@pytest.mark.parametrize("read, expected", [
    (lambda dataset: dataset.feature_select_corr().table["Importance"].tolist(),
     [0.8443025170885221, 0.5704599109780102, 0.0]),
    (lambda dataset: dataset.feature_select_xgbpfi(n_repeats=2).table["Importance"].tolist(),
     [0.8882264794582994, 0.11177352054170069, 0.0]),
    (lambda dataset: dataset.feature_select_rcit(threshold=0.1).value["step_logs"][0]["p-value"].tolist(),
     [0.023458298206669892, 0.04304526826705757, 1.0]),
    (lambda dataset: dataset.train_x.sum(axis=0).tolist(), [0.8467981085531211, 0.018971355815223384, 20.0]),
    (explained(PDPExplainer, lambda result: result.value["Effect"][:3].tolist(), features="x1"),
     [0.1172559851065246, -0.4745810409316123, -0.8583184703026203]),
    (explained(ALEExplainer, lambda result: result.value["Effect"][:3].tolist(), features="x1"),
     [0.625214731600813, 0.03337770556267594, -0.3503597238083318]),
    (explained(SHAPExplainer, lambda result: result.value["Effect"].tolist(), sample_index=1),
     [-0.08670766301613703, -0.44977069558829447, 0.0]),
    (explained(LIMEExplainer, lambda result: result.value["Coefficient"].tolist(), sample_index=1),
     [1.996283700382677, 0.0009331854405384306, 0.0]),
    (explained(PFIExplainer, lambda result: result.value["Importance"].tolist(), n_repeats=2),
     [0.9500112689274689, 0.0, 0.0]),
    (explained(ReliabilityTest, lambda result: result.table.iloc[0].tolist()), [1.7516022278691152, 0.2]),
    # Uniform bins cut at the features' values alone.
    (explained(SlicingReliability, lambda result: result.table["Width"].tolist()[:1], features="x0"),
     [1.7516022278691152]),
], ids=["feature-select-corr", "feature-select-xgbpfi", "feature-select-rcit", "train_x", "explain-pdp",
        "explain-ale", "explain-shap", "explain-lime", "explain-pfi", "reliability", "slicing-reliability-uniform"])
@pytest.mark.parametrize("bad", [np.nan, "heavy"], ids=["missing", "text"])
def test_readers_that_weigh_nothing_run_on_weights_no_model_can_take(read, expected, bad):
    # Features and target are the same whatever the weights hold, and so are the results.
    assert read(split_with_bad_weights_read(bad)) == pytest.approx(expected, rel=1e-6)
