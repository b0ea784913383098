"""Task types, feature types, metric names and tracking-store tags shared by the package."""

REGRESSION = "Regression"
CLASSIFICATION = "Classification"

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
MIXED = "mixed"
DATE = "date"

REGRESSION_METRICS = ["MSE", "MAE", "R2"]
CLASSIFICATION_METRICS = ["ACC", "AUC", "F1", "LogLoss", "Brier"]
REGRESSION_METRIC_DEFAULT = "MSE"
CLASSIFICATION_METRIC_DEFAULT = "AUC"

# Tag values of the tracking store. KAVRIN_TEST_TAG goes between single quotes into a
# search filter, so none of these may contain a quote.
KAVRIN_TEST_TAG = "kavrin_testsuite"
KAVRIN_MODEL_TAG = "kavrin_model"
KAVRIN_DATASET_TAG = "kavrin_dataset"
