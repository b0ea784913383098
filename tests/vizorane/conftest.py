"""Fixtures for the charting layer's tests, and the ``browser`` marker."""

from __future__ import annotations

import numbers

import numpy as np
import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "browser: draws charts in a real headless Chromium (skipped without one)")


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def assert_plain():
    """A checker that fails unless options are made of plain JSON-able Python values."""
    return _assert_plain


def _assert_plain(value, path="options"):
    """Fail unless ``value`` is made of dict (str keys), list, str, int, float, bool and None only."""
    kind = type(value)
    if kind is dict:
        for key, item in value.items():
            assert type(key) is str, "non-text key %r at %s" % (key, path)
            _assert_plain(item, path + "." + key)
    elif kind is list:
        for index, item in enumerate(value):
            _assert_plain(item, "%s[%d]" % (path, index))
    else:
        assert kind in (str, int, float, bool, type(None)), "%s is a %s" % (path, kind.__name__)
        if kind is float:
            assert np.isfinite(value), "non-finite number at %s" % path
        assert not isinstance(value, np.generic) and (kind is not int or isinstance(value, numbers.Integral))
