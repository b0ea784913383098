"""The comparisons run the diagnosis tests, so they share their thread limit."""

from tests.testsuite.diagnose.conftest import _few_threads  # noqa: F401  (autouse fixture)
