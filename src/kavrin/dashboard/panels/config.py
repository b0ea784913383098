"""The dashboard's model configuration: the model types the panels offer, their classes, and
the hyper-parameters each model class shows.

``MODEL_NAME_GENERAL`` maps a model key (a short type name) to the display name that the
"Model Type" selects offer (and that names a new model of the type), in the order offered;
"XGBoost" comes first. ``MODEL_NAME_DICT`` maps a model key to the pair of class names of
its regressor and its classifier. ``MODEL_DICT`` maps each of these class names to its class,
which builds an unfitted model from the form's keyword arguments.

``MODEL_PARAM_DICT`` maps a model class's name (its ``__name__``) to its parameter table,
an ordered dictionary from parameter name (a keyword of the class's constructor, as its
``get_params()`` reports it) to a descriptor: "default", "type" (``int``, ``float``,
``str`` or ``list``), "info" (a range with "min", "max" and "step", or a list of choices)
and "label". A number below a range's "min" is refused, and so is a whole number beyond its
"max" (what a machine trains in reasonable time and memory); a real number beyond its "max"
only where the range's "bounds" is "closed", as the class itself would refuse it. The
classes that accept monotonic constraints end with the two list-typed
entries "mono_increasing_list" and "mono_decreasing_list", whose choices the model panels
fill with the data set's features. The wrappers of a person's own estimator or prediction
functions have tables too, so that the parameters of a registered model can be shown; they
are not offered for training. A class without an entry shows no parameters.
"""

from __future__ import annotations

from kavrin.models import (
    KvDecisionTreeClassifier,
    KvDecisionTreeRegressor,
    KvGLMTreeBoostClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeRegressor,
    KvLGBMClassifier,
    KvLGBMRegressor,
    KvMoEClassifier,
    KvMoERegressor,
    KvNeuralTreeClassifier,
    KvNeuralTreeRegressor,
    KvReLUDNNClassifier,
    KvReLUDNNRegressor,
    KvXGBClassifier,
    KvXGBRegressor,
)
from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLogisticRegression

# Display names double as the default names of new models, which hold no blank.
MODEL_NAME_GENERAL = {
    "xgb": "XGBoost",
    "lgbm": "LightGBM",
    "tree": "DecisionTree",
    "glm": "GLM",
    "glmtree": "GLMTree",
    "glmtreeboost": "GLMTreeBoost",
    "neuraltree": "NeuralTree",
    "reludnn": "ReLUDNN",
    "moe": "MoE",
}

MODEL_NAME_DICT = {
    "xgb": ("KvXGBRegressor", "KvXGBClassifier"),
    "lgbm": ("KvLGBMRegressor", "KvLGBMClassifier"),
    "tree": ("KvDecisionTreeRegressor", "KvDecisionTreeClassifier"),
    "glm": ("KvElasticNet", "KvLogisticRegression"),
    "glmtree": ("KvGLMTreeRegressor", "KvGLMTreeClassifier"),
    "glmtreeboost": ("KvGLMTreeBoostRegressor", "KvGLMTreeBoostClassifier"),
    "neuraltree": ("KvNeuralTreeRegressor", "KvNeuralTreeClassifier"),
    "reludnn": ("KvReLUDNNRegressor", "KvReLUDNNClassifier"),
    "moe": ("KvMoERegressor", "KvMoEClassifier"),
}

MODEL_DICT = {model.__name__: model for model in (
    KvXGBRegressor, KvXGBClassifier, KvLGBMRegressor, KvLGBMClassifier, KvDecisionTreeRegressor,
    KvDecisionTreeClassifier, KvElasticNet, KvLogisticRegression, KvGLMTreeRegressor, KvGLMTreeClassifier,
    KvGLMTreeBoostRegressor, KvGLMTreeBoostClassifier, KvNeuralTreeRegressor, KvNeuralTreeClassifier,
    KvReLUDNNRegressor, KvReLUDNNClassifier, KvMoERegressor, KvMoEClassifier,
)}


def _int(default, low, high, label):
    return {"default": default, "type": int, "info": {"min": low, "max": high, "step": 1}, "label": label}


def _float(default, low, high, step, label, bounds=None):
    info = {"min": low, "max": high, "step": step}
    if bounds is not None:
        info["bounds"] = bounds
    return {"default": default, "type": float, "info": info, "label": label}


def _monotone():
    return {
        "mono_increasing_list": {"default": [], "type": list, "info": [], "label": "Monotone Increasing"},
        "mono_decreasing_list": {"default": [], "type": list, "info": [], "label": "Monotone Decreasing"},
    }


def _both(name, table):
    """The same table for the regressor and the classifier of one model (each its own copy)."""
    return {name + suffix: {key: dict(entry) for key, entry in table.items()}
            for suffix in ("Regressor", "Classifier")}


MODEL_PARAM_DICT = {}
MODEL_PARAM_DICT.update(_both("KvXGB", {
    "n_estimators": _int(100, 1, 5000, "Number of Trees"),
    "max_depth": _int(6, 1, 20, "Max Depth"),
    **_monotone(),
}))
MODEL_PARAM_DICT.update(_both("KvLGBM", {
    "n_estimators": _int(100, 1, 5000, "Number of Trees"),
    "max_depth": _int(2, 1, 20, "Max Depth"),
    "num_leaves": _int(4, 2, 1024, "Number of Leaves"),
    "learning_rate": _float(0.1, 0.001, 1, 0.01, "Learning Rate"),
    **_monotone(),
}))
MODEL_PARAM_DICT.update(_both("KvDecisionTree", {
    "max_depth": _int(3, 1, 20, "Max Depth"),
    "min_samples_leaf": _int(1, 1, 10000, "Min Samples per Leaf"),
}))
MODEL_PARAM_DICT.update(_both("KvGLMTree", {
    "max_depth": _int(1, 1, 10, "Max Depth"),
    "min_samples_leaf": _int(20, 1, 10000, "Min Samples per Leaf"),
    "alpha": _float(1.0, 0, 1000, 0.1, "Regularisation"),
}))
MODEL_PARAM_DICT.update(_both("KvGLMTreeBoost", {
    "n_estimators": _int(100, 1, 5000, "Number of Trees"),
    "learning_rate": _float(0.1, 0.001, 1, 0.01, "Learning Rate"),
    "max_depth": _int(1, 1, 10, "Max Depth"),
    "min_samples_leaf": _int(20, 1, 10000, "Min Samples per Leaf"),
    "alpha": _float(1.0, 0, 1000, 0.1, "Regularisation"),
}))
MODEL_PARAM_DICT.update(_both("KvNeuralTree", {
    "n_estimators": _int(20, 1, 1000, "Number of Trees"),
    "learning_rate": _float(0.1, 0.001, 1, 0.01, "Learning Rate"),
    "min_samples_leaf": _int(20, 1, 10000, "Min Samples per Leaf"),
    "alpha": _float(1.0, 0, 1000, 0.1, "Regularisation"),
    "nn_temperature": _float(0.1, 0.001, 10, 0.01, "Network Temperature"),
    "epochs": _int(30, 1, 1000, "Epochs"),
    "batch_size": _int(256, 1, 100000, "Batch Size"),
    "nn_learning_rate": _float(0.005, 0.00001, 1, 0.001, "Network Learning Rate"),
}))
MODEL_PARAM_DICT.update(_both("KvReLUDNN", {
    "epochs": _int(50, 1, 1000, "Epochs"),
    "batch_size": _int(256, 1, 100000, "Batch Size"),
    "learning_rate": _float(0.001, 0.00001, 1, 0.001, "Learning Rate"),
}))
MODEL_PARAM_DICT.update(_both("KvMoE", {
    "n_clusters": _int(3, 1, 20, "Number of Experts"),
    "n_estimators": _int(100, 1, 5000, "Number of Trees"),
    "max_depth": _int(2, 1, 20, "Max Depth"),
    "learning_rate": _float(0.3, 0.001, 1, 0.01, "Learning Rate"),
    **_monotone(),
}))
MODEL_PARAM_DICT["KvElasticNet"] = {
    "alpha": _float(1.0, 0, 1000, 0.1, "Regularisation"),
    # The estimator refuses a mix beyond pure lasso.
    "l1_ratio": _float(0.5, 0, 1, 0.05, "L1 Ratio", bounds="closed"),
}
MODEL_PARAM_DICT["KvLogisticRegression"] = {
    "C": _float(1.0, 0.0001, 1000, 0.1, "Inverse Regularisation"),
}


def _shown(label):
    """A parameter that a wrapper reports and the registry shows as text; never edited."""
    return {"default": "None", "type": str, "info": None, "label": label}


# The wrappers of a person's own estimator, functions or stored predictions.
MODEL_PARAM_DICT.update({
    "KvSKLearnRegressor": {"estimator": _shown("Estimator")},
    "KvSKLearnClassifier": {"estimator": _shown("Estimator")},
    "KvRegressor": {"predict_function": _shown("Prediction Function"), "fit_function": _shown("Fit Function")},
    "KvClassifier": {"predict_proba_function": _shown("Probability Function"),
                     "fit_function": _shown("Fit Function")},
    "KvScoredRegressor": {"prediction_name": _shown("Prediction Column")},
    "KvScoredClassifier": {"prediction_proba_name": _shown("Probability Column")},
})
