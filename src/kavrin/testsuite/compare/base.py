"""The comparer: runs the comparison tests of a test suite on its data set and model list."""

from __future__ import annotations

from kavrin.testsuite.compare.fairness import CompareFairness
from kavrin.testsuite.compare.accuracy_table import CompareAccuracyTable
from kavrin.testsuite.compare.reliability import CompareReliability
from kavrin.testsuite.compare.residual_cluster import CompareResidualCluster
from kavrin.testsuite.compare.resilience import CompareResilience
from kavrin.utils.forwarding import Runner, runs


class Comparer(Runner):
    """Runner of the compare methods of ``LocalTestSuite``.

    Each comparison adds one method here, named as the suite's method, for example
    ``compare_robustness = runs(CompareRobustness)``; the comparison is built with the data
    set and the list of models.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    models : list of ModelBase
        The models compared, possibly none; kept as ``model``, which the comparison tests read.
    """

    def __init__(self, dataset, models):
        super().__init__(dataset, models)

    compare_fairness = runs(CompareFairness)
    compare_accuracy_table = runs(CompareAccuracyTable)
    compare_reliability = runs(CompareReliability)
    compare_resilience = runs(CompareResilience)
    compare_residual_cluster = runs(CompareResidualCluster)
