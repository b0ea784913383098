"""The package's own exceptions; each is raised with one message string."""


class KavrinError(Exception):
    """Base of the package's own exceptions."""


class EmptyDataset(KavrinError):
    """A test suite or panel needs a data set and has none."""


class EmptyModel(KavrinError):
    """A test suite or panel needs a model and has none."""


class ComparisonNotEnable(KavrinError):
    """A comparison test was called before models were set for comparison."""


class InvalidArgument(KavrinError):
    """An argument has a valid type but an invalid value (for example an unknown feature)."""


class ModelNotSupported(KavrinError):
    """A model is not one of the package's model wrappers, or cannot be interpreted."""


class CorruptedBuiltInDataset(KavrinError):
    """A built-in demonstration table does not have the expected shape."""
