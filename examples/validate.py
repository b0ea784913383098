"""End-to-end example: score a model under the package's metrics."""

import numpy as np
from sklearn.linear_model import LogisticRegression

from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.utils.constants import CLASSIFICATION_METRICS

rng = np.random.default_rng(0)
X = rng.normal(size=(2000, 5))
y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=2000) > 0).astype(int)
model = LogisticRegression().fit(X[:1000], y[:1000])
for metric in CLASSIFICATION_METRICS:
    sign, scorer, predict = get_scorer_funcs(model, metric)
    print("%-8s %+d  %.4f" % (metric, sign, scorer(y=y[1000:], prediction=predict(X[1000:]))))
