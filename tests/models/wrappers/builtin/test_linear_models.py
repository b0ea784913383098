import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import RegressorMixin, clone
from sklearn.linear_model import ElasticNet, LogisticRegression

from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLinearModelBase, KvLogisticRegression, wrapper_func
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor

RNG = np.random.default_rng(0)
N = 60
NUMBERS = RNG.normal(size=(N, 3))
COLORS = np.array(["b", "a", "c"] * (N // 3), dtype=object)
LEVELS = np.array([-1, 0, 1, 0] * (N // 4), dtype=float)  # a categorical feature with 0 as a later category
Y_REG = NUMBERS @ [1.0, -2.0, 0.5] + (COLORS == "b") * 1.5 + (COLORS == "c") * -1.0 + LEVELS
Y_CLS = (Y_REG > np.median(Y_REG)).astype(int)


def mixed_matrix():
    return np.column_stack([NUMBERS[:, 0], COLORS, LEVELS]).astype(object)


def mixed_model(cls=KvElasticNet, **kwargs):
    return cls(name="lin", feature_names=["x", "color", "level"],
               feature_types=["numerical", "categorical", "categorical"], **kwargs)


def test_class_layout():
    assert KvElasticNet.__mro__[1:3] == (KvSKLearnRegressor, RegressorMixin)
    assert KvElasticNet.__mro__[-2:] == (KvLinearModelBase, object)
    assert KvElasticNet.__bases__ == (KvSKLearnRegressor, KvLinearModelBase)
    assert KvLogisticRegression.__bases__ == (KvSKLearnClassifier, KvLinearModelBase)
    assert KvLinearModelBase.__bases__ == (object,)


def test_defaults_treat_every_column_as_a_numerical_feature():
    model = KvElasticNet()
    assert (model.name, model.feature_names, model.feature_types) == (None, None, None)
    assert model.get_params() == ElasticNet().get_params()
    model.fit(NUMBERS, Y_REG)
    assert model.n_features_in_ == 3 and model.feature_names_ == ["X0", "X1", "X2"]
    assert model.feature_types_ == ["numerical"] * 3
    design = wrapper_func(model.encoders_)(NUMBERS)
    pd.testing.assert_frame_equal(design, pd.DataFrame(NUMBERS, columns=["X0", "X1", "X2"]))
    assert model.coef_.shape == (3,) and model.intercept_.shape == (1,)
    model.extract_model_info(NUMBERS)
    assert all(len(r["coefs"]) == 1 and r["categories"] is None
               for r in model.kavrin_effects_["main_effect"].values())


def test_one_hot_encoding_with_a_zero_reference_column():
    model = mixed_model(alpha=0.001).fit(mixed_matrix(), Y_REG)
    assert model.categories_list_ == [None, ["a", "b", "c"], [-1.0, 0.0, 1.0]]
    assert model.feature_names_out_list_[1] == ["color_a", "color_b", "color_c"]
    assert list(model.encoders_) == ["x", "color", "level"]
    assert [r["fidx"] for r in model.encoders_.values()] == [0, 1, 2]
    design = wrapper_func(model.encoders_)(mixed_matrix())
    assert list(design.columns) == ["x", "color_a", "color_b", "color_c", "level_-1.0", "level_0.0", "level_1.0"]
    assert (design["color_a"] == 0).all() and (design["level_-1.0"] == 0).all()
    np.testing.assert_array_equal(design["color_b"], (COLORS == "b").astype(float))
    assert model.coef_.shape == (7,)


def test_unseen_category_gives_an_all_zero_group():
    model = mixed_model(alpha=0.001).fit(mixed_matrix(), Y_REG)
    unseen = np.array([[0.0, "z", -1.0]], dtype=object)
    design = wrapper_func(model.encoders_)(unseen)
    assert (design[["color_a", "color_b", "color_c"]].to_numpy() == 0).all()
    np.testing.assert_array_equal(model.predict_effect(fidx=1, X=unseen), [0.0])
    first = np.array([[0.0, "a", -1.0]], dtype=object)
    np.testing.assert_allclose(model.predict(unseen), model.predict(first))


def test_other_feature_types_pass_through_unencoded():
    model = KvElasticNet(feature_names=["a", "b"], feature_types=["mixed", "date"]).fit(NUMBERS[:, :2], Y_REG)
    assert all(r["encoder"] is None for r in model.encoders_.values())
    assert model.feature_names_out_list_ == [["a"], ["b"]]


@pytest.mark.parametrize("cls, y", [(KvElasticNet, Y_REG), (KvLogisticRegression, Y_CLS)])
def test_main_effects_come_from_each_features_own_columns(cls, y):
    model = mixed_model(cls).fit(mixed_matrix(), y)
    X = mixed_matrix()
    coef = model.coef_
    np.testing.assert_allclose(model.predict_effect(fidx=0, X=X), coef[0] * NUMBERS[:, 0])
    by_color = dict(zip(["a", "b", "c"], coef[1:4]))
    np.testing.assert_allclose(model.predict_effect(fidx=1, X=X), [by_color[c] if c != "a" else 0.0 for c in COLORS])
    by_level = dict(zip([-1.0, 0.0, 1.0], coef[4:7]))
    np.testing.assert_allclose(model.predict_effect(fidx=2, X=X),
                               [by_level[v] if v != -1.0 else 0.0 for v in LEVELS])
    # The effects add up to the linear predictor without the intercept.
    total = sum(model.predict_effect(fidx=i, X=X) for i in range(3)) + model.intercept_[0]
    linear = model.predict(X) if cls is KvElasticNet else model.decision_function(X)
    np.testing.assert_allclose(total, linear)


def test_extract_model_info_groups_coefficients_and_averages_effects():
    model = mixed_model(alpha=0.001).fit(mixed_matrix(), Y_REG)
    wide = np.column_stack([mixed_matrix(), np.ones(N)])
    model.extract_model_info(X=wide)
    effects = model.kavrin_effects_["main_effect"]
    assert list(model.kavrin_effects_) == ["main_effect"] and list(effects) == ["x", "color", "level"]
    color = effects["color"]
    assert list(color) == ["fidx", "type", "categories", "coefs", "feature_names_out"]
    assert color["fidx"] == [1] and color["type"] == "categorical" and color["categories"] == ["a", "b", "c"]
    np.testing.assert_array_equal(np.concatenate([r["coefs"] for r in effects.values()]), model.coef_)
    assert model.main_effect_mean_.shape == (4,) and model.main_effect_mean_[3] == 0.0
    np.testing.assert_allclose(model.main_effect_mean_[:3],
                               [model.predict_effect(fidx=i, X=wide).mean() for i in range(3)])


def test_refit_starts_the_encoding_afresh():
    model = mixed_model(alpha=0.001).fit(mixed_matrix(), Y_REG)
    model.extract_model_info(mixed_matrix())
    old_effects = model.kavrin_effects_
    X = mixed_matrix()
    X[:5, 1] = "d"
    model.fit(X, Y_REG)
    assert model.categories_list_[1] == ["a", "b", "c", "d"] and model.coef_.shape == (8,)
    np.testing.assert_allclose(model.coef_, model.estimator.coef_)
    assert model.kavrin_effects_ is old_effects


def test_failed_fit_leaves_the_model_as_it_was():
    model = mixed_model(alpha=0.001).fit(mixed_matrix(), Y_REG)
    before = {key: model.__dict__[key] for key in ("encoders_", "coef_", "feature_names_", "n_features_in_")}
    X = mixed_matrix()
    X[:5, 1] = "d"
    with pytest.raises(ValueError):
        model.fit(X, Y_REG[:10])
    assert all(model.__dict__[key] is value for key, value in before.items())
    np.testing.assert_allclose(model.predict(mixed_matrix()), model.estimator.predict(
        wrapper_func(model.encoders_)(mixed_matrix())))


def test_logistic_regression_keeps_flat_coefficients_and_uses_the_design_matrix():
    model = mixed_model(KvLogisticRegression).fit(mixed_matrix(), Y_CLS)
    assert model.coef_.shape == (7,) and model.estimator.coef_.shape == (1, 7)
    assert model.intercept_.shape == (1,)
    X = np.array([[0.5, "b", 0.0], [0.5, "q", 1.0]], dtype=object)
    design = wrapper_func(model.encoders_)(X)
    np.testing.assert_allclose(model.predict_proba(X), model.estimator.predict_proba(design))
    np.testing.assert_allclose(model.decision_function(X), model.estimator.decision_function(design))
    np.testing.assert_array_equal(model.predict(X), model.estimator.predict(design))


@pytest.mark.parametrize("cls", [KvElasticNet, KvLogisticRegression])
@pytest.mark.parametrize("weights", [None, np.linspace(0.5, 2.0, N)])
def test_weights_reach_the_estimator_as_third_positional_argument(cls, weights, monkeypatch):
    model = cls()
    calls = []
    real_fit = model.estimator.fit
    monkeypatch.setattr(model.estimator, "fit", lambda *args, **kw: calls.append((args, kw)) or real_fit(*args, **kw))
    model.fit(NUMBERS, Y_CLS)
    model.fit(NUMBERS, Y_CLS, weights)
    assert [len(args) for args, _ in calls] == [3, 3] and calls[1][1] == {}
    assert calls[0][0][2] is None and calls[1][0][2] is weights


def test_parameters_are_the_estimators():
    model = KvLogisticRegression(name="m", feature_names=["a"], feature_types=["numerical"], C=0.3)
    params = model.get_params()
    assert params == LogisticRegression(C=0.3).get_params()
    assert not {"name", "feature_names", "feature_types"} & set(params)
    rebuilt = KvLogisticRegression(**params)
    assert rebuilt.name is None and rebuilt.feature_types is None and rebuilt.estimator.C == 0.3
    model.set_params(C=2.0, name="n")
    assert model.estimator.C == 2.0 and model.name == "n"
    with pytest.raises(ValueError, match="Invalid parameter"):
        model.set_params(feature_names=["b"])


@pytest.mark.parametrize("cls", [KvElasticNet, KvLogisticRegression])
def test_clone_keeps_name_and_feature_types_and_is_unfitted(cls):
    model = mixed_model(cls, max_iter=500).fit(mixed_matrix(), Y_CLS)
    twin = clone(model)
    assert (twin.name, twin.feature_names, twin.feature_types) == (model.name, model.feature_names,
                                                                     model.feature_types)
    assert twin.get_params() == model.get_params() and twin.estimator is not model.estimator
    assert not twin.__sklearn_is_fitted__() and "encoders_" not in vars(twin)
    twin.fit(mixed_matrix(), Y_CLS)
    np.testing.assert_allclose(twin.coef_, model.coef_)


@pytest.mark.parametrize("cls", [KvElasticNet, KvLogisticRegression])
def test_construction_errors(cls):
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        cls(name=1)
    with pytest.raises(TypeError, match="no_such_setting"):
        cls(no_such_setting=1)


@pytest.mark.parametrize("cls", [KvElasticNet, KvLogisticRegression])
def test_unfitted_model_fails_on_missing_fitted_state(cls):
    with pytest.raises(AttributeError, match="encoders_"):
        cls().predict(NUMBERS)
    with pytest.raises(AttributeError, match="encoders_"):
        cls().predict_effect(fidx=0, X=NUMBERS)


def test_saved_model_predicts_the_same(tmp_path):
    model = mixed_model(alpha=0.001).fit(mixed_matrix(), Y_REG)
    model.save(str(tmp_path / "m.pkl"))
    with open(tmp_path / "m.pkl", "rb") as handle:
        restored = pickle.load(handle)
    np.testing.assert_allclose(restored.predict(mixed_matrix()), model.predict(mixed_matrix()))
