"""Hyper-parameter tuners: grid and random search (the particle-swarm and Optuna tuners are
imported from ``kavrin.models.tune.pso`` and ``kavrin.models.tune.optuna``)."""

from kavrin.models.tune.grid_search import ModelTuneGridSearch
from kavrin.models.tune.random_search import ModelTuneRandomSearch

__all__ = ["ModelTuneGridSearch", "ModelTuneRandomSearch"]
