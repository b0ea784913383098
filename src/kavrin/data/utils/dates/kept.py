"""The reading kept across a call: a feature's reading, decided once from every value it
holds, with the dates that deciding it read of the feature's texts (:class:`TextsRead`), and
each date column of the rows an analysis holds read once, however many of its steps ask
(:class:`DateColumns`); the dates of a feature's values, or their refusal
(:class:`UnreadableDates`).
"""

from __future__ import annotations

import dataclasses
import weakref

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype

from .texts import DateReading, _decided, _form_of, _holds_no_text, _placed, conflict_text, date_reading, shown
from .zones import _FIRST_NS, _LAST_NS, as_objects, day_text, instants


def _feature_columns(dataset, feature):
    main = dataset.protected_data if feature in dataset.protected_feature_names else dataset.data
    tables = [main] + list(dataset.raw_extra_data.values())
    return [table[feature] for table in tables if table is not None and feature in table.columns]


def feature_column(dataset, feature):
    """Every value of a feature of a data set: in the main table (its raw values, for a
    protected feature) and in every extra data set, active or not, as one series of objects;
    None when the data set holds no such column."""
    columns = _feature_columns(dataset, feature)
    if not columns:
        return None
    # Zoned date-times as the date package shows them, where pandas shows no clock of them.
    return pd.concat([pd.Series(as_objects(column), dtype=object) if isinstance(column.dtype, pd.DatetimeTZDtype)
                      else column.astype(object) for column in columns], ignore_index=True)


def feature_reading(dataset, feature):
    """The reading of a feature of a data set, decided from every value it holds: in the main
    table and in every extra data set, active or not, so that each partition, bound and panel
    reads its texts alike.

    Parameters
    ----------
    dataset : kavrin.DataSet
    feature : str
        A column of the data set or one of its protected features.

    Returns
    -------
    DateReading or None
        None when the data set holds no such column (its values then decide).
    """
    return feature_read(dataset, feature)[0]


def feature_read(dataset, feature):
    """:func:`feature_reading`, and the :class:`TextsRead` of the dates that deciding it read
    of the feature's texts in the main table (None where it read none in one pass), so that
    a partition's texts need not be read again."""
    columns = _feature_columns(dataset, feature)
    if not columns:
        return None, None
    # Only texts have an order of day and month to decide.
    texts = [column if column.dtype == object else column.astype(object)
             for column in columns if not _holds_no_text(column)]
    if not texts:
        return DateReading(), None
    formed = []
    reading = _decided(texts[0] if len(texts) == 1 else pd.concat(texts, ignore_index=True), formed)[0]
    if not formed or _holds_no_text(columns[0]):
        return reading, None
    size = len(columns[0])
    # A copy: the table may change after this read, its dates would not.
    return reading, TextsRead(reading, texts[0].to_numpy(copy=True), formed[0], formed[1][:size])


@dataclasses.dataclass(frozen=True, eq=False)
class TextsRead:
    """Texts of a date feature as the decision of its reading read them in one pass: the
    format of their first texts and the date pandas read of each text in it. Any rows of
    these texts read in that format give the same dates, as pandas reads each text in a
    given format on its own; so :meth:`read` reads again only what that format left unread.

    Attributes
    ----------
    reading : DateReading
    texts : numpy.ndarray
        The texts (objects), as they were read.
    form : str
        The format they were read in, in ``reading``'s order of day and month.
    dates : numpy.ndarray
        datetime64 at nanoseconds, a date per text, NaT where ``form`` read none.
    """

    reading: DateReading
    texts: np.ndarray
    form: str
    dates: np.ndarray

    def dated(self, values, rows=None):
        """Where ``values`` (objects) are the texts at positions ``rows`` of :attr:`texts` (None:
        all of them) that this format read a date of: each such value is a present text, and
        none that reads as missing."""
        texts = np.asarray(values, dtype=object).ravel()
        held, dates = self._at(rows)
        if held.shape != texts.shape:
            return np.zeros(texts.shape, dtype=bool)
        same = _same(held, texts)
        if same is None:
            return np.zeros(texts.shape, dtype=bool)
        return same & ~np.isnat(dates)

    def _at(self, rows):
        """The texts and dates at positions ``rows`` (None: all of them)."""
        if rows is None or len(rows) == len(self.texts) and (np.asarray(rows) == np.arange(len(rows))).all():
            return self.texts, self.dates
        return self.texts[rows], self.dates[rows]

    def _read(self, values, reading, rows=None, present=None, dated=None):
        """``reading._read(values)`` of ``values``, the texts at the positions ``rows`` of
        :attr:`texts` (None: all of them) where they are still those texts (any of them may be
        missing instead); None where they are not, or where the texts read on their own would
        be read otherwise than in this format in one pass. ``present`` (where ``values`` are
        not missing) and ``dated`` (see :meth:`dated`) are given where the caller holds them."""
        if reading != self.reading or isinstance(values, pd.Series) and is_datetime64_any_dtype(values.dtype):
            return None
        texts = np.asarray(values, dtype=object).ravel()
        held, dates = self._at(rows)
        if held.shape != texts.shape:
            return None
        present = ~pd.isna(texts) if present is None else present
        every = present.all()
        if dated is not None:
            # Those known to be the texts need no comparing.
            compared = present & ~dated
            same = _same(held[compared], texts[compared])
        else:
            same = _same(held, texts) if every else _same(held[present], texts[present])
        values = texts if every else texts[present]
        # As _one_pass reads them: the format of their own first texts, and one text it reads.
        if not values.size or same is None or not same.all() or _form_of(values, reading) != self.form:
            return None
        dates = dates if every else dates[present]
        read = ~np.isnat(dates)
        if not read.any():
            return None
        return _placed(texts, present, values, self.form, dates, read)

    def read(self, values, reading, rows=None, present=None, dated=None):
        """``values`` read as dates with ``reading``, as :meth:`DateReading._read` gives them
        (their dates and where a present one reads as no date): those this format read
        found again where ``values`` are the texts at positions ``rows`` (None: every text),
        else read afresh. The index is that of ``values`` when it is a series. ``present``
        (where ``values`` are not missing) and ``dated`` (see :meth:`dated`) are given where
        the caller holds them."""
        found = self._read(values, reading, rows, present, dated)
        if found is None:
            return reading._read(values)
        dates, unread = found
        return (dates.set_axis(values.index) if isinstance(values, pd.Series) else dates), unread


def _same(held, values):
    """Where two object arrays hold equal values, or None where their values do not compare
    one by one (arrays in cells)."""
    try:
        same = held == values
    except (TypeError, ValueError):
        return None
    return same if isinstance(same, np.ndarray) and same.dtype == bool and same.shape == held.shape else None


class UnreadableDates(ValueError):
    """A date feature whose values cannot all be read as dates (or, where nanoseconds are
    needed, held as nanoseconds), named with a count and an example."""


def _named(name):
    return "Feature %r" % (name,) if name is not None else "A date feature"


def one_order(reading, name=None):
    """``reading``, the :class:`DateReading` of the date feature ``name``, unless its texts are
    written both day first and month first: any order a reader took would misread some of
    its dates, so the feature is refused, naming it and two such texts.

    Raises
    ------
    UnreadableDates
        For a reading with a conflict.
    """
    if reading is not None and reading.conflict is not None:
        raise UnreadableDates("%s holds %s: write every date in one order (or as ISO dates such as '2019-10-06')."
                              % (_named(name), conflict_text(reading)))
    return reading


def feature_dates(values, reading=None, name=None, texts_read=None, rows=None):
    """The dates of a feature's values, every present value read as a date, or refused.

    Parameters
    ----------
    values : array-like
        The feature's values (a partition's, say).
    reading : DateReading, default=None
        The feature's reading (:func:`feature_reading`); None decides it from ``values``.
    name : str, default=None
        The feature's name, for the refusal.
    texts_read : TextsRead, default=None
        The dates that deciding the reading read of the feature's texts (:func:`feature_read`),
        found again where ``values`` are those texts at positions ``rows`` (None: all of them).
    rows : array of int, default=None
        The positions of ``values`` among those texts.

    Returns
    -------
    pandas.Series
        As :meth:`DateReading.read` gives them.

    Raises
    ------
    UnreadableDates
        When the feature's texts are written both day first and month first, or a value is
        neither missing nor a date, naming the feature, the count and an example.
    """
    reading = one_order(reading if reading is not None else date_reading(values), name)
    named = _named(name)
    dates, unread = reading._read(values) if texts_read is None else texts_read.read(values, reading, rows)
    if unread.any():
        example = np.asarray(values, dtype=object).ravel()[unread][0]
        raise UnreadableDates("%s holds %d value(s) that read as no date, such as %r: make every value a date, or "
                              "a missing value." % (named, int(unread.sum()), shown(example)))
    return dates


def nanosecond_dates(values, reading=None, name=None, use="cut into segments", texts_read=None, rows=None):
    """:func:`feature_dates` at nanoseconds, as the analyses that count in them need; dates
    beyond that range (after 2262-04-11, such as an open end 9999-12-31, or before
    1677-09-21) are refused with their count and an example."""
    dates = feature_dates(values, reading, name, texts_read, rows)
    if dates.dt.unit == "ns":
        return dates
    present = instants(dates.dropna())
    beyond = present[(present < _FIRST_NS) | (present > _LAST_NS)]
    named = _named(name)
    raise UnreadableDates("%s holds %d date(s) outside %s to %s, such as %s, which cannot be %s here: replace such "
                          "placeholder dates (an open end such as 9999-12-31) by a missing value, or leave the "
                          "feature out." % (named, len(beyond), _FIRST_NS.date(), _LAST_NS.date(),
                                            day_text(beyond.iloc[0], dates.dt.tz), use))


# -- what a model reads -------------------------------------------------------------------------


def model_reading(reading):
    """The reading of a date feature's values as a model reads them, given the feature's
    ``reading`` (None: its values decide): texts of UTC offsets that differ count as the
    instants they name (in UTC), where every other reader takes the days they write, so
    that every value written back for a model to predict on is such an instant."""
    return reading.as_instants() if reading is not None else None


class DateColumns:
    """The date features of a matrix of a data set's rows as one analysis reads them: each
    feature's reading decided once, from every value the feature holds, and each column
    read once, at nanoseconds, however many steps cut it, count it or average it. It holds
    the matrix weakly (see :func:`columns_read`).

    Parameters
    ----------
    dataset : kavrin.DataSet or None
        The data set whose features the columns hold (None: each column's own values decide
        its reading).
    matrix : numpy.ndarray of shape (n_samples, n_features)
        The rows, one column per name of ``names``.
    names : list of str
        The features of the columns of ``matrix``.
    model : bool, default=False
        Read the dates as a model reads them (see :func:`model_reading`).
    rows : array of int, default=None
        The positions of the rows of ``matrix`` in the data set's main table (None: every row),
        whose texts deciding a reading read already.
    """

    def __init__(self, dataset, matrix, names, model=False, rows=None):
        self.dataset, self.names, self.model, self.rows = dataset, list(names), model, rows
        self._matrix = weakref.ref(matrix)
        self._readings, self._read, self._texts_read = {}, {}, {}

    @property
    def matrix(self):
        """The matrix whose columns these are (None once it is gone)."""
        return self._matrix()

    def reading(self, feature):
        """The :class:`DateReading` of ``feature``, or None where the data set does not hold it."""
        if feature not in self._readings:
            reading, self._texts_read[feature] = (feature_read(self.dataset, feature) if self.dataset is not None
                                                  else (None, None))
            self._readings[feature] = model_reading(reading) if self.model else reading
        return self._readings[feature]

    def instants(self, feature):
        """The dates of ``feature``'s column as 64-bit nanosecond instants (the smallest
        64-bit integer where a date is missing) and their time zone (None for naive dates):
        see :func:`nanosecond_dates`, whose refusal is raised again on every request."""
        if feature not in self._read:
            column = self.matrix[:, self.names.index(feature)]
            reading = self.reading(feature)
            try:
                # The texts that deciding the reading read are found again where these rows hold them.
                dates = pd.DatetimeIndex(nanosecond_dates(np.asarray(column), reading, feature,
                                                          texts_read=self._texts_read.get(feature), rows=self.rows))
                self._read[feature] = (dates.as_unit("ns").asi8, dates.tz)
            except UnreadableDates as error:
                self._read[feature] = error
        found = self._read[feature]
        if isinstance(found, UnreadableDates):
            raise found
        return found


# The date columns read of the matrices of rows that an analysis cuts in several steps (its
# bins, then its segments), by the identity of each matrix, for as long as the matrix lives.
_READ_COLUMNS = {}


def columns_read(dataset, matrix, names, rows=None):
    """The :class:`DateColumns` of ``matrix``, the rows of one partition of ``dataset`` with a
    column per name of ``names`` (at positions ``rows`` of its main table, None: every row),
    that every step of the analysis that holds the matrix asks: made by the first, found again
    by the others (:func:`columns_of`), and let go with the matrix. The matrix is not to change
    while it is read."""
    key = id(matrix)
    found = _READ_COLUMNS.get(key)
    if found is None or found.matrix is not matrix:
        found = _READ_COLUMNS[key] = DateColumns(dataset, matrix, names, rows=rows)
        weakref.finalize(matrix, _READ_COLUMNS.pop, key, None)
    return found


def columns_of(matrix):
    """The :class:`DateColumns` that :func:`columns_read` made of ``matrix``, or None."""
    found = _READ_COLUMNS.get(id(matrix))
    return found if found is not None and found.matrix is matrix else None
