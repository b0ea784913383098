"""A model fitted on a data frame whose names are partly the data set's, some of those at other
positions (x1, x0, x2, z against x0, x1, x2, x3), can be given the data set's features neither by
name (it names z) nor by position (that would give it x0 as its x1): it is refused by name, with
both lists, wherever it is given. Beside it, the forms that are given their features: every name
the data set's in another order (by name), other names, names that are only positions, and some
names the data set's at their very positions (by position)."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
from catboost import CatBoostClassifier
from lightgbm import LGBMClassifier
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_limits
from xgboost import XGBClassifier

import kavrin.models.base as model_base
from kavrin.data.dataset import LocalDataSet
from kavrin.exceptions import ModelNotSupported
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite

FEATURES = ["x0", "x1", "x2", "x3"]


@pytest.fixture(autouse=True, scope="module")
def _one_thread():
    # Small fits on a shared machine: the libraries' thread pools wait busily.
    with threadpool_limits(limits=1):
        yield


@pytest.fixture(autouse=True)
def _nothing_told_yet(monkeypatch):
    monkeypatch.setattr(model_base, "_TOLD", set(), raising=False)


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(400, 4))
    frame = pd.DataFrame(X, columns=FEATURES)
    # Each feature weighs differently, so a model given one feature as another scores apart.
    frame["y"] = (1.5 * X[:, 0] - X[:, 1] + 0.5 * X[:, 2] + 0.2 * X[:, 3] + rng.normal(size=400) > 0).astype(int)
    data = LocalDataSet(name="crossed")
    data.load_dataframe(frame)
    data.set_target("y")
    data.set_random_split(test_ratio=0.3, random_state=0)
    return data


# The columns of the frame a model is fitted on: the data set's features it holds, and its names.
FORMS = {
    "crossed": (["x1", "x0", "x2", "x3"], ["x1", "x0", "x2", "z"]),
    "all named, other order": (["x3", "x1", "x0", "x2"], ["x3", "x1", "x0", "x2"]),
    "other names": (FEATURES, ["a", "b", "c", "d"]),
    "positions": (FEATURES, [0, 1, 2, 3]),
    "some named, in place": (FEATURES, ["x0", "x1", "x2", "z"]),
}


def _by_name_pipeline(columns):
    # Picks its first two columns by the names it is fitted on.
    return make_pipeline(ColumnTransformer([("scaled", StandardScaler(), columns[:2])], remainder="passthrough"),
                         LogisticRegression())


KINDS = {
    "logistic regression": lambda columns: LogisticRegression(),
    "xgboost": lambda columns: XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1),
    "lightgbm": lambda columns: LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1),
    "catboost": lambda columns: CatBoostClassifier(iterations=20, verbose=0, thread_count=1,
                                                   allow_writing_files=False),
    "histogram boosting": lambda columns: HistGradientBoostingClassifier(max_iter=20, random_state=0),
    "by-name pipeline": _by_name_pipeline,
}


def _user_frame(dataset, partition, form):
    """The features of a partition as the user holds them in ``form``."""
    held, columns = FORMS[form]
    frame = dataset.get_frame(partition, columns=dataset.feature_names)[held].copy()
    frame.columns = columns
    return frame


def _fitted(kind, dataset, form):
    _, y, _ = dataset.get_X_y_data("train")
    return KINDS[kind](FORMS[form][1]).fit(_user_frame(dataset, "train", form), np.ravel(y))


def _hand(estimator, dataset, form):
    """The test AUC and accuracy of ``estimator`` on the user's own test rows."""
    _, y, _ = dataset.get_X_y_data("test")
    frame = _user_frame(dataset, "test", form)
    return (roc_auc_score(np.ravel(y), estimator.predict_proba(frame)[:, 1]),
            accuracy_score(np.ravel(y), estimator.predict(frame)))


def _told(caught):
    return [str(warning.message) for warning in caught if "by position" in str(warning.message)]


@pytest.mark.parametrize("form", [form for form in FORMS if form != "crossed"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_model_whose_names_allow_it_is_given_its_features_and_scores_as_by_hand(mlflow_home, dataset, kind, form):
    estimator = _fitted(kind, dataset, form)
    auc, acc = _hand(estimator, dataset, form)
    model = KvSKLearnClassifier(estimator, name="m")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        table = LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table
    assert table.loc["test", "AUC"] == pytest.approx(auc, abs=1e-12)
    assert table.loc["test", "ACC"] == pytest.approx(acc, abs=1e-12)
    # By position under names of its own, one warning says so; by name or by bare positions, none.
    assert len(_told(caught)) == (1 if form in ("other names", "some named, in place") else 0)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_model_whose_names_cross_the_data_sets_is_refused_by_name_with_both_lists(mlflow_home, dataset, kind):
    # Fed by position, it scored a test AUC near 0.15 where its own rows give near 0.85, with one warning.
    estimator = _fitted(kind, dataset, "crossed")
    assert _hand(estimator, dataset, "crossed")[0] > 0.8
    told = ("Model m (%s) takes 4 features (x1, x0, x2, z) and the data set has 4 (x0, x1, x2, x3), lacking 'z': it "
            "can be given them neither by name nor by position, which would give it x0 as x1, x1 as x0. Fit it on "
            "the data set's features, all or some of them by name." % type(estimator).__name__)
    model = KvSKLearnClassifier(estimator, name="m")
    for given in ({"model": model}, {"models": [model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=dataset, **given)
        assert str(refusal.value) == "Model 'm' cannot predict: it raised ValueError: " + told
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    with pytest.raises(NotFittedError) as refusal:
        zoo.register("m")
    assert str(refusal.value) == "Model m cannot predict, so it is not registered: it raised ValueError: " + told
    assert zoo.mlflow_client.search_registered_models() == []
    # Called directly on the data set's matrix, it is refused the same way.
    X = dataset.get_X_y_data("test")[0]
    with model_base.values_named_by(FEATURES), pytest.raises(ValueError) as refusal:
        model.predict_proba(X)
    assert str(refusal.value) == told


def test_an_estimator_given_unwrapped_whose_names_cross_is_refused_by_name(mlflow_home, dataset):
    # Handed the data set's rows as they are, it read x0 as its x1, with no word.
    estimator = _fitted("logistic regression", dataset, "crossed")
    estimator.name = "bare"
    with pytest.raises(ModelNotSupported) as refusal:
        LocalTestSuite(dataset=dataset, model=estimator)
    assert str(refusal.value) == (
        "Model bare (LogisticRegression) takes 4 features (x1, x0, x2, z) and the data set has 4 (x0, x1, x2, x3), "
        "lacking 'z': it can be given them neither by name nor by position, which would give it x0 as x1, x1 as x0. "
        "Fit it on the data set's features, all or some of them by name.")


@pytest.mark.parametrize("own, names, expected", [
    (["x1", "x0", "x2", "z"], FEATURES, (None, False)),
    (["x0", "x1", "x2", "z"], FEATURES, ([0, 1, 2, 3], False)),
    (["z", "x1", "x2", "x0"], FEATURES, (None, False)),
    (["x3", "x1"], FEATURES, ([3, 1], True)),
    (["a", "b", "c", "d"], FEATURES, ([0, 1, 2, 3], False)),
    (["x0", "x1", "z"], FEATURES, (None, False)),
], ids=["crossed", "some in place", "one crossed", "some by name", "none named", "fewer"])
def test_feature_positions_gives_position_only_where_every_name_agrees(own, names, expected):
    assert model_base.feature_positions(own, names) == expected
