"""Explanation tests and their runner."""
