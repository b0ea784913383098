"""The test suite: a data set and models under test, the test calls, and the result registry."""

from __future__ import annotations

import json
import os
import uuid
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union  # noqa: F401  (annotation texts)

import pandas as pd

from kavrin.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from kavrin.models.base import refuse_other_classes, refuse_unable, refuse_unwrapped
from kavrin.testsuite.compare.accuracy_table import CompareAccuracyTable
from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.compare.fairness import CompareFairness
from kavrin.testsuite.compare.reliability import CompareReliability
from kavrin.testsuite.compare.residual_cluster import CompareResidualCluster
from kavrin.testsuite.compare.resilience import CompareResilience
from kavrin.testsuite.compare.robustness import CompareRobustness
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from kavrin.testsuite.compare.slicing_fairness import CompareSlicingFairness
from kavrin.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from kavrin.testsuite.compare.slicing_reliability import CompareSlicingReliability
from kavrin.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.diagnose.mitigate_binning import MitigateUnFairBinning
from kavrin.testsuite.diagnose.mitigate_thresholding import MitigateUnFairThresholding
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_analysis import ResidualAnalysis
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.residual_interpret import ResidualInterpret
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.explain.ale import ALEExplainer
from kavrin.testsuite.explain.base import Explainer
from kavrin.testsuite.explain.hstatistic import HStatistics
from kavrin.testsuite.explain.lime_explainer import LIMEExplainer
from kavrin.testsuite.explain.pdp import PDPExplainer
from kavrin.testsuite.explain.pfi import PFIExplainer
from kavrin.testsuite.explain.shap_explainer import SHAPExplainer
from kavrin.testsuite.interpret.base import Interpreter
from kavrin.testsuite.interpret.corvella.base import InterpretReLUDNN
from kavrin.testsuite.interpret.decision_tree import InterpretDecisionTree
from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA
from kavrin.testsuite.interpret.fanova.global_feature_importance import GlobalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_feature_importance import LocalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_linear_importance import LocalLinearFeatureImportance
from kavrin.testsuite.interpret.linear_model.base import InterpretLinearModel
from kavrin.testsuite.interpret.moe import InterpretMoeFANOVA
from kavrin.testsuite.utils.artifact import TABLE_KINDS, artifact_text, rebuild_table, unpack_integers
from kavrin.testsuite.utils.report_entries import report_entry
from kavrin.testsuite.utils.result_runs import find_run, registered_names
from kavrin.utils.argcheck import check_exact, type_error, typed
from kavrin.utils.constants import KAVRIN_TEST_TAG
from kavrin.utils.forwarding import Target, forward
from kavrin.utils.helper import convert_timestamp_to_datetime
from kavrin.utils.naming import check_registered_name
from kavrin.utils.progress import progress
from kavrin.utils.registry import list_registered_tests_, lost_result_runs
from kavrin.utils.store import (all_pages, artifact_path, discard_orphans, discard_run, mark_complete,
                                 open_experiment, open_store, pending, put_artifacts, registration_lock,
                                 staging_folder)
from kavrin.utils.validation import require_binary_target

if TYPE_CHECKING:
    from kavrin.data.dataset import LocalDataSet
    from kavrin.models import base
    from kavrin.utils.results import ValidationResult

# Where each family of test methods sends its calls, and the readiness check it runs first.
EXPLAINER = Target("_LocalTestSuite__explainer", check="_validate")
DIAGNOSER = Target("_LocalTestSuite__diagnoser", check="_validate")
INTERPRETER = Target("_LocalTestSuite__interpreter", check="_validate")
COMPARER = Target("_LocalTestSuite__comparer", check="_LocalTestSuite__check_compare")


class LocalTestSuite:
    """A comprehensive model evaluation and analysis toolkit that provides methods for
    explaining, diagnosing, comparing and interpreting machine-learning models.

    The main interface for model evaluation, to

    - explain model behaviour with techniques such as PFI, SHAP and LIME;
    - diagnose model performance: accuracy, reliability, robustness, fairness;
    - compare several models across metrics;
    - interpret model decisions and feature importance;
    - register and manage test results in the tracking store.

    Parameters
    ----------
    dataset : LocalDataSet, default=None
        The data set to evaluate on.
    model : ModelBase, default=None
        The primary model.
    models : list of ModelBase, default=None
        Models for comparison.
    name : str, default="testsuite"
        The suite's name, used as the name of its tracking experiment; None gives a new
        name "testsuite-" followed by eight hexadecimal digits.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        When ``model``, or a model of ``models``, cannot predict a few rows of ``dataset``,
        which each is asked to: one that must be trained first is named with the part of it
        that is not fitted and how to train it; any other with the part of it that failed and
        the error (a pipeline that scikit-learn refuses to predict with, as its fitted check
        reads a last step that keeps what it learnt where the check does not look, with that
        step and the way on). Each model is named once; nothing is created. Without a data
        set, a model that says it is not fitted is refused as not trained, and the others are
        asked once a data set is set.
    ValueError
        When a classifier among them was fitted on classes other than 0 and 1 (such as -1
        and 1, or "no" and "yes"), unless ``dataset`` is a regression one, naming it, its
        classes and the way on; nothing is created.
    kavrin.exceptions.ModelNotSupported
        When a model among them has no name, which every test names its results by (an
        estimator given unwrapped), or is an estimator given unwrapped that names the features
        it was fitted on other than the data set's features in their order, naming it and the
        wrapper that makes it a model of the package; nothing is created.

    Examples
    --------
    >>> ts = LocalTestSuite(dataset=ds, model=model, name="credit")  # doctest: +SKIP
    >>> result = ts.diagnose_accuracy_table()  # doctest: +SKIP

    >>> ts = LocalTestSuite(dataset=ds, models=[model1, model2])  # doctest: +SKIP
    >>> result = ts.compare_accuracy_table()  # doctest: +SKIP
    """

    # ------------------------------------------------------------------ construction and state

    def __init__(self, dataset: LocalDataSet = None, model: base.ModelBase = None,
                 models: List[base.ModelBase] = None, name: str = "testsuite"):
        check_exact("models", models, list, allow_none=True)
        check_exact("name", name, str, allow_none=True)
        require_binary_target(dataset)
        # A model that cannot predict would end each test in its library's own words (NotFittedError,
        # a missing attribute), long after it was handed over; one of other classes than 0 and 1
        # would be scored against labels it never predicts.
        refuse_unable([model] + list(models or []), dataset)
        refuse_other_classes([model] + list(models or []), dataset)
        # Every test names its results by the model's name, which an estimator given unwrapped lacks,
        # and hands it the data set's rows as they are, whatever features it names.
        refuse_unwrapped([model] + list(models or []), dataset)
        self.name = name
        self.__dataset = dataset
        self.__model = model
        self.__models = models
        self.__explainer = None
        self.__diagnoser = None
        self.__interpreter = None
        self.__comparer = None
        self._setup()
        self.experiment_name = name if name is not None else "testsuite-" + str(uuid.uuid4())[:8]
        self._init_mlflow()

    def _setup(self):
        if self.__dataset is not None and self.__model is not None:
            self.__explainer = Explainer(self.__dataset, self.__model)
            self.__diagnoser = Diagnoser(self.__dataset, self.__model)
            self.__interpreter = Interpreter(self.__dataset, self.__model)
        if self.__dataset is not None and self.__models is not None:
            self.__comparer = Comparer(self.__dataset, self.__models)

    def _validate(self):
        if self.__dataset is None:
            raise EmptyDataset("Dataset cannot be empty. Set the dataset using set_dataset, or pass it as "
                               "TestSuite(dataset=...); a registered data set is loaded with "
                               "DataSet().load_registered_data(name).")
        if self.__model is None:
            raise EmptyModel("Model cannot be empty. Set the model using set_model, or pass it as "
                             "TestSuite(model=...); a registered model is loaded with "
                             "LocalModelZoo(...).load_registered_model(name).")

    def get_dataset(self):
        """Return the dataset object."""
        return self.__dataset

    def set_dataset(self, dataset: LocalDataSet):
        """Set dataset for test suite.

        Parameters
        ----------
        dataset : Dataset
            Dataset object.

        Raises
        ------
        ValueError
            When the data set's target misses values (it names how many and the way on), or
            its task is classification and its target holds values other than 0 and 1 (it
            names them), or the suite's models include a classifier fitted on other classes
            than 0 and 1 and the data set is no regression one (it names the model and its
            classes); the suite keeps its data set.
        sklearn.exceptions.NotFittedError
            When a model of the suite cannot predict a few rows of the data set (see the
            suite's own refusals); the suite keeps its data set.
        kavrin.exceptions.ModelNotSupported
            When an estimator of the suite given unwrapped names other features than the data
            set's in their order, naming it and the wrapper to use; the suite keeps its data set.
        """
        require_binary_target(dataset)
        if dataset is not None:
            refuse_unable([self.__model] + list(self.__models or []), dataset)
            refuse_other_classes([self.__model] + list(self.__models or []), dataset)
            refuse_unwrapped([self.__model] + list(self.__models or []), dataset)
        self.__dataset = dataset
        self._setup()

    def get_model(self):
        """Return the model object."""
        return self.__model

    def set_model(self, model: base.ModelBase):
        """Set model for test suite.

        Parameters
        ----------
        model : ModelBase
            kavrin built-in models or external models that implement ModelBase.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            For a model that cannot predict a few rows of the suite's data set: one that must
            be trained first, naming it, the part of it that is not fitted and how to train
            it; any other naming it, the part that failed and the error; the suite keeps its
            model.
        ValueError
            For a classifier fitted on classes other than 0 and 1, unless the suite's data
            set is a regression one, naming it, its classes and the way on; the suite keeps
            its model.
        kavrin.exceptions.ModelNotSupported
            For a model without a name (an estimator given unwrapped), or an estimator given
            unwrapped that names other features than the data set's in their order, naming it
            and the wrapper to use; the suite keeps its model.
        """
        refuse_unable([model], self.__dataset)
        refuse_other_classes([model], self.__dataset)
        refuse_unwrapped([model], self.__dataset)
        self.__model = model
        self._setup()

    # ------------------------------------------------------------------ test methods
    # One declaration per test, written with ``kavrin.utils.forwarding.forward`` (see that
    # module), beside ``runs(<analysis>)`` on the runner:
    #
    #     @forward(EXPLAINER, PFIExplainer.run)
    #     def explain_pfi(self, dataset: str = "test", sample_size: int = 5000,
    #                     n_repeats: int = 10, random_state: int = 0): ...

    # ------------------------------------------------------------------ explain methods

    @forward(EXPLAINER, PFIExplainer.run)
    def explain_pfi(self, dataset: str = "test", sample_size: int = 5000, n_repeats: int = 10,
                    random_state: int = 0): ...

    @forward(EXPLAINER, HStatistics.run)
    def explain_hstatistic(self, features: Union[Tuple, List] = None, dataset: str = "test",
                           sample_size: int = 5000, percentiles: Tuple = (0, 1), grid_resolution: int = 10,
                           response_method: str = "auto", random_state: int = 0): ...

    @forward(EXPLAINER, PDPExplainer.run)
    def explain_pdp(self, features: Union[str, Tuple[str]] = None, dataset: str = "test", sample_size: int = 5000,
                    percentiles: Tuple = (0, 1), grid_resolution: int = 20, response_method: str = "auto",
                    random_state: int = 0): ...

    @forward(EXPLAINER, ALEExplainer.run)
    def explain_ale(self, features: Union[str, Tuple[str]] = None, dataset: str = "test", sample_size: int = 5000,
                    grid_resolution: int = 20, response_method: str = "auto", random_state: int = 0): ...

    @forward(EXPLAINER, LIMEExplainer.run)
    def explain_lime(self, dataset: str = "test", sample_index: int = 0, centered: bool = True,
                     random_state: int = 0): ...

    @forward(EXPLAINER, SHAPExplainer.run)
    def explain_shap(self, dataset: str = "test", sample_index: int = 0, baseline_dataset: str = "train",
                     baseline_sample_index: int = None, baseline_sample_size: int = 500,
                     random_state: int = 0): ...

    # ------------------------------------------------------------------ diagnose methods

    @forward(DIAGNOSER, ResidualInterpret.run, converts=("xgb_kwargs",))
    def diagnose_residual_interpret(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2,
                                    **xgb_kwargs): ...

    @forward(DIAGNOSER, AccuracyTable.run)
    def diagnose_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                                metric: Union[str, Tuple] = None): ...

    @forward(DIAGNOSER, ResidualAnalysis.run)
    def diagnose_residual_analysis(self, features: str = None, use_prediction: bool = False, dataset: str = "test",
                                   sample_size: int = 2000, random_state: int = 0): ...

    @forward(DIAGNOSER, ResidualClusterTest.run)
    def diagnose_residual_cluster(self, dataset: str = "test", response_type: str = "abs_residual",
                                  metric: str = None, n_clusters: int = 10, cluster_method: str = "pam",
                                  sample_size: int = 2000, rf_n_estimators: int = 100, rf_max_depth: int = 5,
                                  random_state: int = 0, n_repeats: int = 10,
                                  perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
                                  noise_level: Union[float, int] = 0.1, alpha: float = 0.1): ...

    @forward(DIAGNOSER, SlicingAccuracy.run, converts=("features", "bins"))
    def diagnose_slicing_accuracy(self, features: Union[str, Tuple] = None, dataset: str = "test", metric: str = None,
                                  method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                  threshold: Union[float, int] = None): ...

    @forward(DIAGNOSER, SlicingOverfit.run, converts=("features", "bins"))
    def diagnose_slicing_overfit(self, features: Union[str, Tuple] = None, train_dataset: str = "train",
                                 test_dataset: str = "test", metric: str = None, method: str = "uniform",
                                 bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                 threshold: Union[float, int] = None): ...

    @forward(DIAGNOSER, SlicingReliability.run, converts=("features", "bins"))
    def diagnose_slicing_reliability(self, features: Union[str, Tuple] = None, train_dataset: str = "test",
                                     test_dataset: str = "test", test_size: float = 0.5, method: str = "uniform",
                                     bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                     threshold: Union[float, int] = None, metric: str = "width", alpha: float = 0.1,
                                     max_depth: int = 5, random_state: int = 0): ...

    @forward(DIAGNOSER, SlicingRobustness.run, converts=("features", "bins", "perturb_features", "noise_levels"))
    def diagnose_slicing_robustness(self, features: Union[str, Tuple] = None, dataset: str = "test",
                                    method: str = "uniform", bins: Union[int, Dict] = 10, metric: str = None,
                                    n_estimators: int = 1000, threshold: Union[float, int] = None,
                                    n_repeats: int = 10, perturb_features: Union[str, Tuple] = None,
                                    perturb_method: str = "normal", noise_levels: Union[float, int] = 0.1,
                                    random_state: int = 0): ...

    @forward(DIAGNOSER, SlicingFairness.run, converts=("features", "group_config"))
    def diagnose_slicing_fairness(self, group_config, features: Union[str, Tuple] = None, favorable_label: int = 1,
                                  dataset: str = "test", metric: str = None, method: str = "uniform",
                                  bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                  threshold: Union[float, int] = None): ...

    @forward(DIAGNOSER, RobustnessTest.run, converts=("perturb_features", "noise_levels"))
    def diagnose_robustness(self, dataset: str = "test", threshold: float = 0.1, metric: str = None,
                            n_repeats: int = 10, perturb_features: Union[str, Tuple] = None,
                            perturb_method: str = "normal", noise_levels: Union[float, int, Tuple] = 0.1,
                            random_state: int = 0): ...

    @forward(DIAGNOSER, ReliabilityTest.run)
    def diagnose_reliability(self, train_dataset: str = "test", test_dataset: str = "test",
                             test_size: float = 0.5, alpha: float = 0.1, max_depth: int = 5,
                             width_threshold: float = 0.1, random_state: int = 0): ...

    @forward(DIAGNOSER, ResilienceTest.run)
    def diagnose_resilience(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
                            alphas: tuple = None, n_clusters: int = 10, random_state: int = 0): ...

    @forward(DIAGNOSER, FairnessTest.run, converts=("group_config",))
    def diagnose_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
                          threshold: Union[float, int] = None): ...

    @forward(DIAGNOSER, MitigateUnFairThresholding.run, converts=("group_config", "proba_cutoff"))
    def diagnose_mitigate_unfair_thresholding(self, group_config, favorable_label: int = 1, dataset: str = "test",
                                              metric: str = None, performance_metric: str = None,
                                              proba_cutoff: Union[int, Tuple] = None): ...

    @forward(DIAGNOSER, MitigateUnFairBinning.run, converts=("group_config", "bins"))
    def diagnose_mitigate_unfair_binning(self, group_config, favorable_label: int = 1, dataset: str = "test",
                                         metric: str = None, performance_metric: str = None,
                                         binning_features: Union[str, Tuple] = None, binning_method: str = "uniform",
                                         bins: Union[int, Dict] = 10): ...

    def __check_compare(self):
        if self.__comparer is None:
            raise ComparisonNotEnable("Please enable model comparison by building the suite with the models to "
                                      "compare: TestSuite(dataset=..., model=..., models=[...]).")

    # ------------------------------------------------------------------ compare methods

    @forward(COMPARER, CompareFairness.run, converts=("group_config",))
    def compare_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
                         threshold: Union[float, int] = None): ...

    @forward(COMPARER, CompareAccuracyTable.run, converts=("metric",))
    def compare_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                               metric: Union[str, Tuple] = None): ...

    @forward(COMPARER, CompareSlicingAccuracy.run, converts=("bins",))
    def compare_slicing_accuracy(self, features: str, dataset: str = "test", metric: str = None,
                                 method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                 threshold: Union[float, int] = None): ...

    @forward(COMPARER, CompareSlicingOverfit.run, converts=("bins",))
    def compare_slicing_overfit(self, features: str, train_dataset: str = "train", test_dataset: str = "test",
                                metric: str = None, method: str = "uniform", bins: Union[int, Dict] = 10,
                                n_estimators: int = 1000, threshold: Union[float, int] = None): ...

    @forward(COMPARER, CompareSlicingReliability.run, converts=("bins",))
    def compare_slicing_reliability(self, features: str, train_dataset: str = "test", test_dataset: str = "test",
                                    test_size: float = 0.5, method: str = "uniform", bins: Union[int, Dict] = 10,
                                    n_estimators: int = 1000, threshold: Union[float, int] = None,
                                    metric: str = "width", alpha: float = 0.1, max_depth: int = 5,
                                    random_state: int = 0): ...

    @forward(COMPARER, CompareSlicingRobustness.run, converts=("bins", "perturb_features", "noise_levels"))
    def compare_slicing_robustness(self, features: str, dataset: str = "test", metric: str = None,
                                   method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                   threshold: Union[float, int] = None, n_repeats: int = 10,
                                   perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
                                   noise_levels: Union[float, int] = 0.1, random_state: int = 0): ...

    @forward(COMPARER, CompareSlicingFairness.run, converts=("group_config", "bins"))
    def compare_slicing_fairness(self, group_config, features: str, favorable_label: int = 1, dataset: str = "test",
                                 metric: str = None, method: str = "uniform", bins: Union[int, Dict] = 10,
                                 n_estimators: int = 1000, threshold: Union[float, int] = None): ...

    @forward(COMPARER, CompareRobustness.run, converts=("perturb_features", "noise_levels"))
    def compare_robustness(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
                           perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
                           noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0): ...

    @forward(COMPARER, CompareReliability.run)
    def compare_reliability(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
                            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0): ...

    @forward(COMPARER, CompareResilience.run)
    def compare_resilience(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
                           alphas: tuple = None, n_clusters: int = 10, random_state: int = 0): ...

    @forward(COMPARER, CompareResidualCluster.run)
    def compare_residual_cluster(self, dataset: str = "test", response_type: str = "abs_residual",
                                 metric: str = None, n_clusters: int = 10, cluster_method: str = "pam",
                                 sample_size: int = 2000, rf_n_estimators: int = 100, rf_max_depth: int = 5,
                                 random_state: int = 0, n_repeats: int = 10,
                                 perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
                                 noise_level: Union[float, int] = 0.1, alpha: float = 0.1): ...

    # ------------------------------------------------------------------ interpret methods

    @forward(INTERPRETER, InterpretFANOVA.get_main_effects)
    def get_main_effects(self): ...

    @forward(INTERPRETER, InterpretFANOVA.get_interactions)
    def get_interactions(self): ...

    @forward(INTERPRETER, InterpretFANOVA.run_effects, converts=("features",))
    def interpret_effects(self, features: Union[str, Tuple] = None, dataset: str = "test",
                          grid_size: int = 200): ...

    @forward(INTERPRETER, InterpretFANOVA.run_ei)
    def interpret_ei(self, dataset: str = "test"): ...

    @forward(INTERPRETER, InterpretFANOVA.run_local_ei)
    def interpret_local_ei(self, dataset: str = "test", sample_index: int = 0): ...

    @forward(INTERPRETER, InterpretLinearModel.run_coef, converts=("features",))
    def interpret_coef(self, features: Union[str, Tuple[str]] = None): ...

    @forward(INTERPRETER, GlobalFeatureImportance.run_fi)
    def interpret_fi(self, dataset: str = "test"): ...

    @forward(INTERPRETER, LocalFeatureImportance.run_local_fi)
    def interpret_local_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True): ...

    @forward(INTERPRETER, LocalLinearFeatureImportance.run_local_linear_fi)
    def interpret_local_linear_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True): ...

    @forward(INTERPRETER, InterpretReLUDNN.run_llm_summary)
    def interpret_llm_summary(self, dataset: str = "test"): ...

    @forward(INTERPRETER, InterpretReLUDNN.run_llm_pc)
    def interpret_llm_pc(self, dataset: str = "test"): ...

    @forward(INTERPRETER, InterpretReLUDNN.run_llm_profile)
    def interpret_llm_profile(self, feature: str = None, dataset: str = "test"): ...

    @forward(INTERPRETER, InterpretReLUDNN.run_llm_violin)
    def interpret_llm_violin(self, feature: str = None, dataset: str = "test"): ...

    @forward(INTERPRETER, InterpretDecisionTree.run_global_tree)
    def interpret_global_tree(self): ...

    @forward(INTERPRETER, InterpretDecisionTree.run_local_tree)
    def interpret_local_tree(self, dataset: str = "test", sample_index: int = 0): ...

    @forward(INTERPRETER, InterpretMoeFANOVA.run_local_moe_weights)
    def interpret_local_moe_weights(self, dataset: str = "test", sample_index: int = 0): ...

    @forward(INTERPRETER, InterpretMoeFANOVA.run_effects_moe_average)
    def interpret_effects_moe_average(self, features: Union[str, Tuple], dataset: str = "test", grid_size: int = 100,
                                      sample_size: int = 5000, random_state: int = 0): ...

    @forward(INTERPRETER, InterpretMoeFANOVA.run_cluster_analysis)
    def interpret_moe_cluster_analysis(self, dataset: str = "test", metric: str = None): ...

    # ------------------------------------------------------------------ result registry

    def _init_mlflow(self):
        import mlflow
        from mlflow.tracking import MlflowClient

        _, tracking_uri, _ = open_store()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = MlflowClient()
        self.mlflow_tag = KAVRIN_TEST_TAG
        # Tag values are text in the store (a boolean value is refused there). A name that
        # is taken reopens that experiment, its tags as they are.
        self.experiment_id = open_experiment(self.experiment_name,
                                             tags={"type": self.mlflow_tag, "register_purpose": "True"})

    @classmethod
    def list(cls):
        """List the test suites saved in the tracking store.

        Returns
        -------
        pandas.DataFrame
            One row per test-suite experiment, with the columns "Name" and "Creation Time".
        """
        from mlflow.tracking import MlflowClient

        # The local store is asked directly, whatever the process-wide tracking URI says.
        client = MlflowClient(tracking_uri=open_store()[1])
        experiments = all_pages(client.search_experiments, filter_string="tags.type = '%s'" % KAVRIN_TEST_TAG)
        rows = [[experiment.name, convert_timestamp_to_datetime(experiment.creation_time)]
                for experiment in experiments]
        return pd.DataFrame(rows, columns=["Name", "Creation Time"])

    def _register_test(self, name: str, test_result: ValidationResult, register_name: str = None,
                       description: str = None, tags: Optional[Dict[str, Any]] = None,
                       experiment_id: str = None, run_id: str = None):
        for argument, value, allow_none in (("name", name, False), ("register_name", register_name, True),
                                            ("description", description, True)):
            check_exact(argument, value, str, allow_none)
        check_exact("tags", tags, dict, allow_none=True)
        check_exact("experiment_id", experiment_id, str, allow_none=True)
        check_exact("run_id", run_id, str, allow_none=True)
        register_name = name if register_name is None else register_name
        check_registered_name(register_name, "result", suffix=".json")
        tags = {} if tags is None else tags
        # The result is turned into text before anything is created, so a result that cannot
        # be stored leaves no run behind.
        text = artifact_text(test_result)
        client = self.mlflow_client
        with registration_lock(client), staging_folder(client) as folder:
            path = os.path.join(folder, register_name + ".json")
            with open(path, "w", encoding="ascii") as handle:
                handle.write(text)
            created = None
            try:
                if run_id is None:
                    discard_orphans(client, self.experiment_id)
                    run_tags = dict(tags)
                    if description is not None:
                        run_tags["mlflow.note.content"] = description
                    created = client.create_run(self.experiment_id, run_name=register_name, tags=pending(run_tags))
                    run = created
                else:
                    run = client.get_run(run_id)
                put_artifacts(client, run, path)
                if created is not None:
                    mark_complete(client, created.info.run_id)
            except BaseException:
                if created is not None:
                    discard_run(client, created)
                raise

    def register(self, name: str, test_result: ValidationResult, register_name: str = None,
                 description: str = None, tags: Optional[Dict[str, Any]] = None, run_id: str = None):
        """Register a test result in the suite's tracking experiment.

        The result becomes one run, named after the register name, holding the JSON file
        "<register name>.json" with the result's key, inputs, model, data, value, chart
        options and tables. Values that JSON cannot hold are written so that they load back:
        missing and infinite numbers as NaN, Infinity and -Infinity, tuple keys joined with
        "_-_-_", dates as ISO text, other objects as a short description of them. The run
        is listed and loaded only once its file is complete, so a process killed while
        registering leaves nothing that is listed.

        Parameters
        ----------
        name : str
            The result's name; also the register name when ``register_name`` is None.
        test_result : ValidationResult
            The result to register.
        register_name : str, default=None
            The name of the run and of its file, so it must be a portable file name: no
            "/", "\\", "..", control characters or any of < > : " | ? *, no blank or "." at
            either end, at most 250 bytes in UTF-8.
        description : str, default=None
            A description, kept as the run's note.
        tags : dict or list, default=None
            Tags of the new run; a list gives one tag per item, the item being both its key
            and its value.
        run_id : str, default=None
            An existing run to add the file to (its name and tags are left as they are);
            None makes a new run.
        """
        check_exact("name", name, str)
        check_exact("register_name", register_name, str, allow_none=True)
        check_exact("description", description, str, allow_none=True)
        if tags is not None and type(tags) is not dict and not isinstance(tags, list):
            raise type_error("tags", "dict", tags)
        check_exact("run_id", run_id, str, allow_none=True)
        if tags is None:
            tags = {}
        elif isinstance(tags, list):
            tags = {item: item for item in tags}
        self._register_test(name=name, test_result=test_result, register_name=register_name,
                            description=description, tags=tags, experiment_id=self.experiment_id, run_id=run_id)

    @typed
    def delete_registed_test(self, name, run_id: str = None):
        """Delete a registered test result: its run and the run's files.

        Parameters
        ----------
        name : str
            The registered name.
        run_id : str, default=None
            The run to delete; None deletes the newest run registered under ``name``.
            Nothing happens when no run matches.
        """
        name = str(name)
        check_registered_name(name, "result", new=False)
        run = find_run(self.mlflow_client, self.experiment_id, name, run_id)
        if run is None:
            return
        # The run goes first: once it is deleted it is never found again, whatever becomes
        # of its files.
        with registration_lock(self.mlflow_client):
            discard_run(self.mlflow_client, run)

    @typed
    def load_registered_test(self, name: str, run_id: str = None):
        """Load a registered test result.

        Parameters
        ----------
        name : str
            The registered name.
        run_id : str, default=None
            The run to load; None loads the newest run registered under ``name``.

        Returns
        -------
        dict or None
            The stored fields "key", "inputs", "model", "data", "value", "options" and
            "table" (None, a data frame, or a dictionary of data frames; joined column
            labels become tuples again), and "name": the registered name, "-" and the run's
            start time in milliseconds. None when no run matches.
        """
        check_registered_name(name, "result", new=False)
        run = find_run(self.mlflow_client, self.experiment_id, name, run_id)
        if run is None:
            return None
        try:
            with open(artifact_path(run, self.mlflow_client, name + ".json"), encoding="ascii") as handle:
                loaded = json.load(handle, object_hook=unpack_integers)
        except FileNotFoundError:
            # Its file went after the run was found.
            return None
        kinds = loaded.pop(TABLE_KINDS, None)
        if loaded.get("table") is not None:
            loaded["table"] = rebuild_table(loaded["table"], kinds)
        loaded["name"] = name + "-" + str(run.info.start_time)
        return loaded

    @typed
    def list_registered_tests(self, name: str = None):
        """List the test results registered in this suite.

        Parameters
        ----------
        name : str, default=None
            Only results registered under this name; None lists all.

        Returns
        -------
        pandas.DataFrame
            One row per registered result, newest first: "Id" (the run id), "Name",
            "Start Time" and "Tags".
        """
        return list_registered_tests_(mlflow_client=self.mlflow_client, name=name, experiment_id=self.experiment_id)

    def display_test_results(self, testsuite_name, test_list: list = None):
        """Show the registered results of a test suite in the notebook.

        Parameters
        ----------
        testsuite_name : str
            The name of the test suite whose results are shown.
        test_list : list, default=None
            The results to show, in order: registered names, or dictionaries with "name",
            "display_table", "display_plot" and optionally "run_id". None shows every
            registered name, newest first.

        Returns
        -------
        ipyvuetify.Card
            The report widget.
        """
        from kavrin.dashboard.report import ReportTemplate

        suite = LocalTestSuite(name=testsuite_name)
        view = ReportTemplate(ts=suite)
        if test_list is None:
            test_list = registered_names(suite.list_registered_tests())
        return view.show_panel(component_list=test_list)

    @typed
    def export_report(self, path: str = "report.html"):
        """Write the suite's registered results to a standalone HTML report.

        The newest result of every registered name is shown, oldest name first, with when
        it was registered, its data set, model, inputs, tables and charts. The file opens
        without a network. A registered result whose file has gone from the store is left
        out, with a warning. The path written is printed.

        Parameters
        ----------
        path : str, default="report.html"
            The file to write; missing folders are created and an existing file is replaced.
        """
        from kavrin.dashboard.utils.report import create_html_reprt

        for run in lost_result_runs(self.mlflow_client, self.experiment_id):
            warnings.warn("The registered result %r (run %s) has lost its file; it is left out of the report."
                          % (run.info.run_name, run.info.run_id), stacklevel=2)
        entries = []
        names = list(reversed(registered_names(self.list_registered_tests())))
        for name in progress(names, desc="Report results", unit="result"):
            loaded = self.load_registered_test(name=name)
            if loaded is None:
                warnings.warn("The registered result %r has lost its file; it is left out of the report." % name,
                              stacklevel=2)
                continue
            entries.append(report_entry(name, loaded))
        page = create_html_reprt(self.name, entries)
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(page)
        print("Report written to " + os.path.abspath(path))
