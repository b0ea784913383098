"""Running one single-model test for each model of a comparison."""

from __future__ import annotations


def run_per_model(test_class, dataset, models, /, **settings):
    """Run ``test_class(dataset, model).run(**settings)`` for every model, in order.

    Parameters
    ----------
    test_class : type
        The single-model test.
    dataset : LocalDataSet
        The data set every model is tested on.
    models : list of ModelBase
        The compared models.
    **settings
        The arguments of the test's ``run``.

    Returns
    -------
    names : list of str
        Every model's name, in order, repeated names included.
    results : dict
        Model name to that model's ``ValidationResult``; a repeated name keeps its first
        place and the later model's result.
    """
    if models is None or len(models) == 0:
        raise ValueError("There are no models to compare; give the test suite a list of models.")
    names, results = [], {}
    for model in models:
        names.append(model.name)
        results[model.name] = test_class(dataset, model).run(**settings)
    return names, results
