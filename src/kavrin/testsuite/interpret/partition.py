"""The partition that an interpretation reads."""

from __future__ import annotations

import numpy as np

from kavrin.utils.validation import require_read_weights, require_rows


def partition_rows(dataset, name, weighted=False):
    """Return ``dataset.get_X_y_data(dataset=name)``: the features, target and sample weights
    of the partition ``name``.

    A partition without rows is refused: an interpretation of no rows has nothing to show,
    and its importances would read as zeros. With ``weighted`` (the interpretation weighs
    its scores or statistics with the sample weights), weights that no score can take are
    refused first; otherwise they are returned unchecked.

    Raises
    ------
    ValueError
        When the partition has no rows, or (with ``weighted``) when its sample weights are
        not all finite numbers of at least 0, or are all 0, naming the column, the
        partition, the counts and the way on.
    """
    X, y, sample_weight = dataset.get_X_y_data(dataset=name)
    if weighted:
        require_read_weights(dataset, name, sample_weight)
    require_rows(np.shape(X)[0], name)
    return X, y, sample_weight
