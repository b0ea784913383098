"""Benchmark: grouping the rows of a ReLU network by activation pattern, against its forward pass.

A network of three hidden ReLU layers of 40 units on 30 features; on 100k rows, in one run:

- grouping the rows by their pattern of active units (the compiled kernel: packed bits per
  row, one pass over a hash table), given the hidden layers' values, against PyTorch's
  forward pass on the rows (target: at most 1.0);
- the same grouping with NumPy (``np.packbits`` and ``np.unique`` on the packed rows), and the
  whole road (a forward pass that keeps the hidden values, then the grouping), besides.

Both sides run on the same thread count (default 1). Run: ``python bench/bench_relu_patterns.py
[threads]``. The machine is shared: read the ratios, not the absolute times.
"""

from __future__ import annotations

import sys

import numpy as np

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

import torch  # noqa: E402
from bench_fanova import paired_best  # noqa: E402

from kavrin import _native  # noqa: E402
from kavrin.models.wrappers.builtin.torch_nets import ReLUNet, as_tensor  # noqa: E402

N_ROWS, N_FEATURES, HIDDEN = 100_000, 30, (40, 40, 40)


def numpy_groups(layers):
    packed = np.packbits(np.hstack([layer > 0 for layer in layers]), axis=1)
    return np.unique(packed, axis=0, return_inverse=True)[1]


def main(threads):
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    net = ReLUNet(N_FEATURES, HIDDEN).eval()
    X = as_tensor(np.random.default_rng(0).normal(size=(N_ROWS, N_FEATURES)))
    with torch.no_grad():
        _, values = net.pre_activations(X)
    layers = [np.ascontiguousarray(value.numpy()) for value in values]
    print("ReLU network %s on %d features, %d rows, %d thread(s)" % (HIDDEN, N_FEATURES, N_ROWS, threads))

    def forward():
        with torch.no_grad():
            net(X)

    def group():
        return _native.relu_group_patterns(layers, threads)

    def whole():
        with torch.no_grad():
            _, hidden = net.pre_activations(X)
        return _native.relu_group_patterns([np.ascontiguousarray(value.numpy()) for value in hidden], threads)

    forward_time, group_time = paired_best(forward, group, repeats=7)
    numpy_time = paired_best(lambda: numpy_groups(layers), group, repeats=2)[0]
    whole_time = paired_best(whole, forward)[0]
    found = group()
    reference = numpy_groups(layers)
    assert len(found["count"]) == reference.max() + 1
    print("  %d activation patterns" % len(found["count"]))
    print("  grouping (compiled kernel):           %8.4f s" % group_time)
    print("  forward pass (PyTorch):               %8.4f s" % forward_time)
    print("  grouping with NumPy (unique rows):    %8.4f s" % numpy_time)
    print("  forward pass keeping hidden values + grouping: %8.4f s" % whole_time)
    print("  ratio grouping / forward: %.3f (target <= 1.0)" % (group_time / forward_time))
    print("  ratio NumPy grouping / forward: %.3f" % (numpy_time / forward_time))
    print("  ratio (forward + grouping) / forward: %.3f" % (whole_time / forward_time))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
