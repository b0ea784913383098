"""The partition that an interpretation reads."""

from __future__ import annotations

import numpy as np

from kavrin.utils.validation import require_rows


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
    require_rows(np.shape(X)[0], name)
    return X, y, sample_weight
