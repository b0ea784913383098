"""Dashboard panels and the style sheet they share."""
