"""The compiled kernels against plain NumPy references: leaf Hamming distances and k-medoids."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.spatial.distance import squareform
from scipy.stats import kstest

from kavrin import _native


def hamming_reference(a, b):
    if a.shape[1] == 0:
        return np.zeros((a.shape[0], b.shape[0]))
    return (a[:, None, :] != b[None, :, :]).mean(axis=2)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
@pytest.mark.parametrize("n_a, n_b, n_codes", [
    (37, 70, 5),       # lane groups with a partial last group
    (1, 1, 1),
    (3, 129, 300),     # more trees than one byte counter holds
    (5, 4, 0),         # no trees: no disagreement
    (0, 6, 4),
    (4, 0, 4),
])
@pytest.mark.parametrize("n_threads", [1, 3, 0])
def test_leaf_hamming_matches_the_reference_exactly(dtype, n_a, n_b, n_codes, n_threads):
    rng = np.random.default_rng(n_a * 1000 + n_b + n_codes)
    high = min(np.iinfo(dtype).max, 2**20)
    a = rng.integers(0, 4, size=(n_a, n_codes)).astype(dtype)
    b = rng.integers(0, 4, size=(n_b, n_codes)).astype(dtype)
    if n_a and n_b and n_codes:
        a[0, 0] = b[-1, 0] = high  # codes near the top of the type compare like any other
    out = np.full((n_a, n_b), -1.0)
    _native.leaf_hamming(a, b, out, n_threads)
    assert np.array_equal(out, hamming_reference(a, b))


@pytest.mark.parametrize("a_shape, b_shape, out_shape, message", [
    ((3, 4), (2, 5), (3, 2), "same number of columns"),
    ((3, 4), (2, 4), (2, 3), "one row per row of a"),
])
def test_leaf_hamming_refuses_mismatched_shapes(a_shape, b_shape, out_shape, message):
    with pytest.raises(ValueError, match=message):
        _native.leaf_hamming(np.zeros(a_shape, np.uint8), np.zeros(b_shape, np.uint8), np.zeros(out_shape), 1)


def build_reference(dist, k):
    medoids = [int(np.argmin(dist.sum(axis=1)))]
    nearest = dist[medoids[0]].copy()
    for _ in range(1, k):
        gains = np.array([np.inf if c in medoids else np.maximum(nearest - dist[c], 0).sum()
                          for c in range(len(dist))])
        gains[medoids] = -np.inf
        chosen = int(np.argmax(gains))
        medoids.append(chosen)
        nearest = np.minimum(nearest, dist[chosen])
    return medoids


def total_cost(dist, medoids):
    return dist[:, medoids].min(axis=1).sum()


def pam_reference(dist, medoids):
    """Textbook PAM: try every (medoid, non-medoid) swap, make the best one while it helps."""
    medoids = list(medoids)
    while True:
        cost = total_cost(dist, medoids)
        best = (0.0, None, None)
        for c in range(len(dist)):
            if c in medoids:
                continue
            for p in range(len(medoids)):
                trial = medoids[:p] + [c] + medoids[p + 1:]
                change = total_cost(dist, trial) - cost
                if change < best[0] - 1e-9:
                    best = (change, c, p)
        if best[1] is None:
            return medoids
        medoids[best[2]] = best[1]


def alternate_reference(dist, medoids):
    medoids = list(medoids)
    while True:
        labels = np.argmin(dist[:, medoids], axis=1)
        moved = list(medoids)
        for p in range(len(medoids)):
            members = np.flatnonzero(labels == p)
            if members.size == 0:
                continue
            spreads = dist[np.ix_(members, members)].sum(axis=1)
            if spreads.min() < dist[medoids[p], members].sum():
                moved[p] = int(members[np.argmin(spreads)])
        if moved == medoids:
            return medoids
        medoids = moved


def random_distances(n, seed, integer=False):
    rng = np.random.default_rng(seed)
    if integer:
        # Small integer distances: many exact ties, all sums exact.
        return squareform(rng.integers(1, 6, size=n * (n - 1) // 2)).astype(float)
    points = rng.normal(size=(n, 3))
    return np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2))


@pytest.mark.parametrize("n, k, seed, integer", [(30, 4, 0, False), (25, 1, 1, False), (20, 20, 2, False),
                                                 (40, 5, 3, True), (12, 3, 4, True)])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_kmedoids_kernels_match_the_textbook_algorithms(n, k, seed, integer, n_threads):
    dist = random_distances(n, seed, integer)
    built = np.empty(k, dtype=np.int64)
    _native.kmedoids_build(dist, built, n_threads)
    assert built.tolist() == build_reference(dist, k)

    swapped = built.copy()
    _native.kmedoids_pam(dist, swapped, 1000, n_threads)
    assert swapped.tolist() == pam_reference(dist, built.tolist())

    alternated = built.copy()
    _native.kmedoids_alternate(dist, alternated, 1000, n_threads)
    assert alternated.tolist() == alternate_reference(dist, built.tolist())


def test_kmedoids_kernels_stop_after_max_iter_and_check_their_inputs():
    dist = random_distances(30, 5)
    start = np.arange(3, dtype=np.int64)
    medoids = start.copy()
    assert _native.kmedoids_pam(dist, medoids, 0, 1) == 0 and medoids.tolist() == [0, 1, 2]
    assert _native.kmedoids_pam(dist, medoids, 1, 1) == 1 and medoids.tolist() != [0, 1, 2]
    with pytest.raises(ValueError, match="square"):
        _native.kmedoids_pam(dist[:, :5], start.copy(), 10, 1)
    with pytest.raises(ValueError, match="out of range"):
        _native.kmedoids_alternate(dist, np.array([0, 30], dtype=np.int64), 10, 1)
    with pytest.raises(ValueError, match="between 1 and the number of points"):
        _native.kmedoids_build(dist, np.empty(31, dtype=np.int64), 1)


def mid_rank_reference(values):
    """Sorted values, and each value's rank among them from 0 with ties at their mid rank."""
    ordered = np.sort(values)
    low = np.searchsorted(ordered, values, side="left")
    high = np.searchsorted(ordered, values, side="right")
    return ordered, (low + high - 1) / 2.0


def quantile_inputs(x, columns):
    counts = np.count_nonzero(~np.isnan(x[:, columns]), axis=0)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    ordered, quantile = np.empty(int(offsets[-1])), np.empty((len(columns), x.shape[0]))
    return offsets, ordered, quantile


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 5))
    x[:, 1] = rng.integers(0, 4, 3000)       # heavy ties
    x[::7, 2] = np.nan                       # missing values
    x[:, 3] = 2.5                            # one value
    x[1:, 4] = np.nan                        # a single known value
    return x


@pytest.mark.parametrize("n_threads", [1, 3])
def test_column_quantiles_match_the_mid_rank_reference(features, n_threads):
    columns = np.arange(5, dtype=np.int64)
    offsets, ordered, quantile = quantile_inputs(features, columns)
    _native.column_quantiles(features, columns, offsets, ordered, quantile, n_threads)
    for j in columns:
        column = features[:, j]
        present = ~np.isnan(column)
        values, ranks = mid_rank_reference(column[present])
        assert np.array_equal(ordered[offsets[j]:offsets[j + 1]], values)
        expected = ranks / (values.size - 1) if values.size > 1 else np.zeros(values.size)
        assert np.array_equal(quantile[j, present], expected) and np.isnan(quantile[j, ~present]).all()
    with pytest.raises(ValueError, match="offsets do not match"):
        _native.column_quantiles(features, columns, np.arange(6, dtype=np.int64) * 3000,
                                 np.empty(15000), quantile, 1)


def test_column_quantiles_order_infinities_and_tie_zeros_of_either_sign():
    column = np.array([np.inf, -0.0, 1.5, -np.inf, 0.0, -2.0, np.nan, 1e-300, -1e-300, 0.0, np.inf])
    x = np.column_stack([column, column[::-1]])
    columns = np.arange(2, dtype=np.int64)
    offsets, ordered, quantile = quantile_inputs(x, columns)
    _native.column_quantiles(x, columns, offsets, ordered, quantile, 2)
    for j in columns:
        present = ~np.isnan(x[:, j])
        values, ranks = mid_rank_reference(x[present, j])
        assert np.array_equal(ordered[offsets[j]:offsets[j + 1]], values)
        assert np.array_equal(quantile[j, present], ranks / (values.size - 1))


def test_normal_perturbation_adds_scaled_standard_normal_noise(features):
    columns = np.array([0, 2], dtype=np.int64)
    out = np.empty_like(features)
    _native.perturb_normal(features, columns, np.array([0.5, 2.0]), 11, out, 4)
    untouched = [1, 3, 4]
    assert np.array_equal(out[:, untouched], features[:, untouched], equal_nan=True)
    assert np.array_equal(np.isnan(out), np.isnan(features))
    noise = (out[:, 0] - features[:, 0]) / 0.5
    assert kstest(noise, "norm").pvalue > 1e-3
    assert abs(noise.mean()) < 0.1 and noise.std() == pytest.approx(1.0, abs=0.05)
    again = np.empty_like(features)
    _native.perturb_normal(features, columns, np.array([0.5, 2.0]), 11, again, 1)
    assert np.array_equal(again, out, equal_nan=True)  # the noise does not depend on the threads
    _native.perturb_normal(features, columns, np.array([0.5, 2.0]), 12, again, 1)
    assert not np.array_equal(again[:, 0], out[:, 0])
    _native.perturb_normal(features, columns, np.zeros(2), 11, again, 2)
    assert np.array_equal(again, features, equal_nan=True)


def interpolate_reference(ordered, u):
    """The empirical quantile function, linear between the sorted values."""
    return np.interp(u * (ordered.size - 1), np.arange(ordered.size), ordered)


@pytest.mark.parametrize("noise", [0.0, 0.2])
def test_quantile_perturbation_stays_within_the_noise_in_quantile_space(features, noise):
    columns = np.arange(5, dtype=np.int64)
    offsets, ordered, quantile = quantile_inputs(features, columns)
    _native.column_quantiles(features, columns, offsets, ordered, quantile, 2)
    out = np.empty_like(features)
    _native.perturb_quantile(features, columns, quantile, ordered, offsets, noise, 5, out, 3)
    assert np.array_equal(np.isnan(out), np.isnan(features))
    assert np.array_equal(out[:, 3:], features[:, 3:], equal_nan=True)  # one value: nothing to move to
    for j in (0, 1, 2):
        values = ordered[offsets[j]:offsets[j + 1]]
        present = ~np.isnan(features[:, j])
        u = quantile[j, present]
        low = interpolate_reference(values, np.clip(u - noise, 0, 1))
        high = interpolate_reference(values, np.clip(u + noise, 0, 1))
        moved = out[present, j]
        assert np.all((moved >= low - 1e-12) & (moved <= high + 1e-12))
        if noise == 0:
            assert np.allclose(moved, interpolate_reference(values, u), rtol=0, atol=1e-12)
    again = np.empty_like(features)
    _native.perturb_quantile(features, columns, quantile, ordered, offsets, noise, 5, again, 1)
    assert np.array_equal(again, out, equal_nan=True)


@pytest.mark.parametrize("kernel, message", [
    (lambda x, out: _native.perturb_normal(x, np.array([5], dtype=np.int64), np.ones(1), 0, out, 1), "out of range"),
    (lambda x, out: _native.perturb_normal(x, np.array([0], dtype=np.int64), np.ones(2), 0, out, 1), "one entry"),
    (lambda x, out: _native.perturb_normal(x, np.array([0], dtype=np.int64), np.ones(1), 0, out[:2], 1), "shape"),
    (lambda x, out: _native.perturb_quantile(x, np.array([0], dtype=np.int64), np.zeros((1, 4)), np.zeros(4),
                                             np.array([0, 3], dtype=np.int64), 0.1, 0, out, 1), "offsets"),
])
def test_perturbation_kernels_check_their_inputs(kernel, message):
    x = np.zeros((4, 2))
    with pytest.raises(ValueError, match=message):
        kernel(x, np.empty_like(x))


def split_reference(n, n_workers):
    """Each row's worker: near-equal contiguous slices, the longer ones first."""
    n_workers = max(1, min(n_workers, n))
    sizes = [n // n_workers + (worker < n % n_workers) for worker in range(n_workers)]
    return np.repeat(np.arange(n_workers), sizes)


@pytest.mark.parametrize("n, n_workers", [(10, 3), (7, 7), (5, 9), (1, 4)])
def test_rows_are_split_in_near_equal_contiguous_slices(n, n_workers):
    out = np.full(n, -1, dtype=np.int64)
    _native._split_rows_refusing_thread(out, n_workers, 0)
    assert np.array_equal(out, split_reference(n, n_workers))


@pytest.mark.parametrize("refused", [1, 2, 4])  # the first, a middle and the last thread
def test_a_thread_the_machine_refuses_is_reported_after_the_started_ones_finish(refused):
    # Before, the started threads were destroyed unjoined: the process aborted ("terminate called
    # without an active exception").
    n, n_workers = 60, 5
    out = np.full(n, -1, dtype=np.int64)
    with pytest.raises(RuntimeError, match=r"^could not start thread %d of 5 \(Resource temporarily unavailable\): "
                                           r"the machine may be short of threads" % (refused + 1)):
        _native._split_rows_refusing_thread(out, n_workers, refused)
    started = split_reference(n, n_workers)
    finished = (started >= 1) & (started < refused)  # the threads started before the refused one
    assert np.array_equal(out[finished], started[finished]) and (out[~finished] == -1).all()
