"""Fixtures of the widget tests."""

from __future__ import annotations

import pytest


@pytest.fixture
def calls():
    """A list that records the arguments of every call of its ``record`` method."""

    class Calls(list):
        def record(self, *args):
            self.append(args)
            return "ignored result"

    return Calls()
