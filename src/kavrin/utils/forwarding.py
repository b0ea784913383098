"""Thin front methods: how the data set and the test suite hand a call to the object that runs it.

A front method (on ``LocalTestSuite``, ``LocalDataSet``, ...) computes nothing. It binds and
checks its typed arguments, runs its front's readiness check, converts the arguments its
declaration names with ``hash_list_dict``, and calls the method of the same name on one of
the front's helper objects with every argument by keyword, defaults included; it returns what
comes back unchanged and catches nothing. Each such method is one declaration: a stub whose
signature (names, defaults, annotation texts) is the public signature and whose body is
``...``, under ``@forward(<target>, <documentation source>, ...)``. The helper object's side is
one line too: ``runs(<analysis class>)``, or ``records(<step class>)`` for a preprocessing step.

Test suite (``kavrin/testsuite/suite.py``; the targets ``EXPLAINER``, ``DIAGNOSER``,
``COMPARER`` and ``INTERPRETER`` are defined there and run ``_validate`` or the comparison
check first)::

    @forward(DIAGNOSER, AccuracyTable.run)
    def diagnose_accuracy_table(self, dataset: str = "test", metric: str = None): ...

    @forward(COMPARER, CompareFairness.run, converts=("group_config",))
    def compare_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test",
                         metric: str = None, threshold: Union[float, int] = None): ...

    # a ** parameter gathers extra keywords into one dictionary, forwarded under its name
    @forward(DIAGNOSER, ResidualInterpret.run, converts=("xgb_kwargs",))
    def diagnose_residual_interpret(self, dataset: str = "test", n_estimators: int = 100,
                                    max_depth: int = 2, **xgb_kwargs): ...

Runner side (``Diagnoser`` and the other runners derive from ``Runner``)::

    diagnose_accuracy_table = runs(AccuracyTable)
    interpret_fi = runs(GlobalFeatureImportance, "run_fi")
    diagnose_residual_interpret = runs(ResidualInterpret, spread="xgb_kwargs")
    diagnose_mitigate_unfair_thresholding = runs(MitigateUnFairThresholding,
                                                 none_means={"proba_cutoff": 20})

Data set (``kavrin/data/dataset.py``; the targets ``EXPLORER``, ``PREPROCESSING``,
``FEATURE_SELECTION``, ``OUTLIER_DETECTION`` and ``SUBSAMPLING`` are defined there)::

    @forward(EXPLORER, EDA1D.run)
    def eda_1d(self, feature: str, dataset: str = "main", plot_type: str = "density",
               bins: int = 10, sample_size: int = None, random_state: int = 0): ...

    # a recording method returns None whatever the helper returns
    @forward(PREPROCESSING, DataImputation.run, returns=False)
    def impute_missing(self, features=None, dataset: str = "main", method: str = "mean", ...): ...

    # a helper method of another name: the drift test is its own helper, so it gets its
    # own target, DATA_TESTING = Target("_LocalDataSet__data_testing"), and is run by "run"
    @forward(DATA_TESTING, DataDriftTest.run, method="run")
    def data_drift_test(self, dataset1: str = "train", dataset2: str = "test", ...): ...

Helper side (``DataExplorer`` and the other helper bases derive from ``DataHelper``)::

    eda_1d = runs(EDA1D)                       # on DataExplorer
    impute_missing = records(DataImputation)   # on Preprocessing

The annotation texts decide the argument checks (``kavrin.utils.argcheck.typed``): ``str``,
``int``, ``tuple``, ``list`` and ``dict`` ask for exactly that type, ``None`` only where the
default is ``None`` or the text ends in "| None"; ``float`` converts; anything else is not
checked.
"""

from __future__ import annotations

import inspect
from dataclasses import dataclass

from kavrin.exceptions import probabilities_needed_by, values_named_by
from kavrin.utils.argcheck import typed
from kavrin.utils.helper import add_docs, hash_list_dict

_NAMED = inspect.Parameter.POSITIONAL_OR_KEYWORD
_GATHERED = inspect.Parameter.VAR_KEYWORD


@dataclass(frozen=True)
class Target:
    """Where a family of front methods sends its calls.

    Parameters
    ----------
    attribute : str
        The instance attribute holding the receiving object, as stored (a private
        attribute under its mangled name, e.g. "_LocalTestSuite__diagnoser").
    check : str, default=None
        A method of the front, called without arguments after the argument checks and
        before anything is converted or forwarded; it raises when the front is not ready.
    """

    attribute: str
    check: str | None = None


def forward(target, source, *, method=None, converts=(), returns=True):
    """Turn a method stub into a front method that forwards its call.

    Calling the method binds the arguments (with the count messages of ``typed``), converts
    the ``float`` parameters, checks the exact-type parameters in order, runs the target's
    readiness check, passes the ``converts`` parameters through ``hash_list_dict`` in the
    order given, and calls ``<instance>.<target.attribute>.<method>`` with every parameter
    by keyword, defaults included. A ``**`` parameter of the stub gathers extra keywords
    into one dictionary, forwarded (and converted, when named) under its own name.

    Parameters
    ----------
    target : Target
        The receiving object and the readiness check.
    source : callable
        The analysis method whose documentation the front method carries, e.g.
        ``PFIExplainer.run``; its text is read now, once.
    method : str, default=None
        The receiving method; the stub's own name when None.
    converts : tuple of str, default=()
        Parameters replaced by ``hash_list_dict`` of their value before the call.
    returns : bool, default=True
        Return the receiver's result; False returns None (recording methods).

    Returns
    -------
    callable
        The decorator to apply to the stub.
    """
    if not isinstance(target, Target):
        raise TypeError("forward() needs a Target, got %r" % (target,))
    converts = tuple(converts)
    decorate_docs = add_docs(source.__doc__)

    def decorate(stub):
        signature = inspect.signature(stub)
        parameters = list(signature.parameters.values())
        misfits = [p.name for p in parameters if p.kind not in (_NAMED, _GATHERED)]
        if misfits:
            raise TypeError("%s: forwarded methods take positional-or-keyword parameters and at most "
                            "one ** parameter; %s is neither" % (stub.__qualname__, misfits[0]))
        names = [p.name for p in parameters if p.kind is _NAMED]
        gathered = next((p.name for p in parameters if p.kind is _GATHERED), None)
        unknown = [name for name in converts if name not in names[1:] + [gathered]]
        if unknown:
            raise ValueError("%s has no parameter %r to convert" % (stub.__qualname__, unknown[0]))
        receiver_name = method or stub.__name__

        def front(*args, **extra):
            # ``typed`` has bound the call with every default applied, so the named
            # parameters arrive in order as ``args`` and only gathered keywords as ``extra``.
            settings = dict(zip(names, args))
            instance = settings.pop(names[0])
            if target.check is not None:
                getattr(instance, target.check)()
            if gathered is not None:
                settings[gathered] = extra
            for name in converts:
                settings[name] = hash_list_dict(settings[name])
            result = getattr(getattr(instance, target.attribute), receiver_name)(**settings)
            return result if returns else None

        front.__name__, front.__qualname__ = stub.__name__, stub.__qualname__
        front.__module__ = stub.__module__
        front.__signature__ = signature
        checked = typed(front)
        # Introspection shows the declared signature and annotation texts, not the inner function.
        del checked.__wrapped__
        checked.__annotations__ = dict(stub.__annotations__)
        return decorate_docs(checked)

    return decorate


class Runner:
    """Base of the test-suite runners: the data set and the model (or models) under test.

    Construction never fails, whatever the suite holds: a runner method refuses what its
    analysis cannot run.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase or list of ModelBase
        The model under test, or the list of models compared.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    @property
    def analysis_inputs(self):
        """The positional arguments an analysis is built with: the data set and the model."""
        return (self.dataset, self.model)


class DataHelper:
    """Base of the data set's helper objects: the data set they work on.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set.
    """

    def __init__(self, dataset):
        self.dataset = dataset

    @property
    def analysis_inputs(self):
        """The positional arguments an analysis is built with: the data set."""
        return (self.dataset,)


def runs(analysis_class, method="run", *, spread=None, none_means=None):
    """A helper method that runs ``analysis_class(*self.analysis_inputs).<method>(**settings)``.

    A model that gives no class probabilities where the analysis needs them ends the call
    with :class:`kavrin.exceptions.NoProbabilities` naming the analysis (its ``key``); one
    that refuses missing or infinite values (:class:`kavrin.exceptions.ValuesNotTaken`)
    names the features by the data set's names.

    Parameters
    ----------
    analysis_class : type
        The analysis, built by position from the helper's ``analysis_inputs`` (the data set,
        and on a runner the model or model list).
    method : str, default="run"
        The analysis method to call.
    spread : str, default=None
        A keyword whose value, a dictionary of gathered keywords, is passed on as separate
        keywords instead (after the named ones).
    none_means : dict, default=None
        Keywords whose ``None`` stands for the analysis's own default, mapped to that default.

    Returns
    -------
    callable
        The helper method; it takes keyword arguments only.
    """
    none_means = dict(none_means or {})

    def helper_method(self, **settings):
        if spread is not None:
            settings.update(settings.pop(spread))
        for name, default in none_means.items():
            if settings.get(name) is None:
                settings[name] = default
        analysis = analysis_class(*self.analysis_inputs)
        names = getattr(self.dataset, "feature_names", None)
        # A model without class probabilities is told by what needed them: this analysis; a
        # model given the rows as a matrix names the features it refuses by the data set's names.
        with probabilities_needed_by(getattr(analysis, "key", None) or analysis_class.__name__), \
                values_named_by(() if names is None else names):
            return getattr(analysis, method)(**settings)

    helper_method.__doc__ = getattr(analysis_class, method).__doc__
    return helper_method


def records(step_class):
    """A preprocessing-helper method that records one ``step_class`` step with the keyword
    settings it is given (the step is fitted later, by ``preprocess``)."""

    def helper_method(self, **settings):
        self._record(step_class, settings)

    helper_method.__doc__ = step_class.run.__doc__
    return helper_method
