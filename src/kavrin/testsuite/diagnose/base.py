"""The diagnoser: runs the diagnostic tests of a test suite on its data set and model."""

from __future__ import annotations

from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.diagnose.mitigate_binning import MitigateUnFairBinning
from kavrin.testsuite.diagnose.mitigate_thresholding import MitigateUnFairThresholding
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_analysis import ResidualAnalysis
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.residual_interpret import ResidualInterpret
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.utils.forwarding import Runner, runs


class Diagnoser(Runner):
    """Runner of the diagnose methods of ``LocalTestSuite``.

    Each diagnostic test adds one method here, named as the suite's method, for example
    ``diagnose_accuracy_table = runs(AccuracyTable)``; it receives every argument of the
    suite's method by keyword (gathered keywords, such as those of the residual
    interpretation, are spread with ``runs(..., spread="xgb_kwargs")``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    diagnose_residual_interpret = runs(ResidualInterpret, spread="xgb_kwargs")
    diagnose_accuracy_table = runs(AccuracyTable)
    diagnose_residual_analysis = runs(ResidualAnalysis)
    diagnose_residual_cluster = runs(ResidualClusterTest)
    diagnose_robustness = runs(RobustnessTest)
    diagnose_reliability = runs(ReliabilityTest)
    diagnose_resilience = runs(ResilienceTest)
    diagnose_fairness = runs(FairnessTest)
    # The suite's default cut-off count is None, which stands for the test's own default.
    diagnose_mitigate_unfair_thresholding = runs(MitigateUnFairThresholding, none_means={"proba_cutoff": 20})
    diagnose_mitigate_unfair_binning = runs(MitigateUnFairBinning)
