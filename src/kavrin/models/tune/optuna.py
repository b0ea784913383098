"""Hyper-parameter tuning by an Optuna study over cross-validated scores (Optuna is imported
only when a search runs)."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (names of the annotations)

import vizorane as vz  # noqa: F401
import numpy as np
import pandas as pd  # noqa: F401
from scipy.stats import rv_continuous, rv_discrete
from scipy.stats._distn_infrastructure import rv_continuous_frozen, rv_discrete_frozen
from sklearn.model_selection._search import BaseSearchCV

from kavrin.models.tune.utils import METRIC_DICT  # noqa: F401
from kavrin.models.tune.utils import visualize_parallel_plot  # noqa: F401
from kavrin.models.tune.utils import batches_may_fail, global_generator_kept, run_search
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import (  # noqa: F401
    CLASSIFICATION,
    CLASSIFICATION_METRIC_DEFAULT,
    REGRESSION,
    REGRESSION_METRIC_DEFAULT,
)
from kavrin.utils.results import ValidationResult  # noqa: F401

_NO_OPTUNA = 'This API requires optuna. Please run "pip install optuna" in terminal.'

# Sampler names and the class of ``optuna.samplers`` each builds.
_SAMPLERS = {
    "grid": "GridSampler",
    "random": "RandomSampler",
    "tpe": "TPESampler",
    "cma-es": "CmaEsSampler",
    "gp": "GPSampler",
    "qmc": "QMCSampler",
}


def _import_optuna():
    """The Optuna package, or None (after printing how to install it) when it cannot be imported."""
    try:
        import optuna
    except Exception:
        print(_NO_OPTUNA)
        return None
    return optuna


# Cross-validated search whose candidates an Optuna study proposes, one per trial; the study
# maximises the mean test score of the first scorer. ``param_distributions`` maps a name to a
# list of choices or to a SciPy distribution (continuous: a float, discrete: an integer,
# between its quantiles at 1e-5 and 1 - 1e-5). ``random_state`` seeds numpy's process-wide
# generator only, for the study, which gives the generator back its state when it ends; the
# sampler is seeded by whoever builds it.
class OptunaSearchCV(BaseSearchCV):
    def __init__(self, estimator, param_distributions, sampler, *, n_iter=10, scoring=None, n_jobs=None,
                 refit=True, cv=None, verbose=0, pre_dispatch="2*n_jobs", random_state=None, error_score=np.nan,
                 return_train_score=False):
        self.param_distributions = param_distributions
        self.sampler = sampler
        self.n_iter = n_iter
        self.study = None
        self.best_params_ = None
        self.best_score_ = None
        self.random_state = random_state
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)

    def _suggest_param(self, trial, param_name, param_distribution):
        EPS = 1e-5
        if isinstance(param_distribution, list):
            return trial.suggest_categorical(param_name, param_distribution)
        if isinstance(param_distribution, (rv_continuous, rv_continuous_frozen)):
            return trial.suggest_float(param_name, param_distribution.ppf(EPS), param_distribution.ppf(1 - EPS))
        if isinstance(param_distribution, (rv_discrete, rv_discrete_frozen)):
            return trial.suggest_int(param_name, param_distribution.ppf(EPS), param_distribution.ppf(1 - EPS))
        raise ValueError("Unsupported parameter type for " + param_name + ": " + str(type(param_distribution)))

    @property
    def n_candidates(self):
        """Settings evaluated: one per trial."""
        return self.n_iter

    def _run_search(self, evaluate_candidates):
        optuna = _import_optuna()
        if optuna is None:
            return None
        # Seeded for the study; the user's own draws go on afterwards from where they were.
        with global_generator_kept():
            np.random.seed(self.random_state)
            self._study_search(optuna, evaluate_candidates)
        return None

    def _study_search(self, optuna, evaluate_candidates):
        objective = "mean_test_%s" % list(self.scoring.keys())[0]

        def objective_func(trial):
            candidate = {name: self._suggest_param(trial, name, distribution)
                         for name, distribution in self.param_distributions.items()}
            results = evaluate_candidates([candidate])
            return results[objective][-1]

        self.study = optuna.create_study(direction="maximize", sampler=self.sampler)
        # A candidate whose fits fail scores error_score (NaN by default: Optuna marks that
        # trial failed and goes on to the next).
        with batches_may_fail(self.error_score):
            self.study.optimize(objective_func, n_trials=self.n_iter)
        # Where no candidate could be scored (every trial failed), the study has no best trial:
        # the search keeps its error scores, as the other searches do, and names no best.
        if self.study.get_trials(deepcopy=False, states=(optuna.trial.TrialState.COMPLETE,)):
            self.best_params_ = self.study.best_params
            self.best_score_ = self.study.best_value


class ModelTuneOptuna:
    """
    A class for performing hyperparameter tuning using the optuna Python package.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_optuna"

    @typed
    def run(self, param_distributions: Dict, dataset: str = "train", n_iter: int = 10, sampler: str = "tpe",
            sampler_args: dict = None, metric: Union[str, Tuple] = None, n_jobs: int = None, cv=None,
            error_score=np.nan, random_state: int = 0):
        """Hyper-parameter optimization of the model with the Optuna library.

        An Optuna study proposes one candidate setting per trial, drawn by the chosen
        sampling strategy from the parameter distributions; each candidate is
        cross-validated on one partition of the data set with the chosen metrics, and the
        study maximises the first metric's mean test score. No final model is fitted.
        Returns None, after printing how to install it, when Optuna cannot be imported.

        Parameters
        ----------
        param_distributions : dict
            Parameter name to a list of choices, or to a SciPy distribution: continuous
            ones give floats, discrete ones integers, between the distribution's quantiles
            at 1e-5 and 1 - 1e-5.
        dataset : str, default="train"
            The partition whose features, target and sample weights are used: "main",
            "train", "test" or the name of an extra data set.
        n_iter : int, default=10
            Number of trials, one candidate each.
        sampler : str, default="tpe"
            The sampling strategy: "grid" (``GridSampler``), "random" (``RandomSampler``),
            "tpe" (``TPESampler``, tree-structured Parzen estimator), "gp" (``GPSampler``,
            Gaussian process), "cma-es" (``CmaEsSampler``) or "qmc" (``QMCSampler``,
            quasi-Monte Carlo).
        sampler_args : dict, default=None
            Keyword arguments of the sampler, such as ``{"seed": 0}`` for a reproducible
            search or the ``search_space`` of the grid sampler.
        metric : str, list or tuple of str, default=None
            The metrics scored ("MSE", "MAE", "R2" for regression; "ACC", "AUC", "F1",
            "LogLoss", "Brier" for classification); the first one is the objective and
            orders the leaderboard. None scores the task type's default metric.
        n_jobs : int, default=None
            Parallel workers of each trial's cross-validation (joblib).
            Only a model known to keep what it learns in itself (the package's own models and the
            estimators of scikit-learn, XGBoost, LightGBM and CatBoost, with the pipelines and
            ensembles built of them, holding nothing of the user's) is fitted in parallel, on
            scikit-learn's clones. Any other model is fitted in this process one fit at a time (a
            warning names it where more workers were asked), each fit on fresh copies of the model
            (its estimators unfitted, as a clone has them) and of the session's objects its code
            names (the notebook's or a module's objects its functions and methods read, their
            default arguments, the objects its methods are bound to), copied together as they were
            when the search began; what no copy can be made of (a lock, an open file, a connection)
            is shared. When the search ends every name holds its own object again, and the model is
            asked whether the search changed what it predicts through what no copy holds (a file, a
            database) (see :mod:`kavrin.models.tune.one_at_a_time`).
        cv : int, splitter or iterable, default=None
            The cross-validation splitting: None for five folds, a number of folds, a
            splitter, or an iterable of (train positions, validation positions) pairs.
        error_score : "raise" or float, default=np.nan
            The score recorded for a candidate whose fit fails; "raise" stops the search.
        random_state : int, default=0
            Seed of numpy's process-wide generator when the study starts; the generator gets
            back the state it had before the search when the search ends.

        Returns
        -------
        ValidationResult or None
            key "model_tune_optuna"; ``value`` the search's ``cv_results_``; ``table`` the
            leaderboard (one column per scalar parameter, one per metric in its own sense,
            one "<metric>_rank" per metric and "mean_fit_time"), best first; ``options``
            one box plot per (parameter, metric) pair and "parallel", the
            parallel-coordinates chart of every candidate.
        """
        inputs = {"cv": cv, "dataset": dataset, "error_score": error_score, "metric": metric, "n_iter": n_iter,
                  "n_jobs": n_jobs, "param_distributions": param_distributions, "random_state": random_state,
                  "sampler": sampler, "sampler_args": sampler_args}
        optuna = _import_optuna()
        if optuna is None:
            return None

        def new_search(scoring):
            if sampler not in _SAMPLERS:
                raise ValueError("Unknown sampler %r; the samplers are %s."
                                 % (sampler, ", ".join('"%s"' % name for name in _SAMPLERS)))
            sampler_object = getattr(optuna.samplers, _SAMPLERS[sampler])(**dict(sampler_args or {}))
            return OptunaSearchCV(estimator=self.model, param_distributions=param_distributions, n_iter=n_iter,
                                  sampler=sampler_object, scoring=scoring, cv=cv, refit=False, n_jobs=n_jobs,
                                  random_state=random_state, error_score=error_score)

        return run_search(self, dataset=dataset, metric=metric, title="HPO (Optuna Search)",
                          space=param_distributions, inputs=inputs, scalar_only=True, time_name="mean_fit_time",
                          skip_box=(np.ndarray,), new_search=new_search)
