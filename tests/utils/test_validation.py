import re

import numpy as np
import pandas as pd
import pytest
from tests.target_cases import TARGET_CASES, column_of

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
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    assert dataset.task_type == "Classification"
    return dataset


@pytest.mark.parametrize("values, refusal", TARGET_CASES)
def test_the_first_call_that_trains_or_scores_refuses_a_target_other_than_0_and_1(mlflow_home, values, refusal):
    from sklearn.tree import DecisionTreeClassifier

    from kavrin.models.tune import ModelTuneGridSearch
    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier
    from kavrin.models.zoo import LocalModelZoo
    from kavrin.testsuite.suite import LocalTestSuite

    dataset = _classification_data(values)
    model = KvSKLearnClassifier(DecisionTreeClassifier(max_depth=2, random_state=0), name="tree")
    zoo = LocalModelZoo(dataset)
    # The zoo's own dictionary admits a model without a check, so that train is reached too.
    zoo.models["tree"] = model
    calls = [
        lambda: zoo.add_model(model, replace=True),
        lambda: zoo.train("tree"),
        lambda: LocalTestSuite(dataset=dataset, model=model),
        lambda: LocalTestSuite(model=model).set_dataset(dataset),
        lambda: ModelTuneGridSearch(dataset, model).run(param_grid={"max_depth": [1, 2]}, cv=2),
    ]
    if refusal is not None:
        for call in calls:
            with pytest.raises(ValueError, match="^" + re.escape(refusal)):
                call()
        assert zoo.run_logs == {}
        if "encode" not in refusal:
            return
        # Encoded as the message says, the target of two values works.
        dataset.encode_categorical(features="t")
        dataset.preprocess()
    zoo.add_model(model, replace=True)
    zoo.train("tree")
    assert np.isfinite(zoo.leaderboard().filter(like="AUC").to_numpy(dtype=float)).all()
    table = LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table
    assert np.isfinite(table.to_numpy(dtype=float)).all()
    assert calls[-1]().table["AUC_rank"].notna().all()
