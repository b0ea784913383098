"""The model zoo: a data set's models, their training, leaderboard and registration."""

from __future__ import annotations

import contextlib
import os
import pickle
import re
import time
import uuid
import weakref

import numpy as np
import pandas as pd
from sklearn.exceptions import NotFittedError

from kavrin.data.utils.checks import non_numeric_values
from kavrin.exceptions import ModelNotSupported, NotFinitePredictions, probabilities_needed_by, values_named_by
from kavrin.models.base import (ModelBase, _listed, columns_not_given, missing_values_refusal, prediction_refusal,
                                refuse_fit, refuse_not_finite, refuse_other_classes, refusal_on, refused_fit_text,
                                unstorable_refusal)
from kavrin.models.wrappers.arbitrary import prediction_function_model
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.utils import registry
from kavrin.utils.argcheck import STR_SUBCLASS_ERROR, typed
from kavrin.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRICS,
    DATE,
    KAVRIN_MODEL_TAG,
    MIXED,
    REGRESSION,
    REGRESSION_METRICS,
)
from kavrin.utils.naming import check_registered_name
from kavrin.utils.progress import progress
from kavrin.utils.store import (artifact_root, cannot_write, discard_orphans, has_artifacts, mark_complete,
                                 open_experiment, open_store, pending, put_artifacts, registration_lock,
                                 staging_folder)
from kavrin.utils.validation import mixed_feature_ways, require_binary_target, require_read_weights, text_columns

_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
_NOT_SUPPORTED = "Model not supported. Make sure to wrap your model using kavrin.models.wrappers.api.%s"
_WRAPPER_NAMES = {
    REGRESSION: "kavrin_sklearn_regressor or kavrin_arbitrary_regressor",
    CLASSIFICATION: "kavrin_sklearn_classifier or kavrin_arbitrary_classifier",
}
_ALL_WRAPPER_NAMES = (
    "kavrin_sklearn_regressor, kavrin_arbitrary_regressor, kavrin_sklearn_classifier"
    " or kavrin_arbitrary_classifier"
)
# Experiment and run identifiers taken from a version's source become folder names.
_STORE_ID = re.compile(r"[A-Za-z0-9_-]+")
_SUFFIX = ".pkl"


def check_model_name(name, new=True):
    """Refuse a registered-model name that is not safe as a file name.

    Parameters
    ----------
    name : str
        The name, which becomes the file name of the model's pickle.
    new : bool, default=True
        Whether the name is about to be registered (see
        :func:`kavrin.utils.naming.check_registered_name`).

    Raises
    ------
    ValueError
        "Invalid model name ...", for a name that the rule of registered names refuses.
    """
    check_registered_name(name, "model", suffix=_SUFFIX, new=new)


def _clock_text(seconds):
    # Cut to whole seconds, never rounded up to the next one.
    return time.strftime(_TIME_FORMAT, time.localtime(int(seconds)))


# The names models were last added to a zoo under: the messages about a model that has no name of
# its own (or that a zoo holds under another) name it as the user named it.
_ADDED_AS = weakref.WeakKeyDictionary()


def name_in_a_zoo(model):
    """The name ``model`` was last added to a model zoo under; None when it was added to none."""
    try:
        return _ADDED_AS.get(model)
    except TypeError:
        # A model that cannot be told apart by identity (it cannot be hashed or weakly referenced).
        return None


class _MemoizedPredictions:
    """Answers ``predict`` and ``predict_proba`` of a model once per feature matrix.

    Several metrics score the same predictions; this keeps one training from predicting
    each partition once per metric.
    """

    def __init__(self, model):
        self._model = model
        self._answers = {}

    def __getattr__(self, attr):
        method = getattr(self._model, attr)
        if attr not in ("predict", "predict_proba"):
            return method

        def memoized(X):
            key = (attr, id(X))
            if key not in self._answers:
                # Keeping X alive keeps its id from being reused by another matrix.
                self._answers[key] = (X, method(X))
            return self._answers[key][1]

        return memoized


class LocalModelZoo:
    """A collection of models for one data set: training, leaderboard and registry.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set the models are trained and scored on; kept, not copied.
    models : dict, default=None
        Models by name; this very dictionary becomes the zoo's own.
    name : str, default=None
        Name of the zoo's tracking experiment when ``experiment_name`` is not given.
    random_state : int, default=0
        Kept for callers; the zoo itself draws nothing.
    experiment_name : str, default=None
        Name of the zoo's tracking experiment. Without it and without ``name``, a new
        experiment "modelzoo-" followed by eight hexadecimal digits is created.

    Notes
    -----
    Construction sets MLflow's process-wide tracking URI to the local store and creates
    the experiment, tagged "register_purpose", or reopens it (tags unchanged) and makes
    it MLflow's active experiment. On a store that cannot be written (read-only, or on a
    full disk) a new experiment is not created: the zoo opens with ``experiment_id`` None,
    lists and loads, and its first registration creates the experiment or gives the
    store's message.

    Examples
    --------
    >>> from sklearn.linear_model import LinearRegression
    >>> from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
    >>> zoo = LocalModelZoo(ds)  # doctest: +SKIP
    >>> zoo.add_model(KvSKLearnRegressor(LinearRegression(), name="lr"))  # doctest: +SKIP
    >>> zoo.train_all()  # doctest: +SKIP
    >>> zoo.leaderboard(order_by="test MSE", ascending=True)  # doctest: +SKIP
    """

    @typed
    def __init__(self, dataset, models: dict = None, name: str = None, random_state: int = 0,
                 experiment_name: str = None):
        self.__dataset = dataset
        self.__models = {} if models is None else models
        self.random_state = random_state
        if experiment_name is None:
            experiment_name = name if name is not None else "modelzoo-" + str(uuid.uuid4())[:8]
        self.experiment_name = experiment_name
        self._init_mlflow()
        self.run_logs = {}

    def __validate_model(self, model):
        if isinstance(model, ModelBase):
            return
        wrappers = _WRAPPER_NAMES.get(self.__dataset.task_type, _ALL_WRAPPER_NAMES)
        raise ModelNotSupported(_NOT_SUPPORTED % wrappers)

    @property
    def dataset(self):
        """The data set of the zoo."""
        return self.__dataset

    @property
    def models(self):
        """The zoo's own dictionary of models by name (not a copy)."""
        return self.__models

    @typed
    def add_model(self, model, name: str = None, replace: bool = False):
        """Add a model under a name, or replace the model of that name.

        Parameters
        ----------
        model : ModelBase
            A model of the package (a wrapper or a built-in model).
        name : str, default=None
            The name; by default the model's own ``name``.
        replace : bool, default=False
            Whether a model already held under the name may be replaced; it keeps its
            place in the zoo's order.

        Raises
        ------
        TypeError
            When no name is given and the model's own ``name`` is not a string or None.
        NameError
            When the name is taken and ``replace`` is false.
        ModelNotSupported
            When ``model`` is not a model of the package.
        ValueError
            When the data set's target misses values (it names how many and the way on), or
            its task is classification and its target holds values other than 0 and 1 (it
            names them).
        """
        # Checked first: an estimator given unwrapped has no name to read.
        self.__validate_model(model)
        if name is None:
            name = model.name
            if name is not None and type(name) is not str:
                raise TypeError(STR_SUBCLASS_ERROR % ("unicode", type(name).__name__))
        if not replace and name in self.__models:
            raise NameError("Model name " + str(name) + " exists, please provide a new name.")
        require_binary_target(self.__dataset)
        self.__models[name] = model
        try:
            _ADDED_AS[model] = name
        except TypeError:
            pass  # see name_in_a_zoo

    def list_model_names(self):
        """Return a new list of the names of the zoo's models, in the zoo's order."""
        return list(self.__models)

    @typed
    def get_model(self, name: str):
        """Return the model held under ``name`` (the object itself).

        Raises
        ------
        ValueError
            When the zoo holds no model of that name.
        """
        if name not in self.__models:
            raise ValueError("Model " + name + " not found")
        return self.__models[name]

    def _metric_names(self):
        task_type = self.__dataset.task_type
        if task_type == REGRESSION:
            return REGRESSION_METRICS
        if task_type == CLASSIFICATION:
            return CLASSIFICATION_METRICS
        raise ValueError(
            "Unsupported task type " + repr(task_type) + "; expected "
            + repr(REGRESSION) + " or " + repr(CLASSIFICATION) + "."
        )

    @typed
    def train(self, name: str):
        """Fit one model on the "train" partition, time the fit and score it.

        The run record stored in ``run_logs[name]`` holds "start_time" and "end_time"
        (local time, "%Y-%m-%d %H:%M:%S"), "Duration" (seconds of the fit alone) and,
        for each metric of the data set's task, "train <metric>" and "test <metric>".
        A failure stores no record, though the model may already be fitted. A fit that
        fails on features holding text names them, and one whose column transformer picks by
        name a column that is not a feature (a protected feature, the target) names that
        column and what it is; a classifier without class probabilities
        ends in :class:`kavrin.exceptions.NoProbabilities` (the scores need them); a model
        whose predictions for its training rows, a classifier's raw output or a regressor's
        squared errors there are not all finite (a diverged training) ends in
        :class:`kavrin.exceptions.NotFinitePredictions`, naming its learning rates; a model that
        keeps such a fit counts as not trained until it is fitted again. A target
        that misses values, or a classification target holding values other than 0 and 1,
        is refused before the fit, naming them. A model made of a prediction function without
        a training function (``fit_function``) cannot be trained: it is refused by name with a
        ``ValueError``. A model that, once fitted, cannot predict a few of its training rows (a
        scikit-learn pipeline whose fitted check takes a last step of the user's own for one
        never fitted, an ensemble of the user's own that does not fit what it predicts with)
        ends in :class:`sklearn.exceptions.NotFittedError`, naming the part that failed and the
        error, or the step and the way on.

        Parameters
        ----------
        name : str
            The name of a model of the zoo.
        """
        metric_names = self._metric_names()
        record = {}
        model = self.get_model(name=name)
        require_binary_target(self.__dataset)
        train_x, train_y, train_w = self.__dataset.get_X_y_data(dataset="train")
        require_read_weights(self.__dataset, "train", train_w)
        test_x, test_y, test_w = self.__dataset.get_X_y_data(dataset="test")
        require_read_weights(self.__dataset, "test", test_w)
        # The data set gives the target as one column; estimators expect a vector, and a
        # linear estimator fitted on a column would predict a column too.
        train_y, test_y = _as_target_vector(train_y), _as_target_vector(test_y)

        # A model given the rows as a matrix names the columns of its refusals by position.
        features_named = values_named_by(self.__dataset.feature_names)
        start = time.time()
        try:
            with features_named:
                model.fit(train_x, train_y, sample_weight=train_w)
        except NotFinitePredictions as error:
            raise error.named(name) from None
        except (ValueError, TypeError) as error:
            _refuse_without_training(name, model, error)
            _refuse_columns_not_features(name, model, self.__dataset, error)
            _refuse_text_features(name, train_x, self.__dataset.feature_names, self.__dataset.feature_types, error)
            _refuse_missing_features(name, model, train_x, self.__dataset.feature_names, error)
            raise
        end = time.time()
        record["start_time"] = _clock_text(start)
        record["end_time"] = _clock_text(end)
        record["Duration"] = end - start

        answers = _MemoizedPredictions(model)
        # Its answers for the training rows, which the scores read, tell whether it predicts: scored, one that
        # cannot would end in its library's own words ("This Pipeline instance is not fitted yet").
        refusal = prediction_refusal(model, train_x, self.__dataset.task_type == REGRESSION,
                                     self.__dataset.feature_names, predictor=answers)
        if refusal is not None:
            raise NotFittedError("Model " + str(name) + " is trained but cannot predict: " + refusal.failure()
                                 + ".") from refusal.error
        with probabilities_needed_by("training (it scores " + ", ".join(metric_names) + ")"), \
                values_named_by(self.__dataset.feature_names):
            # A diverged training would be scored and listed as if it were a model; the model keeps
            # that fit (its own fit gave no sign of it), so it is marked as not trained.
            try:
                refuse_not_finite(model, train_x, self.__dataset.task_type == CLASSIFICATION, name=name,
                                  predictor=answers, y=train_y)
            except NotFinitePredictions:
                refuse_fit(model)
                raise
            for metric_name in metric_names:
                _, scorer, predict = get_scorer_funcs(answers, metric_name)
                record["train " + metric_name] = scorer(y=train_y, prediction=predict(train_x),
                                                        sample_weight=train_w)
                record["test " + metric_name] = scorer(y=test_y, prediction=predict(test_x), sample_weight=test_w)
        self.run_logs[name] = record

    def train_all(self, silent: bool = False):
        """Train every model of the zoo, in the zoo's order.

        Parameters
        ----------
        silent : bool, default=False
            Whether to hide the progress bar, which otherwise stays after the last model.

        Notes
        -----
        The first failure stops the loop; the models trained before it keep their records.
        """
        items = self.__models.items()
        if not silent:
            items = progress(items, total=len(self.__models), desc="Training models", unit="model", delay=0)
        for name, _ in items:
            self.train(name)

    @typed
    def leaderboard(self, order_by: str = None, ascending: bool = False):
        """Return the run records as a table, one row per trained model.

        Parameters
        ----------
        order_by : str, default=None
            A column to sort the rows by; rows without a value come last. Unsorted
            (in training order) when None.
        ascending : bool, default=False
            Whether to sort in ascending order.

        Returns
        -------
        pandas.DataFrame
            Rows labelled by model name; the records' keys as columns, holding the
            values as recorded.

        Raises
        ------
        KeyError
            When ``order_by`` is not a column.
        """
        columns = []
        for record in self.run_logs.values():
            columns.extend(key for key in record if key not in columns)
        frame = pd.DataFrame(
            [[record.get(column, np.nan) for column in columns] for record in self.run_logs.values()],
            index=list(self.run_logs),
            columns=columns,
            dtype=object,
        )
        if order_by is not None:
            frame = frame.sort_values(by=order_by, ascending=ascending)
        return frame

    def _init_mlflow(self):
        import mlflow

        mlflow.set_tracking_uri(open_store()[1])
        self.mlflow_client = mlflow.MlflowClient()
        self.mlflow_tag = KAVRIN_MODEL_TAG
        try:
            self._open_experiment()
        except OSError as error:
            if not cannot_write(error):
                raise
            self.experiment_id = None

    def _open_experiment(self):
        self.experiment_id = open_experiment(self.experiment_name, tags={"register_purpose": "True"})
        return self.experiment_id

    @typed
    def register(self, name: str, register_name: str = None, description: str = None, tags: dict = None,
                 run_id: str = None):
        """Register a model of the zoo as a new version of a registered model.

        The model is saved as a pickle file, named after the registered name with ".pkl"
        appended, in a run of the zoo's experiment, and a version of the registered model
        is added; its tags are ``tags`` plus "dataset", the name of the zoo's data set.
        Registered names are shared by the whole store: registering a name again adds a
        version. A registration that fails, or a process killed while registering, leaves
        nothing that is listed.

        Parameters
        ----------
        name : str
            The name of a model of the zoo, fitted (models with nothing to learn, such as
            those of stored predictions, are ready as they are).
        register_name : str, default=None
            The registered model's name; by default ``name``. It becomes a file name, so it
            must be a portable one: no "/", "\\", "..", control characters or any of
            < > : " | ? *, no blank or "." at either end, at most 251 bytes in UTF-8.
        description : str, default=None
            The version's description.
        tags : dict, default=None
            Further tags of the version; the dictionary itself is not changed.
        run_id : str, default=None
            An existing run of the zoo's experiment to hold the file, instead of a new run.

        Raises
        ------
        ValueError
            For a name the zoo does not hold, an unsafe registered name, or a run that
            is not in the zoo's experiment or already holds a file of that name.
        sklearn.exceptions.NotFittedError
            For a model that cannot predict a few rows of the zoo's data set, which it is
            asked to: one that is not fitted (or a part of which is not), naming the part and
            how to train it; any other naming the part that failed and the error (a pipeline
            that scikit-learn refuses to predict with, as its fitted check takes a fitted last
            step of the user's own for one never fitted, with the way on); and one whose last
            training was refused; a ``ValueError`` too; nothing is written.
        ValueError
            For a classifier fitted on classes other than 0 and 1 (outside the zoo), unless
            the zoo's data set is a regression one; nothing is written.
        pickle.PicklingError
            For a model that holds what cannot be stored to load back in another session (a
            function defined inside another function, a lambda, a lock), naming it, the
            object, where it holds it and the way on (see
            :meth:`kavrin.models.base.ModelBase.save`); nothing is written.
        """
        model = self.get_model(name)
        experiment_id = self.experiment_id if self.experiment_id is not None else self._open_experiment()
        self._register_model(name, model, register_name=register_name, description=description, tags=tags,
                             experiment_id=experiment_id, run_id=run_id)

    @typed
    def _register_model(self, name: str, model, register_name: str = None, description: str = None,
                        tags: dict = None, experiment_id: str = None, run_id: str = None):
        from mlflow.exceptions import MlflowException
        from mlflow.protos.databricks_pb2 import RESOURCE_ALREADY_EXISTS, ErrorCode

        register_name = name if register_name is None else register_name
        check_model_name(register_name)
        # Stored unable to predict, it would load but every panel that scores it would fail.
        refused = refused_fit_text(model)
        if refused is not None:
            raise NotFittedError("Model %s is not fitted: %s (zoo.train(%r)) before registering it."
                                 % (name, refused, name))
        refusal = refusal_on(model, self.__dataset)
        if refusal is not None and refusal.untrained:
            part = refusal.untrained_part()
            raise NotFittedError("Model " + str(name) + " is not fitted: " + (part + "; " if part else "")
                                 + "train it (train or train_all) before registering it.") from refusal.error
        if refusal is not None:
            # Training it again would not help: it is the way it predicts.
            raise NotFittedError("Model " + str(name) + " cannot predict, so it is not registered: "
                                 + refusal.failure() + ".") from refusal.error
        # Stored, it would be scored against labels it never predicts wherever it is loaded.
        refuse_other_classes([model], self.__dataset, names=[name])
        file_name = register_name + _SUFFIX
        version_tags = {} if tags is None else dict(tags)
        version_tags["dataset"] = self.__dataset.name
        model_tags = {"artifact_type": self.mlflow_tag}
        if experiment_id is not None:
            model_tags["experiment_id"] = experiment_id
        client = self.mlflow_client
        with registration_lock(client), staging_folder(client) as folder:
            # Saved before anything is written to the store, so that a model that cannot
            # be pickled leaves no trace there.
            path = os.path.join(folder, file_name)
            try:
                model.save(path)
            except OSError:
                raise
            except Exception as error:  # noqa: BLE001 - whatever pickling refuses is named
                refusal = unstorable_refusal(model, error, name=name)
                if refusal is error:
                    raise
                raise refusal from (error.__cause__ or error)
            own_run = run_id is None
            if own_run:
                discard_orphans(client, self.experiment_id, finished=self._has_version)
                # And the runs whose versions a deletion stopped half-way had removed.
                registry.discard_unused_model_runs(client, self.experiment_id)
                run = client.create_run(self.experiment_id, tags=pending())
                run_id = run.info.run_id
            else:
                run = self._check_target_run(run_id, register_name)
            new_registered_model = False
            try:
                put_artifacts(client, run, path)
                try:
                    client.create_registered_model(register_name, tags=model_tags)
                    new_registered_model = True
                except MlflowException as error:
                    if error.error_code != ErrorCode.Name(RESOURCE_ALREADY_EXISTS):
                        raise
                source = ("runs:" if experiment_id is None else experiment_id) + "/" + run_id
                # The version is written in one step, after its file: it is listed only
                # once the model can be loaded.
                client.create_model_version(
                    name=register_name, source=source, run_id=run_id, description=description, tags=version_tags,
                )
            except BaseException:
                self._undo_registration(run_id, own_run, file_name, register_name, new_registered_model)
                raise
            if own_run:
                mark_complete(client, run_id)

    def _has_version(self, run):
        # Run ids are the store's own hexadecimal text, safe inside a filter.
        versions = self.mlflow_client.search_model_versions(
            filter_string="run_id = '%s'" % run.info.run_id, max_results=1)
        return len(versions) > 0

    def _check_target_run(self, run_id, register_name):
        """The run ``run_id`` of the zoo's experiment, if it may receive the model file of ``register_name``."""
        from mlflow.exceptions import MlflowException

        try:
            run = self.mlflow_client.get_run(run_id)
        except MlflowException:
            raise ValueError("Cannot find run " + run_id + ".") from None
        if run.info.experiment_id != self.experiment_id or run.info.lifecycle_stage != "active":
            raise ValueError(
                "Run " + run_id + " is not an active run of the model zoo's experiment "
                + self.experiment_name + "."
            )
        file_name = register_name + _SUFFIX
        # A file that no version loads was left by a registration that was stopped; it is
        # replaced. Writing over a version's file would change what that version loads.
        if has_artifacts(run, self.mlflow_client, file_name) and any(
                version.run_id == run_id for version in registry.model_versions(self.mlflow_client, register_name)):
            raise ValueError("Run " + run_id + " already holds " + file_name + "; register in a new run.")
        return run

    def _undo_registration(self, run_id, own_run, file_name, register_name, new_registered_model):
        # Best effort: the caller gets the error that stopped the registration, not one
        # of the clean-up.
        with contextlib.suppress(Exception):
            if new_registered_model:
                self.mlflow_client.delete_registered_model(register_name)
        with contextlib.suppress(Exception):
            # The zoo's own run held nothing but the file; a caller's run stays.
            registry.remove_model_run_file(self.mlflow_client, run_id, file_name, delete_empty_run=own_run)

    @typed
    def load_registered_model(self, name: str, version: int = None):
        """Load a registered model version from its pickle file.

        Only load models from a tracking store you trust: loading runs the unpickling of
        the stored file.

        Parameters
        ----------
        name : str
            The registered model's name.
        version : int, default=None
            The version; by default the latest.

        Returns
        -------
        ModelBase
            The model, named after the registered name, "-" and the version ("xgb-2").
            It does not join the zoo.

        Raises
        ------
        ValueError
            When no model of that name is registered, or the version does not exist.
        """
        from mlflow.exceptions import MlflowException

        artifact_folder = artifact_root(self.mlflow_client.tracking_uri)
        try:
            self.mlflow_client.get_registered_model(name)
        except MlflowException:
            raise ValueError("Cannot find registered model " + name + ".") from None
        if version is None:
            versions = registry.model_versions(self.mlflow_client, name)
            if not versions:
                raise ValueError("Registered model " + name + " has no version.")
            version = int(versions[-1].version)
        try:
            uri = self.mlflow_client.get_model_version_download_uri(name, str(version))
        except MlflowException:
            raise ValueError("Cannot find registered dataset version " + str(version) + ".") from None

        parts = uri.split("/")
        if len(parts) != 2 or not (parts[0] == "runs:" or _STORE_ID.fullmatch(parts[0])) \
                or not _STORE_ID.fullmatch(parts[1]):
            raise ValueError(
                "Registered model " + name + " version " + str(version) + " is not stored by a model zoo."
            )
        prefix, run_id = parts
        experiment_id = self.experiment_id if prefix == "runs:" else prefix
        check_model_name(name, new=False)
        path = os.path.join(artifact_folder, experiment_id, run_id, "artifacts", name + _SUFFIX)
        with open(path, "rb") as handle:
            model = pickle.load(handle)
        model.name = name + "-" + str(version)
        return model

    @typed
    def list_registered_models(self, name: str = None, format: str = "frame", flat=False):
        """List the registered models of the tracking store.

        Parameters
        ----------
        name : str, default=None
            Without a name, one row per registered model (its latest version); with a
            name, one row per version of that model, oldest first.
        format : str, default="frame"
            The form of the list; "frame" is the only one.
        flat : bool, default=False
            Whether to spread the tags into one column per tag.

        Returns
        -------
        pandas.DataFrame
            Columns "Name", "Version", "Description", "Created Time" and "Tags".
        """
        return registry.list_registered_models_(
            mlflow_client=self.mlflow_client, name=name, experiment_id=self.experiment_id, format=format,
            flat=flat,
        )

    @typed
    def delete_registered_model(self, name: str, dataset: str):
        """Delete the versions of a registered model that were registered with a data set.

        Their model files go too, and the registered model once no version is left. A
        deletion stopped after the versions went leaves their runs, which no listing shows,
        to the next registration of the zoo that holds them, which removes them.

        Parameters
        ----------
        name : str
            The registered model's name.
        dataset : str
            The name of the data set the versions were registered with.
        """
        with registration_lock(self.mlflow_client):
            registry.delete_registered_model_(
                mlflow_client=self.mlflow_client, name=name, dataset=dataset, experiment_id=self.experiment_id
            )


def _refuse_without_training(name, model, error):
    """After a failed fit of a model made of a prediction function that has no training function
    to call: name the model and the way on, rather than its own words about the missing function
    (which would also be taken for a fault of the data, such as features holding text)."""
    made_of = prediction_function_model(model)
    if made_of is None or callable(made_of.fit_function):
        return
    raise ValueError("Model " + str(name) + " is made of a prediction function and has no training function "
                     "(fit_function), so the zoo cannot train it. It predicts as it is: put it under test "
                     "directly, for example with LocalTestSuite(dataset=..., model=...); to train it in a zoo, "
                     "give it a training function fit_function(X, y, sample_weight, **hyperparameters), for "
                     "example with set_params(fit_function=...).") from error


def _column_role(dataset, column):
    """What ``column``, which is not a feature of ``dataset``, is there, in words."""
    if column in (getattr(dataset, "protected_feature_names", None) or ()):
        return "a protected feature"
    roles = {getattr(dataset, "target_feature_name", None): "the target",
             getattr(dataset, "sample_weight_name", None): "the sample weights",
             getattr(dataset, "prediction_name", None): "stored predictions",
             getattr(dataset, "prediction_proba_name", None): "stored predictions"}
    roles.pop(None, None)
    if column in roles:
        return roles[column]
    raw = getattr(dataset, "raw_data", None)
    return "an inactive column" if raw is not None and column in raw.columns else "no column of the data set"


def _refuse_columns_not_features(name, model, dataset, error):
    """After a failed fit of a model whose column transformer picks by name columns that are not
    features of ``dataset`` (a protected feature), name them and what they are: the fit stopped
    there, and the text a feature holds, were there any, is not why."""
    estimator = getattr(model, "estimator", None)
    lacking = [] if estimator is None else columns_not_given(estimator, dataset.feature_names)
    if not lacking:
        return
    roles = [_column_role(dataset, column) for column in lacking]
    ways = ""
    for role, way in (("a protected feature", "leaving %s out of the data set's set_protected_features()"),
                      ("an inactive column", "naming %s in the data set's set_active_features()")):
        held = [column for column, given in zip(lacking, roles) if given == role]
        if held:
            ways += ", or make %s %s by %s" % (_listed(held), "a feature" if len(held) == 1 else "features",
                                               way % ("it" if len(held) == 1 else "them"))
    raise ValueError("Model %s picks by name the column%s %s, which %s: models are given the data "
                     "set's features alone (%s). Pick only features in its column transformer%s."
                     % (str(name), "" if len(lacking) == 1 else "s",
                        ", ".join("%s (%s)" % (column, role) for column, role in zip(lacking, roles)),
                        "is not a feature of the data set" if len(lacking) == 1 else "are not features of the data set",
                        _listed(dataset.feature_names), ways)) from error


def _refuse_text_features(name, X, feature_names, feature_types, error):
    """After a failed fit: when features hold text or dates, name them instead of the fit's words
    about one value ("could not convert string to float: 'L0_0'")."""
    named = text_columns(X, feature_names)
    if not named:
        return
    kinds = dict(zip(feature_names, feature_types))
    dates = [feature for feature in named if kinds.get(feature) == DATE]
    mixed = [feature for feature in named if kinds.get(feature) == MIXED]
    texts = [feature for feature in named if feature not in dates and feature not in mixed]
    ways = []
    for feature in mixed:
        values = non_numeric_values(X[:, list(feature_names).index(feature)])
        ways.append(_features_text([feature]) + " numbers and text: " + mixed_feature_ways(feature, values))
    if texts:
        ways.append(_features_text(texts) + " text: encode " + ("it" if len(texts) == 1 else "them") + " first, for "
                    "example with the data set's encode_categorical() or the encoding of the data processing "
                    "panel")
    if dates:
        ways.append(_features_text(dates) + " dates: turn " + ("it" if len(dates) == 1 else "them") + " into "
                    "numbers (such as the year) or leave " + ("it" if len(dates) == 1 else "them") + " out of the "
                    "features with the data set's set_active_features()")
    raise ValueError("Model " + str(name) + " takes numbers, and " + "; ".join(ways) + ".") from error


def _refuse_missing_features(name, model, X, feature_names, error):
    """After a fit that failed on missing values in a library's own words ("Input X contains
    NaN"), name the features that hold them, as the built-in models do."""
    if np.ndim(X) != 2 or np.shape(X)[1] != len(feature_names):
        return
    estimator = getattr(model, "estimator", None)
    kind = "Model " + str(name) + (" (" + type(estimator).__name__ + ")" if estimator is not None else "")
    refusal = missing_values_refusal(kind, X, error, feature_names)
    if refusal is not None:
        raise refusal from error


def _features_text(names):
    return ("the feature " + str(names[0]) + " holds" if len(names) == 1
            else "the features " + ", ".join(map(str, names)) + " hold")


def _as_target_vector(y):
    """A one-column target as a vector; any other target unchanged."""
    if isinstance(y, np.ndarray) and y.ndim == 2 and y.shape[1] == 1:
        return y.ravel()
    return y
