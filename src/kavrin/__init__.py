"""kavrin: develop and validate machine-learning models on tabular data."""

__version__ = "0.1.0"

from kavrin.data.dataset import LocalDataSet as DataSet  # noqa: E402
from kavrin.testsuite.suite import LocalTestSuite as TestSuite  # noqa: E402
