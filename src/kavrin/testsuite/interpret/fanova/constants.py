"""Names of the effect groups that the functional-ANOVA extractors fill, and the block of rows
in which their effects are evaluated."""

# Item 1 holds the main effects and item 2 the pairwise interactions of an extractor's
# ``effects_``; the texts are those of the models' ``kavrin_effects_``, so that one feeds
# the other unchanged.
EFFECT_NAME = ("intercept", "main_effect", "interaction")

# Effects are evaluated a block of rows at a time, each block's matrix of effect values at
# most this large: the importances reduce each block as it comes, so a partition of a million
# rows never holds its rows x effects matrix whole.
EFFECT_BLOCK_BYTES = 32 << 20


def row_blocks(n_rows, n_columns):
    """Slices of ``range(n_rows)`` whose blocks of ``n_columns`` float64 values stay within
    ``EFFECT_BLOCK_BYTES``."""
    step = max(1, EFFECT_BLOCK_BYTES // (8 * max(1, n_columns)))
    return [slice(start, min(n_rows, start + step)) for start in range(0, n_rows, step)]
