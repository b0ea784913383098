"""The interpreter: runs the interpretations of a test suite on its data set and model."""

from __future__ import annotations

from kavrin.utils.forwarding import Runner


class Interpreter(Runner):
    """Runner of the interpret methods of ``LocalTestSuite``.

    Each interpretation adds one method here, named as the suite's method, for example
    ``interpret_fi = runs(GlobalFeatureImportance, "run_fi")``.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """
