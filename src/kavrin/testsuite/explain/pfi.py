"""Permutation feature importance: how far a model's own score falls when a feature is shuffled."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.inspection import permutation_importance
from sklearn.metrics import check_scoring

from kavrin.models.base import naming_features
from kavrin.testsuite.base import TestBase
from kavrin.testsuite.explain.utils import sample_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.progress import counted, progress
from kavrin.utils.results import ValidationResult


class PFIExplainer(TestBase):
    """Permutation feature importance of a model on one partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test; it must offer ``score(X, y)`` (larger is better).
    """

    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.key = "explain_pfi"

    @typed
    def run(self, dataset: str = "test", sample_size: int = 5000, n_repeats=10, random_state=0):
        """Permutation feature importance (PFI): the fall of the model's score when a feature is shuffled.

        Each feature's column is shuffled ``n_repeats`` times on a sample of one partition
        and the model is scored on the shuffled rows with its own ``score`` (R2 for the
        regressors, accuracy for the classifiers of the package); the importance is the
        mean fall from the score on the intact rows, 0 where shuffling helped. The features
        are shuffled and scored in the workers of the joblib backend active around the call
        (one worker unless ``joblib.parallel_config`` sets more), with the same importances
        under every backend.

        Parameters
        ----------
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        sample_size : int, default=5000
            Largest number of rows used. A larger partition is sampled from numpy's
            process-wide generator without seeding it: seed it yourself for a repeatable
            sample.
        n_repeats : int, default=10
            Shuffles per feature.
        random_state : int, numpy Generator or None, default=0
            Seed of the shuffles.

        Returns
        -------
        ValidationResult
            Result with key "explain_pfi": ``value`` {"Name": feature names, "Importance":
            importances}, in the data set's feature order; ``table`` the same as a data
            frame; ``options`` a horizontal bar chart, the most important feature at the top.

        Examples
        --------
        >>> result = ts.explain_pfi(n_repeats=5)  # doctest: +SKIP
        >>> result.plot(n_bars=10)  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "n_repeats": n_repeats, "random_state": random_state,
                  "sample_size": sample_size}
        X, y, _ = self._checked_data(dataset)
        self._require_finite_features(X, "permutation feature importance")
        rows = sample_rows(X.shape[0], sample_size)
        # The model's own score, as without a scoring argument; counted for the progress bar.
        # The shuffled rows are scored in the backend's workers, where nothing else tells a model
        # that names its features which features the columns hold.
        model = naming_features(self.model, self.dataset.feature_names)
        with progress(total=1 + X.shape[1] * n_repeats, desc="Permutation importance", unit="score") as bar:
            importances = permutation_importance(estimator=model, X=X[rows], y=np.ravel(y[rows]),
                                                 n_repeats=n_repeats, random_state=random_state,
                                                 scoring=counted(check_scoring(model), bar))
        feature_names = np.array(self.dataset.feature_names)
        feature_importance = np.clip(np.asarray(importances.importances_mean, dtype=float), 0, np.inf)
        order = np.argsort(feature_importance, kind="stable")
        options = self._visualize(feature_names[order], feature_importance[order])
        value = {"Name": feature_names, "Importance": feature_importance}
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=options)

    @staticmethod
    def _visualize(feature_names, feature_importance):
        """Horizontal bars of the importances, in the order given (the last at the top)."""
        chart = vz.barplot(x=feature_names, y=feature_importance, orient="horizontal")
        chart.set_title("Permutation Feature Importance")
        chart.set_tooltip(precision=4)
        return chart.render()
