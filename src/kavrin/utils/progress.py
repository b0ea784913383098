"""Progress bars of long loops: a text bar that appears only once the work has run a while."""

from __future__ import annotations

# The plain text bar, not the notebook widget: a saved, reopened or exported notebook keeps
# text output, so the finished bar still shows that the work ran to its end.
from tqdm import tqdm

# Seconds of work before a bar appears: quicker work prints nothing at all. Read at every
# call, so a process may change it.
DELAY = 2.0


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
        bar stays in the output; a bar that never appeared leaves nothing behind.
    """
    return tqdm(iterable, total=total, desc=desc, unit=unit, leave=True,
                delay=DELAY if delay is None else delay)
