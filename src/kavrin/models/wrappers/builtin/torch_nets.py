"""The PyTorch networks of the built-in neural-tree and ReLU models, and their training loop."""

from __future__ import annotations

import contextlib

import numpy as np
import torch
from torch import nn


@contextlib.contextmanager
def torch_threads(n_threads):
    """Run a block on ``n_threads`` of PyTorch's intra-op pool, then restore the previous count.

    The pool's size is process-wide, so a fit or a prediction sets it for its own work only.
    """
    previous = torch.get_num_threads()
    torch.set_num_threads(int(n_threads))
    try:
        yield
    finally:
        torch.set_num_threads(previous)


@contextlib.contextmanager
def seeded(random_state):
    """Draw a network's initial weights from ``random_state``, leaving PyTorch's global
    generator as the caller had it."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(int(random_state))
        yield


def as_tensor(values):
    return torch.as_tensor(np.ascontiguousarray(values, dtype=np.float32))


class NeuralTreeNet(nn.Module):
    """A sum of single-split trees with soft gates and linear leaves.

    Tree t splits feature ``split_features[t]`` at ``split_threshold[t]``; its first leaf
    (columns 2t of ``w`` and entry 2t of ``b``) is weighted by the gate
    ``sigmoid((threshold - x) / temperature)``, its second leaf by
    ``sigmoid((x - threshold) / temperature)``; ``output_layer`` weighs the trees.
    """

    def __init__(self, w, b, split_threshold, split_features, output_weight, temperature):
        super().__init__()
        self.w = nn.Parameter(as_tensor(w))
        self.b = nn.Parameter(as_tensor(b))
        self.split_threshold = nn.Parameter(as_tensor(split_threshold))
        self.register_buffer("split_features", torch.as_tensor(np.asarray(split_features, dtype=np.int64)))
        n_trees = len(split_threshold)
        self.output_layer = nn.Linear(n_trees, 1)
        with torch.no_grad():
            self.output_layer.weight.copy_(as_tensor(output_weight).reshape(1, n_trees))
            self.output_layer.bias.zero_()
        self.temperature = float(temperature)

    def forward(self, x):
        split_values = x[:, self.split_features]
        first = torch.sigmoid((self.split_threshold - split_values) / self.temperature)
        second = torch.sigmoid((split_values - self.split_threshold) / self.temperature)
        leaves = x @ self.w + self.b
        return self.output_layer(first * leaves[:, 0::2] + second * leaves[:, 1::2]).squeeze(1)


class ReLUNet(nn.Module):
    """A fully connected network: hidden layers with ReLU activations, one linear output."""

    def __init__(self, n_features, hidden_layer_sizes):
        super().__init__()
        sizes = [int(n_features)] + [int(size) for size in hidden_layer_sizes]
        self.hidden = nn.ModuleList(nn.Linear(size_in, size_out) for size_in, size_out in zip(sizes[:-1], sizes[1:]))
        self.output_layer = nn.Linear(sizes[-1], 1)

    def forward(self, x):
        for layer in self.hidden:
            x = torch.relu(layer(x))
        return self.output_layer(x).squeeze(1)

    def pre_activations(self, x):
        """The output and every hidden layer's input to its ReLU, in one forward pass."""
        values = []
        for layer in self.hidden:
            x = layer(x)
            values.append(x)
            x = torch.relu(x)
        return self.output_layer(x).squeeze(1), values


def train_network(net, X, target, weight, classification, epochs, batch_size, learning_rate, random_state):
    """Fit ``net`` by Adam on mini-batches of the weighted squared error or log-loss.

    The batches are drawn from a generator of its own, seeded by ``random_state``: the
    process-wide generators of PyTorch and NumPy are left alone.
    """
    inputs, targets, weights = as_tensor(X), as_tensor(target), as_tensor(weight)
    weights = weights / weights.mean() if float(weights.sum()) > 0 else weights
    generator = torch.Generator().manual_seed(int(random_state))
    optimizer = torch.optim.Adam(net.parameters(), lr=float(learning_rate))
    loss_of = nn.BCEWithLogitsLoss(reduction="none") if classification else nn.MSELoss(reduction="none")
    n_rows = inputs.shape[0]
    net.train()
    for _ in range(int(epochs)):
        order = torch.randperm(n_rows, generator=generator)
        for start in range(0, n_rows, int(batch_size)):
            batch = order[start:start + int(batch_size)]
            optimizer.zero_grad()
            loss = (loss_of(net(inputs[batch]), targets[batch]) * weights[batch]).mean()
            loss.backward()
            optimizer.step()
    net.eval()
    return net


def network_output(net, X):
    """The network's raw output on the rows of ``X``, as float64."""
    with torch.no_grad():
        return net(as_tensor(X)).numpy().astype(float)
