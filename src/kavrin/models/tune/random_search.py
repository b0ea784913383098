"""Hyper-parameter tuning by a randomized search."""

from __future__ import annotations

import numpy as np
from sklearn.model_selection import RandomizedSearchCV

from kavrin.models.tune.utils import run_search
from kavrin.utils.argcheck import typed


class ModelTuneRandomSearch:
    """A class for performing hyperparameter tuning using random search.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set to tune on.
    model : ModelBase
        The model to tune; the search fits copies of it (see ``n_jobs`` of ``run`` for a model
        not known to keep what it learns in itself).
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_random_search"

    @typed
    def run(self, param_distributions: dict, dataset: str = "train", n_iter: int = 10, metric=None,
            n_jobs: int = None, cv=None, error_score=np.nan, random_state: int = 0):
        """Tune the model's hyper-parameters on a fixed number of randomly drawn candidates.

        Each candidate is cross-validated on one partition of the data set with
        scikit-learn's ``RandomizedSearchCV``; no final model is fitted.

        Parameters
        ----------
        param_distributions : dict
            Parameter name to a list of values (drawn uniformly) or a distribution with
            ``rvs`` (such as SciPy's frozen distributions). When every value is a list,
            distinct combinations are drawn, each at most once.
        dataset : str, default="train"
            The partition whose features, target and sample weights are used: "main",
            "train", "test" or the name of an extra data set.
        n_iter : int, default=10
            Number of candidates drawn.
        metric : str, list or tuple of str, default=None
            The metrics scored ("MSE", "MAE", "R2" for regression; "ACC", "AUC", "F1",
            "LogLoss", "Brier" for classification); the first one orders the leaderboard.
            None scores the task type's default metric ("MSE" or "AUC").
        n_jobs : int, default=None
            Parallel workers of the search (joblib): None means joblib's default (one worker
            unless a ``joblib.parallel_config`` says otherwise), -1 every core. Under
            ``joblib.parallel_config(backend="dask")`` the candidates run on a Dask cluster.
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
            Seed of the candidate sampling.

        Returns
        -------
        ValidationResult
            key "model_tune_random_search"; ``value`` the search's ``cv_results_``;
            ``table`` the leaderboard (one column per parameter, one per metric in its own
            sense, one "<metric>_rank" per metric and "Time", the mean fitting time in
            seconds), best first; ``options`` one box plot per (parameter, metric) pair and
            "parallel", the parallel-coordinates chart of every candidate.
        """
        inputs = {"cv": cv, "dataset": dataset, "error_score": error_score, "metric": metric,
                  "n_iter": n_iter, "n_jobs": n_jobs, "param_distributions": param_distributions,
                  "random_state": random_state}
        return run_search(self, dataset=dataset, metric=metric, title="HPO (Random Search)",
                          space=param_distributions, inputs=inputs, new_search=lambda scoring: RandomizedSearchCV(
                              estimator=self.model, n_iter=n_iter, param_distributions=param_distributions,
                              scoring=scoring, cv=cv, refit=False, n_jobs=n_jobs, error_score=error_score,
                              random_state=random_state))
