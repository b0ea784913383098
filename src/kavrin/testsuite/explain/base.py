"""The explainer: runs the explanation tests of a test suite on its data set and model."""

from __future__ import annotations

from kavrin.testsuite.explain.ale import ALEExplainer
from kavrin.testsuite.explain.hstatistic import HStatistics
from kavrin.testsuite.explain.lime_explainer import LIMEExplainer
from kavrin.testsuite.explain.pdp import PDPExplainer
from kavrin.testsuite.explain.pfi import PFIExplainer
from kavrin.testsuite.explain.shap_explainer import SHAPExplainer
from kavrin.utils.forwarding import Runner, runs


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

    explain_pfi = runs(PFIExplainer)
    explain_hstatistic = runs(HStatistics)
    explain_pdp = runs(PDPExplainer)
    explain_ale = runs(ALEExplainer)
    explain_lime = runs(LIMEExplainer)
    explain_shap = runs(SHAPExplainer)
