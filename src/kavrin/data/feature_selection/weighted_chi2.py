"""The distribution function of a positively weighted sum of chi-square variables by the
Lindsay-Pilla-Basak moment method, on momentchi2's own steps."""

from __future__ import annotations

import math
import warnings

import numpy as np
from momentchi2 import hbe
from momentchi2 import utilities as _steps


def _cumulants(coeff, p):
    """The cumulants 1 ... 2p of the weighted sum: 2^(i-1) (i-1)! sum(coeff^i).

    momentchi2 0.1.8 computes these with ``np.math.factorial``, which NumPy 2 removed, so its
    ``lpb4`` fails at this step whatever its input; this is the only step taken over.
    """
    index = np.arange(1, 2 * p + 1)
    kappa = np.zeros(len(index))
    for i in range(len(index)):
        kappa[i] = (2 ** (index[i] - 1)) * math.factorial(index[i] - 1) * _steps.sum_of_powers(index[i], coeff)
    return kappa


def lpb4(coeff, x, p=4):
    """Distribution function of ``sum(coeff[i] * chi2_1)`` at ``x`` (Lindsay-Pilla-Basak).

    The same computation as momentchi2's ``lpb4``, whose other steps it calls: ``p``
    moments are matched by a mixture of ``p`` gamma distributions. With fewer than ``p``
    weights it warns and uses the Hall-Buckley-Eagleson approximation (``hbe``).

    Parameters
    ----------
    coeff : list or numpy.ndarray
        The weights, all greater than 0.
    x : float, list or numpy.ndarray
        The quantiles, all greater than 0.
    p : int, default=4
        Number of moments matched.

    Returns
    -------
    float, list or numpy.ndarray
        The probabilities, in the form of ``x`` (a list for a list).

    Raises
    ------
    Exception
        If a weight or a quantile is not greater than 0 (momentchi2's messages); the root
        finding and the linear algebra raise their own errors where the moments admit no
        mixture.
    """
    if isinstance(coeff, list):
        coeff = np.array(coeff)
    is_list = False
    if not isinstance(x, float) and isinstance(x, list):
        is_list = True
        x = np.array(x)
    if not _steps.checkCoeffAllPositive(coeff):
        raise Exception(_steps.getCoeffError(coeff))
    if not _steps.checkXAllPositive(x):
        raise Exception(_steps.getXError(x))
    if len(coeff) < p:
        warnings.warn("Pathological case, less than " + str(p) + " : running hbe instead.")
        values = hbe(coeff, x)
        return values.tolist() if is_list else values
    moments = _steps.get_moments_from_cumulants(_cumulants(coeff, p))
    lambdatilde_1 = _steps.get_lambdatilde_1(moments[0], moments[1])
    lambdatilde_p = _steps.get_lambdatilde_p(lambdatilde_1, p, moments, 1e-9)
    M_p = _steps.deltaNmat_applied(lambdatilde_p, moments, p)
    # Replaces the last column of M_p, which the Vandermonde system then reads, as in momentchi2.
    mu_poly_coeff = _steps.get_Stilde_poly_coeff(M_p)
    mu_roots = _steps.get_real_poly_roots(mu_poly_coeff)
    pi_vec = _steps.gen_and_solve_VDM_system(M_p, mu_roots)
    values = _steps.get_mixed_pval_vec(x, mu_roots, pi_vec, lambdatilde_p)
    return values.tolist() if is_list else values
