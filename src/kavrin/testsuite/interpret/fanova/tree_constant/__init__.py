"""Effects of tree ensembles whose leaves hold constants."""
