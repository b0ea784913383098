"""Progress bars of long loops: a text bar that appears only once the work has run a while."""

from __future__ import annotations

# The plain text bar, not the notebook widget: a saved, reopened or exported notebook keeps
# text output, so the finished bar still shows that the work ran to its end.
from tqdm import tqdm

# Seconds of work before a bar appears: quicker work prints nothing at all. Read at every
# call, so a process may change it.
DELAY = 2.0


def _silent_bar(total):
    return tqdm(total=total, disable=True)


class _Bar(tqdm):
    """A text bar that may be sent along with the work to the worker processes of a joblib
    backend (loky, multiprocessing, a cluster's workers).

    A worker cannot draw into this process's output, nor unpickle the stream a bar writes
    to: it gets a silent bar of the same length, whose steps go nowhere. The steps taken
    there are counted when the block that holds the bar ends without an error, so that the
    finished bar reads as the work did, at its end, whichever backend ran it.
    """

    def __reduce__(self):
        return _silent_bar, (self.total,)

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is None and self.total is not None and self.n < self.total:
            self.update(self.total - self.n)
        return super().__exit__(exc_type, exc_value, traceback)


class _Counted:
    # A class of the module rather than a closure: every joblib backend can send it to its
    # workers, the multiprocessing one (plain pickle) included.

    def __init__(self, function, bar):
        self.function = function
        self.bar = bar

    def __call__(self, *args, **kwargs):
        result = self.function(*args, **kwargs)
        self.bar.update()
        return result


def counted(function, bar):
    """``function``, advancing ``bar`` by one step after each call that returns.

    Hand it to work that may run in joblib's workers (a scorer of scikit-learn's parallel
    routines): in worker processes it advances their silent copy of the bar (see
    :func:`progress`), in this process's threads the bar itself.
    """
    return _Counted(function, bar)


def progress(iterable=None, total=None, desc=None, unit="it", delay=None):
    """A tqdm text bar over ``iterable`` (or advanced by ``update``) on the error stream.

    Parameters
    ----------
    iterable : iterable, default=None
        The loop's items; None for a bar advanced by hand with ``update(n)``.
    total : int, default=None
        The number of steps; taken from ``len(iterable)`` when None and it has one.
    desc : str, default=None
        What is counted, written before the bar.
    unit : str, default="it"
        The name of one step.
    delay : float, default=None
        Seconds before the bar appears; None takes ``DELAY``. 0 shows it from the start.

    Returns
    -------
    tqdm.tqdm
        Iterate over it, or use it as a context manager and call ``update``. The finished
        bar stays in the output; a bar that never appeared leaves nothing behind. Work that
        holds the bar may be sent to worker processes: their copies of it are silent, and a
        block that ends without an error leaves the bar at its total.
    """
    return _Bar(iterable, total=total, desc=desc, unit=unit, leave=True,
                delay=DELAY if delay is None else delay)
