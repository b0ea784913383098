"""Subsampling of a data set's rows."""
