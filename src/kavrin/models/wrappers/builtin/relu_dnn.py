"""Built-in ReLU networks: fully connected PyTorch networks read as local linear models."""

from __future__ import annotations

import numbers

import numpy as np

from kavrin.models.wrappers.builtin.fitting import (
    RawOutputClassifier,
    RawOutputRegressor,
    check_positive_integers,
    standardisation,
)
from kavrin.utils.argcheck import check_exact
from kavrin.utils.parallel import resolve_n_jobs


class _ReLUDNNModel:
    """What the two ReLU-network models share; holds no state of its own."""

    def _check_settings(self):
        check_exact("name", self.name, str, allow_none=True)
        sizes = self.hidden_layer_sizes
        if isinstance(sizes, (numbers.Integral, np.integer)):
            sizes = (sizes,)
        sizes = tuple(sizes)
        if not sizes or any(isinstance(size, bool) or not isinstance(size, numbers.Integral) or size < 1
                            for size in sizes):
            raise ValueError("hidden_layer_sizes must hold one or more positive integers; got %r"
                             % (self.hidden_layer_sizes,))
        check_positive_integers(self, ("epochs", "batch_size"))
        return sizes

    def _fit_parts(self, X, target, weight, classification):
        from kavrin.models.wrappers.builtin.torch_nets import ReLUNet, seeded_generator, torch_threads, train_network

        sizes = self._check_settings()
        mean, scale = standardisation(X)
        level, spread = 0.0, 1.0
        if not classification:
            level, spread = float(np.mean(target)), float(np.std(target)) or 1.0
        # The starting weights come from a generator of the fit's own, which no fit running at
        # once in another thread draws from or seeds (PyTorch's global one both would).
        net = ReLUNet(X.shape[1], sizes, seeded_generator(self.random_state))
        with torch_threads(resolve_n_jobs(self.n_jobs)):
            train_network(net, (X - mean) / scale, (target - level) / spread, weight, classification, self.epochs,
                          self.batch_size, self.learning_rate, self.random_state)
        return {"net_": net, "feature_mean_": mean, "feature_scale_": scale, "target_mean_": level,
                "target_scale_": spread}

    def _standardised(self, X):
        return (self._checked_rows(X) - self.feature_mean_) / self.feature_scale_

    def _raw_output(self, X):
        from kavrin.models.wrappers.builtin.torch_nets import network_output, torch_threads

        with torch_threads(resolve_n_jobs(self.n_jobs)):
            return network_output(self.net_, self._standardised(X)) * self.target_scale_ + self.target_mean_

    def layer_parameters(self):
        """The network's parameters as float64 arrays, on the raw features and target.

        The standardisation of the inputs is folded into the first layer and that of the
        target into the output layer, in float64.

        Returns
        -------
        list of (ndarray, ndarray)
            Per layer, hidden layers first and the output layer last, its weights (one row
            per unit, one column per input) and its biases.
        """
        layers = list(self.net_.hidden) + [self.net_.output_layer]
        parameters = [(layer.weight.detach().cpu().numpy().astype(float),
                       layer.bias.detach().cpu().numpy().astype(float)) for layer in layers]
        weights, biases = parameters[0]
        weights = weights / self.feature_scale_
        parameters[0] = (weights, biases - weights @ self.feature_mean_)
        weights, biases = parameters[-1]
        parameters[-1] = (weights * self.target_scale_, biases * self.target_scale_ + self.target_mean_)
        return parameters

    def forward_with_patterns(self, X):
        """The raw output and every hidden layer's inputs to its ReLUs, from one forward pass.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        output : ndarray of shape (n_samples,)
            The raw output (the log-odds for the classifier).
        pre_activations : list of ndarray of float32
            Per hidden layer, one row per sample and one column per unit; a unit is active
            where its value is above zero.
        """
        import torch

        from kavrin.models.wrappers.builtin.torch_nets import as_tensor, torch_threads

        with torch_threads(resolve_n_jobs(self.n_jobs)), torch.no_grad():
            output, values = self.net_.pre_activations(as_tensor(self._standardised(X)))
        output = output.numpy().astype(float) * self.target_scale_ + self.target_mean_
        return output, [np.ascontiguousarray(value.numpy()) for value in values]

    def interpret(self, dataset):
        """Return the interpreter of the network's local linear models on ``dataset``.

        Parameters
        ----------
        dataset : LocalDataSet
            The data set whose features the model was trained on.

        Returns
        -------
        InterpretReLUDNN
        """
        from kavrin.testsuite.interpret.corvella.base import InterpretReLUDNN

        return InterpretReLUDNN(model=self, dataset=dataset)


_DOC = """
    A ReLU network is linear wherever the set of its active hidden units stays the same,
    so it is a patchwork of local linear models; ``interpret(dataset)`` groups the rows of
    a data set by their pattern of active units and returns the interpreter of those
    models. The network (``net_``, PyTorch on the CPU) works on the features standardised
    by their mean and standard deviation (``feature_mean_``, ``feature_scale_``) and, for
    regression, predicts the target standardised likewise (``target_mean_``,
    ``target_scale_``); ``layer_parameters()`` gives its layers with both folded in, so that
    the local linear models are in the features' and the target's own units.

    Parameters
    ----------
    hidden_layer_sizes : tuple of int, default=(40, 40)
        Units of each hidden layer.
    epochs : int, default=50
        Passes over the data.
    batch_size : int, default=256
        Rows per training step.
    learning_rate : float, default=0.001
        Adam's step size.
    random_state : int or None, default=0
        Seed of the initial weights and of the batch order; None draws them unseeded
        (PyTorch's global generator is left alone either way).
    n_jobs : int, default=None
        PyTorch threads of a fit or a prediction; None takes the package default (one
        thread, see ``kavrin.utils.parallel.resolve_n_jobs``).
    name : str, default=None
        The model's name.
"""


class _ReLUDNNInit:
    def __init__(self, hidden_layer_sizes=(40, 40), epochs=50, batch_size=256, learning_rate=0.001, random_state=0,
                 n_jobs=None, name: str = None):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.epochs = epochs
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.name = name


class KvReLUDNNRegressor(_ReLUDNNModel, RawOutputRegressor):
    __doc__ = """A ReLU network for regression.
    """ + _DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 3))
    >>> model = KvReLUDNNRegressor(epochs=2).fit(X, np.abs(X[:, 0]) + X[:, 1])
    >>> model.predict(X[:2]).shape
    (2,)
    """

    __init__ = _ReLUDNNInit.__init__


class KvReLUDNNClassifier(_ReLUDNNModel, RawOutputClassifier):
    __doc__ = """A ReLU network for two-class classification; its raw output is the log-odds.
    """ + _DOC + """
    Examples
    --------
    >>> import numpy as np
    >>> X = np.random.default_rng(0).normal(size=(300, 3))
    >>> model = KvReLUDNNClassifier(epochs=2).fit(X, (X[:, 0] > 0).astype(int))
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
    """

    __init__ = _ReLUDNNInit.__init__
