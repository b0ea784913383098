"""Names of the effect groups that the functional-ANOVA extractors fill."""

# Item 1 holds the main effects and item 2 the pairwise interactions of an extractor's
# ``effects_``; the texts are those of the models' ``kavrin_effects_``, so that one feeds
# the other unchanged.
EFFECT_NAME = ("intercept", "main_effect", "interaction")
