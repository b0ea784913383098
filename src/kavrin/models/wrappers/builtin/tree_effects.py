"""Functional-ANOVA interpretation members shared by the built-in tree models."""

from __future__ import annotations

import numpy as np

# Rows kept at fitting for purifying the effects later (the extractors' default sample).
PURIFICATION_SAMPLE_SIZE = 1000
_STALE = ("fanova_extractor_", "kavrin_effects_", "explained_share_")


def refresh_after_fit(model, X):
    """After a successful fit: keep a seeded sample of the training rows and drop effects
    extracted from the trees the fit replaced."""
    rows = np.asarray(X.to_numpy() if hasattr(X, "to_numpy") else X)
    sample = None
    if rows.ndim == 2 and rows.shape[0] > 0:
        if rows.shape[0] > PURIFICATION_SAMPLE_SIZE:
            chosen = np.random.default_rng(0).choice(rows.shape[0], PURIFICATION_SAMPLE_SIZE, replace=False)
            rows = rows[np.sort(chosen)]
        try:
            sample = np.array(rows, dtype=float)
        except (TypeError, ValueError):
            sample = None
    model.purification_sample_ = sample
    for name in _STALE:
        model.__dict__.pop(name, None)


class TreeEffectsMixin:
    """Effects, ``predict_effect`` and ``interpret`` of a model whose trees hold constants.

    The model defines ``_effects_extractor(feature_names, feature_types)``, the extractor of
    its fitted trees. Effects are purified over the training rows kept at fitting, or, for a
    model fitted without them, over the rows given to ``extract_model_info``.
    """

    def extract_model_info(self, X, feature_names=None, feature_types=None):
        """Decompose the fitted trees into main effects and pairwise interactions.

        Sets ``kavrin_effects_`` ({"main_effect": {...}, "interaction": {...}}, see the tree
        extractors) and ``explained_share_``, the share of the raw output's variance that
        the effects explain (below 1 where leaves on three or more features are left
        out), and keeps the extractor in ``fanova_extractor_``, through which the effects
        are evaluated.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows of the training data; used for purification when the model kept no rows of
            its own at fitting.
        feature_names : list of str, default=None
            The features, in column order; by default "X0", "X1", ...
        feature_types : list of str, default=None
            Their types; by default all numerical.
        """
        rows = np.asarray(X.to_numpy() if hasattr(X, "to_numpy") else X)
        n_features = rows.shape[1]
        if feature_names is None:
            feature_names = ["X" + str(index) for index in range(n_features)]
        if feature_types is None:
            feature_types = ["numerical"] * len(feature_names)
        extractor = self._effects_extractor(list(feature_names), list(feature_types))
        sample = getattr(self, "purification_sample_", None)
        extractor.set_data(rows if sample is None else sample)
        self.fanova_extractor_ = extractor
        self.kavrin_effects_ = extractor.kavrin_effects_
        self.explained_share_ = extractor.explained_share_

    def predict_effect(self, fidx, X):
        """Evaluate one effect for every row of ``X``.

        The effects are on the model's raw scale (the log-odds for a boosted classifier, the
        probability of class 1 for a decision-tree classifier). A row whose value of one
        of the effect's features is missing gets NaN: the trees' routes for missing values
        are not part of the effects.

        Parameters
        ----------
        fidx : int or list of int
            The column of a main effect, or the two columns of an interaction (in either
            order).
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order, in the features' own units.

        Returns
        -------
        ndarray of shape (n_samples,)
            Zero for an effect the model does not have.
        """
        return self.predict_effect_list([fidx], X)[:, 0]

    def predict_effect_list(self, fidx_list, X):
        """Evaluate several effects for every row of ``X`` in one pass.

        This is the one evaluation of the model's effects: ``predict_effect`` and the
        interpretation hosts go through it, so a model that must transform its rows (a
        standardisation, say) does so here, once.

        Parameters
        ----------
        fidx_list : list
            The effects, each given as ``fidx`` of ``predict_effect``.
        X : array-like of shape (n_samples, n_features)
            Rows in the model's column order, in the features' own units.

        Returns
        -------
        ndarray of shape (n_samples, len(fidx_list))
            Column k holds the values of effect ``fidx_list[k]``.
        """
        return self._extractor().predict_effect_list(fidx_list, X)

    def _extractor(self):
        extractor = getattr(self, "fanova_extractor_", None)
        if extractor is None:
            raise RuntimeError("The model's effects are not extracted yet: call interpret(dataset) or "
                               "extract_model_info(X=...) after fitting.")
        return extractor

    def interpret(self, dataset):
        """Extract the effects on the data set's training features and return the model's interpreter.

        Parameters
        ----------
        dataset : LocalDataSet
            The data set whose features the model was trained on.

        Returns
        -------
        InterpretFANOVA
        """
        from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA

        self.extract_model_info(X=dataset.train_x, feature_names=dataset.feature_names,
                                feature_types=dataset.feature_types)
        return InterpretFANOVA(model=self, dataset=dataset)
