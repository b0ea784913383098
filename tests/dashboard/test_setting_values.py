"""Test arguments computed from settings in exact decimal arithmetic."""

from __future__ import annotations

import pytest

from kavrin.dashboard.utils.setting_values import coverage_alpha, noise_levels, random_state_setting, setting_value


@pytest.mark.parametrize("coverage, alpha", [
    ("0.9", 0.1), (0.9, 0.1), (0.95, 0.05), ("0.95", 0.05), (1, 0.0), ("1", 0.0), (0, 1.0), (" 0.8 ", 0.2),
])
def test_the_miscoverage_is_the_number_nearest_to_the_exact_complement(coverage, alpha):
    assert coverage_alpha(coverage) == alpha


def test_floating_point_subtraction_would_miss_the_miscoverage():
    # The reason for the decimal arithmetic: the test would receive 0.09999999999999998.
    assert 1 - 0.9 != 0.1 and coverage_alpha(0.9) == 0.1


@pytest.mark.parametrize("level, levels", [
    (0.1, (0.1, 0.2, 0.3, 0.4)), ("0.1", (0.1, 0.2, 0.3, 0.4)), (0.15, (0.15, 0.3, 0.45, 0.6)),
    (0.7, (0.7, 1.4, 2.1, 2.8)), (2.5, (2.5, 5.0, 7.5, 10.0)), (1, (1.0, 2.0, 3.0, 4.0)), (0, (0.0, 0.0, 0.0, 0.0)),
])
def test_noise_levels_are_the_exact_multiples(level, levels):
    computed = noise_levels(level)
    assert computed == levels and all(type(value) is float for value in computed)


def test_floating_point_multiplication_would_miss_a_noise_level():
    assert 3 * 0.1 != 0.3 and noise_levels(0.1)[2] == 0.3
    assert 3 * 0.7 != 2.1 and noise_levels(0.7)[2] == 2.1


@pytest.mark.parametrize("value", ["abc", "", "nan", "inf", None, True, [0.9]])
def test_a_value_that_spells_no_finite_number_is_refused_naming_the_setting(value):
    with pytest.raises(ValueError, match="Expected Coverage must be"):
        coverage_alpha(value)
    with pytest.raises(ValueError, match="Noise Level must be"):
        noise_levels(value)


TREES = {"type": int, "label": "Number of Trees", "info": {"min": 1, "max": 5000, "step": 1}}
COVERAGE = {"type": float, "label": "Expected Coverage", "info": {"min": 0, "max": 1, "step": 0.1, "bounds": "open"}}
RATIO = {"type": float, "label": "L1 Ratio", "info": {"min": 0, "max": 1, "step": 0.05, "bounds": "closed"}}
INDEX = {"type": int, "label": "Sample Index", "info": {"min": 0, "max": 10000, "step": 1}}
ROW = {"type": int, "label": "Sample Index", "info": {"min": 0, "max": 10000, "step": 1, "bounds": "min"}}
RATE = {"type": float, "label": "Learning Rate", "info": {"min": 0.001, "max": 1, "step": 0.01}}
SEED = random_state_setting()


@pytest.mark.parametrize("value, setting, expected", [
    ("5", TREES, 5), ("5.0", TREES, 5), (7, TREES, 7), (" 12 ", TREES, 12), ("5000", TREES, 5000),
    ("0.95", COVERAGE, 0.95), (0.5, COVERAGE, 0.5), ("1", RATIO, 1.0), ("0", RATIO, 0.0),
    # A real number's "max" and a range bounded below only limit the field's arrows.
    ("2.5", RATE, 2.5), ("20000", ROW, 20000), ("0", SEED, 0), ("4294967295", SEED, 4294967295),
    ("None", {"type": int, "label": "Depth", "info": ["None", "3"]}, None),
    ("x", {"type": str, "label": "Feature", "info": ["x", "y"]}, "x"), ("1", {"type": int, "info": ["0", "1"]}, 1),
])
def test_a_value_the_setting_takes_is_converted(value, setting, expected):
    converted = setting_value(value, setting)
    assert converted == expected and type(converted) is type(expected)


@pytest.mark.parametrize("value, setting, message", [
    ("-5", TREES, "Number of Trees must be a whole number from 1 to 5000; got -5."),
    ("0", TREES, "Number of Trees must be a whole number from 1 to 5000; got 0."),
    ("", TREES, "Number of Trees must be a whole number from 1 to 5000; got an empty field."),
    (None, TREES, "Number of Trees must be a whole number from 1 to 5000; got an empty field."),
    ("abc", TREES, "Number of Trees must be a whole number from 1 to 5000; got 'abc'."),
    ("2.5", TREES, "Number of Trees must be a whole number from 1 to 5000; got 2.5."),
    (True, TREES, "Number of Trees must be a whole number from 1 to 5000; got True."),
    ("5001", TREES, "Number of Trees must be a whole number from 1 to 5000; got 5001."),
    ("1e20", TREES, "Number of Trees must be a whole number from 1 to 5000; got 1e20."),
    ("4294967296", SEED, "Random State must be a whole number from 0 to 4294967295; got 4294967296."),
    ("-1", SEED, "Random State must be a whole number from 0 to 4294967295; got -1."),
    ("None", {"type": int, "label": "Min"}, "Min must be a whole number; got 'None'."),
    ("1.5", COVERAGE, "Expected Coverage must be a number greater than 0 and less than 1; got 1.5."),
    ("1", COVERAGE, "Expected Coverage must be a number greater than 0 and less than 1; got 1."),
    ("nan", COVERAGE, "Expected Coverage must be a number greater than 0 and less than 1; got 'nan'."),
    ("1.05", RATIO, "L1 Ratio must be a number from 0 to 1; got 1.05."),
    (-1e300, INDEX, "Sample Index must be a whole number from 0 to 10000; got -1e+300."),
])
def test_a_value_the_setting_does_not_take_is_refused_naming_it_and_its_values(value, setting, message):
    with pytest.raises(ValueError) as refused:
        setting_value(value, setting)
    assert str(refused.value) == message


def test_the_data_can_end_a_range_and_say_why():
    note = "partition test has 3000 rows"
    assert setting_value("2999", INDEX, high=2999, note=note) == 2999
    with pytest.raises(ValueError) as refused:
        setting_value("5000", INDEX, high=2999, note=note)
    assert str(refused.value) == ("Sample Index must be a whole number from 0 to 2999 (partition test has 3000 "
                                  "rows); got 5000.")
    with pytest.raises(ValueError, match="greater than 0 and at most 0.5; got 0.6"):
        setting_value("0.6", COVERAGE, high=0.5)
