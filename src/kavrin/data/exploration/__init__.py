"""Data exploration: summaries, one- to three-dimensional views, correlation and PCA."""
