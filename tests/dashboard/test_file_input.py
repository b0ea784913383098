"""Browser file upload: the widget, the file object's reads and the kernel message pump.

The browser half is played by ``FakeBrowser``, which answers read requests the way the
template does (pieces of at most 2 MiB, in order), and the kernel by ``FakeKernel``, whose
message queue holds the browser's messages until the pump hands them to the widget.
"""

from __future__ import annotations

import collections
import io
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.custom_widgets import file_input
from kavrin.dashboard.custom_widgets.file_input import ClientSideFile, KavrinFileInput

HERE = Path(__file__).resolve().parent
MIB = 1024 * 1024
PIECE = 2 * MIB


class FakeStream:
    parent_header = {"msg_id": "before"}


class FakeShell:
    """The parts of ipykernel's shell that the pump touches."""

    def __init__(self, kernel):
        self.kernel = kernel
        self.display_pub = FakeStream()
        self.parents = []

    def set_parent(self, parent):
        self.parents.append(parent)


class FakeKernel:
    """ipykernel 6's kernel as the pump sees it: per-channel parents and a message queue."""

    def __init__(self):
        self.msg_queue = _Queue()
        self.shell = FakeShell(self)
        self.cell = {"header": {"msg_id": "cell"}}
        self._parent_ident = {"shell": [b"cell-ident"], "control": b""}
        self._parents = {"shell": self.cell, "control": {}}
        self.iterations = 0

    def get_parent(self, channel="shell"):
        return self._parents[channel]

    def set_parent(self, ident, parent, channel="shell"):
        self._parent_ident[channel] = ident
        self._parents[channel] = parent
        if channel == "shell":
            self.shell.set_parent(parent)

    async def do_one_iteration(self):
        # Like the kernel, each message becomes the parent while its handler runs.
        self.iterations += 1
        self.set_parent([b"comm-ident"], {"header": {"msg_id": "comm"}})
        handler = self.msg_queue.popleft()
        handler()


class _Queue(collections.deque):
    def empty(self):
        return not self


class FakeBrowser:
    """The template's half of the protocol, over files held as bytes."""

    def __init__(self, widget, kernel):
        self.widget, self.kernel = widget, kernel
        self.files = []
        self.messages = []
        self.answer = self.pieces
        widget.send = self.receive

    def select(self, *files):
        self.files = list(files)
        self.widget.file_info = [
            {"name": "file%d.csv" % i, "size": len(data), "lastModified": 1700000000000 + i,
             "type": "text/csv"}
            for i, data in enumerate(files)
        ]

    def receive(self, message):
        self.messages.append(message)
        if message["method"] == "read":
            for content, data in self.answer(message["args"][0]):
                self.deliver(content, data)
        elif message["method"] == "clear":
            self.kernel.msg_queue.append(lambda: setattr(self.widget, "file_info", []))

    def pieces(self, request):
        to_do, offset = request["length"], request["offset"]
        while to_do > 0:
            length = min(to_do, PIECE)
            content = {"id": request["id"], "file_index": request["file_index"], "offset": offset,
                       "length": length}
            yield content, self.files[request["file_index"]][offset:offset + length]
            to_do -= length
            offset += length

    def deliver(self, content, data):
        self.kernel.msg_queue.append(
            lambda: browser_event(self.widget, "upload", dict(content), [memoryview(data)])
        )

    @property
    def requests(self):
        return [m["args"][0] for m in self.messages if m["method"] == "read"]


@pytest.fixture
def kernel(monkeypatch):
    import IPython

    fake = FakeKernel()
    monkeypatch.setattr(IPython, "get_ipython", lambda: fake.shell)
    return fake


@pytest.fixture
def streams(monkeypatch):
    """Kernel-like output streams; set in the test itself, since pytest's capture replaces them
    between a fixture and its test."""

    def install():
        monkeypatch.setattr(sys, "stdout", FakeStream())
        monkeypatch.setattr(sys, "stderr", FakeStream())

    return install


@pytest.fixture
def browser(kernel):
    return FakeBrowser(KavrinFileInput(), kernel)


def _random_bytes(size, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8).tobytes()


# -- the widget -------------------------------------------------------------------------------

def test_the_widget_starts_with_its_documented_traits():
    widget = KavrinFileInput(accept=".csv", multiple=False)
    assert widget.accept == ".csv" and widget.multiple is False
    assert widget.data == "{myfiles: undefined}" and widget.file_info == [] and widget.version == 0
    assert (widget.total_progress, widget.show_progress, widget.hide_details) == (0, False, True)
    assert widget.chunk_listeners == {} and widget.stats == []
    assert widget.total_size_inner == 0 and widget.total_progress_inner == 0
    assert "upload" in widget.events
    for fragment in ["jupyter_read(chunk)", "jupyter_clear()", "2 * 1024 * 1024", "this.upload(",
                     '@change="setFiles"', 'v-model="myfiles"', ":webkitdirectory=\"directory\""]:
        assert fragment in widget.template, fragment
    assert "v-html" not in widget.template


def test_a_selection_change_counts_resets_statistics_and_calls_the_latest_callback(browser, calls):
    widget = browser.widget
    widget.on_event("change", lambda *args: calls.append(("first",)))
    widget.on_event("change", calls.record)
    browser.select(b"a,b\n1,2\n", b"x\n")
    assert widget.version == 1
    assert widget.stats == [0, 0] and widget.total_size_inner == 10
    assert calls == [(widget, "change", widget.file_info)]
    assert [d["name"] for d in calls[0][2]] == ["file0.csv", "file1.csv"]


def test_a_selection_change_before_any_callback_is_still_counted(browser):
    browser.select(b"abc")
    assert browser.widget.version == 1 and browser.widget.total_size_inner == 3


def test_an_event_other_than_change_is_refused(browser, calls):
    browser.widget.on_event("change", calls.record)
    with pytest.raises(ValueError):
        browser.widget.on_event("upload", print)
    browser.select(b"a")
    assert len(calls) == 1


def test_clearing_resets_statistics_and_the_browser_publishes_an_empty_selection(browser, kernel,
                                                                                calls):
    widget = browser.widget
    browser.select(b"0123456789")
    widget.get_files()[0]["file_obj"].read(4)
    widget.on_event("change", calls.record)
    widget.clear()
    assert browser.messages[-1] == {"method": "clear", "args": []}
    assert widget.stats == [0] and widget.total_progress == 0
    kernel.msg_queue.popleft()()
    assert widget.file_info == [] and widget.version == 2 and widget.stats == []
    assert widget.total_size_inner == 0 and calls == [(widget, "change", [])]


def test_get_files_hands_out_copies_with_new_file_objects_each_call(browser):
    widget = browser.widget
    assert widget.get_files() == [] and widget.chunk_listeners == {}
    browser.select(b"first", b"second!")
    first, second = widget.get_files(timeout=5), widget.get_files()
    assert [entry["name"] for entry in first] == ["file0.csv", "file1.csv"]
    assert first[0]["size"] == 5 and first[1]["file_obj"].file_index == 1
    assert first[0]["file_obj"].timeout == 5 and second[0]["file_obj"].timeout == 30
    first[0]["name"] = "changed"
    assert widget.file_info[0]["name"] == "file0.csv"
    ids = [entry["file_obj"].id for entry in first + second]
    assert ids == list(range(ids[0], ids[0] + 4)) and ids[-1] == file_input.chunk_listener_id - 1
    assert set(widget.chunk_listeners) == set(ids)
    # Earlier file objects keep working while the selection is unchanged.
    assert first[1]["file_obj"].read() == b"second!"


def test_pieces_for_unknown_or_outdated_file_objects_are_dropped(browser):
    widget = browser.widget
    browser.select(b"abcdef")
    stale = widget.get_files()[0]["file_obj"]
    piece = {"id": stale.id, "file_index": 0, "offset": 0, "length": 3}
    browser_event(widget, "upload", {**piece, "id": 10**9}, [b"abc"])
    assert stale.chunk_queue == []
    browser.select(b"new")
    browser_event(widget, "upload", dict(piece), [b"abc"])
    assert stale.chunk_queue == [] and stale.id not in widget.chunk_listeners


# -- reads ------------------------------------------------------------------------------------

def test_read_pulls_a_whole_file_with_one_request_in_pieces_of_two_mebibytes(browser, kernel):
    data = _random_bytes(5 * MIB)
    browser.select(data)
    received = []
    original = ClientSideFile.handle_chunk
    file = browser.widget.get_files()[0]["file_obj"]
    file.handle_chunk = lambda content, buffer: (received.append(content["length"]),
                                                original(file, content, buffer))
    assert file.read() == data
    assert browser.requests == [{"file_index": 0, "offset": 0, "length": 5 * MIB, "id": file.id}]
    assert list(browser.requests[0]) == ["file_index", "offset", "length", "id"]
    assert received == [PIECE, PIECE, MIB]
    assert file.tell() == file.size == 5 * MIB and file.chunk_queue == []


@pytest.mark.parametrize(
    "size, position, size_asked, requested",
    [
        (100, 96, 10, 4),       # a read near the end asks for what is left
        (100, 10, 20, 20),
        (0, 0, -1, 0),          # an empty file still sends one request, of length 0
        (100, 100, -1, 0),      # at the end
        (100, 150, -1, 0),      # past the end
        (100, 150, 10, 0),
    ],
)
def test_a_read_asks_for_at_most_the_bytes_left(browser, size, position, size_asked, requested):
    data = bytes(range(100))[:size]
    browser.select(data)
    file = browser.widget.get_files()[0]["file_obj"]
    file.seek(position)
    assert file.read(size_asked) == data[position:position + requested]
    assert [r["length"] for r in browser.requests] == [requested]
    assert browser.requests[0]["offset"] == position
    assert file.tell() == position + requested


def test_readinto_fills_a_caller_buffer_and_works_with_buffered_readers(browser):
    browser.select(b"name,value\nalpha,1\nbeta,2\n")
    file = browser.widget.get_files()[0]["file_obj"]
    assert file.readable() and file.seekable() and not file.writable()
    target = bytearray(4)
    assert file.readinto(target) == 4 and target == b"name"
    file.seek(0)
    assert io.BufferedReader(file).read().decode().splitlines()[1] == "alpha,1"


@pytest.mark.parametrize(
    "moves, positions",
    [
        ([(-10, io.SEEK_END), (0, io.SEEK_CUR), (5, io.SEEK_CUR)], [90, 90, 95]),
        ([(30, io.SEEK_SET), (-40, io.SEEK_CUR)], [30, -10]),
        ([(50, io.SEEK_END)], [150]),
    ],
)
def test_seek_moves_the_position_without_bounds(browser, moves, positions):
    browser.select(bytes(100))
    file = browser.widget.get_files()[0]["file_obj"]
    assert [file.seek(offset, whence) for offset, whence in moves] == positions
    assert file.tell() == positions[-1]


def test_seek_refuses_an_unknown_whence(browser):
    browser.select(b"abc")
    file = browser.widget.get_files()[0]["file_obj"]
    with pytest.raises(ValueError, match="^whence 3 invalid$"):
        file.seek(0, 3)
    assert file.tell() == 0


def test_progress_counts_all_selected_bytes(browser):
    widget = browser.widget
    browser.select(bytes(3 * MIB), bytes(MIB))
    published = []
    widget.observe(lambda change: published.append(change["new"]), "total_progress")
    widget.get_files()[0]["file_obj"].read()
    assert published == [50, 75] and widget.stats == [3 * MIB, 0]


def test_progress_rounds_ties_to_even_and_counts_bytes_read_twice(browser):
    widget = browser.widget
    browser.select(bytes(8))
    widget.update_stats(0, 1)
    assert widget.total_progress == 12
    widget.update_stats(0, 2)
    assert widget.total_progress == 38
    file = widget.get_files()[0]["file_obj"]
    file.read()
    file.seek(0)
    file.read()
    assert widget.total_progress == round(19 / 8 * 100)


def test_two_file_objects_read_one_after_the_other_keep_their_own_bytes(browser):
    browser.select(b"first file", b"second file")
    first, second = (entry["file_obj"] for entry in browser.widget.get_files())
    assert first.read(5) == b"first"
    assert second.read() == b"second file"
    assert first.read() == b" file"


# -- failed reads -----------------------------------------------------------------------------

def test_a_read_that_gets_no_piece_times_out_and_the_file_object_stays_invalid(browser, kernel):
    browser.select(b"abc")
    browser.answer = lambda request: []
    file = browser.widget.get_files(timeout=0)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout$"):
        file.read()
    assert file.valid is False and kernel.iterations == 0
    with pytest.raises(Exception, match="^Invalid file state$"):
        file.read()
    assert len(browser.requests) == 1
    assert file.seek(1) == 1 and file.tell() == 1


def test_the_wait_limit_is_per_piece_and_pumps_while_waiting(browser, kernel):
    browser.select(b"abc")
    browser.answer = lambda request: []
    kernel.msg_queue.extend([lambda: None] * 3)
    file = browser.widget.get_files(timeout=0.03)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout$"):
        file.read()
    assert kernel.iterations == 3 and not kernel.msg_queue


def test_a_selection_change_during_a_read_fails_it_with_file_changed(browser):
    widget = browser.widget
    browser.select(b"old contents")
    file = widget.get_files()[0]["file_obj"]
    browser.answer = lambda request: browser.kernel.msg_queue.append(
        lambda: browser.select(b"new contents!")) or []
    with pytest.raises(Exception, match="^File changed$"):
        file.read()
    assert file.valid is False
    browser.answer = browser.pieces
    with pytest.raises(Exception, match="^Invalid file state$"):
        file.read()
    assert widget.get_files()[0]["file_obj"].read() == b"new contents!"


def test_pieces_queued_before_a_selection_change_still_complete_the_read(browser):
    browser.select(b"contents")

    def answer_then_change(request):
        yield from browser.pieces(request)
        browser.kernel.msg_queue.append(lambda: browser.select(b"other"))

    browser.answer = answer_then_change
    file = browser.widget.get_files()[0]["file_obj"]
    assert file.read() == b"contents"
    assert file.valid is True and browser.widget.version == 2


def test_a_file_object_of_an_earlier_selection_sends_its_request_then_fails(browser):
    widget = browser.widget
    browser.select(b"old")
    file = widget.get_files()[0]["file_obj"]
    browser.select(b"newer")
    browser.answer = lambda request: []
    with pytest.raises(Exception, match="^File changed$"):
        file.read()
    assert browser.requests[-1] == {"file_index": 0, "offset": 0, "length": 3, "id": file.id}
    # The browser answers from its current selection; the widget discards those pieces and
    # forgets the file object with the first of them.
    browser_event(widget, "upload", {"id": file.id, "file_index": 0, "offset": 0, "length": 3},
                  [b"new"])
    assert file.id not in widget.chunk_listeners and file.chunk_queue == []


@pytest.mark.parametrize(
    "tamper",
    [
        pytest.param(lambda content, data: ({**content, "offset": content["offset"] + 1}, data),
                     id="offset"),
        pytest.param(lambda content, data: ({**content, "file_index": 1}, data), id="file"),
        pytest.param(lambda content, data: ({**content, "length": content["length"] + 1},
                                            data + b"!"), id="longer-than-asked"),
        pytest.param(lambda content, data: (content, data[:-1]), id="short-buffer"),
        pytest.param(lambda content, data: ({**content, "length": 0}, b""), id="empty"),
    ],
)
def test_a_piece_that_does_not_continue_the_request_invalidates_the_file(browser, tamper):
    data = bytes(range(256)) * (3 * MIB // 256)
    browser.select(data, b"other file")

    def answer(request):
        pieces = list(browser.pieces(request))
        # The first piece is sound and is copied; the second is not.
        return [pieces[0], tamper(*pieces[1])] + pieces[2:]

    browser.answer = answer
    file = browser.widget.get_files()[0]["file_obj"]
    with pytest.raises(Exception, match="^Unexpected piece"):
        file.read()
    assert file.valid is False and file.chunk_queue == []
    assert file.tell() == PIECE
    with pytest.raises(Exception, match="^Invalid file state$"):
        file.read()


def test_late_pieces_of_an_interrupted_read_are_not_copied_into_the_next_one(browser, kernel):
    browser.select(b"0123456789")
    file = browser.widget.get_files()[0]["file_obj"]
    real_iteration = kernel.do_one_iteration

    async def interrupted():
        raise KeyboardInterrupt

    browser.answer = lambda request: []
    kernel.msg_queue.append(lambda: None)
    kernel.do_one_iteration = interrupted
    with pytest.raises(KeyboardInterrupt):
        file.read(4)
    kernel.do_one_iteration = real_iteration
    kernel.msg_queue.clear()
    # The answer to the interrupted request for bytes 0-3 arrives after the next request.
    file.seek(4)
    browser.answer = lambda request: [({"id": file.id, "file_index": 0, "offset": 0, "length": 4},
                                       b"0123")] + list(browser.pieces(request))
    with pytest.raises(Exception, match="^Unexpected piece"):
        file.read(4)
    assert file.valid is False


def test_a_running_event_loop_without_nest_asyncio_fails_after_the_request(browser, monkeypatch):
    import asyncio

    browser.select(b"abc")
    file = browser.widget.get_files()[0]["file_obj"]
    monkeypatch.setattr(file_input, "has_nest_asyncio", False)

    async def read_inside_a_loop():
        return file.read()

    with pytest.raises(RuntimeError, match="^nest_asyncio is required for FileInput when an event "
                                           "loop is already running in the current thread"):
        asyncio.run(read_inside_a_loop())
    assert len(browser.requests) == 1 and file.valid is True


def test_a_read_inside_a_running_event_loop_nests_through_nest_asyncio(tmp_path):
    # nest_asyncio patches asyncio for the whole process, so this runs in a process of its own.
    script = textwrap.dedent(
        """
        import asyncio, sys
        sys.path[:0] = [%r, %r]
        from tests.dashboard import test_file_input as t
        import IPython
        kernel = t.FakeKernel()
        IPython.get_ipython = lambda: kernel.shell
        browser = t.FakeBrowser(t.KavrinFileInput(), kernel)
        browser.select(b"x" * (t.PIECE + 5))
        file = browser.widget.get_files()[0]["file_obj"]

        async def main():
            return file.read()

        data = asyncio.run(main())
        sys.__stdout__.write("%%d %%d" %% (len(data), kernel.iterations))
        """
        % (str(HERE.parents[1]), str(HERE.parents[1] / "src"))
    )
    # Away from the repository, so the script finds the tests package by its path alone.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(PIECE + 5), "2"]



def test_a_read_in_an_event_handler_leaves_the_kernel_loop_working(tmp_path):
    # A click handler runs as one of several callbacks of one loop iteration; a read there
    # nests the loop. The widget, built earlier in the running loop (by a cell), has the loop
    # ready for nesting by then, so the outer iteration does not lose its other callbacks.
    script = textwrap.dedent(
        """
        import asyncio, sys
        sys.path[:0] = [%r, %r]
        from tests.dashboard import test_file_input as t
        import IPython
        kernel = t.FakeKernel()
        IPython.get_ipython = lambda: kernel.shell
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)

        async def cell():
            return t.KavrinFileInput()

        widget = loop.run_until_complete(cell())
        browser = t.FakeBrowser(widget, kernel)
        browser.select(b"abc")
        file = widget.get_files()[0]["file_obj"]
        done = []
        loop.call_soon(lambda: done.append(file.read()))
        loop.call_soon(lambda: done.append("other"))
        loop.call_soon(lambda: done.append("another"))
        loop.call_later(0.5, loop.stop)
        loop.run_forever()
        sys.__stdout__.write(" ".join(sorted(map(repr, done))))
        """
        % (str(HERE.parents[1]), str(HERE.parents[1] / "src"))
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # The other callbacks may run while the read waits; none is lost.
    assert done.stdout.split() == ["'another'", "'other'", "b'abc'"]

# -- the message pump -------------------------------------------------------------------------

def test_the_pump_handles_every_queued_message_and_restores_the_cell_parent(kernel, streams):
    import asyncio

    streams()
    handled = []
    kernel.msg_queue.extend([lambda: handled.append(1), lambda: handled.append(2)])
    shell = kernel.shell
    asyncio.run(file_input.process_messages())
    assert handled == [1, 2] and kernel.iterations == 2
    # Re-parenting went to the sink while messages ran; the cell is the parent again.
    assert shell.parents == []
    assert kernel._parent_ident["shell"] == [b"cell-ident"] and kernel.get_parent() is kernel.cell
    for publisher in (sys.stdout, sys.stderr, shell.display_pub):
        assert publisher.parent_header == {"msg_id": "cell"}
    assert "set_parent" not in vars(shell)
    shell.set_parent({"header": {}})
    assert shell.parents == [{"header": {}}]


def test_the_pump_restores_the_parent_when_a_message_fails(kernel, streams):
    import asyncio

    streams()
    def fail():
        raise RuntimeError("handler failed")

    kernel.msg_queue.extend([fail, lambda: None])
    with pytest.raises(RuntimeError, match="handler failed"):
        asyncio.run(file_input.process_messages())
    assert kernel.get_parent() is kernel.cell and sys.stdout.parent_header == {"msg_id": "cell"}
    assert "set_parent" not in vars(kernel.shell) and len(kernel.msg_queue) == 1


def test_the_pump_needs_a_kernel(monkeypatch):
    import asyncio

    import IPython

    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    with pytest.raises(RuntimeError, match="needs a running notebook kernel"):
        asyncio.run(file_input.process_messages())
