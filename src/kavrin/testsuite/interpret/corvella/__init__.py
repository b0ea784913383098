"""Interpretation of ReLU networks through their local linear models."""
