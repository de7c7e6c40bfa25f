// Real stack-protected programs, linked each of the three ways, observed
// through a private /dev/log: the exact line, the one record, the end.

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::exited_with;
using e2e::killed_by_sigabrt;
using e2e::Linkage;
using tavrin::probe::ErrorOutput;
using tavrin::probe::Logger;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

constexpr Linkage every_linkage[] = {Linkage::static_archive,
                                     Linkage::shared_library, Linkage::preload};

class EndToEnd : public testing::TestWithParam<Linkage> {
protected:
  Outcome run(const std::vector<std::string> &argv, Options options = {}) {
    return e2e::run_victim(GetParam(), argv, options);
  }

  // Races show in some runs only: each of these must end by SIGABRT.
  void expect_sigabrt_every_time(const std::vector<std::string> &argv,
                                 int runs) {
    int aborted = 0;
    for (int i = 0; i < runs; ++i) {
      Outcome o = run(argv);
      REQUIRE_SANDBOX(o);
      if (killed_by_sigabrt(o))
        ++aborted;
      else
        ADD_FAILURE() << "run " << i << ": " << tavrin::probe::describe_end(o);
    }
    EXPECT_EQ(aborted, runs);
  }
};

TEST_P(EndToEnd, CanaryFailureReportsOnStandardErrorAndLogThenAborts) {
  Outcome o = run({"victim", "smash"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_EQ(o.console, "");
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, LegacyEntryNamesProgramAndFunction) {
  Outcome o = run({"victim", "legacy", "frobnicate", "7"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::legacy_text("victim", "frobnicate");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, LegacyEntryWithEmptyFunctionNameClosesTheLine) {
  Outcome o = run({"victim", "legacy", "", "-1"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text, "victim: stack smashing attack in function ()\n");
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// SIGABRT blocked in every thread (a single-threaded program's one): it is
// unblocked on the detecting thread for its own signal, after the report.
TEST_P(EndToEnd, SigabrtBlockedEverywhereStillEndsBySigabrt) {
  Outcome o = run({"victim", "abort-blocked"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, ProgramsOwnSigabrtHandlerNeverRuns) {
  Outcome o = run({"victim", "own-handler"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text, e2e::canary_text("victim") + "\n");
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, ProgramsOwnSigabrtHandlerNeverRunsAfterTheLegacyEntry) {
  Outcome o = run({"victim", "own-handler-legacy"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text, e2e::legacy_text("victim", "frobnicate") + "\n");
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, ClosedStandardErrorStillLogsAndAborts) {
  Options options;
  options.error_output = ErrorOutput::closed;
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text, "");
  EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Writing to a pipe nobody reads raises SIGPIPE, which the lockdown holds:
// the process goes on to the record and dies by SIGABRT, not SIGPIPE.
TEST_P(EndToEnd, BrokenPipeOnStandardErrorHoldsSigpipe) {
  Options options;
  options.error_output = ErrorOutput::broken_pipe;
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, NoLoggerSendsTheTextToTheConsole) {
  Options options;
  options.logger = Logger::none;
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, std::vector<std::string>{});
  EXPECT_EQ(o.console, e2e::console_of(o.pid, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// The kernel may hand a process-directed SIGABRT to the main thread while
// the detecting worker runs on into _exit(127); that must never win.
TEST_P(EndToEnd, WorkerThreadDetectionAlwaysEndsBySigabrt) {
  expect_sigabrt_every_time({"victim", "worker"}, 40);
}

// Worker threads are often started with signals blocked. The signal meant
// for the detecting thread stays pending there; the one sent to the
// process is taken by a thread that can, and the detecting thread must not
// exit with 127 before it does.
TEST_P(EndToEnd, DetectingThreadThatBlocksSigabrtStillEndsBySigabrt) {
  expect_sigabrt_every_time({"victim", "worker-blocks-sigabrt"}, 40);
}

// Sixteen threads detect at once: whatever reaches the log or the console
// is whole, and the process dies by SIGABRT.
TEST_P(EndToEnd, ManyThreadsDetectingAtOnceLeaveWholeRecords) {
  constexpr int runs = 10;
  for (int i = 0; i < runs; ++i) {
    Outcome o = run({"victim", "threads", "16"});
    REQUIRE_SANDBOX(o);
    EXPECT_TRUE(killed_by_sigabrt(o)) << "run " << i;
    std::string text = e2e::canary_text("victim");
    EXPECT_FALSE(o.records.empty() && o.console.empty()) << "run " << i;
    for (const std::string &record : o.records)
      EXPECT_EQ(record, e2e::record_of(o.pid, text)) << "run " << i;
    std::string line = e2e::console_of(o.pid, text);
    for (size_t at = 0; at < o.console.size(); at += line.size())
      EXPECT_EQ(o.console.substr(at, line.size()), line) << "run " << i;
  }
}

// In a lazily bound program the dynamic linker's resolver runs for the
// handler's own symbol, before the report, and never after it starts: the
// failure path calls nothing through the PLT.
TEST_P(EndToEnd, NothingIsBoundLazilyOnceTheReportHasStarted) {
  Options options;
  options.extra_env.push_back("LD_DEBUG=bindings");
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  size_t report = o.error_text.find("stack smashing detected");
  ASSERT_NE(report, std::string::npos) << o.error_text;
  EXPECT_NE(o.error_text.find("binding file"), std::string::npos)
      << "the dynamic linker said nothing of its bindings";
  EXPECT_EQ(o.error_text.find("binding file", report), std::string::npos)
      << o.error_text.substr(report);
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Odd starts: nothing but its name in argv (the victim then smashes), and
// standard input closed, so that the log socket becomes descriptor 0.
TEST_P(EndToEnd, ProgramStartedWithItsNameAloneReports) {
  Outcome o = run({"victim"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

TEST_P(EndToEnd, ClosedStandardInputStillFilesTheRecord) {
  Outcome o = run({"victim", "stdin-closed"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")));
  EXPECT_EQ(o.console, "");
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Main and the detecting thread block SIGABRT, a third thread does not: it
// takes the process-directed signal while the detecting thread waits.
TEST_P(EndToEnd, ThirdThreadTakesSigabrtWhenMainAndDetectorBlockIt) {
  expect_sigabrt_every_time({"victim", "third-thread-takes-sigabrt"}, 20);
}

// A real-time timer signal ticks every millisecond up to the damage; its
// handler writes "R". Once the report has started (through a stalled
// logger's whole wait) it never runs.
TEST_P(EndToEnd, RealtimeSignalHandlerNeverRunsOnceTheReportHasStarted) {
  Options options;
  options.logger = Logger::stalled;
  Outcome o = run({"victim", "realtime-timer"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  size_t report = o.error_text.find("stack smashing detected");
  ASSERT_NE(report, std::string::npos) << o.error_text;
  EXPECT_NE(o.error_text.find('R'), std::string::npos)
      << "the timer never ticked";
  EXPECT_EQ(o.error_text.substr(report), text + "\n");
  EXPECT_EQ(o.console, e2e::console_of(o.pid, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(Linkages, EndToEnd, testing::ValuesIn(every_linkage),
                         e2e::linkage_test_name);

std::string utf8_repeated(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "\xc3\xa9";
  return text;
}

struct NameCase {
  const char *label;
  std::string argv0;
  std::string reported; // what start-up keeps of it
};

const NameCase name_cases[] = {
    {"Plain", "victim", "victim"},
    {"Path", "/opt/bin/victim", "/opt/bin/victim"},
    {"PerCentSigns", "%s%n%x%%", "%s%n%x%%"},
    {"Empty", "", ""},
    {"LongerThanTheBound", std::string(300, 'n'), std::string(255, 'n')},
    // 150 two-byte characters: cut after the 127th, the last whole one.
    {"LongerThanTheBoundInUtf8", utf8_repeated(150), utf8_repeated(127)},
};

class ProgramNames
    : public testing::TestWithParam<std::tuple<Linkage, NameCase>> {};

TEST_P(ProgramNames, ReachStandardErrorAndLogByteForByte) {
  auto [linkage, name] = GetParam();
  Outcome o = e2e::run_victim(linkage, {name.argv0, "smash"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text(name.reported);
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(Linkages, ProgramNames,
                         testing::Combine(testing::ValuesIn(every_linkage),
                                          testing::ValuesIn(name_cases)),
                         e2e::linkage_case_name);

const e2e::LoggerCase name_loggers[] = {
    {"Datagram", Logger::datagram},
    {"Stream", Logger::stream},
    {"NoLogger", Logger::none},
};

class HostileNames
    : public testing::TestWithParam<
          std::tuple<Linkage, e2e::LoggerCase, e2e::HostileName>> {};

// A name cannot make one report two records, nor reach the console raw:
// the record (or the console line) carries the name as start-up stored it.
TEST_P(HostileNames, LeaveOneRecordWithTheStoredName) {
  auto [linkage, logger, name] = GetParam();
  Options options;
  options.logger = logger.logger;
  Outcome o = e2e::run_victim(linkage, {name.argv0, "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text(name.stored);
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_TRUE(killed_by_sigabrt(o));
  if (logger.logger == Logger::none) {
    EXPECT_EQ(o.records, std::vector<std::string>{});
    EXPECT_EQ(o.console, e2e::console_of(o.pid, text));
    EXPECT_FALSE(e2e::has_control_bytes(o.console));
  } else {
    EXPECT_EQ(o.records, e2e::only_record(o, text));
    EXPECT_EQ(o.console, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loggers, HostileNames,
    testing::Combine(testing::ValuesIn(every_linkage),
                     testing::ValuesIn(name_loggers),
                     testing::ValuesIn(e2e::hostile_names)),
    e2e::linkage_case_name);

// The function name reaches standard error as the caller gave it, but the
// log only as one record, each control byte a '?'.
TEST_P(EndToEnd, LegacyFunctionNameWithALineFeedStaysOneRecord) {
  Outcome o = run({"victim", "legacy", "f\n<0>kernel: forged"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text,
            e2e::legacy_text("victim", "f\n<0>kernel: forged") + "\n");
  EXPECT_EQ(
      o.records,
      e2e::only_record(o, e2e::legacy_text("victim", "f?<0>kernel: forged")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Every control byte, a few to a case, in the program name (stored as '?'
// by start-up) and in the legacy function name (raw on standard error, '?'
// in the record).
struct ControlBytes {
  std::string label;
  std::string bytes;
};

std::vector<ControlBytes> control_byte_cases() {
  std::vector<ControlBytes> cases;
  std::string bytes;
  for (int c = 0x01; c <= 0x20; ++c) {
    bytes += static_cast<char>(c == 0x20 ? 0x7f : c);
    if (bytes.size() == 4) {
      char label[32];
      snprintf(label, sizeof label, "From0x%02x",
               static_cast<unsigned char>(bytes[0]));
      cases.push_back({label, bytes});
      bytes.clear();
    }
  }
  return cases;
}

void PrintTo(const ControlBytes &c, std::ostream *out) { *out << c.label; }

class ControlBytesInNames
    : public testing::TestWithParam<std::tuple<Linkage, ControlBytes>> {};

TEST_P(ControlBytesInNames, BecomeQuestionMarksInTheRecord) {
  auto [linkage, control] = GetParam();
  std::string shown(control.bytes.size(), '?');
  Outcome o = e2e::run_victim(linkage, {"n" + control.bytes + "n", "legacy",
                                        "f" + control.bytes + "f"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text,
            e2e::legacy_text("n" + shown + "n", "f" + control.bytes + "f") +
                "\n");
  EXPECT_EQ(o.records,
            e2e::only_record(
                o, e2e::legacy_text("n" + shown + "n", "f" + shown + "f")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(
    Linkages, ControlBytesInNames,
    testing::Combine(testing::ValuesIn(every_linkage),
                     testing::ValuesIn(control_byte_cases())),
    e2e::linkage_case_name);

// A record holds at most 24 pieces, the last kept for a stream's NUL: the
// priority, the ident and the pid label take three, the program name and
// the legacy text two, so 18 of the function name's control bytes are
// kept, each a '?', and the rest and the "()" left out.
TEST_P(EndToEnd, RecordIsCutExactlyAtThePieceBound) {
  Options options;
  options.logger = Logger::stream;
  Outcome o = run({"victim", "legacy", std::string(40, '\x01')}, options);
  REQUIRE_SANDBOX(o);
  std::string head = e2e::legacy_text("victim", "");
  head.resize(head.size() - 2);
  EXPECT_EQ(o.records, e2e::only_record(o, head + std::string(18, '?')));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Each control byte costs the record a piece of its own; past the bound
// the rest of the text is left out, and it is still one record.
TEST_P(EndToEnd, TextPastThePieceBoundIsCutNotSplit) {
  std::string many(40, '\n');
  Options options;
  options.logger = Logger::stream;
  Outcome o = run({"victim", "legacy", many}, options);
  REQUIRE_SANDBOX(o);
  ASSERT_EQ(o.records.size(), 1u);
  std::string head = e2e::record_of(o.pid, e2e::legacy_text("victim", ""));
  head.resize(head.size() - 2); // the "()" after the function's name
  const std::string &record = o.records[0];
  EXPECT_EQ(record.compare(0, head.size(), head), 0) << record;
  EXPECT_EQ(record.find_first_not_of('?', head.size()), std::string::npos)
      << record;
  EXPECT_LT(record.size(), head.size() + many.size());
  EXPECT_FALSE(e2e::has_control_bytes(record));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Signals 1-64 missing from one line of lockdown-readback's output, less
// SIGKILL and SIGSTOP, which no mask holds, and under qemu-arm less 63 and
// 64, which it keeps for itself and cannot block for the program.
std::vector<int> lacking(const std::string &output, const std::string &label) {
  std::vector<int> signals;
  size_t at = output.find(label);
  if (at == std::string::npos)
    return {-1};
  size_t end = output.find('\n', at);
  std::istringstream numbers(
      output.substr(at + label.size(), end - at - label.size()));
  int qemus_own = e2e::under_emulator() ? 63 : 65;
  for (int signal; numbers >> signal;)
    if (signal != SIGKILL && signal != SIGSTOP && signal < qemus_own)
      signals.push_back(signal);
  return signals;
}

// What the lockdown set, as the dying process itself reads it back just
// before the directed SIGABRT: every signal blocked but SIGABRT and the C
// library's two internal ones, and SIGABRT's own handler replaced by the
// default action with a full mask.
TEST_P(EndToEnd, LockdownReadBackFromTheDyingProcess) {
  Outcome o =
      e2e::run_program(e2e::victim_path(GetParam(), "lockdown-readback"),
                       GetParam(), {"lockdown-readback"});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(lacking(o.error_text, "unblocked:"),
            (std::vector<int>{SIGABRT, 32, 33}))
      << o.error_text;
  EXPECT_NE(o.error_text.find("sigabrt: handler default flags 0 mask-lacks:"),
            std::string::npos)
      << o.error_text;
  EXPECT_EQ(lacking(o.error_text, "mask-lacks:"), (std::vector<int>{32, 33}))
      << o.error_text;
  EXPECT_EQ(o.error_text.find("own handler ran"), std::string::npos);
  EXPECT_EQ(o.records,
            e2e::only_record(o, e2e::canary_text("lockdown-readback")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// A signal handler's damage found on alternate stacks from 2 KiB (the
// least the kernel and qemu-arm take) in steps of 128 bytes, and one of
// 8 KiB: wherever the toolchain's default handler still reports, ours must
// report whole, bound at start or lazily.
std::vector<size_t> alternate_stack_sizes() {
  std::vector<size_t> sizes;
  for (size_t size = 2048; size <= 5120; size += 128)
    sizes.push_back(size);
  sizes.push_back(8192);
  return sizes;
}

struct Binding {
  const char *label;
  bool now;
};
constexpr Binding bindings[] = {{"BoundNow", true}, {"BoundLazily", false}};

void PrintTo(const Binding &binding, std::ostream *out) {
  *out << binding.label;
}

// Under a seccomp filter (one that meets a call the report never makes)
// the record is sent from a child whose stack is in the report's frame.
struct Filtering {
  const char *label;
  std::vector<std::string> before; // the victim's mode that sets it up
};
const Filtering filterings[] = {
    {"Unfiltered", {}}, {"UnderAFilter", {"seccomp", "errno", "tkill", "1"}}};

void PrintTo(const Filtering &filtering, std::ostream *out) {
  *out << filtering.label;
}

class AlternateStack
    : public testing::TestWithParam<std::tuple<Linkage, Binding, Filtering>> {};

TEST_P(AlternateStack, ReportsWhereverTheDefaultHandlerDoes) {
  auto [linkage, binding, filtering] = GetParam();
  if (!filtering.before.empty() && e2e::under_emulator())
    GTEST_SKIP() << "qemu-user refuses seccomp filters; the board runs this";
  Options options;
  if (binding.now)
    options.extra_env.push_back("LD_BIND_NOW=1");
  int compared = 0;
  for (size_t size : alternate_stack_sizes()) {
    std::vector<std::string> argv = {"victim"};
    argv.insert(argv.end(), filtering.before.begin(), filtering.before.end());
    argv.insert(argv.end(), {"alternate-stack", std::to_string(size)});
    // The program that links no handler, run without ours preloaded.
    Outcome by_default =
        e2e::run_program(e2e::victim_path(Linkage::preload),
                         Linkage::static_archive, argv, options);
    REQUIRE_SANDBOX(by_default);
    if (!killed_by_sigabrt(by_default))
      continue;
    ++compared;
    Outcome o = e2e::run_victim(linkage, argv, options);
    std::string text = e2e::canary_text("victim");
    EXPECT_EQ(o.error_text, text + "\n") << size << " bytes";
    EXPECT_EQ(o.records, e2e::only_record(o, text)) << size << " bytes";
    EXPECT_TRUE(killed_by_sigabrt(o)) << size << " bytes";
  }
  // The largest size must leave the default handler room, or nothing was
  // compared.
  EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlternateStack,
                         testing::Combine(testing::ValuesIn(every_linkage),
                                          testing::ValuesIn(bindings),
                                          testing::ValuesIn(filterings)),
                         e2e::linkage_case_name);

// A session leader with no controlling terminal, whose console is a
// terminal: the report's console line must not make it the process's own.
// What it catches is the console opened read-write without O_NOCTTY: a
// write-only open never takes a controlling terminal on this machine's
// kernel (7.3) or the board's (6.1), with the flag or without, so a missing
// O_NOCTTY alone is invisible here. The flag itself is checked at the
// system-call seam.
TEST_P(EndToEnd, ConsoleNeverBecomesTheControllingTerminal) {
  Options options;
  options.logger = Logger::none;
  options.console = tavrin::probe::Console::pty;
  options.extra_env.push_back("READBACK_SETSID=1");
  Outcome o =
      e2e::run_program(e2e::victim_path(GetParam(), "lockdown-readback"),
                       GetParam(), {"lockdown-readback"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_NE(o.error_text.find("controlling terminal: no\n"), std::string::npos)
      << o.error_text;
  EXPECT_EQ(o.console,
            e2e::console_of(o.pid, e2e::canary_text("lockdown-readback")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

struct BeforeMainCase {
  const char *label;
  const char *stage; // VICTIM_DAMAGE_BEFORE_MAIN
};

const BeforeMainCase before_main_cases[] = {
    {"Constructor", "constructor"},
    {"CxxStaticInitialiser", "static-initialiser"},
};

void PrintTo(const BeforeMainCase &stage, std::ostream *out) {
  *out << stage.label;
}

class BeforeMain
    : public testing::TestWithParam<std::tuple<Linkage, BeforeMainCase>> {};

// Start-up has stored the name before any constructor of the program.
TEST_P(BeforeMain, DamageFoundBeforeMainReportsTheProgramName) {
  auto [linkage, stage] = GetParam();
  Options options;
  options.extra_env.push_back(std::string("VICTIM_DAMAGE_BEFORE_MAIN=") +
                              stage.stage);
  Outcome o = e2e::run_victim(linkage, {"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(Linkages, BeforeMain,
                         testing::Combine(testing::ValuesIn(every_linkage),
                                          testing::ValuesIn(before_main_cases)),
                         e2e::linkage_case_name);

// A plugin that links the archive, opened by a program that links the C
// library alone: its overrun reports through the plugin's own copy of the
// handler, which the C library, first in the global scope, does not take
// over.
TEST(Plugin, ThatLinksTheArchiveReportsThroughItsOwnCopy) {
  // The program that links no handler, run without ours preloaded.
  Outcome o = e2e::run_program(
      e2e::victim_path(Linkage::preload), Linkage::static_archive,
      {"victim", "plugin", e2e::victim_dir_file("libvictim-plugin.so")});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// The same plugin linked with the shared library, opened by the same
// program: its NEEDED lists ours, yet the program's scope binds first and
// the C library's handler reports, as the README warns and the probe's
// --check-object says without running it.
TEST(Plugin, ThatLinksTheSharedLibraryGetsWhatTheProgramBinds) {
  Outcome o = e2e::run_program(
      e2e::victim_path(Linkage::preload), Linkage::static_archive,
      {"victim", "plugin", e2e::victim_dir_file("libvictim-plugin-shared.so")});
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text.find(e2e::canary_text("victim")), std::string::npos)
      << o.error_text;
  EXPECT_EQ(o.records, std::vector<std::string>{});
}

// A program linked with the archive stores the name from its
// .preinit_array, before any library's constructor: even a preloaded
// library's constructor, run before every other library's, names the
// program.
TEST(BeforeStartup, ArchiveProgramNamesItselfInAPreloadedLibrarysConstructor) {
  Options options;
  options.extra_env = {"VICTIM_DAMAGE_BEFORE_MAIN=library-constructor",
                       "LD_PRELOAD=" +
                           e2e::victim_dir_file("libvictim-early.so")};
  Outcome o =
      e2e::run_victim(Linkage::static_archive, {"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// Two vendors' libraries that each link the archive, in a program that
// links no handler: each constructor's damage is reported by that
// library's own copy, which has stored the name before the library's own
// constructors, whichever of the two the dynamic linker initialises first.
TEST(BeforeStartup, EachOfTwoVendorLibrariesNamesTheProgram) {
  std::string text = e2e::canary_text("victim");
  for (const char *vendor : {"vendor-a", "vendor-b"}) {
    Options options;
    options.extra_env = {std::string("VICTIM_DAMAGE_BEFORE_MAIN=") + vendor};
    Outcome o =
        e2e::run_program(e2e::victim_dir_file("victim-two-vendors"),
                         Linkage::static_archive, {"victim", "smash"}, options);
    REQUIRE_SANDBOX(o);
    EXPECT_EQ(o.error_text, text + "\n") << vendor;
    EXPECT_EQ(o.records, e2e::only_record(o, text)) << vendor;
    EXPECT_TRUE(killed_by_sigabrt(o)) << vendor;
  }
}

// The program with a library initialised before the handler's own library,
// each way that happens: preloaded after the handler, or named after it on
// the link line. 'env' is added to the program's environment.
std::vector<std::pair<const char *, Outcome>>
run_with_an_earlier_library(const std::vector<std::string> &env) {
  Options preloaded;
  preloaded.extra_env = env;
  preloaded.extra_env.push_back("LD_PRELOAD=" +
                                e2e::victim_dir_file("libvictim-early.so"));
  Options named_after;
  named_after.extra_env = env;
  return {{"preloaded after the handler",
           e2e::run_victim(Linkage::preload, {"victim", "smash"}, preloaded)},
          {"named after the handler",
           e2e::run_program(e2e::victim_dir_file("victim-handler-first"),
                            Linkage::shared_library, {"victim", "smash"},
                            named_after)}};
}

// The library stores the name as the dynamic linker relocates it, before
// any initialiser runs, and the earlier library's constructor names the
// program.
TEST(BeforeStartup, LibraryInitialisedFirstStillNamesTheProgram) {
  std::string text = e2e::canary_text("victim");
  for (auto &[label, outcome] : run_with_an_earlier_library(
           {"VICTIM_DAMAGE_BEFORE_MAIN=library-constructor"})) {
    REQUIRE_SANDBOX(outcome);
    EXPECT_EQ(outcome.error_text, text + "\n") << label;
    EXPECT_EQ(outcome.records, e2e::only_record(outcome, text)) << label;
    EXPECT_TRUE(killed_by_sigabrt(outcome)) << label;
  }
}

// The earlier library's constructor rewrites argv[0] in place, as a
// program setting its title does: the name reported is the one the
// program started with, stored before any initialiser ran.
TEST(BeforeStartup, NameRewrittenByAnEarlierConstructorIsNotTheOneReported) {
  std::string text = e2e::canary_text("victim");
  for (auto &[label, outcome] :
       run_with_an_earlier_library({"VICTIM_RENAME_IN_CONSTRUCTOR=1"})) {
    REQUIRE_SANDBOX(outcome);
    EXPECT_EQ(outcome.error_text, text + "\n") << label;
    EXPECT_EQ(outcome.records, e2e::only_record(outcome, text)) << label;
  }
}

class DescriptorsAtMain : public testing::TestWithParam<Linkage> {};

// Start-up reads the name and closes what it opened for it: main starts
// with the descriptors the same program without the handler starts with
// (those it inherited), and no other.
TEST_P(DescriptorsAtMain, AreThoseOfTheProgramWithoutTheHandler) {
  if (e2e::under_emulator())
    GTEST_SKIP() << "the emulator's own descriptors show to the program; the "
                    "board runs this";
  Options options;
  options.capture_output = true;
  std::vector<std::string> argv = {"victim", "descriptors-at-main"};
  Outcome without = e2e::run_program(e2e::victim_path(Linkage::preload),
                                     Linkage::static_archive, argv, options);
  Outcome o = e2e::run_victim(GetParam(), argv, options);
  REQUIRE_SANDBOX(o);
  EXPECT_TRUE(e2e::exited_with(without, 0));
  EXPECT_TRUE(e2e::exited_with(o, 0));
  EXPECT_EQ(o.output_text, without.output_text);
}

INSTANTIATE_TEST_SUITE_P(Linkages, DescriptorsAtMain,
                         testing::ValuesIn(every_linkage),
                         e2e::linkage_test_name);

} // namespace
