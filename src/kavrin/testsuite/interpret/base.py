"""The interpreter: runs the interpretations of a test suite on its data set and model."""

from __future__ import annotations

from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kavrin.exceptions import ModelNotSupported
from kavrin.testsuite.interpret.decision_tree import InterpretDecisionTree
from kavrin.testsuite.interpret.moe import InterpretMoeFANOVA
from kavrin.utils.forwarding import Runner, runs


def _model_class(model):
    return type(model).__name__


def _is_mixture(model):
    return callable(getattr(model, "get_pr_weight", None))


def _mixture_host(runner):
    """The runner's interpreter of its mixture-of-experts model, built once per fit of the model."""
    experts = getattr(runner.model, "estimators_", None)
    if experts is None:
        raise ModelNotSupported("The mixture of experts " + _model_class(runner.model) + " is not fitted: fit it "
                                "before interpreting it.")
    cached = runner.__dict__.get("_mixture_host")
    # A new fit gives the model new experts, and so a new interpreter.
    if cached is None or cached[0] is not experts:
        cached = (experts, InterpretMoeFANOVA(runner.dataset, runner.model))
        runner._mixture_host = cached
    return cached[1]


def hosted(method):
    """A runner method that runs ``<method>(**settings)`` on the model's own interpretation host.

    The host is what the model's ``interpret(dataset)`` returns (its effects are extracted
    anew on the data set's training features), or for a mixture of experts its
    ``InterpretMoeFANOVA``, which answers expert by expert; a model without one, or whose
    host lacks ``method``, is refused with ``ModelNotSupported``.
    """

    def runner_method(self, **settings):
        if _is_mixture(self.model):
            action = getattr(_mixture_host(self), method, None)
            if action is None:
                raise ModelNotSupported("The interpretation of a mixture of experts offers no " + method
                                        + "; this view is not available for " + _model_class(self.model) + ".")
            return action(**settings)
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


def _mixture_view(method):
    """A runner method that runs a view of the mixture of experts itself; other models are refused."""

    def runner_method(self, **settings):
        if not _is_mixture(self.model):
            raise ModelNotSupported("This view is of a mixture-of-experts model (KvMoERegressor, KvMoEClassifier); "
                                    + _model_class(self.model) + " is not one.")
        return getattr(_mixture_host(self), method)(**settings)

    runner_method.__name__ = method
    runner_method.__doc__ = getattr(InterpretMoeFANOVA, method).__doc__
    return runner_method


class Interpreter(Runner):
    """Runner of the interpret methods of ``LocalTestSuite``.

    The tree views draw the model's decision tree; the views of a mixture of experts run on
    its ``InterpretMoeFANOVA``, which also answers the effect and importance views expert by
    expert; every other interpretation runs on the host that the model's
    ``interpret(dataset)`` returns (the functional-ANOVA host of the tree models and of the
    linear-leaf and neural trees, the linear-model host of the linear models, the
    local-linear-model host of the ReLU networks).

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
    interpret_llm_summary = hosted("run_llm_summary")
    interpret_llm_pc = hosted("run_llm_pc")
    interpret_llm_profile = hosted("run_llm_profile")
    interpret_llm_violin = hosted("run_llm_violin")
    interpret_global_tree = _tree_view("run_global_tree")
    interpret_local_tree = _tree_view("run_local_tree")
    interpret_effects_moe_average = _mixture_view("run_effects_moe_average")
    interpret_local_moe_weights = _mixture_view("run_local_moe_weights")
    interpret_moe_cluster_analysis = _mixture_view("run_cluster_analysis")
