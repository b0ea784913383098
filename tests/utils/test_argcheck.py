from collections import namedtuple

import numpy as np
import pytest

from kavrin.utils.argcheck import typed

Pair = namedtuple("Pair", "a b")


@typed
def sample(name: str, count: int, shape: tuple, items: list, mapping: dict,
           ratio: float = 0.5, label: str = None, flag: bool = False, free=None):
    return name, count, shape, items, mapping, ratio, label, flag, free


GOOD = dict(name="a", count=1, shape=(1,), items=[1], mapping={"k": 1})


@pytest.mark.parametrize(
    "argument, value, expected, received",
    [
        ("count", True, "int", "bool"),
        ("count", np.int64(3), "int", "int64"),
        ("count", 3.0, "int", "float"),
        ("name", np.str_("a"), "str", "str_"),
        ("name", None, "str", "NoneType"),
        ("shape", Pair(1, 2), "tuple", "Pair"),
        ("shape", [1, 2], "tuple", "list"),
        ("items", (1,), "list", "tuple"),
        ("mapping", None, "dict", "NoneType"),
        ("ratio", "0.5", "float", "str"),
        ("ratio", None, "float", "NoneType"),
        ("label", 5, "str", "int"),
    ],
)
def test_wrong_types_are_refused_with_the_standard_message(argument, value, expected, received):
    arguments = dict(GOOD, **{argument: value})
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (argument, expected, received)
    with pytest.raises(TypeError) as info:
        sample(**arguments)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, expected",
    [(1, 1.0), (True, 1.0), (np.float32(0.25), 0.25), (np.int16(2), 2.0), (np.bool_(False), 0.0), (0.1, 0.1)],
)
def test_float_parameters_convert_real_numbers(value, expected):
    result = sample(**GOOD, ratio=value)[5]
    assert type(result) is float and result == expected


def test_defaults_are_converted_and_unchecked_parameters_pass():
    result = sample(**dict(GOOD, free=object()), label=None, flag="anything")
    assert result[5] == 0.5 and result[6] is None and result[7] == "anything"

    @typed
    def with_int_default(ratio: float = 3):
        return ratio

    assert type(with_int_default()) is float


def test_first_failure_in_parameter_order_after_float_conversion():
    # Float conversion runs before the exact checks, whatever the parameter order.
    with pytest.raises(TypeError, match="'ratio'"):
        sample(name=1, count=1, shape=(1,), items=[1], mapping={}, ratio="x")
    with pytest.raises(TypeError, match="'name'"):
        sample(name=1, count=True, shape=(1,), items=[1], mapping={})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sample(), "sample() takes at least 5 positional arguments (0 given)"),
        (lambda: sample("a", 1), "sample() takes at least 5 positional arguments (2 given)"),
        (lambda: sample("a", 1, (1,), [1], {}, 0.5, None, False, None, 1),
         "sample() takes at most 9 positional arguments (10 given)"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_unknown_keyword_is_a_type_error_and_methods_count_self():
    with pytest.raises(TypeError, match="unexpected keyword"):
        sample(**GOOD, colour=1)

    class Holder:
        @typed
        def run(self, feature: str, dataset: str = "main"):
            return feature, dataset

    assert Holder().run("x") == ("x", "main")
    with pytest.raises(TypeError) as info:
        Holder().run()
    assert str(info.value) == "run() takes at least 2 positional arguments (1 given)"


def test_annotation_texts_for_tuples_and_optional_none():
    @typed
    def scale(minmax_range: "tuple | None" = (0, 1), features: "Tuple" = (), other: "Union[int, str]" = 1):
        return minmax_range, features, other

    assert scale(None, ("a",), "free") == (None, ("a",), "free")
    with pytest.raises(TypeError, match=r"'minmax_range' has incorrect type \(expected tuple, got list\)"):
        scale([0, 1])
    with pytest.raises(TypeError, match=r"'features' has incorrect type \(expected tuple, got NoneType\)"):
        scale(features=None)
