"""Browser file upload: files stay in the browser and are read into the kernel piece by piece."""

from __future__ import annotations

import asyncio
import copy
import io
import sys

import ipyvuetify as v
import traitlets

from kavrin.dashboard.custom_widgets._events import change_callback, check_change_event

try:
    import nest_asyncio
except ModuleNotFoundError:
    has_nest_asyncio = False
else:
    has_nest_asyncio = True

# The id the next file object takes: unique in the process, across all widgets, never reused.
chunk_listener_id = 0

_SLEEP_INTERVAL = 0.01

_NEST_ASYNCIO_MISSING = (
    "nest_asyncio is required for FileInput when an event loop is already running in the "
    "current thread, please run 'pip install nest_asyncio'."
)

# The piece size lives in the browser alone: the kernel asks for any length and the template
# answers with pieces of at most 2 MiB, each one browser read of a slice of the file.
_FILE_INPUT = """
<template>
  <div>
    <v-file-input v-model="myfiles" show-size show-counter outlined clearable dense chips
                  :disabled="disabled" :multiple="multiple" :counter="multiple"
                  :webkitdirectory="directory" :directory="directory" :accept="accept"
                  :class="class_" :style="style_" :loading="loading" :hide-details="hide_details"
                  :show-size="show_size" :placeholder="placeholder" @change="setFiles">
    </v-file-input>
    <v-progress-linear v-if="show_progress && (total_progress > 0 || progress_indeterminate)"
                       :indeterminate="progress_indeterminate"
                       :value="progress_indeterminate ? 0 : total_progress">
    </v-progress-linear>
  </div>
</template>
<script>
module.exports = {
  created() {
    this.chunk_size = 2 * 1024 * 1024;
    this.native_file_info = [];
  },
  methods: {
    setFiles(e) {
      if (!e) {
        this.native_file_info = [];
        this.file_info = [];
        return;
      }
      this.native_file_info = Array.isArray(e) ? e : [e];
      this.file_info = this.native_file_info.map((file) => ({
        name: file.name,
        size: file.size,
        lastModified: file.lastModified,
        type: file.type,
      }));
    },
    jupyter_clear() {
      this.myfiles = undefined;
      this.setFiles(false);
    },
    jupyter_read(chunk) {
      const { id, file_index, offset, length } = chunk;
      const file = this.native_file_info[file_index];
      const send = async () => {
        let to_do = length;
        let sub_offset = offset;
        while (to_do > 0) {
          const sub_length = Math.min(to_do, this.chunk_size);
          const bytes = await file.slice(sub_offset, sub_offset + sub_length).arrayBuffer();
          this.upload({ id, file_index, offset: sub_offset, length: sub_length }, [bytes]);
          to_do -= sub_length;
          sub_offset += sub_length;
        }
      };
      send();
    },
  },
};
</script>
"""


class KavrinFileInput(v.VuetifyTemplate):
    """A file input whose files stay in the browser until the kernel reads them.

    Selecting files publishes only their descriptions ("name", "size", "lastModified",
    "type") to ``file_info``; :meth:`get_files` hands out one readable, seekable file object
    per selected file, and reading it pulls the bytes from the browser in pieces of at most
    2 MiB. Every change of the selection increments ``version``, resets the progress
    statistics and calls the callback registered with :meth:`on_event`.

    Examples
    --------
    >>> upload = KavrinFileInput(accept=".csv", multiple=False)  # doctest: +SKIP
    >>> upload                                                    # doctest: +SKIP
    >>> # after the user has picked a file, in a later cell; one read() is one request:
    >>> data = upload.get_files()[0]["file_obj"].read()          # doctest: +SKIP
    >>> frame = pandas.read_csv(io.BytesIO(data))                 # doctest: +SKIP
    """

    data = traitlets.Unicode("{myfiles: undefined}").tag(sync=True)
    file_info = traitlets.List().tag(sync=True)
    version = traitlets.Int(0).tag(sync=True)
    multiple = traitlets.Bool(True).tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)
    directory = traitlets.Bool(False).tag(sync=True)
    accept = traitlets.Unicode("").tag(sync=True)
    total_progress = traitlets.Int(0).tag(sync=True)
    show_progress = traitlets.Bool(False).tag(sync=True)
    progress_indeterminate = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    loading = traitlets.Bool(False).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    show_size = traitlets.Bool(False).tag(sync=True)
    placeholder = traitlets.Unicode("").tag(sync=True)

    total_size_inner = 0
    total_progress_inner = 0

    def __init__(self, **kwargs):
        self.chunk_listeners = {}
        self.stats = []
        super().__init__(**kwargs)
        # A read nests the running loop. Readied now, in an earlier loop iteration than any
        # read (a read from an event handler shares its iteration with other callbacks), the
        # loop keeps those callbacks when a read nests it.
        if _has_running_loop() and has_nest_asyncio:
            nest_asyncio.apply()

    def on_event(self, event, func):
        """Register ``func(widget, "change", file_info)``, called on every selection change.

        Parameters
        ----------
        event : str
            Must be "change"; any other name raises ``ValueError`` and keeps the callback
            in force.
        func : callable
            Receives this widget, the event name and the new list of file descriptions.
        """
        check_change_event(event)
        self.vue_change_func = change_callback(self, event, func)

    @traitlets.default("template")
    def _template(self):
        return _FILE_INPUT

    @traitlets.observe("file_info")
    def _file_info_changed(self, change):
        self.version += 1
        self.reset_stats()
        # A selection change before anyone listens is not an error: the version and the
        # statistics above already record it.
        callback = getattr(self, "vue_change_func", None)
        if callback is not None:
            callback(self.file_info)

    def update_stats(self, file_index, bytes_read):
        """Count ``bytes_read`` more bytes received for ``file_index`` and publish the progress.

        ``total_progress`` is the whole-number percentage (ties to even) of the selected
        bytes received so far, written only when it changes.
        """
        self.stats[file_index] += bytes_read
        if not self.total_size_inner:
            return
        percentage = round(sum(self.stats) / self.total_size_inner * 100)
        if percentage != self.total_progress_inner:
            self.total_progress_inner = percentage
            self.total_progress = percentage

    def get_files(self, timeout=30):
        """Return one entry per selected file, in selection order.

        Parameters
        ----------
        timeout : float, default=30
            Seconds a read of the returned file objects waits for each piece.

        Returns
        -------
        list of dict
            A copy of each file description with "file_obj" added: a :class:`ClientSideFile`
            reading that file from the browser.
        """
        files = []
        for index, description in enumerate(self.file_info):
            entry = copy.deepcopy(description)
            entry["file_obj"] = ClientSideFile(self, index, timeout=timeout)
            files.append(entry)
        return files

    def clear(self):
        """Reset the statistics and ask the browser to empty its selection."""
        self.reset_stats()
        self.send({"method": "clear", "args": []})

    def reset_stats(self):
        """Zero the received-byte counts and the progress for the current selection."""
        self.stats = [0] * len(self.file_info)
        self.total_progress = 0
        self.total_progress_inner = 0
        self.total_size_inner = sum(description["size"] for description in self.file_info)

    def vue_upload(self, content, buffers):
        """Receive one piece from the browser and queue it on the file object that asked for it."""
        listener = self.chunk_listeners.get(content["id"])
        if listener is None:
            return
        if listener.version != self.version:
            # The selection changed since that file object was made: its bytes belong to
            # files the browser no longer holds for it.
            del self.chunk_listeners[content["id"]]
            return
        listener.handle_chunk(content, buffers[0])


class ClientSideFile(io.RawIOBase):
    """A readable, seekable raw stream over one file that stays in the browser.

    Each read sends one read request to the browser and waits, pumping the kernel's message
    loop, until the answering pieces have arrived and been copied into the caller's buffer.

    Parameters
    ----------
    widget : KavrinFileInput
        The upload widget whose current selection holds the file.
    file_index : int
        Index of the file in the widget's ``file_info``.
    timeout : float, default=30
        Seconds a read waits for each piece before it fails with "Timeout".
    """

    def __init__(self, widget, file_index, timeout=30):
        global chunk_listener_id
        super().__init__()
        self.id = chunk_listener_id
        self.widget = widget
        self.version = widget.version
        self.file_index = file_index
        self.timeout = timeout
        self.valid = True
        self.offset = 0
        self.size = widget.file_info[file_index]["size"]
        self.chunk_queue = []
        widget.chunk_listeners[self.id] = self
        chunk_listener_id += 1

    def handle_chunk(self, content, buffer):
        """Queue one arriving piece: its description with its bytes under "buffer"."""
        content["buffer"] = buffer
        self.chunk_queue.append(content)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        """Move the position; it is not bounded by the file's length. Returns the new position."""
        if whence == io.SEEK_SET:
            self.offset = offset
        elif whence == io.SEEK_CUR:
            self.offset = self.offset + offset
        elif whence == io.SEEK_END:
            self.offset = self.size + offset
        else:
            raise ValueError("whence " + str(whence) + " invalid")
        return self.offset

    def tell(self):
        return self.offset

    def readall(self):
        """Read from the position to the end of the file with one read request."""
        return self.read(max(self.size - self.offset, 0))

    def readinto(self, buffer):
        """Fill ``buffer`` from the current position and return the number of bytes placed."""
        if not self.valid:
            raise Exception("Invalid file state")
        view = memoryview(buffer).cast("B")
        remaining = max(self.size - self.offset, 0)
        n = min(remaining, len(view))
        request_offset = self.offset
        self.widget.send(
            {
                "method": "read",
                "args": [
                    {"file_index": self.file_index, "offset": request_offset, "length": n, "id": self.id}
                ],
            }
        )
        limit = self.timeout / _SLEEP_INTERVAL
        if _has_running_loop():
            if not has_nest_asyncio:
                raise RuntimeError(_NEST_ASYNCIO_MISSING)
            nest_asyncio.apply()
        asyncio.run(self._wait_for_pieces(view, request_offset, n, limit))
        return n

    async def _wait_for_pieces(self, view, request_offset, n, limit):
        bytes_read = 0
        while bytes_read < n:
            iterations = 0
            while not self.chunk_queue:
                iterations += 1
                if self.version != self.widget.version:
                    self.valid = False
                    raise Exception("File changed")
                if iterations > limit:
                    self.valid = False
                    raise Exception("Timeout")
                await asyncio.sleep(_SLEEP_INTERVAL)
                await process_messages()
            piece = self.chunk_queue[0]
            length = self._checked_length(piece, request_offset + bytes_read, n - bytes_read)
            view[bytes_read:bytes_read + length] = piece["buffer"]
            self.chunk_queue.pop(0)
            bytes_read += length
            self.offset += length
            self.widget.update_stats(self.file_index, length)
            await process_messages()

    def _checked_length(self, piece, expected_offset, at_most):
        # A piece that does not continue the current request (a late answer to an earlier,
        # interrupted read, or a browser that sliced past the end) would put stale bytes
        # into the caller's buffer: refuse it and forget everything queued with it.
        length = piece.get("length")
        buffer = memoryview(piece["buffer"]).cast("B")
        if (
            piece.get("file_index") != self.file_index
            or piece.get("offset") != expected_offset
            or type(length) is not int
            or not 0 < length <= at_most
            or buffer.nbytes != length
        ):
            self.valid = False
            self.chunk_queue.clear()
            raise Exception(
                "Unexpected piece: file %r, offset %r, length %r, %d bytes (expected file %d, "
                "offset %d, at most %d bytes)"
                % (piece.get("file_index"), piece.get("offset"), length, buffer.nbytes,
                   self.file_index, expected_offset, at_most)
            )
        piece["buffer"] = buffer
        return length


def _has_running_loop():
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


async def process_messages():
    """Let the notebook kernel handle the messages queued so far, one iteration at a time.

    The shell's re-parenting of output is suspended meanwhile, and the parent identity and
    header of the running cell are restored afterwards, so that the cell's later output stays
    attributed to it.
    """
    import IPython
    from jupyter_client.session import extract_header

    shell = IPython.get_ipython()
    kernel = getattr(shell, "kernel", None)
    if kernel is None:
        raise RuntimeError("Reading a file from the browser needs a running notebook kernel.")
    # ipykernel 6 keeps one parent per channel; the reading cell is a shell request.
    saved_ident = kernel._parent_ident["shell"]
    saved_parent = kernel.get_parent("shell")
    had_own_set_parent = "set_parent" in vars(shell)
    saved_set_parent = shell.set_parent

    def _ignore_set_parent(*args):
        return None

    try:
        shell.set_parent = _ignore_set_parent
        while not kernel.msg_queue.empty():
            await kernel.do_one_iteration()
    finally:
        kernel.set_parent(saved_ident, saved_parent)
        header = extract_header(saved_parent)
        for publisher in (sys.stdout, sys.stderr, shell.display_pub):
            if hasattr(publisher, "parent_header"):
                publisher.parent_header = header
        if had_own_set_parent:
            shell.set_parent = saved_set_parent
        else:
            del shell.set_parent
