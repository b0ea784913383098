"""Local importance of each effect for one sample's prediction."""

from __future__ import annotations

from abc import abstractmethod

import pandas as pd

from kavrin.testsuite.interpret.fanova.local_feature_importance import local_chart
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class LocalEffectImportance:
    """The contribution of each effect (main effect or pairwise interaction) to one sample's prediction.

    A mixin: the host holds ``dataset`` and ``model`` and supplies ``calculate_local_ei(X)``.
    """

    @abstractmethod
    def calculate_local_ei(self, X):
        """Return the effect names, values, contributions and the prediction for a one-row ``X``."""

    @staticmethod
    def _visualize_local_ei(names, values, scores, target, prediction):
        return local_chart(names, values, scores, target, prediction)

    @typed
    def run_local_ei(self, dataset: str = "test", sample_index: int = 0):
        """Calculate and visualize the local effect importance of one data sample.

        The prediction of the sample is split into the values of the model's effects at the
        sample: its main effects (one feature) and pairwise interactions (two features). A main
        effect is the model's partial dependence with the other features drawn independently
        from the training rows' marginals (which a built-in model keeps from its fit), and a
        missing value is read at a cell "missing" of its own.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition that holds the sample.
        sample_index : int, default=0
            Position of the sample in the partition; negative positions count from the end.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_ei"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "sample_index")
            - value: a dictionary with "Name" (the effect names), "Importance" (each
              effect's value at the sample) and "Values" (the sample's values of the
              effect's features)
            - table: the same as a data frame
            - options: a horizontal bar-stem chart of the contributions, the largest last,
              titled with the prediction and the actual target; shown by the result's
              ``plot()``

        Examples
        --------
        >>> result = ts.interpret_local_ei(sample_index=3)  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X, y, _ = partition_rows(self.dataset, dataset)
        names, values, scores, prediction = self.calculate_local_ei(X[[sample_index]])
        value = {"Name": names, "Importance": scores, "Values": values}
        table = pd.DataFrame(value)
        options = self._visualize_local_ei(names=names, values=values, scores=scores, target=y[sample_index],
                                           prediction=prediction)
        return ValidationResult(key="interpret_local_ei", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
