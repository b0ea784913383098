"""A fairness or a slicing call takes a partition's dates from the read that decided the date
feature's reading: its results are those of the partition's texts read afresh."""

import numpy as np
import pandas as pd
import pytest

from kavrin.data.utils.dates import TextsRead
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, true_classification_model

N_ROWS = 400
_STAMPS = pd.Timestamp("2021-01-01") + pd.to_timedelta(np.random.default_rng(5).integers(0, 400 * 24, N_ROWS),
                                                       unit="h")
_GAPS = ["", "NaT", None, np.nan]


def _with_gaps(texts):
    texts = pd.Series(texts, dtype=object)
    for position, gap in zip(range(7, N_ROWS, 37), _GAPS * N_ROWS):
        texts[position] = gap
    return texts


# Each form of the date texts, and a day within them that splits the groups.
FORMS = {
    "ISO texts with gaps": (lambda: _with_gaps(_STAMPS.strftime("%Y-%m-%d %H:%M:%S")), "2021-07-01"),
    "day-first texts": (lambda: pd.Series(_STAMPS.strftime("%d/%m/%Y %H:%M"), dtype=object), "01/07/2021"),
    # A Berlin column written to a file across the changes of summer time.
    "texts with UTC offsets": (lambda: pd.Series(_STAMPS.tz_localize("Europe/Berlin", ambiguous="NaT",
                                                                     nonexistent="shift_forward").astype(str),
                                                 dtype=object), "2021-07-01"),
    "days beside a far end": (lambda: pd.Series(np.where(np.arange(N_ROWS) % 13 == 4, "9999-12-31",
                                                         _STAMPS.strftime("%Y-%m-%d")), dtype=object), "2021-07-01"),
}


def _dataset(texts):
    frame = classification_frame(N_ROWS)
    frame.insert(3, "D", texts)
    dataset = make_dataset(frame)
    dataset.set_target("y")
    # An extra data set whose first texts are the main table's last ones.
    dataset.set_raw_extra_data("later", frame.iloc[::-1].reset_index(drop=True))
    dataset.set_protected_features(["D"])
    return dataset


def _fairness(dataset, partition, day):
    config = {"before": {"feature": "D", "protected": {"upper": day}, "reference": {"lower": day,
                                                                                   "lower_inclusive": True}}}
    result = FairnessTest(dataset, true_classification_model()).run(group_config=config, dataset=partition)
    return result.table, {name: group["distance"] for name, group in result.value.items()}


def _slicing(dataset, partition, day):
    return SlicingAccuracy(dataset, true_classification_model()).run(features="D", dataset=partition, bins=5).table


@pytest.mark.parametrize("analysis", [_fairness, _slicing], ids=["fairness", "slicing"])
@pytest.mark.parametrize("partition", ["main", "train", "test", "later"])
@pytest.mark.parametrize("form", list(FORMS.values()), ids=list(FORMS))
def test_a_partition_scores_as_its_texts_read_afresh(monkeypatch, analysis, partition, form):
    texts, day = form
    dataset = _dataset(texts())
    found = analysis(dataset, partition, day)
    monkeypatch.setattr(TextsRead, "_read", lambda *args, **kwargs: None)
    fresh = analysis(dataset, partition, day)
    if isinstance(found, tuple):
        pd.testing.assert_frame_equal(found[0], fresh[0])
        np.testing.assert_equal(found[1], fresh[1])
    else:
        pd.testing.assert_frame_equal(found, fresh)
