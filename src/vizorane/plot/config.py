"""Default colours and sizes shared by the chart builders."""

# Light to dark, for continuous colour scales (heat maps, colour-coded points).
DEFAULT_SQUENCIAL_PALETTE = [
    "#f7fbff",
    "#deebf7",
    "#c6dbef",
    "#9ecae1",
    "#6baed6",
    "#4292c6",
    "#2171b5",
    "#08519c",
    "#08306b",
]

# Colours of box series; a box and its outlier points share one, so they read as one group.
DEFAULT_PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2", "#edc948", "#b07aa1", "#ff9da7",
                   "#9c755f", "#bab0ac"]

# Default chart size in pixels when nothing else is said.
DEFAULT_WIDTH = 600
DEFAULT_HEIGHT = 400

# Title font size in pixels.
DEFAULT_TITLE_FONTSIZE = 15

# Reference lines (add_hline / add_vline).
DEFAULT_LINE_TYPE = "dashed"
DEFAULT_LINE_COLOR = "red"

# Bars coloured by the sign of their value (bar-and-stem charts).
POSITIVE_COLOR = "#d62728"
NEGATIVE_COLOR = "#1f77b4"
STEM_COLOR = "#333333"

# Points kept when a scatter chart may be thinned (sampling=True).
SAMPLING_LIMIT = 10000

# Above this many points, a scatter series that allows it is drawn in the fast large mode.
LARGE_THRESHOLD = 2000

# The most points a scatter chart draws: its options (some 43 bytes a point) reach the page
# as one output, and a page given a million points stops answering for minutes.
MAX_POINTS = 100000

# Default number of histogram bins.
DEFAULT_BINS = 20

# Points along each density curve.
DENSITY_POINTS = 200
