"""Reading the tag record of a dashboard experiment: the names its link tags hold."""

from __future__ import annotations

from kavrin.utils.store import all_pages

# Values of a tag that mean "nothing linked": the creation placeholder and the cleared value.
PLACEHOLDERS = ("{}", "")
SEPARATOR = ","
# The tags every experiment made by the dashboard carries from its creation on.
LINK_TAGS = ("raw_dataset", "pq_datasets", "models")
# An experiment's processed data sets are registered by default as "<data set>_pq_<experiment>".
PROCESSED_INFIX = "_pq_"
ZOO_JOIN = ":"


def zoo_experiment_name(dataset_name, experiment_name):
    """The tracking experiment of a model zoo on the data set ``dataset_name`` of a dashboard
    experiment: "<data set>:<experiment>"."""
    return dataset_name + ZOO_JOIN + experiment_name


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


def linked_names(tags):
    """The names an experiment's tags link: its raw data set, its processed data sets and the
    data sets of its registered models, each a list in tag order."""
    raw = linked_name(tags.get("raw_dataset"))
    models = dict.fromkeys(entry.partition(":")[0] for entry in tag_pieces(tags.get("models")))
    return [raw] if raw is not None else [], tag_pieces(tags.get("pq_datasets")), [name for name in models if name]


def dashboard_experiments(mlflow_client):
    """The active experiments of the store that carry the dashboard's link tags, from one search."""
    return [experiment for experiment in all_pages(mlflow_client.search_experiments)
            if is_dashboard_experiment(experiment.tags)]
