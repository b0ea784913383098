import numpy as np
import pytest

from kavrin.exceptions import InvalidArgument
from kavrin.utils.validation import validate_features

NAMES = ["X1", "X2", "X3"]
UNKNOWN_X9 = "Feature 'X9' is not in the provided feature_names list. The data set's features are: X1, X2, X3."


@pytest.mark.parametrize(
    "features",
    [None, "X1", ("X1",), ("X1", "X2"), (("X1",),), (("X1",), ("X2",), ("X3",)), ("X1", ("X2",), "X3"), ()],
)
def test_accepted_forms(features):
    assert validate_features(features, NAMES) is None


@pytest.mark.parametrize(
    "features, message",
    [
        ("X9", UNKNOWN_X9),
        (("X1", "X2", "X3"), "features tuple must contain 1 or 2 elements."),
        (("X1", "X2", "X9"), UNKNOWN_X9),
        ((("X1", "X2"),), "Invalid element ('X1', 'X2') in features tuple. Elements must be strings or "
                          "single-element string tuples."),
        (((),), "Invalid element () in features tuple. Elements must be strings or single-element string tuples."),
        (((5,),), "Invalid element (5,) in features tuple. Elements must be strings or single-element string tuples."),
        (("X1", 5), "Invalid type int in features tuple."),
        (("X9", 5), UNKNOWN_X9),
        (["X1"], "features must be a string, tuple, or None."),
        (5, "features must be a string, tuple, or None."),
    ],
)
def test_refused_forms(features, message):
    with pytest.raises(InvalidArgument) as info:
        validate_features(features, NAMES)
    assert str(info.value) == message


@pytest.mark.parametrize("features", [None, "X1"])
def test_feature_names_must_be_a_list(features):
    with pytest.raises(TypeError, match=r"'feature_names' has incorrect type \(expected list, got tuple\)"):
        validate_features(features, tuple(NAMES))


@pytest.mark.parametrize("features", [np.str_("X1"), (np.str_("X1"),), ((np.str_("X1"),),)])
def test_string_subclasses_are_refused(features):
    with pytest.raises(TypeError, match="Expected unicode, got numpy.str_"):
        validate_features(features, NAMES)
