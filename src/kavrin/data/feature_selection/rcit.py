"""Feature selection by randomized conditional independence tests (RCIT) and an FBEDk search."""

from __future__ import annotations

import copy

import vizorane as vz
import numpy as np
import pandas as pd
from momentchi2 import hbe
from scipy.spatial import distance_matrix

from kavrin.data.feature_selection._features import numeric_features, refuse_infinite, refuse_missing
from kavrin.data.feature_selection.weighted_chi2 import lpb4
from kavrin.utils.argcheck import typed
from kavrin.utils.progress import progress
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import require_binary_target, require_rows

# The bandwidths look at no more than the leading rows: their distance matrix stays 500 x 500.
_BANDWIDTH_ROWS = 500
_RIDGE = 1e-10

_CANDIDATE, _PRUNED, _SELECTED = "Candidate", "Pruned", "Selected"
_CODES = {_CANDIDATE: 0, _PRUNED: 1, _SELECTED: -1}


def _bandwidth(matrix, r1):
    """Median Euclidean distance over the pairs of distinct rows among the first ``r1``."""
    head = matrix[:r1]
    distances = distance_matrix(head, head)
    return np.median(distances[np.tril_indices(r1, -1)]).item()


def _p_value(eig_val, stat):
    """1 - the four-moment distribution function at ``stat``; three moments where that fails."""
    try:
        pval = 1 - lpb4(eig_val, stat)
    except Exception:
        pval = 1 - hbe(eig_val, stat)
    if pval < 0:
        pval = 0
    return pval


def _product_weights(a, b, r):
    """Positive eigenvalues, largest first, of the second moments of the column products of a and b."""
    p, q = a.shape[1], b.shape[1]
    d1, d2 = np.meshgrid(np.arange(p), np.arange(q))
    res = a[:, d1.ravel()] * b[:, d2.ravel()]
    cov = (res.T @ res) / r
    eig_val = np.sort(np.linalg.eigvalsh(cov))[::-1]
    return eig_val[eig_val > 0]


def _centred(matrix):
    return matrix - matrix.mean(axis=0)


class _IndependenceTest:
    """Tests of one variable after another against a target, given one conditioning set.

    Everything that depends on the target and the conditioning set alone (their random
    features, the covariance of the conditioning features and its pseudo-inverse, the
    target's residual features) is computed once, when the first variable is tested, and
    serves every later one; each test then costs the tested variable's own features.
    Calling it gives what ``FeatureSelectRCIT.rcit`` gives for that variable.
    """

    def __init__(self, y, z, n_fourier, n_fourier2, random_state):
        self.y = np.array(y).reshape(-1, 1)
        self.random_state = random_state
        self.conditional = z is not None
        self.n_fourier = n_fourier
        self.n_fourier2 = n_fourier2
        if self.conditional:
            z = np.array(z)
            z = z[:, np.std(z, axis=0) > 0]
            if z.shape[1] == 0:
                # Nothing left to condition on: the unconditional test with its own feature count.
                self.conditional = False
                self.n_fourier2 = 5
        self.z = z if self.conditional else None
        self._side = None

    def _prepare(self):
        """The target's (and conditioning set's) side; None for a target without variance."""
        rff, normalize = FeatureSelectRCIT.random_fourier_features, FeatureSelectRCIT.normalize
        if not np.var(self.y) > 0:
            return None
        n = self.y.shape[0]
        r1 = n if n < _BANDWIDTH_ROWS else _BANDWIDTH_ROWS
        side = {"n": n, "r1": r1}
        y = normalize(self.y)
        if not self.conditional:
            f_y = normalize(rff(y, n_fourier=self.n_fourier2, sigma=_bandwidth(y, r1),
                                random_state=self.random_state))
            side["fy_c"] = _centred(f_y)
            return side
        z = normalize(self.z)
        y = np.hstack([y, z])
        sigmay, sigmaz = _bandwidth(y, r1), _bandwidth(z, r1)
        f_z = normalize(rff(z, n_fourier=self.n_fourier, sigma=sigmaz, random_state=self.random_state))
        f_y = normalize(rff(y, n_fourier=self.n_fourier2, sigma=sigmay, random_state=self.random_state))
        fz_c, fy_c = _centred(f_z), _centred(f_y)
        c_zz = (fz_c.T @ fz_c) / (n - 1)
        i_czz = np.linalg.pinv(c_zz + _RIDGE * np.eye(self.n_fourier))
        c_zy = (fz_c.T @ fy_c) / (n - 1)
        z_i_czz = f_z @ i_czz
        side.update(fz_c=fz_c, fy_c=fy_c, z_i_czz=z_i_czz, i_czz_czy=i_czz @ c_zy,
                    res_y=f_y - z_i_czz @ c_zy)
        return side

    def __call__(self, x):
        r = x.shape[0]
        x = np.array(x).reshape(-1, 1)
        if not np.var(x) > 0:
            return 1, 0
        if self._side is None:
            self._side = self._prepare() or {}
        side = self._side
        if not side:
            return 1, 0
        normalize = FeatureSelectRCIT.normalize
        x = normalize(x)
        f_x = normalize(FeatureSelectRCIT.random_fourier_features(
            x, n_fourier=self.n_fourier2, sigma=_bandwidth(x, side["r1"]), random_state=self.random_state))
        fx_c = _centred(f_x)
        c_xy = (fx_c.T @ side["fy_c"]) / (side["n"] - 1)
        if not self.conditional:
            stat = r * np.sum(c_xy ** 2)
            return _p_value(_product_weights(fx_c, side["fy_c"], r), stat), stat
        c_xz = (fx_c.T @ side["fz_c"]) / (side["n"] - 1)
        res_x = f_x - side["z_i_czz"] @ c_xz.T
        c_xy_z = c_xy - c_xz @ side["i_czz_czy"]
        stat = r * np.sum(c_xy_z ** 2)
        return _p_value(_product_weights(res_x, side["res_y"], r), stat), stat


class FeatureSelectRCIT:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_rcit"

    @staticmethod
    def normalize(x):
        """Standardise each column by its mean and population standard deviation (0 counts as 1).

        Parameters
        ----------
        x : numpy.ndarray of shape (n, m)

        Returns
        -------
        numpy.ndarray of shape (n, m)
            A new matrix; a constant column becomes zeros.
        """
        std_ = np.std(x, axis=0)
        std_[std_ == 0] = 1
        return (x - np.mean(x, axis=0)) / std_

    @staticmethod
    def random_fourier_features(x, n_fourier=25, sigma=1, random_state=None):
        """Random Fourier features of a Gaussian kernel with bandwidth ``sigma``.

        Parameters
        ----------
        x : array-like of shape (n, d)
        n_fourier : int, default=25
            Number of features k.
        sigma : float, default=1
            The kernel bandwidth; 0 counts as 1.
        random_state : int, default=None
            Seed of a generator of this call alone (numpy's process-wide one is untouched).

        Returns
        -------
        numpy.ndarray of shape (n, k)
            sqrt(2) cos(x w' + b), w normal over ``sigma``, b uniform on [0, 2 pi).
        """
        if sigma == 0:
            sigma = 1
        x = np.array(x)
        n_samples, n_features = x.shape
        rng = np.random.default_rng(random_state)
        w = (1 / sigma) * rng.normal(0, 1, size=(n_fourier, n_features))
        b = 2 * np.pi * rng.uniform(0, 1, size=(n_fourier,))
        return np.sqrt(2) * np.cos(x @ w.T + b)

    @staticmethod
    def rit(x, y, n_fourier2=5, random_state=0):
        """Randomized independence test of x and y.

        Parameters
        ----------
        x, y : array-like of n values
            ``x`` must have a ``shape``.
        n_fourier2 : int, default=5
            Random Fourier features of each of x and y.
        random_state : int, default=0
            Seed of both feature maps.

        Returns
        -------
        tuple
            (p-value, statistic); (1, 0) when x or y is constant or holds a NaN.
        """
        return _IndependenceTest(y, None, None, n_fourier2, random_state)(x)

    @staticmethod
    def rcit(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        """Randomized conditional independence test of x and y given z.

        The features of x and of y stacked with z are regressed on the random Fourier
        features of z; the statistic is n times the squared partial cross-covariance and
        its p-value that of a weighted sum of chi-square variables.

        Parameters
        ----------
        x, y : array-like of n values
            ``x`` must have a ``shape``.
        z : array-like of shape (n, d), default=None
            The conditioning variables; constant columns are left out, and without any
            column the unconditional test ``rit`` decides (with its default 5 features).
        n_fourier : int, default=25
            Random Fourier features of z.
        n_fourier2 : int, default=5
            Random Fourier features of x and of the stacked y.
        random_state : int, default=0
            Seed of every feature map.

        Returns
        -------
        tuple
            (p-value, statistic); a small p-value means x tells about y beyond z.
        """
        return _IndependenceTest(y, z, n_fourier, n_fourier2, random_state)(x)

    @staticmethod
    def _test_given(x, y, columns, n_fourier, n_fourier2, random_state):
        """The conditional test of ``y`` given the ``columns`` of ``x``, ready for several features."""
        return _IndependenceTest(y, x[:, columns], n_fourier, n_fourier2, random_state)

    @staticmethod
    def forward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, bar=None):
        """One forward run with early dropping, extending ``selected`` in place.

        Each sweep tests every remaining candidate given the selection (in ascending
        column order), adds the dependent one with the largest statistic and keeps the
        other dependent ones (p-value at most ``threshold``) as the next candidates.
        ``bar``, a progress bar, advances by one per test.

        Returns
        -------
        tuple
            (selected, step_logs): one step entry per added feature.
        """
        step_logs = []
        n_features = x.shape[1]
        candidate_features = [j for j in range(n_features) if j not in selected]
        while candidate_features:
            results = np.full((n_features, 3), np.nan)
            test = FeatureSelectRCIT._test_given(x, y, sorted(selected), n_fourier, n_fourier2, random_state)
            for j in candidate_features:
                pval, stat = test(x[:, [j]])
                results[j] = (j, pval, stat)
                if bar is not None:
                    bar.update()
            p_values, statistics = results[:, 1].copy(), results[:, 2].copy()
            survivors = results[results[:, 1] <= threshold]
            if survivors.shape[0] == 0:
                break
            survivors = survivors[np.argsort(-survivors[:, 2], kind="stable")]
            selected.append(int(survivors[0, 0]))
            step_logs.append({"selected": copy.copy(selected), "p-value": p_values, "statistic": statistics})
            candidate_features = [int(j) for j in survivors[1:, 0]]
        return selected, step_logs

    @staticmethod
    def forward_k(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, bar=None):
        """Up to ``n_forwards`` forward runs, each starting from the previous run's selection.
        ``bar``, a progress bar, advances by one per test.

        Returns
        -------
        tuple
            (selected, step_logs_forward)
        """
        selected, step_logs_forward = [], []
        for _ in range(n_forwards):
            selected_new, logs_new = FeatureSelectRCIT.forward(
                x=x, y=y, selected=copy.copy(selected), n_fourier=n_fourier, n_fourier2=n_fourier2,
                threshold=threshold, random_state=random_state, bar=bar)
            step_logs_forward.extend(logs_new)
            if len(selected_new) == len(selected):
                break
            selected = selected_new
        return selected, step_logs_forward

    @staticmethod
    def backward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, bar=None):
        """One backward pass, last added first: a feature independent of y given the rest of
        the selection (p-value above ``threshold``) is removed from ``selected`` at once.
        ``bar``, a progress bar, advances by one per test.

        Returns
        -------
        tuple
            (selected, step_logs_backward): one step entry per removed feature.
        """
        step_logs_backward = []
        n_features = x.shape[1]
        selected_init = copy.copy(selected)[::-1]
        for feature in selected_init:
            selected_temp = sorted(set(selected) - {feature})
            test = FeatureSelectRCIT._test_given(x, y, selected_temp, n_fourier, n_fourier2, random_state)
            pval, stat = test(x[:, [feature]])
            if bar is not None:
                bar.update()
            if pval > threshold:
                p_values, statistics = np.full(n_features, np.nan), np.full(n_features, np.nan)
                p_values[feature], statistics[feature] = pval, stat
                selected.remove(feature)
                step_logs_backward.append({"selected": copy.copy(selected), "p-value": p_values,
                                           "statistic": statistics})
        return selected, step_logs_backward

    @staticmethod
    def fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, bar=None):
        """Forward-backward selection with early dropping: ``forward_k``, then ``backward``.
        ``bar``, a progress bar, advances by one per test.

        Returns
        -------
        tuple
            (selected, step_logs): the selected column indices in order of addition, and
            the step entries, forward ones first.
        """
        selected, step_logs_forward = FeatureSelectRCIT.forward_k(
            x=x, y=y, n_forwards=n_forwards, n_fourier=n_fourier, n_fourier2=n_fourier2, threshold=threshold,
            random_state=random_state, bar=bar)
        selected, step_logs_backward = FeatureSelectRCIT.backward(
            x=x, y=y, selected=selected, n_fourier=n_fourier, n_fourier2=n_fourier2, threshold=threshold,
            random_state=random_state, bar=bar)
        step_logs = step_logs_forward + step_logs_backward
        return selected, step_logs

    @typed
    def run(self, dataset: str = "train", threshold: float = 1e-6, n_fourier: int = 25, n_fourier2: int = 5,
            n_forwards: int = 2, random_state: int = 0):
        """Performs feature selection using RCIT and FBEDk to identify important features based on conditional independence testing.

        The selection runs in two stages. Forward selection adds, one at a time, the
        features that still tell about the target given those already selected, dropping
        early the ones that do not; up to ``n_forwards`` runs retry the dropped features
        given the larger selection. Backward elimination then removes the selected
        features that have become redundant given the others. Every decision is a
        randomized conditional independence test (RCIT): random Fourier features of a
        Gaussian kernel give a non-parametric test of whether a feature and the target
        are independent given the selected features.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="train"
            The partition to analyse (or the name of an extra data set).
        threshold : float, default=1e-6
            Significance level of every decision: a p-value at or below it means
            dependence.
        n_fourier : int, default=25
            Random Fourier features of the conditioning set in every test.
        n_fourier2 : int, default=5
            Random Fourier features of the tested feature and of the target.
        n_forwards : int, default=2
            Largest number of forward runs.
        random_state : int, default=0
            Seed of every test.

        Returns
        -------
        ValidationResult
            - key: "data_fs_rcit"
            - data: name of the data set
            - inputs: the arguments
            - value: "step_logs", one entry per step ("selected", "p-value" and
              "statistic" per feature), and "selected", the names of the selected
              features in order of selection
            - table: each feature's label at each step ("Candidate", "Pruned" or
              "Selected"), one row per feature, one column per step
            - options: the feature-selection heat map of that table, shown by ``plot()``

        Raises
        ------
        ValueError
            Naming the features that hold text (encode them first), missing values (the
            test would find such a feature unrelated to every other: impute them first,
            with impute_missing) or infinite values; a target holding missing or infinite
            values, naming how many; and a classification target whose values are not 0
            and 1, naming them.
        """
        inputs = {"dataset": dataset, "n_forwards": n_forwards, "n_fourier": n_fourier, "n_fourier2": n_fourier2,
                  "random_state": random_state, "threshold": threshold}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        require_rows(X.shape[0], dataset)
        require_binary_target(self.dataset, dataset, y)
        X = numeric_features(X, self.dataset.feature_names, "RCIT")
        refuse_missing(X, self.dataset.feature_names, "RCIT")
        refuse_infinite(X, self.dataset.feature_names, "RCIT")
        y = np.array(y, dtype=float)
        # How many tests the search makes is known only at its end: the bar counts them.
        with progress(desc="RCIT tests", unit="test") as bar:
            selected, step_logs = self.fbedk(X, y, threshold=threshold, n_fourier=n_fourier,
                                             n_fourier2=n_fourier2, n_forwards=n_forwards,
                                             random_state=random_state, bar=bar)
        feature_names = self.dataset.feature_names
        res_value = {"step_logs": step_logs, "selected": [feature_names[j] for j in selected]}

        labels = np.full((len(step_logs), X.shape[1]), _PRUNED, dtype=object)
        for i, entry in enumerate(step_logs):
            p_values = np.asarray(entry["p-value"], dtype=float)
            labels[i, p_values <= threshold] = _CANDIDATE
            labels[i, list(entry["selected"])] = _SELECTED
        res_table = pd.DataFrame(labels, columns=feature_names)
        codes = np.vectorize(_CODES.get, otypes=[float])(labels) if labels.size else np.zeros(labels.shape)
        chart = vz.heatmap(codes)
        chart.set_yaxis(data=feature_names)
        chart.set_xaxis("Steps")
        chart.set_tooltip(precision=4)
        chart.set_title("Feature Selection (RCIT)")
        options = chart.render()

        table = res_table.T
        table.index.name = "Names"
        table.columns.name = "Steps"
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table, value=res_value,
                                options=options)
