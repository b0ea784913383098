"""Readers of fitted linear-leaf tree models into leaf records and effects."""
