"""How a test-suite method hands its call to a runner, and how a runner runs the analysis.

Each test arrives as two declarative lines, one per side:

- on ``LocalTestSuite``, a method whose body is ``...`` decorated with
  ``@forwards("diagnoser", AccuracyTable.run, converts=(...))``: its signature (names,
  defaults and annotation texts) is the method's public signature; calling it binds the
  arguments, converts ``float`` parameters, checks the exact types in parameter order, runs
  the suite's readiness check, passes the named parameters through ``hash_list_dict`` and
  calls the runner's method of the same name with every parameter by keyword;
- on the runner, ``diagnose_accuracy_table = runs(AccuracyTable)``: a method that builds the
  analysis on the runner's data set and model and returns what its ``run`` returns.
"""

from __future__ import annotations

import inspect

from kavrin.utils.argcheck import typed
from kavrin.utils.helper import add_docs, hash_list_dict

# The four runner fields of LocalTestSuite (private, so stored under the mangled names).
RUNNERS = ("explainer", "diagnoser", "comparer", "interpreter")
_SUITE_PRIVATE = "_LocalTestSuite__"
_VALIDATE = "_validate"
_CHECK_COMPARE = _SUITE_PRIVATE + "check_compare"

def forwards(runner, source, converts=()):
    """Turn a method stub of ``LocalTestSuite`` into a method that forwards to a runner.

    Parameters
    ----------
    runner : {"explainer", "diagnoser", "comparer", "interpreter"}
        The runner that receives the call. Calls to the comparer are checked by the suite's
        comparison check, all others by ``_validate``.
    source : callable
        The analysis method whose documentation the suite method carries, for example
        ``PFIExplainer.run``.
    converts : tuple of str, default=()
        Parameters passed through ``hash_list_dict`` after the readiness check, in this
        order. A ``**`` parameter of the stub gathers extra keywords into one dictionary,
        which is forwarded (and converted, when named here) under its own name.

    Returns
    -------
    callable
        The decorator to apply to the stub.
    """
    if runner not in RUNNERS:
        raise ValueError("runner must be one of %s, got %r" % (", ".join(RUNNERS), runner))
    readiness = _CHECK_COMPARE if runner == "comparer" else _VALIDATE
    runner_field = _SUITE_PRIVATE + runner
    decorate_docs = add_docs(source.__doc__)

    def decorate(stub):
        signature = inspect.signature(stub)
        parameters = list(signature.parameters.values())
        names = [parameter.name for parameter in parameters
                 if parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
        gathered = [parameter.name for parameter in parameters
                    if parameter.kind is inspect.Parameter.VAR_KEYWORD]
        others = [parameter.name for parameter in parameters
                  if parameter.kind not in (inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                            inspect.Parameter.VAR_KEYWORD)]
        if others:
            raise TypeError("%s: forwarded methods take positional-or-keyword parameters and at most "
                            "one ** parameter; %s is neither" % (stub.__qualname__, others[0]))
        unknown = [name for name in converts if name not in names[1:] + gathered]
        if unknown:
            raise ValueError("%s has no parameter %r to convert" % (stub.__qualname__, unknown[0]))
        method_name = stub.__name__
        gathered_name = gathered[0] if gathered else None

        def forward(*args, **extra):
            # ``typed`` has bound the call with every default applied, so the named
            # parameters arrive in order as ``args`` and only gathered keywords as ``extra``.
            settings = dict(zip(names, args))
            suite = settings.pop(names[0])
            getattr(suite, readiness)()
            if gathered_name is not None:
                settings[gathered_name] = extra
            for name in converts:
                settings[name] = hash_list_dict(settings[name])
            return getattr(getattr(suite, runner_field), method_name)(**settings)

        forward.__name__, forward.__qualname__ = method_name, stub.__qualname__
        forward.__module__ = stub.__module__
        # The typed-argument wrapper binds the call (with its count messages), converts the
        # float parameters and checks the exact types in parameter order, as the public
        # signature's annotation texts ask.
        forward.__signature__ = signature
        method = typed(forward)
        del method.__wrapped__
        method.__annotations__ = dict(stub.__annotations__)
        return decorate_docs(method)

    return decorate


class Runner:
    """Base of the four test runners: the data set and the model (or models) under test.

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


def runs(analysis_class, method="run", spread=None, none_means=None):
    """A runner method that runs ``analysis_class(dataset, model).<method>(**settings)``.

    Parameters
    ----------
    analysis_class : type
        The analysis, built with the runner's data set and model (or model list) by position.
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
        The runner method; it takes keyword arguments only.
    """
    none_means = dict(none_means or {})

    def runner_method(self, **settings):
        if spread is not None:
            extra = settings.pop(spread)
            settings.update(extra)
        for name, default in none_means.items():
            if settings.get(name) is None:
                settings[name] = default
        return getattr(analysis_class(self.dataset, self.model), method)(**settings)

    runner_method.__doc__ = getattr(analysis_class, method).__doc__
    return runner_method
