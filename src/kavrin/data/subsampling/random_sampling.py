"""Random subsampling of a partition's rows, optionally stratified by a column."""

from __future__ import annotations

from typing import Union

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import require_rows


class SubsampleRandom:
    """A random sample of the rows of a data set's partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set sampled.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "subsample_random"

    @typed
    def run(self, dataset: str = "main", sample_size: Union[int, float] = 0.2, shuffle: bool = True,
            stratify: str = None, random_state: int = 0):
        """Draw a random sample of the rows of a partition.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or str, default="main"
            The partition sampled (or the name of an extra data set).
        sample_size : int or float, default=0.2
            The number of rows to draw, or a share of the rows in (0, 1) (rounded up).
        shuffle : bool, default=True
            Draw at random; False takes the last rows in order.
        stratify : str, default=None
            A column whose classes the sample keeps in proportion (needs ``shuffle``); its
            missing cells are one class of their own. A name that is no column draws an
            unstratified sample.
        random_state : int, default=0
            Seed of the draw.

        Returns
        -------
        ValidationResult
            key "subsample_random"; ``value`` holds "sample_idx", the positions (from 0)
            of the drawn rows in the partition, in the order drawn.

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("SimuCredit")
        >>> result = ds.subsample_random(sample_size=100, stratify="Approved")
        >>> len(result.value["sample_idx"])
        100
        """
        inputs = {"dataset": dataset, "random_state": random_state, "sample_size": sample_size, "shuffle": shuffle,
                  "stratify": stratify}
        data = self.dataset.get_data(dataset=dataset)
        require_rows(data.shape[0], dataset)
        names = self.dataset.all_feature_names
        settings = {"test_size": sample_size, "shuffle": shuffle, "random_state": random_state}
        if stratify in names:
            settings["stratify"] = _strata(data[:, names.index(stratify)], stratify)
        _, sample_idx = train_test_split(np.arange(data.shape[0]), **settings)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value={"sample_idx": sample_idx})


def _strata(column, name):
    """The classes of the stratifying column ``name``: the column itself when its values can be
    sorted and none is missing; else its present values' classes, in sorted order (in order of
    appearance for text beside numbers, which have no order between them), and after them one
    more class, that of the missing cells. A class of one row is refused by name here, since
    the splitter would name it by its number."""
    missing = pd.isna(column)
    present = column[~missing]
    try:
        classes, codes = np.unique(present, return_inverse=True)
    except TypeError:
        codes, classes = pd.factorize(present)
    else:
        if not missing.any():
            return column
    codes = np.ravel(codes)
    strata = np.full(column.shape[0], len(classes), dtype=np.int64)
    strata[~missing] = codes
    counts = np.bincount(strata, minlength=len(classes) + 1)
    lone = [repr(value.item() if isinstance(value, np.generic) else value)
            for value, count in zip(classes, counts) if count < 2]
    if counts[len(classes)] == 1:
        lone.append("the missing cells")
    if lone:
        raise ValueError("The column %r has a single row of %s; stratifying by it needs at least two rows of each "
                         "class: stratify by another column, or draw without stratify." % (name, ", ".join(lone)))
    return strata
