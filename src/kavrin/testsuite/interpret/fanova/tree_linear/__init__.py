"""Effects of tree models whose leaves hold linear models."""
