"""Feature selection by conditional independence, permutation importance and correlation."""
