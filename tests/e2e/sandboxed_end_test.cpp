// The end belongs to the damaged process alone. Whatever a sandbox answers
// for the calls the handler makes (ids refused or made up, the kill
// refused, the process the first of its PID namespace, its descriptors all
// but spent), the process ends by SIGABRT or exit 127, never as a success,
// no code of the program runs again, and no other process is signalled.
// Every case that could signal others runs in a PID namespace of its own
// beside two bystanders, one in the program's process group.

#include <signal.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::killed_by_sigabrt;
using e2e::Linkage;
using tavrin::probe::ErrorOutput;
using tavrin::probe::Logger;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

// Exit 4: the kernel or the emulator refused a filter or a namespace.
bool refused_here(const Outcome &o) { return o.exited && o.exit_status == 4; }

#define SKIP_WHERE_REFUSED(o)                                                  \
  do {                                                                         \
    if (refused_here(o)) {                                                     \
      if (!e2e::under_emulator() && getenv("CI") != nullptr)                   \
        FAIL() << o.output_text << o.error_text;                               \
      GTEST_SKIP() << "refused here (qemu-user refuses seccomp filters; the "  \
                      "board runs these): "                                    \
                   << o.output_text << o.error_text;                           \
    }                                                                          \
  } while (0)

// What the first process of the namespace said on standard output.
struct Namespace {
  std::string other_lines; // anything else the program wrote there
  int pid = 0;             // the program's pid in the namespace
  std::string in_group;    // "alive", or how the bystander ended
  std::string outside;
};

Namespace namespace_report(const Outcome &o) {
  Namespace ns;
  std::istringstream lines(o.output_text);
  for (std::string line; std::getline(lines, line);) {
    const std::string pid = "program: pid ";
    const std::string in = "bystander in its group: ";
    const std::string out = "bystander outside it: ";
    if (line.rfind(pid, 0) == 0)
      ns.pid = std::stoi(line.substr(pid.size()));
    else if (line.rfind(in, 0) == 0)
      ns.in_group = line.substr(in.size());
    else if (line.rfind(out, 0) == 0)
      ns.outside = line.substr(out.size());
    else
      ns.other_lines += line + "\n";
  }
  return ns;
}

// A run of the victim inside a PID namespace of its own.
Outcome run_contained(Linkage linkage, std::vector<std::string> argv,
                      Options options = {}) {
  argv.insert(argv.begin() + 1, "contained");
  options.capture_output = true;
  return e2e::run_victim(linkage, argv, options);
}

std::string record_without_pid(const std::string &text) {
  return "<14>ssp: " + text;
}

// What a filter answers for the ids by itself.
struct IdAnswer {
  const char *label;
  const char *action;
};

const IdAnswer id_answers[] = {
    {"Eperm", "errno"},             // kill(-1): every process it may signal
    {"Eacces", "errno-13"},         // kill(-13): process group 13
    {"Zero", "errno-0"},            // kill(0): its own process group
    {"TraceWithNoTracer", "trace"}, // -ENOSYS
};

struct IdCalls {
  const char *label;
  const char *calls;
  bool pid_refused;
  bool tid_refused;
};

const IdCalls id_calls[] = {
    {"Getpid", "getpid", true, false},
    {"Gettid", "gettid", false, true},
    {"Both", "getpid,gettid", true, true},
};

void PrintTo(const IdAnswer &a, std::ostream *out) { *out << a.label; }
void PrintTo(const IdCalls &c, std::ostream *out) { *out << c.label; }

class RefusedIds
    : public testing::TestWithParam<std::tuple<Linkage, IdCalls, IdAnswer>> {};

// No signal reaches another process. Without a pid the thread is signalled
// by its own id alone and the record names no pid; without its own id the
// exit comes at once. A second thread never runs on.
TEST_P(RefusedIds, SignalNobodyElseAndNameNoMadeUpPid) {
  auto [linkage, calls, answer] = GetParam();
  Outcome o = run_contained(
      linkage, {"victim", "seccomp", answer.action, calls.calls, "2"});
  REQUIRE_SANDBOX(o);
  SKIP_WHERE_REFUSED(o);
  Namespace ns = namespace_report(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(ns.in_group, "alive");
  EXPECT_EQ(ns.outside, "alive");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, std::vector<std::string>{
                           calls.pid_refused ? record_without_pid(text)
                                             : e2e::record_of(ns.pid, text)});
  if (calls.tid_refused)
    EXPECT_TRUE(e2e::exited_with(o, 127));
  else
    EXPECT_TRUE(killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedIds,
    testing::Combine(testing::Values(Linkage::static_archive,
                                     Linkage::shared_library),
                     testing::ValuesIn(id_calls),
                     testing::ValuesIn(id_answers)),
    e2e::linkage_case_name);

// A server's shape whose signal to the detecting thread cannot act: every
// thread blocks every signal and one waits for them all, exiting as a
// success on any. The waiting thread never returns from its wait.
struct UndeliverableShape {
  const char *label;
  std::vector<std::string> argv;
  bool contained; // beside bystanders, in a namespace of its own
  bool aborts;    // SIGABRT by the thread's id alone still ends it
};

const UndeliverableShape undeliverable_shapes[] = {
    // The kernel drops the first process of a namespace's own signals.
    {"FirstOfAPidNamespace",
     {"victim", "pid-namespace-init", "sigwait-server"},
     false,
     false},
    {"TgkillRefused",
     {"victim", "seccomp", "errno", "tgkill", "1", "sigwait-server"},
     true,
     true},
    {"TgkillAndTkillRefused",
     {"victim", "seccomp", "errno", "tgkill,tkill", "1", "sigwait-server"},
     true,
     false},
};

void PrintTo(const UndeliverableShape &s, std::ostream *out) {
  *out << s.label;
}

class SignalCannotAct
    : public testing::TestWithParam<std::tuple<Linkage, UndeliverableShape>> {};

TEST_P(SignalCannotAct, NoThreadTakesTheSignalAndNoEndIsASuccess) {
  auto [linkage, shape] = GetParam();
  if (e2e::under_emulator())
    GTEST_SKIP() << "qemu-arm hangs as the first process of a namespace "
                    "once a guest dies by a signal, and refuses filters; the "
                    "board runs these";
  for (int run = 0; run < 5; ++run) {
    Outcome o = shape.contained ? run_contained(linkage, shape.argv)
                                : e2e::run_victim(linkage, shape.argv);
    REQUIRE_SANDBOX(o);
    SKIP_WHERE_REFUSED(o);
    EXPECT_EQ(o.error_text.find("sigwait returned"), std::string::npos)
        << o.error_text;
    if (shape.contained) {
      Namespace ns = namespace_report(o);
      EXPECT_EQ(ns.in_group, "alive");
      EXPECT_EQ(ns.outside, "alive");
    }
    if (shape.aborts)
      EXPECT_TRUE(killed_by_sigabrt(o)) << "run " << run;
    else
      EXPECT_TRUE(e2e::exited_with(o, 127)) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SignalCannotAct,
    testing::Combine(testing::Values(Linkage::static_archive,
                                     Linkage::shared_library),
                     testing::ValuesIn(undeliverable_shapes)),
    e2e::linkage_case_name);

// Descriptors left below the process's limit on them.
struct Left {
  const char *label;
  int count;
};

const Left descriptors_left[] = {
    {"NoneLeft", 0}, {"OneLeft", 1}, {"TwoLeft", 2}};

struct OutputKind {
  const char *label;
  ErrorOutput kind;
};

const OutputKind output_kinds[] = {
    {"Pipe", ErrorOutput::pipe},
    {"Terminal", ErrorOutput::pty},
    {"File", ErrorOutput::file},
    {"Socket", ErrorOutput::socket},
};

const e2e::LoggerCase loggers[] = {
    {"DatagramLogger", Logger::datagram},
    {"StreamLogger", Logger::stream},
    {"NoLogger", Logger::none},
};

void PrintTo(const Left &l, std::ostream *out) { *out << l.label; }
void PrintTo(const OutputKind &k, std::ostream *out) { *out << k.label; }

class ShortOfDescriptors : public testing::TestWithParam<
                               std::tuple<Left, OutputKind, e2e::LoggerCase>> {
};

// A server under a descriptor-exhaustion attack: one descriptor left is
// enough for the record or, with no logger, the console's line, whatever
// standard error is; none left costs those and nothing else.
TEST_P(ShortOfDescriptors, OneLeftIsEnoughForTheRecordOrTheConsole) {
  auto [left, output, logger] = GetParam();
  Options options;
  options.error_output = output.kind;
  options.logger = logger.logger;
  Outcome o = e2e::run_victim(
      Linkage::static_archive,
      {"victim", "descriptors-left", std::to_string(left.count)}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_TRUE(o.error_flags_kept);
  EXPECT_TRUE(killed_by_sigabrt(o));
  if (left.count == 0)
    return;
  if (logger.logger == Logger::none) {
    EXPECT_EQ(o.console, e2e::console_of(o.pid, text));
  } else {
    EXPECT_EQ(o.records, e2e::only_record(o, text));
    EXPECT_EQ(o.console, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, ShortOfDescriptors,
                         testing::Combine(testing::ValuesIn(descriptors_left),
                                          testing::ValuesIn(output_kinds),
                                          testing::ValuesIn(loggers)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).label) +
                                  std::get<1>(info.param).label +
                                  std::get<2>(info.param).label;
                         });

// An eventfd whose counter is full as standard error: a write of eight
// bytes (a program name that long) would wait for ever. It is no place for
// text; the record and the end follow at once.
TEST(StandardError, EventfdThatWouldWaitForEverCostsNothingElse) {
  Options options;
  options.error_output = ErrorOutput::full_eventfd;
  options.timeout_ms = 10000;
  Outcome o =
      e2e::run_victim(Linkage::static_archive, {"program8", "smash"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("program8")));
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// What a filter does at a call the thread that found the damage makes
// itself.
struct ThreadAction {
  const char *label;
  const char *argument;
  bool aborts; // else SIGABRT or, where the call was made, SIGSYS
};

const ThreadAction thread_actions[] = {
    {"Errno", "errno", true},
    // The call seems to succeed and returns 0, having done nothing.
    {"ErrnoZero", "errno-0", true},
    {"TraceWithNoTracer", "trace", true},
    {"Trap", "trap", false},
    {"TrapWithItsOwnHandler", "trap-handled", false},
    {"KillProcess", "kill-process", false},
};

// The calls the detecting thread makes beyond those of the C library's
// own handler, each with what makes the handler reach it.
struct ThreadCall {
  const char *label;
  const char *name;
  ErrorOutput output;
};

const ThreadCall thread_calls[] = {
    {"Clone", "clone", ErrorOutput::pipe},
    {"Futex", "futex", ErrorOutput::pipe},
    {"Prctl", "prctl", ErrorOutput::pipe},
    {"Fstat", "fstat", ErrorOutput::pipe},
    {"RtSigaction", "rt_sigaction", ErrorOutput::pipe},
    {"Write", "write", ErrorOutput::pipe},
    {"Poll", "poll", ErrorOutput::full_pipe},
    {"ClockGettime", "clock_gettime", ErrorOutput::full_pipe},
};

void PrintTo(const ThreadAction &a, std::ostream *out) { *out << a.label; }
void PrintTo(const ThreadCall &c, std::ostream *out) { *out << c.label; }

class FilterOnTheDetectingThread
    : public testing::TestWithParam<std::tuple<ThreadAction, ThreadCall>> {};

// Refused or traced with no tracer, a call costs at most the line or the
// record; trapped or killing the process, the kernel ends it by SIGSYS.
// Either way no code of the program runs again: not its SIGSYS handler,
// not a second thread, and no end is a success.
TEST_P(FilterOnTheDetectingThread, EndsTheProcessWithNoCodeOfTheProgram) {
  auto [action, call] = GetParam();
  Options options;
  options.error_output = call.output;
  options.timeout_ms = 10000;
  Outcome o = run_contained(
      Linkage::static_archive,
      {"victim", "seccomp", action.argument, call.name, "2"}, options);
  REQUIRE_SANDBOX(o);
  SKIP_WHERE_REFUSED(o);
  Namespace ns = namespace_report(o);
  EXPECT_EQ(ns.in_group, "alive");
  EXPECT_EQ(ns.outside, "alive");
  EXPECT_EQ(o.error_text.find("ran"), std::string::npos) << o.error_text;
  EXPECT_FALSE(o.timed_out);
  bool sigsys = o.signaled && o.signal == SIGSYS;
  if (action.aborts || !sigsys) {
    EXPECT_TRUE(killed_by_sigabrt(o));
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, FilterOnTheDetectingThread,
                         testing::Combine(testing::ValuesIn(thread_actions),
                                          testing::ValuesIn(thread_calls)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).label) +
                                  std::get<1>(info.param).label;
                         });

// Two filters at once: one refuses the filter question itself (so that the
// handler must not take it for "no filter") or the clock, the other ends
// the thread at a call of the log path, with a second thread that would
// run on. The end is SIGABRT; the record reaches the logger or the
// console, never both.
struct CombinedFilter {
  const char *label;
  std::vector<std::string> filters;
  ErrorOutput output;
};

const CombinedFilter combined_filters[] = {
    {"PrctlEpermSocketKillsThread",
     {"seccomp", "kill-thread", "socket", "2", "seccomp", "errno-1", "prctl",
      "1"},
     ErrorOutput::pipe},
    {"PrctlEaccesSocketKillsThread",
     {"seccomp", "kill-thread", "socket", "2", "seccomp", "errno-13", "prctl",
      "1"},
     ErrorOutput::pipe},
    {"PrctlEnosysSocketKillsThread",
     {"seccomp", "kill-thread", "socket", "2", "seccomp", "errno-38", "prctl",
      "1"},
     ErrorOutput::pipe},
    {"PrctlEinvalSocketKillsThread",
     {"seccomp", "kill-thread", "socket", "2", "seccomp", "errno-22", "prctl",
      "1"},
     ErrorOutput::pipe},
    {"PrctlEinvalSendmsgKillsThread",
     {"seccomp", "kill-thread", "sendmsg", "2", "seccomp", "errno-22", "prctl",
      "1"},
     ErrorOutput::pipe},
    {"PrctlEinvalSocketAndOpenatKillThread",
     {"seccomp", "kill-thread", "socket,openat", "2", "seccomp", "errno-22",
      "prctl", "1"},
     ErrorOutput::pipe},
    {"ClockRefusedStandardErrorTakesNothing",
     {"seccomp", "errno", "clock_gettime", "2"},
     ErrorOutput::full_pipe},
    {"ClockRefusedSocketKillsThread",
     {"seccomp", "kill-thread", "socket", "2", "seccomp", "errno",
      "clock_gettime", "1"},
     ErrorOutput::full_pipe},
};

void PrintTo(const CombinedFilter &c, std::ostream *out) { *out << c.label; }

class CombinedFilters : public testing::TestWithParam<CombinedFilter> {};

TEST_P(CombinedFilters, EndBySigabrtWithTheRecordFiledOrShownOnce) {
  const CombinedFilter &c = GetParam();
  Options options;
  options.error_output = c.output;
  options.timeout_ms = 10000;
  std::vector<std::string> argv = {"victim"};
  argv.insert(argv.end(), c.filters.begin(), c.filters.end());
  Outcome o = run_contained(Linkage::static_archive, argv, options);
  REQUIRE_SANDBOX(o);
  SKIP_WHERE_REFUSED(o);
  Namespace ns = namespace_report(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(ns.in_group, "alive");
  EXPECT_EQ(ns.outside, "alive");
  EXPECT_EQ(o.error_text.find("ran on"), std::string::npos) << o.error_text;
  EXPECT_TRUE(killed_by_sigabrt(o));
  bool filed =
      o.records == std::vector<std::string>{e2e::record_of(ns.pid, text)};
  bool shown = o.records.empty() && o.console == e2e::console_of(ns.pid, text);
  bool console_closed = c.filters[2].find("openat") != std::string::npos;
  if (console_closed)
    EXPECT_TRUE(o.records.empty() && o.console.empty()) << o.console;
  else
    EXPECT_TRUE(filed || shown) << "console: " << o.console;
  if (filed) {
    EXPECT_EQ(o.console, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CombinedFilters,
                         testing::ValuesIn(combined_filters),
                         [](const auto &info) {
                           return std::string(info.param.label);
                         });

} // namespace
