"""What the four preprocessing steps share: the fitted record, the name lists and the column mechanics."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.data.preprocessing.binning import NumericalBinning
from kavrin.data.preprocessing.encoding import CategoricalEncoding
from kavrin.data.preprocessing.imputation import DataImputation
from kavrin.data.preprocessing.scaling import NumericalScaling

# (step class, part key, two columns it can process, method that fits them)
STEPS = [
    (DataImputation, "imputer", ("x2", "x1"), "median"),
    (CategoricalEncoding, "encoder", ("zip", "cat"), "onehot"),
    (NumericalScaling, "scaler", ("x2", "x1"), "standardize"),
    (NumericalBinning, "bins", ("x2", "x1"), "quantile"),
]


@pytest.fixture(params=STEPS, ids=[step[0].__name__ for step in STEPS])
def case(request, ds):
    step_class, part, features, method = request.param
    return step_class(ds), part, features, method


def test_a_new_step_is_unfitted(case):
    step, _, _, _ = case
    assert step.fitted_ is False and not hasattr(step, "all_feature_names_in_")
    assert getattr(step, "config", None) is None
    with pytest.raises(AttributeError):
        step.transform(pd.DataFrame())


def test_config_follows_the_column_order_and_ignores_unknown_names(case, ds):
    step, part, features, method = case
    result = step.run(features=features + ("not a column",), method=method)
    assert step.fitted_ is True and result.value is step.config
    assert list(step.config) == [name for name in ds.all_feature_names if name in features]
    for name, entry in step.config.items():
        assert list(entry) == ["fidx", part, "feature_names_out"] and entry["fidx"] == ds.all_feature_names.index(name)
    expected_out = []
    for name in step.all_feature_names_in_:
        expected_out.extend(step.config[name]["feature_names_out"] if name in step.config else [name])
    assert step.all_feature_names_in_ == ds.all_feature_names and step.all_feature_names_out_ == expected_out
    assert result.key == step.key and result.data == "steps" and result.table is None and result.options is None
    assert list(result.inputs) == sorted(result.inputs) and result.inputs["features"] == features + ("not a column",)


def test_one_name_processes_what_a_one_element_tuple_does(case):
    step, _, features, method = case
    step.run(features=features[0], method=method)
    single = list(step.config)
    step.run(features=(features[0],), method=method)
    assert single == list(step.config) == [features[0]]


def test_a_second_run_replaces_the_fit_and_earlier_results_keep_theirs(case):
    step, _, features, method = case
    first = step.run(features=features[0], method=method)
    second = step.run(features=features[1], method=method)
    assert list(first.value) == [features[0]] and list(second.value) == [features[1]]
    with pytest.raises(TypeError, match="'method' has incorrect type"):
        step.run(features=features[0], method=None)
    with pytest.raises(TypeError, match="'dataset' has incorrect type"):
        step.run(features=features[0], dataset=None)
    assert list(step.config) == [features[1]]


def test_transform_picks_columns_by_name(case, table):
    step, _, features, method = case
    step.run(features=features, method=method)
    in_order = step.transform(table)
    shuffled = step.transform(table[table.columns[::-1]])
    as_array = step.transform(table.to_numpy(dtype=object))
    assert list(in_order) == list(step.config)
    for name in in_order:
        assert list(in_order[name].columns) == step.config[name]["feature_names_out"]
        pd.testing.assert_frame_equal(in_order[name], shuffled[name])
        np.testing.assert_array_equal(in_order[name].to_numpy(dtype=float), as_array[name].to_numpy(dtype=float))
    with pytest.raises(ValueError):
        step.transform(table.to_numpy()[:, :3])


def test_default_columns_when_the_data_set_has_none_of_them(ds, table):
    ds.load_dataframe(table[["x1", "x2"]])
    step = CategoricalEncoding(ds)
    step.run(method="no such method")
    assert step.config == {} and step.fitted_ and step.all_feature_names_out_ == step.all_feature_names_in_
    assert step.transform(table) == {}
