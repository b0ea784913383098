"""The decision-tree diagram and the global and local tree views."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeRegressor

from kavrin.models import KvDecisionTreeRegressor
from kavrin.testsuite.interpret import decision_tree
from kavrin.testsuite.interpret.decision_tree import InterpretDecisionTree
from kavrin.utils.constants import REGRESSION
from tests.models.conftest import StandInDataSet

diagram = InterpretDecisionTree._extract_tree_diagram


def fitted_tree(n_features=2, max_depth=2, seed=0):
    X = np.random.default_rng(seed).normal(size=(200, n_features))
    return DecisionTreeRegressor(max_depth=max_depth, random_state=0).fit(X, X[:, 0] + X[:, -1] ** 2)


def ids(record, styled=None):
    """Ids of the records (or of those with a line style) in the diagram, depth first."""
    found = [record["id"]] if styled is None or ("lineStyle" in record) == styled else []
    for child in record.get("children", []):
        found += ids(child, styled)
    return found


def test_single_leaf_tree():
    leaf = DecisionTreeRegressor().fit(np.zeros((4, 1)), np.ones(4))
    assert [set(record) for record in diagram(leaf)] == [{"name", "id"}]
    assert diagram(leaf, display_nodes=[0])[0] == {"name": diagram(leaf)[0]["name"], "id": "0",
                                                    "lineStyle": {"color": "yellow"}}


def test_whole_tree_has_no_line_styles_and_real_line_breaks():
    tree = fitted_tree()
    (root,) = diagram(tree, feature_names=["a", "b"])
    assert len(ids(root)) == tree.tree_.node_count and ids(root, styled=True) == []
    assert root["id"] == "0" and len(root["children"]) == 2
    assert root["name"].split("\n")[0].startswith(("a <=", "b <=")) and "\\n" not in root["name"]
    leaves = [node for node in range(tree.tree_.node_count) if tree.tree_.children_left[node] == -1]
    assert all("children" not in record for record in _records(root) if int(record["id"]) in leaves)


def _records(record):
    yield record
    for child in record.get("children", []):
        yield from _records(child)


def test_path_expands_its_nodes_and_collapses_the_rest(monkeypatch):
    # Root 0 has children 1 and 4; node 1 has children 2 and 3.
    tree = SimpleNamespace(tree_=SimpleNamespace(children_left=np.array([1, 2, -1, -1, 5, -1, -1]),
                                                 children_right=np.array([4, 3, -1, -1, 6, -1, -1])))
    monkeypatch.setattr(decision_tree, "_node_labels", lambda tree, names: ["node %d" % i for i in range(7)])
    (root,) = diagram(tree, display_nodes={0, 1, 3})
    assert ids(root, styled=True) == ["0", "1", "3"]
    assert ids(root) == ["0", "1", "2", "3", "4"]
    collapsed = [record for record in _records(root) if record["id"] in ("2", "4")]
    assert all(set(record) == {"name", "id"} for record in collapsed)
    assert diagram(tree, display_nodes=[]) == [{"name": "node 0", "id": "0"}]
    # A node with one child lists one record.
    one_child = SimpleNamespace(tree_=SimpleNamespace(children_left=np.array([1, -1]), children_right=np.array([-1, -1])))
    assert [child["id"] for child in diagram(one_child)[0]["children"]] == ["1"]


def test_lists_of_trees():
    first, second = fitted_tree(seed=1), fitted_tree(seed=2)
    assert diagram([first]) == diagram(first)
    whole = diagram([first, second])
    assert [len(ids(root)) for root in whole] == [first.tree_.node_count, second.tree_.node_count]
    cut = diagram([first, second], display_nodes=[None, np.array([0, 1])])
    assert cut[0] == whole[0] and ids(cut[1], styled=True) == ["0", "1"]


@pytest.mark.parametrize("name", ["température", "数量", "a\\b", "a\\nb", 'say "hi"', "value", 'x"] ;'])
def test_feature_names_come_back_as_they_are(name):
    tree = fitted_tree(n_features=2, max_depth=1)
    (root,) = diagram(tree, feature_names=["other", name] if tree.tree_.feature[0] == 1 else [name, "other"])
    assert root["name"].split("\n")[0] == name + " <= " + str(round(tree.tree_.threshold[0], 3))
    assert len(root["children"]) == 2


@pytest.fixture
def tree_suite_parts():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(120, 3)), columns=["a", "b", "c"])
    frame["y"] = frame["a"] + frame["b"] ** 2
    dataset = StandInDataSet(frame, target="y", task_type=REGRESSION, train_idx=np.arange(80),
                             test_idx=np.arange(80, 120), name="tree-data")
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return dataset, KvDecisionTreeRegressor(name="tree").fit(X, y)


def test_global_view(tree_suite_parts):
    dataset, model = tree_suite_parts
    result = InterpretDecisionTree(dataset, model).run_global_tree()
    assert (result.key, result.inputs, result.data, result.model) == ("interpret_tree_global", {}, "tree-data", "tree")
    (root,) = result.options["series"][0]["data"]
    assert len(ids(root)) == model.estimator.tree_.node_count and ids(root, styled=True) == []


@pytest.mark.parametrize("sample_index", [0, -1])
def test_local_view(tree_suite_parts, sample_index):
    dataset, model = tree_suite_parts
    result = InterpretDecisionTree(dataset, model).run_local_tree(sample_index=sample_index)
    assert result.key == "interpret_tree_local" and result.data is None and result.model is None
    assert result.inputs == {"dataset": "test", "sample_index": sample_index}
    row = dataset.get_X_y_data(dataset="test")[0][[sample_index]].astype(np.float32)
    path = model.estimator.decision_path(row).indices.tolist()
    (root,) = result.options["series"][0]["data"]
    assert [int(node) for node in ids(root, styled=True)] == path
    for record in _records(root):
        if "lineStyle" in record and int(record["id"]) != path[-1]:
            assert len(record["children"]) == 2


@pytest.mark.parametrize("arguments, received", [({"sample_index": True}, "bool"), ({"dataset": None}, "NoneType")])
def test_local_view_argument_types(tree_suite_parts, arguments, received):
    with pytest.raises(TypeError, match="got " + received):
        InterpretDecisionTree(*tree_suite_parts).run_local_tree(**arguments)
