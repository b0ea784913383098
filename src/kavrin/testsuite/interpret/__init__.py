"""Interpretation of inherently interpretable models, and its runner."""
