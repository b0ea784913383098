"""The interpreter: runs the interpretations of a test suite on its data set and model."""

from __future__ import annotations

from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kavrin.exceptions import ModelNotSupported
from kavrin.testsuite.interpret.decision_tree import InterpretDecisionTree
from kavrin.utils.forwarding import Runner, runs


def _model_class(model):
    return type(model).__name__


def hosted(method):
    """A runner method that runs ``<method>(**settings)`` on the model's own interpretation host.

    The host is what the model's ``interpret(dataset)`` returns (its effects are extracted
    anew on the data set's training features); a model without one, or whose host lacks
    ``method``, is refused with ``ModelNotSupported``.
    """

    def runner_method(self, **settings):
        interpret = getattr(self.model, "interpret", None)
        if not callable(interpret):
            raise ModelNotSupported("The model " + _model_class(self.model) + " cannot be interpreted: it offers no "
                                    "interpret(dataset). Use an interpretable built-in model.")
        host = interpret(self.dataset)
        action = getattr(host, method, None)
        if action is None:
            raise ModelNotSupported("The interpretation of " + _model_class(self.model) + " offers no " + method
                                    + "; this view is not available for this model.")
        return action(**settings)

    runner_method.__name__ = method
    return runner_method


def _tree_view(method):
    """A runner method that draws the model's decision tree; other models are refused."""
    draw = runs(InterpretDecisionTree, method)

    def runner_method(self, **settings):
        if not isinstance(getattr(self.model, "estimator", None), (DecisionTreeRegressor, DecisionTreeClassifier)):
            raise ModelNotSupported("The tree views draw a model whose estimator is a scikit-learn decision tree; "
                                    + _model_class(self.model) + " is not one.")
        return draw(self, **settings)

    runner_method.__doc__ = draw.__doc__
    return runner_method


class Interpreter(Runner):
    """Runner of the interpret methods of ``LocalTestSuite``.

    The tree views draw the model's decision tree; every other interpretation runs on the
    host that the model's ``interpret(dataset)`` returns (the functional-ANOVA host of the
    tree models, the linear-model host of the linear models).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    get_main_effects = hosted("get_main_effects")
    get_interactions = hosted("get_interactions")
    interpret_effects = hosted("run_effects")
    interpret_ei = hosted("run_ei")
    interpret_local_ei = hosted("run_local_ei")
    interpret_coef = hosted("run_coef")
    interpret_fi = hosted("run_fi")
    interpret_local_fi = hosted("run_local_fi")
    interpret_local_linear_fi = hosted("run_local_linear_fi")
    interpret_global_tree = _tree_view("run_global_tree")
    interpret_local_tree = _tree_view("run_local_tree")
