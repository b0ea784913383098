"""The PyTorch networks of the built-in neural-tree and ReLU models, and their training loop."""

from __future__ import annotations

import contextlib
import math
import threading

import numpy as np
import torch
from torch import nn

# PyTorch keeps its intra-op thread count per thread once the thread has read it (OpenMP's),
# but every setting also becomes the count that threads which have not read it yet start with.
# A block that restored what its thread found could therefore restore a count that a block
# running at once in another thread had set, and leave it to the process: the blocks that
# overlap restore the count the first of them found.
_THREADS_LOCK = threading.Lock()
_threads_state = {"blocks": 0, "found": None}
_threads_nesting = threading.local()


@contextlib.contextmanager
def torch_threads(n_threads):
    """Run a block on ``n_threads`` of PyTorch's intra-op pool, then restore the previous count.

    The count is set for the calling thread's work, so blocks running at once in other
    threads (the fits of a search in joblib's threading backend) keep theirs. When the block
    ends its thread gets back the count it had or, where blocks overlap in several threads,
    the count found when the first of them began, which the process keeps once the last ends.
    """
    depth = getattr(_threads_nesting, "depth", 0)
    with _THREADS_LOCK:
        # Reading the count first also settles this thread's own: a thread that has never read
        # it takes the process's count at its first parallel work, over what is set here.
        previous = torch.get_num_threads()
        if not depth and _threads_state["blocks"]:
            previous = _threads_state["found"]
        torch.set_num_threads(int(n_threads))
        if not depth:
            if not _threads_state["blocks"]:
                _threads_state["found"] = previous
            _threads_state["blocks"] += 1
    _threads_nesting.depth = depth + 1
    try:
        yield
    finally:
        _threads_nesting.depth = depth
        with _THREADS_LOCK:
            torch.set_num_threads(previous)
            if not depth:
                _threads_state["blocks"] -= 1


def seeded_generator(random_state):
    """A PyTorch generator of its own, seeded with ``random_state``: it draws the numbers that
    ``torch.manual_seed(random_state)`` makes the global generator draw, and no other fit or
    thread draws from it. None (scikit-learn's unseeded) seeds it from fresh entropy, without
    reading or moving the global generator."""
    generator = torch.Generator()
    if random_state is None:
        generator.seed()
        return generator
    return generator.manual_seed(int(random_state))


def linear_layer(size_in, size_out, generator=None):
    """A linear layer initialised as ``nn.Linear`` initialises itself, drawing from
    ``generator``; PyTorch's global generator is neither used nor moved unless
    ``generator`` is None."""
    if generator is None:
        return nn.Linear(size_in, size_out)
    # Built without its own initialisation, which would draw from the global generator.
    layer = nn.utils.skip_init(nn.Linear, size_in, size_out)
    nn.init.kaiming_uniform_(layer.weight, a=math.sqrt(5), generator=generator)
    bound = 1 / math.sqrt(size_in) if size_in > 0 else 0
    nn.init.uniform_(layer.bias, -bound, bound, generator=generator)
    return layer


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
        # Every weight is set below: no draw from any generator.
        self.output_layer = nn.utils.skip_init(nn.Linear, n_trees, 1)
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
    """A fully connected network: hidden layers with ReLU activations, one linear output.

    The layers draw their initial weights in order, first hidden layer first, from
    ``generator`` (PyTorch's global generator when None).
    """

    def __init__(self, n_features, hidden_layer_sizes, generator=None):
        super().__init__()
        sizes = [int(n_features)] + [int(size) for size in hidden_layer_sizes]
        self.hidden = nn.ModuleList(linear_layer(size_in, size_out, generator)
                                    for size_in, size_out in zip(sizes[:-1], sizes[1:]))
        self.output_layer = linear_layer(sizes[-1], 1, generator)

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
    generator = seeded_generator(random_state)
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
