"""Data sets: the schema, the data-set object and the analyses that run on tabular data."""
