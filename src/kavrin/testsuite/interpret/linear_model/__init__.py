"""Interpretation of linear models."""
