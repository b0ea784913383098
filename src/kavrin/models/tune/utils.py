"""Scorers of the tuning metrics, the parallel-coordinates chart and the leaderboard every tuner returns."""

from __future__ import annotations

import contextlib
import contextvars
import math
import numbers
import re
import warnings

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.base import is_classifier
from sklearn.exceptions import FitFailedWarning
from sklearn.metrics import (
    accuracy_score,
    brier_score_loss,
    f1_score,
    log_loss,
    mean_absolute_error,
    mean_squared_error,
    r2_score,
    roc_auc_score,
)
from sklearn.metrics._scorer import _Scorer
from sklearn.model_selection import _search as _sklearn_search
from sklearn.model_selection import GridSearchCV, ParameterGrid, ParameterSampler, RandomizedSearchCV, check_cv
from vizorane.plot import Chart, config
from vizorane.plot._bag import _Series

from kavrin.models.base import fitted_on_features
from kavrin.models.tune.one_at_a_time import fitted_one_at_a_time, why_one_at_a_time
from kavrin.models.wrappers.sklearn import tell_fitted_unweighted
from kavrin.models.zoo import _refuse_without_training
from kavrin.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRIC_DEFAULT,
    REGRESSION,
    REGRESSION_METRIC_DEFAULT,
)
from kavrin.utils.progress import progress
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import require_binary_target, require_read_weights


def _answer_of_two_classes(estimator, response_method, X, pos_label=None):
    """What a classifier answers for ``X`` by ``response_method``, read as the model zoo reads
    it: the probability of the positive class, the second column, or the labels."""
    answer = getattr(estimator, response_method)(X)
    if response_method == "predict_proba":
        return np.asarray(answer)[:, 1]
    return answer


class _TwoClassScorer(_Scorer):
    """A scorer that also scores a classifier which keeps no class list of its own.

    scikit-learn's scorers read a classifier's ``classes_`` (an array) to find the positive
    class; a classifier of the user's own may keep none, and a prediction-function model
    keeps a list until its first fit. The package's classes are 0 and 1, the positive one
    second, so such a classifier is scored as the model zoo and the test suite score it.
    """

    def _score(self, method_caller, estimator, X, y_true, **kwargs):
        if is_classifier(estimator) and not isinstance(getattr(estimator, "classes_", None), np.ndarray):
            method_caller = _answer_of_two_classes
        return super()._score(method_caller, estimator, X, y_true, **kwargs)


def _scorer(score_func, greater_is_better=True, response_method="predict", **kwargs):
    return _TwoClassScorer(score_func, 1 if greater_is_better else -1, kwargs, response_method)


# Scorers of the metric names, usable as values of a search's ``scoring`` dictionary. Each
# carries ``_sign``: +1 where a larger value is better, -1 for errors, which the scorer
# returns negated so that a search always maximises.
METRIC_DICT = {
    "MSE": _scorer(mean_squared_error, greater_is_better=False),
    "MAE": _scorer(mean_absolute_error, greater_is_better=False),
    "R2": _scorer(r2_score),
    "ACC": _scorer(accuracy_score),
    "AUC": _scorer(roc_auc_score, response_method="predict_proba"),
    "F1": _scorer(f1_score),
    # A fold holding one class only still knows both labels.
    "LogLoss": _scorer(log_loss, greater_is_better=False, response_method="predict_proba", labels=[0, 1]),
    "Brier": _scorer(brier_score_loss, greater_is_better=False, response_method="predict_proba"),
}


def resolve_metrics(metric, dataset):
    """The list of metric names a tuner scores: ``metric`` as given, one name as a list,
    or the data set's default metric when ``metric`` is None.

    The data set's task type is read only when ``metric`` is None; a task type without a
    default leaves None.
    """
    if metric is None:
        if dataset.task_type == REGRESSION:
            metric = [REGRESSION_METRIC_DEFAULT]
        elif dataset.task_type == CLASSIFICATION:
            metric = [CLASSIFICATION_METRIC_DEFAULT]
    if isinstance(metric, str):
        metric = [metric]
    return metric


def scoring_dict(metric_list):
    """Map each metric name of ``metric_list``, in order, to its scorer in ``METRIC_DICT``.

    Raises
    ------
    TypeError
        If ``metric_list`` is None (no metric given and no default for the task type).
    KeyError
        If a name is not a metric of ``METRIC_DICT``.
    """
    if metric_list is None:
        raise TypeError("No metric: pass metric, since the data set's task type has no default metric.")
    scoring = {}
    for name in metric_list:
        if name not in METRIC_DICT:
            raise KeyError("Unknown metric %r; the metrics are %s." % (name, ", ".join(METRIC_DICT)))
        scoring[name] = METRIC_DICT[name]
    return scoring


def _is_number(value):
    # The interpreter's own numbers: bool and int, float and its subclasses (numpy's float64);
    # numpy's integer and single-precision scalars are no subclasses of them.
    return isinstance(value, (int, float))


def categorical_params(space):
    """The entries of a search space whose values are a list or tuple holding no number.

    Parameters
    ----------
    space : dict
        Parameter name to its values (or bounds, or distribution).

    Returns
    -------
    dict
        Parameter name to the very same list or tuple, in the order of ``space``.
    """
    return {
        name: values for name, values in space.items()
        if isinstance(values, (list, tuple)) and not any(_is_number(item) for item in values)
    }


def scalar_params(search_result, space):
    """Names of ``space`` whose "param_" entry of ``search_result`` is one-dimensional, in the
    order of the entries of ``search_result``."""
    names = []
    for key, values in search_result.items():
        if not key.startswith("param_"):
            continue
        name = "_".join(key.split("_")[1:])
        if name in space and np.ndim(values) == 1:
            names.append(name)
    return names


def _column(values):
    """A leaderboard column from a search-result entry: masked entries become missing."""
    if isinstance(values, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(values)
        data = np.ma.getdata(values)
        if mask.any():
            data = data.astype(object)
            data[mask] = None
        return data
    return values


def tuning_result(*, key, title, search_result, param_names, metric_list, scoring, space, inputs,
                  dataset, model, time_name="Time", skip_box=()):
    """The result every tuner returns: the leaderboard, box plots and the parallel chart.

    Parameters
    ----------
    key : str
        The result key.
    title : str
        The title of every box plot.
    search_result : dict
        The fitted search's ``cv_results_``; it becomes the result's value, unchanged.
    param_names : list of str
        The tuned parameters that get a leaderboard column, in column order.
    metric_list : list of str
        The metrics scored; the first one orders the leaderboard.
    scoring : dict
        Metric name to its scorer (``_sign`` puts each metric back in its own sense).
    space : dict
        The search space, from which the categorical axes of the parallel chart are read.
    inputs : dict
        The tuner's arguments by name.
    dataset, model : object
        The data set and the model tuned; their ``name`` goes into the result.
    time_name : str, default="Time"
        The name of the mean fitting time column.
    skip_box : tuple of type, default=()
        A parameter whose best row's value is of one of these types gets no box plot.

    Returns
    -------
    ValidationResult
    """
    sources = (["param_%s" % name for name in param_names]
               + ["mean_test_%s" % name for name in metric_list]
               + ["rank_test_%s" % name for name in metric_list]
               + ["mean_fit_time"])
    table = pd.DataFrame({source: _column(search_result[source]) for source in sources})
    renames = {"param_%s" % name: name for name in param_names}
    renames.update({"mean_test_%s" % name: name for name in metric_list})
    renames.update({"rank_test_%s" % name: "%s_rank" % name for name in metric_list})
    renames["mean_fit_time"] = time_name
    table = table.rename(columns=renames)
    for name in dict.fromkeys(metric_list):
        table[name] = table[name] * scoring[name]._sign
        # A candidate without a score (its every fold failed or could not be scored) gets no
        # rank: scikit-learn ranks it last, or ranks every candidate 1 when none has a score.
        missing = table[name].isna().to_numpy()
        if missing.any():
            table["%s_rank" % name] = table["%s_rank" % name].astype("Int64").mask(missing)
    # A stable sort keeps tied candidates in evaluation order, so equal searches give equal tables;
    # candidates without a rank come last.
    table = table.sort_values("%s_rank" % metric_list[0], kind="stable", na_position="last")

    options = {}
    for name in param_names:
        if len(table) and isinstance(table[name].iloc[0], skip_box):
            continue
        for metric in metric_list:
            chart = vz.boxplot(x=table[name].values, y=table[metric].values, orient="vertical")
            chart.set_yaxis(axis_name=metric)
            chart.set_xaxis(axis_name=name)
            chart.set_title(title)
            chart.set_tooltip(precision=4)
            options[(name, metric)] = chart.render()
    options["parallel"] = visualize_parallel_plot(
        search_result=search_result,
        categorical_params_dict=categorical_params(space),
        metric_list=list(metric_list),
        index=True,
    )
    return ValidationResult(key=key, data=dataset.name, model=model.name, inputs=inputs,
                            value=search_result, table=table, options=options)


def _refuse_untrainable(model):
    """Refuse, before any fit, a prediction-function model that has no training function: every
    fit of the search would fail, and the model zoo's refusal of such a model says what to do."""
    _refuse_without_training(getattr(model, "name", None) or type(model).__name__, model, None)


def run_search(tuner, *, dataset, metric, new_search, title, space, inputs, scalar_only=False, **settings):
    """Cross-validate the candidates of a search on one partition of the tuner's data set and
    return the tuning result.

    Parameters
    ----------
    tuner : object
        The tuner: its ``dataset``, ``model`` and ``key``.
    dataset : str
        The partition whose features, target and sample weights are used.
    metric : str, list or tuple of str or None
        The metrics scored (see ``resolve_metrics``).
    new_search : callable
        ``new_search(scoring)`` builds the unfitted search for the metrics' scorers; it is
        called once the metrics are known and the partition read.
    title, space, inputs
        As for ``tuning_result``.
    scalar_only : bool, default=False
        Give a leaderboard column only to the parameters whose values are scalars (see
        ``scalar_params``) rather than to every parameter of ``space``.
    **settings
        Further arguments of ``tuning_result``.

    Returns
    -------
    ValidationResult

    Raises
    ------
    ValueError
        Before anything else, for a model made of a prediction function without a training
        function (``fit_function``), in the model zoo's words: no fit of it could succeed.

    Notes
    -----
    The search fits copies of the model, never the model itself. A model known to keep what it
    learns in itself (the package's own models, scikit-learn's, XGBoost's, LightGBM's and
    CatBoost's estimators, and what is built of them, holding nothing of the user's) is fitted on
    scikit-learn's clones, in parallel as ``n_jobs`` and joblib's configuration say. Any other is
    fitted one fit at a time in this process, each fit on fresh copies of the model and of what its
    code reads of the session, as they were (see
    :func:`kavrin.models.tune.one_at_a_time.fitted_one_at_a_time`); one that the search changed
    anyway, through what no copy holds, is taken as not trained.
    """
    _refuse_untrainable(tuner.model)
    metric_list = resolve_metrics(metric, tuner.dataset)
    scoring = scoring_dict(metric_list)
    X, y, sample_weight = tuner.dataset.get_X_y_data(dataset=dataset)
    require_read_weights(tuner.dataset, dataset, sample_weight)
    require_binary_target(tuner.dataset, dataset, y)
    search = new_search(scoring)
    why = why_one_at_a_time(tuner.model)
    with contextlib.ExitStack() as stack:
        bar = stack.enter_context(progress(total=_fit_count(search, X, y.ravel()), desc="Tuning fits", unit="fit"))
        # One count per fold of a candidate: the first metric's scorer scores each fold once.
        counted = dict(scoring)
        first = next(iter(counted))
        counted[first] = _CountedScorer(scoring[first], bar)
        if why is None:
            # The candidates are given the rows as a matrix: the data set names their features, as
            # the model zoo's training does, in every worker of a parallel search.
            search.set_params(scoring=counted,
                              estimator=fitted_on_features(search.estimator, tuner.dataset.feature_names))
        else:
            stand_in = stack.enter_context(fitted_one_at_a_time(
                search, tuner.model, why, tuner.dataset.feature_names, X, tuner.dataset.task_type == REGRESSION))
            search.set_params(scoring=counted, estimator=stand_in, n_jobs=1)
        if sample_weight is not None:
            tell_fitted_unweighted(tuner.model)
        token = _own_search.set(True)
        try:
            search.fit(X=X, y=y.ravel(), sample_weight=sample_weight)
        finally:
            _own_search.reset(token)
    res_value = search.cv_results_
    param_names = scalar_params(res_value, space) if scalar_only else list(space)
    return tuning_result(key=tuner.key, title=title, search_result=res_value, param_names=param_names,
                         metric_list=metric_list, scoring=scoring, space=space, inputs=inputs, dataset=tuner.dataset,
                         model=tuner.model, **settings)


# -- searches that propose their candidates batch by batch ------------------------------------
#
# scikit-learn stops a search at a call of evaluate_candidates in which every fit failed. A grid
# search makes one such call, so only a search whose every fit failed stops; the searches that
# propose their candidates batch by batch (Optuna one per trial, PSO one swarm at a time) would
# stop at the first batch that failed entirely. Within ``batches_may_fail`` the check is made over
# all the fits of the search instead: a failed batch keeps its ``error_score`` rows with a
# warning, and the search stops only when every one of its fits failed. A search whose every fit
# failed, batched or not, stops with the first fit's own error (a model refusing missing values
# names them) instead of scikit-learn's text, which repeats every traceback with the server's file
# paths. scikit-learn's search reads the check from its module for every batch, and its results
# are not kept until the check has passed, so only a check of that name can tell a batch from the
# search: it is replaced once, for the whole process, and does what scikit-learn's does, errors and
# texts alike, but within the package's own searches (a tuner's, a batched search's), whose state is
# kept per thread and context. It sees every fit of a search, failed or not, so it also records
# them for a caller that asks which candidates have no model (``recorded_fit_errors``).

_sklearn_fit_failures = _sklearn_search._warn_or_raise_about_fit_failures
_search_fits = contextvars.ContextVar("kavrin_batched_search_fits", default=None)
_fit_errors = contextvars.ContextVar("kavrin_search_fit_errors", default=None)
_own_search = contextvars.ContextVar("kavrin_own_search", default=False)
_EXCEPTION_NAME = re.compile(r"[A-Za-z_][\w.]*(: |$)")


def fit_error_message(fit_error):
    """The message of the exception that a failed fit of a search raised, from the traceback
    text that scikit-learn keeps of it: the last exception's own words, without the
    traceback, the server's file paths or the exception's module path."""
    lines = str(fit_error).rstrip("\n").split("\n")
    start = 0
    for position, line in enumerate(lines):
        if line.startswith("Traceback ("):
            start = position + 1
    # The exception's text follows the frames of the last traceback, which are all indented.
    while start < len(lines) and lines[start].startswith(" "):
        start += 1
    text = "\n".join(lines[start:]).strip()
    named = _EXCEPTION_NAME.match(text)
    if named is not None and named.group(1):
        return text[named.end():].strip() or text
    return text


def _refuse_all_failed(errors):
    """Stop a search whose every fit failed, with the first fit's own error."""
    raise ValueError("All the %d fits failed; the first one failed with: %s"
                     % (len(errors), fit_error_message(errors[0])))


def _batched_fit_failures(results, error_score):
    recorded = _fit_errors.get()
    if recorded is not None:
        recorded.extend(result["fit_error"] for result in results)
    fits = _search_fits.get()
    if fits is None:
        errors = [result["fit_error"] for result in results if result["fit_error"] is not None]
        if _own_search.get() and errors and len(errors) == len(results):
            _refuse_all_failed(errors)
        return _sklearn_fit_failures(results, error_score)
    fits.extend({"fit_error": result["fit_error"]} for result in results)
    errors = [result["fit_error"] for result in results if result["fit_error"] is not None]
    if not errors or len(errors) < len(results):
        return _sklearn_fit_failures(results, error_score)
    warnings.warn("\nAll the %d fits of these candidates failed; their scores are set to %s and the search "
                  "goes on. If these failures are not expected, you can try to debug them by setting "
                  "error_score='raise'.\n\nThe first failure:\n%s" % (len(results), error_score, errors[0]),
                  FitFailedWarning)
    return None


_sklearn_search._warn_or_raise_about_fit_failures = _batched_fit_failures


@contextlib.contextmanager
def batches_may_fail(error_score):
    """Run a search whose candidates are evaluated batch by batch so that a batch whose every
    fit fails keeps ``error_score`` rows and the search goes on, as a grid search goes on past
    failing candidates; when every fit of the search failed, the first fit's own error is
    raised at the end (see :func:`fit_error_message`). ``error_score="raise"`` stops at the
    first failing fit, as always."""
    fits = []
    token = _search_fits.set(fits)
    try:
        yield
    finally:
        _search_fits.reset(token)
    if fits and all(fit["fit_error"] is not None for fit in fits):
        _refuse_all_failed([fit["fit_error"] for fit in fits])


@contextlib.contextmanager
def global_generator_kept():
    """Run a block that seeds and draws from numpy's process-wide generator, then give the
    generator back the state it had before the block, also when the block raises: a search
    seeds it for its own draws, and the user's draws after the search go on as before it."""
    state = np.random.get_state()
    try:
        yield
    finally:
        np.random.set_state(state)


@contextlib.contextmanager
def recorded_fit_errors():
    """Record how the fits of the searches run within ended: yields a list that receives one
    entry per fit, the traceback text of its failure or None, in the order of the search's
    candidates (the folds of a candidate together), which :func:`failed_candidates` reads."""
    errors = []
    token = _fit_errors.set(errors)
    try:
        yield errors
    finally:
        _fit_errors.reset(token)


def failed_candidates(fit_errors, n_candidates):
    """The candidates of one search none of whose fits succeeded, so that no model of them
    exists, by position in the search result, each with its first fit's error message (see
    :func:`fit_error_message`).

    Parameters
    ----------
    fit_errors : list
        The entries :func:`recorded_fit_errors` recorded for the search.
    n_candidates : int
        The number of candidates of its result.

    Returns
    -------
    dict
        Position to message; empty when the entries do not divide into the candidates' folds.
    """
    if not n_candidates or not fit_errors or len(fit_errors) % n_candidates:
        return {}
    n_splits = len(fit_errors) // n_candidates
    failed = {}
    for position in range(n_candidates):
        errors = fit_errors[position * n_splits:(position + 1) * n_splits]
        if all(error is not None for error in errors):
            failed[position] = fit_error_message(errors[0])
    return failed


def _candidate_count(search):
    """How many candidates the search evaluates; None when unknown."""
    if isinstance(search, GridSearchCV):
        return len(ParameterGrid(search.param_grid))
    if isinstance(search, RandomizedSearchCV):
        return len(ParameterSampler(search.param_distributions, search.n_iter, random_state=search.random_state))
    return getattr(search, "n_candidates", None)


def _fit_count(search, X, y):
    """How many fits the search makes (candidates times folds); None when unknown. Folds given as
    an iterator are not counted: counting would use them up."""
    n_candidates = _candidate_count(search)
    cv = search.cv
    if n_candidates is None or not (cv is None or isinstance(cv, (numbers.Integral, list, tuple))
                                    or hasattr(cv, "get_n_splits")):
        return None
    try:
        return n_candidates * check_cv(cv, y, classifier=is_classifier(search.estimator)).get_n_splits(X, y)
    except (TypeError, ValueError):
        # A splitter that cannot count its folds here: the search itself reports what is wrong.
        return None


def _unwrapped(scorer):
    return scorer


class _CountedScorer:
    """A scorer that advances a progress bar after each fold it scores.

    Where the search fits in worker processes (or on a cluster) the scorer is sent there
    plain, so the bar moves only where the search fits in this process (one worker or
    threads), and is completed when the search ends.
    """

    def __init__(self, scorer, bar):
        self.scorer = scorer
        self.bar = bar

    def __call__(self, estimator, X, y, **settings):
        score = self.scorer(estimator, X, y, **settings)
        self.bar.update()
        return score

    def _accept_sample_weight(self):
        # A search hands the held-out rows' weights only to a scorer that takes them.
        return self.scorer._accept_sample_weight()

    def __reduce__(self):
        return _unwrapped, (self.scorer,)


# -- parallel-coordinates chart -----------------------------------------------------------------


class _ParallelChart(Chart):
    """A chart whose axes are the parallel axes; it has no x or y axis."""

    def __init__(self, axes, chart_id=None):
        super().__init__(chart_id=chart_id)
        self.xAxis = []
        self.yAxis = []
        self.parallel_axes = axes

    def _render_axes(self, option):
        option["parallelAxis"] = [dict(axis) for axis in self.parallel_axes]
        top = 60 if self._title is not None else 40
        option["parallel"] = {"left": 60, "right": 170, "top": top, "bottom": 40}


def _plain_number(value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def _text(value):
    if isinstance(value, np.ndarray):
        return str(value.tolist())
    if isinstance(value, np.generic):
        return str(value.item())
    return str(value)


def _is_numeric_column(values):
    return all(
        value is None or (isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)))
        for value in values
    )


def _category_axis(name, values, choices):
    texts = [_text(value) for value in values]
    categories = []
    if isinstance(choices, (list, tuple)):
        categories = [_text(choice) for choice in choices]
    for text in texts:
        if text not in categories:
            categories.append(text)
    axis = {"name": name, "type": "category", "data": categories, "min": None, "max": None}
    return axis, texts


def _value_axis(name, values, integer=False):
    numbers_ = [_plain_number(value) for value in values]
    finite = [value for value in numbers_ if value is not None]
    axis = {"name": name, "type": "value", "scale": True, "min": None, "max": None}
    if integer:
        # Whole numbers end the axis at the data's ends; other axes get the chart's round ends.
        axis.update(min=min(finite) if finite else None, max=max(finite) if finite else None, minInterval=1)
    return axis, numbers_, finite


def visualize_parallel_plot(search_result, categorical_params_dict, metric_list, index=True, figsize=None):
    """Draw every candidate of a search as one line across parallel axes.

    The axes are, in order: the candidate's position in the search result (when
    ``index``), each tuned parameter (in order of first appearance in the candidates'
    settings) and each metric's mean test score, in its own sense (errors positive). The
    lines are coloured by the first metric.

    Parameters
    ----------
    search_result : dict
        A search's ``cv_results_``, or any mapping with "params" (the candidates'
        parameter dictionaries) and "mean_test_<metric>" for each metric.
    categorical_params_dict : dict
        Parameters drawn on category axes, to their choices (which fix the order of the
        categories). Parameters whose values are not all numbers get a category axis too.
    metric_list : list of str
        The metrics, each with its "mean_test_<metric>" entry.
    index : bool, default=True
        Whether the first axis is the candidate's position ("Index").
    figsize : tuple of float, default=None
        Width and height in inches; the charting layer's default size when None.

    Returns
    -------
    dict
        The chart options: "parallelAxis" holds one ``{"name", "type", "min", "max", ...}``
        per axis, "series" the single parallel series.
    """
    params = list(search_result["params"])
    n_candidates = len(params)
    names = []
    for setting in params:
        for name in setting:
            if name not in names:
                names.append(name)
    axes, columns = [], []
    if index:
        axis, column, _ = _value_axis("Index", list(range(n_candidates)), integer=True)
        axes.append(axis)
        columns.append(column)
    for name in names:
        values = [setting.get(name) for setting in params]
        if name in categorical_params_dict or not _is_numeric_column(values):
            axis, column = _category_axis(name, values, categorical_params_dict.get(name))
        else:
            integer = all(value is None or isinstance(value, (numbers.Integral,)) for value in values)
            axis, column, _ = _value_axis(name, values, integer=integer)
        axes.append(axis)
        columns.append(column)
    first_metric_dim, colour_range = len(axes), None
    for metric in metric_list:
        sign = getattr(METRIC_DICT.get(metric), "_sign", 1)
        scores = np.asarray(search_result["mean_test_%s" % metric], dtype=float) * sign
        axis, column, finite = _value_axis(metric, scores.tolist())
        if colour_range is None:
            colour_range = (min(finite), max(finite)) if finite else (0.0, 1.0)
        axes.append(axis)
        columns.append(column)
    for dim, axis in enumerate(axes):
        axis["dim"] = dim

    chart = _ParallelChart(axes)
    rows = [list(row) for row in zip(*columns)] if columns else []
    chart.series.append(_Series("parallel", data=rows, lineStyle={"width": 1, "opacity": 0.6},
                                smooth=False))
    if metric_list:
        low, high = colour_range
        colours = list(config.DEFAULT_SQUENCIAL_PALETTE[2:])
        if getattr(METRIC_DICT.get(metric_list[0]), "_sign", 1) < 0:
            colours.reverse()  # the best candidates darkest, whichever way the metric runs
        chart._visualmap = {
            "type": "continuous", "show": True, "min": low, "max": high, "calculable": True,
            "dimension": first_metric_dim, "precision": 4, "text": [metric_list[0], ""],
            "inRange": {"color": colours},
            "orient": "vertical", "right": 10, "top": "middle", "itemHeight": 100,
        }
    chart.set_tooltip(precision=4)
    if figsize is not None:
        chart.set_figsize(figsize)
    return chart.render()
