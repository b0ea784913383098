"""Test-only stand-ins: analyses, a suite declaring rows shaped like the real test methods, and a
recording runner."""

from __future__ import annotations

from typing import Dict, List, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.suite import COMPARER, DIAGNOSER, EXPLAINER, INTERPRETER, LocalTestSuite
from kavrin.utils.forwarding import forward
from kavrin.utils.results import ValidationResult


class StandInAnalysis:
    """Records how it was built and run."""

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def run(self, **settings):
        """Stand-in analysis.

        Parameters
        ----------
        dataset : str, default="test"
            The partition.
        """
        return ("run", self.dataset, self.model, settings)

    def run_fi(self, **settings):
        """Stand-in feature importance."""
        return ("run_fi", self.dataset, self.model, settings)


class StandInHost:
    """Documentation source with several methods, like an interpretation host."""

    def get_main_effects(self):
        """Names of the main effects."""

    def run_effects_moe_average(self):
        """Effects averaged over the experts."""


class NoDocs:
    def run(self):
        pass


class StandInSuite(LocalTestSuite):
    """A suite declaring rows shaped like those of the real method tables."""

    @forward(EXPLAINER, StandInAnalysis.run)
    def explain_hstatistic(self, features: Union[Tuple, List] = None, dataset: str = "test",
                           sample_size: int = 5000, percentiles: Tuple = (0, 1), grid_resolution: int = 10,
                           response_method: str = "auto", random_state: int = 0):
        ...

    @forward(EXPLAINER, StandInAnalysis.run)
    def explain_lime(self, dataset: str = "test", sample_index: int = 0, centered: bool = True,
                     random_state: int = 0):
        ...

    @forward(EXPLAINER, StandInAnalysis.run)
    def explain_shap(self, dataset: str = "test", sample_index: int = 0, baseline_dataset: str = "train",
                     baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0):
        ...

    @forward(DIAGNOSER, StandInAnalysis.run, converts=("xgb_kwargs",))
    def diagnose_residual_interpret(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2,
                                    **xgb_kwargs):
        ...

    @forward(DIAGNOSER, StandInAnalysis.run, converts=("features", "bins"))
    def diagnose_slicing_reliability(self, features: Union[str, Tuple] = None, train_dataset: str = "test",
                                     test_dataset: str = "test", test_size: float = 0.5, method: str = "uniform",
                                     bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                     threshold: Union[float, int] = None, metric: str = "width",
                                     alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        ...

    @forward(DIAGNOSER, StandInAnalysis.run, converts=("features", "group_config"))
    def diagnose_slicing_fairness(self, group_config, features: Union[str, Tuple] = None, favorable_label: int = 1,
                                  dataset: str = "test", metric: str = None, method: str = "uniform",
                                  bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                  threshold: Union[float, int] = None):
        ...

    @forward(DIAGNOSER, StandInAnalysis.run, converts=("group_config", "proba_cutoff"))
    def diagnose_mitigate_unfair_thresholding(self, group_config, favorable_label: int = 1, dataset: str = "test",
                                              metric: str = None, performance_metric: str = None,
                                              proba_cutoff: Union[int, Tuple] = None):
        ...

    @forward(DIAGNOSER, StandInAnalysis.run)
    def diagnose_resilience(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
                            alphas: tuple = None, n_clusters: int = 10, random_state: int = 0):
        ...

    @forward(COMPARER, StandInAnalysis.run, converts=("bins",))
    def compare_slicing_accuracy(self, features: str, dataset: str = "test", metric: str = None,
                                 method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                 threshold: Union[float, int] = None):
        ...

    @forward(COMPARER, StandInAnalysis.run)
    def compare_reliability(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
                            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        ...

    @forward(INTERPRETER, StandInHost.get_main_effects)
    def get_main_effects(self):
        ...

    @forward(INTERPRETER, StandInHost.run_effects_moe_average)
    def interpret_effects_moe_average(self, features: Union[str, Tuple], dataset: str = "test",
                                      grid_size: int = 100, sample_size: int = 5000, random_state: int = 0):
        ...

    @forward(INTERPRETER, StandInAnalysis.run_fi, converts=("features",))
    def interpret_effects(self, features: Union[str, Tuple] = None, dataset: str = "test", grid_size: int = 200):
        ...


class Recorder:
    """A runner that records each call and returns one fresh object per call."""

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            assert not args, "runners are called with keywords only"
            result = object()
            self.calls.append((name, kwargs, result))
            return result

        return method


class AccuracyStandIn:
    """Accuracy of a classifier on one partition of a data set (a real computation)."""

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def run(self, dataset="test", threshold=0.5, groups=None):
        """Accuracy of the model's predictions on ``dataset``."""
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        proba = self.model.predict_proba(X)[:, 1]
        accuracy = float(np.mean((proba > threshold) == y.ravel()))
        return ValidationResult(key="diagnose_standin", data=self.dataset.name, model=self.model.name,
                                inputs={"dataset": dataset, "threshold": threshold, "groups": groups},
                                value={"ACC": accuracy}, table=None, options=None)
