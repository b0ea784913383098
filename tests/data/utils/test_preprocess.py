from __future__ import annotations

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from kavrin.data.utils.preprocess import AnalysisEncoder, clean_nan_inf, preprocess_data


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
    # pd.NA, the missing value of nullable columns, is missing too.
    (np.array([[pd.NA, 1], [2, pd.NA], [np.inf, 3], ["x", 4]], dtype=object), [0], [1, 3]),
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
    # One column per category ("a", "b"), first; a missing category gives zeros.
    np.testing.assert_array_equal(scaled[:, :2], [[1, 0], [0, 1], [1, 0], [0, 0]])
    np.testing.assert_allclose(scaled[:, 2], [-np.sqrt(1.5), 0.0, 0.0, np.sqrt(1.5)])
    np.testing.assert_allclose(scaled[:, 3], [-np.sqrt(1.5), 0.0, 0.0, np.sqrt(1.5)])
    np.testing.assert_array_equal(transform(X), scaled)
    # Unseen categories give zeros too; the transform survives pickling.
    again = pickle.loads(pickle.dumps(transform))
    new = np.array([[3.0, "c", "2020-01-03"]], dtype=object)
    np.testing.assert_allclose(again(new), [[0.0, 0.0, 0.0, 0.0]])
    with pytest.raises(ValueError, match="3 columns"):
        transform(X[:, :2])


def test_preprocess_data_on_a_float_matrix_matches_a_z_score():
    X = np.random.RandomState(0).normal(size=(50, 3)) * [1, 10, 0] + [0, 5, 7]
    scaled, _ = preprocess_data(X, feature_types=["numerical"] * 3)
    expected = (X[:, :2] - X[:, :2].mean(0)) / X[:, :2].std(0)
    np.testing.assert_allclose(scaled[:, :2], expected)
    np.testing.assert_array_equal(scaled[:, 2], 0.0)


@pytest.mark.parametrize("shape", [(0, 3), (1, 2), (5000, 7)])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_standardisation_kernel_matches_numpy(shape, order, n_threads):
    from kavrin import _native

    rng = np.random.RandomState(1)
    X = rng.normal(size=shape) * 3 + 5
    if X.size:
        X[rng.rand(*shape) < 0.1] = np.nan
        X[0, 0] = np.inf
    if shape[1] == 7:
        X[:, 6] = np.nan  # no finite value at all
        X[:, 5] = 2.5  # constant
    X = np.asarray(X, order=order)
    finite = np.where(np.isfinite(X), X, np.nan)
    mean, std, count = _native.column_moments(X, n_threads)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # columns without a finite value
        expected_mean = np.nan_to_num(np.nanmean(finite, axis=0))
        expected_std = np.nan_to_num(np.nanstd(finite, axis=0))
    np.testing.assert_allclose(mean, expected_mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(std, expected_std, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(count, np.isfinite(X).sum(axis=0))
    scale = np.where(std > 0, std, 1.0)
    out = np.full((shape[0], shape[1] + 2), 7.0)
    _native.standardize_into(X, mean, scale, out, n_threads)
    expected = (X - mean) / scale
    expected[~np.isfinite(expected)] = 0.0
    np.testing.assert_allclose(out[:, :shape[1]], expected, rtol=1e-12, atol=1e-12)
    assert (out[:, shape[1]:] == 7.0).all()
    # From a later column on, with the rows that hold an infinity flagged.
    shifted, infinite = np.full((shape[0], shape[1] + 2), 7.0), np.full(shape[0], 9, dtype=np.uint8)
    _native.standardize_into(X, mean, scale, shifted, n_threads, 2, infinite)
    np.testing.assert_array_equal(shifted[:, 2:], out[:, :shape[1]])
    assert (shifted[:, :2] == 7.0).all()
    np.testing.assert_array_equal(infinite, np.isinf(X).any(axis=1))
    with pytest.raises(ValueError, match="from column first on"):
        _native.standardize_into(X, mean, scale, shifted, n_threads, 3)
    with pytest.raises(ValueError, match="one entry per column"):
        _native.standardize_into(X, mean[:1], scale, out, 1)


@pytest.mark.parametrize("n_threads", [1, 3])
def test_column_list_kernels_match_the_matrix_ones_and_numpy(n_threads):
    from kavrin import _native

    rng = np.random.RandomState(2)
    X = np.asfortranarray(rng.normal(size=(9000, 4)))
    X[rng.rand(*X.shape) < 0.05] = np.nan
    columns = [X[:, j] for j in range(4)]  # views of the matrix, as a data frame's columns are
    moments = _native.column_moments(columns, n_threads)
    for mine, theirs in zip(moments, _native.column_moments(X, n_threads)):
        np.testing.assert_array_equal(mine, theirs)
    mean, scale = moments[0], moments[1]
    out, expected = np.zeros((9000, 6)), np.zeros((9000, 6))
    _native.standardize_into(columns, mean, scale, out, n_threads)
    _native.standardize_into(X, mean, scale, expected, n_threads)
    np.testing.assert_array_equal(out, expected)
    # One-hot columns: a 1 at each known position, nothing written for -1.
    positions = rng.randint(-1, 2, 9000)
    _native.set_ones_into(positions, out, 4, 2, n_threads)
    known = positions >= 0
    expected[np.flatnonzero(known), 4 + positions[known]] = 1.0
    np.testing.assert_array_equal(out, expected)
    with pytest.raises(ValueError, match="below width"):
        _native.set_ones_into(positions + 1, out, 4, 2, n_threads)
    with pytest.raises(ValueError, match="same length"):
        _native.column_moments([X[:, 0], X[:10, 1]], n_threads)


@pytest.mark.parametrize("k", [1, 5, 12])
def test_weighted_square_sums_equal_numpy_einsum(k):
    from kavrin import _native

    rng = np.random.RandomState(3)
    scores, weights = rng.normal(size=(5000, 12)), 1.0 / rng.uniform(0.5, 3.0, 12)
    np.testing.assert_array_equal(_native.weighted_square_sums(scores[:, :k], weights[:k], 2),
                                  np.einsum("ij,ij,j->i", scores[:, :k], scores[:, :k], weights[:k]))


@pytest.mark.parametrize("text_column", [False, True])
def test_a_data_frame_preprocesses_as_its_array_of_objects(text_column):
    # A frame's columns are read where they lie (floats), cast (integers) or converted one
    # by one; the outcome is that of the same values as one array of objects.
    rng = np.random.RandomState(4)
    frame = pd.DataFrame({
        "f": rng.normal(size=40), "i": rng.randint(0, 9, 40),
        "I": pd.array([None] + list(rng.randint(0, 9, 39)), dtype="Int64"),
        "o": pd.Series([None] + list(rng.normal(size=39)), dtype=object),
        "c": rng.choice(["a", "b", "c"], 40),
    })
    if text_column:
        frame["o"] = frame["o"].where(np.arange(40) != 5, "n/a")
    types = ["numerical"] * 4 + ["categorical"]
    scaled, transform = preprocess_data(frame, feature_types=types)
    expected, _ = preprocess_data(frame.to_numpy(dtype=object), feature_types=types)
    np.testing.assert_array_equal(scaled, expected)
    np.testing.assert_array_equal(transform(frame), scaled)
    assert scaled.shape == (40, 7) and np.isfinite(scaled).all()


def test_a_mixed_column_splits_into_its_scaled_numbers_and_its_texts():
    # 6,000 distinct numbers and two texts: three columns, not one per distinct value.
    rng = np.random.RandomState(6)
    n = 6000
    values = rng.normal(size=n).astype(object)
    values[::7] = "n/a"
    values[3::11] = "unknown"
    values[5] = None
    values[8] = "2.5"  # a numeric text is a number
    scaled, transform = preprocess_data(values.reshape(-1, 1), feature_types=["mixed"])
    assert scaled.shape == (n, 3)
    is_number = np.array([isinstance(v, float) or v == "2.5" for v in values])
    numbers = np.array([float(v) for v in values[is_number]])
    expected = np.zeros(n)
    expected[is_number] = (numbers - numbers.mean()) / numbers.std()
    np.testing.assert_allclose(scaled[:, 2], expected, atol=1e-12)
    np.testing.assert_array_equal(scaled[:, :2], np.column_stack([values == "n/a", values == "unknown"]))
    # New rows: a number, a known text, an unseen text and a missing value.
    new = np.array([[numbers.mean()], ["unknown"], ["other"], [None]], dtype=object)
    np.testing.assert_allclose(transform(new), [[0, 0, 0], [0, 1, 0], [0, 0, 0], [0, 0, 0]], atol=1e-12)


@pytest.mark.parametrize("encoding", ["onehot", "ordinal"])
def test_unseen_and_missing_categories_differ_from_every_seen_one(encoding):
    X = np.array([["b"], [10], ["a"], [2], ["b"]], dtype=object)
    encoder = AnalysisEncoder(["categorical"], categorical_encoding=encoding).fit(X)
    seen = encoder(np.array([["a"], ["b"], [2], [10]], dtype=object))
    others = encoder(np.array([["z"], [None], [np.nan]], dtype=object))
    assert len({tuple(row) for row in seen}) == 4
    assert not {tuple(row) for row in others} & {tuple(row) for row in seen}
    # Numbers beside texts sort as texts: 10, 2, a, b.
    assert encoder.get_feature_names_out(["c"]) == (["c"] if encoding == "ordinal" else ["c_10", "c_2", "c_a", "c_b"])


@pytest.mark.parametrize("encoding, drop_first, columns", [
    ("onehot", True, ["c_2", "c_10"]), ("onehot", False, ["c_1", "c_2", "c_10"]), ("ordinal", False, ["c"])])
def test_categories_of_numbers_sort_as_numbers(encoding, drop_first, columns):
    X = np.array([[10], [1], [2], [10]], dtype=object)
    encoder = AnalysisEncoder(["categorical"], categorical_encoding=encoding, drop_first=drop_first)
    matrix = encoder.fit_transform(X)
    assert encoder.get_feature_names_out(["c"]) == columns
    if encoding == "ordinal":
        assert matrix[:, 0].tolist() == [2, 0, 1, 2]


def test_encode_reports_rows_with_an_infinite_number():
    X = np.array([[1.0, "a", 3], [np.inf, "b", 4], [2.0, "a", -np.inf], [np.nan, "b", 5]], dtype=object)
    encoder = AnalysisEncoder(["numerical", "categorical", "mixed"])
    matrix, infinite = encoder.fit_encode(X)
    assert infinite.tolist() == [False, True, True, False]
    # The infinite value sits at the mean, as a missing one does.
    assert matrix[1, 2] == 0.0 and matrix[2, 3] == 0.0 and np.isfinite(matrix).all()
    np.testing.assert_array_equal(encoder.encode(X[::-1])[1], infinite[::-1])


def test_a_few_rows_encode_their_dates_as_the_fitted_rows_read_them():
    """Rows fitted day first ("19/10/2019") encode a later row that reads both ways as that day,
    also once the encoder is pickled; an encoder pickled before it kept a reading reads as before."""
    fitted = np.array([["19/10/2019"], ["05/03/2020"], ["01/01/2020"]], dtype=object)
    encoder = AnalysisEncoder(["date"])
    scaled = encoder.fit_transform(fitted)
    again = pickle.loads(pickle.dumps(encoder))
    np.testing.assert_array_equal(again(fitted[1:2]), scaled[1:2])
    del again.date_readings_
    np.testing.assert_array_equal(again(fitted), scaled)


@pytest.mark.parametrize("zone", [None, "UTC", "Europe/Berlin"])
def test_a_date_past_the_year_9999_encodes_as_the_day_it_is(zone):
    """Held as objects, a zoned one was encoded as a day of 1972 (pandas read it 2**64
    nanoseconds off); each encodes as its own day count, beside the plain datetime64 column."""
    held = pd.Series(np.array(["2015-01-01", "12000-01-01", "NaT", "2020-06-30"], dtype="datetime64[s]"))
    plain = AnalysisEncoder(["date"]).fit_transform(held.to_numpy().reshape(-1, 1))
    if zone is not None:
        held = held.dt.tz_localize("UTC").dt.tz_convert(zone)
    encoded = AnalysisEncoder(["date"]).fit_transform(held.to_numpy(dtype=object).reshape(-1, 1))
    np.testing.assert_allclose(encoded, plain, rtol=1e-12)
