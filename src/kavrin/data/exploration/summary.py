"""Descriptive statistics of one partition: an overview and a record per feature, by type."""

from __future__ import annotations

import warnings

import pandas as pd

from kavrin.data.utils.dates import UnreadableDates, feature_reading, wrapped_dates
from kavrin.data.utils.statistics import (NoValidValue, analyze_categorical, analyze_date, analyze_mixed,
                                          analyze_numerical, analyze_overview)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL
from kavrin.utils.results import ValidationResult

_ANALYZERS = {CATEGORICAL: analyze_categorical, NUMERICAL: analyze_numerical, MIXED: analyze_mixed,
              DATE: analyze_date}

# Per type: the record keys dropped from the table (they stay in the value) and the
# columns of the table when the partition has no feature of that type.
_TABLE_LAYOUT = {
    CATEGORICAL: (("type", "categories", "counts", "percentage"),
                  ("missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3", "top3-counts")),
    NUMERICAL: (("type",),
                ("missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max")),
    MIXED: (("type", "counts", "percentage"),
            ("missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max", "categories")),
    DATE: (("type",), ("missing", "unique", "min", "max", "range_days")),
}


def _type_table(records, kind):
    dropped, empty_columns = _TABLE_LAYOUT[kind]
    if not records:
        return pd.DataFrame(columns=list(empty_columns), index=pd.Index([], name="name"))
    table = pd.DataFrame(records)
    for column in ("min", "max") if kind == DATE else ():
        # pandas infers date-times from the records' Timestamps, and reads a zoned one past the
        # year 9999 (a datetime64 column at seconds holds them) 2**64 ns off: they stay as found.
        found = [record[column] for record in records]
        if wrapped_dates(found, table[column]).size:
            table[column] = pd.Series(found, index=table.index, dtype=object)
    return table.drop(columns=[c for c in dropped if c in table.columns]).set_index("name")


class DataSummary:
    """Descriptive statistics of a data set's partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set summarised.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_summary"

    @typed
    def run(self, dataset: str = "main"):
        """Summarise one partition of the data set, as a whole and feature by feature.

        Parameters
        ----------
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.

        Returns
        -------
        ValidationResult
            key "data_summary"; ``value`` holds "features" (feature name to its statistics
            record, in column order) and "summary" (the overview: "samples", "features", the
            number of features of each type, "duplicated" rows with every copy counted,
            "missing cells", "infinite cells" and their shares of all cells, as fractions);
            ``table`` holds five data frames: "summary" (the overview, one row) and one per
            type, "numerical" (missing, inf, unique, mean, population std, min, quartiles,
            max over the finite values; a column without one shows its counts, unique 0
            and no statistics), "categorical" (missing, unique and the three most
            frequent values with their counts), "mixed" (the numerical statistics of the
            numeric values plus the other "categories") and "date" (missing, unique, min,
            max, range_days; a feature whose date texts are written both day first and
            month first shows its counts, no dates, and is named in a warning), each
            indexed by the feature names under "name".

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("SimuCredit")
        >>> result = ds.summary()
        >>> result.table["summary"].loc[0, "samples"] == ds.shape[0]
        True
        """
        inputs = {"dataset": dataset}
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        # The partition as typed columns (what get_data gives, without turning a table with
        # text into one array of objects that every statistic would convert back).
        data = self.dataset.get_frame(dataset=dataset)
        value = {"features": {}, "summary": analyze_overview(data, feature_types=types)}
        for position, (name, kind) in enumerate(zip(names, types)):
            analyzer = _ANALYZERS.get(kind)
            if analyzer is None:
                continue
            try:
                # A date feature's texts read as every value of the feature decides, and a typed
                # date column as it is held (its objects would be read one by one).
                column = data.iloc[:, position]
                extra = {"reading": feature_reading(self.dataset, name)} if kind == DATE else {}
                value["features"][name] = analyzer(name=name, data=column if kind == DATE else column.to_numpy(),
                                                   **extra)
            except NoValidValue as empty:
                # A column without a valid number is shown as such (its counts, no
                # statistics) instead of refusing the summary of every other column.
                value["features"][name] = empty.record
            except UnreadableDates as unordered:
                # Date texts that fit no single order have no earliest or latest date: the
                # feature is named and shown by its counts, every other one summarised.
                warnings.warn(str(unordered), UserWarning, stacklevel=3)
                value["features"][name] = {"type": DATE, "name": name, "missing": int(column.isna().sum()),
                                           "unique": int(column.nunique()), "min": None, "max": None,
                                           "range_days": None}
        table = {"summary": pd.DataFrame(value["summary"], index=[0])}
        for kind in (CATEGORICAL, NUMERICAL, MIXED, DATE):
            records = [record for record in value["features"].values() if record["type"] == kind]
            table[kind] = _type_table(records if value["summary"][kind] > 0 else [], kind)
        table = {key: table[key] for key in ("summary", NUMERICAL, CATEGORICAL, MIXED, DATE)}
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=value, table=table)
