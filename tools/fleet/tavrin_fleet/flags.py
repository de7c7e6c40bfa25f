"""What in a record does not fit the handler's record of its program, and
each record once, flagged."""

import os
import re

from tavrin_fleet.show import escape, shown_fields
from tavrin_fleet.stores import program_of, records_of

HANDLER_FORM = ("6", "1", True)  # PRIORITY, SYSLOG_FACILITY, a SYSLOG_PID

# What the handler's text holds: a program's name of at most this many
# bytes, control bytes turned into '?'.
NAME_BOUND = 255
CONTROL = re.compile("[\x00-\x1f\x7f]")


def flags_of(text, fields, form):
    """What in the record does not fit the handler's record of its program."""
    program = program_of(text)
    if program is None:
        return ["not the handler's text"]
    flags = []
    # The handler sends user.info with its pid: another form is another
    # sender (logger's default is user.notice, without a pid).
    if form != HANDLER_FORM:
        priority, facility, pid = form
        flags.append(f"PRIORITY {priority or '(none)'}, SYSLOG_FACILITY {facility or '(none)'}"
                     f"{'' if pid else ', no SYSLOG_PID'}: not the handler's user.info with its pid")
    # It writes to /dev/log, and puts no time in the record (logger does).
    if fields.get("SYSLOG_TIMESTAMP") is not None:
        flags.append("SYSLOG_TIMESTAMP given: the handler's record has no time of its own")
    transport = fields.get("_TRANSPORT")
    if transport is not None and transport != "syslog":
        flags.append(f"_TRANSPORT is {transport}: the handler writes to /dev/log")
    name = program.encode("utf-8", "surrogateescape")
    if len(name) > NAME_BOUND:
        flags.append(f"names a program of {len(name)} bytes: the handler cuts a name at "
                     f"{NAME_BOUND}")
    if CONTROL.search(program):
        flags.append("names a program with a control byte: the handler shows one as '?'")
    comm, exe = fields.get("_COMM"), fields.get("_EXE")
    base = os.path.basename(program).encode("utf-8", "surrogateescape")[:15].decode(
        "utf-8", "ignore")
    if comm is not None and comm != base:
        flags.append(f"_COMM is {comm}, not {base}")
    if exe is not None and program.startswith("/") and exe != program:
        flags.append(f"_EXE is {exe}, not {program}")
    return flags


def gather(stores, since, until, host):
    """Each record once, in time order, with the number of its copies."""
    found = {}
    for store in stores:
        for record in records_of(store, since, until):
            # Host names are case-insensitive, as DNS takes them.
            if host is not None and record["host"].lower() != host.lower():
                continue
            kept = found.setdefault(record.pop("key"), record)
            kept["copies"] = kept.get("copies", 0) + 1
    ordered = sorted(found.values(), key=lambda r: (r["time"], r["host"], r["pid"]))
    machines = {}  # the machines each host name's records came from
    for record in ordered:
        form, sender = record.pop("form"), record.pop("sender", {})
        twice, unreadable = record.pop("twice", []), record.pop("unreadable", None)
        if unreadable is not None:
            record["flags"] = [unreadable]
        elif record["trusted"] is None:
            record["flags"] = []
        else:
            record["flags"] = flags_of(record["text"], {**record["trusted"], **sender}, form)
            record["flags"] += [f"{name} given more than once: the first shown"
                                for name in twice]
            machine = record["trusted"].get("_MACHINE_ID")
            if machine is not None:
                machines.setdefault(record["host"].lower(), set()).add(machine)
        escaped = [name for name, value, column in shown_fields(record)
                   if escape(value, column)[1]]
        if escaped:
            record["flags"].append(f"{', '.join(escaped)} shown escaped: "
                                   "control bytes, bytes that are not UTF-8 or a backslash")
    for record in ordered:
        record["host_machines"] = sorted(machines.get(record["host"].lower(), ()))
    return ordered
