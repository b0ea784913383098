"""The three outlier detectors through the data set, held against NumPy and scikit-learn."""

from __future__ import annotations

import joblib
import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import cdist
from sklearn.cluster import KMeans

from kavrin.data.dataset import LocalDataSet
from kavrin.data.outlier_detection.pca import ODPCA
from kavrin.data.utils.preprocess import AnalysisEncoder
from tests.conftest import JOBLIB_BACKENDS


@pytest.fixture
def ds():
    rng = np.random.RandomState(0)
    n = 200
    latent = rng.normal(size=(n, 2))
    frame = pd.DataFrame(latent @ rng.normal(size=(2, 4)) + 0.3 * rng.normal(size=(n, 4)),
                         columns=["a", "b", "c", "d"])
    frame.loc[[7, 11], ["a", "c"]] += 12.0
    frame["colour"] = rng.choice(["red", "blue"], n)
    frame["y"] = rng.normal(size=n)
    data_set = LocalDataSet(name="scored")
    data_set.load_dataframe(frame)
    data_set.set_random_split(test_ratio=0.3, random_state=0)
    return data_set


def standardised(ds, partition="main"):
    X = ds.get_X_y_data(dataset=partition)[0]
    numbers = X[:, :4].astype(float)
    numbers = (numbers - numbers.mean(0)) / numbers.std(0)
    colours = np.column_stack([X[:, 4] == "blue", X[:, 4] == "red"]).astype(float)
    return X, np.hstack([colours, numbers])


def check_frame(result, ds, partition="main"):
    """What every detector's result holds: the split at the quantile, the tables and the chart."""
    X = ds.get_X_y_data(dataset=partition)[0]
    scores = result.func(X)
    cut = np.quantile(scores, result.inputs["threshold"])
    outliers, others = result.table["outliers"], result.table["non-outliers"]
    assert list(result.table) == ["outliers", "non-outliers"]
    assert list(outliers.index) == list(np.flatnonzero(scores > cut))
    assert sorted(list(outliers.index) + list(others.index)) == list(range(X.shape[0]))
    assert list(outliers.columns) == ds.feature_names
    assert outliers.to_numpy().tolist() == X[scores > cut].tolist()
    line = result.options["series"][0]["markLine"]["data"][0]
    assert line["xAxis"] == pytest.approx(cut) and result.options["title"]["text"] == "Score Distribution"
    return scores


@pytest.mark.parametrize("k_threshold, expected_k", [(0.0, 1), (0.9, None), (1.0, None)])
def test_mahalanobis_scores_equal_numpy(ds, k_threshold, expected_k):
    result = ds.detect_outlier_pca(cumulative_variance_threshold=k_threshold)
    scores = check_frame(result, ds)
    _, Z = standardised(ds)
    centred = Z - Z.mean(0)
    eigenvalues, eigenvectors = np.linalg.eigh(np.cov(centred, rowvar=False, bias=True))
    order = np.argsort(eigenvalues)[::-1]
    eigenvalues, eigenvectors = eigenvalues[order], eigenvectors[:, order]
    shares = np.cumsum(eigenvalues / eigenvalues.sum())
    k = int(np.argmax(shares >= k_threshold - 1e-12)) + 1
    assert expected_k is None or k == expected_k
    projected = centred @ eigenvectors[:, :k]
    np.testing.assert_allclose(scores, np.sum(projected ** 2 / eigenvalues[:k], axis=1), rtol=1e-6)
    # Rows of the partition average k: each kept component contributes a mean of 1.
    assert scores.mean() == pytest.approx(k)
    assert set(result.table["outliers"].index) >= {7, 11} or k_threshold == 0.0


def test_reconstruction_error_and_sparse_pca(ds):
    result = ds.detect_outlier_pca(method="reconst_error", threshold=0.95, dataset="test")
    scores = check_frame(result, ds, "test")
    assert scores.shape == (60,) and np.isfinite(scores).all() and (scores >= 0).all()
    sparse = ds.detect_outlier_pca(sparse_pca="yes", alpha=2)
    assert sparse.inputs["alpha"] == 2.0 and sparse.inputs["sparse_pca"] == "yes"
    check_frame(sparse, ds)


@pytest.mark.parametrize("use_weights", [False, True])
def test_cblof_scores_equal_a_direct_computation(ds, use_weights):
    result = ds.detect_outlier_cblof(n_clusters=4, cluster_threshold=0.2, use_weights=use_weights)
    scores = check_frame(result, ds)
    _, Z = standardised(ds)
    model = KMeans(n_clusters=4, random_state=0).fit(Z)
    labels = model.predict(Z)
    sizes = np.bincount(labels, minlength=4)
    large = np.flatnonzero(sizes / Z.shape[0] > 0.2)
    distances = cdist(Z, model.cluster_centers_)
    expected = np.where(np.isin(labels, large), distances[np.arange(Z.shape[0]), labels],
                        distances[:, large].min(axis=1))
    if use_weights:
        expected = expected * sizes[labels]
    np.testing.assert_allclose(scores, expected, rtol=1e-9)
    assert ds.detect_outlier_cblof(method="gmm", n_clusters=2, cluster_threshold=0).func(
        ds.get_X_y_data("main")[0]).shape == (200,)


def test_isolation_forest_repeats_under_a_seeded_generator(ds):
    np.random.seed(5)
    first = ds.detect_outlier_isolation_forest(n_estimators=20)
    np.random.seed(5)
    second = ds.detect_outlier_isolation_forest(n_estimators=20)
    X = ds.get_X_y_data("main")[0]
    np.testing.assert_array_equal(check_frame(first, ds), second.func(X))
    assert first.inputs == {"dataset": "main", "n_estimators": 20, "threshold": 0.99}
    assert {7, 11} <= set(first.table["outliers"].index)


@pytest.mark.parametrize("detect", [
    lambda ds: ds.detect_outlier_isolation_forest(n_estimators=20),
    lambda ds: ds.detect_outlier_pca(sparse_pca=True),
], ids=["isolation-forest", "sparse-pca"])
@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_the_user_joblib_backend_leaves_the_scores_as_they_are(ds, detect, backend, n_jobs):
    X = ds.get_X_y_data("main")[0]
    np.random.seed(5)
    alone = detect(ds).func(X)
    np.random.seed(5)
    with joblib.parallel_backend(backend, n_jobs=n_jobs):
        under_backend = detect(ds)
    np.testing.assert_array_equal(under_backend.func(X), alone)


@pytest.mark.parametrize("call, error, message", [
    (lambda ds: ds.detect_outlier_cblof(cluster_threshold=1.0), ValueError, "No cluster holds more than"),
    (lambda ds: ds.detect_outlier_cblof(method="KMeans"), ValueError, "Unknown clustering method 'KMeans'"),
    (lambda ds: ds.detect_outlier_cblof(n_clusters=np.int64(3)), TypeError, "'n_clusters' has incorrect type"),
    (lambda ds: ds.detect_outlier_pca(cumulative_variance_threshold=1.5), IndexError, "No number of components"),
    (lambda ds: ds.detect_outlier_pca(method="reconst"), ValueError, "Unknown method 'reconst'"),
    (lambda ds: ds.detect_outlier_pca(random_state=True), TypeError, "'random_state' has incorrect type"),
    (lambda ds: ds.detect_outlier_isolation_forest(threshold="high"), TypeError, "'threshold' has incorrect type"),
    (lambda ds: ds.detect_outlier_isolation_forest(dataset=None), TypeError, "'dataset' has incorrect type"),
    (lambda ds: ds.detect_outlier_isolation_forest(threshold=1.5), ValueError, "Quantiles must be in"),
])
def test_detector_refusals(ds, call, error, message):
    with pytest.raises(error, match=message):
        call(ds)


def test_threshold_edges_and_inputs(ds):
    top = ds.detect_outlier_pca(threshold=1, cumulative_variance_threshold=0, alpha=2)
    assert top.table["outliers"].empty and list(top.table["outliers"].columns) == ds.feature_names
    assert top.table["non-outliers"].shape[0] == 200
    assert top.inputs == {"alpha": 2.0, "cumulative_variance_threshold": 0.0, "dataset": "main",
                          "method": "mahalanobis", "random_state": 0, "sparse_pca": False, "threshold": 1.0}
    bottom = ds.detect_outlier_pca(threshold=0)
    assert bottom.table["outliers"].shape[0] == 199
    decision = ODPCA._wrapper_func_mahalanobis(lambda X: X, None, None, 1)
    with pytest.raises(TypeError):
        decision()


@pytest.mark.parametrize("rows, call", [
    (200, lambda ds: ds.detect_outlier_pca(method="reconst_error")),
    (30, lambda ds: ds.detect_outlier_pca(method="reconst_error")),  # the full-SVD solver
    (200, lambda ds: ds.detect_outlier_pca(method="reconst_error", sparse_pca=True)),
    (200, lambda ds: ds.detect_outlier_pca(sparse_pca=True, alpha=0.5)),
    (200, lambda ds: ds.detect_outlier_pca()),
    (200, lambda ds: ds.detect_outlier_cblof(n_clusters=4, cluster_threshold=0.2, use_weights=True)),
    (200, lambda ds: ds.detect_outlier_cblof(method="gmm", n_clusters=3, cluster_threshold=0.05)),
])
def test_partition_scores_are_those_of_the_score_function(ds, monkeypatch, rows, call):
    import vizorane as vz

    if rows != 200:
        frame = pd.DataFrame(ds.get_data()[:rows], columns=ds.all_feature_names)
        ds = LocalDataSet(name="few")
        ds.load_dataframe(frame.astype({name: float for name in "abcdy"}))
    charted = []
    histplot = vz.histplot
    monkeypatch.setattr(vz, "histplot", lambda scores, **kw: charted.append(scores) or histplot(scores, **kw))
    result = call(ds)
    np.testing.assert_array_equal(charted[0], result.func(ds.get_X_y_data()[0]))
    assert not hasattr(result.func, "fitted_scores")


def test_a_component_without_variance_adds_no_distance():
    # Component scores of three rows; the middle component has no variance (a sparse
    # component of zeros, say): it is left out, as in a pseudo-inverse, not divided by 0.
    component_scores = np.array([[1.0, 0.0, 2.0], [2.0, 0.0, 1.0], [1.0, 3.0, 0.0]])
    model = type("Components", (), {"transform": staticmethod(lambda rows: component_scores)})
    rows = np.zeros((3, 2))
    transform = AnalysisEncoder(["numerical", "numerical"]).fit(rows)
    score = ODPCA._wrapper_func_mahalanobis(transform, model, np.array([1.0, 0.0, 4.0]), 3)
    np.testing.assert_array_equal(score(rows), [2.0, 4.25, 1.0])


DETECTORS = [
    lambda ds: ds.detect_outlier_cblof(n_clusters=4, cluster_threshold=0.2),
    lambda ds: ds.detect_outlier_pca(),
    lambda ds: ds.detect_outlier_pca(method="reconst_error"),
    lambda ds: ds.detect_outlier_isolation_forest(n_estimators=50),
]


@pytest.mark.parametrize("call", DETECTORS[:3])
def test_an_unseen_or_missing_colour_scores_unlike_every_seen_one(ds, call):
    result = call(ds)
    row = ds.get_X_y_data()[0][:1]
    rows = np.repeat(row, 4, axis=0)
    rows[:, 4] = ["blue", "red", "green", None]  # "blue" sorts first
    scores = result.func(rows)
    assert scores[2] not in scores[:2] and scores[3] not in scores[:2]


@pytest.mark.parametrize("call", DETECTORS)
def test_rows_with_an_infinite_value_are_outliers(call):
    rng = np.random.RandomState(0)
    frame = pd.DataFrame(rng.normal(size=(200, 3)), columns=["a", "b", "c"])
    frame.loc[3, "b"] = np.inf
    frame.loc[9, "c"] = -np.inf
    frame["y"] = rng.normal(size=200)
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    np.random.seed(0)
    result = call(ds)
    assert {3, 9} <= set(result.table["outliers"].index)
    X = ds.get_X_y_data()[0]
    scores = result.func(X)
    assert np.isposinf(scores[[3, 9]]).all() and np.isfinite(np.delete(scores, [3, 9])).all()
    # The cut and the histogram are those of the other rows.
    cut = np.quantile(np.delete(scores, [3, 9]), 0.99)
    assert set(result.table["outliers"].index) == {3, 9} | set(np.flatnonzero(scores > cut))
    assert result.options["series"][0]["markLine"]["data"][0]["xAxis"] == pytest.approx(cut)
