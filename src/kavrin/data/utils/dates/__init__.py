"""How the dates of a feature are read: one reading, decided once from every value the feature
holds, that every analysis, chart and panel applies, so that a date is the same date wherever
it is read; and what they ask of a date feature: the rows a range or a date of it names
(:class:`FeatureDates`), each column read once for an analysis (:class:`DateColumns`), what a
model reads (:func:`model_reading`), and the ranges of whole days a panel offers.

The rest of kavrin imports these names from here, whichever file of the package holds them:
``texts`` reads texts and guesses their form, ``zones`` holds instants, zones and far
years, ``sides`` what a side or a category names, and ``kept`` the reading kept across a call.
"""

from .kept import (DateColumns, TextsRead, UnreadableDates, columns_of, columns_read, feature_column, feature_dates,
                   feature_read, feature_reading, model_reading, nanosecond_dates, one_order)
from .sides import (LAST_DAY, FeatureDates, bound_of, category_of, column_reading, date_text, day_end, day_of, day_span,
                    day_start, finest_stamp, has_times, is_date, whole_days)
from .texts import (DateReading, conflict_text, date_reading, may_be_date, missing_texts, read_dates, reads_as_missing,
                    shown, text_shape)
from .zones import (WallClockGap, as_objects, at_instants, clock_time, day_numbers, day_starts, day_text, extremes,
                    frame_of, in_calendar, in_zone, instant, instants, iso_text, shown_in, wrapped_dates)

__all__ = [
    "LAST_DAY", "DateColumns", "DateReading", "FeatureDates", "TextsRead", "UnreadableDates", "WallClockGap",
    "as_objects", "at_instants", "bound_of", "category_of", "clock_time", "column_reading", "columns_of",
    "columns_read", "conflict_text", "date_reading", "date_text", "day_end", "day_numbers", "day_of", "day_span",
    "day_start", "day_starts", "day_text", "extremes", "feature_column", "feature_dates", "feature_read",
    "feature_reading", "finest_stamp", "frame_of", "has_times", "in_calendar", "in_zone", "instant", "instants",
    "is_date", "iso_text", "may_be_date", "missing_texts", "model_reading", "nanosecond_dates", "one_order",
    "read_dates", "reads_as_missing", "shown", "shown_in", "text_shape", "whole_days", "wrapped_dates",
]

# Pickles name a class by its module: a fitted encoder or a saved preprocessing holds a
# DateReading, and a result may hold a refusal. Named by this path, as before the package was
# split, what is stored reads the same and loads in either version, and a refusal is shown
# under the name users know.
for _class in (DateColumns, DateReading, FeatureDates, TextsRead, UnreadableDates, WallClockGap):
    _class.__module__ = __name__
del _class
