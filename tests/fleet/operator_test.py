#!/usr/bin/env python3
"""The operator's command on stores made here: journal files written by
systemd-journal-remote from export streams, as a collector writes them,
and the rsyslog route's crashes.log."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fleet",
                    "tavrin-fleet-crashes")
REMOTE = "/lib/systemd/systemd-journal-remote"
TEXT = "stack smashing detected: /usr/sbin/server terminated()"
MACHINE = "7a000000000000000000000000000000"


def handler_record(pid="4242", stamp=1798070000123456, host="dev-000", **fields):
    """The fields a device's journald gives the handler's record."""
    record = {"__REALTIME_TIMESTAMP": str(stamp), "__MONOTONIC_TIMESTAMP": str(stamp % 10**9),
              "_BOOT_ID": "9d305b9b564e422a857e6537614c4932", "_MACHINE_ID": MACHINE,
              "_HOSTNAME": host, "_UID": "0", "_PID": pid, "_COMM": "server",
              "_TRANSPORT": "syslog", "PRIORITY": "6", "SYSLOG_FACILITY": "1",
              "SYSLOG_IDENTIFIER": "ssp", "SYSLOG_PID": pid, "MESSAGE": TEXT}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def export_field(name, value):
    """One field in journal export format: as text, or in the binary form
    a value with a line feed or other control bytes takes."""
    if isinstance(value, str):
        value = value.encode()
    if any(byte < 0x20 and byte != 0x09 for byte in value):
        return name.encode() + b"\n" + struct.pack("<Q", len(value)) + value + b"\n"
    return name.encode() + b"=" + value + b"\n"


def export(records):
    """RECORDS in export format; a value that is a list is a field given
    once for each of its items."""
    def fields(record):
        for name, value in record.items():
            for each in value if isinstance(value, list) else [value]:
                yield export_field(name, each)
    return b"".join(b"".join(fields(r)) + b"\n" for r in records)


class StoreCase(unittest.TestCase):
    def setUp(self):
        if not os.access(REMOTE, os.X_OK):
            if os.environ.get("CI") == "true":
                self.fail(f"{REMOTE} is not installed (Debian: systemd-journal-remote)")
            self.skipTest(f"{REMOTE} is not installed (Debian: systemd-journal-remote)")
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def store(self, name, records):
        """A collector's store: a directory holding the journal file
        journal-remote writes of RECORDS."""
        path = os.path.join(self.dir.name, name)
        os.makedirs(path, exist_ok=True)
        subprocess.run([REMOTE, f"--output={path}/remote.journal", "-"], input=export(records),
                       check=True, capture_output=True)
        return path

    def run_tool(self, *args, status=0):
        done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
        self.assertEqual(done.returncode, status, done.stderr)
        return done

    def records(self, *stores):
        lines = self.run_tool("--json", *stores).stdout.splitlines()
        return [json.loads(line) for line in lines]


class Stores(StoreCase):
    def test_a_record_sent_to_two_collectors_is_shown_once(self):
        one = self.store("a", [handler_record("10"), handler_record("11", 1798070000200000)])
        two = self.store("b", [handler_record("11", 1798070000200000)])
        found = self.records(one, two)
        self.assertEqual([(r["pid"], r["copies"]) for r in found], [("10", 1), ("11", 2)])
        self.assertEqual(found[0]["time"], "2026-12-23T23:53:20.123456Z")

    def test_records_out_of_time_order_in_two_files_are_all_read(self):
        # A collector's file holds the devices' records in the order they
        # came: a device whose clock is behind, or that sends late, comes
        # after records stamped later.
        store = self.store("a", [handler_record(str(pid), 1798070000000000 + pid * 10**6,
                                                host=f"dev-{pid % 3:03d}")
                                 for pid in (9, 3, 7, 1, 5)])
        subprocess.run([REMOTE, f"--output={store}/remote@0000000000000000000000000000000b"
                                "-0000000000000001-0006000000000000.journal", "-"],
                       input=export([handler_record(str(pid), 1798070000000000 + pid * 10**6,
                                                    host=f"dev-{pid % 3:03d}")
                                     for pid in (8, 2, 6, 4)]),
                       check=True, capture_output=True)
        self.assertEqual([r["pid"] for r in self.records(store)],
                         [str(pid) for pid in range(1, 10)])
        self.assertEqual([r["pid"] for r in self.records("--since", "@1798070004.5", store)],
                         ["5", "6", "7", "8", "9"])

    def test_only_the_handlers_ident_is_read(self):
        store = self.store("a", [handler_record(SYSLOG_IDENTIFIER="sshd"), handler_record("12")])
        self.assertEqual([r["pid"] for r in self.records(store)], ["12"])

    def test_what_does_not_fit_the_program_is_flagged(self):
        cases = [  # (fields, the flag's first words, or the flags', or None)
            ({}, None),
            ({"_COMM": None, "_EXE": None}, None),  # the sender was gone
            ({"_EXE": "/usr/sbin/server"}, None),
            ({"_COMM": "logger"}, "_COMM"),
            ({"_EXE": "/tmp/server"}, "_EXE"),
            ({"PRIORITY": "5", "SYSLOG_PID": None}, "PRIORITY"),
            ({"SYSLOG_FACILITY": "4"}, "PRIORITY"),
            # logger -p user.info --id: its form, with logger's time.
            ({"SYSLOG_TIMESTAMP": "Dec 30 20:12:33 "}, "SYSLOG_TIMESTAMP"),
            ({"_TRANSPORT": "journal"}, "_TRANSPORT"),
            ({"MESSAGE": f"stack smashing detected: /{'n' * 256} terminated()",
              "_COMM": "n" * 15}, "names a program of 257 bytes"),
            ({"MESSAGE": "stack smashing detected: /srv/a\x07b terminated()", "_COMM": "a\x07b"},
             ("names a program with a control", "MESSAGE, _COMM shown escaped")),
            ({"MESSAGE": "stack smashing detected: /opt/a-much-longer-name terminated()",
              "_COMM": "a-much-longer-n"}, None),
            ({"MESSAGE": "something else"}, "not"),
        ]
        for i, (fields, flag) in enumerate(cases):
            with self.subTest(fields=fields):
                found = self.records(self.store(f"s{i}", [handler_record(**fields)]))
                self.assertEqual(len(found), 1)
                flags = found[0]["flags"]
                wanted = () if flag is None else (flag,) if isinstance(flag, str) else flag
                self.assertEqual(len(flags), len(wanted), flags)
                for said, words in zip(flags, wanted):
                    self.assertTrue(said.startswith(words), flags)

    def test_a_host_name_from_two_machines_is_noted_and_no_record_flagged(self):
        # A holder of another device's certificate backdates a record under
        # dev-000's name: which machine is dev-000's own, nothing stored
        # tells, so the genuine records must not come out as the forged.
        other = "7b" + "0" * 30
        store = self.store("a", [
            handler_record("10", 1798070000100000, _MACHINE_ID=other),
            handler_record("11", 1798070000200000),
            handler_record("12", 1798070000300000),
            handler_record("13", 1798070000400000, host="DEV-001", _MACHINE_ID=other),
            handler_record("14", 1798070000500000, host="dev-001", _MACHINE_ID=other)])
        found = self.records(store)
        self.assertEqual([r["flags"] for r in found], [[]] * 5)
        self.assertEqual([len(r["host_machines"]) for r in found], [2, 2, 2, 1, 1])
        lines = self.run_tool(store).stdout.splitlines()
        notes = [line for line in lines if line.startswith("    NOTE: dev-000's records came "
                                                           "from 2 machines")]
        self.assertEqual(len(notes), 3, lines)
        self.assertFalse([line for line in lines if "FLAGGED" in line], lines)
        summary = self.run_tool("--summary", store).stdout.splitlines()
        self.assertTrue(summary[2].startswith("/usr/sbin/server dev-000 3 "), summary)
        self.assertTrue(summary[2].endswith(" MACHINES 2"), summary)
        self.assertFalse(summary[1].endswith("MACHINES 2"), summary)

    def test_the_text_shows_the_trusted_fields_and_the_flag(self):
        store = self.store("a", [handler_record(_COMM="logger")])
        self.assertEqual(self.run_tool(store).stdout.splitlines(), [
            f"2026-12-23T23:53:20.123456Z dev-000 4242 {TEXT}",
            f"    _EXE=(none) _UID=0 _COMM=logger _BOOT_ID=9d305b9b564e422a857e6537614c4932 _MACHINE_ID={MACHINE}",
            "    FLAGGED: _COMM is logger, not server"])
        self.assertEqual(self.run_tool("--summary", store).stdout,
                         "PROGRAM HOST CRASHES FIRST LAST\n"
                         "/usr/sbin/server dev-000 1 2026-12-23T23:53:20.123456Z "
                         "2026-12-23T23:53:20.123456Z FLAGGED 1\n")

    def test_since_and_until_take_journalctls_times_and_the_commands_own(self):
        store = self.store("a", [handler_record(str(pid), 1798070000000000 + pid * 3600 * 10**6)
                                 for pid in (1, 2, 3)])
        for args, pids in ((("--since", "2026-12-24 01:30"), ["2", "3"]),
                           (("--until", "2026-12-24T01:33:20.000000Z"), ["1"]),
                           (("--since", "@1798077200", "--until", "@1798077200"), ["2"])):
            with self.subTest(args=args):
                self.assertEqual([r["pid"] for r in self.records(*args, store)], pids)

    def test_a_time_it_cannot_parse_is_refused(self):
        store = self.store("a", [handler_record()])
        done = self.run_tool("--since", "next blue moon", store, status=2)
        self.assertIn("next blue moon", done.stderr)
        self.assertEqual(done.stdout, "")

    def test_a_store_with_no_crash_says_so_and_a_missing_one_fails(self):
        quiet = self.store("quiet", [handler_record(SYSLOG_IDENTIFIER="cron")])
        for args in ((quiet,), ("--summary", quiet)):
            done = self.run_tool(*args)
            self.assertEqual(done.stdout, "")
            self.assertIn("no crash recorded in", done.stderr)
        self.assertIn("missing", self.run_tool(os.path.join(self.dir.name, "missing"),
                                               status=1).stderr)

    def test_a_journal_file_is_read_as_a_store(self):
        store = self.store("a", [handler_record("10")])
        path = os.path.join(store, "remote.journal")
        self.assertEqual([r["pid"] for r in self.records(path)], ["10"])
        # The same file under a name of no journal's: known by its first bytes.
        renamed = os.path.join(self.dir.name, "copied-off-the-collector")
        os.rename(path, renamed)
        self.assertEqual([r["pid"] for r in self.records(renamed)], ["10"])

    def test_a_directory_is_searched_as_journalctl_searches_one(self):
        # /var/log/journal: each machine's journals in a subdirectory.
        top = os.path.join(self.dir.name, "journal")
        self.store(os.path.join("journal", MACHINE), [handler_record("10")])
        self.store(os.path.join("journal", "remote"), [handler_record("11", 1798070000200000)])
        self.assertEqual([r["pid"] for r in self.records(top)], ["10", "11"])

    def test_what_holds_no_journal_and_is_no_crashes_log_is_refused(self):
        empty = os.path.join(self.dir.name, "empty")
        os.makedirs(empty)
        text = os.path.join(self.dir.name, "notes.txt")
        with open(text, "w") as out:
            out.write("not a record\n")
        for store, why in ((empty, "holds no journal file"),
                           (text, "neither a journal file nor a crashes.log")):
            with self.subTest(store=store):
                done = self.run_tool(store, status=1)
                self.assertIn(store, done.stderr)
                self.assertIn(why, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_a_time_may_follow_its_option_as_a_word_of_its_own(self):
        store = self.store("a", [handler_record()])
        for args in (("--since", "-10y"), ("--since=-10y",), ("--until", "+1h")):
            with self.subTest(args=args):
                self.assertEqual([r["pid"] for r in self.records(*args, store)], ["4242"])
        done = self.run_tool("--since", "-1s", store)
        self.assertIn("no crash recorded", done.stderr)
        self.assertIn("since -1s", done.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop to another user")
    def test_a_store_it_may_not_read_names_the_group_that_may(self):
        store = self.store("a", [handler_record()])
        os.chmod(self.dir.name, 0o755)
        os.chmod(store, 0o700)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               sys.executable, TOOL, store], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("systemd-journal-remote", done.stderr)

    def test_host_names_match_in_any_case(self):
        store = self.store("a", [handler_record(host="dev-042")])
        self.assertEqual([r["host"] for r in self.records("--host", "DEV-042", store)],
                         ["dev-042"])

    def test_a_message_over_the_field_limit_is_read(self):
        # journalctl -o json gives a field over 4,096 bytes as null unless
        # asked for all of it; a record of any size never stops the command.
        long_name = "/usr/sbin/" + "x" * 5000
        store = self.store("a", [handler_record(
            "20", MESSAGE=f"stack smashing detected: {long_name} terminated()"),
            handler_record("21", 1798070000200000)])
        found = self.records(store)
        self.assertEqual([r["pid"] for r in found], ["20", "21"])
        self.assertIn(long_name, found[0]["text"])


def exactly(value):
    """What --json must give for a field sent as VALUE."""
    raw = value.encode() if isinstance(value, str) else value
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return list(raw)


class HostileRecords(StoreCase):
    """Records any device's local user, or a holder of a stolen
    certificate, can file: none may stop the command, hide another record,
    reach the terminal raw or print a line of its own."""
    FORGED_LINE = f"2026-12-23T23:53:21.000000Z dev-009 77 {TEXT}"
    CASES = [  # (what, fields of the hostile record, the field --json must give exactly)
        ("screen cleared, title set",
         {"MESSAGE": b"stack smashing detected: /srv/a\x1b[2J\x1b]0;owned\x07 terminated()"},
         ("text", "MESSAGE")),
        ("a line overwritten and one forged",
         {"MESSAGE": TEXT + "\r" + FORGED_LINE + "\n" + FORGED_LINE}, ("text", "MESSAGE")),
        ("bytes that are not UTF-8",
         {"MESSAGE": b"stack smashing detected: /srv/\x9b\xff\xc3 terminated()"}, ("text", "MESSAGE")),
        ("a NUL", {"MESSAGE": b"stack smashing detected: /srv/a\x00b terminated()"},
         ("text", "MESSAGE")),
        ("C1 controls as UTF-8 and as bytes",
         {"MESSAGE": "stack smashing detected: /srv/\u009b2J terminated()", "_COMM": b"\x9b2J"},
         ("text", "MESSAGE")),
        ("the text given twice", {"MESSAGE": [TEXT, "second\x1b[2J"]}, None),
        ("a host name with a line feed", {"_HOSTNAME": "dev-001\n" + FORGED_LINE},
         ("host", "_HOSTNAME")),
        ("a host name with a space", {"_HOSTNAME": "dev-000 9999"}, ("host", "_HOSTNAME")),
        ("a text over the field limit",
         {"MESSAGE": "stack smashing detected: /" + "x" * 5000 + " terminated()"},
         ("text", "MESSAGE")),
    ]
    # Nothing a terminal acts on but the line feed.
    CONTROLS = "[\x00-\x09\x0b-\x1f\x7f-\x9f]"
    LINE = r"^(\d{4}-\d\d-\d\dT[\d:.]+Z \S+ \S+ |    (_EXE=|FLAGGED: |NOTE: ))"

    def test_each_is_shown_escaped_flagged_and_exact_in_json(self):
        for i, (what, fields, exact) in enumerate(self.CASES):
            with self.subTest(what):
                hostile = handler_record("20", **fields)
                store = self.store(f"s{i}", [hostile, handler_record("21", 1798070000200000)])
                found = self.records(store)
                self.assertEqual([r["pid"] for r in found], ["20", "21"])
                self.assertNotEqual(found[0]["flags"], [])
                self.assertEqual(found[1]["flags"], [])
                if exact is not None:
                    self.assertEqual(found[0][exact[0]], exactly(hostile[exact[1]]))
                text = self.run_tool(store).stdout
                summary = self.run_tool("--summary", store).stdout
                for shown in (text, summary):
                    self.assertNotRegex(shown, self.CONTROLS)
                lines = text.splitlines()
                for line in lines:
                    self.assertRegex(line, self.LINE)
                    self.assertLess(len(line), 600)
                self.assertEqual(len([line for line in lines if line[0].isdigit()]), 2, lines)
                self.assertNotIn(self.FORGED_LINE, lines)
                self.assertLessEqual(len(summary.splitlines()), 3, summary)

    def test_a_cut_text_says_how_long_it_was(self):
        long_text = "stack smashing detected: /" + "x" * 5000 + " terminated()"
        store = self.store("a", [handler_record(MESSAGE=long_text)])
        first = self.run_tool(store).stdout.splitlines()[0]
        self.assertTrue(first.endswith(f"... ({len(long_text)} bytes in all)"), first)
        self.assertEqual(self.records(store)[0]["text"], long_text)

    def test_the_escapes_tell_a_backslash_from_a_control(self):
        store = self.store("a", [handler_record(
            "20", MESSAGE="stack smashing detected: /srv/a\\x1b\x1b terminated()",
            _COMM="a\\x1b\x1b")])
        first = self.run_tool(store).stdout.splitlines()[0]
        self.assertTrue(first.endswith(" stack smashing detected: /srv/a\\x5cx1b\\x1b terminated()"),
                        first)


class Installed(StoreCase):
    """The command as the collector's set-up steps install it: its lines of
    docs/fleet-setup.md run, /usr/local a directory of the test's own."""
    STEPS = os.path.join(os.path.dirname(TOOL), "..", "..", "docs", "fleet-setup.md")

    def test_the_installed_command_finds_its_parts_from_anywhere(self):
        with open(self.STEPS) as steps:
            lines = [line.strip() for line in steps
                     if line.startswith("install ") and "/usr/local/" in line]
        self.assertGreaterEqual(len(lines), 2, "no install lines for the command")
        prefix = os.path.join(self.dir.name, "usr-local")
        for part in ("bin", "lib"):  # as on any system
            os.makedirs(os.path.join(prefix, part))
        collector = os.path.join(os.path.dirname(TOOL), "..", "..", "examples", "fleet",
                                 "journal", "collector")
        for line in lines:
            subprocess.run(line.replace("/usr/local/", prefix + "/"), shell=True, check=True,
                           cwd=collector)
        store = self.store("a", [handler_record("10")])
        link = os.path.join(self.dir.name, "elsewhere")
        os.symlink(os.path.join(prefix, "bin", "tavrin-fleet-crashes"), link)
        for command in (os.path.join(prefix, "bin", "tavrin-fleet-crashes"), link):
            done = subprocess.run([command, "--json", store], capture_output=True, text=True,
                                  cwd="/")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(json.loads(done.stdout)["pid"], "10")


class Retention(StoreCase):
    UNIT = os.path.join(os.path.dirname(TOOL), "..", "..", "examples", "fleet", "journal",
                        "collector", "tavrin-fleet-retention.service")

    def test_the_shipped_vacuum_drops_archived_files_and_keeps_the_one_written(self):
        store = self.store("remote", [handler_record()])
        # An archived file, as journal-remote leaves one when it rotates.
        subprocess.run([REMOTE, f"--output={store}/old.journal", "-"],
                       input=export([handler_record("7", 1766534000000000)]), check=True,
                       capture_output=True)
        archived = os.path.join(store, "remote-127.0.0.1@0000000000000000000000000000000a"
                                       "-0000000000000001-00064a0000000000.journal")
        os.rename(os.path.join(store, "old.journal"), archived)
        with open(self.UNIT) as unit:
            command = next(line for line in unit if line.startswith("ExecStart="))
        command = command[len("ExecStart="):].split()
        command = [f"--directory={store}" if a.startswith("--directory=") else
                   "--vacuum-size=1" if a.startswith("--vacuum-size=") else a for a in command]
        subprocess.run(command, check=True, capture_output=True)
        self.assertFalse(os.path.exists(archived))
        self.assertEqual([r["pid"] for r in self.records(store)], ["4242"])


class CrashesLog(unittest.TestCase):
    """The rsyslog route's file: TIME HOST PID TEXT a line."""
    LINES = [
        "2026-12-24T01:00:00.000001Z dev-000 10 stack smashing detected: ./a terminated()",
        "2026-12-24T01:00:00.000001Z dev-000 10 stack smashing detected: ./a terminated()",
        "2026-12-24T10:00:00.000002+09:00 dev-000 13 stack smashing detected: ./a terminated()",
        "2026-12-23T23:00:00.000000Z dev-001 11 ./b: stack smashing attack in function f()",
        "2026-12-24T02:00:00.000000Z dev-001 12 stack smashing detected: ./a terminated()",
        "2026-12-24T02:00:00.0000",  # cut short by a collector that died
    ]

    def run_tool(self, *args):
        with tempfile.TemporaryDirectory() as store:
            with open(os.path.join(store, "crashes.log"), "w") as out:
                out.write("\n".join(self.LINES) + "\n")
            return subprocess.run([sys.executable, TOOL, *args, store], capture_output=True,
                                  text=True, check=True).stdout.splitlines()

    def test_each_record_once_in_utc_time_order(self):
        self.assertEqual(self.run_tool(), [
            "2026-12-23T23:00:00.000000Z dev-001 11 ./b: stack smashing attack in function f()",
            "2026-12-24T01:00:00.000001Z dev-000 10 stack smashing detected: ./a terminated()",
            "2026-12-24T01:00:00.000002Z dev-000 13 stack smashing detected: ./a terminated()",
            "2026-12-24T02:00:00.000000Z dev-001 12 stack smashing detected: ./a terminated()"])

    def test_since_and_host_select(self):
        self.assertEqual(self.run_tool("--since", "2026-12-24 01:30", "--host", "dev-001"),
                         [self.LINES[4]])

    def test_a_control_byte_in_a_line_is_escaped(self):
        # rsyslog writes control bytes as #NNN; a file from elsewhere may not.
        self.LINES = ["2026-12-24T01:00:00.000001Z dev-000 10 ./a\x1b]0;x\x07: "
                      "stack smashing attack in function f()"]
        self.assertEqual(self.run_tool(), [
            "2026-12-24T01:00:00.000001Z dev-000 10 ./a\\x1b]0;x\\x07: "
            "stack smashing attack in function f()",
            "    FLAGGED: MESSAGE shown escaped: control bytes, bytes that are not UTF-8 or a "
            "backslash"])

    def test_summary_counts_each_program_on_each_device(self):
        self.assertEqual(self.run_tool("--summary"), [
            "PROGRAM HOST CRASHES FIRST LAST",
            "./a dev-000 2 2026-12-24T01:00:00.000001Z 2026-12-24T01:00:00.000002Z",
            "./a dev-001 1 2026-12-24T02:00:00.000000Z 2026-12-24T02:00:00.000000Z",
            "./b dev-001 1 2026-12-23T23:00:00.000000Z 2026-12-23T23:00:00.000000Z"])


if __name__ == "__main__":
    unittest.main()
