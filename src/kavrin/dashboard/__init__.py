"""The notebook dashboard: widgets, panels, the report view and the dashboard experiment."""
