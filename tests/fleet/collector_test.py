#!/usr/bin/env python3
"""The fleet collector's export-stream parser and store, and the operator's
command, on streams and files made here."""

import importlib.machinery
import os
import struct
import subprocess
import sys
import tempfile
import types
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fleet")


def load(name):
    """A tool of tools/fleet, which has no .py name, as a module."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"),
                                                  os.path.join(TOOLS, name))
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module


collector = load("tavrin-fleet-collector")


def entry(host, message, identifier="ssp", pid="4242", stamp="1798070000123456"):
    return [("__REALTIME_TIMESTAMP", stamp.encode()), ("_HOSTNAME", host.encode()),
            ("_PID", pid.encode()), ("SYSLOG_IDENTIFIER", identifier.encode()),
            ("MESSAGE", message)]


class ExportStream(unittest.TestCase):
    def test_text_and_binary_fields_come_back_as_sent(self):
        entries = [entry("dev-000", b"one"), entry("dev-000", b"two\nlines\0and a NUL")]
        stream = b"".join(collector.export_bytes(e) for e in entries)
        self.assertEqual(collector.parse_export(stream), entries)

    def test_a_binary_field_is_read_by_its_length(self):
        stream = b"A=1\nMESSAGE\n" + struct.pack("<Q", 3) + b"a\nb\nB=2\n\n"
        self.assertEqual(collector.parse_export(stream),
                         [[("A", b"1"), ("MESSAGE", b"a\nb"), ("B", b"2")]])

    def test_streams_cut_short_are_refused(self):
        whole = collector.export_bytes(entry("dev-000", b"x\ny"))
        for cut in (len(whole) - 1, whole.index(b"\n", whole.index(b"MESSAGE")) + 4):
            with self.subTest(cut=cut), self.assertRaises(ValueError):
                collector.parse_export(whole[:cut])


class Filing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = collector.Store(self.dir.name, sync=False)

    def tearDown(self):
        self.dir.cleanup()

    def read(self, name):
        path = os.path.join(self.dir.name, name)
        return open(path, encoding="utf-8").read() if os.path.exists(path) else ""

    def test_a_record_claiming_another_host_is_refused_and_counted(self):
        filed, refused = self.store.file("dev-000", [
            entry("dev-000", b"stack smashing detected: ./a terminated()"),
            entry("dev-001", b"stack smashing detected: ./b terminated()", pid="7")])
        self.assertEqual((filed, refused), (1, 1))
        self.assertEqual(self.read("crashes.log"),
                         "2026-12-23T23:53:20.123456Z dev-000 4242 "
                         "stack smashing detected: ./a terminated()\n")
        self.assertEqual(self.read("refused.log"),
                         "2026-12-23T23:53:20.123456Z dev-000 claimed dev-001\n")
        self.assertNotIn("./b", self.read("dev-000.export"))

    def test_a_second_host_name_in_a_record_is_refused_too(self):
        record = entry("dev-000", b"crash") + [("_HOSTNAME", b"dev-001")]
        self.assertEqual(self.store.file("dev-000", [record]), (0, 1))
        self.assertEqual(self.read("crashes.log"), "")

    def test_only_the_handlers_records_reach_the_crash_file(self):
        self.store.file("dev-000", [entry("dev-000", b"Journal started", "systemd-journald"),
                                    entry("dev-000", b"crash")])
        self.assertEqual(self.read("crashes.log").count("\n"), 1)
        self.assertIn("Journal started", self.read("dev-000.export"))

    def test_a_line_feed_in_the_text_cannot_start_a_line_of_its_own(self):
        self.store.file("dev-000", [entry("dev-000", b"a\ndev-001 1 forged\x1b[2J")])
        self.assertEqual(self.read("crashes.log"),
                         "2026-12-23T23:53:20.123456Z dev-000 4242 a?dev-001 1 forged?[2J\n")

    def test_a_pid_that_is_not_a_number_cannot_shift_the_fields(self):
        self.store.file("dev-000", [entry("dev-000", b"text", pid="1 dev-001 2")])
        self.assertEqual(self.read("crashes.log"),
                         "2026-12-23T23:53:20.123456Z dev-000 ? text\n")

    def test_certificate_names_that_are_not_host_names_name_no_file(self):
        for name, expected in (("dev-001", "dev-001"), ("../../etc/x", None),
                               (".hidden", None), ("a b", None), ("", None)):
            with self.subTest(name=name):
                certificate = {"subject": ((("commonName", name),),)}
                self.assertEqual(collector.common_name(certificate), expected)


class OperatorCommand(unittest.TestCase):
    LINES = [
        "2026-12-24T01:00:00.000001Z dev-000 10 stack smashing detected: ./a terminated()",
        "2026-12-24T01:00:00.000001Z dev-000 10 stack smashing detected: ./a terminated()",
        "2026-12-24T01:00:00.000002Z dev-000 10 stack smashing detected: ./a terminated()",
        "2026-12-23T23:00:00.000000Z dev-001 11 ./b: stack smashing attack in function f()",
        "2026-12-24T02:00:00.000000Z dev-001 12 stack smashing detected: ./a terminated()",
        "2026-12-24T02:00:00.0000",  # cut short by a collector that died
    ]

    def run_command(self, *args):
        with tempfile.TemporaryDirectory() as store:
            with open(os.path.join(store, "crashes.log"), "w") as out:
                out.write("\n".join(self.LINES) + "\n")
            return subprocess.run([sys.executable, os.path.join(TOOLS, "tavrin-fleet-crashes"),
                                   *args, store], capture_output=True, text=True,
                                  check=True).stdout.splitlines()

    def test_a_record_sent_again_is_shown_once_and_others_are_kept(self):
        self.assertEqual(self.run_command(), sorted(set(self.LINES[:5])))

    def test_since_and_host_select(self):
        self.assertEqual(self.run_command("--since", "2026-12-24", "--host", "dev-001"),
                         [self.LINES[4]])

    def test_summary_counts_each_program_on_each_device(self):
        self.assertEqual(self.run_command("--summary"), [
            "./a dev-000 2 2026-12-24T01:00:00.000001Z 2026-12-24T01:00:00.000002Z",
            "./a dev-001 1 2026-12-24T02:00:00.000000Z 2026-12-24T02:00:00.000000Z",
            "./b dev-001 1 2026-12-23T23:00:00.000000Z 2026-12-23T23:00:00.000000Z"])


if __name__ == "__main__":
    unittest.main()
