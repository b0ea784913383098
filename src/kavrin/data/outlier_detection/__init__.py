"""Outlier scores: CBLOF, PCA-based and isolation forest."""
