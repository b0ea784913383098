"""The font that "sans-serif" means on this machine, and character widths in it."""

from __future__ import annotations

import functools
import pathlib
import shutil
import subprocess
import threading

_SEARCH_DIRS = ("/usr/share/fonts", "/usr/local/share/fonts", str(pathlib.Path.home() / ".fonts"))
_KNOWN_FILES = (("DejaVuSans.ttf", "DejaVuSans-Bold.ttf"), ("LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"))


def _fc_match(pattern):
    if shutil.which("fc-match") is None:
        return None
    try:
        found = subprocess.run(
            ["fc-match", "--format=%{file}", pattern], capture_output=True, text=True, timeout=10, check=False
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return found if found and pathlib.Path(found).is_file() else None


def _search(file_name):
    for folder in _SEARCH_DIRS:
        matches = sorted(pathlib.Path(folder).rglob(file_name)) if pathlib.Path(folder).is_dir() else []
        if matches:
            return str(matches[0])
    return None


@functools.lru_cache(maxsize=None)
def sans_serif_fonts():
    """``(family, regular_file, bold_file)`` of the sans-serif font browsers here use, or None.

    Browsers on Linux ask fontconfig what "sans-serif" is; asking the same keeps exported
    images in the same font as the notebook.
    """
    regular, bold = _fc_match("sans-serif"), _fc_match("sans-serif:bold")
    if regular is None:
        for regular_name, bold_name in _KNOWN_FILES:
            regular, bold = _search(regular_name), _search(bold_name)
            if regular:
                break
    if regular is None:
        return None
    try:
        from PIL import ImageFont

        family = ImageFont.truetype(regular, 100).getname()[0]
    except (ImportError, OSError):
        return None
    return family, regular, bold or regular


class TextWidths:
    """Advance widths of characters at a 100 px font size, measured once per character."""

    def __init__(self):
        self._lock = threading.Lock()
        self._known = set()
        self._fonts = None
        fonts = sans_serif_fonts()
        if fonts is not None:
            from PIL import ImageFont

            self._fonts = {"regular": ImageFont.truetype(fonts[1], 100), "bold": ImageFont.truetype(fonts[2], 100)}

    def missing(self, text):
        """Widths of the characters of ``text`` not measured before: ``{"regular": {...}, "bold": {...}}``."""
        if self._fonts is None:
            return None
        with self._lock:
            new = set(text) - self._known
            if not new:
                return None
            self._known |= new
        return {
            kind: {char: round(font.getlength(char), 2) for char in new if char.isprintable() or char == " "}
            for kind, font in self._fonts.items()
        }
