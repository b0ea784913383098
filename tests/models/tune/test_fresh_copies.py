"""A search of a model not known to keep what it learns in itself fits each fold on a fresh copy of
the model as it was when the search began, made in the tuning process, and leaves every class,
function and module of the user's session the very object it was; the model is named as the user
named it, and one whose answers the tests cannot read is refused as the test suite refuses it."""

from __future__ import annotations

import json
import os
import pickle
import subprocess
import sys
import types
import warnings
import weakref

import joblib
import numpy as np
import pytest
import torch
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from tests.models.tune.test_model_after_search import (TUNERS, WORKERS, answers, dataset, folds, split_scores, tuned,
                                                       zoo_trained)

from kavrin.models.base import refuse_unable
from kavrin.models.tune import ModelTuneGridSearch
from kavrin.models.wrappers.api import (kavrin_arbitrary_classifier, kavrin_arbitrary_regressor,
                                        kavrin_sklearn_classifier)
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite

pytestmark = pytest.mark.usefixtures("mlflow_home")


# -- the user's session: a notebook cell's classes, functions and globals ------------------------

# What a notebook cell defines: its classes and functions live in a namespace no import reaches, and
# read the cell's globals (the columns a model is fitted on) when they run.
CELL = '''
import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

COLUMNS = [0, 1, 2]


def scaled_logit(X, y, sample_weight, C):
    return make_pipeline(StandardScaler(), LogisticRegression(C=C)).fit(
        np.asarray(X)[:, COLUMNS], y, logisticregression__sample_weight=sample_weight)


class Trainer:
    """A training function given as an object of the cell's class."""

    def __init__(self, store):
        self.store = store

    def __call__(self, X, y, sample_weight, C=1.0):
        self.store["logit"] = scaled_logit(X, y, sample_weight, C)


def proba_of(store):
    return lambda X: store["logit"].predict_proba(np.asarray(X)[:, COLUMNS])


class CellModel(ClassifierMixin, BaseEstimator):
    """A model class of the cell's own, whose store is set after construction."""

    def __init__(self, C=1.0):
        self.C = C

    def fit(self, X, y, sample_weight=None):
        self.box["logit"] = scaled_logit(X, y, sample_weight, self.C)
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        return self.box["logit"].predict_proba(np.asarray(X)[:, COLUMNS])
'''


@pytest.fixture
def cell():
    """The namespace of a notebook cell that ran ``CELL``."""
    module = types.ModuleType("kavrin_notebook_cell")
    exec(compile(CELL, "<notebook cell>", "exec"), module.__dict__)
    return module


def callable_object(cell):
    store = {}
    return kavrin_arbitrary_classifier(cell.proba_of(store), cell.Trainer(store), name="kept", C=1.0)


def own_model_class(cell):
    model = cell.CellModel()
    model.box = {}
    return kavrin_sklearn_classifier(model, name="kept")


CELL_FORMS = {"callable object of the cell's class": callable_object, "model class of the cell's own": own_model_class}


def session_of(cell):
    """Every object of the cell's namespace, and what each class and function the cell defines holds."""
    def own(value):
        return getattr(value, "__module__", None) == cell.__name__

    return {name: (value, dict(vars(value)) if isinstance(value, type) and own(value) else None,
                   getattr(value, "__globals__", None) if own(value) else None, getattr(value, "__code__", None))
            for name, value in vars(cell).items() if not name.startswith("__")}


def assert_session_untouched(cell, before):
    now = session_of(cell)
    assert now.keys() == before.keys()
    for name, (value, attributes, globals_, code) in before.items():
        assert now[name][0] is value, name
        if attributes is not None:
            # Not a method of the class set anew, bound to a copy of the cell's globals. (Pickling or
            # copying an instance, as any copy does, caches the names of its slots on the class.)
            assert vars(value).keys() - {"__slotnames__"} == attributes.keys() - {"__slotnames__"}
            assert all(vars(value)[key] is item for key, item in attributes.items()), name
            for method in attributes.values():
                if isinstance(method, types.FunctionType):
                    assert method.__globals__ is cell.__dict__
        if globals_ is not None:
            assert now[name][2] is cell.__dict__ and now[name][3] is code, name


def cell_hand_aucs(data, C, columns, n_rows):
    X, y, w = data.get_X_y_data("train")
    y = y.ravel()
    scores = []
    for train, test in folds(n_rows):
        logit = make_pipeline(StandardScaler(), LogisticRegression(C=C)).fit(
            X[train][:, columns], y[train], logisticregression__sample_weight=None if w is None else w[train])
        scores.append(roc_auc_score(y[test], logit.predict_proba(X[test][:, columns])[:, 1],
                                    sample_weight=None if w is None else w[test]))
    return scores


def cell_search(data, model, backend, n_jobs):
    n_rows = len(data.get_X_y_data("train")[1])
    result, _ = tuned("grid", data, model, "C", [0.01, 1.0], backend=backend, n_jobs=n_jobs, metric="AUC",
                      cv=folds(n_rows))
    return split_scores(result), n_rows


@pytest.mark.parametrize("form", list(CELL_FORMS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("weighted", [True, False])
def test_a_search_leaves_a_notebook_cells_classes_as_they_were_and_later_fits_read_its_globals(
        cell, form, backend, n_jobs, weighted):
    data = dataset("classification", weighted)
    before = session_of(cell)
    model = CELL_FORMS[form](cell)
    trained = zoo_trained(model, data)
    (params, scores), n_rows = cell_search(data, model, backend, n_jobs)
    assert_session_untouched(cell, before)
    np.testing.assert_array_equal(answers(model, data), trained)
    expected = [cell_hand_aucs(data, setting["C"], [0, 1, 2], n_rows) for setting in params]
    np.testing.assert_allclose(scores, np.array(expected).T, rtol=1e-12)
    # The cell's global changes: a new model of its class reads it, in a zoo and in a search.
    cell.COLUMNS = [0, 1]
    again = CELL_FORMS[form](cell)
    zoo = LocalModelZoo(data)
    zoo.add_model(again, name="kept")
    zoo.train("kept")
    X, y, w = data.get_X_y_data("train")
    by_hand = make_pipeline(StandardScaler(), LogisticRegression()).fit(X[:, [0, 1]], y.ravel(),
                                                                        logisticregression__sample_weight=w)
    test_X, test_y, test_w = data.get_X_y_data("test")
    assert zoo.run_logs["kept"]["test AUC"] == pytest.approx(roc_auc_score(
        test_y.ravel(), by_hand.predict_proba(test_X[:, [0, 1]])[:, 1], sample_weight=test_w), rel=1e-12)
    (params, scores), _ = cell_search(data, again, backend, n_jobs)
    expected = [cell_hand_aucs(data, setting["C"], [0, 1], n_rows) for setting in params]
    np.testing.assert_allclose(scores, np.array(expected).T, rtol=1e-12)
    assert len({tuple(column) for column in scores.T}) == 2


# The same, written as a user writes it in a script or a notebook: the classes live in __main__.
SCRIPT = '''
import json, warnings
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from kavrin.data.dataset import LocalDataSet
from kavrin.models.tune import ModelTuneGridSearch
from kavrin.models.wrappers.api import kavrin_arbitrary_classifier
from kavrin.models.zoo import LocalModelZoo

warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(300, 8)), columns=["x%d" % i for i in range(8)])
frame["y"] = ((frame.x0 - frame.x1 + frame.x2 * frame.x3 + rng.normal(size=300)) > 0).astype(int)
data = LocalDataSet(name="d")
data.load_dataframe(frame)
data.set_target("y")
data.set_task_type("Classification")
data.set_random_split(test_ratio=0.3, random_state=0)
COLUMNS = list(range(8))
STORE = {}


class Trainer:
    def __call__(self, X, y, sample_weight, C=1.0):
        STORE["m"] = make_pipeline(StandardScaler(), LogisticRegression(C=C)).fit(np.asarray(X)[:, COLUMNS], y)


def proba(X):
    return STORE["m"].predict_proba(np.asarray(X)[:, COLUMNS])


def folds(n):
    positions = np.arange(n)
    return [(positions[positions % 3 != k], positions[positions % 3 == k]) for k in range(3)]


X, y, _ = data.get_X_y_data("train")
y = y.ravel()
test_X, test_y, _ = data.get_X_y_data("test")


def by_hand(C):
    return [roc_auc_score(y[te], make_pipeline(StandardScaler(), LogisticRegression(C=C)).fit(
        X[tr][:, COLUMNS], y[tr]).predict_proba(X[te][:, COLUMNS])[:, 1]) for tr, te in folds(len(y))]


def searched(model):
    record = ModelTuneGridSearch(data, model).run({"C": [0.01, 1.0]}, cv=folds(len(y))).value
    return [[record["split%d_test_AUC" % k][i] for k in range(3)] for i in range(2)]


call = Trainer.__call__
first = searched(kavrin_arbitrary_classifier(proba, Trainer(), name="g", C=1.0))
found = {"untouched": Trainer.__call__ is call and call.__globals__ is globals(), "first": first,
         "first by hand": [by_hand(0.01), by_hand(1.0)]}
COLUMNS = [0, 1]
zoo = LocalModelZoo(data)
zoo.add_model(kavrin_arbitrary_classifier(proba, Trainer(), C=1.0), name="g2")
zoo.train("g2")
hand = make_pipeline(StandardScaler(), LogisticRegression()).fit(X[:, COLUMNS], y)
found.update({"zoo": zoo.run_logs["g2"]["test AUC"],
              "zoo by hand": roc_auc_score(test_y.ravel(), hand.predict_proba(test_X[:, COLUMNS])[:, 1]),
              "second": searched(zoo.get_model("g2")), "second by hand": [by_hand(0.01), by_hand(1.0)]})
print(json.dumps(found))
'''


def test_a_search_leaves_the_classes_of_a_script_as_they_were(tmp_path):
    script = tmp_path / "validation.py"
    script.write_text(SCRIPT)
    env = {**os.environ, "MLFLOW_HOME": str(tmp_path / "store")}
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    found = json.loads(run.stdout.strip().splitlines()[-1])
    assert found["untouched"] is True
    np.testing.assert_allclose(found["first"], found["first by hand"], rtol=1e-12)
    assert found["zoo"] == pytest.approx(found["zoo by hand"], rel=1e-12)
    np.testing.assert_allclose(found["second"], found["second by hand"], rtol=1e-12)
    assert found["second"] != found["first"]


# -- every fit starts from the model as it was ------------------------------------------------------


class Alive:
    """An object a model holds, which counts the copies of itself alive in the process."""

    alive = weakref.WeakSet()
    most = 0

    def __init__(self):
        # A number, which every copy holds alike.
        self.token = id(self)
        Alive.alive.add(self)

    def __setstate__(self, state):
        self.__dict__.update(state)
        Alive.alive.add(self)

    def seen(self):
        Alive.most = max(Alive.most, sum(other.token == self.token for other in Alive.alive))


def torch_net_in_a_closure():
    """A net built once and trained on at every call, as a net is usually wrapped: 30 epochs of Adam
    over every row, without starting again."""
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(3, 8), torch.nn.Tanh(), torch.nn.Linear(8, 1)).double()
    optimizer = torch.optim.Adam(net.parameters(), lr=0.05)
    alive = Alive()

    def fit(X, y, sample_weight, tag=0):
        alive.seen()
        rows, target = torch.as_tensor(np.asarray(X, dtype=float)), torch.as_tensor(np.asarray(y, dtype=float))
        weight = None if sample_weight is None else torch.as_tensor(np.asarray(sample_weight, dtype=float))
        for _ in range(30):
            optimizer.zero_grad()
            torch.nn.functional.binary_cross_entropy_with_logits(net(rows).squeeze(1), target, weight=weight).backward()
            optimizer.step()

    def proba(X):
        with torch.no_grad():
            positive = torch.sigmoid(net(torch.as_tensor(np.asarray(X, dtype=float)))).numpy().ravel()
        return np.column_stack([1 - positive, positive])

    return kavrin_arbitrary_classifier(proba, fit, name="kept", tag=0)


def warm_mlp_in_a_closure():
    mlp = MLPClassifier(hidden_layer_sizes=(6,), max_iter=15, warm_start=True, random_state=0)
    alive = Alive()

    def fit(X, y, sample_weight, tag=0):
        alive.seen()
        mlp.fit(X, y)

    return kavrin_arbitrary_classifier(lambda X: mlp.predict_proba(X), fit, name="kept", tag=0)


class NetHolder:
    """A net kept by an object whose bound methods train and read it, of a class a module defines
    (so that a model of it can be stored and loaded back)."""

    def __init__(self):
        torch.manual_seed(1)
        self.net = torch.nn.Linear(3, 1).double()
        self.optimizer = torch.optim.SGD(self.net.parameters(), lr=0.5)
        self.alive = Alive()

    def fit(self, X, y, sample_weight, tag=0):
        self.alive.seen()
        rows, target = torch.as_tensor(np.asarray(X, dtype=float)), torch.as_tensor(np.asarray(y, dtype=float))
        for _ in range(10):
            self.optimizer.zero_grad()
            torch.nn.functional.binary_cross_entropy_with_logits(self.net(rows).squeeze(1), target).backward()
            self.optimizer.step()

    def predict_proba(self, X):
        with torch.no_grad():
            positive = torch.sigmoid(self.net(torch.as_tensor(np.asarray(X, dtype=float)))).numpy().ravel()
        return np.column_stack([1 - positive, positive])


def net_of_an_object():
    holder = NetHolder()
    return kavrin_arbitrary_classifier(holder.predict_proba, holder.fit, name="kept", tag=0)


TRAINED_ON = {"torch net in a closure": torch_net_in_a_closure, "warm-started MLP in a closure": warm_mlp_in_a_closure,
              "net of an object's bound methods": net_of_an_object}


def fold_aucs_from(make_copy, data):
    """The AUC of each fold of a copy of the model as it was, fitted once on the fold's rows."""
    X, y, w = data.get_X_y_data("train")
    y = y.ravel()
    scores = []
    for train, test in folds(len(y)):
        model = make_copy()
        model.fit(X[train], y[train], sample_weight=None if w is None else w[train])
        scores.append(roc_auc_score(y[test], model.predict_proba(X[test])[:, 1],
                                    sample_weight=None if w is None else w[test]))
    return scores


@pytest.mark.parametrize("form", list(TRAINED_ON))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("weighted", [True, False])
def test_identical_candidates_of_a_net_trained_on_score_alike_each_from_the_model_as_it_was(
        form, backend, n_jobs, weighted):
    data = dataset("classification", weighted)
    model = TRAINED_ON[form]()
    Alive.most = 0
    n_rows = len(data.get_X_y_data("train")[1])
    result, _ = tuned("grid", data, model, "tag", [0, 0, 0, 0], backend=backend, n_jobs=n_jobs, metric="AUC",
                      cv=folds(n_rows))
    _, scores = split_scores(result)
    # Four candidates alike: none goes on from the training of the one before it, and the first
    # ranked is the first run, not the last.
    assert (scores == scores[:, :1]).all()
    assert list(result.table.index) == [0, 1, 2, 3]
    np.testing.assert_allclose(scores[:, 0], fold_aucs_from(TRAINED_ON[form], data), rtol=1e-9)
    # One copy alive beside the model at any fit.
    assert Alive.most == 2


def test_a_net_trained_on_that_a_zoo_stored_and_loaded_back_is_searched_from_its_stored_state():
    data = dataset("classification", weighted=False)
    zoo = LocalModelZoo(data)
    zoo.add_model(net_of_an_object(), name="kept")
    zoo.train("kept")
    zoo.register("kept")
    loaded = zoo.load_registered_model("kept")
    stored = pickle.dumps(loaded)
    n_rows = len(data.get_X_y_data("train")[1])
    result, said = tuned("grid", data, loaded, "tag", [0, 0], metric="AUC", cv=folds(n_rows))
    _, scores = split_scores(result)
    np.testing.assert_allclose(scores[:, 0], fold_aucs_from(lambda: pickle.loads(stored), data), rtol=1e-9)
    assert (scores == scores[:, :1]).all()
    assert said == []
    np.testing.assert_array_equal(answers(loaded, data), answers(pickle.loads(stored), data))


# -- models of the user's own classes ----------------------------------------------------------------

NOTEBOOK = {}


class WritesANotebookDict(ClassifierMixin, BaseEstimator):
    """An estimator of the user's own whose fit keeps what it learns in a dictionary of the notebook's."""

    def __init__(self, max_depth=3):
        self.max_depth = max_depth

    def fit(self, X, y, sample_weight=None):
        NOTEBOOK["tree"] = DecisionTreeClassifier(max_depth=self.max_depth, random_state=0).fit(
            X, y, sample_weight=sample_weight)
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        return NOTEBOOK["tree"].predict_proba(X)


class OwnTree(DecisionTreeClassifier):
    """A scikit-learn tree of the user's own class."""


@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("weighted", [True, False])
def test_an_estimator_of_the_users_own_is_searched_one_fit_at_a_time_and_named_where_it_changed(
        backend, n_jobs, weighted):
    data = dataset("classification", weighted)
    plain = split_scores(tuned("grid", data, kavrin_sklearn_classifier(DecisionTreeClassifier(random_state=0),
                                                                       name="tree"), "max_depth", [1, 5], cv=3)[0])
    own = kavrin_sklearn_classifier(OwnTree(random_state=0), name="kept")
    result, said = tuned("grid", data, own, "max_depth", [1, 5], backend=backend, n_jobs=n_jobs, cv=3)
    assert split_scores(result)[0] == plain[0]
    np.testing.assert_array_equal(split_scores(result)[1], plain[1])
    reason = "its estimator is of a class of your own (OwnTree), which is not known to keep what it learns in itself"
    assert said == ([] if n_jobs == 1 else [
        "The model 'kept' is tuned one fit at a time in this process, not 2 at once: %s, so each fold is fitted and "
        "then scored before the next fit starts. Pass n_jobs=1 to tune it without this warning." % reason])
    # One that keeps what it learns in the notebook: scored right, and the notebook's dictionary is
    # left as it was, since its fits wrote copies of it.
    writing = kavrin_sklearn_classifier(WritesANotebookDict(), name="kept")
    trained = zoo_trained(writing, data)
    kept = NOTEBOOK["tree"]
    result, said = tuned("grid", data, writing, "max_depth", [1, 5], backend=backend, n_jobs=n_jobs, cv=3)
    np.testing.assert_array_equal(split_scores(result)[1], plain[1])
    assert said == ([] if n_jobs == 1 else [said[0]])
    assert NOTEBOOK["tree"] is kept
    np.testing.assert_array_equal(answers(writing, data), trained)
    refuse_unable([writing], data)


# -- the model named as the user named it --------------------------------------------------------------


def shared_tree(folder, name=None):
    # Its tree lives in a file: a search's fits change what it predicts with.
    path = folder / "tree.pickle"

    def fit(X, y, sample_weight, max_depth=3):
        path.write_bytes(pickle.dumps(DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y)))

    return kavrin_arbitrary_classifier(lambda X: pickle.loads(path.read_bytes()).predict_proba(X), fit, name=name,
                                       max_depth=3)


# in_zoo: the name the model is added to a zoo under (None: its own), False where it is in none.
@pytest.mark.parametrize("own, in_zoo, named, training", [
    (None, "g", "'g'", "zoo.train('g')"),
    ("kept", None, "'kept'", "zoo.train('kept')"),
    ("kept", "g", "'kept'", "zoo.train('g')"),
    (None, False, "of type KvClassifier", "zoo.add_model(model, name='m'); zoo.train('m')"),
    ("kept", False, "'kept'", "zoo.add_model(model); zoo.train('kept')"),
])
def test_the_warnings_of_a_search_name_the_model_as_the_user_named_it(tmp_path, own, in_zoo, named, training):
    data = dataset("classification", weighted=False)
    model = shared_tree(tmp_path, own)
    if in_zoo is False:
        X, y, _ = data.get_X_y_data("train")
        model.fit(X, y.ravel())
    else:
        zoo = LocalModelZoo(data)
        zoo.add_model(model, name=in_zoo)
        zoo.train(in_zoo or own)
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend="threading"):
        warnings.simplefilter("always")
        ModelTuneGridSearch(data, model).run({"max_depth": [1, 5]}, cv=3, n_jobs=2)
    said = [str(warning.message) for warning in caught if str(warning.message).startswith("The model")]
    assert [text.split(" is tuned")[0].split(" does not")[0] for text in said] == ["The model " + named] * 2
    assert said[1].endswith("for example with a model zoo (%s) or with its own fit(X, y)." % training)


# -- answers the tests cannot read ------------------------------------------------------------------------

HELD = {}


def fit_held(X, y, sample_weight, C=1.0):
    HELD["logit"] = LogisticRegression(C=C).fit(X, y)


def positive_column(X):
    proba = HELD["logit"].predict_proba(X) if "logit" in HELD else np.full((len(X), 2), 0.5)
    return proba[:, 1:]


UNREAD = {
    "one column of probabilities": (kavrin_arbitrary_classifier, positive_column, "classification",
                                    "its predict_proba gives values of shape (5, 1) for 5 rows, where the tests read "),
    "a vector of probabilities": (kavrin_arbitrary_classifier, lambda X: positive_column(X).ravel(), "classification",
                                  "its predict_proba gives values of shape (5,) for 5 rows, where the tests read "),
    "two columns of predictions": (kavrin_arbitrary_regressor, lambda X, C=1.0: np.column_stack([X[:, 0], X[:, 1]]),
                                   "regression", "its predict gives values of shape (5, 2) for 5 rows, where the tests "
                                                 "read "),
}


@pytest.mark.parametrize("kind", list(UNREAD))
@pytest.mark.parametrize("tuner", list(TUNERS))
def test_a_model_whose_answers_the_tests_cannot_read_is_refused_by_name_before_any_fit_as_the_suite_refuses_it(
        kind, tuner):
    wrap, answer, task, why = UNREAD[kind]
    data = dataset(task, weighted=False)
    fits = []
    model = wrap(answer, lambda X, y, sample_weight, C=1.0: fits.append(C), name="one", C=1.0)
    with pytest.raises(NotFittedError) as suite:
        LocalTestSuite(dataset=data, model=model)
    with pytest.raises(NotFittedError) as search:
        tuned(tuner, data, model, "C", [0.01, 1.0], cv=3)
    assert str(search.value) == str(suite.value)
    assert str(search.value).startswith("Model 'one' cannot predict: " + why)
    assert fits == []


def test_a_model_that_answers_so_only_once_trained_is_refused_at_every_fit_by_name():
    data = dataset("classification", weighted=False)
    store = {}

    def fit(X, y, sample_weight, C=1.0):
        store["logit"] = LogisticRegression(C=C).fit(X, y)

    model = kavrin_arbitrary_classifier(lambda X: store["logit"].predict_proba(X)[:, 1:], fit, name="one", C=1.0)
    with pytest.raises(ValueError) as refused:
        tuned("grid", data, model, "C", [0.01, 1.0], cv=3)
    assert str(refused.value).startswith(
        "All the 6 fits failed; the first one failed with: Model 'one' cannot predict: its predict_proba gives values "
        "of shape (5, 1) for 5 rows, where the tests read ")
    assert store == {}


def test_a_copy_refused_at_its_fit_is_named_as_the_zoo_names_the_model():
    data = dataset("classification", weighted=False)
    store = {}

    def fit(X, y, sample_weight, C=1.0):
        store["logit"] = LogisticRegression(C=C).fit(X, y)

    model = kavrin_arbitrary_classifier(lambda X: store["logit"].predict_proba(X)[:, 1:], fit, C=1.0)
    LocalModelZoo(data).add_model(model, name="z")
    with pytest.raises(ValueError) as refused:
        tuned("grid", data, model, "C", [0.01, 1.0], cv=3)
    assert "the first one failed with: Model 'z' cannot predict: " in str(refused.value)


# -- what a copy copies, and what it keeps ----------------------------------------------------------------


def shared_cells():
    """Two closures sharing a variable one of them rebinds, one that calls itself, one whose variable
    is not bound yet, and arrays read-only and not in one piece."""
    held = None

    def fit(value):
        nonlocal held
        held = value

    def read():
        return held

    def countdown(n):
        return n if n <= 0 else countdown(n - 1)

    def later():
        return unbound  # noqa: F821 - bound after this closure is made, in no copy

    frozen = np.arange(6.0)
    frozen.flags.writeable = False
    box = {"fit": fit, "read": read, "countdown": countdown, "later": later, "frozen": frozen,
           "strided": np.arange(12.0).reshape(3, 4)[:, ::2], "table": np.ones((50, 3)), "module": np,
           "class": LogisticRegression, "function": roc_auc_score}
    if False:
        unbound = None
    return box


def test_a_copy_copies_what_the_model_holds_and_keeps_what_the_session_owns():
    from kavrin.models.tune.one_at_a_time import _Snapshot

    box = shared_cells()
    snapshot = _Snapshot(box)
    try:
        first, second = snapshot.copy(), snapshot.copy()
    finally:
        snapshot.close()
    for copied in (first, second):
        # The closures are new, over cells of their own that they still share with each other.
        assert copied["fit"] is not box["fit"] and copied["fit"].__code__ is box["fit"].__code__
        assert copied["fit"].__globals__ is box["fit"].__globals__
        copied["fit"]("fitted")
        assert copied["read"]() == "fitted"
        assert copied["countdown"](3) == 0 and copied["countdown"] is not box["countdown"]
        with pytest.raises(NameError):
            copied["later"]()
        # What the session owns is the very object.
        assert copied["module"] is np and copied["class"] is LogisticRegression
        assert copied["function"] is roc_auc_score
        # Arrays of their own, as writable as they were.
        for key in ("frozen", "strided", "table"):
            np.testing.assert_array_equal(copied[key], box[key])
            assert not np.shares_memory(copied[key], box[key])
            assert copied[key].flags.writeable == box[key].flags.writeable
        copied["table"][:] = 0
    assert box["read"]() is None and first["read"]() == second["read"]() == "fitted"
    assert (box["table"] == 1).all() and not np.shares_memory(first["table"], second["table"])
