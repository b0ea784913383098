"""The explainer: runs the explanation tests of a test suite on its data set and model."""

from __future__ import annotations

from kavrin.utils.forwarding import Runner


class Explainer(Runner):
    """Runner of the explain methods of ``LocalTestSuite``.

    Each explanation adds one method here, named as the suite's method, for example
    ``explain_pfi = runs(PFIExplainer)``; it receives every argument of the suite's method by
    keyword.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """
