"""The functional-ANOVA host on the built-in tree models, and their interpretation members."""

from __future__ import annotations

import pickle

import numpy as np
import pytest
from sklearn.base import clone

from kavrin.models import (
    KvDecisionTreeClassifier,
    KvDecisionTreeRegressor,
    KvLGBMRegressor,
    KvNeuralTreeRegressor,
    KvXGBClassifier,
    KvXGBRegressor,
)
from kavrin.testsuite.interpret.fanova import constants
from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA, _ColumnMoments, note_explained_share
from kavrin.utils.constants import REGRESSION
from tests.models.conftest import StandInDataSet
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, regression_frame


@pytest.fixture(scope="module")
def regression_data():
    return make_dataset(regression_frame(500, n_features=4), name="reg")


@pytest.fixture(scope="module")
def classification_data():
    return make_dataset(classification_frame(500, n_features=4), name="clf")


def margin(model, X):
    if isinstance(model, (KvXGBRegressor, KvXGBClassifier)):
        return model.estimator.predict(X, output_margin=True)
    if isinstance(model, KvDecisionTreeClassifier):
        return model.predict_proba(X)[:, 1]
    return model.predict(X)


CASES = [
    ("regression_data", lambda: KvXGBRegressor(n_estimators=60, max_depth=2, n_jobs=2, name="xgb"), 1e-5),
    ("classification_data", lambda: KvXGBClassifier(n_estimators=60, max_depth=2, n_jobs=2, name="xgb"), 1e-5),
    ("regression_data", lambda: KvDecisionTreeRegressor(max_depth=2, name="tree"), 1e-9),
    ("classification_data", lambda: KvDecisionTreeClassifier(max_depth=2, name="tree"), 1e-9),
]


@pytest.mark.parametrize("data, make_model, rounding", CASES)
def test_importances_and_contributions_rebuild_the_model(request, data, make_model, rounding):
    dataset = request.getfixturevalue(data)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = make_model().fit(X, y)
    host = model.interpret(dataset)
    assert isinstance(host, InterpretFANOVA) and host.model is model and host.dataset is dataset
    X_test = dataset.get_X_y_data(dataset="test")[0]
    expected = margin(model, X_test)
    intercept = model.fanova_extractor_.intercept_
    tolerance = rounding * np.ptp(expected) if rounding > 1e-6 else rounding

    names, shares = host.calculate_ei(X_test)
    assert names.tolist() == host.get_main_effects() + host.get_interactions()
    values = np.column_stack([model.predict_effect(fidx=record["fidx"] if len(record["fidx"]) > 1
                                                   else record["fidx"][0], X=X_test)
                              for group in ("main_effect", "interaction")
                              for record in model.kavrin_effects_[group].values()])
    np.testing.assert_allclose(shares, values.var(axis=0) / values.var(axis=0).sum())
    np.testing.assert_allclose(intercept + values.sum(axis=1), expected, atol=tolerance)

    feature_names, importance = host.calculate_fi(X_test)
    assert feature_names.tolist() == dataset.feature_names
    assert importance.sum() == pytest.approx(1.0)
    halves = {name: share / (2 if " & " in name else 1) for name, share in zip(names, shares)}
    for feature, value in zip(feature_names, importance):
        assert value == pytest.approx(sum(share for name, share in halves.items() if feature in name.split(" & ")))

    contributions = host.predict_main_effect(X_test)
    np.testing.assert_allclose(intercept + contributions.sum(axis=1), expected, atol=tolerance)
    _, local, prediction = host.calculate_local_fi(X=X_test[3])
    np.testing.assert_allclose(local, contributions[3])
    expected_prediction = (model.predict_proba(X_test[[3]])[:, 1] if data == "classification_data"
                           else model.predict(X_test[[3]]))
    np.testing.assert_allclose(prediction, expected_prediction)
    effect_names, shown, scores, _ = host.calculate_local_ei(X_test[[3]])
    np.testing.assert_allclose(intercept + scores.sum(), expected[3], atol=tolerance)
    assert list(effect_names) == names.tolist()
    if host.get_interactions():
        assert shown[-1].count(",") == 1


def test_effects_follow_the_fitted_trees(regression_data):
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    model = KvXGBRegressor(n_estimators=20, max_depth=2, n_jobs=2).fit(X, y)
    with pytest.raises(RuntimeError, match="interpret"):
        model.predict_effect(fidx=0, X=X)
    model.interpret(regression_data)
    first = model.predict_effect(fidx=0, X=X)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict_effect(fidx=0, X=X), first)
    model.fit(X, -y)
    assert not hasattr(model, "kavrin_effects_")
    assert model.fanova_marginals_["counts"].sum() == X.size


@pytest.mark.parametrize("make", [lambda: KvDecisionTreeRegressor(max_depth=4),
                                  lambda: KvXGBRegressor(n_estimators=20, max_depth=4, n_jobs=1)],
                         ids=["decision-tree", "xgboost"])
def test_models_keep_the_shares_of_all_their_training_rows(make):
    """A fit keeps each feature's shares of every training row on the trees' cut points, not
    rows: the effects are built under them whatever rows interpret is given. A model stored
    when it kept rows instead builds them under those rows; one that kept neither, under the
    rows given."""
    rng = np.random.default_rng(2)
    X = rng.normal(size=(3000, 3))
    model = make().fit(X, X[:, 0] * X[:, 1] + X[:, 2])
    assert not hasattr(model, "purification_sample_")
    names = ["X0", "X1", "X2"]
    counted = model._effects_extractor(names, None).count_marginals(X)
    for key in ("cut_ptr", "cuts", "counts"):
        np.testing.assert_array_equal(model.fanova_marginals_[key], counted[key])
    model.extract_model_info(X[:40])
    expected = model._effects_extractor(names, None).set_data(X)
    np.testing.assert_array_equal(model.fanova_extractor_._effects["tables"], expected._effects["tables"])

    del model.fanova_marginals_
    model.purification_sample_ = X[:700]
    model.extract_model_info(X)
    expected = model._effects_extractor(names, None).set_data(X[:700])
    np.testing.assert_array_equal(model.fanova_extractor_._effects["tables"], expected._effects["tables"])
    del model.purification_sample_
    model.extract_model_info(X[:900])
    expected = model._effects_extractor(names, None).set_data(X[:900])
    np.testing.assert_array_equal(model.fanova_extractor_._effects["tables"], expected._effects["tables"])


def test_decision_tree_models():
    X = np.random.default_rng(1).normal(size=(200, 3))
    model = KvDecisionTreeClassifier(name="tree", min_samples_leaf=5).fit(X, (X[:, 0] > 0).astype(int).reshape(-1, 1))
    assert model.get_params()["max_depth"] == 3 and model.get_params()["min_samples_leaf"] == 5
    twin = clone(model)
    assert twin.name == "tree" and twin.get_params() == model.get_params()
    path = model.decision_path(X[:1].astype(np.float32))
    assert path.indices[path.indptr[0]:path.indptr[1]][0] == 0
    assert model.predict(X).tolist() == model.estimator.predict(X).tolist()


def test_models_with_several_outputs_are_refused():
    X = np.random.default_rng(2).normal(size=(100, 3))
    model = KvXGBRegressor(n_estimators=5, max_depth=2, n_jobs=1).fit(X, X[:, :2])
    with pytest.raises(ValueError, match="2 outputs"):
        model.extract_model_info(X)


@pytest.mark.parametrize("make", [lambda: KvXGBRegressor(n_estimators=20, max_depth=2, n_jobs=1),
                                  lambda: KvLGBMRegressor(n_estimators=20),
                                  lambda: KvNeuralTreeRegressor(n_estimators=4, epochs=2)],
                         ids=["constant-leaf", "linear-leaf", "neural-tree"])
def test_one_selector_rule_for_every_model_kind(regression_data, make):
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    model = make().fit(X, y)
    model.interpret(regression_data)
    pair = next(iter(model.kavrin_effects_["interaction"].values()))["fidx"]
    first, second = pair
    values = model.predict_effect_list([first, np.int64(first), [first], [first, second], (second, first),
                                        np.array([second, first])], X)
    np.testing.assert_array_equal(values[:, 1], values[:, 0])
    np.testing.assert_array_equal(values[:, 2], values[:, 0])
    assert np.any(values[:, 3] != 0)
    np.testing.assert_array_equal(values[:, 4], values[:, 3])
    np.testing.assert_array_equal(values[:, 5], values[:, 3])
    np.testing.assert_array_equal(model.predict_effect(fidx=(second, first), X=X), values[:, 3])
    for wrong in (True, [first, first], [0, 1, 2], "x0", 1.0, []):
        with pytest.raises(ValueError, match="selected by one column position"):
            model.predict_effect(fidx=wrong, X=X)


def test_centred_local_importance_with_missing_values(regression_data):
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    model = KvXGBRegressor(n_estimators=30, max_depth=2, n_jobs=1).fit(X, y)
    host = model.interpret(regression_data)
    frame = regression_frame(100, seed=1, n_features=4)
    frame.loc[5, "x1"] = np.nan
    host.dataset = StandInDataSet(frame, target="y", task_type=REGRESSION)
    X_test = host.dataset.get_X_y_data(dataset="test")[0]
    effects = host._effects()
    values = model.predict_effect_list([fidx for _, fidx in effects], X_test)
    # Row 5 reads x1's missing cell in the effects that hold x1: every effect is defined on every row.
    assert np.isfinite(values).all()
    # Each effect centred by its mean over all the rows, the one missing x1 included, then gathered per feature.
    means = np.zeros(4)
    for column, (_, fidx) in enumerate(effects):
        means[list(fidx)] += np.mean(values[:, column]) / len(fidx)
    for row in (0, 5):
        plain = host.run_local_fi(sample_index=row, centered=False).value["Importance"]
        centred = host.run_local_fi(sample_index=row).value["Importance"]
        np.testing.assert_allclose(centred, plain - means)
        assert np.isfinite(centred).all()
    # The row missing x1 is split exactly: the intercept and its contributions give its raw output.
    margin = model.estimator.predict(X_test[[5]], output_margin=True)[0]
    plain = host.run_local_fi(sample_index=5, centered=False).value["Importance"]
    assert model.fanova_extractor_.intercept_ + np.sum(plain) == pytest.approx(margin, abs=1e-5)


@pytest.mark.parametrize("block_rows", [1, 7, 500])
def test_moments_gathered_in_blocks_equal_those_of_the_whole_matrix(block_rows):
    rng = np.random.default_rng(3)
    values = rng.normal(size=(60, 5)) * [1.0, 10.0, 1e-3, 1.0, 1.0] + [0.0, 1e6, -3.0, 5.0, 0.0]
    values[[4, 31], :] = np.nan         # rows missing in every effect
    values[8:40:3, 1] = np.nan          # one effect missing on rows of several blocks
    values[:, 3] = 2.5                  # a constant effect
    values[:, 4] = np.nan               # an effect defined on no row
    moments = _ColumnMoments(5)
    for start in range(0, 60, block_rows):
        moments.add(slice(None), values[start:start + block_rows])
    with np.errstate(invalid="ignore"), pytest.warns(RuntimeWarning):
        expected_variances, expected_means = np.nanvar(values, axis=0), np.nanmean(values, axis=0)
    np.testing.assert_allclose(moments.variances(), expected_variances, rtol=1e-12, atol=1e-18)
    np.testing.assert_allclose(moments.means(), expected_means, rtol=1e-14)


# The neural trees refuse missing values; the constant-leaf and the linear-leaf models read
# them at their features' missing cells.
@pytest.mark.parametrize("make, missing", [
    (lambda: KvXGBClassifier(n_estimators=30, max_depth=2, n_jobs=1), True),
    (lambda: KvLGBMRegressor(n_estimators=20), True),
    (lambda: KvNeuralTreeRegressor(n_estimators=4, epochs=2), False)],
    ids=["constant-leaf", "linear-leaf", "neural-tree"])
def test_importances_and_contributions_evaluated_a_block_of_rows_at_a_time(monkeypatch, regression_data,
                                                                            classification_data, make, missing):
    model = make()
    data = classification_data if isinstance(model, KvXGBClassifier) else regression_data
    X, y, _ = data.get_X_y_data(dataset="train")
    host = model.fit(X, y).interpret(data)
    frame = regression_frame(50, seed=4, n_features=4)
    if missing:
        frame.loc[[3, 20], "x1"] = np.nan
        frame.loc[11, "x2"] = np.nan
    host.dataset = StandInDataSet(frame, target="y", task_type=data.task_type)
    X_test = host.dataset.get_X_y_data(dataset="test")[0]
    effects = host._effects()
    full = model.predict_effect_list([fidx for _, fidx in effects], X_test)
    assert not np.isnan(full).any()

    evaluated = []

    def spy(fidx_list, rows):
        evaluated.append(len(rows))
        return type(model).predict_effect_list(model, fidx_list, rows)

    monkeypatch.setattr(model, "predict_effect_list", spy)
    monkeypatch.setattr(constants, "EFFECT_BLOCK_BYTES", 8 * len(effects) * 7)
    _, shares = host.calculate_ei(X_test)
    # The importances never ask for more than a block of rows, and read every row once.
    assert max(evaluated) == 7 and sum(evaluated) == len(X_test)
    variances = np.nanvar(full, axis=0)
    np.testing.assert_allclose(shares, variances / variances.sum(), rtol=1e-12)
    expected = np.zeros((len(X_test), 4))
    for column, (_, fidx) in enumerate(effects):
        expected[:, list(fidx)] += full[:, [column]] / len(fidx)
    np.testing.assert_allclose(host.predict_main_effect(X_test), expected, rtol=1e-12)
    means = np.zeros(4)
    for column, (_, fidx) in enumerate(effects):
        means[list(fidx)] += np.nanmean(full[:, column]) / len(fidx)
    np.testing.assert_allclose(host.run_local_fi(sample_index=20).value["Importance"], expected[20] - means,
                               rtol=1e-12)


def test_effects_the_model_lacks_are_zero_across_blocks(monkeypatch, regression_data):
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    model = KvXGBRegressor(n_estimators=10, max_depth=1, n_jobs=1).fit(X, y)
    model.interpret(regression_data)
    assert not model.kavrin_effects_["interaction"]
    fidx_list = [0, [0, 1], 1, 2, 3]
    expected = np.column_stack([model.predict_effect(fidx=fidx, X=X) for fidx in fidx_list])
    assert np.any(expected[:, 0] != 0) and not np.any(expected[:, 1])
    monkeypatch.setattr(constants, "EFFECT_BLOCK_BYTES", 8 * 3 * 7)
    np.testing.assert_array_equal(model.predict_effect_list(fidx_list, X), expected)



UNMEASURED = "The share of the output's variance that the effects explain cannot be measured: "


@pytest.mark.parametrize("share, rows, note", [
    (0.962, 2, "The effects explain 96.2% of the output's variance, measured on 2 rows"),
    (0.999, 11, None),
    (1.0, None, None),
    (0.5, None, "The effects explain 50.0% of the output's variance"),
    (np.nan, 0, UNMEASURED + "no rows to measure it on"),
    (np.nan, 11, UNMEASURED + "the output does not vary over the 11 rows it was measured on"),
])
def test_the_explained_share_and_its_rows_are_in_every_result(regression_data, share, rows, note):
    """Every result value holds the share and the number of rows it was measured on; the chart
    says the share below 0.99, and says that it cannot be measured when it is NaN."""
    X, y, _ = regression_data.get_X_y_data(dataset="train")
    model = KvXGBRegressor(n_estimators=10, max_depth=2, n_jobs=1).fit(X, y)
    host = model.interpret(regression_data)
    model.explained_share_, model.explained_share_rows_ = share, rows
    for result in (host.run_fi(), host.run_effects(features="x0"), host.run_local_ei()):
        assert result.value["Explained share"] == share or np.isnan(share)
        assert result.value["Explained share rows"] == rows
        assert result.options["title"].get("subtext") == note


def test_the_explained_share_note_follows_a_note_already_there():
    options = {"title": {"text": "x0 & x1", "subtext": "The missing row and column are in the result"},
               "grid": {"top": 80}}
    note_explained_share(options, 0.9, 1000)
    assert options["title"]["subtext"] == ("The missing row and column are in the result\nThe effects explain "
                                           "90.0% of the output's variance, measured on 1000 rows")
    assert options["grid"]["top"] == 100
