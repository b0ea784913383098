from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest

from kavrin.data.utils.preprocess import clean_nan_inf, preprocess_data


_OBJECTS = np.array([["a", 1.0], [None, 2.0], ["inf", np.inf], ["nan", -np.inf], [float("nan"), 4.0]],
                    dtype=object)


@pytest.mark.parametrize("rows, clean_features, kept", [
    # Float rows: NaN and both infinities drop the row, in the listed columns only.
    (np.array([[1.0, np.nan], [np.inf, 2.0], [3.0, 4.0], [-np.inf, np.nan]]), [1], [1, 2]),
    (np.array([[1.0, np.nan], [np.inf, 2.0], [3.0, 4.0]]), [0, 1, 1], [2]),
    # Object rows: None, NaN and infinities are bad; text (even "inf" and "nan") passes.
    (_OBJECTS, [0], [0, 2, 3]),
    (_OBJECTS, [1], [0, 1, 4]),
    (_OBJECTS, [0, 1], [0]),
    (np.array([[np.nan, 1.0]]), [0], []),
])
def test_clean_nan_inf(rows, clean_features, kept):
    cleaned = clean_nan_inf(rows, clean_features=clean_features)
    assert cleaned.shape == (len(kept), rows.shape[1])
    assert pd.DataFrame(cleaned).equals(pd.DataFrame(rows[kept]))


def test_clean_nan_inf_keeps_rows_and_columns_in_order():
    rows = np.array([[4.0, 1.0], [np.nan, 2.0], [2.0, 3.0]])
    np.testing.assert_array_equal(clean_nan_inf(rows, clean_features=[0]), [[4.0, 1.0], [2.0, 3.0]])
    assert clean_nan_inf(rows, clean_features=[]).shape == (3, 2)


def test_preprocess_data_standardises_and_encodes():
    X = np.array([[1.0, "a", "2020-01-01"], [3.0, "b", "2020-01-03"], [np.nan, "a", None], [5.0, None, "2020-01-05"]],
                 dtype=object)
    scaled, transform = preprocess_data(X, feature_types=["numerical", "categorical", "date"])
    np.testing.assert_allclose(scaled[:, 0], [-np.sqrt(1.5), 0.0, 0.0, np.sqrt(1.5)])
    np.testing.assert_allclose(scaled[:, 1], [-np.sqrt(1.5), 0.0, 0.0, np.sqrt(1.5)])
    # One column per category but the first ("a"); a missing category gives zeros.
    np.testing.assert_array_equal(scaled[:, 2:], [[0], [1], [0], [0]])
    np.testing.assert_array_equal(transform(X), scaled)
    # Unseen categories give zeros; the transform survives pickling.
    again = pickle.loads(pickle.dumps(transform))
    new = np.array([[3.0, "c", "2020-01-03"]], dtype=object)
    np.testing.assert_allclose(again(new), [[0.0, 0.0, 0.0]])
    with pytest.raises(ValueError, match="3 columns"):
        transform(X[:, :2])


def test_preprocess_data_on_a_float_matrix_matches_a_z_score():
    X = np.random.RandomState(0).normal(size=(50, 3)) * [1, 10, 0] + [0, 5, 7]
    scaled, _ = preprocess_data(X, feature_types=["numerical"] * 3)
    expected = (X[:, :2] - X[:, :2].mean(0)) / X[:, :2].std(0)
    np.testing.assert_allclose(scaled[:, :2], expected)
    np.testing.assert_array_equal(scaled[:, 2], 0.0)
