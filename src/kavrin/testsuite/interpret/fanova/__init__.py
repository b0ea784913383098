"""Functional-ANOVA interpretation: effects, importances and their extractors."""
