"""Storage of registered data sets in the tracking store: one run per data set, with its tables and schema as artifacts."""

from __future__ import annotations

import datetime
import functools
import json
import os
import re
import zoneinfo

import numpy as np
import pandas as pd
from pyarrow.fs import LocalFileSystem

from kavrin.utils.constants import KAVRIN_DATASET_TAG
from kavrin.utils.helper import NumpyEncoder, convert_timestamp_to_datetime
from kavrin.utils.naming import check_registered_name
from kavrin.utils.registry import OWNER_TAG
from kavrin.utils.store import all_pages, artifact_folder, discard_run, has_artifacts, is_complete
from kavrin.utils.validation import missing_as_nan

NAME_TAG = "kavrin.dataset_name"
USER_TAGS_TAG = "kavrin.user_tags"
# Set ("True") when the user tags were too large for one store tag: the store tag then holds
# the entries that fit, and the whole tags are read from the registered schema.
TAGS_IN_SCHEMA_TAG = "kavrin.user_tags_in_schema"
# Written, with the same id as :data:`kavrin.utils.registry.OWNER_TAG`, on the registrations an
# experiment makes of its own data sets (``Experiment.register_dataset``). The version before it
# also wrote an experiment's id as the owner of a data set a user registered, when the
# experiment unlinked it or was reset: an owner id without this mark proves nothing by itself.
OWNER_MARK_TAG = "kavrin.owner_written_by_experiment"
# MLflow refuses longer tag values; the tags also travel in the schema artifact.
_MAX_TAG_LENGTH = 8000

DATA_FILE = "data.parquet"
SCHEMA_FILE = "meta_info.json"
INFO_FILE = "dataset.json"


def validate_registered_name(name, new=True):
    """Refuse names that could change a file path or are not safe as a file name."""
    check_registered_name(name, "dataset", new=new)


def dataset_experiment_id(client, create):
    """Return the id of the experiment holding registered data sets (None when absent and not created)."""
    experiment = client.get_experiment_by_name(KAVRIN_DATASET_TAG)
    if experiment is None:
        if not create:
            return None
        return client.create_experiment(KAVRIN_DATASET_TAG, tags={"register_purpose": "True"})
    if experiment.lifecycle_stage == "deleted":
        if not create:
            return None
        client.restore_experiment(experiment.experiment_id)
    return experiment.experiment_id


def _files_there(run, client):
    # Before runs were marked, a data set's run was ended once all its files were uploaded.
    return run.info.status == "FINISHED" and has_artifacts(run, client, DATA_FILE, SCHEMA_FILE, INFO_FILE)


def _all_registered_runs(client, experiment_id):
    if experiment_id is None:
        return []
    # Names are compared here, not in a filter string, so no user text reaches the query.
    runs = all_pages(client.search_runs, experiment_ids=[experiment_id], filter_string="",
                     order_by=["attributes.start_time DESC"])
    return [run for run in runs
            if NAME_TAG in run.data.tags and is_complete(run, lambda old: _files_there(old, client))]


def registered_runs(client, experiment_id):
    """The completely registered data sets, newest first: the newest run of each name."""
    newest = {}
    for run in _all_registered_runs(client, experiment_id):
        newest.setdefault(run.data.tags[NAME_TAG], run)
    return list(newest.values())


def discard_superseded(client, experiment_id):
    """Remove the complete runs that a newer complete run of their name replaces, and return
    the newest run of each name, newest first.

    A registration that replaces another removes it once the new one is complete; a process
    killed, or a store that refused the removal, in between leaves the old run behind,
    already out of every listing and load. Call it while holding the registration lock.
    """
    newest = {}
    for run in _all_registered_runs(client, experiment_id):
        name = run.data.tags[NAME_TAG]
        if name in newest:
            discard_run(client, run)
        else:
            newest[name] = run
    return list(newest.values())


def runs_named(client, experiment_id, name):
    """Every complete run registered under ``name``, newest first."""
    return [run for run in _all_registered_runs(client, experiment_id) if run.data.tags.get(NAME_TAG) == name]


def registered_names(client):
    """The names of the completely registered data sets."""
    return {run.data.tags[NAME_TAG] for run in registered_runs(client, dataset_experiment_id(client, create=False))}


def registration_owner(client, name):
    """Whose the data set registered under ``name`` is: ``(registered, owner, marked)``.

    ``owner`` is the run tag :data:`kavrin.utils.registry.OWNER_TAG` of its registration: the
    id of a dashboard experiment, "" for a data set that a user registered (from the library
    or the registry hub), and None for a registration that carries no such tag (made before
    registrations named their owner). ``marked`` tells whether the experiment's own
    registration wrote that id (:data:`OWNER_MARK_TAG`); an id written by the version before,
    which also put it on data sets users registered, is not marked.
    """
    runs = runs_named(client, dataset_experiment_id(client, create=False), name)
    if not runs:
        return False, None, False
    tags = runs[0].data.tags
    owner = tags.get(OWNER_TAG)
    return True, owner, bool(owner) and tags.get(OWNER_MARK_TAG) == owner


def registered_tags(client, name):
    """The tags of the data set registered under ``name``, as it is listed (see
    :func:`listing_row`), or None when no data set of that name is registered."""
    runs = runs_named(client, dataset_experiment_id(client, create=False), name)
    return listing_row(runs[0], client)["Tags"] if runs else None


def _still_registered(client, run):
    """Whether ``run`` is still in the store, not deleted. A registration that replaces or
    deletes another deletes its run before it removes the run's files."""
    from mlflow.exceptions import MlflowException

    try:
        return client.get_run(run.info.run_id).info.lifecycle_stage == "active"
    except MlflowException:
        return False


def read_registered(client, name, read):
    """``read(folder)`` on the folder of the files of the data set registered under ``name``
    (None when they are not on this disk); ``(False, None)`` when no data set of that name is
    registered, else ``(True, what read returned)``.

    Another process may replace the registration meanwhile: once the new one is complete it
    removes the old one's files, maybe while they are read. Such a read starts over on the
    newest registration of the name, so that the caller gets the old registration or the new
    one, whole, never a mixture nor an error about a file that was removed.
    """
    experiment_id = dataset_experiment_id(client, create=False)
    while True:
        runs = [] if experiment_id is None else runs_named(client, experiment_id, name)
        if not runs:
            return False, None
        try:
            content = read(artifact_folder(runs[0], client))
        except OSError:
            if _still_registered(client, runs[0]):
                raise
            continue
        # Files removed during the read may have been taken as absent (an optional one).
        if _still_registered(client, runs[0]):
            return True, content


def registered_protected_features(client, name):
    """The protected features of the data set registered under ``name``, read from its small
    description file, without reading its tables; empty when none is registered or its files
    are not on this disk."""
    def read(folder):
        if folder is None:
            return []
        return list(read_json(os.path.join(folder, INFO_FILE)).get("protected_features") or [])

    return read_registered(client, name, read)[1] or []


def user_tags_run_tags(tags):
    """The store tags that carry a registration's user tags.

    Their JSON goes into one store tag; when it is longer than the store accepts, that tag
    holds the top-level entries that fit (the shortest first) and a second tag says that the
    whole tags live in the registered schema, from which :func:`listing_row` reads them.
    """
    text = json.dumps(tags, cls=NumpyEncoder)
    if len(text) <= _MAX_TAG_LENGTH:
        return {USER_TAGS_TAG: text}
    kept, size = {}, 2
    for key, value in sorted(tags.items(), key=lambda item: len(json.dumps(item, cls=NumpyEncoder))):
        entry = len(json.dumps({key: value}, cls=NumpyEncoder))
        if size + entry > _MAX_TAG_LENGTH:
            break
        kept[key] = value
        size += entry
    return {USER_TAGS_TAG: json.dumps(kept, cls=NumpyEncoder), TAGS_IN_SCHEMA_TAG: "True"}


def listing_row(run, client=None):
    """The listing row of a registered data set; with ``client``, tags too large for the store
    are read whole from the registered schema."""
    tags = run.data.tags
    listed = None
    if client is not None and tags.get(TAGS_IN_SCHEMA_TAG) == "True":
        folder = artifact_folder(run, client)
        if folder is not None:
            listed = read_json(os.path.join(folder, SCHEMA_FILE)).get("tags")
    if listed is None:
        listed = json.loads(tags.get(USER_TAGS_TAG, "null")) or {}
    if not isinstance(listed, dict):
        listed = {"tags": listed}
    for key in ("data_splits", "splitted"):
        if key in tags:
            listed[key] = tags[key]
    moment = run.info.end_time or run.info.start_time
    return {"Name": tags[NAME_TAG], "Updated Time": convert_timestamp_to_datetime(moment), "Tags": listed}


class _ObjectEncoder(NumpyEncoder):
    def default(self, o):
        try:
            return super().default(o)
        except TypeError:
            return str(o)


def _arrow_accepts(column):
    import pyarrow as pa

    try:
        array = pa.array(column, from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        return False
    except NotImplementedError:
        # A Timestamp whose zone gives no offset past the year 9999 (zoneinfo's UTC of the
        # year 12000): pandas raises as Arrow asks it for one.
        return False
    return not pa.types.is_timestamp(array.type) or _arrow_keeps_date_times(column, array)


def _arrow_keeps_date_times(column, array):
    """Whether ``array``, Arrow's timestamps of the object column ``column``, holds each of
    its date-times as it is. Arrow shows them all in one zone, the first's (a Kolkata time beside
    Berlin ones comes back at Berlin's clock, on another day maybe), keeps no fraction finer
    than its unit, and reads a pandas Timestamp as the Python date-time it also is, which
    cannot show a clock past the years 1 to 9999 (the year 12000 of a column at seconds, or
    9999-12-31 23:59:59 UTC in Berlin): such a one comes back in 1970 or 1972. And pandas
    cannot show a column of a time zone with rules (Europe/Berlin, not UTC nor a fixed
    offset) holding an instant before its nanoseconds begin in 1677, such as datetime.min as
    an unknown start: it ends the process (a segmentation fault) or raises a KeyError such as
    '+0630' as soon as it reads the column's cells. Such a column is written cell by cell
    instead."""
    kind = array.type
    late = False
    if kind.tz is not None and not _FIXED_ZONE.fullmatch(kind.tz):
        # Arrow holds the instants, counted in UTC at its unit: told without a cell's clock.
        import pyarrow.compute as pc

        extremes = pc.min_max(array.cast("int64")).as_py()
        if extremes["min"] is not None and extremes["min"] * _NANOSECONDS[kind.unit] < _FIRST_RULED.value:
            return False
        late = extremes["max"] is not None and extremes["max"] * _NANOSECONDS[kind.unit] > _LAST_NANOSECOND
    zones = set()
    for cell in column[column.notna()].tolist():
        zones.add(None if getattr(cell, "tzinfo", None) is None else str(cell.tzinfo))
        if isinstance(cell, pd.Timestamp) and (not 1 <= cell.year <= 9999 or (kind.unit != "ns" and cell.nanosecond)):
            return False
        if late and _off_zone_rules(cell):
            return False
        if _offset_of_seconds(cell):
            return False
    return len(zones) <= 1


# The zones Arrow names that pandas places without rules: UTC and fixed offsets ("+05:30").
_FIXED_ZONE = re.compile(r"UTC|[+-]\d\d:\d\d")
# The first instant pandas places on the clock of a zone with rules.
_FIRST_RULED = pd.Timestamp.min.tz_localize("UTC")
_FIRST_RULED_CLOCK = _FIRST_RULED.ceil("us").tz_localize(None).to_pydatetime()
# Arrow's instants in nanoseconds since 1970 in UTC (as Python's integers, which hold any year),
# and the calendar's last one.
_NANOSECONDS = {"s": 10 ** 9, "ms": 10 ** 6, "us": 10 ** 3, "ns": 1}
_LAST_NANOSECOND = int(pd.Timestamp(datetime.datetime.max).as_unit("us").asm8.view("i8")) * 1000 + 999


def _off_zone_rules(cell):
    """Whether pandas, showing the zoned date-time ``cell`` by the rules of its zone, may
    bring it down or show another clock than the cell's own: an instant before
    :data:`_FIRST_RULED`; or a Python date-time whose instant lies past the calendar in UTC
    (datetime.max west of UTC), whose clock there by its zone's rules may lie past the
    calendar too where the cell's offset is not its zone's (pytz's LMT-4:43 of
    ``datetime.max.replace(tzinfo=...)`` in Santiago). Told without a clock of the zone: the
    instant of datetime.min east of UTC lies in the year 0, which no Python date-time holds."""
    if isinstance(cell, pd.Timestamp):
        return cell.tz is not None and cell < _FIRST_RULED
    offset = cell.utcoffset() if isinstance(cell, datetime.datetime) else None
    if offset is None:
        return False
    clock = cell.replace(tzinfo=None)
    return clock - _FIRST_RULED_CLOCK < offset or clock - datetime.datetime.max > offset


# Cells of the date and time family in mixed columns are written as text with their kind,
# so that they load back as the very objects they were, not as their text.
def _timestamp_text(cell):
    zone = None if cell.tz is None else _zone_name(str(cell.tz))
    if 1 <= cell.year <= 9999:
        return [cell.isoformat(), zone]
    # A clock past the calendar, whose text pandas neither writes nor reads right: the instant
    # as NumPy writes it, at the cell's unit, in UTC for a zoned one.
    moment = cell if cell.tz is None else cell.tz_convert("UTC").tz_localize(None)
    return [np.datetime_as_string(moment.to_datetime64(), unit=cell.unit) + ("" if zone is None else "+00:00"), zone]


@functools.lru_cache(maxsize=None)
def _zone_name(name):
    """``name``, the name of a time zone, if pandas finds the zone by it again; else None, and
    the offset the text of a time writes is the zone it loads in (pytz's fixed offsets are
    named "pytz.FixedOffset(120)", which names no zone)."""
    try:
        pd.Timestamp(0, tz=name)
    except (KeyError, TypeError, ValueError):
        return None
    return name


# The text of such an instant: a year of five digits or more, or before the year 1.
_FAR_TEXT = re.compile(r"((?:-\d+|\d{5,})-\d\d-\d\dT[\d:.]+)(\+00:00)?")


def _timestamp(payload):
    text, zone = payload
    far = _FAR_TEXT.fullmatch(text)
    if far is not None:
        cell = pd.Timestamp(np.datetime64(far.group(1)))
        cell = cell if far.group(2) is None else cell.tz_localize("UTC")
    else:
        cell = pd.Timestamp(text)
    return cell if zone is None else cell.tz_convert(zone)


def _zone_payload(zone, cell):
    """How to find the time zone ``zone`` of the date-time ``cell`` again: a zoneinfo zone by
    its key, a pytz zone by its name and, for one with rules, the offsets and name of the
    part of it the cell was given (pytz gives each part a zone of its own, such as Berlin's
    LMT+0:53 of ``datetime.min.replace(tzinfo=...)``); None for any other zone, found again
    as the fixed offset the cell has."""
    key = getattr(zone, "key", None)
    if isinstance(zone, zoneinfo.ZoneInfo) and key is not None:
        return ["zoneinfo", key]
    if callable(getattr(zone, "localize", None)) and isinstance(getattr(zone, "zone", None), str):
        import pytz

        if isinstance(zone, pytz.tzinfo.DstTzInfo):
            return ["pytz", zone.zone, int(cell.utcoffset().total_seconds()), int(cell.dst().total_seconds()),
                    cell.tzname()]
        return ["pytz", zone.zone]
    return None


def _found_zone(payload):
    """The zone :func:`_zone_payload` describes, or None where it is not found here."""
    if payload is None:
        return None
    try:
        if payload[0] == "zoneinfo":
            return zoneinfo.ZoneInfo(payload[1])
        import pytz

        name, *part = payload[1:]
        if not part:
            return pytz.timezone(name)
        offset, dst, part_name = part
        return pytz.tzinfo.unpickler(name, offset, dst, part_name)
    except (ImportError, KeyError, ValueError, OSError, zoneinfo.ZoneInfoNotFoundError):
        return None


def _clock_text(cell):
    """A zoned date-time as its clock, its fold, its offset and its zone: Python's text of a
    zoned date-time names its offset only, and pandas reads none of a zone's first offsets
    (Berlin's +00:53:28 of datetime.min) right. A Timestamp also keeps its unit and the
    nanoseconds that its Python clock cannot hold."""
    clock = cell.to_pydatetime(warn=False) if isinstance(cell, pd.Timestamp) else cell
    offset = clock.utcoffset()
    text = {"clock": clock.replace(tzinfo=None).isoformat(), "fold": clock.fold,
            "offset": offset // datetime.timedelta(microseconds=1), "zone": _zone_payload(clock.tzinfo, clock)}
    if isinstance(cell, pd.Timestamp):
        text.update(unit=cell.unit, nanosecond=cell.nanosecond)
    return text


def _zoned_datetime(payload):
    clock = datetime.datetime.fromisoformat(payload["clock"]).replace(fold=payload["fold"])
    offset = datetime.timedelta(microseconds=payload["offset"])
    zone = _found_zone(payload["zone"])
    if zone is not None:
        cell = clock.replace(tzinfo=zone)
        # The instant it was, also where this zone's rules are no longer those it was written under.
        if cell.utcoffset() == offset:
            return cell
    return clock.replace(tzinfo=datetime.timezone(offset))


def _zoned_timestamp(payload):
    """A zoned Timestamp written as its clock (:func:`_clock_text`), at its unit and with its
    nanoseconds; one written before they were kept, at microseconds."""
    stamp = pd.Timestamp(_zoned_datetime(payload))
    if payload.get("unit") is not None:
        stamp = stamp.as_unit(payload["unit"])
    if payload.get("nanosecond"):
        stamp += pd.Timedelta(payload["nanosecond"], "ns")
    return stamp


def _offset_of_seconds(cell):
    """Whether the date-time ``cell`` is off UTC by an offset of seconds, as a zone's
    first offset is (Berlin's +00:53:28 of 1677): pandas writes the text of such a
    Timestamp garbled ("+00193:53:28", its nanoseconds inside the offset), reads the
    offset of no such text, and shows such an instant of a typed column of the zone at the
    whole minutes of pytz's offset."""
    try:
        offset = cell.utcoffset() if isinstance(cell, datetime.datetime) else None
    except NotImplementedError:
        # A Timestamp past the calendar, whose zone (zoneinfo's, UTC's too) gives no offset of
        # it: it is written as the instant it is (see _timestamp_text).
        return False
    return offset is not None and bool(offset % datetime.timedelta(minutes=1))


def _zoned_cell(cell):
    """Whether ``cell`` is written as its clock (:func:`_clock_text`): a zoned Python
    date-time, or a zoned Timestamp before the instants pandas places on a zone's clock or
    at an offset of seconds."""
    if isinstance(cell, pd.Timestamp):
        # Asked of its zone only where it is zoned: a zoneinfo zone names no offset of a
        # Timestamp past the calendar.
        return cell.tz is not None and (_off_zone_rules(cell) or _offset_of_seconds(cell))
    return isinstance(cell, datetime.datetime) and cell.utcoffset() is not None


_CELL_KINDS = (
    # Most specific first: a pandas Timestamp is a datetime, a datetime is a date.
    ("timestamp", pd.Timestamp, _timestamp_text, _timestamp),
    ("timedelta64", pd.Timedelta, lambda cell: int(cell.value), lambda payload: pd.Timedelta(payload, unit="ns")),
    ("datetime", datetime.datetime, datetime.datetime.isoformat, datetime.datetime.fromisoformat),
    ("date", datetime.date, datetime.date.isoformat, datetime.date.fromisoformat),
    ("time", datetime.time, datetime.time.isoformat, datetime.time.fromisoformat),
    ("timedelta", datetime.timedelta,
     lambda cell: [cell.days, cell.seconds, cell.microseconds],
     lambda payload: datetime.timedelta(*payload)),
)
_READERS = {kind: read for kind, _, _, read in _CELL_KINDS}
_READERS["zoned datetime"] = _zoned_datetime
_READERS["zoned timestamp"] = _zoned_timestamp


def _stored_cell(cell):
    """``(kind, payload)`` of one cell; the kind is None for a cell that JSON holds as it is."""
    if isinstance(cell, np.datetime64):
        cell = pd.Timestamp(cell)
    elif isinstance(cell, np.timedelta64):
        cell = pd.Timedelta(cell)
    if cell is pd.NaT:
        return "nat", None
    if _zoned_cell(cell):
        return ("zoned timestamp" if isinstance(cell, pd.Timestamp) else "zoned datetime"), _clock_text(cell)
    for kind, cell_type, write, _ in _CELL_KINDS:
        if isinstance(cell, cell_type):
            return kind, write(cell)
    return None, cell


def _loaded_cell(kind, payload):
    if kind is None:
        return payload
    if kind == "nat":
        return pd.NaT
    return _READERS[kind](payload)


def write_frame(frame, path):
    """Write a table as Parquet.

    Object columns that mix value types (numbers or dates beside texts, as mixed columns
    do), which Parquet cannot hold, go to a JSON file beside it, so numbers stay numbers,
    dates dates and texts texts.
    """
    mixed = [column for column in frame.columns if frame[column].dtype == object and not _arrow_accepts(frame[column])]
    frame.drop(columns=mixed).to_parquet(path, index=False)
    if mixed:
        values, kinds = {}, {}
        for column in mixed:
            stored = [_stored_cell(cell) for cell in frame[column].tolist()]
            values[column] = [payload for _, payload in stored]
            kinds[column] = [kind for kind, _ in stored]
        content = {"columns": list(frame.columns), "values": values, "kinds": kinds}
        with open(path + ".objects.json", "w") as handle:
            json.dump(content, handle, cls=_ObjectEncoder)


def _ruled_cells(column):
    """A datetime64 column of a zone with rules (as the version before wrote datetime.min
    given in Europe/Berlin) as Timestamps, where it holds an instant before those pandas
    places on that zone's clock, which pandas cannot show; else the column as it is."""
    zone = column.dt.tz
    # A zone of one offset at every instant (UTC, "+05:30" as pandas reads it back) has no rules
    # to place such an instant by: pandas shows it.
    if zone.utcoffset(None) is not None:
        return column
    # The instants at the column's unit, NaT the least of them.
    counts = pd.DatetimeIndex(column).asi8
    counts = counts[counts != np.iinfo(np.int64).min]
    if not len(counts) or int(counts.min()) * _NANOSECONDS[column.dt.unit] >= _FIRST_RULED.value:
        return column
    held = zone
    try:
        zone = zoneinfo.ZoneInfo(str(zone))
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        zone = None
    first = _FIRST_RULED.tz_localize(None)
    cells = []
    for moment in column.dt.tz_convert("UTC").dt.tz_localize(None).array:
        if moment is pd.NaT:
            cells.append(moment)
        elif moment >= first:
            cells.append(moment.tz_localize("UTC").tz_convert(held))
        elif zone is None:
            # Without the zone's rules here: the instant it is, in UTC.
            cells.append(moment.tz_localize("UTC"))
        else:
            # The zone's first offset (its local mean time), which it kept until long after 1677.
            offset = zone.utcoffset(datetime.datetime(1, 1, 2))
            try:
                cells.append(pd.Timestamp((moment + offset).to_pydatetime().replace(tzinfo=zone)))
            except (OverflowError, ValueError):
                cells.append(moment.tz_localize("UTC"))
    return pd.Series(cells, index=column.index, dtype=object, name=column.name)


def read_frame(path):
    # Opened by Arrow itself: given pandas' Python file object, Arrow's reading threads let go of it
    # later, and one that does so while the interpreter exits aborts the process.
    frame = pd.read_parquet(os.path.abspath(path), filesystem=LocalFileSystem()).reset_index(drop=True)
    for name in frame.columns:
        if isinstance(frame[name].dtype, pd.DatetimeTZDtype):
            frame[name] = _ruled_cells(frame[name])
    # Parquet keeps a missing text as None: read it back as the NaN of the table written, so
    # that the same steps give the same data in memory and after a registration.
    for name in frame.columns:
        column = frame[name]
        values = missing_as_nan(column)
        if values is not column:
            frame[name] = values
    if os.path.exists(path + ".objects.json"):
        with open(path + ".objects.json") as handle:
            content = json.load(handle)
        # Files written before kinds were kept hold plain values only.
        kinds = content.get("kinds", {})
        for column, values in content["values"].items():
            column_kinds = kinds.get(column, [None] * len(values))
            frame[column] = pd.Series([_loaded_cell(kind, value) for kind, value in zip(column_kinds, values)],
                                      dtype=object)
        frame = frame[content["columns"]]
    return frame


def write_json(content, path):
    with open(path, "w") as handle:
        json.dump(content, handle, cls=NumpyEncoder)


def read_json(path):
    with open(path) as handle:
        return json.load(handle)


def extra_file(position):
    return os.path.join("extra", "extra_%d.parquet" % position)


def protected_file(position=None):
    return os.path.join("protected", "main.parquet" if position is None else "extra_%d.parquet" % position)
