"""Names that become part of file names: one rule for registered data sets, models and results."""

from __future__ import annotations

import re

# Characters no common file system takes in a file name (Windows refuses the printable ones).
_UNSAFE_CHARACTERS = re.compile(r'[/\\<>:"|?*\x00-\x1f\x7f]')
# Characters that would make a name reach another folder, or hide a character in a listing.
_PATH_CHARACTERS = re.compile(r"[/\\\x00-\x1f\x7f]")
_DOT_RUN = re.compile(r"\.{2,}")
_END_CHARACTERS = " ."
# Bytes in a file name on common file systems.
LONGEST_FILE_NAME = 255
# Characters in the name of an experiment of the tracking store, which refuses longer ones.
LONGEST_EXPERIMENT_NAME = 500
_SHOWN = 60


def shown_name(name):
    """``name`` quoted for a message, cut short when long."""
    text = repr(name)
    return text if len(text) <= _SHOWN else text[: _SHOWN - 4] + "...'"


def _path_problem(name):
    if name == "":
        return "a registered name cannot be empty"
    if _PATH_CHARACTERS.search(name) or ".." in name:
        return "a registered name cannot contain '/', '\\', '..' or control characters"
    return None


def _file_name_problem(name, suffix):
    problem = _path_problem(name)
    if problem is not None:
        return problem
    if _UNSAFE_CHARACTERS.search(name):
        return 'a registered name cannot contain any of < > : " | ? *'
    if name[0] in _END_CHARACTERS or name[-1] in _END_CHARACTERS:
        return "a registered name cannot start or end with a blank or '.'"
    longest = LONGEST_FILE_NAME - len(suffix.encode("utf-8"))
    if len(name.encode("utf-8")) > longest:
        return "a registered name cannot be longer than %d bytes in UTF-8, as it becomes a file name" % longest
    return None


def check_registered_name(name, kind, suffix="", new=True):
    """Refuse a name that is not safe as a registered name.

    Parameters
    ----------
    name : str
        The name.
    kind : str
        What is named ("dataset", "model", "result"), for the message.
    suffix : str, default=""
        What is appended to the name to make its file name (".pkl", ".json").
    new : bool, default=True
        Whether the name is about to be registered. A name under which something is looked
        up only has to stay inside its folder, so that names registered under earlier rules
        can still be found; a new name must also be a portable file name (see
        :func:`safe_file_part`) that fits in a file name with ``suffix``.

    Raises
    ------
    ValueError
        "Invalid <kind> name <name>: <reason>.", for an empty name, one with "/", "\\", ".."
        or control characters, and for new names also one with any of < > : " | ? *, one
        that starts or ends with a blank or ".", or one too long for a file name.
    """
    problem = _file_name_problem(name, suffix) if new else _path_problem(name)
    if problem is not None:
        raise ValueError("Invalid %s name %s: %s." % (kind, shown_name(name), problem))


def check_name_length(name, kind, characters, utf8_bytes, reason):
    """Refuse a new name longer than ``characters`` characters or ``utf8_bytes`` bytes in UTF-8,
    with the message of :func:`check_registered_name` and ``reason`` (why the limits hold)
    after the limits."""
    if len(name) > characters or len(name.encode("utf-8")) > utf8_bytes:
        raise ValueError("Invalid %s name %s: a new %s name cannot be longer than %d characters or %d bytes in "
                         "UTF-8, %s." % (kind, shown_name(name), kind, characters, utf8_bytes, reason))


# What joins names in the dashboard experiment's list tags (its data sets and models).
LIST_SEPARATOR = ","


def check_listed_name(name, kind):
    """Refuse a name that would be split where a dashboard experiment lists names.

    Parameters
    ----------
    name : str
        The name: an experiment's, or a data set's that an experiment names its processed
        data set after.
    kind : str
        What is named ("experiment", "dataset"), for the message.

    Raises
    ------
    ValueError
        "Invalid <kind> name <name>: ...", for a name holding ",".
    """
    if LIST_SEPARATOR in name:
        raise ValueError("Invalid %s name %s: it cannot contain %r, as the processed dataset named after it could "
                         "never be linked to an experiment (%r separates the linked names)."
                         % (kind, shown_name(name), LIST_SEPARATOR, LIST_SEPARATOR))


def safe_file_part(text, default="file", suffix=""):
    """``text`` made safe as part of a file name, by the rule of registered names.

    Characters that a file system refuses become "_", runs of dots become one dot, blanks
    and dots at either end go, and the text is cut to fit in a file name with ``suffix``.
    A text that is safe already comes back unchanged.

    Parameters
    ----------
    text : str
        The text.
    default : str, default="file"
        What to return when nothing is left of ``text``.
    suffix : str, default=""
        What will be appended to make the file name.

    Returns
    -------
    str
    """
    safe = _DOT_RUN.sub(".", _UNSAFE_CHARACTERS.sub("_", text)).strip(_END_CHARACTERS)
    longest = LONGEST_FILE_NAME - len(suffix.encode("utf-8"))
    encoded = safe.encode("utf-8")
    if len(encoded) > longest:
        safe = encoded[:longest].decode("utf-8", "ignore").rstrip(_END_CHARACTERS)
    return safe or default
