import json

import numpy as np

from kavrin.utils.helper import (
    NumpyEncoder,
    add_docs,
    convert_timestamp_to_datetime,
    hash_list_dict,
    safe_execute,
)


def test_safe_execute_returns_the_fallback_only_on_failure():
    @safe_execute(np.nan)
    def divide(a, b=1):
        return a / b

    assert divide(4, b=2) == 2
    assert np.isnan(divide(1, b=0))
    assert divide.__name__ == "divide"


def test_add_docs_replaces_only_the_documentation():
    @add_docs("Copied text.")
    def method(self, x: "List[base.ModelBase]" = 1):
        return x

    assert method.__doc__ == "Copied text."
    assert method.__annotations__ == {"x": "List[base.ModelBase]"}
    assert method(None) == 1


def test_hash_list_dict_gives_hashable_equal_content():
    value = {"b": [1, {"c": [2, 3]}], "a": ("x", ["y"])}
    hashed = hash_list_dict(value)
    hash(hashed)
    assert list(hashed) == ["b", "a"]
    assert hashed["b"] == (1, {"c": (2, 3)})
    assert hashed["a"] == ("x", ("y",))
    hashed["new"] = 1  # group configurations are still written to after conversion
    for scalar in (None, 10, 0.1, "text"):
        assert hash_list_dict(scalar) is scalar
    assert hash_list_dict([["a"], ["b"]]) == (("a",), ("b",))


def test_numpy_encoder_and_timestamps():
    text = json.dumps({"a": np.arange(3), "b": np.float32(0.5), "c": np.bool_(True)}, cls=NumpyEncoder)
    assert json.loads(text) == {"a": [0, 1, 2], "b": 0.5, "c": True}
    assert len(convert_timestamp_to_datetime(1_700_000_000_000)) == 19
    assert convert_timestamp_to_datetime(None) == ""
    assert convert_timestamp_to_datetime("bad") == "bad"
