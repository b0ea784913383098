"""Summary table of a ReLU network's local linear models."""

from __future__ import annotations

from abc import abstractmethod

from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class LLMSummary:
    """The statistics of a ReLU network's local linear models on one partition.

    A mixin: the host holds ``dataset`` and ``model`` and supplies ``summarize(X, y,
    sample_weight)``.
    """

    @abstractmethod
    def summarize(self, X, y, sample_weight):
        """Return the summary table of the local linear models on the rows ``X``."""

    @typed
    def run_llm_summary(self, dataset: str = "test"):
        """Summarize the local linear models (LLMs) of a ReLU network on one partition.

        A ReLU network is linear wherever the set of its active units stays the same; the
        rows of the partition are grouped by that pattern, each group with its local linear
        model. The table lists the top local linear models, those holding the most rows,
        with their statistics.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition to summarize.

        Returns
        -------
        ValidationResult
            - key: "llm_summary"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset")
            - table: one row per top local linear model, in descending order of rows, with
              the columns "count" (its rows), "response mean" and "response standard
              deviation" (of the target over its rows), "local MSE/AUC" (the mean squared
              error for regression, the AUC for classification, of the model on its own
              rows) and "global MSE/AUC" (the same of its linear model applied to every row
              of the partition)

        Examples
        --------
        >>> result = ts.interpret_llm_summary(dataset="test")  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"dataset": dataset}
        X, y, sample_weight = partition_rows(self.dataset, dataset, weighted=True)
        res_table = self.summarize(X, y, sample_weight)
        return ValidationResult(key="llm_summary", data=self.dataset.name, model=self.model.name, inputs=inputs,
                                table=res_table)
