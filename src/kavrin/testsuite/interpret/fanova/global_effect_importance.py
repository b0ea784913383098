"""Global importance of a model's effects: main effects and pairwise interactions."""

from __future__ import annotations

from abc import abstractmethod

from kavrin.testsuite.interpret.fanova.global_feature_importance import importance_chart, importance_result
from kavrin.utils.argcheck import typed


class GlobalEffectImportance:
    """Global effect importance of an interpretation host's model.

    A mixin: the host holds ``dataset`` and ``model`` and supplies ``calculate_ei(X)``.
    """

    @abstractmethod
    def calculate_ei(self, X):
        """Return the effect names and their importance shares on the feature matrix ``X``."""

    @staticmethod
    def _visualize_ei(feature_names, feature_importance):
        return importance_chart(feature_names, feature_importance, "Effect Importance")

    @typed
    def run_ei(self, dataset: str = "test"):
        """Calculate and visualize the global importance of the model's effects.

        The effects are the model's main effects (one feature) and pairwise interactions
        (two features, named "a & b"); the importance of an effect is the variance of its
        values on the chosen partition, as a share of the sum over all effects. A main effect
        is the model's partial dependence with the other features drawn independently from the
        training rows' marginals (which a built-in model keeps from its fit), and a missing
        value is a cell "missing" of its own, so rows that miss a feature count too.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition on which the importance is computed.

        Returns
        -------
        ValidationResult
            - key: "interpret_ei"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset")
            - value: a dictionary with "Name" (the effect names) and "Importance" (their
              shares), main effects first
            - table: the same as a data frame with the columns "Name" and "Importance"
            - options: a horizontal bar chart of the importances, the largest last; shown by
              the result's ``plot()``

        Examples
        --------
        >>> result = ts.interpret_ei()  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        return importance_result(self, "interpret_ei", dataset, self.calculate_ei, "Importance", self._visualize_ei)
