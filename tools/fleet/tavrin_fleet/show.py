"""What reaches the operator's terminal: every field escaped, and the
record and summary lines; and each field exact for JSON."""

from tavrin_fleet.stores import TRUSTED, program_of


SHOWN_BOUND = 300  # bytes of a field shown; the handler's longest text is 293


def escape(text, column=False, bound=None):
    """TEXT as a terminal may show it, and whether that needed escaping:
    C0, DEL and C1 controls, each byte that is not UTF-8 and a backslash as
    \\xNN; a space too in a column. Past BOUND bytes, cut, with the length."""
    out, needed, length = [], False, 0
    for char in text:
        code = ord(char)
        if 0xdc80 <= code <= 0xdcff:  # a byte that is not UTF-8
            piece = f"\\x{code - 0xdc00:02x}"
        elif code < 0x20 or 0x7f <= code <= 0x9f or char == "\\" or (column and char == " "):
            piece = f"\\x{code:02x}"
        else:
            piece = char
        needed |= piece != char
        length += len(char.encode("utf-8", "surrogateescape"))
        if bound is None or length <= bound:
            out.append(piece)
    shown = "".join(out)
    if bound is not None and length > bound:
        shown += f"... ({length} bytes in all)"
    return shown, needed


def shown_fields(record):
    """Each field shown: its name, its value, and whether it is a column."""
    yield "_HOSTNAME", record["host"], True
    yield "SYSLOG_PID", record["pid"], True
    yield "MESSAGE", record["text"], False
    for name, value in (record["trusted"] or {}).items():
        yield name, value, True


def safe(text, column=False):
    return escape(text, column, SHOWN_BOUND)[0]


def exact(value):
    """A field as JSON keeps it exactly: a string, or the list of its bytes
    when it is not UTF-8, as journalctl -o json gives it."""
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items()}
    if not isinstance(value, str):
        return value
    raw = value.encode("utf-8", "surrogateescape")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return list(raw)


def show_record(record):
    print(record["time"], safe(record["host"], True), safe(record["pid"], True),
          safe(record["text"]))
    if record["trusted"] is not None:
        print("   ", " ".join(f"{k}={safe(record['trusted'].get(k, '(none)'), True)}"
                             for k in TRUSTED))
    for flag in record["flags"]:
        print("    FLAGGED:", safe(flag))
    machines = record["host_machines"]
    if len(machines) > 1:
        print(f"    NOTE: {safe(record['host'])}'s records came from {len(machines)} machines "
              f"({', '.join(safe(m) for m in machines)}): a device installed again, or "
              "another's certificate used under this name")


def show_summary(found):
    programs = {}
    for record in found:
        # "" for a text not the handler's: a named program is never empty.
        entry = programs.setdefault((program_of(record["text"]) or "", record["host"]),
                                    [0, record["time"], record["time"], 0,
                                     len(record["host_machines"])])
        entry[0] += 1
        entry[2] = record["time"]
        entry[3] += bool(record["flags"])
    print("PROGRAM HOST CRASHES FIRST LAST")
    for (program, host), (count, first, last, flagged, machines) in sorted(programs.items()):
        print(safe(program, True) if program else "(not-the-handler's-text)",
              safe(host, True), count, first, last,
              *(["FLAGGED", flagged] if flagged else []),
              *(["MACHINES", machines] if machines > 1 else []))
