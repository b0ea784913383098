"""Readers of fitted constant-leaf tree ensembles into leaf records."""
