"""The stores the command reads: journal files and directories of them,
as journal-remote writes them, and the rsyslog route's crashes.log; a
record each, as the fields the command shows."""

import datetime
import json
import os
import re
import subprocess


TRUSTED = ("_EXE", "_UID", "_COMM", "_BOOT_ID", "_MACHINE_ID")
# The fields a record keeps from the device's journal to the collector's:
# two copies of one record agree on all of them.
IDENTITY = ("_MACHINE_ID", "_BOOT_ID", "__MONOTONIC_TIMESTAMP",
            "__REALTIME_TIMESTAMP", "_HOSTNAME", "SYSLOG_PID", "_PID", "MESSAGE")

# The handler's two texts: the canary's, and the legacy entry point's.
CANARY = re.compile(r"^stack smashing detected: (.*) terminated\(\)$")
LEGACY = re.compile(r"^(.*): stack smashing attack in function .*\(\)$")


def program_of(text):
    for pattern in (CANARY, LEGACY):
        match = pattern.match(text)
        if match:
            return match.group(1) or "(no name)"
    return None


class Failure(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def utc(microseconds):
    moment = datetime.datetime.fromtimestamp(microseconds / 1e6, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


JOURNAL_MAGIC = b"LPKSHHRH"
JOURNAL_SUFFIXES = (".journal", ".journal~")


def is_journal_file(path):
    """Whether PATH is a journal file: by its name, or by its first bytes."""
    if path.endswith(JOURNAL_SUFFIXES):
        return True
    try:
        with open(path, "rb") as file:
            return file.read(len(JOURNAL_MAGIC)) == JOURNAL_MAGIC
    except OSError:
        return False


def journal_files(store):
    """The journal files of a directory and of its immediate
    subdirectories, archived ones included, as journalctl --directory
    finds them."""
    found = []
    try:
        with os.scandir(store) as entries:
            for entry in entries:
                if entry.is_file() and entry.name.endswith(JOURNAL_SUFFIXES):
                    found.append(entry.path)
                elif entry.is_dir():
                    with os.scandir(entry.path) as inner:
                        found += [e.path for e in inner
                                  if e.is_file() and e.name.endswith(JOURNAL_SUFFIXES)]
    except OSError as error:
        raise Failure(1, f"{error.filename or store}: {error.strerror}"
                         f"{readable_hint(error)}") from error
    if not found:
        raise Failure(1, f"{store}: holds no journal file (*.journal), in it or in its "
                         "subdirectories, and no crashes.log")
    return sorted(found)


# What to do where a store cannot be read for want of permission.
PERMISSION_HINT = ("; journal-remote's store is readable by root and by the group "
                   "systemd-journal-remote (its files are 0640): run as root, or as a "
                   "member of that group (adduser USER systemd-journal-remote)")


def readable_hint(error):
    return PERMISSION_HINT if isinstance(error, PermissionError) else ""


def journal_records(paths, since, until):
    # Each file on its own, and the times compared here: a collector's file
    # holds many devices' records in the order they came, not in time order,
    # and journalctl, which merges files and seeks to a time as if each were
    # in time order, skips some of them.
    for path in paths:
        for record in file_records(path):
            seconds = record.pop("seconds")
            if (since is None or seconds >= since) and (until is None or seconds <= until):
                yield record


def file_records(path):
    # --all: a field over 4,096 bytes comes whole, not as null.
    command = ["journalctl", f"--file={path}", "--output=json", "--all",
               "--no-pager", "SYSLOG_IDENTIFIER=ssp"]
    try:
        said = subprocess.run(command, capture_output=True, text=True,
                              errors="replace", check=False)
    except OSError as error:
        raise Failure(1, f"journalctl: {error.strerror}") from error
    if said.returncode != 0:
        if not os.path.exists(path):
            return  # rotated away while it was read: its new name is read too
        why = said.stderr.strip() or "journalctl failed"
        hint = PERMISSION_HINT if "ermission denied" in why else ""
        raise Failure(1, f"{path}: {why}{hint}")
    for number, line in enumerate(said.stdout.splitlines(), 1):
        try:
            yield journal_record(json.loads(line))
        except (ValueError, TypeError, KeyError, AttributeError) as error:
            # Shown, not skipped: no record may hide the rest, nor itself.
            yield {"seconds": 0.0, "time": utc(0), "host": "(unknown)", "pid": "-",
                   "text": "", "trusted": {}, "form": None, "key": (path, number),
                   "unreadable": f"record {number} of {path} could not be read: {error!r}"}


def values_of(value):
    """A field's values as text, each byte kept (surrogateescape).
    journalctl -o json gives a value as a string, or as the list of its
    bytes when it is not printable UTF-8, and a field a record holds more
    than once as a list of such values."""
    if isinstance(value, str):
        return [value]
    if all(isinstance(v, int) for v in value):
        return [bytes(value).decode("utf-8", "surrogateescape")]
    return [v for each in value for v in values_of(each)]


def journal_record(entry):
    fields = {k: values_of(v) for k, v in entry.items() if v is not None}
    twice = sorted(k for k, v in fields.items() if len(v) > 1)
    first = {k: v[0] for k, v in fields.items() if v}
    micro = int(first["__REALTIME_TIMESTAMP"])
    return {
        "seconds": micro / 1e6,
        "time": utc(micro),
        "host": first.get("_HOSTNAME", "-"),
        "pid": first.get("SYSLOG_PID", first.get("_PID", "-")),
        "text": first.get("MESSAGE", ""),
        "trusted": {k: first[k] for k in TRUSTED if k in first},
        "sender": {k: first.get(k) for k in ("SYSLOG_TIMESTAMP", "_TRANSPORT")},
        "twice": twice,
        "form": (first.get("PRIORITY"), first.get("SYSLOG_FACILITY"), "SYSLOG_PID" in first),
        "key": tuple(tuple(fields.get(k, ())) for k in IDENTITY),
    }


LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\S* \S+ \S+ ")


def log_time(text):
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def log_records(path, since, until):
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            fields = line.rstrip("\n").split(" ", 3)
            if len(fields) < 4:
                continue  # a line cut short by a collector that died writing it
            stamp = log_time(fields[0])
            if stamp is None:
                continue
            if (since is not None and stamp < since) or (until is not None and stamp > until):
                continue
            yield {"time": utc(round(stamp * 1e6)), "host": fields[1], "pid": fields[2],
                   "text": fields[3], "trusted": None, "form": None, "key": tuple(fields[:3])}


def is_crashes_log(path):
    """A file named crashes.log, or one whose first line is of its form."""
    if os.path.basename(path) == "crashes.log":
        return True
    with open(path, encoding="utf-8", errors="replace") as lines:
        first = lines.readline()
    return bool(LOG_LINE.match(first)) and log_time(first.split(" ", 1)[0]) is not None


def records_of(store, since, until):
    """The records of one store, and how many of the handler's it held."""
    if os.path.isdir(store) and os.path.exists(os.path.join(store, "crashes.log")):
        store = os.path.join(store, "crashes.log")
    try:
        if os.path.isdir(store):
            return list(journal_records(journal_files(store), since, until))
        if not os.path.exists(store):
            raise Failure(1, f"{store}: no such file or directory (missing)")
        if is_journal_file(store):
            return list(journal_records([store], since, until))
        if is_crashes_log(store):
            return list(log_records(store, since, until))
    except OSError as error:
        raise Failure(1, f"{store}: {error.strerror}{readable_hint(error)}") from error
    raise Failure(1, f"{store}: neither a journal file nor a crashes.log "
                     "(TIME HOST PID TEXT a line)")
