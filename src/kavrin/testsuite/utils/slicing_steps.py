"""Steps the slicing tests and their comparisons share: features, bins, batch runs, tables and charts."""

from __future__ import annotations

from dataclasses import dataclass, replace

import numpy as np
import pandas as pd

from kavrin.data.utils.dates import UnreadableDates, columns_read
from kavrin.testsuite.utils.comparison import compared_models
from kavrin.testsuite.utils.metrics import reference_prediction
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from kavrin.utils.validation import validate_features

# The columns of a batch table, around the score's own column.
_BATCH_HEAD = ["Feature", "Segment", "Size"]
_BATCH_TAIL = ["Threshold", "Weak"]

FEATURES_DOC = """features : str or tuple, default=None
            The slicing features. "X1" or ("X1",) slices by X1 alone; ("X1", "X2") slices
            by the grid of the pair; (("X1",), ("X2",)) slices by each feature alone, one
            after the other (batch mode, for single features only). None slices by every
            feature of the model, one after the other."""

METRIC_DOC = """metric : str, default=None
            The performance metric: "ACC", "AUC", "F1", "LogLoss", "Brier" for
            classification (default "AUC"), "MSE", "MAE", "R2" for regression (default
            "MSE")."""

BINNING_DOC = """method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            How numerical and date features are cut: "uniform" into bins of equal width,
            "quantile" into bins of equal counts (fewer when values tie), "auto-xgb1" at the
            split points of depth-1 XGBoost trees fitted to the model's residuals (model
            features only), "precompute" at the edges given in ``bins``. A categorical
            feature has one segment per category. A row missing the feature's value belongs to
            no segment, and the bins are cut from the values present.
        bins : int or dict, default=10
            The number of bins (the most for "quantile"; XGBoost's ``max_bin`` for
            "auto-xgb1"), or with "precompute" a dictionary from feature name to its bin
            edges, for example {"X0": [0.1, 0.5, 0.9]} (categorical features take no
            edges).
        n_estimators : int, default=1000
            The number of XGBoost trees of "auto-xgb1"."""


def normalise_features(test, features, method):
    """Check a slicing ``features`` argument and give it in normal form.

    The argument is validated against the model's features for "auto-xgb1" (only those are
    binned) and against all the data set's features otherwise. None becomes the batch of
    every model feature, a name a one-name list; repeated elements are dropped.

    Returns
    -------
    features : list
        One or two names (one slicing), or one-name tuples (a batch, one slicing each).
    is_batch : bool
        Whether the features are a batch.

    Raises
    ------
    InvalidArgument
        From ``validate_features``.
    ValueError
        When names and one-name tuples are mixed, or no feature is named.
    """
    names = test.dataset.feature_names if method == "auto-xgb1" else test.dataset.all_feature_names
    validate_features(features=features, feature_names=names)
    if features is None:
        features = [(name,) for name in test.dataset.feature_names]
    elif isinstance(features, str):
        features = [features]
    features = list(dict.fromkeys(features))
    all_names = test.dataset.all_feature_names
    if features and all(isinstance(entry, str) and entry in all_names for entry in features):
        return features, False
    if features and all(isinstance(entry, (tuple, list)) and len(entry) > 0 and entry[0] in all_names
                        for entry in features):
        return features, True
    raise ValueError("features must name one or two features, or hold one-name tuples only (a batch); got %r."
                     % (tuple(features),))


@dataclass
class Partition:
    """One partition as the slicing tests read it: every feature's column (``data``, which
    the segments are cut from), the model's features, target and weights, and the
    reference prediction of ``model``; ``rows``, the positions of its rows in the data set's
    main table (None: every row, or the rows of an extra data set)."""

    data: np.ndarray
    X: np.ndarray
    y: np.ndarray
    sample_weight: np.ndarray | None
    prediction: np.ndarray
    model: object
    rows: np.ndarray | None = None

    @property
    def residuals(self):
        return self.y - self.prediction


def read_partition(test, model, dataset, check=None, *, weighted):
    """Read partition ``dataset`` of the test's data set and ``model``'s reference prediction;
    ``check``, if given, is called with the features before the model predicts. ``weighted``
    says whether the test weighs the rows (its scores, or bins that :func:`binning_weighs`):
    the sample weights are then refused before the model predicts when no score or fit can
    take them."""
    data = test.dataset.get_data(dataset=dataset, active_sample=True, active_feature=False)
    X, y, sample_weight = test._checked_data(dataset, weighted=weighted)
    if check is not None:
        check(X)
    return Partition(data=data, X=X, y=np.ravel(y), sample_weight=sample_weight,
                     prediction=reference_prediction(model, test.dataset.task_type, X), model=model,
                     rows=test.dataset._partition(dataset)[2])


def with_model(test, partition, model):
    """The same partition with ``model``'s reference prediction, read once for several models."""
    if partition.model is model:
        return partition
    return replace(partition, prediction=reference_prediction(model, test.dataset.task_type, partition.X), model=model)


def binning_weighs(method):
    """Whether the binning ``method`` weighs the rows: "auto-xgb1" fits XGBoost to the
    residuals with the sample weights; the other methods cut at the features' values alone."""
    return method == "auto-xgb1"


def partition_bins(test, partition, method, bins, n_estimators):
    """The bin dictionary and per-bin counts of a partition, cut by the model's residuals.

    "auto-xgb1" bins the model's features only; the other methods bin every feature of
    the data set, so that any column can be sliced. An unknown method raises ``ValueError``.
    """
    # The date columns of every feature are read once, for the bins and the segments cut
    # from them; "auto-xgb1" cuts the model's features, as the model is given them.
    dates = columns_read(test.dataset, partition.data, test.dataset.all_feature_names, partition.rows)
    if method == "auto-xgb1":
        X, names, types = partition.X, test.dataset.feature_names, test.dataset.feature_types
    else:
        X, names, types = partition.data, test.dataset.all_feature_names, test.dataset.all_feature_types
    return get_slicing_bins(X=X, residuals=partition.residuals, sample_weight=partition.sample_weight,
                            feature_names=names, feature_types=types, method=method, bins=bins,
                            n_estimators=n_estimators, reading_of=dates.reading, dates=dates)


def batch_table(records, metric, score_sign, sort=True):
    """The table of a batch: "Feature", "Segment", "Size", the score, "Threshold" and
    "Weak" of every record, worst score first (segments without a score last), rows
    numbered afresh; with ``sort`` False, in record order."""
    columns = _BATCH_HEAD + [metric] + _BATCH_TAIL
    table = pd.DataFrame([{column: record.get(column) for column in columns} for record in records],
                         columns=columns)
    if sort:
        table = table.sort_values(metric, ascending=score_sign > 0, na_position="last", kind="stable")
    return table.reset_index(drop=True)


def require_bins(bins_dict, features, dataset=None):
    """Refuse, with a clear error, a slicing of a feature that ``bins_dict`` does not cut: a
    feature of ``dataset`` of none of the types that are cut (a mixed one), a feature whose
    dates cannot be cut (the reason ``bins_dict`` holds for it), or one that a "precompute"
    dictionary leaves out; ``features`` in normal form."""
    names = [entry if isinstance(entry, str) else entry[0] for entry in features]
    for name in names:
        if isinstance(bins_dict.get(name), UnreadableDates):
            raise bins_dict[name]
    missing = [name for name in names if name not in bins_dict]
    if dataset is not None:
        types = dict(zip(dataset.all_feature_names, dataset.all_feature_types))
        for name in missing:
            if types.get(name) not in (CATEGORICAL, NUMERICAL, DATE, None):
                # Numbers beside other values (or beside gaps, when held as text) have no order to cut.
                raise ValueError("Feature %r is of type %r, which cannot be cut into segments: give it the type "
                                 "'numerical' or 'categorical' (dataset.set_feature_type(%r, 'numerical'), say), or "
                                 "leave it out of the features sliced." % (name, types[name], name))
    if missing:
        raise ValueError("There are no bins for the feature(s) %s; with method 'precompute', bins must give the "
                         "edges of every numerical or date feature sliced." % ", ".join(map(repr, missing)))


def slice_batch(test, X, dataset, features, bins_dict, metric, threshold, score_sign, score_func, **score_kwargs):
    """One one-feature slicing per batch entry (its first name), in order.

    Returns
    -------
    list of tuple
        ``(feature name, segment records, chart options)`` per entry.
    """
    require_bins(bins_dict, features, test.dataset)
    results = []
    for entry in features:
        feature = entry[0]
        records, _, options = test._run(X=X, dataset=dataset, features=[feature], bins_dict=bins_dict, metric=metric,
                                        threshold=threshold, score_sign=score_sign, score_func=score_func,
                                        **score_kwargs)
        results.append((feature, records, options))
    return results


def slice_features(test, X, dataset, features, is_batch, bins_dict, metric, threshold, score_sign, score_func,
                   sort=True, **score_kwargs):
    """Slice a partition as a feature set or a batch, in the shape of a single-model result.

    Returns
    -------
    tuple
        ``(value, table, options)``. A feature set gives the engine's records, table and
        chart; a batch gives the records of all features in feature order, one
        :func:`batch_table` and a dictionary of charts keyed by feature name. With ``sort``
        False the tables keep record order instead of worst first.
    """
    if not is_batch:
        require_bins(bins_dict, features, test.dataset)
        value, table, options = test._run(X=X, dataset=dataset, features=features, bins_dict=bins_dict,
                                          metric=metric, threshold=threshold, score_sign=score_sign,
                                          score_func=score_func, **score_kwargs)
        return value, (table if sort else table.sort_index()), options
    value, options = [], {}
    for feature, records, chart in slice_batch(test, X, dataset, features, bins_dict, metric, threshold, score_sign,
                                               score_func, **score_kwargs):
        value.extend(records)
        options[feature] = chart
    return value, batch_table(value, metric, score_sign, sort=sort), options


# -- comparisons of several models on the same segments ---------------------------------------


def first_model(test):
    """The model whose residuals cut the segments of a comparison: the first of the list."""
    return compared_models(test.model)[0]


def join_model_tables(tables):
    """The models' segment tables side by side, one column group per model name.

    A table loses its "Weak" and its "Threshold" column (each removal numbering the rows
    afresh), so that the tables, all in segment order, line up row by row.
    """
    joined = {}
    for name, table in tables.items():
        for column in ("Weak", "Threshold"):
            if column in table.columns:
                table = table.drop(columns=[column]).reset_index(drop=True)
        joined[name] = table
    return pd.concat(list(joined.values()), axis=1, keys=list(joined))


def models_chart(test, feature, records, last_name, score_key, threshold, metric, count_key="Size", title=None):
    """One chart of every model's score per segment of ``feature`` over the segment sizes.

    Parameters
    ----------
    test : SlicingTestBase
        The comparison, whose ``name`` titles the chart.
    feature : str
        The slicing feature.
    records : dict
        Model name to its one-feature segment records, all in the same segment order.
    last_name : str
        The last model's name: its segment labels and sizes label the chart.
    score_key, count_key : str
        The record keys of the score and of the size.
    threshold : float or None
        Drawn as a dashed line when given.
    metric : str
        The name of the score axis.
    title : str, default=None
        The chart's title; the comparison's ``name`` when None.
    """
    scores = {name: np.array([record[score_key] for record in rows], dtype=float) for name, rows in records.items()}
    labels = {name: np.array([name] * len(score)) for name, score in scores.items()}
    ticks = np.array([record["Segment"] for record in records[last_name]])
    counts = np.array([record[count_key] for record in records[last_name]], dtype=float)
    feature_type = test.dataset.all_feature_types[test.dataset.all_feature_names.index(feature)]
    chart = dict(scores=scores, counts=counts, labels=labels, threshold=threshold, feature_name=feature,
                 name=test.name if title is None else title, metric=metric)
    if feature_type == CATEGORICAL:
        return test._visualize_1D_categorical_multi(ticks=ticks.astype(str), **chart)
    if feature_type in (NUMERICAL, DATE):
        return test._visualize_1D_numerical_multi(ticks=ticks, **chart)
    raise ValueError("Feature %r has the type %r, which has no slicing chart." % (feature, feature_type))
