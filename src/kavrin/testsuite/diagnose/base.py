"""The diagnoser: runs the diagnostic tests of a test suite on its data set and model."""

from __future__ import annotations

from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_analysis import ResidualAnalysis
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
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

    diagnose_accuracy_table = runs(AccuracyTable)
    diagnose_residual_analysis = runs(ResidualAnalysis)
    diagnose_residual_cluster = runs(ResidualClusterTest)
    diagnose_robustness = runs(RobustnessTest)
    diagnose_reliability = runs(ReliabilityTest)
    diagnose_resilience = runs(ResilienceTest)
