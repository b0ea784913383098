import json

import numpy as np
import pytest

from kavrin.data.schema import DataMetaInfo, Feature

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


def type_message(name, expected, got):
    return TYPE_MESSAGE % (name, expected, got)


def schema(names=("x1", "x2", "y"), types=("numerical", "categorical", "numerical"), **kwargs):
    return DataMetaInfo(feature_names=list(names), feature_types=list(types), **kwargs)


def roles(meta):
    return (meta.target_feature_name, meta.sample_weight_name, meta.prediction_name, meta.prediction_proba_name)


# -- Feature -------------------------------------------------------------------------------


def test_new_feature_is_an_active_model_feature_with_the_dictionary_form():
    feature = Feature(0, "age", "numerical")
    assert feature.is_feature() is True
    assert list(feature.to_dict().items()) == [
        ("id", 0), ("name", "age"), ("type", "numerical"), ("active", True), ("target", False),
        ("sample_weight", False), ("prediction", False), ("prediction_proba", False)]
    assert feature.to_dict(light=False) == feature.to_dict()
    rebuilt = Feature(**feature.to_dict())
    assert rebuilt.to_dict() == feature.to_dict()


@pytest.mark.parametrize("args, message", [
    ((True, "a", "numerical"), type_message("id", "int", "bool")),
    ((np.int64(1), "a", "numerical"), type_message("id", "int", "int64")),
    ((0, None, "numerical"), type_message("name", "str", "NoneType")),
    ((0, "a", np.str_("numerical")), type_message("type", "str", "str_")),
])
def test_feature_constructor_refuses_wrong_types(args, message):
    with pytest.raises(TypeError) as info:
        Feature(*args)
    assert str(info.value) == message


def test_feature_type_changes():
    feature = Feature(0, "d", "date")
    with pytest.raises(ValueError, match="^Invalid feature type, must be numerical or categorical$"):
        feature.set_type("date")
    assert feature.type == "date"
    feature.set_type("mixed")
    assert feature.is_mixed() and not feature.is_numerical()
    with pytest.raises(TypeError, match="type_value"):
        feature.set_type(1)
    with pytest.raises(AttributeError):
        feature.type = "numerical"


def test_feature_flags_are_independent_of_activity():
    feature = Feature(0, "a", "numerical", active=False)
    feature.set_as_target()
    assert feature.is_active() and feature.is_target()
    feature.set_as_prediction()  # the record itself refuses no second role
    assert feature.is_prediction() and feature.is_target() and not feature.is_feature()
    feature.deactivate()
    feature.remove_all_tags()
    assert not feature.is_active() and not any(
        (feature.is_target(), feature.is_prediction(), feature.is_sample_weight(), feature.is_prediction_proba()))
    assert Feature(0, "a", "numerical", active=0).is_feature() is False


# -- construction and dictionary form ------------------------------------------------------------


@pytest.mark.parametrize("last_type, task_type, expected", [
    ("numerical", None, "Regression"),
    ("categorical", None, "Classification"),
    ("mixed", "Regression", "Regression"),
    ("date", None, None),
])
def test_last_column_becomes_the_target_and_sets_the_task_type(last_type, task_type, expected):
    meta = schema(types=("numerical", "categorical", last_type), task_type=task_type)
    assert meta.target_feature_name == "y"
    assert meta.task_type == expected
    assert [meta.features[name].id for name in meta.all_feature_names] == [0, 1, 2]
    assert meta.is_regression() is (expected == "Regression")
    assert meta.is_classification() is (expected == "Classification")


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, TypeError, type_message("feature_names", "list", "NoneType")),
    ({"feature_names": ["a", "b", "c"], "feature_types": ["numerical", "numerical"]}, ValueError,
     "Invalid feature name: Feature 'c' is not in the provided feature_names list. The data set's features are: "
     "a, b."),
    ({"feature_names": [0, 1], "feature_types": ["numerical", "numerical"]}, TypeError,
     type_message("feature", "str", "int")),
    ({"features": {}, "version": True}, TypeError, type_message("version", "int", "bool")),
    ({"features": {}, "tags": []}, TypeError, type_message("tags", "dict", "list")),
    ({"features": {}, "name": 3}, TypeError, type_message("name", "str", "int")),
])
def test_construction_failures(kwargs, error, message):
    with pytest.raises(error) as info:
        DataMetaInfo(**kwargs)
    assert str(info.value) == message


def test_none_as_last_name_builds_a_schema_without_target():
    meta = DataMetaInfo(feature_names=["a", None], feature_types=["numerical", "numerical"], version=None)
    assert meta.features[None].name == "None"
    assert meta.has_target() is False and meta.version is None


def test_dictionary_and_json_round_trip(tmp_path):
    meta = schema(name="credit", description="d", tags={"owner": {"team": "risk"}},
                  train_idx=np.array([0, 2]), test_idx=np.array([1]))
    meta.set_sample_weight("x1")
    meta.set_active_features(["x2", "y", "x1"])
    content = meta.to_dict()
    assert list(content) == ["name", "description", "tags", "version", "features", "feature_names",
                             "feature_types", "train_idx", "test_idx", "inactive_sample_idx",
                             "inactive_sample_idx_train", "inactive_sample_idx_test", "task_type"]
    copy = DataMetaInfo(**content)
    path = tmp_path / "schema.json"
    path.write_text(json.dumps({**content, "train_idx": [0, 2], "test_idx": [1]}))
    from_file = DataMetaInfo.from_json(path)
    for rebuilt in (copy, from_file):
        assert rebuilt.features_to_dict() == meta.features_to_dict()
        assert roles(rebuilt) == roles(meta)
        assert (rebuilt.task_type, rebuilt.tags, rebuilt.name) == ("Regression", {"owner": {"team": "risk"}}, "credit")
    assert from_file.raw_train_idx == [0, 2]


def test_dictionary_form_is_read_from_features_alone():
    meta = schema()
    content = meta.to_dict()
    content["feature_names"] = ["other"]
    assert DataMetaInfo(**content).all_feature_names == ["x1", "x2", "y"]


def test_json_file_with_unknown_member_fails(tmp_path):
    path = tmp_path / "schema.json"
    path.write_text(json.dumps({"features": {}, "colour": "red"}))
    with pytest.raises(TypeError):
        DataMetaInfo.from_json(path)


def test_html_display_escapes_names_and_tags():
    meta = DataMetaInfo(feature_names=["<b>x</b>", "y"], feature_types=["numerical", "numerical"],
                        tags={"note": "<script>alert(1)</script>"})
    text = meta._repr_html_()
    assert "<script>" not in text and "<b>x</b>" not in text
    assert "&lt;b&gt;x&lt;/b&gt;" in text


# -- roles and activation ------------------------------------------------------------------------


def test_target_moves_and_task_type_follows():
    meta = schema()
    meta.set_target_feature("x2")
    assert meta.task_type == "Classification"
    assert meta.feature_names == ["x1", "y"]
    meta.set_target_feature(None)
    assert meta.task_type == "Classification" and meta.has_target() is False


SW = "This feature is already assigned to be sample_weight.Please reset sample_weight to be None or another feature before setting it as %s feature."
PRED = "This feature is already assigned to be prediction.Please reset prediction to be None or another feature before setting it as %s feature."
PROBA = "This feature is already assigned to be prediction_proba.Please reset prediction_proba to be None or another feature before setting it as %s feature."
TARGET = "This feature is already assigned to be target.Please reset target to be None or another feature before setting it as %s feature."


@pytest.mark.parametrize("held, requested, message", [
    ("set_prediction", "set_target_feature", PRED % "target"),
    ("set_prediction_proba", "set_target_feature", PROBA % "target"),
    ("set_sample_weight", "set_target_feature", SW % "target"),
    ("set_prediction", "set_sample_weight", PRED % "sample_weight"),
    ("set_target_feature", "set_sample_weight", TARGET % "sample_weight"),
    ("set_sample_weight", "set_prediction", SW % "prediction"),
    ("set_target_feature", "set_prediction", TARGET % "prediction"),
    ("set_prediction", "set_prediction_proba", PRED % "prediction_proba"),
    ("set_sample_weight", "set_prediction_proba", SW % "prediction_proba"),
])
def test_role_conflicts_clear_the_requested_role(held, requested, message):
    meta = DataMetaInfo(feature_names=["a", "p", "q", "y"], feature_types=["numerical"] * 4)
    if held == "set_target_feature":
        meta.set_target_feature("p")
    else:
        getattr(meta, held)("p")
    if requested != "set_target_feature":
        getattr(meta, requested)("q")
    with pytest.raises(ValueError) as info:
        getattr(meta, requested)("p")
    assert str(info.value) == message
    record = {"set_target_feature": "target_feature_name", "set_sample_weight": "sample_weight_name",
              "set_prediction": "prediction_name", "set_prediction_proba": "prediction_proba_name"}[requested]
    assert getattr(meta, record) is None
    assert "q" in meta.feature_names or requested == "set_target_feature"


@pytest.mark.parametrize("setter", ["set_target_feature", "set_sample_weight", "set_prediction", "set_prediction_proba"])
def test_role_setters_check_their_argument(setter):
    meta = schema()
    before = roles(meta)
    with pytest.raises(TypeError) as info:
        getattr(meta, setter)(3)
    assert str(info.value) == type_message("feature", "str", "int")
    assert roles(meta) == before
    with pytest.raises(ValueError, match="^Invalid feature name: Feature 'unknown' is not in the provided "
                                         "feature_names list. The data set's features are: "):
        getattr(meta, setter)("unknown")


def test_setting_the_same_role_twice_keeps_it_and_activates_the_column():
    meta = schema(names=("a", "w", "y"), types=("numerical",) * 3)
    meta.set_inactive_features(["w"])
    meta.set_sample_weight("w")
    meta.set_sample_weight("w")
    assert meta.sample_weight_name == "w" and meta.features["w"].is_active()
    assert meta.sample_weight_index == 1


def test_activation_rules():
    meta = schema()
    with pytest.raises(TypeError) as info:
        meta.set_active_features(("x1",))
    assert str(info.value) == type_message("features", "list", "tuple")
    meta.set_active_features(["x1"])
    assert meta.feature_names == ["x1"] and meta.target_feature_name == "y"
    assert not meta.features["y"].is_active()
    with pytest.raises(RuntimeError, match="^Cannot set target feature as inactive features$"):
        meta.set_inactive_features(["y"])
    assert meta.feature_names == ["x1"]
    meta.set_inactive_features(("x2",))
    assert meta.feature_names == ["x1"] and meta.features["y"].is_active()
    meta.set_inactive_features([])
    assert meta.feature_names == ["x1", "x2"]


def test_feature_type_change_keeps_the_task_type():
    meta = schema()
    meta.set_feature_type("y", "categorical")
    assert meta.task_type == "Regression" and meta.target_feature_type == "categorical"
    with pytest.raises(ValueError, match="^Invalid feature type"):
        meta.set_feature_type("x1", "date")


# -- queries ---------------------------------------------------------------------------------


def test_queries_of_a_fresh_schema():
    meta = schema(types=("numerical", "categorical", "numerical"))
    assert meta.all_feature_types == ["numerical", "categorical", "numerical"]
    assert (meta.feature_names, meta.feature_indices, meta.feature_types) == (
        ["x1", "x2"], [0, 1], ["numerical", "categorical"])
    assert (meta.feature_names_numerical, meta.feature_names_categorical, meta.feature_names_mixed) == (
        ["x1"], ["x2"], [])
    assert (meta.target_feature_index, meta.target_feature_type) == (2, "numerical")
    assert meta.sample_weight_index is None and meta.has_features()
    names = meta.feature_names
    names.append("z")
    assert meta.feature_names == ["x1", "x2"]


def test_date_feature_is_listed_but_in_no_type_list_and_missing_target_fails_lookups():
    meta = DataMetaInfo(feature_names=["d", "y"], feature_types=["date", "numerical"])
    assert meta.feature_types == ["date"]
    assert meta.feature_names_numerical == meta.feature_names_categorical == meta.feature_names_mixed == []
    meta.set_target_feature(None)
    with pytest.raises(TypeError) as info:
        meta.target_feature_index
    assert str(info.value) == type_message("name", "str", "NoneType")


def test_role_read_from_a_non_text_key_fails():
    features = {0: Feature(0, "a", "numerical", target=True).to_dict()}
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        DataMetaInfo(features=features).target_feature_name
