import numpy as np
import pytest
from sklearn.metrics import (
    accuracy_score,
    auc,
    mean_squared_error,
    precision_recall_curve,
    r2_score,
    roc_auc_score,
    roc_curve,
)

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from tests.testsuite.diagnose.conftest import (
    classification_frame,
    make_dataset,
    regression_frame,
    true_classification_model,
    true_regression_model,
)

ROC_Y, ROC_SCORES = np.array([0, 0, 1, 1]), np.array([0.1, 0.4, 0.35, 0.8])


@pytest.fixture(scope="module")
def regression():
    return make_dataset(regression_frame(300)), true_regression_model()


@pytest.fixture(scope="module")
def classification():
    frame = classification_frame(400)
    frame.insert(0, "w", np.random.default_rng(1).uniform(0.5, 2.0, len(frame)))
    dataset = make_dataset(frame)
    dataset.set_sample_weight("w")
    return dataset, true_classification_model()


def series_points(options):
    return np.array(options["series"][0]["data"], dtype=float)


@pytest.mark.parametrize("metric, names", [
    (None, ["MSE", "MAE", "R2"]),
    ("MSE", ["MSE"]),
    (("R2", "MSE"), ["R2", "MSE"]),
    (("MSE", "MSE"), ["MSE"]),
    ((), []),
])
def test_regression_scores_gaps_and_layout(regression, metric, names):
    dataset, model = regression
    result = AccuracyTable(dataset, model).run(metric=metric)
    assert isinstance(result.value, dict) and list(result.value) == names
    assert list(result.table.columns) == names and result.options == {}
    assert result.inputs == {"metric": metric, "test_dataset": "test", "train_dataset": "train"}
    assert list(result.inputs) == ["metric", "test_dataset", "train_dataset"]
    assert (result.key, result.data, result.model) == ("diagnose_accuracy_table", dataset.name, model.name)
    scorers = {"MSE": mean_squared_error, "R2": r2_score}
    for name in names:
        entry = result.value[name]
        assert list(entry) == ["train", "test", "GAP"]
        assert entry["GAP"] == pytest.approx(entry["test"] - entry["train"])
        if name in scorers:
            X, y, _ = dataset.get_X_y_data(dataset="test")
            assert entry["test"] == pytest.approx(scorers[name](y.ravel(), model.predict(X)))
    if names:
        assert list(result.table.index) == ["train", "test", "GAP"]


def test_classification_weighted_scores_and_six_charts_in_order(classification):
    dataset, model = classification
    result = AccuracyTable(dataset, model).run(metric=("ACC", "AUC"))
    X, y, w = dataset.get_X_y_data(dataset="train")
    assert result.value["ACC"]["train"] == pytest.approx(accuracy_score(y.ravel(), model.predict(X), sample_weight=w))
    assert result.value["AUC"]["train"] == pytest.approx(
        roc_auc_score(y.ravel(), model.predict_proba(X)[:, 1], sample_weight=w))
    assert list(result.options) == [(chart, partition) for partition in ("train", "test")
                                    for chart in ("roc_auc", "precision_recall", "confusion_matrix")]
    titles = [options["title"]["text"] for options in result.options.values()]
    assert [title.split(" AUC")[0].split(" PR")[0] for title in titles] == [
        "ROC Curve (train)", "PR Curve (train)", "Confusion Matrix (train)",
        "ROC Curve (test)", "PR Curve (test)", "Confusion Matrix (test)"]
    # The weighted confusion matrix adds up to the weights.
    cells = series_points(result.options[("confusion_matrix", "train")])
    assert cells[:, 2].sum() == pytest.approx(w.sum())


def test_each_partition_is_predicted_once_for_every_metric_and_chart(classification):
    dataset, model = classification
    model.calls = 0
    result = AccuracyTable(dataset, model).run()
    # One probability and one label prediction (itself a probability call) per partition.
    assert model.calls == 4
    for partition in ("train", "test"):
        X, y, w = dataset.get_X_y_data(dataset=partition)
        for name in result.value:
            _, score_func, predict_func = get_scorer_funcs(model, name)
            assert result.value[name][partition] == score_func(y=y.ravel(), prediction=predict_func(X),
                                                               sample_weight=w)


def test_same_partition_twice_gives_two_keys_and_three_charts(classification):
    dataset, model = classification
    result = AccuracyTable(dataset, model).run(train_dataset="test", test_dataset="test", metric="MSE")
    assert result.value == {"MSE": {"test": pytest.approx(result.value["MSE"]["test"]), "GAP": 0.0}}
    assert list(result.table.index) == ["test", "GAP"]
    assert [key[0] for key in result.options] == ["roc_auc", "precision_recall", "confusion_matrix"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"train_dataset": None}, TypeError, r"Argument 'train_dataset' has incorrect type \(expected str, got NoneType\)"),
    ({"test_dataset": 1}, TypeError, r"Argument 'test_dataset' has incorrect type \(expected str, got int\)"),
    ({"metric": "mse"}, ValueError, "Invalid metric name encountered."),
    ({"metric": ("MSE", "Gini")}, ValueError, "Invalid metric name encountered."),
    ({"metric": 5}, TypeError, "metric must be a metric name"),
])
def test_bad_arguments(regression, kwargs, error, message):
    with pytest.raises(error, match=message):
        AccuracyTable(*regression).run(**kwargs)


def test_construction_and_argument_count():
    test = AccuracyTable(dataset="ds", model="m")
    assert isinstance(test, TestBase) and (test.dataset, test.model, test.key) == ("ds", "m", "diagnose_accuracy_table")
    with pytest.raises(TypeError):
        test.run("train", "test", None, 1)


def test_roc_and_precision_recall_charts():
    roc = AccuracyTable.plot_roc_curve(y_true=ROC_Y, y_scores=ROC_SCORES, sample_weight=None)
    assert series_points(roc).tolist() == [[0, 0], [0, 0.5], [0.5, 0.5], [0.5, 1], [1, 1]]
    assert roc["title"]["text"] == "ROC Curve AUC = 0.7500"
    assert (roc["xAxis"][0]["min"], roc["xAxis"][0]["max"], roc["yAxis"][0]["min"], roc["yAxis"][0]["max"]) == (0, 1, 0, 1)
    assert (roc["xAxis"][0]["name"], roc["yAxis"][0]["name"]) == ("False Positive Rate", "True Positive Rate")
    pr = AccuracyTable.plot_precision_recall_curve(ROC_Y, ROC_SCORES, None, "")
    assert pr["title"]["text"] == " PR AUC = 0.7917"
    assert (pr["xAxis"][0]["name"], pr["yAxis"][0]["name"]) == ("Recall", "Precision")
    perfect = AccuracyTable.plot_roc_curve(ROC_Y, ROC_Y.astype(float), None, title="t")
    assert perfect["title"]["text"] == "t AUC = 1.0000"
    with pytest.warns(Warning):
        one_class = AccuracyTable.plot_roc_curve(np.ones(4), ROC_SCORES, None)
    assert one_class["title"]["text"].endswith("nan")


def _off_the_drawn_line(full, drawn):
    """How far each point of the full curve lies from the drawn line between its drawn neighbours."""
    kept = []
    position = 0
    for point in drawn:
        while not np.array_equal(full[position], point):
            position += 1
        kept.append(position)
    distances = np.zeros(len(full))
    for start, end in zip(kept[:-1], kept[1:]):
        (ax, ay), (bx, by) = full[start], full[end]
        between = full[start:end + 1]
        length = np.hypot(bx - ax, by - ay)
        distances[start:end + 1] = np.abs((bx - ax) * (ay - between[:, 1]) - (ax - between[:, 0]) * (by - ay)) / length
    return kept, distances


@pytest.mark.parametrize("chart, curve", [
    ("plot_roc_curve", lambda y, scores, weight: roc_curve(y, scores, sample_weight=weight)[:2]),
    ("plot_precision_recall_curve",
     lambda y, scores, weight: precision_recall_curve(y, scores, sample_weight=weight)[1::-1]),
])
def test_large_curves_are_drawn_thinned_keeping_their_shape_and_numbers(chart, curve):
    rng = np.random.default_rng(3)
    y = (rng.random(200_000) < 0.3).astype(int)
    # A sharp corner: a tenth of the positives is certain, the rest overlaps the negatives.
    scores = np.where((y == 1) & (rng.random(y.size) < 0.1), 2.0, rng.normal(size=y.size) + 0.8 * y)
    weight = rng.uniform(0.5, 2.0, y.size)
    x_full, y_full = curve(y, scores, weight)
    options = getattr(AccuracyTable, chart)(y, scores, weight, "t")
    drawn = series_points(options)
    assert len(x_full) > 50_000 and 100 <= len(drawn) <= 2000
    kept, distances = _off_the_drawn_line(np.column_stack([x_full, y_full]), drawn)
    assert kept[0] == 0 and kept[-1] == len(x_full) - 1 and distances.max() < 1e-3
    assert options["title"]["text"] == "t%s AUC = %.4f" % (" PR" if "precision" in chart else "",
                                                            auc(x_full, y_full))


@pytest.mark.filterwarnings("ignore:A single label was found")
@pytest.mark.parametrize("y_true, y_pred, weights, cells", [
    ([0, 0, 1, 1], [0, 1, 1, 1], [1, 2, 1, 1], {(0, 0): 1, (1, 0): 2, (0, 1): 0, (1, 1): 2}),
    ([0, 0, 1, 1], [0, 1, 1, 1], None, {(0, 0): 1, (1, 0): 1, (0, 1): 0, (1, 1): 2}),
    ([1, 1], [1, 1], None, {(0, 0): 2}),
])
def test_confusion_matrix_puts_predicted_labels_across(y_true, y_pred, weights, cells):
    options = AccuracyTable.plot_confusion_matrix(
        np.array(y_true), np.array(y_pred), None if weights is None else np.array(weights, dtype=float), "Title")
    drawn = {(int(x), int(y)): value for x, y, value in series_points(options)}
    assert drawn == cells
    assert options["title"]["text"] == "Title"
    assert (options["xAxis"][0]["name"], options["yAxis"][0]["name"]) == ("Predicted Label", "True Label")


@pytest.mark.parametrize("method", ["plot_roc_curve", "plot_precision_recall_curve", "plot_confusion_matrix"])
def test_chart_arguments_are_checked(method):
    chart = getattr(AccuracyTable, method)
    for title, received in ((None, "NoneType"), (3, "int")):
        with pytest.raises(TypeError, match=r"Argument 'title' has incorrect type \(expected str, got %s\)" % received):
            chart(ROC_Y, ROC_Y, None, title)
    with pytest.raises(TypeError, match="positional argument"):
        chart(ROC_Y, ROC_Y)
