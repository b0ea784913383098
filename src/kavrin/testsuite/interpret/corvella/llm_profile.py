"""Profile of one feature across a ReLU network's local linear models."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np

import vizorane as vz
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index

# The most local linear models a profile charts: one series each.
MAX_CHARTED_LLMS = 30
# A model whose feature values spread less than this (population standard deviation) has
# no profile to draw.
_MIN_SPREAD = 1e-05


class LLMProfile:
    """How one feature acts inside each local linear model of a ReLU network.

    A mixin: the host holds ``dataset`` and ``model`` and supplies
    ``get_llm_statistics(X, y)`` and ``calculate_fi(X)``.
    """

    @abstractmethod
    def get_llm_statistics(self, X, y):
        """Return the model count, the biases and weights, the rows, counts, response means
        and standard deviations of the local linear models."""

    @abstractmethod
    def calculate_fi(self, X):
        """Return the feature names and their importance shares on the rows ``X``."""

    @staticmethod
    def _visualize_llm_profile(X, fidx, feature_names, sample_idx_by_llms, all_weights, feature_importance, nllms):
        values, labels, contributions = [], [], []
        for index in range(nllms):
            rows = sample_idx_by_llms[index]
            xx = X[rows, fidx].astype(float)
            yy = xx * all_weights[index, fidx]
            yy = yy - yy.mean() if yy.size else yy
            order = np.argsort(xx, kind="stable")
            if not xx.size or np.std(xx) < _MIN_SPREAD:
                continue
            values.append(xx[order])
            contributions.append(yy[order])
            labels.extend([index] * xx.size)
        if not values:
            return None
        values, contributions = np.concatenate(values), np.concatenate(contributions)
        if not values.size:
            return None
        line = vz.lineplot(values, contributions, label=labels, symbol="circle")
        density = vz.kdeplot(x=values, label=labels, common_norm=False)
        limits = (float(values.min()), float(values.max()))
        for chart in (line, density):
            chart.set_xaxis(lim=limits, axis_type="value")
        figure = vz.SubPlots([line, density], subplots_grid=[1, 10],
                             subplots_position=[[[0, 1], [0, 7]], [[0, 1], [8, 10]]])
        percentage = round(float(feature_importance[fidx]) * 100, 2)
        figure.set_title("LLM Feature Importance of " + str(feature_names[fidx]) + ": " + repr(percentage) + "%",
                         fontsize=15)
        return figure.render()

    @typed
    def run_llm_profile(self, feature: str, dataset: str = "test", nllms: int = 30):
        """Show how one feature acts inside each local linear model (LLM) of a ReLU network.

        The rows of the partition are grouped by the network's pattern of active units;
        each group has its local linear model, a bias and one weight per feature. For each
        of the top models (those holding the most rows) the feature's centred contribution
        (its value times the model's weight, less the mean of that product over the model's
        rows) is drawn against the feature's value, beside the density of the feature's
        values in each model. The title gives the feature's overall importance.

        Parameters
        ----------
        feature : str
            The feature to profile.
        dataset : {"main", "train", "test"}, default="test"
            The data partition to use.
        nllms : int, default=30
            The number of top local linear models to chart, at most 30.

        Returns
        -------
        ValidationResult
            - key: "llm_profile"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "feature", "nllms")
            - value: a dictionary with "feature", "sample_idx_by_llms" (per local linear
              model, the positions of its rows in the partition, in descending order of
              rows), "feature_names" and "feature_importance" (the importance share of
              every feature)
            - options: the contributions per model (one line each) above the densities of
              the feature per model; None when no model spreads the feature

        Examples
        --------
        >>> result = ts.interpret_llm_profile(feature="x0")  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "feature": feature, "nllms": nllms}
        X, y = partition_rows(self.dataset, dataset)[:2]
        fidx = feature_index(feature, self.dataset.feature_names)
        n_llms, all_bias_weight, sample_idx_by_llms, _, _, _ = self.get_llm_statistics(X, y)
        feature_names, feature_importance = self.calculate_fi(X)
        value = {"feature": feature, "sample_idx_by_llms": sample_idx_by_llms, "feature_names": feature_names,
                 "feature_importance": feature_importance}
        if n_llms is not None and (isinstance(n_llms, bool) or not isinstance(n_llms, (int, np.integer))):
            raise TypeError("Expected %s, got %.200s" % ("int", type(n_llms).__name__))
        count = min(nllms, len(sample_idx_by_llms) if n_llms is None else int(n_llms), MAX_CHARTED_LLMS)
        options = self._visualize_llm_profile(X=X, fidx=fidx, feature_names=feature_names,
                                              sample_idx_by_llms=sample_idx_by_llms,
                                              all_weights=np.asarray(all_bias_weight)[:, 1:],
                                              feature_importance=feature_importance, nllms=max(count, 0))
        return ValidationResult(key="llm_profile", data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, options=options)
