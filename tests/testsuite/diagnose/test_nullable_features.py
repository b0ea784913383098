"""Nullable feature columns (Float64, Int64, boolean holding pd.NA) in the slicing tests, the weakness
slicing and the drift test: each gives what the same column as floats with NaN gives."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.diagnose.base import Diagnoser
from tests.testsuite.diagnose.conftest import LogisticClassifierStandIn, classification_frame, make_dataset

NULLABLE = {
    "Float64": lambda x: pd.array(np.round(x, 2), dtype="Float64"),
    "Int64": lambda x: pd.array(np.round(3 * x).astype(np.int64), dtype="Int64"),
    "boolean": lambda x: pd.array(x > 0, dtype="boolean"),
}


class MissingAsZero(LogisticClassifierStandIn):
    """The logistic stand-in reading a missing value as 0, as a model that takes missing values does."""

    def predict_proba(self, X):
        return super().predict_proba(np.nan_to_num(np.asarray(X, dtype=float)))


def datasets(kind, text=False):
    """The same data set twice: x2 of the nullable type with pd.NA every 7th row, and x2 as floats with NaN;
    with ``text``, a text feature "t" before the target."""
    frame = classification_frame(240)
    nullable = NULLABLE[kind](frame["x2"].to_numpy())
    nullable[::7] = pd.NA
    frame["x2"] = nullable
    if text:
        frame.insert(3, "t", np.where(np.arange(240) % 3, "a", "b"))
    plain = frame.assign(x2=nullable.to_numpy(dtype=float, na_value=np.nan))
    return make_dataset(frame), make_dataset(plain)


def model():
    return MissingAsZero([2.0, -1.0, 0.5], name="stand-in")


ANALYSES = {
    "slicing accuracy": lambda ds: Diagnoser(dataset=ds, model=model()).diagnose_slicing_accuracy(
        features="x2", dataset="main", bins=4).table,
    "slicing of a pair": lambda ds: Diagnoser(dataset=ds, model=model()).diagnose_slicing_accuracy(
        features=("x0", "x2"), bins=3).table,
    "slicing by boosted splits": lambda ds: Diagnoser(dataset=ds, model=model()).diagnose_slicing_overfit(
        features="x2", method="auto-xgb1", bins=4, n_estimators=5).table,
    "slicing reliability": lambda ds: Diagnoser(dataset=ds, model=model()).diagnose_slicing_reliability(
        features="x2", train_dataset="train", test_dataset="test", bins=4).table,
    "slicing comparison": lambda ds: Comparer(dataset=ds, models=[model(), model()]).compare_slicing_accuracy(
        features="x2", bins=4).table,
    "residual analysis": lambda ds: Diagnoser(dataset=ds, model=model()).diagnose_residual_analysis(
        features="x2").table,
    "weakness slicing": lambda ds: WeaknessSlicing(ds, model()).slicing_diagnose(bins=4).table,
    "drift (PSI)": lambda ds: ds.data_drift_test().table,
    "drift (KS)": lambda ds: ds.data_drift_test(distance_metric="KS").table,
}


@pytest.mark.parametrize("analysis", sorted(ANALYSES))
@pytest.mark.parametrize("kind", sorted(NULLABLE))
def test_a_nullable_feature_reads_as_floats_with_nan(kind, analysis):
    nullable, plain = datasets(kind)
    assert str(nullable.raw_data["x2"].dtype) == kind
    # Where a table shows the feature's values they may be objects (True and False for a boolean).
    pd.testing.assert_frame_equal(ANALYSES[analysis](nullable), ANALYSES[analysis](plain), check_dtype=False)


@pytest.mark.parametrize("text", [False, True])
@pytest.mark.parametrize("kind", sorted(NULLABLE))
def test_the_partition_arrays_hold_nan_where_a_nullable_feature_misses_a_value(kind, text):
    # With a text feature beside it, the arrays hold objects.
    nullable, plain = datasets(kind, text=text)
    for partition in ("main", "test"):
        for read in (lambda ds: ds.get_data(dataset=partition), lambda ds: ds.get_X_y_data(dataset=partition)[0]):
            got, expected = read(nullable), read(plain)
            np.testing.assert_array_equal(np.asarray(got[:, 2], dtype=float), np.asarray(expected[:, 2], dtype=float))
