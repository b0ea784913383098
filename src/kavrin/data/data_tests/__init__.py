"""Data tests: the drift test between two partitions or samples of a data set."""
