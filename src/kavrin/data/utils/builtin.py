"""Loading of the four demonstration tables shipped with the package."""

from __future__ import annotations

from pathlib import Path

import pandas as pd

from kavrin.exceptions import CorruptedBuiltInDataset
from kavrin.utils.argcheck import check_exact

BUILTIN_DATASETS = ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]

# No shipped table is longer; a longer file is not one of ours.
MAX_BUILTIN_ROWS = 30000


def load_builtin_data(name):
    """Load a demonstration table by name.

    Parameters
    ----------
    name : str
        One of "BikeSharing", "TaiwanCredit", "SimuCredit" and "CaliforniaHousing".

    Returns
    -------
    pandas.DataFrame
        A new frame read from the table's CSV file.

    Raises
    ------
    RuntimeError
        "The specified data does not exist." for any other name.
    CorruptedBuiltInDataset
        "Invalid data shape." when the file holds more rows than a demonstration table may.

    Examples
    --------
    >>> from kavrin.data.utils.builtin import load_builtin_data
    >>> load_builtin_data("CaliforniaHousing").shape[1]
    9
    """
    check_exact("name", name, str)
    folder = str(Path(__file__).parent.parent.absolute()) + "/dataset/"
    if name not in BUILTIN_DATASETS:
        raise RuntimeError("The specified data does not exist. The built-in data sets are: "
                           + ", ".join(BUILTIN_DATASETS) + "; a registered data set is loaded with "
                           "load_registered_data(name).")
    table = pd.read_csv(folder + name + ".csv")
    if table.shape[0] > MAX_BUILTIN_ROWS:
        raise CorruptedBuiltInDataset("Invalid data shape.")
    return table
