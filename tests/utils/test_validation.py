import re

import numpy as np
import pandas as pd
import pytest
from tests.target_cases import LIBRARY_TARGET_CASES, MISSING_AMOUNTS, TARGET_CASES, column_of, way_on

from kavrin.exceptions import InvalidArgument
from kavrin.utils.validation import require_binary_labels, validate_features

NAMES = ["X1", "X2", "X3"]
UNKNOWN_X9 = "Feature 'X9' is not in the provided feature_names list. The data set's features are: X1, X2, X3."


@pytest.mark.parametrize(
    "features",
    [None, "X1", ("X1",), ("X1", "X2"), (("X1",),), (("X1",), ("X2",), ("X3",)), ("X1", ("X2",), "X3"), ()],
)
def test_accepted_forms(features):
    assert validate_features(features, NAMES) is None


@pytest.mark.parametrize(
    "features, message",
    [
        ("X9", UNKNOWN_X9),
        (("X1", "X2", "X3"), "features tuple must contain 1 or 2 elements."),
        (("X1", "X2", "X9"), UNKNOWN_X9),
        ((("X1", "X2"),), "Invalid element ('X1', 'X2') in features tuple. Elements must be strings or "
                          "single-element string tuples."),
        (((),), "Invalid element () in features tuple. Elements must be strings or single-element string tuples."),
        (((5,),), "Invalid element (5,) in features tuple. Elements must be strings or single-element string tuples."),
        (("X1", 5), "Invalid type int in features tuple."),
        (("X9", 5), UNKNOWN_X9),
        (["X1"], "features must be a string, tuple, or None."),
        (5, "features must be a string, tuple, or None."),
    ],
)
def test_refused_forms(features, message):
    with pytest.raises(InvalidArgument) as info:
        validate_features(features, NAMES)
    assert str(info.value) == message


@pytest.mark.parametrize("features", [None, "X1"])
def test_feature_names_must_be_a_list(features):
    with pytest.raises(TypeError, match=r"'feature_names' has incorrect type \(expected list, got tuple\)"):
        validate_features(features, tuple(NAMES))


@pytest.mark.parametrize("features", [np.str_("X1"), (np.str_("X1"),), ((np.str_("X1"),),)])
def test_string_subclasses_are_refused(features):
    with pytest.raises(TypeError, match="Expected unicode, got numpy.str_"):
        validate_features(features, NAMES)


# -- classification targets: the labels 0 and 1 ------------------------------------------------------


@pytest.mark.parametrize("values", [[0, 1], [1.0, 0.0], [True, False], [1], [0.0], [np.nan, 1.0, 0.0], []])
def test_labels_0_and_1_pass_in_any_form_and_one_class_alone(values):
    require_binary_labels("t", np.array(values, dtype=object))


@pytest.mark.parametrize("values, found", [
    (["1", "0"], "the values '0' and '1'"),
    ([2], "the value 2 only"),
    ([0, 1, "x"], "3 values (0, 1 and 'x')"),
    (list(range(9)), "9 values (0, 1, 2, 3, 4, 5, ...)"),
])
def test_other_labels_are_named_in_order(values, found):
    with pytest.raises(ValueError, match=r"^The classification target 't' holds " + re.escape(found) + "; "):
        require_binary_labels("t", values)


def _classification_data(values):
    from kavrin.data.dataset import LocalDataSet

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=40), "x2": rng.normal(size=40), "t": column_of(values, 40)})
    dataset = LocalDataSet(name="targets")
    dataset.load_dataframe(frame)
    dataset.set_target("t")
    dataset.set_task_type("Classification")  # a column of 0, 1 and NaN reads as numerical
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    return dataset


def _take_the_way(dataset, refusal):
    """Do what ``refusal`` says; False when it names no way on."""
    way = way_on(refusal)
    if way == "drop or impute" and "most_frequent" in refusal:
        # The way that keeps every row, as it is written out; a mean would make the classes fractional.
        dataset.impute_missing(features="t", method="most_frequent", add_indicators=False)
        dataset.preprocess()
    elif way == "drop or impute":
        target = dataset.get_frame(dataset="main", columns=["t"])["t"]
        dataset.set_active_samples(sample_idx=np.flatnonzero(target.notna().to_numpy()))
    elif way == "encode":
        dataset.encode_categorical(features="t")
        dataset.preprocess()
    elif way == "regression":
        dataset.set_task_type("Regression")
    return way is not None


def _refusal(call):
    try:
        call()
    except ValueError as error:
        return str(error)
    return None


def _tree(task_type):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor

    if task_type == "Regression":
        return KvSKLearnRegressor(DecisionTreeRegressor(max_depth=2, random_state=0), name="tree")
    return KvSKLearnClassifier(DecisionTreeClassifier(max_depth=2, random_state=0), name="tree")


def _refused_until_the_way_is_taken(dataset, refusal, report):
    """Every call that trains or scores on ``dataset`` refuses its target with ``refusal``
    until the way that the refusal names is taken; then each works, through the report."""
    from kavrin.models.tune import ModelTuneGridSearch
    from kavrin.models.zoo import LocalModelZoo
    from kavrin.testsuite.suite import LocalTestSuite

    model = _tree(dataset.task_type)
    # A suite takes trained models only: one trained on other rows.
    trained = _tree(dataset.task_type).fit(np.arange(8.0).reshape(4, 2), [0, 1, 0, 1])
    zoo = LocalModelZoo(dataset)
    # The zoo's own dictionary admits a model without a check, so that train is reached too.
    zoo.models["tree"] = model
    calls = [
        lambda: zoo.add_model(model, replace=True),
        lambda: zoo.train("tree"),
        lambda: LocalTestSuite(dataset=dataset, model=trained),
        lambda: LocalTestSuite(model=trained).set_dataset(dataset),
        lambda: ModelTuneGridSearch(dataset, model).run(param_grid={"max_depth": [1, 2]}, cv=2),
    ]
    while refusal is not None:
        # The tuner reads its partition, "train", and counts what misses there.
        head, of_main, tail = refusal.partition(" of 'main' has ")
        expected = "^" + (re.escape(head) + r" of '(main|train)' has \d+ " + re.escape(tail.split(" ", 1)[1])
                          if of_main else re.escape(refusal))
        for call in calls:
            with pytest.raises(ValueError, match=expected):
                call()
        assert zoo.run_logs == {}
        if not _take_the_way(dataset, refusal):
            return
        refusal = _refusal(calls[0])
    model = _tree(dataset.task_type)
    zoo.add_model(model, replace=True)
    zoo.train("tree")
    assert np.isfinite(zoo.leaderboard().drop(columns=["start_time", "end_time"]).to_numpy(dtype=float)).all()
    suite = LocalTestSuite(dataset=dataset, model=model)
    results = [suite.diagnose_accuracy_table(), suite.explain_pfi(), suite.diagnose_reliability()]
    assert np.isfinite(results[0].table.to_numpy(dtype=float)).all()
    for result in results:
        suite.register(result.key, result)
    suite.export_report(str(report))
    assert report.stat().st_size
    assert calls[-1]().table.filter(like="_rank").notna().all().all()


@pytest.mark.parametrize("values, refusal", TARGET_CASES + LIBRARY_TARGET_CASES)
def test_every_call_that_trains_or_scores_refuses_an_unusable_target_until_the_way_it_names_is_taken(
        mlflow_home, tmp_path, values, refusal):
    _refused_until_the_way_is_taken(_classification_data(values), refusal, tmp_path / "report.html")


def test_a_regression_target_with_missing_values_is_refused_the_same_way(mlflow_home, tmp_path):
    dataset = _classification_data([0.5, 1.5, 2.5, np.nan])
    dataset.set_task_type("Regression")
    _refused_until_the_way_is_taken(dataset, MISSING_AMOUNTS.replace("13", "10"), tmp_path / "report.html")
