"""Small tables and stand-in preprocessing steps shared by the data-set tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.utils.argcheck import typed


@pytest.fixture
def frame():
    """Ten rows: two numeric features, a text category, a weight, a protected attribute, a target."""
    return pd.DataFrame({
        "x1": np.arange(10, dtype=float),
        "x2": [1.5, 2.5, 0.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5],
        "colour": ["red", "blue", "red", "green", "blue", "red", "red", "blue", "green", "red"],
        "w": [1.0, 2.0] * 5,
        "group": ["a", "b"] * 5,
        "y": [0.1, 1.2, 2.3, 3.4, 4.5, 5.6, 6.7, 7.8, 8.9, 9.0],
    })


class StandInScale:
    """Test stand-in of a fitted step: subtracts each numeric feature's mean on the fit partition."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "stand_in_scale"
        self.fitted_ = False

    @typed
    def run(self, features=None, dataset: str = "main", method: str = "center"):
        """Centre numerical features."""
        names = self.dataset.all_feature_names
        if features is None:
            features = [n for n, t in zip(names, self.dataset.all_feature_types) if t == "numerical"]
        elif isinstance(features, str):
            features = [features]
        self.config, self.all_feature_names_in_, self.all_feature_names_out_ = {}, list(names), []
        data = self.dataset.get_data(dataset=dataset)
        for name in self.all_feature_names_in_:
            if name not in features:
                self.all_feature_names_out_.append(name)
                continue
            fidx = names.index(name)
            if method == "explode":
                raise RuntimeError("cannot fit")
            self.config[name] = {"fidx": fidx, "scaler": float(np.mean(data[:, fidx].astype(float))),
                                 "feature_names_out": [name]}
            self.all_feature_names_out_.append(name)
        self.fitted_ = True

    def transform(self, data):
        return {name: pd.DataFrame({name: data[name].to_numpy(dtype=float) - entry["scaler"]})
                for name, entry in self.config.items()}

    def inverse_transform(self, data):
        return {name: pd.DataFrame({name: data[name].to_numpy(dtype=float) + entry["scaler"]})
                for name, entry in self.config.items()}


class StandInOneHot:
    """Test stand-in of a step that replaces a column by several: one 0/1 column per category."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "stand_in_onehot"
        self.fitted_ = False

    def run(self, features=None, dataset="main"):
        """One-hot encode categorical features."""
        names = self.dataset.all_feature_names
        if features is None:
            features = [n for n, t in zip(names, self.dataset.all_feature_types) if t == "categorical"]
        data = self.dataset.get_data(dataset=dataset)
        self.config, self.all_feature_names_in_, self.all_feature_names_out_ = {}, list(names), []
        for name in names:
            if name not in features:
                self.all_feature_names_out_.append(name)
                continue
            categories = sorted(set(data[:, names.index(name)]))
            outputs = ["%s_%s" % (name, category) for category in categories]
            self.config[name] = {"fidx": names.index(name), "encoder": categories, "feature_names_out": outputs}
            self.all_feature_names_out_.extend(outputs)
        self.fitted_ = True

    def transform(self, data):
        return {name: pd.DataFrame({out: (data[name].to_numpy() == category).astype(float)
                                    for out, category in zip(entry["feature_names_out"], entry["encoder"])})
                for name, entry in self.config.items()}

    def inverse_transform(self, data):
        restored = {}
        for name, entry in self.config.items():
            block = data[entry["feature_names_out"]].to_numpy()
            restored[name] = pd.DataFrame({name: np.array(entry["encoder"], dtype=object)[block.argmax(axis=1)]})
        return restored
