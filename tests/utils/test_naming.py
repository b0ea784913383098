"""The one rule for registered names and file-name parts."""

from __future__ import annotations

import pytest

from kavrin.utils.naming import check_registered_name, safe_file_part

# Names that a file system takes anywhere, as they are.
GOOD = ["acc", "credit score v1.2", "Model_7-final", "modèle", "it's", "50% off_", "caf\u00e9 \u2013 Q3",
        "x" * 250]


@pytest.mark.parametrize("name", GOOD)
def test_safe_names_pass_and_are_their_own_file_part(name):
    check_registered_name(name, "result", suffix=".json")
    assert safe_file_part(name, suffix=".json") == name


@pytest.mark.parametrize("name, reason, lookup_passes", [
    ("", "cannot be empty", False),
    ("../x", "cannot contain '/'", False),
    ("a\\b", "cannot contain '/'", False),
    ("new\nline", "control characters", False),
    ("a..b", "'..'", False),
    ('say "hi"', "cannot contain any of", True),
    ("x:y", "cannot contain any of", True),
    ("a*b?", "cannot contain any of", True),
    (" lead", "start or end with a blank", True),
    ("trail.", "start or end with a blank", True),
    (".hidden", "start or end with a blank", True),
    ("x" * 251, "longer than 250 bytes", True),
    ("\u00e9" * 126, "longer than 250 bytes", True),
])
def test_unsafe_names_are_refused_and_lookups_only_need_to_stay_in_their_folder(name, reason, lookup_passes):
    with pytest.raises(ValueError, match="^Invalid result name .*" + reason):
        check_registered_name(name, "result", suffix=".json")
    if lookup_passes:
        check_registered_name(name, "result", new=False)
    else:
        with pytest.raises(ValueError, match=reason):
            check_registered_name(name, "result", new=False)
    made_safe = safe_file_part(name, default="d", suffix=".json")
    check_registered_name(made_safe, "result", suffix=".json")


@pytest.mark.parametrize("text, safe", [
    ("../escape/me", "_escape_me"),
    ('a<b>:c"d|e?f*g', "a_b__c_d_e_f_g"),
    ("v1..2", "v1.2"),
    (" . ", "d"),
    ("x" * 300, "x" * 250),
])
def test_texts_are_made_safe_as_file_parts(text, safe):
    assert safe_file_part(text, default="d", suffix=".json") == safe


def test_long_names_are_refused_in_the_message_cut_short():
    with pytest.raises(ValueError) as error:
        check_registered_name("y" * 300, "dataset")
    assert len(str(error.value)) < 200 and "longer than 255 bytes" in str(error.value)
