from kavrin.testsuite.base import TestBase


def test_base_keeps_its_inputs_and_offers_metric_defaults():
    models = [object(), object()]
    test = TestBase("ds", models)
    assert test.dataset == "ds" and test.model is models
    assert (test.REGRESSION_METRIC_DEFAULT, test.CLASSIFICATION_METRIC_DEFAULT) == ("MSE", "AUC")
    assert test.REGRESSION_METRICS == ["MSE", "MAE", "R2"]
    assert test.CLASSIFICATION_METRICS == ["ACC", "AUC", "F1", "LogLoss", "Brier"]
    assert (test.FAIRNESS_METRIC_REGRESSION, test.FAIRNESS_METRIC_CLASSIFICATION) == ("SMD", "AIR")
    assert not hasattr(test, "key")
