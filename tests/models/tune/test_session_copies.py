"""A search fits every candidate on fresh copies of the model and of what its code reads of the
session (the notebook's or a module's objects its functions and its classes' methods name, their
default arguments, the objects its methods are bound to), copied together; every name holds its
own object again when the search ends, what no copy can be made of is shared, and no copy outlives
the search."""

from __future__ import annotations

import contextlib
import copy
import gc
import importlib
import pathlib
import pickle
import sqlite3
import sys
import tempfile
import threading
import types
import warnings
import weakref

import joblib
import numpy as np
import pytest
import torch
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import make_scorer, roc_auc_score
from sklearn.model_selection import GridSearchCV
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from tests.models.tune.test_model_after_search import (TUNERS, WORKERS, answers, dataset, folds, hand_split_aucs,
                                                       split_scores, tuned, zoo_trained)

from kavrin.models.base import refused_fit_text
from kavrin.models.tune.one_at_a_time import why_one_at_a_time
from kavrin.models.wrappers.api import kavrin_arbitrary_classifier, kavrin_sklearn_classifier
from kavrin.models.zoo import LocalModelZoo

pytestmark = pytest.mark.usefixtures("mlflow_home")


def logit(C):
    return LogisticRegression(C=C)


class scaled_logit:  # noqa: N801 - made as logit is
    """A scaled logistic regression, as a hand cross-validation fits it: the weights to its last step."""

    def __init__(self, C):
        self.pipeline = make_pipeline(StandardScaler(), LogisticRegression(C=C))

    def fit(self, X, y, sample_weight=None):
        fitted(self.pipeline, X, y, sample_weight)
        return self

    def predict_proba(self, X):
        return self.pipeline.predict_proba(X)


def fitted(learner, X, y, sample_weight):
    if isinstance(learner, Pipeline):
        return learner.fit(X, y, logisticregression__sample_weight=sample_weight)
    return learner.fit(X, y, sample_weight=sample_weight)


# -- the usual notebook forms: objects at the notebook's level, which the functions name --------------

# A notebook's estimator, trained by its training function and read by its probability function.
LR = LogisticRegression()


def fit_notebook_estimator(X, y, sample_weight, C=1.0):
    fitted(LR.set_params(C=C), X, y, sample_weight)


def proba_of_notebook_estimator(X):
    return LR.predict_proba(X)


# A notebook's pipeline, set and trained the same way.
PIPE = make_pipeline(StandardScaler(), LogisticRegression())


def fit_notebook_pipeline(X, y, sample_weight, C=1.0):
    fitted(PIPE.set_params(logisticregression__C=C), X, y, sample_weight)


def proba_of_notebook_pipeline(X):
    return PIPE.predict_proba(X)


# A notebook's dictionary, written by the training function.
STORE = {}


def fit_into_notebook_dict(X, y, sample_weight, C=1.0):
    STORE["logit"] = fitted(logit(C), X, y, sample_weight)


def proba_from_notebook_dict(X):
    return STORE["logit"].predict_proba(X)


# A closure at the notebook's level, keeping what it is given in a dictionary of its own.
def keeper():
    box = {}

    def keep(value=None):
        if value is not None:
            box["logit"] = value
        return box["logit"]

    return keep, box


KEEP, KEEP_BOX = keeper()


def fit_into_a_notebook_closure(X, y, sample_weight, C=1.0):
    KEEP(fitted(logit(C), X, y, sample_weight))


def proba_from_a_notebook_closure(X):
    return KEEP().predict_proba(X)


# A helper module of the user's, holding its estimator, and a notebook cell's namespace doing the same.
HELPER = '''
from sklearn.linear_model import LogisticRegression

LR = LogisticRegression()


def fit(X, y, sample_weight, C=1.0):
    LR.set_params(C=C).fit(X, y, sample_weight=sample_weight)


def proba(X):
    return LR.predict_proba(X)
'''


@pytest.fixture
def helper(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    (tmp_path / "kavrin_helper_estimator.py").write_text(HELPER)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield importlib.import_module("kavrin_helper_estimator")
    sys.modules.pop("kavrin_helper_estimator", None)


def cell_namespace():
    cell = types.ModuleType("kavrin_notebook_cell")
    exec(compile(HELPER, "<notebook cell>", "exec"), cell.__dict__)
    return cell


def notebook(fit, proba, namespace, name):
    """A model of functions naming ``namespace[name]``; what a search must leave as it was."""
    return (lambda helper: (kavrin_arbitrary_classifier(proba, fit, name="kept", C=1.0), namespace, name))


def module_form(make_module):
    def make(helper):
        module = make_module(helper)
        return kavrin_arbitrary_classifier(module.proba, module.fit, name="kept", C=1.0), vars(module), "LR"

    return make


NOTEBOOK_FORMS = {
    "notebook estimator": (notebook(fit_notebook_estimator, proba_of_notebook_estimator, globals(), "LR"), logit),
    "notebook pipeline": (notebook(fit_notebook_pipeline, proba_of_notebook_pipeline, globals(), "PIPE"),
                          scaled_logit),
    "notebook dictionary": (notebook(fit_into_notebook_dict, proba_from_notebook_dict, globals(), "STORE"), logit),
    # What must stay as it was is the closure's dictionary, which no name of the functions holds.
    "notebook closure": (notebook(fit_into_a_notebook_closure, proba_from_a_notebook_closure, {"box": KEEP_BOX},
                                  "box"), logit),
    "helper module's estimator": (module_form(lambda helper: helper), logit),
    "notebook cell's estimator": (module_form(lambda helper: cell_namespace()), logit),
}


def snapshot_of(value):
    """What a search must leave of ``value``: the object, its attributes as objects, and its pickle
    (every value it holds, at any depth)."""
    return value, dict(value if isinstance(value, dict) else vars(value)), pickle.dumps(value)


def assert_untouched(value, snapshot):
    held, attributes, pickled = snapshot
    assert value is held
    now = value if isinstance(value, dict) else vars(value)
    assert now.keys() == attributes.keys() and all(now[key] is item for key, item in attributes.items())
    assert pickle.dumps(value) == pickled


def check_notebook_form(form, helper, tuner, backend, n_jobs, weighted):
    make, learner = NOTEBOOK_FORMS[form]
    data = dataset("classification", weighted)
    model, namespace, name = make(helper)
    before = zoo_trained(model, data)
    held = snapshot_of(namespace[name])
    n_rows = len(data.get_X_y_data("train")[1])
    result, said = tuned(tuner, data, model, "C", [0.01, 10.0], backend=backend, n_jobs=n_jobs, metric="AUC",
                         cv=folds(n_rows))
    params, scores = split_scores(result)
    expected = np.array([hand_split_aucs(data, learner, setting["C"]) for setting in params])
    np.testing.assert_allclose(scores, expected.T, rtol=1e-12)
    # The notebook's object is the very one it was, as the zoo trained it; nothing asks to train again.
    assert_untouched(namespace[name], held)
    assert not [text for text in said if "does not predict" in text]
    np.testing.assert_array_equal(answers(model, data), before)
    assert refused_fit_text(model) is None


@pytest.mark.parametrize("form", list(NOTEBOOK_FORMS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("weighted", [True, False])
def test_a_search_leaves_the_notebook_objects_its_functions_name_as_they_were(helper, form, backend, n_jobs,
                                                                               weighted):
    check_notebook_form(form, helper, "grid", backend, n_jobs, weighted)


@pytest.mark.parametrize("form", ["notebook estimator", "notebook dictionary", "helper module's estimator"])
@pytest.mark.parametrize("tuner", ["random", "optuna", "swarm"])
def test_every_tuner_leaves_the_notebook_objects_as_they_were(helper, form, tuner):
    check_notebook_form(form, helper, tuner, "threading", 2, weighted=True)


def test_a_version_registered_before_a_search_scores_as_it_was_registered():
    data = dataset("classification", weighted=False)
    model = kavrin_arbitrary_classifier(proba_of_notebook_pipeline, fit_notebook_pipeline, name="kept", C=1.0)
    zoo = LocalModelZoo(data)
    zoo.add_model(model)
    zoo.train("kept")
    zoo.register("kept")
    registered = zoo.run_logs["kept"]["test AUC"]
    n_rows = len(data.get_X_y_data("train")[1])
    tuned("grid", data, model, "C", [0.01, 10.0], cv=folds(n_rows))
    loaded = zoo.load_registered_model("kept")
    test_X, test_y, _ = data.get_X_y_data("test")
    assert roc_auc_score(test_y.ravel(), loaded.predict_proba(test_X)[:, 1]) == pytest.approx(registered, rel=1e-12)


# -- a net at the notebook's level, trained on at every call ---------------------------------------------

MLP = MLPClassifier(hidden_layer_sizes=(6,), max_iter=15, warm_start=True, random_state=0)


def fit_warm_mlp(X, y, sample_weight, tag=0):
    MLP.fit(X, y)


def proba_of_warm_mlp(X):
    return MLP.predict_proba(X)


torch.manual_seed(0)
NET = torch.nn.Sequential(torch.nn.Linear(3, 8), torch.nn.Tanh(), torch.nn.Linear(8, 1)).double()
OPTIMIZER = torch.optim.Adam(NET.parameters(), lr=0.05)


def fit_torch_net(X, y, sample_weight, tag=0):
    rows, target = torch.as_tensor(np.asarray(X, dtype=float)), torch.as_tensor(np.asarray(y, dtype=float))
    weight = None if sample_weight is None else torch.as_tensor(np.asarray(sample_weight, dtype=float))
    for _ in range(30):
        OPTIMIZER.zero_grad()
        torch.nn.functional.binary_cross_entropy_with_logits(NET(rows).squeeze(1), target, weight=weight).backward()
        OPTIMIZER.step()


def proba_of_torch_net(X):
    with torch.no_grad():
        positive = torch.sigmoid(NET(torch.as_tensor(np.asarray(X, dtype=float)))).numpy().ravel()
    return np.column_stack([1 - positive, positive])


class NetAsItWas:
    """The notebook's net, its optimiser and its training as they were: a hand fit from them."""

    def __init__(self, names):
        # Copied together, so that the optimiser's copy steps the net's copy.
        self.saved = copy.deepcopy({name: globals()[name] for name in names})

    def fit(self, X, y, sample_weight=None):
        # Fitted through the very functions, on deep copies put in the notebook's place.
        self.fresh = copy.deepcopy(self.saved)
        with names_holding(self.fresh):
            (fit_warm_mlp if "MLP" in self.fresh else fit_torch_net)(X, y, sample_weight)
        return self

    def predict_proba(self, X):
        with names_holding(self.fresh):
            return (proba_of_warm_mlp if "MLP" in self.fresh else proba_of_torch_net)(X)


@contextlib.contextmanager
def names_holding(values):
    kept = {name: globals()[name] for name in values}
    globals().update(values)
    try:
        yield
    finally:
        globals().update(kept)


NETS = {
    "warm-started MLP": (fit_warm_mlp, proba_of_warm_mlp, ("MLP",)),
    "torch net and its optimiser": (fit_torch_net, proba_of_torch_net, ("NET", "OPTIMIZER")),
}


def net_state(names):
    state = {}
    for name in names:
        value = globals()[name]
        if isinstance(value, torch.nn.Module):
            state[name] = (value, {key: tensor.clone() for key, tensor in value.state_dict().items()})
        elif isinstance(value, torch.optim.Optimizer):
            state[name] = (value, repr(value.state_dict()))
        else:
            state[name] = (value, pickle.dumps(value))
    return state


@pytest.mark.parametrize("net", list(NETS))
@pytest.mark.parametrize("backend, n_jobs", [("loky", 1), ("threading", 2), ("loky", 2)])
@pytest.mark.parametrize("weighted", [True, False])
def test_identical_candidates_of_a_notebook_net_trained_on_score_alike_from_the_net_as_it_was(net, backend, n_jobs,
                                                                                             weighted):
    fit, proba, names = NETS[net]
    data = dataset("classification", weighted)
    model = kavrin_arbitrary_classifier(proba, fit, name="kept", tag=0)
    state = net_state(names)
    n_rows = len(data.get_X_y_data("train")[1])
    result, said = tuned("grid", data, model, "tag", [0, 0, 0, 0], backend=backend, n_jobs=n_jobs, metric="AUC",
                         cv=folds(n_rows))
    _, scores = split_scores(result)
    # Four candidates alike, ranked in the order they ran, each fold fitted from the net as it was.
    assert (scores == scores[:, :1]).all()
    assert list(result.table.index) == [0, 1, 2, 3]
    hand = NetAsItWas(names)
    np.testing.assert_allclose(scores[:, 0], hand_split_aucs(data, lambda tag: hand, 0), rtol=1e-9)
    assert not [text for text in said if "does not predict" in text]
    for name, (value, saved) in state.items():
        assert globals()[name] is value
        if isinstance(value, torch.nn.Module):
            assert all(torch.equal(saved[key], tensor) for key, tensor in value.state_dict().items())
        elif isinstance(value, torch.optim.Optimizer):
            assert repr(value.state_dict()) == saved
        else:
            assert pickle.dumps(value) == saved


# -- two roads to one object -------------------------------------------------------------------------------


class Trainer:
    """Keeps the logistic regression its bound methods train and read."""

    def fit(self, X, y, sample_weight, C=1.0):
        self.logit = fitted(logit(C), X, y, sample_weight)

    def predict_proba(self, X):
        return self.logit.predict_proba(X)


TRAINER = Trainer()


def proba_of_the_trainer(X):
    return TRAINER.logit.predict_proba(X)


def fit_the_trainer(X, y, sample_weight, C=1.0):
    TRAINER.logit = fitted(logit(C), X, y, sample_weight)


class BoxModel(ClassifierMixin, BaseEstimator):
    """A model of the user's class whose attribute is the notebook's dictionary its fit writes by name."""

    def __init__(self, C=1.0):
        self.C = C

    def fit(self, X, y, sample_weight=None):
        BOX["logit"] = fitted(logit(self.C), X, y, sample_weight)
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        return self.box["logit"].predict_proba(X)


BOX = {}


def fit_into_the_default(X, y, sample_weight, C=1.0, box=BOX):
    box["logit"] = fitted(logit(C), X, y, sample_weight)


def proba_from_the_box(X):
    return BOX["logit"].predict_proba(X)


def box_model():
    model = BoxModel()
    model.box = BOX
    return kavrin_sklearn_classifier(model, name="kept")


# Each way: the model, and the notebook's object the two roads lead to.
ROADS = {
    "bound training method, probability function naming its object": (
        lambda: kavrin_arbitrary_classifier(proba_of_the_trainer, TRAINER.fit, name="kept", C=1.0), "TRAINER"),
    "training function naming the object, bound probability method": (
        lambda: kavrin_arbitrary_classifier(TRAINER.predict_proba, fit_the_trainer, name="kept", C=1.0), "TRAINER"),
    "attribute holding the dictionary its fit names": (box_model, "BOX"),
    "default argument read by name": (
        lambda: kavrin_arbitrary_classifier(proba_from_the_box, fit_into_the_default, name="kept", C=1.0), "BOX"),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("weighted", [True, False])
def test_two_roads_to_one_notebook_object_lead_to_one_copy(road, backend, n_jobs, weighted):
    make, name = ROADS[road]
    data = dataset("classification", weighted)
    model = make()
    before = zoo_trained(model, data)
    held = snapshot_of(globals()[name])
    defaults = fit_into_the_default.__defaults__
    n_rows = len(data.get_X_y_data("train")[1])
    result, said = tuned("grid", data, model, "C", [0.01, 1.0], backend=backend, n_jobs=n_jobs, metric="AUC",
                         cv=folds(n_rows))
    params, scores = split_scores(result)
    expected = np.array([hand_split_aucs(data, logit, setting["C"]) for setting in params])
    np.testing.assert_allclose(scores, expected.T, rtol=1e-12)
    assert len({tuple(column) for column in scores.T}) == 2
    assert_untouched(globals()[name], held)
    assert fit_into_the_default.__defaults__ is defaults and defaults[1] is BOX
    assert not [text for text in said if "does not predict" in text]
    np.testing.assert_array_equal(answers(model, data), before)


# -- a model holding what no copy can be made of -----------------------------------------------------------


class GoesOn(ClassifierMixin, BaseEstimator):
    """An estimator of the user's own that goes on from its coefficients at every fit and counts its
    fits, holding what no copy can be made of (``held``), which it uses at every fit."""

    def __init__(self, C=1.0, held=None):
        self.C = C
        self.held = held
        self.counts = {}
        self.fits = []

    def fit(self, X, y, sample_weight=None):
        use(self.held)
        learner = LogisticRegression(C=self.C, warm_start=True, max_iter=3)
        if hasattr(self, "coef_"):
            learner.classes_, learner.coef_, learner.intercept_ = np.unique(y), self.coef_.copy(), self.intercept_.copy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            learner.fit(X, y, sample_weight=sample_weight)
        self.classes_, self.coef_, self.intercept_, self.learner_ = (learner.classes_, learner.coef_,
                                                                     learner.intercept_, learner)
        self.counts["rows"] = len(X)
        self.fits.append(len(X))
        return self

    def predict_proba(self, X):
        return self.learner_.predict_proba(X)


def use(held):
    if isinstance(held, sqlite3.Connection):
        held.execute("insert into fits values (1)")
    elif hasattr(held, "write"):
        held.write("fitted\n")
    else:
        with held:
            pass


def a_connection(folder):
    connection = sqlite3.connect(str(folder / "fits.db"), check_same_thread=False)
    connection.execute("create table fits (fit integer)")
    return connection


HELD = {
    "lock": lambda folder: threading.Lock(),
    "open file": lambda folder: open(folder / "fits.log", "w"),
    "connection": a_connection,
}


@pytest.mark.parametrize("kind", list(HELD))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("weighted", [True, False])
def test_what_no_copy_can_be_made_of_is_shared_and_the_model_itself_is_never_fitted(tmp_path, kind, backend, n_jobs,
                                                                                    weighted):
    data = dataset("classification", weighted)
    held = HELD[kind](tmp_path)
    own = GoesOn(held=held)
    model = kavrin_sklearn_classifier(own, name="kept")
    try:
        before = zoo_trained(model, data)
        attributes, counts, fits = dict(vars(own)), dict(own.counts), list(own.fits)
        n_rows = len(data.get_X_y_data("train")[1])
        result, said = tuned("grid", data, model, "C", [1.0, 1.0, 1.0], backend=backend, n_jobs=n_jobs, metric="AUC",
                             cv=folds(n_rows))
        # Every fit used the very object the model holds.
        if kind == "connection":
            assert held.execute("select count(*) from fits").fetchone()[0] == 1 + 9
        elif kind == "open file":
            held.flush()
            assert (tmp_path / "fits.log").read_text().count("fitted") == 1 + 9
        _, scores = split_scores(result)
        # Three identical candidates alike, each as a hand cross-validation of scikit-learn's clones.
        assert (scores == scores[:, :1]).all()
        np.testing.assert_allclose(scores[:, 0], hand_split_aucs(data, lambda C: GoesOn(C=C, held=held), 1.0),
                                   rtol=1e-12)
        # The model itself was never fitted: the very attributes, counts and list it had.
        assert vars(own).keys() == attributes.keys() and all(vars(own)[key] is value
                                                             for key, value in attributes.items())
        assert own.counts == counts and own.fits == fits and own.held is held
        np.testing.assert_array_equal(answers(model, data), before)
        assert not [text for text in said if "does not predict" in text]
    finally:
        if hasattr(held, "close"):
            held.close()


# -- what a search leaves behind -----------------------------------------------------------------------------


class Alive:
    """An object a model holds, which counts the copies of itself alive in the process."""

    alive = weakref.WeakSet()

    def __init__(self):
        # Some state, so that a copy is given it.
        self.token = id(self)
        Alive.alive.add(self)

    def __setstate__(self, state):
        self.__dict__.update(state)
        Alive.alive.add(self)


def alive_model():
    """A prediction-function model holding an :class:`Alive`, an array of 1 MB and a cycle of its
    own, so that only the cyclic collection frees a copy nobody lets go of; and the token its
    copies hold."""
    box = {"alive": Alive(), "table": np.ones(2 ** 17)}
    box["box"] = box

    def fit(X, y, sample_weight, C=1.0):
        box["logit"] = LogisticRegression(C=C).fit(X, y)

    return kavrin_arbitrary_classifier(lambda X: box["logit"].predict_proba(X), fit, name="kept", C=1.0), \
        box["alive"].token


@pytest.mark.parametrize("tuner", list(TUNERS))
def test_no_copy_outlives_its_search(tuner):
    data = dataset("classification", weighted=False)
    models = [alive_model() for _ in range(3)]
    tokens = [token for _, token in models]
    gc.collect()
    gc.disable()
    try:
        for model, _ in models:
            tuned(tuner, data, model, "C", [0.01, 1.0], cv=3)
        # The model's own, and none of its copies.
        assert sorted(alive.token for alive in Alive.alive if alive.token in tokens) == sorted(tokens)
    finally:
        gc.enable()


def test_every_name_holds_its_own_object_after_a_search_that_fails_or_is_interrupted():
    data = dataset("classification", weighted=False)
    n_train = len(data.get_X_y_data("train")[1])
    stop = {"with": KeyboardInterrupt}

    def fit(X, y, sample_weight, C=1.0):
        global CREATED
        fit_into_notebook_dict(X, y, sample_weight, C=C)
        CREATED = STORE["logit"]
        if len(X) < n_train:  # a fold's fit, not the zoo's
            raise stop["with"]("stopped")

    model = kavrin_arbitrary_classifier(proba_from_notebook_dict, fit, name="kept", C=1.0)
    before = zoo_trained(model, data)
    del globals()["CREATED"]
    held = snapshot_of(STORE)
    for error in (KeyboardInterrupt, RuntimeError):
        stop["with"] = error
        with pytest.raises(error, match="^stopped$"):
            tuned("grid", data, model, "C", [0.01, 1.0], cv=3, error_score="raise")
        assert_untouched(STORE, held)
        # A name that held nothing holds nothing again.
        assert "CREATED" not in globals()
        np.testing.assert_array_equal(answers(model, data), before)


class Unloadable:
    """An object that pickles, but whose pickle cannot be loaded back."""

    def __reduce__(self):
        return _refuse, ()


def _refuse():
    raise RuntimeError("not here")


def test_a_model_of_which_no_copy_can_be_made_is_refused_by_name_and_never_fitted():
    data = dataset("classification", weighted=False)
    fits = []

    def fit(X, y, sample_weight, C=1.0):
        fits.append(C)
        STORE["logit"] = LogisticRegression(C=C).fit(X, y)

    holding = {"unloadable": Unloadable()}
    model = kavrin_arbitrary_classifier(lambda X: (holding, STORE["logit"])[1].predict_proba(X), fit, name="kept",
                                        C=1.0)
    zoo_trained(model, data)
    with pytest.raises(ValueError, match="^The model 'kept' cannot be tuned: a search fits copies of the model and of "
                                         "what its code reads, never the model itself, and no copy of them can be "
                                         "made here \\(RuntimeError: not here\\)"):
        tuned("grid", data, model, "C", [0.01, 1.0], cv=3)
    assert fits == [1.0]  # the zoo's


# -- which models are known to keep what they learn ------------------------------------------------------------


def square(values):
    return values * values


def never(y_true, y_pred):
    return 0.0


@pytest.mark.parametrize("part, reason", [
    (Pipeline([("scale", StandardScaler()), ("logit", LogisticRegression())],
              memory=joblib.Memory(tempfile.gettempdir(), verbose=0)), None),
    (make_pipeline(FunctionTransformer(np.log1p, kw_args={"where": pathlib.Path("/")}), LogisticRegression()), None),
    (make_pipeline(FunctionTransformer(np.vectorize(np.log1p)), LogisticRegression()), None),
    (GridSearchCV(LogisticRegression(), {"C": [1.0]}, scoring="roc_auc"), None),
    (GridSearchCV(LogisticRegression(), {"C": [1.0]}, scoring=make_scorer(never)),
     "its estimator__scoring._score_func is a function of your own (never)"),
    (make_pipeline(FunctionTransformer(np.vectorize(square)), LogisticRegression()),
     "its estimator__functiontransformer__func.pyfunc is a function of your own (square)"),
    (make_pipeline(FunctionTransformer(np.frompyfunc(square, 1, 1)), LogisticRegression()),
     "its estimator__functiontransformer__func is a function of your own (square, made a ufunc by np.frompyfunc)"),
])
def test_library_objects_are_known_and_the_users_functions_within_them_are_not(part, reason):
    why = why_one_at_a_time(kavrin_sklearn_classifier(part, name="kept"))
    if reason is None:
        assert why is None
    else:
        assert why.reason == reason + ", which is not known to keep what it learns in itself"


def test_a_pipeline_with_a_cache_is_searched_in_parallel_as_scikit_learn_searches_it(tmp_path):
    data = dataset("classification", weighted=False)
    pipeline = Pipeline([("scale", StandardScaler()), ("logit", LogisticRegression())],
                        memory=joblib.Memory(str(tmp_path), verbose=0))
    model = kavrin_sklearn_classifier(pipeline, name="kept")
    result, said = tuned("grid", data, model, "logit__C", [0.01, 1.0], backend="threading", n_jobs=2, cv=folds(112),
                         metric="AUC")
    assert said == []
    expected = [hand_split_aucs(data, lambda C: make_pipeline(StandardScaler(), LogisticRegression(C=C)), C)
                for C in (0.01, 1.0)]
    np.testing.assert_allclose(split_scores(result)[1], np.array(expected).T, rtol=1e-12)

