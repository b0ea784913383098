"""Hyper-parameter tuning by particle-swarm optimisation over cross-validated scores."""

from __future__ import annotations

import contextlib
import copy
import logging
import os
from typing import Dict, Tuple, Union  # noqa: F401  (names of the annotations)

import numpy as np
import pandas as pd  # noqa: F401

# The swarm library configures logging whenever it builds a reporter (at import and in every
# topology): it replaces the root logger's handlers with a console handler and a file handler
# writing ./report.log, sets the root level to INFO and closes every handler of the process.
# Pointing its configuration hook at an incremental configuration that names nothing keeps
# all of that from happening; the root logger and "report.log" are also checked afterwards
# in case a release of the library ignores the hook.
_SWARM_LOGGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_swarm_logging.yaml")
_SWARM_LOG_FILE = "report.log"


@contextlib.contextmanager
def _logging_kept():
    """Run a block that may build swarm-library reporters, leaving the process's logging as it was."""
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    log_file_existed = os.path.exists(_SWARM_LOG_FILE)
    own_config = "LOG_CFG" not in os.environ
    if own_config:
        os.environ["LOG_CFG"] = _SWARM_LOGGING
    try:
        yield
    finally:
        if own_config:
            os.environ.pop("LOG_CFG", None)
            for handler in list(root.handlers):
                if handler not in handlers:
                    root.removeHandler(handler)
                    handler.close()
            for handler in handlers:
                if handler not in root.handlers:
                    root.addHandler(handler)
            root.setLevel(level)
            if not log_file_existed:
                try:
                    if os.path.exists(_SWARM_LOG_FILE):
                        os.remove(_SWARM_LOG_FILE)
                except OSError:
                    pass


with _logging_kept():
    import pyswarms.backend as P
    from pyswarms.backend.handlers import BoundaryHandler, VelocityHandler

    # The handlers of the library's star topology, built here once: building one (or a
    # topology) builds a reporter, which would configure logging again at every search.
    _VELOCITY = VelocityHandler(strategy="unmodified")
    _BOUNDARY = BoundaryHandler(strategy="periodic")

# The one logger this module configures.
logging.getLogger("file_default").setLevel(logging.INFO)

import vizorane as vz  # noqa: E402,F401
from sklearn.model_selection._search import BaseSearchCV  # noqa: E402

from kavrin.models.tune.utils import METRIC_DICT  # noqa: E402,F401
from kavrin.models.tune.utils import visualize_parallel_plot  # noqa: E402,F401
from kavrin.models.tune.utils import batches_may_fail, global_generator_kept, run_search  # noqa: E402
from kavrin.utils.argcheck import typed  # noqa: E402
from kavrin.utils.constants import (  # noqa: E402,F401
    CLASSIFICATION,
    CLASSIFICATION_METRIC_DEFAULT,
    REGRESSION,
    REGRESSION_METRIC_DEFAULT,
)
from kavrin.utils.results import ValidationResult  # noqa: E402,F401


def _swarm_costs(scores):
    """Swarm costs of candidate scores: negated, a failed fit (NaN) counting as the worst."""
    costs = -np.asarray(scores, dtype=float)
    costs[np.isnan(costs)] = np.inf
    return costs


# Cross-validated search of hyper-parameters by a particle swarm. Each particle's position
# decodes into one parameter setting (``_get_params``); the swarm minimises the negated mean
# test score of the first scorer. Every iteration evaluates the particles' current positions
# and then their personal bests, so ``cv_results_`` holds 2 x n_iter x n_particles rows.
# ``param_bounds`` maps a name to [low, high] (two equal-length arrays for a vector parameter)
# or to the categories of a parameter that ``param_types`` types "categorical"; "int" rounds.
class PSOSearchCV(BaseSearchCV):
    def __init__(self, estimator, param_bounds, *, n_iter=10, n_particles=10, param_types=None, scoring=None,
                 n_jobs=None, refit=True, cv=None, verbose=0, pre_dispatch="2*n_jobs", random_state=None,
                 error_score=np.nan, return_train_score=False):
        self.param_bounds = param_bounds
        self.param_types = param_types
        self.n_iter = n_iter
        self.n_particles = n_particles
        self.random_state = random_state
        self._init_pso()
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)

    def _init_pso(self):
        lower, upper, count, index_list = [], [], 0, []
        if self.param_types is None:
            self.param_types = {}
        for name, spec in self.param_bounds.items():
            if name in self.param_types and self.param_types[name] == "categorical":
                lower.append(-0.5)
                upper.append(float(len(spec) - 0.5))
            else:
                lower.append(spec[0])
                upper.append(spec[1])
            width = spec[0].size if isinstance(spec[0], np.ndarray) else 1
            index_list.append(range(count, count + width))
            count += width
        self.dimensions = count
        self.index_list = index_list
        self.bounds = (self._joined("lower", lower), self._joined("upper", upper))
        self.options = {"c1": 0.3, "c2": 0.5, "w": 0.9}

    def _joined(self, which, values):
        pieces = []
        for name, value in zip(self.param_bounds, values):
            try:
                pieces.append(np.atleast_1d(np.asarray(value, dtype=float)).ravel())
            except (TypeError, ValueError):
                raise ValueError("The %s bound of %r is not a number (%r); list the values of a categorical "
                                 "parameter and type it 'categorical' in param_types."
                                 % (which, name, value)) from None
        return np.concatenate(pieces) if pieces else np.empty(0)

    def _get_params(self, position):
        lower, upper = self.bounds
        settings = []
        for row in position:
            row = np.clip(np.asarray(row, dtype=float), lower, upper)
            setting = {}
            for i, (name, spec) in enumerate(self.param_bounds.items()):
                value = row[list(self.index_list[i])]
                kind = self.param_types.get(name)
                if kind == "int":
                    value = np.round(value).astype(int)
                elif kind == "categorical":
                    try:
                        categories = np.array(spec)
                    except ValueError:
                        categories = np.empty(len(spec), dtype=object)
                        categories[:] = list(spec)
                    codes = np.clip(np.round(value).astype(int), 0, len(categories) - 1)
                    value = categories[codes]
                if value.size == 1:
                    value = value.tolist()[0]
                setting[name] = value
            settings.append(setting)
        return settings

    @property
    def n_candidates(self):
        """Settings evaluated: each iteration evaluates the swarm's positions and its particles' bests."""
        return 2 * self.n_iter * self.n_particles

    def _run_search(self, evaluate_candidates):
        """Search n_iter candidates from param_bounds"""
        # The swarm draws from numpy's process-wide generator, seeded here; the user's own draws
        # go on afterwards from where they were.
        with global_generator_kept():
            np.random.seed(self.random_state)
            self._swarm_search(evaluate_candidates)

    def _swarm_search(self, evaluate_candidates):
        objective = "mean_test_%s" % list(self.scoring.keys())[0]
        swarm = P.create_swarm(n_particles=self.n_particles, dimensions=self.dimensions, options=self.options,
                               bounds=self.bounds)
        with batches_may_fail(self.error_score):
            for i in range(self.n_iter):
                if self.verbose:
                    print("PSO iteration %d." % i)
                results = evaluate_candidates(self._get_params(swarm.position))
                swarm.current_cost = _swarm_costs(results[objective][-swarm.n_particles:])
                results = evaluate_candidates(self._get_params(swarm.pbest_pos))
                swarm.pbest_cost = _swarm_costs(results[objective][-swarm.n_particles:])
                swarm.pbest_pos, swarm.pbest_cost = P.compute_pbest(swarm)
                # The star topology: every particle follows the best of the whole swarm.
                best = int(np.argmin(swarm.pbest_cost))
                if swarm.pbest_cost[best] < swarm.best_cost:
                    swarm.best_pos, swarm.best_cost = swarm.pbest_pos[best], swarm.pbest_cost[best]
                if swarm.best_pos.size:
                    swarm.velocity = P.compute_velocity(swarm, None, _VELOCITY)
                else:
                    # No setting has scored yet: no pull toward a swarm best, only inertia and
                    # each particle's own best (a copy of the swarm has its best where it is).
                    unled = copy.copy(swarm)
                    unled.best_pos = swarm.position
                    swarm.velocity = P.compute_velocity(unled, None, _VELOCITY)
                swarm.position = P.compute_position(swarm, None, _BOUNDARY)


class ModelTunePSO:
    """
    A class for performing hyperparameter tuning using the PSO algorithm.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_pso"

    @typed
    def run(self, param_bounds: Dict, param_types: Dict = None, dataset: str = "train", n_iter: int = 10,
            n_particles: int = 10, metric: Union[str, Tuple] = None, n_jobs: int = None, cv=None,
            error_score=np.nan, random_state: int = 0):
        """Tune the model's hyper-parameters by particle-swarm optimisation.

        A swarm of candidate settings moves within the given bounds; each setting is
        cross-validated on one partition of the data set and the swarm maximises the mean
        test score of the first metric. Every iteration scores the particles' current
        settings and their personal bests, so 2 x ``n_iter`` x ``n_particles`` candidates
        are evaluated. A candidate whose fit fails keeps ``error_score`` in the results
        and counts as the worst setting for the swarm. No final model is fitted.

        Parameters
        ----------
        param_bounds : dict
            Parameter name to its bounds: ``[low, high]`` for a number (two equal-length
            arrays for an array-valued parameter), or the list of categories of a
            parameter that ``param_types`` declares "categorical".
        param_types : dict, default=None
            Parameter name to "float", "int" or "categorical"; parameters not named are
            continuous.
        dataset : str, default="train"
            The partition whose features, target and sample weights are used: "main",
            "train", "test" or the name of an extra data set.
        n_iter : int, default=10
            Number of swarm iterations.
        n_particles : int, default=10
            Number of particles.
        metric : str, list or tuple of str, default=None
            The metrics scored ("MSE", "MAE", "R2" for regression; "ACC", "AUC", "F1",
            "LogLoss", "Brier" for classification); the first one is the objective and
            orders the leaderboard. None scores the task type's default metric.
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
            Seed of the swarm, drawn from numpy's process-wide generator; the generator gets
            back the state it had before the search when the search ends.

        Returns
        -------
        ValidationResult
            key "model_tune_pso"; ``value`` the search's ``cv_results_``; ``table`` the
            leaderboard (one column per scalar parameter, one per metric in its own sense,
            one "<metric>_rank" per metric and "mean_fit_time"), best first; ``options``
            one box plot per (parameter, metric) pair and "parallel", the
            parallel-coordinates chart of every candidate.
        """
        inputs = {"cv": cv, "dataset": dataset, "error_score": error_score, "metric": metric,
                  "n_iter": n_iter, "n_jobs": n_jobs, "n_particles": n_particles,
                  "param_bounds": param_bounds, "param_types": param_types, "random_state": random_state}
        return run_search(self, dataset=dataset, metric=metric, title="HPO (PSO Search)", space=param_bounds,
                          inputs=inputs, scalar_only=True, time_name="mean_fit_time",
                          skip_box=(list, tuple, np.ndarray), new_search=lambda scoring: PSOSearchCV(
                              estimator=self.model, param_bounds=param_bounds, param_types=param_types,
                              n_iter=n_iter, n_particles=n_particles, scoring=scoring, cv=cv, refit=False,
                              n_jobs=n_jobs, error_score=error_score, random_state=random_state))
