"""Wrappers that turn estimators, prediction functions and stored predictions into models."""
