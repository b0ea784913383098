"""KMedoids: fitted attributes, prediction, argument errors, and the kmedoids package as a peer."""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.metrics import pairwise_distances

from kavrin.utils.kmedoids import KMedoids


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.default_rng(0)
    centres = np.array([[0.0, 0.0], [6.0, 0.0], [0.0, 6.0]])
    return np.vstack([centre + rng.normal(size=(40, 2)) for centre in centres])


@pytest.mark.parametrize("method", ["pam", "alternate"])
@pytest.mark.parametrize("init", ["heuristic", "build"])
def test_fit_finds_the_blobs_and_predict_agrees(blobs, method, init):
    dist = pairwise_distances(blobs)
    model = KMedoids(n_clusters=3, metric="precomputed", method=method, init=init, random_state=0).fit(dist)
    assert model.cluster_centers_ is None
    assert sorted(np.bincount(model.labels_).tolist()) == [40, 40, 40]
    assert np.array_equal(model.predict(dist), model.labels_)
    assert np.array_equal(model.labels_[model.medoid_indices_], np.arange(3))
    assert model.inertia_ == pytest.approx(dist[:, model.medoid_indices_].min(axis=1).sum())
    # The same clustering from the points themselves, with the medoids' rows as centres.
    direct = KMedoids(n_clusters=3, method=method, init=init).fit(blobs)
    assert np.array_equal(direct.medoid_indices_, model.medoid_indices_)
    assert np.array_equal(direct.cluster_centers_, blobs[model.medoid_indices_])
    assert np.array_equal(direct.predict(blobs[:7]), model.labels_[:7])


def test_pam_never_ends_above_its_start_or_the_alternating_result(blobs):
    dist = pairwise_distances(blobs[::3])
    for k in (2, 5, 9):
        start = KMedoids(k, metric="precomputed", method="pam", max_iter=0).fit(dist)
        pam = KMedoids(k, metric="precomputed", method="pam").fit(dist)
        alternate = KMedoids(k, metric="precomputed", method="alternate").fit(dist)
        assert pam.inertia_ <= min(start.inertia_, alternate.inertia_) + 1e-9
        assert start.n_iter_ == 0 and np.array_equal(start.medoid_indices_, np.argsort(dist.sum(1))[:k])


@pytest.mark.parametrize("settings, data, error, message", [
    ({"n_clusters": 0}, "square", ValueError, "between 1 and the number of points"),
    ({"n_clusters": 5}, "small", ValueError, "between 1 and the number of points"),
    ({"n_clusters": True}, "square", TypeError, "n_clusters must be an integer"),
    ({"method": "PAM"}, "square", ValueError, "method must be one of"),
    ({"init": "random"}, "square", ValueError, "init must be one of"),
    ({"max_iter": -1}, "square", ValueError, "max_iter"),
    ({"n_jobs": 0}, "square", ValueError, "n_jobs"),
    ({}, "rectangle", ValueError, "square matrix"),
    ({}, "asymmetric", ValueError, "symmetric"),
    ({}, "negative", ValueError, "negative"),
    ({}, "nan", ValueError, "finite"),
])
def test_bad_settings_and_distances_are_refused(settings, data, error, message):
    square = pairwise_distances(np.arange(8.0).reshape(4, 2))
    matrices = {"square": square, "small": square, "rectangle": square[:, :3],
                "asymmetric": square + np.triu(np.ones((4, 4)), 1), "negative": -square,
                "nan": np.where(np.eye(4) > 0, np.nan, square)}
    model = KMedoids(**{"n_clusters": 2, "metric": "precomputed", **settings})
    with pytest.raises(error, match=message):
        model.fit(matrices[data])


def test_predict_needs_a_fit_and_all_fit_columns(blobs):
    dist = pairwise_distances(blobs)
    model = KMedoids(3, metric="precomputed")
    with pytest.raises(ValueError, match="not fitted"):
        model.predict(dist)
    model.fit(dist)
    with pytest.raises(ValueError, match="distances to every fit point"):
        model.predict(dist[:, :1])


@pytest.mark.parametrize("k", [3, 8])
def test_pam_matches_the_kmedoids_package(blobs, k):
    kmedoids = pytest.importorskip("kmedoids")
    dist = pairwise_distances(blobs)
    ours = KMedoids(k, metric="precomputed", method="pam", init="build").fit(dist)
    peer = kmedoids.pam(dist, k, init="build")
    assert ours.inertia_ == pytest.approx(peer.loss, rel=1e-12)
    assert sorted(ours.medoid_indices_.tolist()) == sorted(int(i) for i in peer.medoids)
    assert sorted(np.bincount(ours.labels_)) == sorted(np.bincount(np.asarray(peer.labels, dtype=np.int64)))


@pytest.mark.parametrize("method", ["alternate", "pam"])
def test_the_default_start_takes_no_two_medoids_at_distance_zero(method):
    # Repeated points have the smallest distance sums; started on two of them, alternating
    # updates left every point in one cluster.
    points = np.array([[0.0]] * 5 + [[1.0], [10.0], [11.0]])
    model = KMedoids(n_clusters=2, method=method).fit(points)
    assert sorted(np.bincount(model.labels_).tolist()) == [2, 6]
    assert model.inertia_ == pytest.approx(2.0)
    # With fewer distinct points than clusters, the distinct ones come first.
    few = KMedoids(n_clusters=3, method=method, max_iter=0).fit(np.array([[0.0]] * 4 + [[3.0]] * 2))
    assert few.medoid_indices_.tolist() == [0, 4, 1] and few.labels_.tolist() == [0, 0, 0, 0, 1, 1]
