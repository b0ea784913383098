"""Reading the tag record of a dashboard experiment: the names its link tags hold."""

from __future__ import annotations

# Values of a tag that mean "nothing linked": the creation placeholder and the cleared value.
PLACEHOLDERS = ("{}", "")
SEPARATOR = ","
# The tags every experiment made by the dashboard carries from its creation on.
LINK_TAGS = ("raw_dataset", "pq_datasets", "models")


def tag_pieces(value):
    """The names a list tag (``pq_datasets``, ``models``) holds, in first-seen order, without
    placeholders or repeats."""
    pieces = []
    for piece in (value or "").split(SEPARATOR):
        if piece not in PLACEHOLDERS and piece not in pieces:
            pieces.append(piece)
    return pieces


def linked_name(value):
    """The name a single-name tag (``raw_dataset``) holds, or None for a placeholder."""
    return None if value is None or value in PLACEHOLDERS else value


def is_dashboard_experiment(tags):
    """Whether an experiment's tags hold the dashboard's link tags (not plain MLflow use)."""
    return all(key in tags for key in LINK_TAGS)
