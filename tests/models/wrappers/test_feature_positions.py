"""A model fitted on a data frame is handed the data set's features as it was fitted on them: by
name where every name it gives is a feature of the data set, by position where it takes as many
features under other names (one warning naming it and both lists; none for names that are only
positions), refused by name where it takes another number. An estimator that picks its columns
by name is fitted on a data frame of the data set's features wherever the package fits it (the
zoo, the tuners), and a model fitted on pandas categories is given categories again."""

from __future__ import annotations

import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from catboost import CatBoostClassifier
from lightgbm import LGBMClassifier
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.compose import ColumnTransformer, make_column_selector
from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from threadpoolctl import threadpool_limits
from xgboost import XGBClassifier

import kavrin.models.base as model_base
from kavrin.data.dataset import LocalDataSet
from kavrin.models.tune.grid_search import ModelTuneGridSearch
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite
from tests.conftest import JOBLIB_BACKENDS

FEATURES = ["x1", "x2", "x3", "x4"]


@pytest.fixture(autouse=True, scope="module")
def _one_thread():
    """Small fits on a shared machine: OpenMP pools larger than the free cores make the histogram
    boosting fits tens of times slower."""
    with threadpool_limits(limits=1):
        yield


@pytest.fixture(autouse=True)
def _nothing_told_yet(monkeypatch):
    # Each case starts as a fresh process would: its warning not shown yet.
    monkeypatch.setattr(model_base, "_TOLD", set(), raising=False)


def _dataset(weights=False, gaps=False, rows=400, names=FEATURES):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(rows, 4))
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = (X[:, 0] - X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + rng.normal(size=rows) > 0).astype(int)
    if weights:
        frame["w"] = rng.uniform(0.5, 2.0, size=rows)
    if gaps:
        frame.loc[rng.random(rows) < 0.1, names[1]] = np.nan
    dataset = LocalDataSet(name="positions")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    if weights:
        dataset.set_sample_weight("w")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def _frame(dataset, partition, columns=None):
    """The features of a partition as the user holds them, under ``columns`` when given."""
    frame = dataset.get_frame(partition, columns=dataset.feature_names).copy()
    if columns is not None:
        frame.columns = columns
    return frame


def _target(dataset, partition):
    _, y, w = dataset.get_X_y_data(partition)
    return np.ravel(y), w


def _hand_auc(estimator, dataset, columns):
    y, w = _target(dataset, "test")
    return roc_auc_score(y, estimator.predict_proba(_frame(dataset, "test", columns))[:, 1], sample_weight=w)


def _fitted(make, dataset, columns):
    y, _ = _target(dataset, "train")
    return make().fit(_frame(dataset, "train", columns), y)


# One thread each: the libraries' own thread pools wait busily on a machine shared with other work.
KINDS = {
    "logistic regression": lambda: make_pipeline(SimpleImputer(), LogisticRegression()),
    "xgboost": lambda: XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1),
    "lightgbm": lambda: LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1),
    "catboost": lambda: CatBoostClassifier(iterations=20, verbose=0, thread_count=1, allow_writing_files=False),
}
# The columns a model is fitted on: those of a frame made of a matrix (pd.DataFrame(X)), the data
# set's under other names, and some under other names beside the data set's own.
COLUMNS = {"positions": [0, 1, 2, 3], "other names": ["a", "b", "c", "d"], "some renamed": ["X1", "X2", "X3", "G"]}


def _told(caught):
    return [str(warning.message) for warning in caught if "by position" in str(warning.message)]


@pytest.mark.parametrize("weights, gaps", [(False, False), (True, False), (False, True)])
@pytest.mark.parametrize("columns", list(COLUMNS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_model_fitted_on_other_names_is_given_the_features_by_position(mlflow_home, kind, columns, weights, gaps):
    # Refused at every entry, in every panel and from the store: "was fitted on the features 'a', 'b', ...,
    # which the data set lacks".
    dataset = _dataset(weights, gaps)
    estimator = _fitted(KINDS[kind], dataset, COLUMNS[columns])
    hand = _hand_auc(estimator, dataset, COLUMNS[columns])
    model = KvSKLearnClassifier(estimator, name="m")
    taken = KvSKLearnClassifier(_fitted(KINDS[kind], dataset, FEATURES), name="taken")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        suite = LocalTestSuite(dataset=dataset, model=model)
        assert suite.diagnose_accuracy_table().table.loc["test", "AUC"] == pytest.approx(hand)
        compared = LocalTestSuite(dataset=dataset, model=taken, models=[taken, model])
        assert compared.compare_accuracy_table().value["m"]["AUC"]["test"] == pytest.approx(hand)
        compared.set_model(model)
        assert compared.diagnose_accuracy_table().table.loc["test", "AUC"] == pytest.approx(hand)
    told = _told(caught)
    if columns == "positions":
        assert told == []
    else:
        own = ", ".join(COLUMNS[columns])
        assert told == ["Model m (%s) was fitted on features named %s, which are not all features of the data set "
                        "(x1, x2, x3, x4): it is given the data set's features by position, x1 as %s, x2 as %s, x3 "
                        "as %s, and so on. Fit it on a data frame of the data set's features to have them given by "
                        "name." % ((type(estimator).__name__, own) + tuple(COLUMNS[columns][:3]))]
    # Registered and loaded back, it scores the same.
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("m")
    loaded = zoo.load_registered_model("m")
    assert LocalTestSuite(dataset=dataset, model=loaded).diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(hand)


def test_the_warning_names_only_the_features_whose_names_differ(mlflow_home):
    dataset = _dataset()
    model = KvSKLearnClassifier(_fitted(KINDS["logistic regression"], dataset, ["x1", "x2", "x3", "income"]),
                                name="m")
    with pytest.warns(UserWarning, match=r"by position, x4 as income\. Fit it"):
        LocalTestSuite(dataset=dataset, model=model)


# A model of another number of features: under names that are positions, or others.
OTHER_COUNTS = {
    "three positions": ([0, 1, 2], "lightgbm", "takes 3 features (0, 1, 2) and the data set has 4 (x1, x2, x3, x4), "
                                               "lacking '0', '1', '2'"),
    "five names": (["x1", "x2", "x3", "x4", "x5"], "logistic regression",
                   "takes 5 features (x1, x2, x3, x4, x5) and the data set has 4 (x1, x2, x3, x4), lacking 'x5'"),
}


@pytest.mark.parametrize("case", list(OTHER_COUNTS))
def test_a_model_of_another_number_of_features_is_refused_by_name(mlflow_home, case):
    columns, kind, told = OTHER_COUNTS[case]
    dataset = _dataset()
    y, _ = _target(dataset, "train")
    X = _frame(dataset, "train")
    X = pd.concat([X, X["x1"].rename("x5")], axis=1).iloc[:, :len(columns)]
    X.columns = columns
    model = KvSKLearnClassifier(KINDS[kind]().fit(X, y), name="m")
    for given in ({"model": model}, {"models": [model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=dataset, **given)
        assert str(refusal.value) == ("Model 'm' cannot predict: it raised ValueError: Model m (%s) %s: it can be "
                                      "given them neither by name nor by position. Fit it on the data set's features, "
                                      "all or some of them by name." % (type(model.estimator).__name__, told))
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    with pytest.raises(NotFittedError, match="^Model m cannot predict, so it is not registered: .* takes %d features"
                                             % len(columns)):
        zoo.register("m")


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
@pytest.mark.parametrize("kind", ["logistic regression", "lightgbm"])
def test_permutation_importance_gives_a_renamed_model_its_features_by_position_in_every_worker(mlflow_home, kind,
                                                                                               backend, n_jobs):
    dataset = _dataset()
    renamed = KvSKLearnClassifier(_fitted(KINDS[kind], dataset, COLUMNS["other names"]), name="renamed")
    in_order = KvSKLearnClassifier(_fitted(KINDS[kind], dataset, FEATURES), name="in order")
    expected = LocalTestSuite(dataset=dataset, model=in_order).explain_pfi(n_repeats=3).table
    suite = LocalTestSuite(dataset=dataset, model=renamed)
    with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
        table = suite.explain_pfi(n_repeats=3).table
    # The same model under other names: the same importances.
    np.testing.assert_allclose(table["Importance"], expected["Importance"], atol=1e-9)


def test_an_estimator_given_unwrapped_under_other_names_is_taken_as_it_is(mlflow_home):
    # Wrapped, it is given the same rows: by position. It was refused, pointing to the wrapper.
    dataset = _dataset()
    estimator = _fitted(KINDS["logistic regression"], dataset, COLUMNS["other names"])
    estimator.name = "bare"
    suite = LocalTestSuite(dataset=dataset, model=estimator)
    assert suite.diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(_hand_auc(estimator, dataset, COLUMNS["other names"]))


# -- estimators fitted by the package ---------------------------------------------------------------

def _mixed(weights=False, gaps=False, category=False, rows=400):
    """Two numbers and a text feature "c" (held as pandas categories where ``category``)."""
    rng = np.random.default_rng(3)
    x1, x2 = rng.normal(size=rows), rng.normal(size=rows)
    c = rng.choice(["a", "b", "c"], size=rows).astype(object)
    frame = pd.DataFrame({"x1": x1, "x2": x2})
    frame["y"] = (x1 + 1.5 * (c == "b") - (c == "c") + rng.normal(size=rows) > 0.3).astype(int)
    if gaps:
        c[rng.random(rows) < 0.1] = np.nan
        frame.loc[rng.random(rows) < 0.1, "x2"] = np.nan
    frame.insert(2, "c", pd.Categorical(c) if category else c)
    if weights:
        frame["w"] = rng.uniform(0.5, 2.0, size=rows)
    dataset = LocalDataSet(name="mixed")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_feature_type("c", "categorical")
    if weights:
        dataset.set_sample_weight("w")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def _by_name_pipeline(selector=False):
    numbers = make_column_selector(dtype_include="number") if selector else ["x1", "x2"]
    return make_pipeline(ColumnTransformer([
        ("numbers", make_pipeline(SimpleImputer(), StandardScaler()), numbers),
        ("text", make_pipeline(SimpleImputer(strategy="constant", fill_value="none"),
                               OneHotEncoder(handle_unknown="ignore")), ["c"])]),
        LogisticRegression())


@pytest.mark.parametrize("selector", [False, True], ids=["names", "selector"])
@pytest.mark.parametrize("weights, gaps", [(False, False), (True, False), (False, True)])
def test_the_zoo_fits_an_estimator_picking_columns_by_name_on_a_frame(mlflow_home, weights, gaps, selector):
    # Its fit was handed a matrix: "Specifying the columns using strings is only supported for dataframes".
    dataset = _mixed(weights, gaps)
    y, w = _target(dataset, "train")
    hand = _by_name_pipeline(selector).fit(_frame(dataset, "train"), y, logisticregression__sample_weight=w)
    model = KvSKLearnClassifier(_by_name_pipeline(selector), name="p")
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.train("p")
    assert zoo.leaderboard().loc["p", "test AUC"] == pytest.approx(_hand_auc(hand, dataset, None))
    # A matrix given outside the package holds the features in the model's own order.
    X = dataset.get_X_y_data("test")[0]
    np.testing.assert_allclose(model.predict_proba(X), hand.predict_proba(_frame(dataset, "test")))
    zoo.register("p")
    loaded = zoo.load_registered_model("p")
    assert LocalTestSuite(dataset=dataset, model=loaded).diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(_hand_auc(hand, dataset, None))


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_a_tuner_fits_an_estimator_picking_columns_by_name_on_frames_in_every_worker(mlflow_home, backend, n_jobs):
    # "All the 6 fits failed": each copy's fit was handed a matrix.
    dataset = _mixed(weights=True)
    by_position = make_pipeline(ColumnTransformer([("numbers", StandardScaler(), [0, 1]),
                                                   ("text", OneHotEncoder(handle_unknown="ignore"), [2])]),
                                LogisticRegression())
    tables = []
    for estimator in (by_position, _by_name_pipeline()):
        with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
            result = ModelTuneGridSearch(dataset, KvSKLearnClassifier(estimator, name="p")).run(
                param_grid={"logisticregression__C": [0.1, 1.0]}, cv=3)
        tables.append(result.table.drop(columns="Time"))
    pd.testing.assert_frame_equal(tables[1], tables[0])


class FirstColumns(BaseEstimator, TransformerMixin):
    """A step of the user's own that reads a matrix by position."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X[:, :3]


# Estimators that train on the data set's matrix today, the odd feature names of the data set
# included (XGBoost refuses "[", "]" and "<" in a frame's columns, LightGBM JSON's own characters).
TRAINED_ON_MATRICES = {
    "step of the user's own": lambda: make_pipeline(SimpleImputer(), FirstColumns(), LogisticRegression()),
    "columns by position": lambda: make_pipeline(ColumnTransformer([("s", StandardScaler(), [0, 1])],
                                                                   remainder="passthrough"),
                                                 SimpleImputer(), LogisticRegression()),
    "forest": lambda: make_pipeline(SimpleImputer(), RandomForestClassifier(n_estimators=10, random_state=0,
                                                                            n_jobs=1)),
    "histogram boosting": lambda: HistGradientBoostingClassifier(max_iter=10, random_state=0),
    "xgboost": KINDS["xgboost"],
    "lightgbm": KINDS["lightgbm"],
    "catboost": KINDS["catboost"],
}


@pytest.mark.parametrize("weights, gaps", [(False, False), (True, True)])
@pytest.mark.parametrize("kind", list(TRAINED_ON_MATRICES))
def test_an_estimator_trained_on_a_matrix_is_trained_on_it_as_before(mlflow_home, kind, weights, gaps):
    dataset = _dataset(weights, gaps, names=["a[0]", "b<1", 'c"d', "e:f,g"])
    X, y, w = dataset.get_X_y_data("train")
    hand = KvSKLearnClassifier(TRAINED_ON_MATRICES[kind](), name="hand").fit(X, np.ravel(y), sample_weight=w)
    model = KvSKLearnClassifier(TRAINED_ON_MATRICES[kind](), name="m")
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.train("m")
    test_X = dataset.get_X_y_data("test")[0]
    np.testing.assert_array_equal(model.predict_proba(test_X), hand.predict_proba(test_X))
    assert not hasattr(model.estimator, "feature_names_in_")


# -- categories -------------------------------------------------------------------------------------

def _on_categories(kind, frame):
    frame = frame.copy()
    if kind == "catboost":
        frame["c"] = frame["c"].astype(str)
    else:
        frame["c"] = frame["c"].astype("category")
    return frame


CATEGORY_KINDS = {
    "lightgbm": lambda: LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1, min_child_samples=5),
    "xgboost": lambda: XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1, enable_categorical=True),
    "histogram boosting": lambda: HistGradientBoostingClassifier(max_iter=20, categorical_features="from_dtype"),
    "catboost": lambda: CatBoostClassifier(iterations=20, verbose=0, thread_count=1, allow_writing_files=False,
                                           cat_features=["c"]),
}


def _fitted_on_categories(kind, dataset, columns=None):
    y, _ = _target(dataset, "train")
    return CATEGORY_KINDS[kind]().fit(_on_categories(kind, _frame(dataset, "train", columns)), y)


def _categories_auc(estimator, kind, dataset, columns=None):
    # The user's own test rows: categories of the categories the model was fitted on.
    y, w = _target(dataset, "test")
    frame = _on_categories(kind, _frame(dataset, "test", columns))
    if kind != "catboost":
        frame["c"] = frame["c"].astype(_on_categories(kind, _frame(dataset, "train"))["c"].dtype)
    return roc_auc_score(y, estimator.predict_proba(frame)[:, 1], sample_weight=w)


# CatBoost takes no missing category (it is told to write them as text), from the user or from the data set.
@pytest.mark.parametrize("held", ["categories", "text"])
@pytest.mark.parametrize("kind, weights, gaps", [(kind, weights, gaps) for kind in CATEGORY_KINDS
                                                 for weights, gaps in [(False, False), (True, False), (False, True)]
                                                 if not (kind == "catboost" and gaps)])
def test_a_model_fitted_on_categories_is_given_categories(mlflow_home, kind, weights, gaps, held):
    # LightGBM: "train and valid dataset categorical_feature do not match"; XGBoost: "could not convert string
    # to float: 'b'". Histogram boosting and CatBoost took the text, and still do.
    dataset = _mixed(weights, gaps, category=held == "categories")
    estimator = _fitted_on_categories(kind, dataset)
    hand = _categories_auc(estimator, kind, dataset)
    model = KvSKLearnClassifier(estimator, name="m")
    assert LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(hand)
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("m")
    loaded = zoo.load_registered_model("m")
    suite = LocalTestSuite(dataset=dataset, model=loaded, models=[loaded])
    assert suite.compare_accuracy_table().value[loaded.name]["AUC"]["test"] == pytest.approx(hand)


@pytest.mark.parametrize("kind", ["lightgbm", "xgboost"])
def test_a_model_fitted_on_renamed_categories_is_given_categories_by_position(mlflow_home, kind):
    dataset = _mixed()
    columns = ["a", "b", "c"]
    estimator = _fitted_on_categories(kind, dataset, columns)
    with pytest.warns(UserWarning, match="by position"):
        suite = LocalTestSuite(dataset=dataset, model=KvSKLearnClassifier(estimator, name="m"))
    assert suite.diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(_categories_auc(estimator, kind, dataset, columns))


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
@pytest.mark.parametrize("kind", ["lightgbm", "xgboost"])
def test_permutation_importance_gives_categories_in_every_worker(mlflow_home, kind, backend, n_jobs):
    dataset = _mixed()
    suite = LocalTestSuite(dataset=dataset, model=KvSKLearnClassifier(_fitted_on_categories(kind, dataset), name="m"))
    expected = suite.explain_pfi(n_repeats=3).table
    with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
        table = suite.explain_pfi(n_repeats=3).table
    pd.testing.assert_frame_equal(table, expected)
    assert expected.set_index("Name").loc["c", "Importance"] > 0.01


@pytest.mark.parametrize("holder", [
    lambda estimator: GridSearchCV(estimator, {"max_depth": [2, 3]}, cv=2),
    lambda estimator: make_pipeline(estimator),
    lambda estimator: GridSearchCV(make_pipeline(estimator), {"lgbmclassifier__max_depth": [2, 3]}
                                   if isinstance(estimator, LGBMClassifier) else {"xgbclassifier__max_depth": [2, 3]},
                                   cv=2),
], ids=["search", "pipeline", "search of a pipeline"])
@pytest.mark.parametrize("kind", ["lightgbm", "xgboost"])
def test_a_search_or_pipeline_fitted_on_categories_is_given_categories(mlflow_home, kind, holder):
    dataset = _mixed()
    y, _ = _target(dataset, "train")
    estimator = holder(CATEGORY_KINDS[kind]()).fit(_on_categories(kind, _frame(dataset, "train")), y)
    suite = LocalTestSuite(dataset=dataset, model=KvSKLearnClassifier(estimator, name="m"))
    assert suite.diagnose_accuracy_table().table.loc["test", "AUC"] == pytest.approx(
        _categories_auc(estimator, kind, dataset))


def test_a_frame_of_text_given_to_a_model_fitted_on_categories_is_read_as_its_categories(mlflow_home):
    dataset = _mixed()
    estimator = _fitted_on_categories("lightgbm", dataset)
    test = _frame(dataset, "test")
    # A frame of its own columns in another order, the categories as text.
    np.testing.assert_allclose(KvSKLearnClassifier(estimator, name="m").predict_proba(test[["c", "x2", "x1"]]),
                               estimator.predict_proba(_on_categories("lightgbm", test)))
