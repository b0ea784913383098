"""Running one single-model test for each model of a comparison."""

from __future__ import annotations


def compared_models(models):
    """``models``, refused with a clear error when there are none.

    Raises
    ------
    ValueError
        When ``models`` is None or empty.
    """
    if models is None or len(models) == 0:
        raise ValueError("There are no models to compare; give the test suite a list of models.")
    return models


def per_model(models, run_one):
    """``run_one(model)`` for every model, in order.

    Returns
    -------
    names : list of str
        Every model's name, repeated names included.
    results : dict
        Model name to ``run_one`` of that model; a repeated name keeps its first place and
        the later model's result.

    Raises
    ------
    ValueError
        From :func:`compared_models`, when there are no models.
    """
    names, results = [], {}
    for model in compared_models(models):
        names.append(model.name)
        results[model.name] = run_one(model)
    return names, results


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
    names, results
        As :func:`per_model`, with each model's ``ValidationResult``.
    """
    return per_model(models, lambda model: test_class(dataset, model).run(**settings))
