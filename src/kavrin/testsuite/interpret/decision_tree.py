"""Decision-tree views: the whole fitted tree, or the decision path of one sample, as a tree chart."""

from __future__ import annotations

import re

import numpy as np
from sklearn.tree import export_graphviz

import vizorane as vz
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult

_LABEL_START = 'label="'
_LABEL_END = '"] ;'
# The exporter writes the real feature names raw (quotes escaped): stand-ins that hold no
# quote, backslash or the word it looks for keep its text parseable whatever the names are.
_STAND_IN = "\x1ffeature-%d\x1f"
_STAND_IN_PATTERN = re.compile("\x1ffeature-([0-9]+)\x1f")


def _node_labels(tree, feature_names):
    """One label per node, in node-id order, as the DOT exporter writes it (line breaks real)."""
    stand_ins = None if feature_names is None else [_STAND_IN % index for index in range(len(feature_names))]
    text = export_graphviz(tree, feature_names=stand_ins)
    labels = []
    for line in text.split("\n"):
        if "value" not in line:
            continue
        start = line.index(_LABEL_START) + len(_LABEL_START)
        label = line[start:line.index(_LABEL_END, start)]
        # Only the exporter's own escape is undone (its line breaks); the names come back
        # afterwards exactly as they are.
        label = label.replace("\\n", "\n")
        if feature_names is not None:
            label = _STAND_IN_PATTERN.sub(lambda match: str(feature_names[int(match.group(1))]), label)
        labels.append(label)
    return labels


class InterpretDecisionTree:
    """Tree charts of a model whose fitted estimator is a scikit-learn decision tree.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        A model whose ``estimator`` is the fitted tree and which offers ``decision_path``.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    @staticmethod
    def _extract_tree_diagram(estimator, feature_names=None, display_nodes=None, highlight_color="yellow"):
        """Turn fitted trees into the nested node records of a tree chart.

        Parameters
        ----------
        estimator : DecisionTreeRegressor, DecisionTreeClassifier or list of them
            One fitted tree, or a list of fitted trees.
        feature_names : list of str, default=None
            The trees' features in column order; None lets the exporter name them x[i].
        display_nodes : collection of int, or list of them, default=None
            The node ids to expand (one collection per tree for a list of trees): their
            lines are coloured and every child off them is shown collapsed. None shows
            every node and colours no line.
        highlight_color : str, default="yellow"
            The colour of the expanded nodes' lines.

        Returns
        -------
        list of dict
            One root record per tree: "name" (the node's label), "id" (its id as text),
            "children" (the records of its children, left first) and "lineStyle".
        """
        if isinstance(estimator, list):
            trees = estimator
            displays = [None if display_nodes is None else display_nodes[index] for index in range(len(trees))]
        else:
            trees, displays = [estimator], [display_nodes]
        diagram = []
        for tree, display in zip(trees, displays):
            labels = _node_labels(tree, feature_names)
            children_left = tree.tree_.children_left
            children_right = tree.tree_.children_right

            def traversal(node, display_nodes=None, highlight_color="yellow"):
                if display_nodes is not None and node not in display_nodes:
                    return {"name": labels[node], "id": str(node)}
                if display_nodes is None:
                    highlight_color = {}
                record = {"name": labels[node], "id": str(node)}
                if children_left[node] != -1 or children_right[node] != -1:
                    record["children"] = [
                        traversal(int(child), display_nodes=display_nodes, highlight_color=highlight_color)
                        for child in (children_left[node], children_right[node]) if child != -1]
                if highlight_color != {}:
                    record["lineStyle"] = {"color": highlight_color}
                return record

            diagram.append(traversal(0, display, highlight_color=highlight_color))
        return diagram

    @staticmethod
    def _visualize_global_tree(model, feature_names):
        tree_diagram = InterpretDecisionTree._extract_tree_diagram(estimator=model.estimator,
                                                                   feature_names=feature_names)
        return vz.treeplot(tree_diagram=tree_diagram).render()

    @staticmethod
    def _visualize_local_tree(model, feature_names, display_nodes):
        tree_diagram = InterpretDecisionTree._extract_tree_diagram(estimator=model.estimator,
                                                                   feature_names=feature_names,
                                                                   display_nodes=display_nodes)
        return vz.treeplot(tree_diagram=tree_diagram).render()

    @typed
    def run_local_tree(self, dataset: str = "test", sample_index: int = 0):
        """Draw the decision path of one sample through the decision tree.

        The nodes on the sample's path, from the root to the leaf where it lands, are
        expanded and their lines drawn in yellow; each child off the path is shown as one
        collapsed node.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition that holds the sample.
        sample_index : int, default=0
            Position of the sample in the partition; negative positions count from the end.

        Returns
        -------
        ValidationResult
            - key: "interpret_tree_local"
            - inputs: Input parameters ("dataset", "sample_index")
            - options: the tree chart of the path; shown by the result's ``plot()``

        Examples
        --------
        >>> ts.interpret_local_tree(sample_index=0).plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X = partition_rows(self.dataset, dataset)[0]
        row = np.asarray(X[sample_index], dtype=np.float32).reshape(1, -1)
        node_indicator = self.model.decision_path(row)
        path = node_indicator.indices[node_indicator.indptr[0]:node_indicator.indptr[1]]
        options = self._visualize_local_tree(model=self.model, feature_names=self.dataset.feature_names,
                                             display_nodes=path)
        return ValidationResult(key="interpret_tree_local", inputs=inputs, options=options)

    def run_global_tree(self):
        """Draw the whole decision tree.

        Each node shows its split (feature, "<=" and threshold; not on leaves), its
        impurity, its number of samples and its value.

        Returns
        -------
        ValidationResult
            - key: "interpret_tree_global"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: an empty dictionary
            - options: the tree chart; shown by the result's ``plot()``

        Examples
        --------
        >>> ts.interpret_global_tree().plot()  # doctest: +SKIP
        """
        inputs = {}
        options = self._visualize_global_tree(model=self.model, feature_names=self.dataset.feature_names)
        return ValidationResult(key="interpret_tree_global", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, options=options)
