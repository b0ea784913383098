"""The partition that an interpretation reads."""

from __future__ import annotations

import numpy as np


def partition_rows(dataset, name):
    """Return ``dataset.get_X_y_data(dataset=name)``: the features, target and sample weights
    of the partition ``name``.

    A partition without rows is refused: an interpretation of no rows has nothing to show,
    and its importances would read as zeros.

    Raises
    ------
    ValueError
        When the partition has no rows.
    """
    X, y, sample_weight = dataset.get_X_y_data(dataset=name)
    if np.shape(X)[0] == 0:
        raise ValueError("The partition %r has no rows: there is nothing to interpret on it." % (name,))
    return X, y, sample_weight
