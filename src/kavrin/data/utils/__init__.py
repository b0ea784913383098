"""Column checks, column statistics and the built-in demonstration tables."""
