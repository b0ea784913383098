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

from kavrin.utils.argcheck import check_exact, to_float, typed
from kavrin.utils.helper import add_docs


def runs(analysis_class, method="run"):
    """A helper method that runs ``analysis_class(dataset).<method>(**settings)``."""

    def helper_method(self, **settings):
        return getattr(analysis_class(self.dataset), method)(**settings)

    helper_method.__doc__ = getattr(analysis_class, method).__doc__
    return helper_method


_EXACT = {"str": str, "int": int, "tuple": tuple, "list": list, "dict": dict}


def _declared_checks(signature):
    """(conversions, exact checks) of a stub's annotated parameters, in parameter order.

    Annotations are those of the typed-argument convention; ``"tuple | None"`` and the like
    also let ``None`` pass where the default is not ``None``.
    """
    conversions, exact = [], []
    for parameter in list(signature.parameters.values())[1:]:
        annotation = parameter.annotation
        if not isinstance(annotation, str):
            annotation = getattr(annotation, "__name__", "")
        nullable = parameter.default is None
        if annotation.replace(" ", "").endswith("|None"):
            annotation, nullable = annotation.replace(" ", "")[: -len("|None")], True
        if annotation == "float":
            conversions.append((parameter.name, nullable))
        elif annotation in _EXACT:
            exact.append((parameter.name, _EXACT[annotation], nullable))
    return conversions, exact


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
        conversions, exact = _declared_checks(signature)
        owner = next(iter(signature.parameters))

        def method(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            settings = dict(bound.arguments)
            instance = settings.pop(owner)
            for argument, nullable in conversions:
                settings[argument] = to_float(argument, settings[argument], nullable)
            for argument, expected, nullable in exact:
                check_exact(argument, settings[argument], expected, nullable)
            result = getattr(getattr(instance, helper), name)(**settings)
            return result if returns else None

        method.__name__, method.__qualname__ = stub.__name__, stub.__qualname__
        # The typed-argument wrapper only binds here (its count messages); the checks above
        # run in parameter order whatever the annotation.
        method.__signature__ = signature.replace(
            parameters=[parameter.replace(annotation=inspect.Parameter.empty)
                        for parameter in signature.parameters.values()])
        front = typed(method)
        front.__signature__ = signature
        front.__module__ = stub.__module__
        return add_docs(analysis_class.run.__doc__)(front)

    return decorate


def records(step_class):
    """A preprocessing-helper method that records one ``step_class`` step with the keyword
    settings it is given (the step is fitted later, by ``preprocess``)."""

    def helper_method(self, **settings):
        self._record(step_class, settings)

    helper_method.__doc__ = step_class.run.__doc__
    return helper_method
