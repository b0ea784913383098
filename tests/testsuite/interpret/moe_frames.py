"""Rows on which a mixture of experts has something to find."""

from __future__ import annotations

import numpy as np
import pandas as pd


def moe_frame(n_rows, seed=0):
    """Rows with one regime per sign of x0: y = 2 x1 + x1 x2 there, y = -x2 elsewhere."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1] + X[:, 1] * X[:, 2], -X[:, 2]) + 0.1 * rng.normal(size=n_rows)
    frame = pd.DataFrame(X, columns=["x0", "x1", "x2"])
    frame["y"] = y
    return frame
