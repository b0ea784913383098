"""Test arguments computed from settings in exact decimal arithmetic."""

from __future__ import annotations

import pytest

from kavrin.dashboard.utils.setting_values import coverage_alpha, noise_levels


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
