"""A network whose training diverged, as one CPU or another rounds the overflow, without a fit
that depends on the machine: its raw output is stubbed."""

from __future__ import annotations

import numpy as np

from kavrin.models.wrappers.builtin import torch_nets


def stub_network_output(patch, output):
    """Make every network of the built-in models answer ``output`` and ``-output`` in turn for
    its rows, through ``patch`` (a pytest ``MonkeyPatch``): infinite (a classifier's
    probabilities are then 0 or 1, finite), NaN, or a large finite number."""
    patch.setattr(torch_nets, "network_output",
                  lambda net, rows: np.where(np.arange(len(rows)) % 2, 1.0, -1.0) * output)
