"""Model comparison tests and their runner."""
