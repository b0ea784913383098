"""A model of the effect interface whose features have a missing cell, for tests that need no engine."""

from __future__ import annotations

import numpy as np

from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA

# The main effects at the missing cells of a and b, and the values the interaction a * b reads
# for a missing a or b.
MISSING_EFFECT = {"a": 1.5, "b": -0.5}
MISSING_READ = {"a": 10.0, "b": 100.0}


class MissingCellModel:
    """Main effects 2a and b, the interaction a * b of the first two features (named ``names``);
    a missing value (NaN, or ``missing_value_`` when given) is evaluated at its feature's
    missing cell.

    ``shares`` holds the missing shares of a and b; None leaves the share keys out of the
    effect records, as in records made before missing values had a cell of their own. Every
    ``predict_effect`` call is recorded.
    """

    name = "missing-cells"

    def __init__(self, shares=(0.3, 0.1), missing_value=None, names=("a", "b")):
        share_a, share_b = shares

        def main(fidx, share, feature):
            record = {"fidx": [fidx]}
            if share is not None:
                record.update(missing_share=share, missing=MISSING_EFFECT[feature])
            return record

        pair = {"fidx": [0, 1]}
        if share_a is not None:
            pair.update(missing_share1=share_a, missing_share2=share_b)
        self.kavrin_effects_ = {"main_effect": {names[0]: main(0, share_a, "a"), names[1]: main(1, share_b, "b")},
                                "interaction": {" & ".join(names): pair}}
        if missing_value is not None:
            self.missing_value_ = missing_value
        self.calls = []

    def _missing(self, values):
        return np.isnan(values) | (values == getattr(self, "missing_value_", np.nan))

    def predict_effect(self, fidx, X):
        self.calls.append((fidx, np.array(X)))
        return self._effect(fidx, X)

    def predict(self, X):
        """The sum of its effects, which no test of its effects reads (a suite asks for it)."""
        return self._effect(0, X) + self._effect(1, X) + self._effect([0, 1], X)

    def _effect(self, fidx, X):
        X = np.asarray(X, dtype=float)
        if np.ndim(fidx) == 0:
            feature = "ab"[fidx]
            column = X[:, fidx]
            return np.where(self._missing(column), MISSING_EFFECT[feature], column * (2.0 if fidx == 0 else 1.0))
        a, b = X[:, fidx[0]], X[:, fidx[1]]
        return np.where(self._missing(a), MISSING_READ["a"], a) * np.where(self._missing(b), MISSING_READ["b"], b)

    def interpret(self, dataset):
        return InterpretFANOVA(self, dataset)
