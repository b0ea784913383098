"""Functional-ANOVA interpretation members shared by the built-in tree models."""

from __future__ import annotations

import numpy as np

_STALE = ("fanova_extractor_", "kavrin_effects_", "explained_share_", "explained_share_rows_")
# What a fit keeps for the effects: the shares of the fitted trees' cut points; a model
# stored before shares were kept carries rows instead. Both go at every fit, with the
# effects of the old trees.
_KEPT = ("fanova_marginals_", "purification_sample_")


def _forget_fit(model):
    for name in _STALE + _KEPT:
        model.__dict__.pop(name, None)


def refresh_after_fit(model, X):
    """After a successful fit: count each feature's marginal shares over all the training rows
    on the fitted trees' cut points (``fanova_marginals_``), and drop effects extracted from
    the trees the fit replaced.

    The shares are what the effects are later built under, whatever rows ``interpret`` is
    given; their size follows the cut points, not the rows. The rows missing a feature are
    counted too, as the share of its missing cell. A model whose trees give no
    effects (several outputs, a DART booster, ...) or whose rows are not numbers keeps none:
    ``extract_model_info`` says why when asked.
    """
    _forget_fit(model)
    try:
        marginals = model._marginals_at_fit(X)
    except ValueError:
        marginals = None
    model.fanova_marginals_ = marginals


class TreeEffectsMixin:
    """Effects, ``predict_effect`` and ``interpret`` of a model whose trees hold constants.

    The model defines ``_effects_extractor(feature_names, feature_types)``, the extractor of
    its fitted trees. Effects are built under the product of the features' marginal shares
    that the model counted over all its training rows when it was fitted; a model stored
    before it counted them uses the training rows it kept then, and a model fitted without
    either the rows given to ``extract_model_info``. A model stored before missing values
    had a cell of their own keeps the shares it had, without one (share 0): its effects are
    those it gave, and a missing value reads the model's route at share 0.
    """

    def _marginals_at_fit(self, X):
        """Each feature's marginal shares over the training rows ``X`` on the fitted trees'
        cut points (the extractor's ``count_marginals``); a model may read the cut points
        more cheaply than an extractor does."""
        n_features = np.shape(X)[1]
        extractor = self._effects_extractor(["X" + str(index) for index in range(n_features)], None)
        return extractor.count_marginals(X, n_jobs=self._fit_threads())

    def _fit_threads(self):
        # The counting at fitting keeps to the threads the model was given, if any.
        estimator = getattr(self, "estimator", None)
        params = estimator.get_params() if hasattr(estimator, "get_params") else {}
        return params.get("n_jobs")

    def extract_model_info(self, X, feature_names=None, feature_types=None):
        """Decompose the fitted trees into main effects and pairwise interactions.

        Sets ``kavrin_effects_`` ({"main_effect": {...}, "interaction": {...}}, see the tree
        extractors), ``explained_share_``, the share of the raw output's variance that
        the effects explain (below 1 where leaves on three or more features are left
        out), and ``explained_share_rows_``, the number of rows it was measured on (None
        when nothing is left out), and keeps the extractor in ``fanova_extractor_``,
        through which the effects are evaluated.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows of the training data. The effects are built under the marginal shares the
            model counted over its training rows when it was fitted; ``X`` gives the shares
            only to a model that kept none (nor rows), and the rows on which the explained
            share is measured.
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
        marginals = getattr(self, "fanova_marginals_", None)
        kept = getattr(self, "purification_sample_", None)
        if marginals is not None:
            extractor.set_data(rows, marginals=marginals)
        elif kept is not None:
            # Kept before shares were counted, and before missing values had a cell: the
            # shares these rows gave then, a missing value counting in none.
            shares = extractor.count_marginals(kept)
            shares.pop("missing", None)
            extractor.set_data(kept, marginals=shares)
        else:
            extractor.set_data(rows)
        self.fanova_extractor_ = extractor
        self.kavrin_effects_ = extractor.kavrin_effects_
        self.explained_share_ = extractor.explained_share_
        # An extractor whose share is exact by construction does not say on how many rows.
        self.explained_share_rows_ = getattr(extractor, "explained_share_rows_", None)

    def predict_effect(self, fidx, X):
        """Evaluate one effect for every row of ``X``.

        The effects are on the model's raw scale (the log-odds for a boosted classifier, the
        probability of class 1 for a decision-tree classifier). A missing value (NaN, or
        the model's own number for missing, ``missing_value_``) gets the effect of its
        feature's missing cell, routed as the trees route it (NaN where they route none).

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
