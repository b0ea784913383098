"""Benchmark: reading an uploaded file through ClientSideFile against in-memory references.

The browser is simulated in-process: it answers every read request at once with pieces of
2 MiB, delivered through a minimal kernel message queue, so the figures measure the kernel
side alone (request, pump, checks, copy into the caller's buffer), not the network.

Run: python bench/bench_widgets_upload.py
"""

from __future__ import annotations

import collections
import io
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import IPython  # noqa: E402
import numpy as np  # noqa: E402

from kavrin.dashboard.custom_widgets.file_input import KavrinFileInput  # noqa: E402

MIB = 1024 * 1024
PIECE = 2 * MIB


class _Queue(collections.deque):
    def empty(self):
        return not self


class _Shell:
    def __init__(self, kernel):
        self.kernel = kernel
        self.display_pub = type("Publisher", (), {"parent_header": {}})()

    def set_parent(self, parent):
        pass


class _Kernel:
    def __init__(self):
        self.msg_queue = _Queue()
        self._parent_ident = {"shell": b"", "control": b""}
        self._parent = {"header": {"msg_id": "cell"}}
        self.shell = _Shell(self)

    def get_parent(self, channel="shell"):
        return self._parent

    def set_parent(self, ident, parent, channel="shell"):
        self._parent_ident[channel] = ident
        self._parent = parent

    async def do_one_iteration(self):
        self.msg_queue.popleft()()


def _upload(data):
    kernel = _Kernel()
    IPython.get_ipython = lambda: kernel.shell
    widget = KavrinFileInput()
    view = memoryview(data)

    def send(message):
        if message["method"] != "read":
            return
        request = message["args"][0]
        offset, to_do = request["offset"], request["length"]
        while to_do > 0:
            length = min(to_do, PIECE)
            content = {"id": request["id"], "file_index": 0, "offset": offset, "length": length}
            piece = view[offset:offset + length]
            kernel.msg_queue.append(
                lambda c=content, p=piece: widget.vue_upload(dict(c), [p]))
            offset += length
            to_do -= length

    widget.send = send
    widget.file_info = [{"name": "data.csv", "size": len(data), "lastModified": 0,
                         "type": "text/csv"}]
    return widget


def _best_of(repeats, func):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    size = 256 * MIB
    data = np.random.default_rng(0).integers(0, 256, size, dtype=np.uint8).tobytes()
    widget = _upload(data)

    def read_whole():
        file = widget.get_files()[0]["file_obj"]
        assert len(file.read()) == size

    def join_pieces():
        # What a reader that collects pieces and joins them would do.
        pieces = [data[o:o + PIECE] for o in range(0, size, PIECE)]
        assert len(b"".join(pieces)) == size

    def copy_once():
        # The floor: one copy of the bytes into a new buffer.
        assert len(bytearray(data)) == size

    whole = _best_of(5, read_whole)
    joined = _best_of(5, join_pieces)
    memory = _best_of(5, copy_once)
    print("whole read of %d MiB in pieces of 2 MiB" % (size // MIB))
    print("  ClientSideFile.read()   %8.1f ms  %7.0f MiB/s" % (whole * 1e3, size / MIB / whole))
    print("  slice and join pieces   %8.1f ms  %7.0f MiB/s" % (joined * 1e3, size / MIB / joined))
    print("  one copy (bytearray)    %8.1f ms  %7.0f MiB/s" % (memory * 1e3, size / MIB / memory))
    print("  ratio to slice-and-join %.2f, to one copy %.2f" % (whole / joined, whole / memory))

    small = 4096
    count = 2000
    file = widget.get_files()[0]["file_obj"]

    def many_small_reads():
        file.seek(0)
        for _ in range(count):
            file.read(small)

    def many_small_bytesio():
        stream = io.BytesIO(data)
        for _ in range(count):
            stream.read(small)

    reads = _best_of(3, many_small_reads)
    reference = _best_of(3, many_small_bytesio)
    print("%d reads of %d bytes (one request each)" % (count, small))
    print("  ClientSideFile.read(n)  %8.1f us per read" % (reads / count * 1e6))
    print("  io.BytesIO.read(n)      %8.2f us per read" % (reference / count * 1e6))
    # Each read waits at least one 10 ms poll of the kernel's message loop before its first
    # piece can arrive, so small reads are dominated by that wait.
    print("  ratio %.0f: read a file whole rather than in small reads" % (reads / reference))


if __name__ == "__main__":
    main()
