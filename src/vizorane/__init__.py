"""vizorane: interactive charts as ECharts options, for notebooks and image files."""
