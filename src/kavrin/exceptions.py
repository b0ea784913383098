"""The package's own exceptions; each is raised with one message string (`NoProbabilities`
builds its message from the model it is raised with)."""

import contextlib
import contextvars


class KavrinError(Exception):
    """Base of the package's own exceptions."""


class EmptyDataset(KavrinError):
    """A test suite or panel needs a data set and has none."""


class EmptyModel(KavrinError):
    """A test suite or panel needs a model and has none."""


class ComparisonNotEnable(KavrinError):
    """A comparison test was called before models were set for comparison."""


class InvalidArgument(KavrinError):
    """An argument has a valid type but an invalid value (for example an unknown feature)."""


class ModelNotSupported(KavrinError):
    """A model is not one of the package's model wrappers, or cannot be interpreted."""


class CorruptedBuiltInDataset(KavrinError):
    """A built-in demonstration table does not have the expected shape."""


class NoProbabilities(KavrinError, AttributeError):
    """A classifier gives no class probabilities, and something needs them.

    It is raised with the model (and ``source``, the estimator a wrapper holds, when that is
    what lacks ``predict_proba``); a caller that knows what needed them, a test or training,
    raises it again with :meth:`needed_for`, so the one message names the model, why it has
    none and what needs them. It is an ``AttributeError``, as the missing method's own error was.

    Parameters
    ----------
    model : object
        The model asked for probabilities; its ``name`` names it.
    needed_by : str, default=None
        What needs them, such as "diagnose_fairness"; None when not known.
    source : object, default=None
        The object without ``predict_proba`` that the model takes its probabilities from.
    """

    def __init__(self, model, needed_by=None, source=None):
        self.model = model
        self.needed_by = needed_by
        self.source = source
        name = getattr(model, "name", None)
        who = "Model " + str(name) if name else "The model " + type(model).__name__
        lacking = "it" if source is None else "its " + type(source).__name__
        need = (needed_by + " needs them" if needed_by
                else "a classifier's predicted labels and tests are taken from them")
        super().__init__(who + " gives no class probabilities: " + lacking + " has no predict_proba, and " + need
                         + ". Use a classifier that gives probabilities.")

    def needed_for(self, what):
        """This error naming ``what`` as what needs the probabilities; itself when it already
        names something (the innermost caller knows best)."""
        return self if self.needed_by else NoProbabilities(self.model, what, self.source)

    def __reduce__(self):
        return NoProbabilities, (self.model, self.needed_by, self.source)


def _setting_text(value):
    try:
        return "%g" % value
    except (TypeError, OverflowError):
        return repr(value)


class NotFinitePredictions(KavrinError, ValueError):
    """A trained model predicts values that are not finite (NaN or infinite) for rows it was
    trained on: its training diverged, and nothing scored on it would mean anything.

    Parameters
    ----------
    name : str
        The model, as its caller names it.
    lost : int
        How many of the training rows have a prediction that is not finite.
    total : int
        How many training rows were predicted.
    settings : sequence of (str, object), default=()
        The model's settings that size its training steps (its learning rates), with their
        values, the one to lower first; the message names them.
    labels : dict, default=None
        What to call a setting, by its name (a panel's field labels); a setting without a
        label is called by its name.
    squared_error : bool, default=False
        Whether the predictions are finite but so far from the target that their squared
        error is not (it overflows), rather than not finite themselves.
    """

    def __init__(self, name, lost, total, settings=(), labels=None, squared_error=False):
        self.name, self.lost, self.total = name, lost, total
        self.settings, self.labels = list(settings), dict(labels or {})
        self.squared_error = bool(squared_error)
        shown = " or ".join("%s (%s)" % (self.labels.get(setting, setting), _setting_text(value))
                            for setting, value in self.settings)
        # Without a step size to name, the model may have diverged or never learnt (stored predictions).
        advice = (": its training diverged. Lower its " + shown + " and train it again." if shown
                  else ". Check its settings and the training data, and train it again.")
        what = ("values so far from the target that their squared error is not finite (it overflows)"
                if self.squared_error else "values that are not finite (NaN or infinite)")
        super().__init__("Model %s predicts %s for %d of its %d training rows%s" % (name, what, lost, total, advice))

    def named(self, name=None, labels=None):
        """This error calling the model ``name`` and its settings by ``labels`` (each kept as
        it is when not given)."""
        return NotFinitePredictions(self.name if name is None else name, self.lost, self.total, self.settings,
                                    self.labels if labels is None else labels, self.squared_error)

    def __reduce__(self):
        return NotFinitePredictions, (self.name, self.lost, self.total, self.settings, self.labels,
                                      self.squared_error)


class ValuesNotTaken(KavrinError, ValueError):
    """Rows reached a model that cannot take some of their values: missing ones, or infinite
    ones. The message names the columns that hold them: by name when the rows came with
    names (a data frame's, or the model's ``feature_names``), else by position ("column 0")
    until a caller that knows the features, the model zoo or a test, names them with
    :meth:`named`.

    Parameters
    ----------
    model_kind : str
        What refuses them, the model's class name.
    kind : {"missing", "infinite"}
        The values refused.
    columns : sequence of (str, int)
        Each column holding some, with how many of its rows do.
    n_rows : int
        How many rows hold some.
    positions : sequence of int
        The positions of those columns among the rows' columns.
    n_columns : int
        How many columns the rows have.
    """

    def __init__(self, model_kind, kind, columns, n_rows, positions, n_columns):
        self.model_kind, self.kind, self.n_rows = model_kind, kind, int(n_rows)
        self.columns = [(str(name), int(count)) for name, count in columns]
        self.positions, self.n_columns = [int(position) for position in positions], int(n_columns)
        if kind == "missing":
            names = [name for name, _ in self.columns]
            # Columns called by position are no features to hand to the data set.
            by_position = all(name == "column %d" % position for name, position in zip(names, self.positions))
            super().__init__("%s cannot take missing values; %s, in %s. Impute them first (for example, for the data "
                             "set ds: ds.impute_missing(%s) then ds.preprocess()) or use a model that handles them "
                             "(the XGBoost and LightGBM models do)."
                             % (model_kind, "1 row has some" if self.n_rows == 1 else "%d rows have some" % self.n_rows,
                                ", ".join(names), "" if by_position else "features=%r" % (names,)))
        else:
            named = ", ".join("%r (%d %s)" % (name, count, "row" if count == 1 else "rows")
                              for name, count in self.columns)
            super().__init__("%s cannot take infinite values; features holding some: %s. Replace or leave them out "
                             "first (for example with the data set's impute_missing(missing_values=numpy.inf) or "
                             "set_active_samples)." % (model_kind, named))

    def named(self, names):
        """This error calling the columns by ``names``, one per column of the rows (the
        features in their order); itself when ``names`` has another length."""
        names = list(names)
        if len(names) != self.n_columns:
            return self
        columns = [(names[position], count) for position, (_, count) in zip(self.positions, self.columns)]
        return ValuesNotTaken(self.model_kind, self.kind, columns, self.n_rows, self.positions, self.n_columns)

    def __reduce__(self):
        return ValuesNotTaken, (self.model_kind, self.kind, self.columns, self.n_rows, self.positions,
                                self.n_columns)


class UnreadAnswer(KavrinError, ValueError):
    """A model answered what cannot be read as its predictions of the rows it was asked: another
    number of rows than it was asked, or more columns of class probabilities than its two
    classes.

    Parameters
    ----------
    model_text : str
        The model, as the message names it ("Model m (KvClassifier)").
    unread : str
        What it answered, in words ("its predict_proba gives values of shape (699, 2) for 700
        rows, ...").
    """

    def __init__(self, model_text, unread):
        self.model_text, self.unread = model_text, unread
        super().__init__("%s answers what the tests cannot read: %s." % (model_text, unread))

    def __reduce__(self):
        return UnreadAnswer, (self.model_text, self.unread)


# The features of the rows that models are given in the current context (see values_named_by).
_given_feature_names = contextvars.ContextVar("kavrin_given_feature_names", default=None)


@contextlib.contextmanager
def values_named_by(names):
    """Within this context the rows given to a model are those of the features ``names``: a
    model's refusal of missing or infinite values (:class:`ValuesNotTaken`) names the columns
    by them instead of by position, and a model that is told its features by name reads the
    names there when it is given a matrix (see :func:`given_feature_names`)."""
    token = _given_feature_names.set(tuple(names))
    try:
        yield
    except ValuesNotTaken as error:
        named = error.named(names)
        if named is error:
            raise
        raise named from None
    finally:
        _given_feature_names.reset(token)


def given_feature_names():
    """The names of the features of the rows given to models in the current context (a
    tuple), or None outside :func:`values_named_by`."""
    return _given_feature_names.get()


@contextlib.contextmanager
def probabilities_needed_by(what):
    """Within this context a model's missing probabilities (:class:`NoProbabilities`) are
    reported as needed by ``what``, unless something more precise already is."""
    try:
        yield
    except NoProbabilities as error:
        named = error.needed_for(what)
        if named is error:
            raise
        raise named from error
