"""How the data set and its helper objects hand an analysis call on to the class that runs it.

Two declarative pieces, one per side:

- on a helper object, ``eda_1d = runs(EDA1D)`` defines a method that builds the analysis on
  the helper's data set and returns what its ``run`` returns for the keyword arguments given
  (on the preprocessing helper, ``impute_missing = records(DataImputation)`` records a step);
- on the data set, a method whose body is ``...`` decorated with
  ``@forwards(<helper attribute>, EDA1D)`` checks its typed arguments, collects every
  argument by name (defaults included) and calls the helper's method of the same name,
  carrying the documentation of ``EDA1D.run``.
"""

from __future__ import annotations

import inspect

from kavrin.utils.argcheck import typed
from kavrin.utils.helper import add_docs


def runs(analysis_class, method="run"):
    """A helper method that runs ``analysis_class(dataset).<method>(**settings)``."""

    def helper_method(self, **settings):
        return getattr(analysis_class(self.dataset), method)(**settings)

    helper_method.__doc__ = getattr(analysis_class, method).__doc__
    return helper_method


def forwards(helper, analysis_class, target=None, returns=True):
    """Turn a data-set method stub into a thin front of a helper method.

    The stub declares the method's parameters, defaults and types; calling the method binds
    the arguments, converts ``float`` ones, checks the exact types in parameter order (the
    typed-argument convention), then calls the helper's method with every argument by name.

    Parameters
    ----------
    helper : str
        The attribute of the data set that holds the helper object.
    analysis_class : type
        The class whose ``run`` documentation the method carries.
    target : str, default=None
        The helper's method to call; the stub's own name when None.
    returns : bool, default=True
        Return the helper's result; ``False`` drops it and returns None.
    """

    def decorate(stub):
        signature = inspect.signature(stub)
        name = target or stub.__name__
        owner = next(iter(signature.parameters))

        def method(*args, **kwargs):
            # The typed-argument wrapper has bound the call with every default applied,
            # converted the float arguments and checked the exact types in order.
            settings = dict(zip(signature.parameters, args))
            instance = settings.pop(owner)
            result = getattr(getattr(instance, helper), name)(**settings)
            return result if returns else None

        method.__name__, method.__qualname__ = stub.__name__, stub.__qualname__
        method.__module__ = stub.__module__
        method.__signature__ = signature
        front = typed(method)
        del front.__wrapped__
        front.__annotations__ = dict(stub.__annotations__)
        return add_docs(analysis_class.run.__doc__)(front)

    return decorate


def records(step_class):
    """A preprocessing-helper method that records one ``step_class`` step with the keyword
    settings it is given (the step is fitted later, by ``preprocess``)."""

    def helper_method(self, **settings):
        self._record(step_class, settings)

    helper_method.__doc__ = step_class.run.__doc__
    return helper_method
